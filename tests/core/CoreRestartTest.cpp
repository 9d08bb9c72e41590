// Restart codes, reboot and power-off, clear setup, low power and the I/O
// board's power-off.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>

#include "CoreFixture.h"
#include "SetupImage.h"
#include "LogCapture.h"
#include "core/retranslation/Messages.h"
#include "system/SysCall.h"

using namespace kavex::test;
namespace pt = boost::posix_time;

namespace {

int Count(const std::vector<std::string>& commands, const std::string& command)
{
    return static_cast<int>(std::count(commands.begin(), commands.end(), command));
}


} // namespace

// Restart 1, then 100 within 500 ms: the first request is replaced, and
// exactly one "reboot" runs 1500 ms after the second; the service stops and
// the marker tells the supervisor not to start the program again.
TEST_F(CoreTest, LaterRestartReplacesThePendingOne)
{
    Build(SetupXml(""));
    core->ScheduleRestart(1);
    Advance(500);
    core->ScheduleRestart(100);
    Advance(1499, 1);
    EXPECT_EQ(Count(runner.Commands(), "reboot"), 0);
    EXPECT_FALSE(core->IsStopped());
    Advance(1, 1);
    EXPECT_EQ(Count(runner.Commands(), "reboot"), 1);
    Advance(5000);
    EXPECT_EQ(runner.Commands(), std::vector<std::string>{"reboot"});
    EXPECT_TRUE(core->IsStopped());
    EXPECT_TRUE(pool.GetIoService().stopped());
    EXPECT_TRUE(TempDir::Exists(DataPath("no-restart-kavexgw")));
}

// Power-off: 1000 ms; the marker is on disk and the file systems flushed
// before the command runs, since the command may end the program at once.
TEST_F(CoreTest, PowerOffWritesTheMarkerAndSyncsFirst)
{
    Build(SetupXml(""));
    const std::string marker = DataPath("no-restart-kavexgw");
    bool markerBefore = false;
    int syncsBefore = -1;
    Gateway::System::CommandRunner previous = Gateway::System::SetCommandRunner([&](const std::string& command) {
        EXPECT_EQ(command, "poweroff");
        markerBefore = TempDir::Exists(marker);
        syncsBefore = clock.SyncCalls();
        return 0;
    });
    core->ScheduleRestart(101);
    Advance(999, 1);
    EXPECT_EQ(syncsBefore, -1);
    Advance(1, 1);
    Gateway::System::SetCommandRunner(previous);
    EXPECT_TRUE(markerBefore);
    EXPECT_GE(syncsBefore, 1);
    EXPECT_TRUE(core->IsStopped());
}

// A reboot command that fails leaves the program running, with an error
// line and without the marker.
TEST_F(CoreTest, FailedRebootKeepsRunning)
{
    Build(SetupXml(""));
    runner.SetResult(1);
    LogCapture log("Gateway");
    core->ScheduleRestart(100);
    Advance(1600);
    EXPECT_EQ(runner.Commands(), std::vector<std::string>{"reboot"});
    EXPECT_FALSE(core->IsStopped());
    EXPECT_FALSE(pool.GetIoService().stopped());
    EXPECT_FALSE(TempDir::Exists(DataPath("no-restart-kavexgw")));
    EXPECT_TRUE(log.Contains("Command failed (status 1): reboot, program keeps running"));
    EXPECT_EQ(core->GetRestartCode(), 0u);
}

// Codes 102, 200 and 202 leave the program running; 202 announces a wake-up
// one session period ahead and clears the code; 102 adds the service
// address.
TEST_F(CoreTest, CodesThatKeepTheProgramRunning)
{
    Build(SetupXml(""));
    std::vector<pt::ptime> announced;
    core->ConnectIoBoardPowerOff([&announced](const pt::ptime& t) { announced.push_back(t); });
    core->ScheduleRestart(200);
    Advance(2000);
    EXPECT_TRUE(runner.Commands().empty());
    core->ScheduleRestart(102);
    Advance(2000);
    EXPECT_EQ(runner.Commands(), std::vector<std::string>{"ifconfig eth0:2 192.168.250.1"});

    const long long start = Gateway::System::Now().tv_sec;
    core->ScheduleRestart(202);
    Advance(10000);
    ASSERT_EQ(announced.size(), 1u);
    const long long wakeUp = start + 10 + 24 * 3600;
    EXPECT_EQ(TempDir::Read(DataPath("next_scheduled_wakeup")), std::to_string(wakeUp));
    EXPECT_EQ(core->GetRestartCode(), 0u);
    EXPECT_FALSE(core->IsStopped());
}

// Code 1 stores a whole received setup beside the live one as ".new" and
// logs ", new setup"; an incomplete image, code 2, or a failed write store
// nothing and log no ", new setup".
TEST_F(CoreTest, ReceivedSetupIsStoredOnlyWhole)
{
    const std::vector<uint8_t> image = SetupImage(48);
    struct Case {
        uint32_t code;
        std::size_t bytes;
        bool writable;
        bool stored;
    } cases[] = {
        {1, image.size(), true, true},
        {1, image.size() - 2, true, false},
        {2, image.size(), true, false},
        {1, image.size(), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + std::to_string(c.bytes) + (c.writable ? "" : " unwritable"));
        TempDir dir;
        settings.Override().SetPath("conf.bin.path", c.writable ? dir / "gwSetup.bin" : dir / "missing/gwSetup.bin");
        ownedSetup = std::make_unique<FakeSetup>();
        setup = ownedSetup.get();
        pool.GetIoService().restart();
        Build(SetupXml(""));
        core->Configure();
        LogCapture log("Gateway");
        void* self = core.get();
        for (std::size_t offset = 0; offset < c.bytes; offset += 40) {
            auto slice = std::make_unique<Retranslation2::SetupDataTemplate<4>>(static_cast<uint32_t>(offset));
            slice->AddBytes(image.data() + offset, static_cast<uint32_t>(std::min<std::size_t>(40, c.bytes - offset)));
            core->GetTranslator().Push(self, std::move(slice));
            core->ProcessRetranslation();
        }
        core->ScheduleRestart(c.code);
        Advance(1600);
        EXPECT_TRUE(core->IsStopped());
        EXPECT_EQ(TempDir::Exists(dir / "gwSetup.bin.new"), c.stored);
        EXPECT_EQ(log.Contains(", new setup"), c.stored);
        core.reset();
    }
}

// Clear setup: the default setup is written, the XML setup file removed and
// the marker created; code 3 does it and stops.
TEST_F(CoreTest, ClearSetup)
{
    tmp.Write("config.xml", "<Setup/>");
    Build(SetupXml(""));
    core->ScheduleRestart(3);
    Advance(1600);
    EXPECT_TRUE(TempDir::Exists(Path("gwSetup.bin")));
    EXPECT_FALSE(TempDir::Exists(Path("config.xml")));
    EXPECT_TRUE(TempDir::Exists(DataPath("clear_setup_on_boot")));
    EXPECT_TRUE(core->IsStopped());
}

// Low power: one warning and one flush per low-power period, then "still
// alive" every 300 ms.
TEST_F(CoreTest, LowPowerWarnsOncePerPeriod)
{
    Build(SetupXml(""));
    core->Configure();
    Settle();
    LogCapture log("Gateway");
    const int syncs = clock.SyncCalls();
    core->SetLowPower();
    // The first check comes within 300 ms, then one every 300 ms.
    Advance(1200);
    auto count = [&log](const std::string& text) {
        int n = 0;
        for (const std::string& m : log.Messages())
            n += m == text;
        return n;
    };
    EXPECT_EQ(count("Low on power!"), 1);
    EXPECT_EQ(clock.SyncCalls(), syncs + 1);
    EXPECT_EQ(count("Low on power,still alive"), 3);
    core->ClearLowPower();
    Advance(600);
    core->SetLowPower();
    Advance(300);
    EXPECT_EQ(count("Low on power!"), 2);
}

// A battery-powered device announces a wake-up one retry period ahead,
// once, when the connect time-out has passed.
TEST_F(CoreTest, BatterySessionAnnouncesAWakeUpOnce)
{
    tmp.Write("var/ordercode/battery_powered", "");
    const long long start = Gateway::System::Now().tv_sec;
    Build(SetupXml(""));
    Advance(5 * 60 * 1000 - 1000, 1000);
    EXPECT_FALSE(TempDir::Exists(DataPath("next_scheduled_wakeup")));
    Advance(1000);
    EXPECT_EQ(TempDir::Read(DataPath("next_scheduled_wakeup")), std::to_string(start + 5 * 60 + 15 * 60));
    boost::filesystem::remove(DataPath("next_scheduled_wakeup"));
    Advance(60 * 60 * 1000, 60000);
    EXPECT_FALSE(TempDir::Exists(DataPath("next_scheduled_wakeup")));
}
