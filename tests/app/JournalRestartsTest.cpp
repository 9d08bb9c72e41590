// The built kavex-gw restarted at random moments (SIGTERM or SIGKILL, the
// first seconds of a life included) while its Modbus TCP master reads a
// device in the test (libmodbus's slave side) whose analog inputs and
// counters step on and whose digital inputs change now and then, and a
// lib60870-C control centre at its defaults (k = 12, w = 8) takes what the
// gateway's IEC 104 slave sends and interrogates after the end of
// initialisation (M_EI_NA_1). The centre judges, over all lives:
//  - every value the device held while a life read it, from that life's
//    interrogation on, reaches the centre (as an event, or in the
//    interrogation's answer: reads before the end of initialisation make no
//    event, and only the last of them is kept, in the image);
//  - no digital input's state comes as a spontaneous change when the
//    centre holds that state already (a life's last changes, which it may
//    not have had confirmed, may come again from the next).
#ifdef KAVEX_HAVE_LIB60870

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "cs104_connection.h"
}

#include "CounterCentre.h"
#include "GatewayProcess.h"
#include "Invariant.h"
#include "LibmodbusSlave.h"

namespace journal_restarts_test {

using kavex::test::ChildProcess;

namespace {

uint64_t NowMs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The device's objects: analog inputs at input registers 0-3 (information
// object addresses 101-104), counters at input registers 10-11 (201-202),
// digital inputs at discrete inputs 0-3 (11-14).
constexpr int kAnalogs = 4, kCounters = 2, kDigitals = 4;
int AnalogIoa(int i) { return 101 + i; }
int CounterIoa(int i) { return 201 + i; }
int DigitalIoa(int i) { return 11 + i; }

// The plant: the 104 slave and a generator's counter (from the burst plant,
// at 901: not judged), and the Modbus master polling the device with 20 ms
// between requests.
std::string Plant(uint16_t iec104Port, uint16_t modbusPort)
{
    std::string plant = kavex::test::counter_centre::BurstPlant(iec104Port, 901, 1);
    plant += "\n[[port]]\nname = \"modbus\"\ntype = \"tcp-client\"\nremote-address = \"127.0.0.1\"\ntcp-port = " +
             std::to_string(modbusPort) +
             "\ninterface = \"lo\"\nprotocol = \"modbus\"\nrole = \"master\"\ndelay = \"20 ms\"\n"
             "polling-timeout = \"1000 ms\"\nremove-time = \"5 s\"\n"
             "xml = { GeneralInterrogationForwarding = false }\n"
             "\n[[device]]\nname = \"device\"\ncomment = \"Simulated device\"\nport = \"modbus\"\nlink-address = 1\n"
             "time-sync-forwarding = false\n";
    const auto object = [&](const std::string& kind, int ioa, int master, const std::string& more) {
        plant += "\n  [[device.object]]\n  kind = \"" + kind + "\"\n  address = " + std::to_string(ioa) +
                 "\n  master-address = " + std::to_string(master) + "\n" + more;
    };
    for (int i = 0; i < kAnalogs; ++i)
        object("ai", AnalogIoa(i), 30001 + i, "  format = \"uint16\"\n  slave-type = \"float\"\n  scale = [0, 65535]\n");
    for (int i = 0; i < kCounters; ++i)
        object("counter", CounterIoa(i), 30011 + i, "  format = \"uint16\"\n");
    for (int i = 0; i < kDigitals; ++i)
        object("di", DigitalIoa(i), 10001 + i, "");
    return plant;
}

// A value the device held: from fromMs until toMs (0: still held).
struct Held {
    int ioa;
    double value;
    uint64_t fromMs;
    uint64_t toMs;
};

// The device's changes in a thread of their own: every analog input steps
// by one every 400 ms (staggered), every counter every 700 ms, each digital
// input toggles after 0.7-3 s. Every value held is recorded, and how many
// requests the device had served by each moment (every 5 ms): a value was
// surely read where a whole poll cycle's requests came while it was held,
// however slow the machine made the master.
class Device {
public:
    explicit Device(kavex::test::modbus::LibmodbusSlave& device) : m_device(device)
    {
        const uint64_t now = NowMs();
        for (int i = 0; i < kAnalogs; ++i)
            set(AnalogIoa(i), 1000 * (i + 1), now);
        for (int i = 0; i < kCounters; ++i)
            set(CounterIoa(i), 100 * (i + 1), now);
        for (int i = 0; i < kDigitals; ++i)
            set(DigitalIoa(i), i % 2, now);
        m_thread = std::thread([this] { run(); });
    }
    ~Device()
    {
        m_stop = true;
        m_thread.join();
    }
    std::vector<Held> History() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_held;
    }
    // The requests served from fromMs to toMs (as sampled).
    std::size_t RequestsBetween(uint64_t fromMs, uint64_t toMs) const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return servedBy(toMs) - servedBy(fromMs);
    }

private:
    void set(int ioa, double value, uint64_t now)
    {
        if (ioa >= DigitalIoa(0) && ioa < DigitalIoa(kDigitals))
            m_device.SetDiscreteInput(static_cast<uint32_t>(ioa - DigitalIoa(0)), value != 0);
        else if (ioa >= CounterIoa(0))
            m_device.SetInputRegister(static_cast<uint32_t>(10 + ioa - CounterIoa(0)), static_cast<uint16_t>(value));
        else
            m_device.SetInputRegister(static_cast<uint32_t>(ioa - AnalogIoa(0)), static_cast<uint16_t>(value));
        std::lock_guard<std::mutex> hold(m_lock);
        for (Held& h : m_held)
            if (h.ioa == ioa && h.toMs == 0)
                h.toMs = now;
        m_held.push_back(Held{ioa, value, now, 0});
        m_current[ioa] = value;
    }
    void run()
    {
        std::mt19937 random(12);
        std::uniform_int_distribution<uint64_t> toggle(700, 3000);
        const uint64_t start = NowMs();
        std::map<int, uint64_t> due;
        for (int i = 0; i < kAnalogs; ++i)
            due[AnalogIoa(i)] = start + 400 + 100 * static_cast<uint64_t>(i);
        for (int i = 0; i < kCounters; ++i)
            due[CounterIoa(i)] = start + 700 + 350 * static_cast<uint64_t>(i);
        for (int i = 0; i < kDigitals; ++i)
            due[DigitalIoa(i)] = start + toggle(random);
        while (!m_stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const uint64_t now = NowMs();
            {
                std::lock_guard<std::mutex> hold(m_lock);
                m_served.emplace_back(now, m_device.RequestCount());
            }
            for (auto& [ioa, at] : due) {
                if (now < at)
                    continue;
                double value = 0;
                {
                    std::lock_guard<std::mutex> hold(m_lock);
                    value = m_current[ioa];
                }
                const bool digital = ioa < AnalogIoa(0);
                set(ioa, digital ? 1 - value : value + 1, now);
                at = now + (digital ? toggle(random) : ioa >= CounterIoa(0) ? 700 : 400);
            }
        }
    }

    // The requests served by the last sample at or before the moment.
    std::size_t servedBy(uint64_t ms) const
    {
        const auto after = std::upper_bound(m_served.begin(), m_served.end(), std::make_pair(ms, ~std::size_t(0)));
        return after == m_served.begin() ? 0 : std::prev(after)->second;
    }

    kavex::test::modbus::LibmodbusSlave& m_device;
    mutable std::mutex m_lock;
    std::vector<Held> m_held;
    std::vector<std::pair<uint64_t, std::size_t>> m_served;
    std::map<int, double> m_current;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// One information object as the centre got it.
struct Got {
    int life;
    uint64_t atMs;   // when it came (the test's clock)
    int type;
    int cot;
    int ioa;
    double value;
    uint64_t tagMs;  // its time tag; 0 without
    bool topical;    // neither invalid nor not topical
    uint64_t asdu;   // the number of its ASDU among all the centre got
};

// A lib60870-C centre at its defaults that records every monitored object
// the gateway sends, and interrogates the station once the gateway says its
// initialisation has ended (or, where that came before the connection, once
// it has waited for it a while), again after a refusal.
class Centre {
public:
    ~Centre() { Disconnect(); }
    bool Connect(uint16_t port, int life)
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_life = life;
            m_endOfInit = m_terminated = m_refused = false;
        }
        for (int attempt = 0; attempt < 400; ++attempt) {
            m_connection = CS104_Connection_create("127.0.0.1", port);
            CS104_Connection_setConnectTimeout(m_connection, 1000);
            CS104_Connection_setASDUReceivedHandler(m_connection, &Centre::OnAsdu, this);
            if (CS104_Connection_connect(m_connection)) {
                CS104_Connection_sendStartDT(m_connection);
                return true;
            }
            CS104_Connection_destroy(m_connection);
            m_connection = nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
    void Disconnect()
    {
        if (m_connection != nullptr)
            CS104_Connection_destroy(m_connection);
        m_connection = nullptr;
    }
    // Interrogates after the end of initialisation until an interrogation
    // is ended; the time it ended (0: not within deadline).
    uint64_t InterrogateAfterInitialisation(uint64_t deadlineMs)
    {
        std::unique_lock<std::mutex> hold(m_lock);
        const uint64_t wait = std::min<uint64_t>(3000, deadlineMs > NowMs() ? deadlineMs - NowMs() : 0);
        m_changed.wait_for(hold, std::chrono::milliseconds(wait), [&] { return m_endOfInit; });
        while (NowMs() < deadlineMs) {
            m_refused = false;
            hold.unlock();
            CS104_Connection_sendInterrogationCommand(m_connection, CS101_COT_ACTIVATION, 1, IEC60870_QOI_STATION);
            hold.lock();
            const uint64_t left = deadlineMs > NowMs() ? deadlineMs - NowMs() : 0;
            m_changed.wait_for(hold, std::chrono::milliseconds(std::min<uint64_t>(5000, left)),
                               [&] { return m_terminated || m_refused; });
            if (m_terminated)
                return m_terminatedMs;
            hold.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            hold.lock();
        }
        return 0;
    }
    bool EndOfInitialisation() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_endOfInit;
    }
    std::vector<Got> Record() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_got;
    }
    // The number of the last ASDU each life sent.
    std::map<int, uint64_t> LastAsdus() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_lastAsdu;
    }

private:
    static bool OnAsdu(void* self, int, CS101_ASDU asdu)
    {
        auto& centre = *static_cast<Centre*>(self);
        const int type = CS101_ASDU_getTypeID(asdu);
        const int cot = CS101_ASDU_getCOT(asdu);
        const uint64_t now = NowMs();
        std::lock_guard<std::mutex> hold(centre.m_lock);
        const uint64_t number = ++centre.m_asdus;
        centre.m_lastAsdu[centre.m_life] = number;
        if (type == M_EI_NA_1) {
            centre.m_endOfInit = true;
            centre.m_changed.notify_all();
            return true;
        }
        if (type == C_IC_NA_1) {
            if (CS101_ASDU_isNegative(asdu))
                centre.m_refused = true;
            else if (cot == CS101_COT_ACTIVATION_TERMINATION) {
                centre.m_terminated = true;
                centre.m_terminatedMs = now;
            }
            centre.m_changed.notify_all();
            return true;
        }
        for (int i = 0; i < CS101_ASDU_getNumberOfElements(asdu); ++i) {
            InformationObject io = CS101_ASDU_getElement(asdu, i);
            if (io == nullptr)
                continue;
            Got got{centre.m_life, now, type, cot, InformationObject_getObjectAddress(io), 0, 0, true, number};
            uint8_t quality = 0;
            bool known = true;
            switch (type) {
            case M_SP_NA_1:
            case M_SP_TB_1:
                got.value = SinglePointInformation_getValue(reinterpret_cast<SinglePointInformation>(io)) ? 1 : 0;
                quality = SinglePointInformation_getQuality(reinterpret_cast<SinglePointInformation>(io));
                if (type == M_SP_TB_1)
                    got.tagMs = CP56Time2a_toMsTimestamp(
                        SinglePointWithCP56Time2a_getTimestamp(reinterpret_cast<SinglePointWithCP56Time2a>(io)));
                break;
            case M_ME_NC_1:
            case M_ME_TF_1:
                got.value = MeasuredValueShort_getValue(reinterpret_cast<MeasuredValueShort>(io));
                quality = MeasuredValueShort_getQuality(reinterpret_cast<MeasuredValueShort>(io));
                if (type == M_ME_TF_1)
                    got.tagMs = CP56Time2a_toMsTimestamp(MeasuredValueShortWithCP56Time2a_getTimestamp(
                        reinterpret_cast<MeasuredValueShortWithCP56Time2a>(io)));
                break;
            case M_IT_NA_1:
            case M_IT_TB_1:
                got.value =
                    BinaryCounterReading_getValue(IntegratedTotals_getBCR(reinterpret_cast<IntegratedTotals>(io)));
                if (type == M_IT_TB_1)
                    got.tagMs = CP56Time2a_toMsTimestamp(IntegratedTotalsWithCP56Time2a_getTimestamp(
                        reinterpret_cast<IntegratedTotalsWithCP56Time2a>(io)));
                break;
            default:
                known = false;
                ++centre.m_unknown;
            }
            got.topical = (quality & (IEC60870_QUALITY_INVALID | IEC60870_QUALITY_NON_TOPICAL)) == 0;
            if (known)
                centre.m_got.push_back(got);
            InformationObject_destroy(io);
        }
        return true;
    }

    CS104_Connection m_connection = nullptr;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    int m_life = 0;
    bool m_endOfInit = false, m_terminated = false, m_refused = false;
    uint64_t m_terminatedMs = 0;
    uint64_t m_unknown = 0;
    uint64_t m_asdus = 0;
    std::map<int, uint64_t> m_lastAsdu;
    std::vector<Got> m_got;
};

// A life's span in which the device's values must reach the centre: from
// its interrogation's end to its stop (less a margin for a kill: a value
// read in the last moments before a SIGKILL may not be in the journal).
struct Span {
    uint64_t fromMs;
    uint64_t toMs;
};

struct Verdict {
    uint64_t required = 0;   // values and digital states held long enough in a span
    uint64_t excused = 0;    // values held only outside every span (the first seconds, down times)
    uint64_t lost = 0;       // required and never at the centre
    uint64_t repeats = 0;    // a digital state sent as a change while the centre held it
    uint64_t sentAgain = 0;  // a life's last changes, sent again by the next (perhaps unconfirmed)
    uint64_t events = 0;     // spontaneous objects received (sent again included)
    uint64_t answers = 0;    // objects in interrogation answers
};

// A value is required where, inside a span, the device served at least
// `requests` requests while it held it (more than one whole poll cycle).
Verdict Judge(const Device& device, const std::vector<Got>& got, const std::map<int, uint64_t>& lastAsdus,
              const std::vector<Span>& spans, std::size_t requests, bool dump)
{
    Verdict v;
    for (const Got& g : got)
        (g.cot == CS101_COT_SPONTANEOUS ? v.events : v.answers) += 1;
    for (const Held& h : device.History()) {
        const uint64_t to = h.toMs == 0 ? NowMs() : h.toMs;
        bool required = false;
        for (const Span& s : spans)
            required = required || (std::min(to, s.toMs) > std::max(h.fromMs, s.fromMs) &&
                                    device.RequestsBetween(std::max(h.fromMs, s.fromMs), std::min(to, s.toMs)) >=
                                        requests);
        if (!required) {
            ++v.excused;
            continue;
        }
        ++v.required;
        const bool digital = h.ioa < AnalogIoa(0);
        const bool reached = std::any_of(got.begin(), got.end(), [&](const Got& g) {
            if (g.ioa != h.ioa || std::fabs(g.value - h.value) > 0.25)
                return false;
            if (!digital)
                return true;  // each analog and counter value is held once
            // A digital state: a change time-tagged within its hold (the
            // read comes a poll after the change), or an answer given while
            // it was held.
            if (g.tagMs != 0)
                return g.tagMs + 100 >= h.fromMs && g.tagMs <= to + 100;
            return g.atMs >= h.fromMs && g.atMs <= to + 1000;
        });
        if (!reached) {
            ++v.lost;
            if (dump)
                std::printf("lost: %d = %g held %llu .. %llu\n", h.ioa, h.value, (unsigned long long)h.fromMs,
                            (unsigned long long)to);
        }
    }
    // The digital states as the centre held them, in the order they came.
    // The changes come untagged (a Modbus device keeps no clock), so a change
    // sent again by the next life is told by where the first one came: in
    // the last k = 12 ASDUs of an earlier life (those the gateway may not
    // have had confirmed when it stopped). Anything else that repeats the
    // state the centre holds (from a change or an interrogation's answer)
    // is a repeat.
    constexpr uint64_t kWindow = 12;
    std::map<int, std::pair<double, bool>> held;  // ioa -> state, topical
    std::map<int, const Got*> lastChange;         // ioa -> its last spontaneous change
    for (const Got& g : got) {
        if (g.ioa >= AnalogIoa(0))
            continue;
        if (dump)
            std::printf("digital: life %d type %d cot %d %d = %g tag %llu%s\n", g.life, g.type, g.cot, g.ioa, g.value,
                        (unsigned long long)g.tagMs, g.topical ? "" : " not topical");
        if (g.cot != CS101_COT_SPONTANEOUS) {
            held[g.ioa] = {g.value, g.topical};
            continue;
        }
        const Got* last = lastChange[g.ioa];
        lastChange[g.ioa] = &g;
        const auto known = held.find(g.ioa);
        if (known != held.end() && known->second.first == g.value && known->second.second && g.topical) {
            if (last != nullptr && last->value == g.value && last->life < g.life &&
                last->asdu + kWindow > lastAsdus.at(last->life)) {
                ++v.sentAgain;
                continue;
            }
            ++v.repeats;
            if (dump)
                std::printf("repeat: %d = %g at %llu (life %d)\n", g.ioa, g.value, (unsigned long long)g.tagMs,
                            g.life);
        }
        held[g.ioa] = {g.value, g.topical};
    }
    return v;
}

class JournalRestarts : public kavex::test::GatewayProcess {};

} // namespace

// KAVEX_JOURNAL_RESTARTS sets the restarts (5 unless set; 30 for the long
// run), KAVEX_JOURNAL_RESTART_DUMP prints each loss and repeat.
TEST_F(JournalRestarts, EveryValueReadReachesTheCentreAndNoDigitalStateComesTwice)
{
    const auto device = kavex::test::modbus::LibmodbusSlave::Tcp(1, modbusPort);
    ASSERT_EQ(device->Port(), modbusPort);
    device->SetRecording(std::getenv("KAVEX_JOURNAL_RESTART_DUMP") != nullptr);
    WritePlant(Plant(iec104Port, modbusPort));
    const int restarts =
        std::getenv("KAVEX_JOURNAL_RESTARTS") ? std::atoi(std::getenv("KAVEX_JOURNAL_RESTARTS")) : 5;
    const bool dump = std::getenv("KAVEX_JOURNAL_RESTART_DUMP") != nullptr;
    Device plant(*device);
    std::mt19937 random(static_cast<unsigned>(::testing::UnitTest::GetInstance()->random_seed()) + 86);
    std::uniform_int_distribution<int> lifeMs(500, 6000);
    constexpr uint64_t kKillMarginMs = 300;
    std::vector<Span> spans;
    Centre centre;
    int kills = 0, stops = 0, interrogated = 0;
    for (int life = 0; life <= restarts; ++life) {
        const bool last = life == restarts;
        const uint64_t started = NowMs();
        const uint64_t stopAt = started + static_cast<uint64_t>(last ? 6000 : lifeMs(random));
        const bool kill = !last && random() % 2 == 0;
        ChildProcess gateway(tmp.Path(), Args());
        ASSERT_TRUE(centre.Connect(iec104Port, life)) << "life " << life << "\n" << gateway.Out();
        // A life stopped before its interrogation ends has no span.
        const uint64_t answered = centre.InterrogateAfterInitialisation(last ? NowMs() + 30000 : stopAt);
        if (last) {
            ASSERT_NE(answered, 0u) << gateway.Out();
        }
        while (NowMs() < stopAt)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const uint64_t stopped = NowMs();
        gateway.Signal(kill ? SIGKILL : SIGTERM);
        const int exitCode = gateway.Wait();
        if (!kill) {
            EXPECT_EQ(exitCode, 0) << "life " << life << "\n" << gateway.Console();
        }
        (kill ? kills : stops) += 1;
        // The centre takes what the life sent until it ended.
        centre.Disconnect();
        if (answered != 0) {
            ++interrogated;
            spans.push_back(Span{answered, stopped - (kill ? kKillMarginMs : 0)});
        }
    }
    // What came after the last life's stop began is not asked for.
    if (dump) {
        const auto frames = device->Requests();
        for (std::size_t i = 0; i < frames.size() && i < 30; ++i)
            if (frames[i].size() >= 12)
                std::printf("request: function %d start %d count %d\n", frames[i][7], frames[i][8] * 256 + frames[i][9],
                            frames[i][10] * 256 + frames[i][11]);
    }
    const std::vector<Got> record = centre.Record();
    // The master reads the plant's ten objects in three requests a cycle
    // (discrete inputs, analog inputs, counters): four requests while a
    // value was held hold a whole cycle, so it was read.
    const Verdict v = Judge(plant, record, centre.LastAsdus(), spans, 4, dump);
    std::printf("[ journal restarts ] %d restarts (%d killed, %d stopped; %d lives interrogated): %llu values and "
                "digital states required, %llu only outside the spans, lost %llu, digital states repeated %llu "
                "(sent again after a stop %llu); %llu spontaneous objects, %llu in answers\n",
                restarts, kills, stops - 1, interrogated, (unsigned long long)v.required,
                (unsigned long long)v.excused, (unsigned long long)v.lost, (unsigned long long)v.repeats, (unsigned long long)v.sentAgain,
                (unsigned long long)v.events, (unsigned long long)v.answers);
    EXPECT_GT(v.required, static_cast<uint64_t>(restarts) * 2);
    KAVEX_INVARIANT(EXPECT_EQ(v.lost, 0u));
    KAVEX_INVARIANT(EXPECT_EQ(v.repeats, 0u));
}

} // namespace journal_restarts_test

#endif
