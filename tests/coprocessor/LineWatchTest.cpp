// The watch of a line no port thread serves: it reports a step due once the
// line has input or hangs up, once per watch, and nothing after a cancel.
#include <gtest/gtest.h>

#include <thread>

#include "PtyPair.h"
#include "Wait.h"
#include "coprocessor/LineWatch.h"
#include "protocol/StepSchedule.h"

namespace kavex::test {
namespace {

constexpr auto kNone = StepSchedule::Clock::time_point::max();

// Whether a report comes within a short real time.
bool ReportWithin(const StepSchedule::Sleeper& tick, int ms)
{
    return WaitUntil([&] { return tick.Reported() != kNone; }, ms);
}

TEST(LineWatch, InputHangUpAndCancel)
{
    PtyPair line;
    StepSchedule::Sleeper tick;
    LineWatch watch;

    // A silent line: nothing reported.
    tick.BeginPass();
    watch.Watch(line.Slave());
    EXPECT_TRUE(watch.IsWatching());
    EXPECT_FALSE(ReportWithin(tick, 30));

    // Input: one report, and the watch is spent.
    line.Send("A");
    EXPECT_TRUE(ReportWithin(tick, 2000));
    EXPECT_TRUE(WaitUntil([&] { return !watch.IsWatching(); }));
    EXPECT_EQ(watch.GetReports(), 1u);

    // Input still unread when watched again: reported at once.
    tick.BeginPass();
    watch.Watch(line.Slave());
    EXPECT_TRUE(ReportWithin(tick, 2000));
    char byte;
    ASSERT_EQ(::read(line.Slave(), &byte, 1), 1);

    // Cancelled: input reports nothing.
    tick.BeginPass();
    watch.Watch(line.Slave());
    watch.Cancel();
    EXPECT_FALSE(watch.IsWatching());
    line.Send("B");
    EXPECT_FALSE(ReportWithin(tick, 30));
    ASSERT_EQ(::read(line.Slave(), &byte, 1), 1);
    EXPECT_EQ(watch.GetReports(), 2u);

    // The far end hangs up: reported, so the step finds the line gone.
    tick.BeginPass();
    watch.Watch(line.Slave());
    EXPECT_FALSE(ReportWithin(tick, 30));
    line.CloseMaster();
    EXPECT_TRUE(ReportWithin(tick, 2000));
}

// A watch moved to another line follows it; the destructor ends a watch in
// progress.
TEST(LineWatch, MovesToTheNewLineAndEndsWithItsOwner)
{
    PtyPair first;
    PtyPair second;
    StepSchedule::Sleeper tick;
    {
        LineWatch watch;
        watch.Watch(first.Slave());
        watch.Watch(second.Slave());
        tick.BeginPass();
        first.Send("A");
        EXPECT_FALSE(ReportWithin(tick, 30));
        second.Send("B");
        EXPECT_TRUE(ReportWithin(tick, 2000));
        watch.Watch(first.Slave());  // input there: reported at once
        EXPECT_TRUE(WaitUntil([&] { return watch.GetReports() == 2; }));
        watch.Watch(second.Slave());
    }
}

} // namespace
} // namespace kavex::test
