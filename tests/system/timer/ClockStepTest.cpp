// A step of the wall clock of any size, either way, however it comes (from
// outside, set by the gateway, or only logged), changes nothing of the pace
// of timers, stopwatches and timer tasks: the polls per simulated interval
// before and after the step are the same, and a timeout armed before the
// step ends after its own length.
#include <gtest/gtest.h>

#include "../tasks/TaskDriver.h"
#include "ClockSteps.h"
#include "FakeClock.h"
#include "system/tasks/PeriodicErrTask.h"
#include "system/tasks/ErrTaskIo.h"
#include "system/time/Stopwatch.h"
#include "system/time/Timer.h"

namespace clock_step_test {

using namespace kavex::test;
namespace pt = boost::posix_time;

namespace {

// A poll loop on a libcpp::Timer (as the masters keep their poll period),
// a periodic task and a one-shot timeout task, all on one fake clock.
struct Roads {
    FakeClock clock;
    TaskDriver driver;
    libcpp::Timer pollTimer{200};
    int polls = 0;
    int periodicRuns = 0;
    Gateway::PeriodicErrTask periodic{driver.io(), [this](Gateway::PeriodicErrTask&) { ++periodicRuns; }, true,
                                      pt::milliseconds(500), true, pt::milliseconds(500)};
    Gateway::VoidTaskIo timeout{driver.io()};
    long long timeoutAtMono = -1;

    Roads()
    {
        timeout.SetHandler([this] { timeoutAtMono = clock.MonotonicUs(); });
        driver.Settle();
    }

    // Lets ms of time pass in 10 ms slices; the poll loop restarts its timer
    // whenever it finds it expired.
    void Run(int ms)
    {
        for (int t = 0; t < ms; t += 10) {
            clock.AdvanceMs(10);
            driver.Settle();
            if (pollTimer.IsExpired()) {
                ++polls;
                pollTimer.Restart();
            }
        }
    }
};

} // namespace

TEST(ClockStep, NoStepChangesThePaceOfTimersStopwatchesAndTasks)
{
    for (const ClockStep& step : kClockSteps) {
        for (StepKind kind : kStepKinds) {
            SCOPED_TRACE(StepTrace(step, kind));
            Roads roads;
            libcpp::Stopwatch watch;
            roads.Run(5000);
            const int pollsBefore = roads.polls, runsBefore = roads.periodicRuns;
            EXPECT_EQ(pollsBefore, 23);  // every 210 ms on the 10 ms slices
            EXPECT_EQ(runsBefore, 10);

            // A 2.5 s timeout, 250 ms of it gone when the clock steps.
            roads.timeout.StartFromNow(pt::milliseconds(2500));
            const long long armedAt = roads.clock.MonotonicUs();
            roads.Run(250);
            ASSERT_TRUE(StepWallClock(roads.clock, kind, step.us));
            roads.driver.Settle();
            EXPECT_EQ(roads.timeoutAtMono, -1) << "the timeout fired at the step";
            EXPECT_GT(roads.pollTimer.GetRemaining(), 0);
            EXPECT_LE(roads.pollTimer.GetRemaining(), 201);

            roads.Run(4750);
            // The same 5 s; the poll loop's phase may add one.
            EXPECT_NEAR(roads.polls - pollsBefore, pollsBefore, 1);
            EXPECT_EQ(roads.periodicRuns - runsBefore, runsBefore);
            EXPECT_GE(roads.timeoutAtMono - armedAt, 2500000);
            EXPECT_LE(roads.timeoutAtMono - armedAt, 2510000);
            watch.Stop();
            EXPECT_EQ(watch.GetElapsedMs(), 10000);
        }
    }
}

} // namespace clock_step_test
