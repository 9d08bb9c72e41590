// A step of the wall clock of any size, either way, made from outside, set
// by a time synchronisation or only logged, changes nothing of the SPA-Bus
// master's pace: a relay that answers is polled as often after the step as
// before, and a relay that does not answer is retried, removed from polling
// at its count and tried again after its remove time, each on time.
#include "ClockSteps.h"
#include "SpaBusDeadlineRig.h"

namespace kavex::test::spabus {
namespace spabus_clock_step {

// Relay 5 with two polled digital inputs, on the old 2 ms tick.
class Rig : public DeadlineRig {
public:
    Rig(uint32_t delay, uint32_t timeout)
    {
        links.addDigitalInput(AddDi(1, 'I'), 1, 0, "");
        links.addDigitalInput(AddDi(1, 'I'), 2, 0, "");
        Build(CodesXml() + CodesXml(), 5, "", delay, timeout);
        relay.items = {{"1I1", "1"}, {"1I2", "0"}};
    }

    // Runs ms of passes; the requests to relay 5 sent in them.
    int Run(int ms)
    {
        const int before = requests;
        QuietPasses(ms / 2, [this](int) {
            if (removedAt < 0 && removed)
                removedAt = elapsedMs;
        });
        return requests - before;
    }

    long long removedAt = -1;  // the elapsed ms of the pass that removed the relay from polling
};

TEST(SpaBusClockStep, NoStepChangesThePollRate)
{
    for (const ClockStep& step : kClockSteps) {
        for (StepKind kind : kStepKinds) {
            SCOPED_TRACE(StepTrace(step, kind));
            // A poll 50 ms after each answer, 300 ms for an answer.
            Rig rig(50, 300);
            rig.Run(500);
            const int before = rig.Run(2000);
            EXPECT_GE(before, 25);
            ASSERT_TRUE(StepWallClock(rig.clock, kind, step.us));
            const int after = rig.Run(2000);
            EXPECT_NEAR(after, before, before / 10);
            EXPECT_EQ(0u, rig.master->getTimeoutsTotal());
        }
    }
}

// A silent relay with a polling timeout of 100 ms, remove-count 3 and a
// remove time of 2 s: each failed exchange is two reads sent five times,
// 100 ms apart, so the third removes the relay after 3 s; it is tried again
// 2 s later. The wall clock steps right after the first request and again
// 100 ms into the remove time.
TEST(SpaBusClockStep, NoStepChangesTheRetriesTheRemovalOrTheRemoveTime)
{
    for (const ClockStep& step : kClockSteps) {
        for (StepKind kind : kStepKinds) {
            SCOPED_TRACE(StepTrace(step, kind));
            Rig rig(0, 100);
            rig.Polling(*rig.master, 3, 2);
            rig.answering = false;
            while (rig.requestsAt.empty() && rig.elapsedMs < 100)
                rig.Run(2);
            ASSERT_EQ(rig.requestsAt.size(), 1u);
            const long long start = rig.requestsAt.front();
            ASSERT_TRUE(StepWallClock(rig.clock, kind, step.us));
            while (rig.removedAt < 0 && rig.elapsedMs < start + 5000)
                rig.Run(2);
            ASSERT_GE(rig.removedAt, 0) << "never removed from polling";
            EXPECT_GE(rig.removedAt - start, 2900);
            EXPECT_LE(rig.removedAt - start, 3100);
            EXPECT_EQ(rig.requestsAt.size(), 30u) << "retries at another pace";
            rig.Run(100);
            ASSERT_TRUE(StepWallClock(rig.clock, kind, step.us));
            const std::size_t sentBefore = rig.requestsAt.size();
            rig.Run(2500);
            ASSERT_GT(rig.requestsAt.size(), sentBefore) << "not tried again after the remove time";
            const long long retry = rig.requestsAt[sentBefore];
            EXPECT_GE(retry - rig.removedAt, 2000);
            EXPECT_LE(retry - rig.removedAt, 2100);
        }
    }
}

} // namespace spabus_clock_step
} // namespace kavex::test::spabus
