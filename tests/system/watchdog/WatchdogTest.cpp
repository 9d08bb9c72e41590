// The watchdog supervisor on a fake clock: dogs, device kicks into a file in
// a temporary directory, and reboots that only reach the recording runner
// (the plant grants them here).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <log4cxx/logger.h>

#include "FakeClock.h"
#include "LogCapture.h"
#include "RecordingPower.h"
#include "RecordingRunner.h"
#include "system/grants/MachineGrants.h"
#include "TempDir.h"
#include "system/FailedToOpenFile.h"
#include "system/time/Clock.h"
#include "system/watchdog/DevWatchdog.h"
#include "system/watchdog/TimedWatchdog.h"
#include "system/watchdog/WatchdogThread.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace watchdog_test {

using namespace kavex::test;
using Gateway::System::Watchdog;
using libcpp::DevWatchdog;
using libcpp::WatchdogThread;

namespace {

// A hardware dog that fails its kicks as a script says: 'o' cannot open the
// device, 'w' fails the write, 'x' fails otherwise, '.' succeeds.
class ScriptedDog : public Watchdog {
public:
    ScriptedDog(std::string script, int* kicks) : m_script(std::move(script)), m_kicks(kicks) {}
    void Kick() override
    {
        const char step = m_script.at(static_cast<std::size_t>((*m_kicks)++));
        if (step == 'o')
            throw Gateway::FailedToOpenFile();
        if (step == 'w')
            throw DevWatchdog::WriteFailed();
        if (step == 'x')
            throw std::runtime_error("device gone");
    }
    bool IsOk() const override { return true; }

private:
    std::string m_script;
    int* m_kicks;
};

class WatchdogTest : public ::testing::Test {
protected:
    // Passes a little over a second apart, so each finds the kick timer expired.
    void Passes(WatchdogThread& supervisor, int count)
    {
        for (int i = 0; i < count; ++i) {
            clock.AdvanceMs(1001);
            supervisor.Supervise();
        }
    }
    std::vector<std::string> Reboots() const
    {
        std::vector<std::string> names;
        for (const Gateway::System::PowerAction action : power.Actions())
            names.push_back(Gateway::System::PowerActionName(action));
        return names;
    }

    FakeClock clock;
    RecordingRunner runner;
    Gateway::System::ScopedMachineGrants grants{{Gateway::System::MachineAction::Reboot}};
    RecordingPower power;
    LogCapture log{"Gateway.Watchdog"};
    TempDir tmp;
};

} // namespace

TEST_F(WatchdogTest, DeviceIsOpenedAtFirstKickAndGetsOneCharacterPerKick)
{
    const std::string device = tmp.Write("watchdog", "stale");
    auto dog = std::make_unique<DevWatchdog>(device.c_str());
    EXPECT_TRUE(dog->IsOk());
    WatchdogThread supervisor(std::move(dog));
    EXPECT_EQ(TempDir::Read(device), "stale");

    supervisor.Supervise(); // kick timer still running
    EXPECT_EQ(TempDir::Read(device), "stale");
    clock.AdvanceMs(1001);
    supervisor.Supervise();
    EXPECT_EQ(TempDir::Read(device), "1");
    supervisor.Supervise();
    clock.AdvanceMs(600);
    supervisor.Supervise();
    EXPECT_EQ(TempDir::Read(device), "1");
    clock.AdvanceMs(600);
    supervisor.Supervise();
    EXPECT_EQ(TempDir::Read(device), "11");
    EXPECT_TRUE(Reboots().empty());
}

TEST_F(WatchdogTest, LateDogRebootsOnceAndStopsTheDeviceKicks)
{
    const std::string device = tmp / "watchdog";
    WatchdogThread supervisor(std::make_unique<DevWatchdog>(device.c_str()));
    auto main = supervisor.Create(45000, "Gateway main thread");
    auto sockets = supervisor.Create(45000, "SocketManager thread");

    Passes(supervisor, 44);
    EXPECT_EQ(TempDir::Read(device).size(), 44u);
    clock.AdvanceMs(956); // 45 s after creation: still in time
    supervisor.Supervise();
    EXPECT_TRUE(supervisor.IsSystemOk());
    sockets->Kick();
    log.Clear();

    clock.AdvanceMs(1);
    supervisor.Supervise();
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"\"Gateway main thread\" needs kicking.", "Sync",
                                                        "Reboot, system not OK"}));
    EXPECT_EQ(log.Lines()[0].level, "ERROR");
    EXPECT_EQ(log.Lines()[1].level, "INFO");
    EXPECT_EQ(log.Lines()[2].level, "ERROR");
    EXPECT_EQ(clock.SyncCalls(), 1);
    EXPECT_EQ(Reboots(), std::vector<std::string>{"reboot"});

    // The reboot is asked for once; while the dog stays late the device is left alone.
    Passes(supervisor, 5);
    EXPECT_EQ(Reboots(), std::vector<std::string>{"reboot"});
    EXPECT_EQ(clock.SyncCalls(), 1);
    EXPECT_EQ(TempDir::Read(device).size(), 44u);
    EXPECT_EQ(log.Messages().back(), "\"Gateway main thread\" needs kicking.");
}

TEST_F(WatchdogTest, KickedDogsStayOkAndOnlyTheFirstLateOneIsLogged)
{
    WatchdogThread supervisor(std::make_unique<libcpp::TimedWatchdog>(0));
    auto first = supervisor.Create(2000, "first");
    auto second = supervisor.Create(1000, "second");
    for (int i = 0; i < 10; ++i) {
        clock.AdvanceMs(900);
        first->Kick();
        second->Kick();
        EXPECT_TRUE(supervisor.IsSystemOk());
    }
    clock.AdvanceMs(2500);
    EXPECT_FALSE(first->IsOk());
    log.Clear();
    EXPECT_FALSE(supervisor.IsSystemOk());
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"\"first\" needs kicking."});
}

// A step of the wall clock: the dog runs on the monotonic clock.
static void StepClock(FakeClock& clock, long long ms) { clock.Step(ms * 1000); }

TEST_F(WatchdogTest, ClockStepsNeitherFireNorStretchADog)
{
    libcpp::TimedWatchdog dog(1000);
    StepClock(clock, 3600 * 1000); // an hour forwards
    EXPECT_TRUE(dog.IsOk());
    clock.AdvanceMs(1000);
    EXPECT_TRUE(dog.IsOk()); // exactly the timeout: still in time
    clock.AdvanceMs(1);
    EXPECT_FALSE(dog.IsOk());

    dog.Kick();
    StepClock(clock, -7200 * 1000); // two hours backwards
    clock.AdvanceMs(1001);
    EXPECT_FALSE(dog.IsOk());
    dog.Kick();
    clock.AdvanceMs(999);
    EXPECT_TRUE(dog.IsOk());
}

TEST_F(WatchdogTest, CreateAndDeleteAreLoggedAndHandlesRemoveTheirDogs)
{
    auto logger = log4cxx::Logger::getLogger("Gateway.Watchdog.Core");
    WatchdogThread supervisor(std::make_unique<libcpp::TimedWatchdog>(0));
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"WatchdogThread"});
    supervisor.SetLogger(logger);
    log.Clear();

    auto dsp = supervisor.Create(5000, "connection with DSP");
    clock.AdvanceMs(6000);
    EXPECT_FALSE(supervisor.IsSystemOk());
    dsp.reset();
    EXPECT_TRUE(supervisor.IsSystemOk());
    libcpp::TimedWatchdog stranger(10);
    supervisor.Delete(&stranger);

    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].message, "Create \"connection with DSP\", timeout: 5000ms");
    EXPECT_EQ(lines[0].logger, "Gateway.Watchdog.Core");
    EXPECT_EQ(lines[1].message, "\"connection with DSP\" needs kicking.");
    EXPECT_EQ(lines[2].message, "Delete \"connection with DSP\"");
    EXPECT_EQ(lines[3].message, "WatchdogThread::Delete() dog NOT found");
    EXPECT_EQ(lines[3].level, "INFO");
}

TEST_F(WatchdogTest, DeviceThatCannotBeOpenedRebootsOnTheTenthPassInARow)
{
    const std::string device = tmp / "missing/watchdog";
    WatchdogThread supervisor(std::make_unique<DevWatchdog>(device.c_str()));
    log.Clear();
    Passes(supervisor, 9);
    EXPECT_TRUE(Reboots().empty());
    EXPECT_TRUE(log.Messages().empty());
    Passes(supervisor, 1);
    EXPECT_EQ(Reboots(), std::vector<std::string>{"reboot"});
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Sync", "Reboot, Failed to open watchdog file"}));
    EXPECT_EQ(clock.SyncCalls(), 1);
}

TEST_F(WatchdogTest, FailedDeviceKicksAreCountedTenthInARowReboots)
{
    struct Case {
        const char* script;
        int rebootAfterPass; // 0: no reboot
        const char* reason;
    };
    const Case cases[] = {
        {"ooooooooo", 0, nullptr},
        {"oooooooooo", 10, "Failed to open watchdog file"},
        {"ooooooooo.ooooooooo", 0, nullptr},
        {"wwwwwwwwww", 10, "Failed to write watchdog file"},
        {"oooooooww.ooooooooww", 20, "Failed to write watchdog file"},
        {"..x", 3, "device gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        power.Clear();
        log.Clear();
        const int passes = static_cast<int>(std::string(c.script).size());
        int kicks = 0;
        WatchdogThread supervisor(std::make_unique<ScriptedDog>(c.script, &kicks));
        for (int pass = 1; pass <= passes; ++pass) {
            clock.AdvanceMs(1001);
            supervisor.Supervise();
            // A counted failure restarts the kick timer: no second try at once.
            if (c.script[pass - 1] != 'x' && pass != c.rebootAfterPass)
                supervisor.Supervise();
            EXPECT_EQ(kicks, pass);
            EXPECT_EQ(Reboots().size(), pass >= c.rebootAfterPass && c.rebootAfterPass ? 1u : 0u) << pass;
        }
        if (c.reason != nullptr) {
            EXPECT_TRUE(log.Contains(std::string("Reboot, ") + c.reason));
        }
        EXPECT_EQ(log.Contains("device gone"), std::string(c.script).find('x') != std::string::npos);
    }
}

namespace {

// Runs in a child process: a file size limit of one byte makes the second
// write fail. Exits 0 when the failed write failed the kick and the next kick
// opened the device again.
void KickUnderFileSizeLimit(const std::string& device)
{
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1, 1};
    setrlimit(RLIMIT_FSIZE, &limit);
    DevWatchdog dog(device.c_str());
    dog.Kick();
    bool failed = false;
    try {
        dog.Kick();
    } catch (const DevWatchdog::WriteFailed&) {
        failed = true;
    }
    dog.Kick(); // opens again with truncation: one byte fits
    std::exit(failed && TempDir::Read(device) == "1" ? 0 : 1);
}

} // namespace

TEST(DevWatchdogDeathTest, FailedWriteFailsTheKickAndTheNextKickReopens)
{
    TempDir tmp;
    EXPECT_EXIT(KickUnderFileSizeLimit(tmp / "watchdog"), ::testing::ExitedWithCode(0), "");
}

TEST(DevWatchdog, DeviceThatCannotBeOpened)
{
    TempDir tmp;
    const std::string device = tmp / "missing/watchdog";
    DevWatchdog dog(device.c_str());
    EXPECT_THROW(dog.Kick(), Gateway::FailedToOpenFile);
    EXPECT_THROW(dog.Kick(), Gateway::FailedToOpenFile);
    tmp.Write("missing/other", "");
    dog.Kick();
    EXPECT_EQ(TempDir::Read(device), "1");
}

} // namespace watchdog_test
