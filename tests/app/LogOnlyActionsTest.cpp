// Log-only machine actions: commands are logged and never run, changes of
// the clock are logged and never made, reading the clock still works.
#include <string>

#include <sys/time.h>
#include <sys/timex.h>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "TempDir.h"
#include "app/LogOnlyActions.h"
#include "system/SysCall.h"

namespace {

using namespace Gateway::App;

TEST(LogOnly, CommandsAreLoggedAndNotRun)
{
    kavex::test::TempDir tmp;
    kavex::test::LogCapture log("Gateway.SysCall");
    const Gateway::System::CommandRunner previous = Gateway::System::SetCommandRunner(LogOnlyCommand);
    const std::string witness = tmp / "ran";
    EXPECT_EQ(libcpp::SysCall("touch " + witness), 0);
    EXPECT_EQ(libcpp::SysCall("reboot"), 0);
    Gateway::System::SetCommandRunner(previous);

    EXPECT_FALSE(kavex::test::TempDir::Exists(witness));
    EXPECT_TRUE(log.Contains("Not run (log only): touch " + witness));
    EXPECT_TRUE(log.Contains("Not run (log only): reboot"));
}

TEST(LogOnly, ClockChangesAreLoggedAndNotMade)
{
    kavex::test::LogCapture log("Gateway.Clock");
    LogOnlyClock clock;
    const timeval before = clock.Now();
    // The request is for the current time, so even a wrong implementation
    // would not disturb the machine; an hour is added to see that it is not
    // taken.
    timeval later = before;
    later.tv_sec += 3600;
    EXPECT_EQ(clock.SetTime(later), 0);
    const timeval after = clock.Now();
    EXPECT_LT(after.tv_sec - before.tv_sec, 60);
    EXPECT_TRUE(log.ContainsFragment("Clock not set (log only): " + std::to_string(later.tv_sec) + "."));

    timeval delta{0, 500000};
    timeval outstanding{1, 1};
    EXPECT_EQ(clock.AdjTime(&delta, &outstanding), 0);
    EXPECT_EQ(outstanding.tv_sec, 0);
    EXPECT_EQ(outstanding.tv_usec, 0);
    EXPECT_TRUE(log.Contains("Clock not adjusted (log only): 0.500000 s"));

    struct timex tx {};
    tx.modes = ADJ_FREQUENCY;
    tx.freq = 1 << 16;
    EXPECT_GE(clock.AdjTimex(&tx), 0);  // answered by a read of the state
    EXPECT_TRUE(log.ContainsFragment("Clock discipline not changed (log only)"));
}

} // namespace
