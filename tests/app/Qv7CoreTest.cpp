// The application object over a real gateway core on a fake clock: a
// maintenance command file that asks for a reboot or a power-off reaches the
// command runner (a recording one) after the core's restart delay.
#include <algorithm>
#include <memory>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "app/GatewayApplicationCore.h"
#include "app/Qv7.h"
#include "core/CoreFixture.h"
#include "system/hardware/FakeIo.h"

namespace {

using kavex::test::CoreTest;

class ApplicationOverCore : public CoreTest {
protected:
    std::unique_ptr<Qv7> MakeApplication()
    {
        settings.Override().SetPath("cmd.path", tmp / "cmd");
        boost::filesystem::create_directories(tmp / "cmd");
        Build(kavex::test::SetupXml(""));
        auto application = std::make_unique<Qv7>(new libcpp::Hardware::FakeIo::Hal());
        application->SetCore(std::make_unique<Gateway::App::GatewayApplicationCore>(std::move(core)), false);
        return application;
    }
    bool Ran(const std::string& command) const
    {
        const auto commands = runner.Commands();
        return std::find(commands.begin(), commands.end(), command) != commands.end();
    }
};

TEST_F(ApplicationOverCore, RebootFileReachesTheCommandRunner)
{
    auto application = MakeApplication();
    tmp.Write("cmd/reboot", "");
    application->CheckCommandFiles();
    Advance(1400);
    EXPECT_FALSE(Ran("reboot"));
    Advance(200);
    EXPECT_TRUE(Ran("reboot"));
    EXPECT_FALSE(kavex::test::TempDir::Exists(tmp / "cmd/reboot"));
}

TEST_F(ApplicationOverCore, PowerOffRequestReachesTheCommandRunner)
{
    auto application = MakeApplication();
    application->RequestRestart(101);
    Advance(1100);
    EXPECT_TRUE(Ran("poweroff"));
}

} // namespace
