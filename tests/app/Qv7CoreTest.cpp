// The application object over a real gateway core on a fake clock: a
// maintenance command file that asks for a reboot or a power-off, granted by
// the plant, is asked of the reboot runner (a recording one) after the
// core's restart delay; not granted, it is refused.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/GatewayApplicationCore.h"
#include "app/Qv7.h"
#include "RecordingPower.h"
#include "core/CoreFixture.h"
#include "system/grants/MachineGrants.h"
#include "system/hardware/FakeIo.h"

namespace {

using kavex::test::CoreTest;

class ApplicationOverCore : public CoreTest {
protected:
    std::unique_ptr<Qv7> MakeApplication()
    {
        settings.Override().SetPath("cmd.path", tmp / "cmd");
        std::filesystem::create_directories(tmp / "cmd");
        Build(kavex::test::SetupXml(""));
        auto application = std::make_unique<Qv7>(new libcpp::Hardware::FakeIo::Hal());
        application->SetCore(std::make_unique<Gateway::App::GatewayApplicationCore>(std::move(core)), false);
        return application;
    }
};

TEST_F(ApplicationOverCore, RebootFileIsAskedOfTheRebootRunner)
{
    Gateway::System::ScopedMachineGrants granted({Gateway::System::MachineAction::Reboot});
    kavex::test::RecordingPower power;
    auto application = MakeApplication();
    tmp.Write("cmd/reboot", "");
    application->CheckCommandFiles();
    Advance(1400);
    EXPECT_FALSE(Gateway::System::TakeRequestedPowerAction());
    Advance(200);
    EXPECT_EQ(Gateway::System::TakeRequestedPowerAction(), Gateway::System::PowerAction::Reboot);
    EXPECT_TRUE(runner.Commands().empty());
    EXPECT_FALSE(kavex::test::TempDir::Exists(tmp / "cmd/reboot"));
}

TEST_F(ApplicationOverCore, PowerOffRequestIsRefusedWithoutTheGrant)
{
    Gateway::System::ScopedMachineGrants none(Gateway::System::MachineGrants{});
    kavex::test::RecordingPower power;
    auto application = MakeApplication();
    application->RequestRestart(101);
    Advance(1100);
    EXPECT_FALSE(Gateway::System::TakeRequestedPowerAction());
}

TEST_F(ApplicationOverCore, PowerOffRequestIsAskedOfTheRebootRunner)
{
    Gateway::System::ScopedMachineGrants granted({Gateway::System::MachineAction::Reboot});
    kavex::test::RecordingPower power;
    auto application = MakeApplication();
    application->RequestRestart(101);
    Advance(1100);
    EXPECT_EQ(Gateway::System::TakeRequestedPowerAction(), Gateway::System::PowerAction::PowerOff);
}

} // namespace
