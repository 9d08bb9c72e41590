// The faults a side of a pair reports to the voter, from what its main tick
// counts: each input alone and together, the hold of a lost centre
// connection, and a running gateway's faults reaching its partner when
// what they are counted from changes.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "GatewayProcess.h"
#include "PairKey.h"
#include "PairLab.h"
#include "TempDir.h"
#include "app/ServiceStatus.h"
#include "pair/PairService.h"
#include "pair/PairSettings.h"
#include "pair/PlantChecksum.h"
#include "pair/Voter.h"
#include "setuptool/PlantDescription.h"
#include "setuptool/RunTree.h"

namespace kavex::test::pair_faults_test {

using Gateway::App::PairFaults;
using Gateway::App::ServiceCounts;
namespace P = Gateway::Pair;

ServiceCounts Counts(std::size_t centres, std::size_t connected, std::size_t lines, std::size_t linesLost)
{
    ServiceCounts c;
    c.channels = centres + lines;
    c.centres = centres;
    c.centresConnected = connected;
    c.fieldLines = lines;
    c.fieldLinesLost = linesLost;
    return c;
}

TEST(PairFaults, EachInputCountsWhereTheGatewayHasLostIt)
{
    const struct {
        const char* name;
        ServiceCounts counts;
        bool journalFailing;
        uint8_t faults;
    } cases[] = {
        {"all well", Counts(2, 1, 2, 0), false, 0},
        {"one of two field lines lost every device", Counts(2, 1, 2, 1), false, P::FieldLost},
        {"no centre connected of two", Counts(2, 0, 2, 0), false, P::CentreLost},
        {"a plant without centres never lacks one", Counts(0, 0, 1, 0), false, 0},
        {"the journal cannot write", Counts(1, 1, 1, 0), true, P::JournalFault},
        {"everything at once", Counts(1, 0, 1, 1), true, P::FieldLost | P::CentreLost | P::JournalFault},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PairFaults(c.counts, c.journalFailing), c.faults) << c.name;
}

// Lost centre connection reaches the voter only once no centre has held a
// connection to the side for the hold, counted from its start as from its
// last connection: a centre that reaches the partner a moment before this
// side (at the start, or opening its connection again) moves no work. The
// faults are judged as the main tick judges them: when a connection opens
// or closes (each change wakes the tick) and when the judge says its faults
// change by themselves (the end of the hold), at no other time.
TEST(PairFaults, LostCentreConnectionCountsOnlyAfterTheHold)
{
    const uint64_t hold = Gateway::App::kCentreLostHoldMs;
    const struct {
        const char* name;
        // This side holds a centre's connection in [from, until) and again
        // from `again` on.
        uint64_t connectedFrom, connectedUntil, again;
        uint64_t lostFrom;  // CentreLost from here on (0: never, up to 20 s)
    } cases[] = {
        {"reached a moment after the start", 200, UINT64_MAX, UINT64_MAX, 0},
        {"never reached", 0, 0, UINT64_MAX, hold},
        {"reached, then its connection opened again within the hold", 200, 5000, 5000 + hold - 100, 0},
        // The hold counts from the judgement that found the connection
        // gone: the one its closing woke.
        {"reached, then lost for good", 200, 5000, UINT64_MAX, 5000 + hold},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Gateway::App::PairFaultsJudge judge(1000);
        std::vector<uint64_t> changes{0};
        for (uint64_t t : {c.connectedFrom, c.connectedUntil, c.again})
            if (t != 0 && t <= 20000)
                changes.push_back(t);
        std::sort(changes.begin(), changes.end());
        uint64_t lostFrom = 0;
        std::size_t next = 0;
        for (int judgements = 0; judgements < 20; ++judgements) {
            // The next wake-up: a change, or the judge's own time.
            std::optional<uint64_t> at;
            if (next < changes.size())
                at = changes[next];
            if (const auto due = judge.NextChangeMs(); due && (!at || *due - 1000 < *at))
                at = *due - 1000;
            if (!at)
                break;
            if (next < changes.size() && changes[next] == *at)
                ++next;
            const uint64_t t = *at;
            const bool connected = (t >= c.connectedFrom && t < c.connectedUntil) || t >= c.again;
            const uint8_t faults = judge.Judge(Counts(1, connected ? 1 : 0, 1, 0), false, 1000 + t);
            if ((faults & P::CentreLost) && lostFrom == 0)
                lostFrom = t;
            EXPECT_EQ(faults & ~P::CentreLost, 0) << t;
        }
        EXPECT_EQ(lostFrom, c.lostFrom);
    }
}

// The tick's longest sleep follows the service manager's watchdog alone: a
// pair's faults wake it when they change.
TEST(PairFaults, TheTickSleepsAsTheWatchdogAllows)
{
    using std::chrono::milliseconds;
    const struct {
        const char* name;
        std::chrono::microseconds watchdog;
        milliseconds heartbeat;
    } cases[] = {
        {"no watchdog: the tick's heartbeat", milliseconds(0), milliseconds(1000)},
        {"a 2 s watchdog: a quarter of it", milliseconds(2000), milliseconds(500)},
        {"a 20 s watchdog: the heartbeat", milliseconds(20000), milliseconds(1000)},
        {"a 200 ms watchdog: a quarter of it", milliseconds(200), milliseconds(50)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Gateway::App::TickHeartbeat(c.watchdog), c.heartbeat) << c.name;
}

// ---- A running gateway's faults at its partner ----

using Clock = std::chrono::steady_clock;
namespace lab = kavex::test::pair_lab;

// Side a of the plant: the lab's field line to its Modbus device (given up
// after 3 unanswered reads of 210 ms, tried again a second later) and a
// centre's 104 port (on 127.0.0.1, open to the lab's front-end address
// 10.77.0.1 alone); the pair link 127.0.0.1 to 127.0.0.2, heartbeat 100 ms. Side b is played by the test's own pair service.
const std::string kPlant = std::string(lab::kLabInterface) + lab::kLabFieldPort + "remove-time = \"1 s\"\n" +
                           lab::kLabMeter + lab::LabCentrePort("scada", 2404) + R"(
[pair]
link-a = "127.0.0.1"
link-b = "127.0.0.2"
preferred = "a"
)";

// What a fault took to reach the partner with the tick's looks at the
// faults every 100 ms: up to a look's period, then up to a heartbeat until
// the report that carried it.
constexpr int kLookPeriodMs = 100;
constexpr int kHeartbeatMs = 100;
// What a loaded machine may add (a scheduler holding the gateway's threads
// or the partner's up).
constexpr int kLoadMs = 400;

// A fault of side a made on purpose (after waitMs more of what was made
// before), and when its partner must hear of it: the bit set (or cleared)
// in side a's reports no earlier than notBeforeMs after it was made, and no
// later than its own time (ownMs: what the gateway takes to see it, by its
// plant's timers) plus the looks' bound.
struct Change {
    const char* what;
    int waitMs;
    std::function<void()> make;
    uint8_t bit;
    bool set;
    int notBeforeMs;
    int ownMs;
};

// A TCP connection to the centre's port from the lab's front-end address
// (the only one the port admits), as a front-end opens it.
int ConnectCentre()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, "10.77.0.1", &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(2404);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// Each change of a fault source of a running side a reaches side b's voter
// (the fault word of a's reports) at once, as the change wakes a's main
// tick, which counts the faults, and its pair thread, which reports them:
// within what the tick's looks every 100 ms took, with nothing but the
// changes to wake it. Side b reports every fault, so side a stays active
// (its field line polled) whatever it loses.
TEST(PairFaults, EachSourceReachesThePartnerAsItChanges)
{
    lab::LabNamespace ns;
    if (!ns.Why().empty())
        GTEST_SKIP() << ns.Why();
    // The lab's field device and witness addresses, on this namespace's
    // own loopback.
    for (const char* address : {"10.78.0.1/32", "10.77.0.1/32"})
        ASSERT_EQ(lab::RunProgram({"ip", "addr", "add", address, "dev", "lo"}), 0) << address;
    lab::FieldAndWitness field;
    ASSERT_TRUE(field.Running());

    TempDir tmp;
    const Gateway::SetupTool::BuiltPlant plant = Gateway::SetupTool::BuildPlant(
        kPlant + "key-file = \"" + WritePairKey(tmp) + "\"\n", "plant.toml", tmp.Path() + "/");
    for (const char* side : {"a", "b"}) {
        Gateway::SetupTool::RunTreeOptions options;
        options.runDir = tmp / side;
        options.listen = "127.0.0.1";
        options.logOnly = true;
        options.pairSide = side;
        Gateway::SetupTool::WriteRunTree(plant, options);
    }
    const Gateway::Pair::PairSettings settingsB =
        Gateway::Pair::ParsePairSettings(TempDir::Read(tmp / "b/pair.conf"), "pair.conf");
    ASSERT_EQ(settingsB.heartbeatMs, static_cast<uint32_t>(kHeartbeatMs));
    Gateway::Pair::PairHooks hooks;
    hooks.faults = [] { return static_cast<uint8_t>(P::FieldLost | P::CentreLost | P::JournalFault); };
    hooks.lease = [](uint64_t) {};
    Gateway::Pair::PairService b(
        settingsB, Gateway::Pair::PlantChecksum(TempDir::Read(tmp / "b/gwSetup.bin"), settingsB.SharedText()),
        hooks);
    b.Start();
    ChildProcess a(tmp / "a", {"-c", tmp / "a/kavex-gw.conf"});
    const auto log = [&] { return TempDir::Read(tmp / "a/var/log/kavex-gw.log") + a.Console(); };

    // Side a active, its field device polled, its faults counted, and its
    // centre connection lost since its start (no centre for the hold).
    const auto faults = [&] { return b.PartnerFaults().value_or(P::kFaultsUncounted); };
    ASSERT_TRUE(WaitUntil(
        [&] { return faults() == P::CentreLost && log().find("Pair: side a is active") != std::string::npos; },
        30000))
        << "partner faults " << static_cast<int>(faults()) << "\n"
        << log();
    const uint64_t answered = field.answered.load();
    ASSERT_TRUE(WaitUntil([&] { return field.answered.load() > answered; }, 5000)) << log();

    const int hold = static_cast<int>(Gateway::App::kCentreLostHoldMs);
    int centre = -1;
    const Change changes[] = {
        {"a centre connects", 0, [&] { centre = ConnectCentre(); }, P::CentreLost, false, 0, 0},
        // The hold counts from the connection's end, not from its start.
        {"the centre's connection ends a second later", 1000, [&] { ::close(centre); }, P::CentreLost, true, hold,
         hold},
        // Given up after its third unanswered read.
        {"the field line's last device falls silent", 0, [&] { field.silent = true; }, P::FieldLost, true, 0,
         3 * 210},
        // Tried again a second after it was given up, with one read.
        {"the field device answers again", 0, [&] { field.silent = false; }, P::FieldLost, false, 0, 1000 + 210},
    };
    std::ostringstream table;
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        std::this_thread::sleep_for(std::chrono::milliseconds(c.waitMs));
        const Clock::time_point made = Clock::now();
        c.make();
        const int bound = c.ownMs + kLookPeriodMs + kHeartbeatMs + kLoadMs;
        std::optional<int> heardMs;
        while (!heardMs && Clock::now() - made < std::chrono::milliseconds(bound + 5000)) {
            if (((faults() & c.bit) != 0) == c.set)
                heardMs = static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - made).count());
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        table << c.what << ": " << (heardMs ? std::to_string(*heardMs) + " ms" : std::string("never")) << " (bound "
              << bound << " ms)\n";
        ASSERT_TRUE(heardMs) << table.str() << log();
        EXPECT_GE(*heardMs, c.notBeforeMs) << table.str();
        EXPECT_LE(*heardMs, bound) << table.str();
    }
    std::printf("%s", table.str().c_str());
    b.Stop();
    a.Signal(SIGTERM);
    EXPECT_EQ(a.Wait(30000), 0) << log();
}

} // namespace kavex::test::pair_faults_test
