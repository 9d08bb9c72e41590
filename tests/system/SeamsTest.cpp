#include <gtest/gtest.h>

#include "FakeClock.h"
#include "RecordingRunner.h"
#include "SettingsOverride.h"
#include "system/SysCall.h"
#include "system/SystemPaths.h"
#include "system/time/Clock.h"

using namespace kavex::test;

TEST(Seams, RecordingRunnerExecutesNothing)
{
    RecordingRunner runner(7);
    EXPECT_EQ(libcpp::SysCall("reboot"), 7);
    ASSERT_EQ(runner.Commands(), std::vector<std::string>{"reboot"});
}

TEST(Seams, ShellQuoteKeepsArgumentWhole)
{
    EXPECT_EQ(Gateway::System::ShellQuote("eth0"), "'eth0'");
    EXPECT_EQ(Gateway::System::ShellQuote("a'b; rm -rf /"), "'a'\\''b; rm -rf /'");
}

TEST(Seams, FakeClockStepsAndRecordsSetTime)
{
    FakeClock clock(1000);
    EXPECT_EQ(Gateway::System::Now().tv_sec, 1000);
    clock.Advance(-1500000);
    timeval tv = Gateway::System::Now();
    EXPECT_EQ(tv.tv_sec, 998);
    EXPECT_EQ(tv.tv_usec, 500000);
    timeval set{5000, 1};
    EXPECT_EQ(Gateway::System::GetClock().SetTime(set), 0);
    ASSERT_EQ(clock.SetTimeCalls().size(), 1u);
    EXPECT_EQ(Gateway::System::Now().tv_sec, 5000);
}

TEST(Seams, FixedPathsResolveBelowRoot)
{
    EXPECT_EQ(Gateway::System::ResolveRootPath("/etc/TZ"), "/etc/TZ");
    SettingsOverride settings;
    settings.SetPath("path.root", "/tmp/x/");
    settings.SetPath("var.kavex.path", "/tmp/x/data");
    EXPECT_EQ(Gateway::System::ResolveRootPath("/etc/TZ"), "/tmp/x/etc/TZ");
    EXPECT_EQ(Gateway::System::DataDirectory(), "/tmp/x/data");
}

TEST(Seams, TestsRefuseShellCommandsWithoutARecordingRunner)
{
    // "true" would answer 0 from a real shell; the test-wide runner refuses it.
    EXPECT_EQ(libcpp::SysCall("true"), -1);
}
