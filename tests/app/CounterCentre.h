#pragma once
// A lib60870-C control centre at its defaults (k = 12, w = 8: it confirms
// only every eighth frame, or after t2) that records the counters the
// gateway's IEC 104 slave sends spontaneously, and the judge of what it
// got over the lives of the gateways that served it: nothing lost, nothing
// doubled beyond the frames it had not confirmed when a life ended, every
// new value in order, every value with the time tag it was generated with.
// Counters count 1, 2, 3 ... so the whole sequence is known.
#ifdef KAVEX_HAVE_LIB60870

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "cs104_connection.h"
}

namespace kavex::test::counter_centre {

// What the centre received: per ASDU of counters, its (address, value,
// time) triples, in arrival order, with the life of the gateway it came in.
struct Reading {
    int ioa;
    uint32_t value;
    uint64_t timeMs;
    // The send sequence number N(S) of the I frame it came in, on its
    // life's connection.
    int frame = -1;
};

class Centre {
public:
    ~Centre() { Disconnect(); }

    bool Connect(uint16_t port, int life)
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_life = life;
            m_unacknowledged = 0;
        }
        for (int attempt = 0; attempt < 200; ++attempt) {
            CS104_Connection c = CS104_Connection_create("127.0.0.1", port);
            CS104_Connection_setConnectTimeout(c, 1000);
            CS104_Connection_setASDUReceivedHandler(c, &Centre::OnAsdu, this);
            CS104_Connection_setRawMessageHandler(c, &Centre::OnRaw, this);
            if (CS104_Connection_connect(c)) {
                m_connection = c;
                CS104_Connection_sendStartDT(c);
                return true;
            }
            CS104_Connection_destroy(c);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void Disconnect()
    {
        if (m_connection != nullptr) {
            CS104_Connection_destroy(m_connection);
            m_connection = nullptr;
        }
    }
    std::size_t Readings() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_readings;
    }
    // The distinct values received.
    std::size_t Values() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_seen.size();
    }
    // The ASDUs of counters by life.
    std::map<int, std::vector<std::vector<Reading>>> Asdus() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_asdus;
    }
    // The receive sequence number N(R) of the last acknowledgement the
    // centre sent in each life while its connection was up: it confirmed
    // every I frame numbered below it (no life's connection gets as far as
    // the numbers' wrap).
    std::map<int, int> Confirmed() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_confirmed;
    }
    // When each ASDU of counters came (the centre's receive thread's
    // clock), with the readings received by then.
    struct Arrival {
        std::chrono::steady_clock::time_point at;
        std::size_t readings;
    };
    std::vector<Arrival> Arrivals() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_arrivals;
    }

private:
    // Every APDU the centre sends or receives, before its ASDU handler sees
    // a received one: the number of each I frame received, and the N(R) of
    // each acknowledgement sent (an S frame, or an I frame's). lib60870-C
    // acknowledges w (8) frames, or what came within t2 (10 s) of the first
    // frame it has not acknowledged, on its connection; and once more when
    // it finds the connection ended, to a socket already closed: that one
    // (fewer than w frames, before t2) reaches no gateway and is not taken.
    static void OnRaw(void* self, uint8_t* msg, int size, bool sent)
    {
        if (size < 6)
            return;
        auto& centre = *static_cast<Centre*>(self);
        const bool iFrame = (msg[2] & 0x01) == 0;
        const bool sFrame = (msg[2] & 0x03) == 0x01;
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> hold(centre.m_lock);
        if (!sent && iFrame) {
            centre.m_frame = (msg[2] | msg[3] << 8) >> 1;
            if (centre.m_unacknowledged++ == 0)
                centre.m_firstUnacknowledged = now;
        }
        if (sent && (iFrame || sFrame)) {
            if (centre.m_unacknowledged >= 8 ||
                now - centre.m_firstUnacknowledged >= std::chrono::milliseconds(9900))
                centre.m_confirmed[centre.m_life] = (msg[4] | msg[5] << 8) >> 1;
            centre.m_unacknowledged = 0;
        }
    }
    static bool OnAsdu(void* self, int, CS101_ASDU asdu)
    {
        auto& centre = *static_cast<Centre*>(self);
        if (CS101_ASDU_getTypeID(asdu) != M_IT_TB_1 || CS101_ASDU_getCOT(asdu) != CS101_COT_SPONTANEOUS)
            return true;
        std::vector<Reading> readings;
        for (int i = 0; i < CS101_ASDU_getNumberOfElements(asdu); ++i) {
            InformationObject io = CS101_ASDU_getElement(asdu, i);
            auto totals = reinterpret_cast<IntegratedTotalsWithCP56Time2a>(io);
            const int ioa = InformationObject_getObjectAddress(io);
            const auto value = static_cast<uint32_t>(
                BinaryCounterReading_getValue(IntegratedTotals_getBCR(reinterpret_cast<IntegratedTotals>(io))));
            const uint64_t time = CP56Time2a_toMsTimestamp(IntegratedTotalsWithCP56Time2a_getTimestamp(totals));
            readings.push_back(Reading{ioa, value, time});
            InformationObject_destroy(io);
        }
        std::lock_guard<std::mutex> hold(centre.m_lock);
        for (Reading& r : readings)
            r.frame = centre.m_frame;
        centre.m_asdus[centre.m_life].push_back(readings);
        centre.m_readings += readings.size();
        centre.m_arrivals.push_back(Arrival{std::chrono::steady_clock::now(), centre.m_readings});
        for (const Reading& r : readings)
            centre.m_seen.insert({r.ioa, r.value});
        return true;
    }

    CS104_Connection m_connection = nullptr;
    mutable std::mutex m_lock;
    int m_life = 0;
    int m_frame = -1;
    // I frames received since the last acknowledgement, and when the first
    // of them came.
    int m_unacknowledged = 0;
    std::chrono::steady_clock::time_point m_firstUnacknowledged;
    std::map<int, int> m_confirmed;
    std::size_t m_readings = 0;
    std::set<std::pair<int, uint32_t>> m_seen;
    std::map<int, std::vector<std::vector<Reading>>> m_asdus;
    std::vector<Arrival> m_arrivals;
};

struct Verdict {
    uint64_t values = 0;      // distinct values received
    uint64_t lost = 0;        // values below the highest received that never came (but see below)
    // Values a killed life made that no centre could have got: missing
    // between the newest value made before a kill and the first made after
    // it (by the next life, from the field anew). A killed active of a
    // pair takes such values from the field and dies before its standby
    // holds them; its centres get only what the standby holds, and the new
    // active reads the field again. Counted apart from lost: a value made
    // before the kill that came after such a gap (the new active held it)
    // makes the gap lost.
    uint64_t neverReplicated = 0;
    uint64_t doubled = 0;     // values that came again beyond the unconfirmed frames
    uint64_t repeated = 0;    // values that came again within the unconfirmed frames
    uint64_t outOfOrder = 0;  // values that came first after a higher one
    uint64_t timeChanged = 0; // repeats with another time tag than the first
    uint64_t timeBackwards = 0;
};

// Judges the centre's record: lives are the gateway's runs, killed all but
// the last. A value may come again only when it was in the last k frames
// the centre received from a killed life (those it may not have confirmed).
// window: how many of a killed life's last frames may come again (k, the
// frames the centre may not have confirmed, unless the caller allows more).
// killsMs: when each kill was made (the time tags' clock, ms since 1970);
// given, a gap that a kill splits counts as neverReplicated, not lost.
inline Verdict Judge(const std::map<int, std::vector<std::vector<Reading>>>& asdus, int lastLife,
                     std::size_t window = 12, const std::vector<uint64_t>& killsMs = {})
{
    Verdict v;
    std::map<int, std::map<uint32_t, uint64_t>> firstTime;  // ioa -> value -> time
    std::map<int, uint32_t> highest;
    std::set<std::pair<int, uint32_t>> mayComeAgain;
    for (const auto& [life, list] : asdus) {
        for (const auto& asdu : list)
            for (const Reading& r : asdu) {
                auto& seen = firstTime[r.ioa];
                const auto found = seen.find(r.value);
                if (found != seen.end()) {
                    if (mayComeAgain.count({r.ioa, r.value}) != 0)
                        ++v.repeated;
                    else
                        ++v.doubled;
                    if (found->second != r.timeMs)
                        ++v.timeChanged;
                    continue;
                }
                if (r.value < highest[r.ioa])
                    ++v.outOfOrder;
                highest[r.ioa] = std::max(highest[r.ioa], r.value);
                seen.emplace(r.value, r.timeMs);
            }
        if (life != lastLife) {
            for (std::size_t i = list.size() > window ? list.size() - window : 0; i < list.size(); ++i)
                for (const Reading& r : list[i])
                    mayComeAgain.insert({r.ioa, r.value});
        }
    }
    for (const auto& [ioa, seen] : firstTime) {
        v.values += seen.size();
        // Every value from the first the centre got to the highest (before a
        // centre first takes an event, its road keeps only the newest).
        // Each gap between two values received: lost, unless a kill lies
        // between the time tags of the values on either side of it.
        for (auto at = seen.begin(), next = std::next(at); next != seen.end(); ++at, ++next) {
            const uint64_t missing = next->first - at->first - 1;
            if (missing == 0)
                continue;
            const bool split = std::any_of(killsMs.begin(), killsMs.end(), [&](uint64_t kill) {
                return at->second <= kill && kill < next->second;
            });
            (split ? v.neverReplicated : v.lost) += missing;
            if (std::getenv("KAVEX_JOURNAL_KILL_DUMP") != nullptr)
                for (uint32_t value = at->first + 1; value < next->first; ++value)
                    std::printf("%s %d=%u\n", split ? "never replicated" : "lost", ioa, value);
        }
        uint64_t lastTime = 0;
        for (const auto& [value, time] : seen) {
            if (time < lastTime)
                ++v.timeBackwards;
            lastTime = time;
        }
    }
    return v;
}

// A plant of the 104 slave (k = 12, w = 8) and the event generator alone
// (so the gateway is initialised at once and every value is an event),
// with counters at first, first + 1, ...
inline std::string BurstPlant(uint16_t iec104Port, int firstCounter, int counters)
{
    std::string plant =
        "[general]\nconfiguration-version = 4\nip-address = \"127.0.0.1/8\"\ndefault-gateway = \"0.0.0.0\"\n\n"
        "[xml]\ndevice-id = \"kavex-gw\"\nlogger = \"Gateway\"\ntimezone = \"UTC0\"\n\n"
        "[[xml.interface]]\nname = \"lo\"\naddress = \"127.0.0.1\"\nnetmask = \"255.0.0.0\"\n\n"
        "[[port]]\nname = \"iec104\"\ntype = \"tcp-server\"\ntcp-port = " +
        std::to_string(iec104Port) +
        "\nclient-mask = \"127.0.0.1\"\ninterface = \"lo\"\nlisten-address = \"127.0.0.1\"\n"
        "protocol = \"iec104\"\nrole = \"slave\"\nlink-address = 1\nasdu-address = 1\n"
        "object-address-length = 3\n"
        "xml = { LinkTranslation = \"\", k = 12, w = 8, GeneralInterrogationForwarding = false }\n\n"
        "[[port]]\nname = \"generator\"\ntype = \"virtual\"\nprotocol = \"event-generator\"\nrole = \"master\"\n"
        "xml = { GeneralInterrogationForwarding = false }\n\n"
        "[[device]]\nname = \"generator\"\ncomment = \"Event generator\"\nport = \"generator\"\n"
        "time-sync-forwarding = false\n";
    for (int n = 0; n < counters; ++n)
        plant += "\n  [[device.object]]\n  kind = \"counter\"\n  address = " + std::to_string(firstCounter + n) +
                 "\n  comment = \"Generator: counter " + std::to_string(n + 1) + "\"\n";
    return plant;
}

} // namespace kavex::test::counter_centre

#endif
