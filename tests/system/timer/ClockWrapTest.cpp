// A gateway runs for months: the instants where a narrower count of the
// clock would wrap pass unnoticed by the timers, stopwatches, timer tasks and
// the calendar every protocol relies on. The fake clock starts just before
// each instant and runs past it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "../tasks/TaskDriver.h"
#include "FakeClock.h"
#include "system/tasks/PeriodicErrTask.h"
#include "system/time/DateTime.h"
#include "system/time/Stopwatch.h"
#include "system/time/Timer.h"

using kavex::test::FakeClock;
using kavex::test::TaskDriver;
namespace pt = boost::posix_time;

namespace {

struct Wrap {
    const char* name;
    int64_t ms;  // the instant, milliseconds since 1970 (UTC)
    const char* text;  // the calendar's text one second after it
};

const Wrap kWraps[] = {
    // A 32-bit millisecond count wraps every 2^32 ms (49.7 days); the 412th
    // time falls in January 2026.
    {"32-bit milliseconds", int64_t{412} << 32, "2026-01-27 15:08:46.952"},
    // A signed 32-bit count of seconds ends at 2038-01-19 03:14:07.
    {"signed 32-bit seconds", (int64_t{1} << 31) * 1000, "2038-01-19 03:14:09.000"},
    // An unsigned one at 2106-02-07 06:28:15.
    {"unsigned 32-bit seconds", (int64_t{1} << 32) * 1000, "2106-02-07 06:28:17.000"},
};

timeval At(int64_t ms) { return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)}; }

} // namespace

TEST(ClockWrap, TimersStopwatchesTasksAndTheCalendarPassEveryWrap)
{
    for (const Wrap& w : kWraps) {
        SCOPED_TRACE(w.name);
        FakeClock clock;
        clock.Set(At(w.ms - 3000));
        libcpp::Timer timer(5000);
        libcpp::Stopwatch stopwatch;
        stopwatch.Start();
        TaskDriver driver;
        int runs = 0;
        Gateway::PeriodicErrTask task(driver.io(), [&runs](Gateway::PeriodicErrTask&) { ++runs; }, true,
                                      pt::seconds(1), true, pt::seconds(1));
        driver.Settle();
        // Past the instant in steps of 100 ms, to 1 ms before the timer's end.
        for (int step = 0; step < 49; ++step) {
            clock.AdvanceMs(100);
            driver.Settle();
        }
        clock.AdvanceMs(99);
        driver.Settle();
        EXPECT_FALSE(timer.IsExpired());
        EXPECT_EQ(timer.GetRemaining(), 2);
        stopwatch.Stop();
        EXPECT_EQ(stopwatch.GetElapsedMs(), 4999);
        EXPECT_EQ(runs, 4);
        clock.AdvanceMs(2);
        driver.Settle();
        EXPECT_TRUE(timer.IsExpired());
        EXPECT_EQ(timer.GetRemaining(), 0);
        stopwatch.Stop();
        EXPECT_EQ(stopwatch.GetElapsedMs(), 5001);
        EXPECT_EQ(stopwatch.GetElapsedS(), 5u);
        EXPECT_EQ(runs, 5);

        clock.Set(At(w.ms + 1000));
        EXPECT_EQ(libcpp::DateTime::Now().ToString(), w.text);
        clock.Set(At(w.ms - 1000));
        const timeval before = DateTimeToTimeval(libcpp::DateTime::Now());
        EXPECT_EQ(before.tv_sec, At(w.ms - 1000).tv_sec);
    }
}
