#include <gtest/gtest.h>

#include <vector>

#include "FakeClock.h"
#include "system/time/Clock.h"
#include "system/time/Stopwatch.h"
#include "system/time/Timer.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace timer_test {

using namespace kavex::test;
namespace {

// A step of the wall clock; timers and stopwatches run on the monotonic one.
void StepClock(FakeClock& clock, long long us) { clock.Step(us); }

} // namespace

// Remaining time is the whole milliseconds left plus one, 0 once the expiry
// lies strictly before now; a stopped timer reads as expired.
TEST(Timer, RemainingAndExpiry)
{
    FakeClock clock;
    const struct {
        uint32_t periodMs;
        long long elapsedUs;
        int remaining;
        bool expired;
    } cases[] = {
        {1500, 0, 1501, false},      {999, 0, 1000, false},     {5000, 400, 5000, false},
        {5000, 4999999, 1, false},   {5000, 5000000, 1, false}, {5000, 5000001, 0, true},
        {0, 0, 1, false},            {0, 1, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.periodMs << " ms after " << c.elapsedUs << " us");
        libcpp::Timer timer(c.periodMs);
        clock.Advance(c.elapsedUs);
        EXPECT_EQ(timer.GetRemaining(), c.remaining);
        EXPECT_EQ(timer.IsExpired(), c.expired);
        timer.Restart();
        EXPECT_EQ(timer.GetRemaining(), static_cast<int>(c.periodMs) + 1);
    }

    libcpp::Timer stopped;
    EXPECT_TRUE(stopped.IsExpired());
    EXPECT_EQ(stopped.GetRemaining(), 0);
    StepClock(clock, -3600LL * 1000000);
    EXPECT_TRUE(stopped.IsExpired());
    libcpp::Timer running(timeval{2, 0});
    running.Stop();
    EXPECT_EQ(running.GetRemaining(), 0);
    running.Restart();
    EXPECT_EQ(running.GetRemaining(), 2001);
}

// Timers and stopwatches keep their remaining and elapsed time across clock
// steps of an hour in either direction, and across a carry of the microseconds.
TEST(Timer, ClockStepsKeepRemainingAndElapsedTime)
{
    for (long long step : {3600LL * 1000000, -3600LL * 1000000, 1LL, -1LL}) {
        SCOPED_TRACE(step);
        FakeClock clock(1767225600);
        clock.Advance(999999);  // expiries and starts at x.999999
        libcpp::Timer timer(10000);
        libcpp::Stopwatch watch;
        clock.AdvanceMs(250);
        StepClock(clock, step);
        EXPECT_EQ(timer.GetRemaining(), 9751);
        EXPECT_FALSE(timer.IsExpired());
        watch.Stop();
        EXPECT_EQ(watch.GetElapsedUs(), 250000);
        clock.AdvanceMs(9750);
        EXPECT_EQ(timer.GetRemaining(), 1);
        clock.Advance(1);
        EXPECT_TRUE(timer.IsExpired());
    }
}

TEST(Timer, StopwatchReadings)
{
    FakeClock clock;
    libcpp::Stopwatch watch;
    clock.Advance(1234567);
    watch.Stop();
    EXPECT_EQ(watch.GetElapsedMs(), 1234);
    EXPECT_EQ(watch.GetElapsedUs(), 1234567);
    EXPECT_EQ(watch.GetElapsedNs(), 1234567000);
    EXPECT_EQ(watch.GetElapsedS(), 1u);
    const timeval e = watch.GetElapsed();
    EXPECT_EQ(e.tv_sec, 1);
    EXPECT_EQ(e.tv_usec, 234567);
    watch.Reset();
    clock.Advance(400);
    watch.Stop();
    EXPECT_EQ(watch.GetElapsedMs(), 0);
    EXPECT_EQ(watch.GetElapsedUs(), 400);
}


} // namespace timer_test
