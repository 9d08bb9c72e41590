#pragma once
// The service manager's watchdog against one real loop of the gateway: the
// loop turns, so the watchdog may be fed; held by the heartbeats' seam it
// stops the feeding and is named for it; let go, it turns again.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "Wait.h"
#include "system/watchdog/Heartbeat.h"

namespace kavex::test {

// name: the loop's heartbeat; work: makes the loop take one unit of work
// and returns at once (nothing for a loop that turns by itself).
inline void ExpectAHeldLoopStopsTheFeeding(const std::string& name, const std::function<void()>& work)
{
    namespace Heartbeats = Gateway::System::Heartbeats;
    Heartbeats::Fed();
    EXPECT_TRUE(WaitUntil([] { return Heartbeats::AllTurned(); })) << name << " does not turn while it runs";

    Heartbeats::HoldForTest(name);
    if (work)
        work();
    ASSERT_TRUE(Heartbeats::WaitHeld(std::chrono::milliseconds(DefaultWaitMs))) << name << " never beat its heartbeat";
    // Fed once more while the loop is held: from now on it has not turned.
    Heartbeats::Fed();
    std::string stalled;
    EXPECT_FALSE(Heartbeats::AllTurned(&stalled));
    EXPECT_EQ(stalled, name);

    Heartbeats::ReleaseHolds();
    EXPECT_TRUE(WaitUntil([] { return Heartbeats::AllTurned(); })) << name << " did not turn again once let go";
}

} // namespace kavex::test
