// The register of the vital loops' heartbeats: when a loop counts as having
// turned since the watchdog was last fed, and the seam that holds a loop.
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <stdlib.h>

#include <gtest/gtest.h>

#include "system/watchdog/Heartbeat.h"

using Gateway::System::Heartbeat;
namespace Heartbeats = Gateway::System::Heartbeats;

namespace {

std::string Stalled()
{
    std::string name;
    return Heartbeats::AllTurned(&name) ? std::string() : name;
}

} // namespace

// A turning loop must beat after every feeding; a work-driven loop stalls
// only on a unit of work begun before the last feeding and still running.
TEST(Heartbeat, TurningLoopsBeatWorkDrivenLoopsFinishTheirWork)
{
    Heartbeats::Fed();
    EXPECT_EQ(Stalled(), "");
    {
        Heartbeat tick("tick", Heartbeat::Kind::Turning);
        EXPECT_EQ(Stalled(), "tick") << "registered, never beaten";
        tick.Beat();
        EXPECT_EQ(Stalled(), "");
        Heartbeats::Fed();
        EXPECT_EQ(Stalled(), "tick");
        tick.Beat();

        Heartbeat stepper("stepper", Heartbeat::Kind::WorkDriven);
        EXPECT_EQ(Stalled(), "") << "an idle work-driven loop is no stall";
        {
            Heartbeat::Section step(stepper);
            EXPECT_EQ(Stalled(), "") << "work begun since the last feeding";
            Heartbeats::Fed();
            tick.Beat();
            EXPECT_EQ(Stalled(), "stepper") << "work begun before the last feeding";
            {
                Heartbeat::Section second(stepper);
                EXPECT_EQ(Stalled(), "stepper") << "new work does not hide the old";
            }
        }
        EXPECT_EQ(Stalled(), "");
        // A pool of threads: one stuck request stalls the loop whatever
        // the others do.
        Heartbeat::Section stuck(stepper);
        Heartbeats::Fed();
        tick.Beat();
        for (int i = 0; i < 3; ++i)
            Heartbeat::Section quick(stepper);
        EXPECT_EQ(Stalled(), "stepper");
    }
    EXPECT_EQ(Stalled(), "") << "destroyed heartbeats leave the register";
}

// The seam holds only the named loop, only after its delay, and lets it go.
TEST(Heartbeat, TheSeamHoldsTheNamedLoopUntilReleased)
{
    Heartbeat other("other", Heartbeat::Kind::Turning);
    Heartbeat held("held", Heartbeat::Kind::Turning);
    Heartbeats::HoldForTest("held", std::chrono::hours(1));
    held.Beat();
    EXPECT_FALSE(Heartbeats::WaitHeld(std::chrono::milliseconds(0))) << "held before its delay";
    Heartbeats::HoldForTest("held");
    other.Beat();
    EXPECT_FALSE(Heartbeats::WaitHeld(std::chrono::milliseconds(0))) << "another loop held";
    std::thread loop([&] { held.Beat(); });
    EXPECT_TRUE(Heartbeats::WaitHeld(std::chrono::seconds(5)));
    Heartbeats::ReleaseHolds();
    loop.join();
    held.Beat();
    EXPECT_FALSE(Heartbeats::WaitHeld(std::chrono::milliseconds(0))) << "held again after the release";
}

TEST(Heartbeat, TheSeamIsArmedOnlyByALoopAndAWholeNumberOfMilliseconds)
{
    struct Case {
        const char* value;
        std::optional<std::string> said;
    } const cases[] = {
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"socket-manager:5000", "socket-manager held 5000 ms after start (KAVEX_TEST_HOLD_LOOP, for tests only)"},
        {"socket-manager", "KAVEX_TEST_HOLD_LOOP is not <loop>:<milliseconds>; ignored"},
        {"socket-manager:", "KAVEX_TEST_HOLD_LOOP is not <loop>:<milliseconds>; ignored"},
        {"socket-manager:5s", "KAVEX_TEST_HOLD_LOOP is not <loop>:<milliseconds>; ignored"},
        {"socket-manager:-1", "KAVEX_TEST_HOLD_LOOP is not <loop>:<milliseconds>; ignored"},
        {":100", "KAVEX_TEST_HOLD_LOOP is not <loop>:<milliseconds>; ignored"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
        if (c.value == nullptr)
            unsetenv(Heartbeats::kHoldVariable);
        else
            setenv(Heartbeats::kHoldVariable, c.value, 1);
        EXPECT_EQ(Heartbeats::ArmHoldFromEnvironment(), c.said);
        Heartbeats::ReleaseHolds();
    }
    unsetenv(Heartbeats::kHoldVariable);
}
