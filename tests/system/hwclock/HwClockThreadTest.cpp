#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FakeClock.h"
#include "LogCapture.h"
#include "RecordingRunner.h"
#include "system/HwClockThread.h"
#include "system/grants/MachineGrants.h"
#include "system/datetime/ScopedTimeZone.h"

using kavex::test::FakeClock;
using kavex::test::LogCapture;
using kavex::test::RecordingRunner;
using kavex::test::ScopedTimeZone;

namespace {

const std::vector<std::string> kWrite{"hwclock -w -u"};

// Waits (for real, the writer's own thread polls once a second) until the
// runner has recorded n commands or a few seconds have passed.
bool WaitForCommands(const RecordingRunner& runner, size_t n)
{
    for (int i = 0; i < 500 && runner.Commands().size() < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return runner.Commands().size() >= n;
}

// The zone, clock and runner outlive the writer, whose thread uses them.
class HwClockThreadTest : public ::testing::Test {
protected:
    HwClockThreadTest() : zone("UTC0"), clock(1767225600) {}  // 2026-01-01 00:00:00
    ScopedTimeZone zone;
    FakeClock clock;
    RecordingRunner runner;
    Gateway::System::ScopedMachineGrants grants{{Gateway::System::MachineAction::Clock}};
    LogCapture log{"Gateway.HwClock"};
};

} // namespace

TEST_F(HwClockThreadTest, WritesOnlyWhenPendingAndThePeriodHasPassed)
{
    libcpp::System::HwClockThread writer;
    clock.AdvanceMs(3600 * 1000);
    EXPECT_FALSE(writer.IsUpdateDue());  // nothing pending, however long it runs

    writer.Reset();  // a fresh period from now
    writer.RequestUpdate();
    clock.AdvanceMs(180000);
    EXPECT_FALSE(writer.IsUpdateDue());  // the period ends strictly after three minutes
    EXPECT_TRUE(runner.Commands().empty());
    clock.AdvanceMs(1);

    ASSERT_TRUE(WaitForCommands(runner, 1));  // the thread's own poll writes
    EXPECT_EQ(runner.Commands(), kWrite);
    EXPECT_FALSE(writer.IsUpdateDue());
    EXPECT_TRUE(log.Contains("Update RTC time."));

    // The next write again waits for a full period after the last attempt.
    writer.RequestUpdate();
    clock.AdvanceMs(179000);
    EXPECT_FALSE(writer.IsUpdateDue());
    EXPECT_EQ(runner.Commands().size(), 1u);
}

TEST_F(HwClockThreadTest, InvalidClockIsNeverWritten)
{
    clock.Set({5, 123000});  // 1970-01-01 00:00:05.123
    libcpp::System::HwClockThread writer;
    writer.RequestUpdate();
    writer.UpdateNow();
    EXPECT_TRUE(runner.Commands().empty());
    ASSERT_TRUE(log.Contains("Time to set is incorrect, 1970-01-01 00:00:05.123"));
    EXPECT_EQ(log.Lines().back().level, "ERROR");
    EXPECT_FALSE(writer.IsUpdateDue());  // the pending mark is cleared all the same
    clock.AdvanceMs(180001);
    EXPECT_FALSE(writer.IsUpdateDue());

    clock.Set({1767225600, 0});
    writer.UpdateNow();
    EXPECT_EQ(runner.Commands(), kWrite);
}

// Without the plant's clock grant the real-time clock is never written: a
// due update is refused with a warning naming the key, and done with.
TEST_F(HwClockThreadTest, NothingIsWrittenWithoutTheClockGrant)
{
    Gateway::System::ScopedMachineGrants none(Gateway::System::MachineGrants{});
    LogCapture refusals("Gateway.MachineActions");
    libcpp::System::HwClockThread writer;
    writer.UpdateNow();
    EXPECT_TRUE(runner.Commands().empty());
    EXPECT_FALSE(writer.IsUpdateDue());
    EXPECT_TRUE(refusals.Contains(
        "Setting the real-time clock refused: \"clock\" is not granted by the plant (machine-actions)"));
}
