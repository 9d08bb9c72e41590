// A 104 control centre's commands (lib60870-C's client) to a Modbus TCP
// device (libmodbus) at their edges, judged at both ends: the writes the
// device received and the confirmations the centre got. Each case is a row:
// the steps the centre and the device take, then per output the values
// written (each once) and the causes the centre got ("7+ 10+").
//
// The rows: a select of one output and an execute of another; the same
// command twice at once, and again while the device is still writing the
// first; the centre's connection cut while its command is written, and made
// again; five commands to one output while the device writes the first (the
// three that wait for it are each carried out, the fifth refused); a burst
// of commands to fifty outputs, each switched on and off;
// commands while the gateway's wall clock is stepped (a select waiting for
// its execute, a write the device answers late in its time, a device that
// never answers).
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CentrePlant.h"
#include "Invariant.h"
#include "LibmodbusSlave.h"
#include "RoadTables.h"
#ifdef KAVEX_WALL_CLOCK_SHIFT
#include "WallClockShift.h"
#endif

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace kavex::test::examples::command_edges_test {
namespace {

using kavex::test::modbus::LibmodbusSlave;

// Fifty single outputs that operate at once (coils 0 ... 49, addresses
// 1001 ... 1050), two that select first (coils 60 and 61, addresses 2001
// and 2002).
constexpr int kDirect = 1001;
constexpr int kDirectCount = 50;
constexpr int kSelectA = 2001;
constexpr int kSelectB = 2002;
constexpr uint16_t kSelectElementA = 60;

// The coil of an output's address.
uint16_t Element(int address)
{
    return static_cast<uint16_t>(address >= kSelectA ? kSelectElementA + (address - kSelectA) : address - kDirect);
}

// The gateway's wait for the device's answer, and the centre's select
// time-out, in the plant.
constexpr int kDeviceAnswerMs = 1000;
constexpr int kSelectTimeoutSeconds = 3;

std::string Plant()
{
    // An input the gateway polls (coil 99), so the device's link is alive.
    std::string objects = DeviceObject(11, "kind = \"di\"\nmaster-address = 100\n");
    for (int i = 0; i < kDirectCount; ++i)
        objects += DeviceObject(kDirect + i, "kind = \"do\"\nmaster-address = " + std::to_string(i + 1) + "\n");
    for (const int address : {kSelectA, kSelectB})
        objects += DeviceObject(address, "kind = \"do\"\nmaster-address = " + std::to_string(Element(address) + 1) +
                                             "\nselect = true\n");
    return RoadTablePlant("polling-timeout = \"" + std::to_string(kDeviceAnswerMs) +
                              " ms\"\ndelay = \"20 ms\"\nremove-count = 100\n",
                          objects, "select-timeout = " + std::to_string(kSelectTimeoutSeconds) + "\n");
}

class CommandEdges;

// What a row's steps have at hand.
struct Rig {
    CommandEdges& test;
    LibmodbusSlave& device;
    std::function<void(int64_t)> stepWallClock;  // the gateway's wall clock moved by this many ms
};

struct Row {
    const char* what;
    std::function<void(Rig&)> steps;
    // Per output: the values written ("1 0"; "" nothing) and the centre's
    // answers, in the order they came.
    std::map<int, std::pair<std::string, std::string>> want;
    bool wallClock = false;  // the row steps the gateway's wall clock
};

class CommandEdges : public CentrePlant {
public:
    // A single command, sent again until lib60870-C takes it (it holds back
    // while k of its frames are unacknowledged).
    void Send(int address, bool on, bool select)
    {
        const bool sent = WaitUntil(
            [&] {
                return centre->Command(
                    reinterpret_cast<InformationObject>(SingleCommand_create(nullptr, address, on, select, 0)));
            },
            10000, 1);
        EXPECT_TRUE(sent) << address;
        m_selects[address] += select ? 1 : 0;
    }
    // The selects sent to the output since the row began.
    std::size_t Selects(int address) { return m_selects[address]; }
    // The centre's answers for the output since the row began.
    std::string Answers(int address)
    {
        return centre->image.With([&] {
            std::string out;
            for (std::size_t i = m_answersFrom; i < centre->image.answers.size(); ++i) {
                const Confirmation& c = centre->image.answers[i];
                if (c.ioa == address)
                    out += (out.empty() ? "" : " ") + std::to_string(c.cot) + (c.negative ? "-" : "+");
            }
            return out;
        });
    }
    // Waits until the output's answers are these (or the time is out).
    bool AnswersAre(int address, const std::string& answers, int timeoutMs = 10000)
    {
        return WaitUntil([&] { return Answers(address) == answers; }, timeoutMs);
    }
    // The values the output's coil was written since the row began.
    std::string Written(LibmodbusSlave& device, int address)
    {
        std::string out;
        for (const int value : Writes(device.Requests(), m_requestsFrom, Element(address)))
            out += (out.empty() ? "" : " ") + std::to_string(value);
        return out;
    }
    // The device has received so many writes of the output since the row
    // began (whether it answered them or not).
    bool WrittenTimes(LibmodbusSlave& device, int address, std::size_t times, int timeoutMs = 10000)
    {
        return WaitUntil(
            [&] { return Writes(device.Requests(), m_requestsFrom, Element(address)).size() >= times; }, timeoutMs);
    }
    void Begin(LibmodbusSlave& device)
    {
        m_answersFrom = centre->image.With([&] { return centre->image.answers.size(); });
        m_requestsFrom = device.Requests().size();
        m_selects.clear();
    }

    using CentrePlant::centre;
    using CentrePlant::gateway;

private:
    std::size_t m_answersFrom = 0;
    std::size_t m_requestsFrom = 0;
    std::map<int, std::size_t> m_selects;
};

// How long a row waits, once its steps are done, for an answer or a write
// that must not come.
constexpr int kQuietMs = 2500;

// How many of the space-separated words of the text are the word.
std::size_t Count(const std::string& text, const std::string& word)
{
    std::istringstream words(text);
    std::size_t n = 0;
    for (std::string w; words >> w;)
        n += w == word ? 1 : 0;
    return n;
}

constexpr int64_t kHourMs = 3600 * 1000;

// The steps of a select whose execute follows a step of the wall clock
// (afterItsTime: once the select's time-out has passed).
std::function<void(Rig&)> SelectStepExecute(int address, bool on, int64_t stepMs, bool afterItsTime)
{
    return [=](Rig& r) {
        r.test.Send(address, on, true);
        EXPECT_TRUE(r.test.AnswersAre(address, "7+"));
        r.stepWallClock(stepMs);
        if (afterItsTime)
            std::this_thread::sleep_for(std::chrono::seconds(kSelectTimeoutSeconds + 1));
        r.test.Send(address, on, false);
    };
}

// The steps of a command whose write the device has when the wall clock
// steps: it answers within the gateway's wait, or never (silent).
std::function<void(Rig&)> WriteWhileTheClockSteps(int address, bool silent, int64_t stepMs)
{
    return [=](Rig& r) {
        if (silent)
            r.device.SetSilent(true);
        else
            r.device.SetWriteAnswerDelay(kDeviceAnswerMs / 2);
        r.test.Send(address, true, false);
        EXPECT_TRUE(r.test.WrittenTimes(r.device, address, 1));
        r.stepWallClock(stepMs);
        r.test.AnswersAre(address, silent ? "7+ 10-" : "7+ 10+");
        r.device.SetSilent(false);
        r.device.SetWriteAnswerDelay(0);
    };
}

const std::vector<Row>& Rows()
{
    static const std::vector<Row> rows = {
        {"a select of one output, an execute of another, then the first's execute",
         [](Rig& r) {
             r.test.Send(kSelectA, true, true);
             EXPECT_TRUE(r.test.AnswersAre(kSelectA, "7+"));
             r.test.Send(kSelectB, true, false);
             EXPECT_TRUE(r.test.AnswersAre(kSelectB, "7+ 10+"));
             r.test.Send(kSelectA, true, false);
             EXPECT_TRUE(r.test.AnswersAre(kSelectA, "7+ 7+ 10+"));
         },
         {{kSelectA, {"1", "7+ 7+ 10+"}}, {kSelectB, {"1", "7+ 10+"}}}},
        {"the same command twice at once",
         [](Rig& r) {
             r.test.Send(kDirect, true, false);
             r.test.Send(kDirect, true, false);
         },
         {{kDirect, {"1 1", "7+ 10+ 7+ 10+"}}}},
        {"the same command again while the device writes the first",
         [](Rig& r) {
             r.device.SetWriteAnswerDelay(kDeviceAnswerMs / 2);
             r.test.Send(kDirect + 1, true, false);
             EXPECT_TRUE(r.test.WrittenTimes(r.device, kDirect + 1, 1));
             r.test.Send(kDirect + 1, true, false);
             EXPECT_TRUE(r.test.WrittenTimes(r.device, kDirect + 1, 2));
             r.test.AnswersAre(kDirect + 1, "7+ 10+ 7+ 10+");
             r.device.SetWriteAnswerDelay(0);
         },
         {{kDirect + 1, {"1 1", "7+ 10+ 7+ 10+"}}}},
        {"the centre's connection cut while its command is written, then made again",
         [](Rig& r) {
             r.device.SetWriteAnswerDelay(kDeviceAnswerMs / 2);
             r.test.Send(kDirect + 2, true, false);
             EXPECT_TRUE(r.test.WrittenTimes(r.device, kDirect + 2, 1));
             // The cut comes once the confirmation has reached the centre.
             EXPECT_TRUE(r.test.AnswersAre(kDirect + 2, "7+"));
             r.test.centre->Close();
             EXPECT_TRUE(r.test.centre->Connect());
             r.device.SetWriteAnswerDelay(0);
         },
         {{kDirect + 2, {"1", "7+"}}}},
        {"five commands to one output while the device writes the first: three wait, the fifth is refused",
         [](Rig& r) {
             r.device.SetWriteAnswerDelay(kDeviceAnswerMs * 3 / 5);
             r.test.Send(kDirect + 6, true, false);
             EXPECT_TRUE(r.test.WrittenTimes(r.device, kDirect + 6, 1));
             EXPECT_TRUE(r.test.AnswersAre(kDirect + 6, "7+"));
             for (const bool on : {false, true, false, true})
                 r.test.Send(kDirect + 6, on, false);
             r.test.AnswersAre(kDirect + 6, "7+ 7- 10+ 7+ 10+ 7+ 10+ 7+ 10+");
             r.device.SetWriteAnswerDelay(0);
         },
         {{kDirect + 6, {"1 0 1 0", "7+ 7- 10+ 7+ 10+ 7+ 10+ 7+ 10+"}}}},
        {"a burst: fifty outputs switched on and off",
         [](Rig& r) {
             for (const bool on : {true, false})
                 for (int i = 0; i < kDirectCount; ++i)
                     r.test.Send(kDirect + i, on, false);
             WaitUntil(
                 [&] {
                     for (int i = 0; i < kDirectCount; ++i)
                         if (r.test.Answers(kDirect + i) != "7+ 10+ 7+ 10+")
                             return false;
                     return true;
                 },
                 20000, 10);
         },
         [] {
             std::map<int, std::pair<std::string, std::string>> want;
             for (int i = 0; i < kDirectCount; ++i)
                 want[kDirect + i] = {"1 0", "7+ 10+ 7+ 10+"};
             return want;
         }()},
        {"a select, the wall clock an hour back, the execute", SelectStepExecute(kSelectA, false, -kHourMs, false),
         {{kSelectA, {"0", "7+ 7+ 10+"}}}, true},
        {"a select, the wall clock an hour ahead, the execute", SelectStepExecute(kSelectB, false, kHourMs, false),
         {{kSelectB, {"0", "7+ 7+ 10+"}}}, true},
        {"a select, the wall clock an hour back, the execute after the select's time",
         SelectStepExecute(kSelectA, true, -kHourMs, true), {{kSelectA, {"", "7+ 7-"}}}, true},
        {"a write the device answers late in its time, the wall clock an hour back meanwhile",
         WriteWhileTheClockSteps(kDirect + 3, false, -kHourMs), {{kDirect + 3, {"1", "7+ 10+"}}}, true},
        {"a write the device never answers, the wall clock an hour ahead meanwhile",
         WriteWhileTheClockSteps(kDirect + 4, true, kHourMs), {{kDirect + 4, {"1", "7+ 10-"}}}, true},
        {"a write the device never answers, the wall clock an hour back meanwhile",
         WriteWhileTheClockSteps(kDirect + 5, true, -kHourMs), {{kDirect + 5, {"1", "7+ 10-"}}}, true},
    };
    return rows;
}

TEST_F(CommandEdges, EachCommandIsWrittenOnceAndConfirmedAsTheDeviceDidIt)
{
    std::unique_ptr<LibmodbusSlave> device = LibmodbusSlave::Tcp(1);
    std::vector<std::string> environment;
#ifdef KAVEX_WALL_CLOCK_SHIFT
    WallClockShift shift(tmp / "wall-clock-shift");
    ASSERT_TRUE(shift.Usable());
    environment = shift.Environment();
#endif
    int64_t wallShiftMs = 0;
    ServeCentre(Plant(), {{"device", device->Port()}, {"web", ListenPort()}}, {}, environment);
    // The gateway polls the device before the first row.
    ASSERT_TRUE(WaitUntil([&] { return device->RequestCount() > 3; }, 20000)) << gateway->Out();

    std::ostringstream table;
    std::string wrong;
    std::string mismatches;
    for (const Row& row : Rows()) {
#ifndef KAVEX_WALL_CLOCK_SHIFT
        if (row.wallClock)
            continue;
#endif
        SCOPED_TRACE(row.what);
        Begin(*device);
        Rig rig{*this, *device, [&](int64_t ms) {
#ifdef KAVEX_WALL_CLOCK_SHIFT
                    wallShiftMs += ms;
                    shift.Set(wallShiftMs);
#endif
                }};
        row.steps(rig);
        // Nothing more may come: a second write, a late or stale answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs));
        for (const auto& [address, want] : row.want) {
            const std::string written = Written(*device, address);
            const std::string answers = Answers(address);
            table << row.what << " | " << address << " | device: " << (written.empty() ? "nothing" : written)
                  << " | centre: " << answers << "\n";
            const std::string cell = std::string(row.what) + ", " + std::to_string(address);
            // A write more than the row wants is a command carried out
            // twice; a positive termination more than the writes, or a
            // positive confirmation that is neither a select's nor followed
            // by a write or a negative termination, a command confirmed but
            // not done. Either is a fault whatever the machine's load; a
            // missing answer or write may be a late one.
            const std::size_t writes = Count(written, "0") + Count(written, "1");
            if (writes > Count(want.first, "0") + Count(want.first, "1") || Count(answers, "10+") > writes ||
                Count(answers, "7+") > Selects(address) + writes + Count(answers, "10-"))
                wrong += cell + ": device \"" + written + "\", centre \"" + answers + "\"\n";
            else if (written != want.first || answers != want.second)
                mismatches += cell + ": device \"" + written + "\" (want \"" + want.first + "\"), centre \"" +
                              answers + "\" (want \"" + want.second + "\")\n";
        }
    }
    std::cout << table.str();
    KAVEX_INVARIANT(EXPECT_EQ(wrong, "")) << table.str() << gateway->Out();
    EXPECT_EQ(mismatches, "") << table.str() << gateway->Out();
    // The command that did not fit behind those waiting for its device:
    // one WARN of its burst (the gateway's output holds its WARN lines
    // twice: on their own, and among all its lines).
    const std::string out = gateway->Out();
    std::set<std::string> queueLines;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.find(" refused on the command queue rule") != std::string::npos)
            queueLines.insert(line);
    EXPECT_EQ(queueLines.size(), 1u) << out;
    // The select that timed out on purpose, that command, and the device
    // that never answered.
    Stop({"Command refused on the select rule", "Command refused on the command queue rule", "Timeout"});
}

} // namespace
} // namespace kavex::test::examples::command_edges_test
