// Two real gateways of one pair, each in a network namespace of its own
// (PairLab.h), started again and again beside a lib60870-C 104 centre at its
// defaults that keeps a connection to each box and starts data transfer on
// both (the standby holds the STARTDT until it becomes active). No fault is
// made: once a side is active, neither side's role changes and the centre's
// data stays on that side, however the centre's first connections reach the
// two boxes. The centre is there before the boxes listen in every other
// start (it connects the moment each box does), and comes in the others a
// while after a side became active, the while moving across the starts
// from before to after the sides' hold for a lost centre (so its first
// connections reach the boxes one after the other at every stage of it).
// Starts: KAVEX_PAIR_STARTS (5 unless set).
//
// After the last start, the operator's force from the centres of a plant
// laid out as the plant keys describe it: the granted centre's port has a
// name ("scada", the name force-centres gives) and a comment of its own; its
// force is carried out, another centre's refused.
#ifdef KAVEX_HAVE_LIB60870

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern "C" {
#include "cs104_connection.h"
}

#include "Invariant.h"
#include "KeptOnFailure.h"
#include "PairBox.h"
#include "PairKey.h"
#include "PairLab.h"
#include "TempDir.h"
#include "setuptool/PlantDescription.h"
#include "setuptool/RunTree.h"

namespace kavex::test::pair_starts_test {

using namespace kavex::test::pair_lab;
using kavex::test::TempDir;

// One meter over Modbus TCP, served to two centres' ports: "scada" (granted
// the pair's force, with a comment of its own) and "other" (not granted).
const std::string kPlant = std::string(kLabInterface) + kLabFieldPort +
                          LabCentrePort("scada", 2404, "Control centre north") + LabCentrePort("other", 2406) +
                          kLabMeter + kLabPair + kLabPairForce;

// How long a start is watched once the centre's data flows from one side:
// more than twice the sides' hold for a lost centre (3 s) and its own
// connection's first t2/t3 exchanges.
constexpr int kWatchMs = 10000;

// A centre at lib60870-C's defaults on one port of both boxes: a connection
// to each box's station address, STARTDT sent at once on each; a connection
// that closes is opened again at once.
class Centre {
public:
    // onlySide: a connection to that side only (-1: both).
    explicit Centre(int tcpPort, int onlySide = -1) : m_tcpPort(tcpPort)
    {
        for (int side = 0; side < 2; ++side) {
            m_lines[side].owner = this;
            m_lines[side].side = side;
            if (onlySide < 0 || side == onlySide)
                m_lines[side].thread = std::thread([this, side] { Loop(m_lines[side]); });
        }
    }
    ~Centre()
    {
        for (Line& l : m_lines) {
            l.stop = true;
            if (l.thread.joinable())
                l.thread.join();
        }
    }
    struct Confirmation {
        Clock::time_point at;
        int side;
    };
    std::vector<Confirmation> Confirmations()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_confirmations;
    }
    struct Answer {
        int side;
        int address;
        int cot;
        bool negative;
    };
    std::vector<Answer> Answers()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_answers;
    }
    // A single command (execute) on the connection to the side; false when
    // it has none or cannot send.
    bool Command(int side, int address, bool on)
    {
        Line& l = m_lines[side];
        std::lock_guard<std::mutex> hold(l.mutex);
        if (l.connection == nullptr)
            return false;
        InformationObject sc = reinterpret_cast<InformationObject>(SingleCommand_create(nullptr, address, on, false, 0));
        const bool sent = CS104_Connection_sendProcessCommandEx(l.connection, CS101_COT_ACTIVATION, 1, sc);
        InformationObject_destroy(sc);
        return sent;
    }

private:
    struct Line {
        Centre* owner = nullptr;
        int side = 0;
        std::atomic<bool> stop{false}, closed{false};
        std::thread thread;
        std::mutex mutex;  // guards connection
        CS104_Connection connection = nullptr;
    };

    static bool OnAsdu(void* parameter, int, CS101_ASDU asdu)
    {
        auto* line = static_cast<Line*>(parameter);
        if (CS101_ASDU_getTypeID(asdu) != C_SC_NA_1)
            return true;
        InformationObject io = CS101_ASDU_getElement(asdu, 0);
        if (io != nullptr) {
            std::lock_guard<std::mutex> hold(line->owner->m_mutex);
            line->owner->m_answers.push_back({line->side, InformationObject_getObjectAddress(io),
                                              CS101_ASDU_getCOT(asdu), CS101_ASDU_isNegative(asdu)});
            InformationObject_destroy(io);
        }
        return true;
    }
    static void OnEvent(void* parameter, CS104_Connection, CS104_ConnectionEvent event)
    {
        auto* line = static_cast<Line*>(parameter);
        if (event == CS104_CONNECTION_CLOSED || event == CS104_CONNECTION_FAILED)
            line->closed = true;
        if (event == CS104_CONNECTION_STARTDT_CON_RECEIVED) {
            std::lock_guard<std::mutex> hold(line->owner->m_mutex);
            line->owner->m_confirmations.push_back({Clock::now(), line->side});
        }
    }

    void Loop(Line& l)
    {
        const std::string address = kStationAddress[l.side];
        while (!l.stop) {
            CS104_Connection c = CS104_Connection_create(address.c_str(), static_cast<uint16_t>(m_tcpPort));
            CS104_Connection_setConnectTimeout(c, 500);
            CS104_Connection_setASDUReceivedHandler(c, OnAsdu, &l);
            CS104_Connection_setConnectionHandler(c, OnEvent, &l);
            l.closed = false;
            if (CS104_Connection_connect(c)) {
                CS104_Connection_sendStartDT(c);
                {
                    std::lock_guard<std::mutex> hold(l.mutex);
                    l.connection = c;
                }
                WaitUntil([&] { return l.stop || l.closed; }, 24 * 3600 * 1000);
                std::lock_guard<std::mutex> hold(l.mutex);
                l.connection = nullptr;
            } else {
                // The box is not listening (yet): try again soon.
                WaitUntil([&] { return l.stop.load(); }, 20);
            }
            CS104_Connection_destroy(c);
        }
    }

    int m_tcpPort;
    std::mutex m_mutex;
    std::vector<Confirmation> m_confirmations;
    std::vector<Answer> m_answers;
    Line m_lines[2];
};

// A role the pair's log gives a side ("... Pair: side a is active: ..."),
// with the line's time stamp (both boxes log the machine's clock).
struct RoleLine {
    std::string stamp;  // "yyyy-MM-dd HH:mm:ss.SSS": in order as text
    int side;
    std::string role;
    std::string reason;
};

std::vector<RoleLine> RoleLines(const std::string& log)
{
    static const std::regex line(
        "(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3})[^\\n]*Pair: side ([ab]) is "
        "(active|standby|claiming): ([^\\n]*)");
    std::vector<RoleLine> lines;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        lines.push_back({(*it)[1].str(), (*it)[2].str() == "a" ? 0 : 1, (*it)[3].str(), (*it)[4].str()});
    return lines;
}

std::string LogFile(const Box& box)
{
    return TempDir::Read(box.Dir() + "/var/log/kavex-gw.log");
}

TEST(PairStarts, TheCentresFirstConnectionsMoveNoWork)
{
    LabNamespace lab;
    if (!lab.Why().empty())
        GTEST_SKIP() << lab.Why();

    TempDir tmp;
    Box boxes[2] = {Box(tmp / "a"), Box(tmp / "b")};
    ASSERT_TRUE(HoldAndWire(boxes));
    WriteLabRunTrees(boxes, BuildLabPlant(kPlant, tmp));
    FieldAndWitness field;
    ASSERT_TRUE(field.Running());

    const int starts = SwitchoversPerKind("KAVEX_PAIR_STARTS", 5);
    // Per start: what the boxes' logs said after the first side became
    // active (role changes no fault made), and the centre's data moving to
    // the other side.
    struct Start {
        bool centreFirst = false;
        int centreDelayMs = 0;
        int active = -1;                // the side the centre's data came from first
        double firstDataMs = 0;         // the first STARTDT confirmation, from the boxes' start
        std::vector<RoleLine> changes;  // after the first active
        int moved = 0;                  // STARTDT confirmations of the other side
    };
    std::vector<Start> table;
    std::size_t since[2] = {0, 0};
    const auto tableText = [&] {
        std::ostringstream out;
        int n = 0;
        for (const Start& s : table) {
            out << "start " << ++n << ": centre "
                << (s.centreFirst ? "first" : std::to_string(s.centreDelayMs) + " ms after a side was active")
                << ", side " << (s.active < 0 ? "-" : kSideName[s.active]) << " active, data after " << std::lround(s.firstDataMs)
                << " ms, " << s.changes.size() << " role change(s) without a fault, " << s.moved
                << " confirmation(s) of the other side\n";
            for (const RoleLine& r : s.changes)
                out << "  " << r.stamp << " side " << kSideName[r.side] << " is " << r.role << ": " << r.reason << "\n";
        }
        return out.str();
    };
    const auto bothLogs = [&] {
        return "box a: " + boxes[0].ProcessState() + "; box b: " + boxes[1].ProcessState() + "\n" + boxes[0].Log() +
               "\n---- b ----\n" + boxes[1].Log();
    };
    const KeptOnFailure kept("PairStarts", [&] {
        return std::vector<KeptOnFailure::Text>{
            {"starts", tableText(), 200}, {"a.log", boxes[0].Log(), 300}, {"b.log", boxes[1].Log(), 300}};
    });

    std::unique_ptr<Centre> centre;
    for (int n = 0; n < starts; ++n) {
        Start s;
        s.centreFirst = n % 2 == 0;
        // 0 to 5.25 s after a side became active, in steps of 750 ms:
        // before, around and after the sides' 3 s hold for a lost centre,
        // the first ones (the few starts of a short run) after it.
        s.centreDelayMs = s.centreFirst ? 0 : 750 * ((3 * (n / 2) + 4) % 8);
        for (int side = 0; side < 2; ++side)
            since[side] = boxes[side].LogSize();
        if (s.centreFirst)
            centre = std::make_unique<Centre>(2404);
        const Clock::time_point begin = Clock::now();
        for (Box& box : boxes)
            box.Start();
        if (!s.centreFirst) {
            ASSERT_TRUE(WaitUntil(
                [&] { return boxes[0].Logged(" is active: ", since[0]) || boxes[1].Logged(" is active: ", since[1]); },
                120000, 20))
                << tableText() << bothLogs();
            std::this_thread::sleep_for(std::chrono::milliseconds(s.centreDelayMs));
            centre = std::make_unique<Centre>(2404);
        }
        // Bounds are generous: two gateways starting beside other suites.
        ASSERT_TRUE(WaitUntil([&] { return !centre->Confirmations().empty(); }, 120000)) << tableText() << bothLogs();
        const Centre::Confirmation first = centre->Confirmations().front();
        s.active = first.side;
        s.firstDataMs = std::chrono::duration<double, std::milli>(first.at - begin).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(kWatchMs));

        // The roles both logs gave in this start, in time: from the first
        // "active" on, every role line is a change no fault made.
        std::vector<RoleLine> lines;
        for (int side = 0; side < 2; ++side)
            for (RoleLine& r : RoleLines(LogFile(boxes[side]).substr(since[side])))
                lines.push_back(std::move(r));
        std::stable_sort(lines.begin(), lines.end(),
                         [](const RoleLine& x, const RoleLine& y) { return x.stamp < y.stamp; });
        const auto firstActive =
            std::find_if(lines.begin(), lines.end(), [](const RoleLine& r) { return r.role == "active"; });
        const int activeSide = firstActive == lines.end() ? -1 : firstActive->side;
        if (firstActive != lines.end())
            s.changes.assign(firstActive + 1, lines.end());
        for (const Centre::Confirmation& c : centre->Confirmations())
            s.moved += c.side != s.active;
        table.push_back(s);
        // The centre's data comes from the side that became active (a yield
        // before the centre's first data is counted above).
        if (s.changes.empty()) {
            KAVEX_INVARIANT(EXPECT_EQ(activeSide, s.active)) << "start " << n + 1 << ": two sides active";
        }

        if (n + 1 < starts) {
            // Neither side hands over at the stop: the standby stops first.
            boxes[1 - s.active].Stop();
            boxes[s.active].Stop();
            centre.reset();
        }
    }
    int changes = 0, moved = 0;
    for (const Start& s : table) {
        changes += static_cast<int>(s.changes.size());
        moved += s.moved;
    }
    std::cout << "pair starts (" << starts << "):\n" << tableText();
    KAVEX_INVARIANT(EXPECT_EQ(changes, 0)) << "role changes no fault made\n" << tableText();
    KAVEX_INVARIANT(EXPECT_EQ(moved, 0)) << "the centre's data moved with no fault\n" << tableText();

    // The operator's force, from the centre granted it by its port's name
    // (the port's comment differs) and from another centre.
    const int active = table.back().active;
    const int standby = 1 - active;
    {
        const std::unique_ptr<Centre> other = std::make_unique<Centre>(2406, active);
        ASSERT_TRUE(WaitUntil([&] { return !other->Confirmations().empty(); }, 20000)) << bothLogs();
        ASSERT_TRUE(other->Command(active, kForceAddress[standby], true));
        ASSERT_TRUE(WaitUntil([&] { return !other->Answers().empty(); }, 10000)) << bothLogs();
        const Centre::Answer answer = other->Answers().front();
        EXPECT_EQ(answer.address, kForceAddress[standby]);
        EXPECT_EQ(answer.cot, CS101_COT_ACTIVATION_CON);
        EXPECT_TRUE(answer.negative) << "a centre the plant does not grant the force";
    }
    const std::size_t confirmed = centre->Confirmations().size();
    ASSERT_TRUE(centre->Command(active, kForceAddress[standby], true));
    ASSERT_TRUE(WaitUntil([&] { return centre->Answers().size() >= 2; }, 10000))
        << "the granted centre's force got no confirmation and termination\n" << bothLogs();
    const std::vector<Centre::Answer> answers = centre->Answers();
    EXPECT_EQ(answers[0].cot, CS101_COT_ACTIVATION_CON);
    EXPECT_FALSE(answers[0].negative) << "the force from the centre the plant grants it by its port's name\n"
                                      << bothLogs();
    EXPECT_EQ(answers[1].cot, CS101_COT_ACTIVATION_TERMINATION);
    // Carried out: the other side serves the centre.
    KAVEX_INVARIANT(EXPECT_TRUE(WaitUntil(
        [&] {
            const auto all = centre->Confirmations();
            return all.size() > confirmed && all.back().side == standby;
        },
        20000)))
        << "a force confirmed but not carried out\n" << bothLogs();
    EXPECT_NE(LogFile(boxes[active]).find("Pair: the centre scada orders to force side " +
                                          std::string(kSideName[standby])),
              std::string::npos);
    for (Box& box : boxes)
        box.Stop();
    centre.reset();
}

} // namespace kavex::test::pair_starts_test

#endif
