// Restart codes, reboot and power-off, clear setup, low power and the I/O
// board's power-off.
#include <filesystem>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "CoreFixture.h"
#include "SetupImage.h"
#include "LogCapture.h"
#include "RecordingPower.h"
#include "core/retranslation/Messages.h"
#include "system/OrderlyStop.h"
#include "system/SysCall.h"
#include "system/grants/MachineGrants.h"
#include "system/grants/MachinePower.h"

using namespace kavex::test;
namespace pt = boost::posix_time;

namespace {

} // namespace

// Restart 1, then 100 within 500 ms: the first request is replaced, and
// exactly one reboot is asked for 1500 ms after the second; the service
// stops (main reboots after the orderly stop) and the marker tells the
// supervisor not to start the program again. No shell command runs.
TEST_F(CoreTest, LaterRestartReplacesThePendingOne)
{
    Gateway::System::ScopedMachineGrants granted({Gateway::System::MachineAction::Reboot});
    RecordingPower power;
    Build(SetupXml(""));
    core->ScheduleRestart(1);
    Advance(500);
    core->ScheduleRestart(100);
    Advance(1499, 1);
    EXPECT_FALSE(core->IsStopped());
    Advance(1, 1);
    Advance(5000);
    EXPECT_EQ(Gateway::System::TakeRequestedPowerAction(), Gateway::System::PowerAction::Reboot);
    EXPECT_TRUE(runner.Commands().empty());
    EXPECT_TRUE(core->IsStopped());
    EXPECT_TRUE(pool.GetIoService().stopped());
    EXPECT_TRUE(TempDir::Exists(DataPath("no-restart-kavexgw")));
}

// Power-off: 1000 ms; the marker is on disk and the file systems flushed
// when the stop begins.
TEST_F(CoreTest, PowerOffWritesTheMarkerAndSyncsFirst)
{
    Gateway::System::ScopedMachineGrants granted({Gateway::System::MachineAction::Reboot});
    RecordingPower power;
    Build(SetupXml(""));
    const int syncs = clock.SyncCalls();
    core->ScheduleRestart(101);
    Advance(999, 1);
    EXPECT_FALSE(core->IsStopped());
    Advance(1, 1);
    EXPECT_TRUE(TempDir::Exists(DataPath("no-restart-kavexgw")));
    EXPECT_GT(clock.SyncCalls(), syncs);
    EXPECT_TRUE(core->IsStopped());
    EXPECT_EQ(Gateway::System::TakeRequestedPowerAction(), Gateway::System::PowerAction::PowerOff);
}

// Reboot, power-off and the service address without the plant's grant: each
// is refused with a warning naming the key, nothing runs and the program
// goes on without the marker.
TEST_F(CoreTest, MachineResetsNeedTheirGrant)
{
    Gateway::System::ScopedMachineGrants none(Gateway::System::MachineGrants{});
    RecordingPower power;
    Build(SetupXml(""));
    LogCapture log("Gateway");
    for (const uint32_t code : {100u, 101u, 102u}) {
        core->ScheduleRestart(code);
        Advance(2000);
        EXPECT_TRUE(runner.Commands().empty()) << code;
        EXPECT_FALSE(Gateway::System::TakeRequestedPowerAction()) << code;
        EXPECT_FALSE(core->IsStopped()) << code;
        EXPECT_FALSE(TempDir::Exists(DataPath("no-restart-kavexgw"))) << code;
        EXPECT_EQ(core->GetRestartCode(), 0u) << code;
    }
    EXPECT_TRUE(log.ContainsFragment("Reboot refused: \"reboot\" is not granted by the plant (machine-actions)"));
    EXPECT_TRUE(log.ContainsFragment(
        "Service address (restart code 102) refused: \"network\" is not granted by the plant (machine-actions)"));
}

// A request that will stop the program begins the orderly stop at once,
// well before the program stops (the centres' stations send nothing new
// from then on); a reboot the plant does not grant, or a later request
// that stops nothing, leaves the gateway serving as before, and so does the
// end of the core.
TEST_F(CoreTest, ARequestThatWillStopTheProgramBeginsTheOrderlyStopAtOnce)
{
    RecordingPower power;
    const struct {
        const char* what;
        std::vector<uint32_t> codes;
        bool granted;
        bool stopping;
    } cases[] = {
        {"restart", {1}, false, true},
        {"clear setup", {3}, false, true},
        {"granted reboot", {100}, true, true},
        {"reboot without the grant", {100}, false, false},
        {"wake-up announcement", {202}, false, false},
        {"restart replaced by the service address", {1, 102}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Gateway::System::ScopedMachineGrants grants(
            c.granted ? Gateway::System::MachineGrants({Gateway::System::MachineAction::Reboot})
                      : Gateway::System::MachineGrants{});
        ownedSetup = std::make_unique<FakeSetup>();
        setup = ownedSetup.get();
        pool.GetIoService().restart();
        Build(SetupXml(""));
        for (const uint32_t code : c.codes)
            core->ScheduleRestart(code);
        EXPECT_EQ(Gateway::System::OrderlyStopBegun(), c.stopping);
        EXPECT_FALSE(core->IsStopped());
        core.reset();
        EXPECT_FALSE(Gateway::System::OrderlyStopBegun());
        (void)Gateway::System::TakeRequestedPowerAction();
    }
}

// Codes 102, 200 and 202 leave the program running; 202 announces a wake-up
// one session period ahead and clears the code; 102 adds the service
// address when the plant grants network changes.
TEST_F(CoreTest, CodesThatKeepTheProgramRunning)
{
    Gateway::System::ScopedMachineGrants granted({Gateway::System::MachineAction::Network});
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
    std::filesystem::remove(DataPath("next_scheduled_wakeup"));
    Advance(60 * 60 * 1000, 60000);
    EXPECT_FALSE(TempDir::Exists(DataPath("next_scheduled_wakeup")));
}
