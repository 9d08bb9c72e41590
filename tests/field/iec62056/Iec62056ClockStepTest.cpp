// A step of the wall clock of any size, either way, made from outside, set
// by a time synchronisation or only logged, changes nothing of the IEC
// 62056-21 master's and slave's pace: a meter is read as often after the
// step as before, a silent meter times out, is removed from polling and is
// asked again on time, and a slave answers a reader as often as before.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ClockSteps.h"
#include "Iec62056Rig.h"
#include "MeterSimulator.h"

namespace kavex::test::iec62056 {
namespace iec62056_clock_step {

using Gateway::Protocol::Iec62056::Master;
using Gateway::Protocol::Iec62056::Slave;

const std::string Request = "/?5!\r\n";
const std::string OptionSelect = std::string("\x06") + "050\r\n";

// The rig of MeterRig: link address 5, communication delay 200 ms, response
// time 300 ms, two timeouts remove the meter from polling for 2 s; the far
// end's bytes take 20 ms to reach the line. Runs ms of the old tick.
template <class Protocol>
void RunFor(MeterRig<Protocol>& rig, int ms, const std::function<std::string(const std::string&)>& farEnd)
{
    rig.QuietPasses(ms / 2, [&](const std::string& sent, int) { return farEnd(sent); });
}

// What count counts in 4 s before and in 4 s after the step, 500 ms in.
template <class Protocol>
std::pair<int, int> AcrossTheStep(MeterRig<Protocol>& rig, const ClockStep& step, StepKind kind, const int& count,
                                  const std::function<std::string(const std::string&)>& farEnd)
{
    RunFor(rig, 500, farEnd);
    const int start = count;
    RunFor(rig, 4000, farEnd);
    const int before = count - start;
    EXPECT_TRUE(StepWallClock(rig.clock, kind, step.us));
    RunFor(rig, 4000, farEnd);
    return {before, count - start - before};
}

// 4 s of a meter that answers every readout, before and after the step.
TEST(Iec62056ClockStep, NoStepChangesTheMastersReadoutRate)
{
    for (const ClockStep& step : kClockSteps) {
        for (StepKind kind : kStepKinds) {
            SCOPED_TRACE(StepTrace(step, kind));
            MeterRig<Master> rig;
            int readouts = 0;
            const auto [before, after] = AcrossTheStep<Master>(rig, step, kind, readouts, [&](const std::string& sent) {
                if (sent == Request)
                    return std::string("/ABC5XYZ\r\n");
                if (sent == OptionSelect)
                    return DataMessage("1.8.0(" + std::to_string(++readouts) + "*kWh)\r\n");
                return std::string();
            });
            EXPECT_GE(before, 12);
            EXPECT_NEAR(after, before, before / 10);
            EXPECT_EQ(0u, rig.protocol->getTimeoutsTotal());
        }
    }
}

// A silent meter is removed at its second failed readout, each the response
// time and the pause (2 x 500 ms), and asked again 2 s later; the wall clock
// steps right after the first request and again 100 ms into the remove time.
TEST(Iec62056ClockStep, NoStepChangesTheMastersTimeoutOrRemoveTime)
{
    for (const ClockStep& step : kClockSteps) {
        for (StepKind kind : kStepKinds) {
            SCOPED_TRACE(StepTrace(step, kind));
            MeterRig<Master> rig;
            std::vector<long long> requestsAt;
            long long removedAt = -1;
            const auto silent = [&](const std::string& sent) -> std::string {
                if (removedAt < 0 && rig.protocol->isRemovedFromPolling())
                    removedAt = rig.now;
                if (sent == Request)
                    requestsAt.push_back(rig.now);
                return "";
            };
            while (requestsAt.empty() && rig.now < 100)
                RunFor(rig, 2, silent);
            ASSERT_EQ(requestsAt.size(), 1u);
            const long long start = requestsAt.front();
            ASSERT_TRUE(StepWallClock(rig.clock, kind, step.us));
            while (removedAt < 0 && rig.now < start + 3000)
                RunFor(rig, 2, silent);
            ASSERT_GE(removedAt, 0) << "never removed from polling";
            EXPECT_GE(removedAt - start, 980);
            EXPECT_LE(removedAt - start, 1020);
            EXPECT_EQ(requestsAt.size(), 2u);
            RunFor(rig, 100, silent);
            ASSERT_TRUE(StepWallClock(rig.clock, kind, step.us));
            RunFor(rig, 2500, silent);
            ASSERT_GT(requestsAt.size(), 2u) << "not asked again after the remove time";
            EXPECT_GE(requestsAt[2] - removedAt, 2000);
            EXPECT_LE(requestsAt[2] - removedAt, 2020);
        }
    }
}

// A reader that asks again as soon as it has its answer: the slave's pause
// of 200 ms behind each message sets the pace, before and after the step.
TEST(Iec62056ClockStep, NoStepChangesTheSlavesPace)
{
    for (const ClockStep& step : kClockSteps) {
        for (StepKind kind : kStepKinds) {
            SCOPED_TRACE(StepTrace(step, kind));
            MeterRig<Slave> rig;
            int dataMessages = 0;
            bool first = true;
            const auto [before, after] = AcrossTheStep<Slave>(rig, step, kind, dataMessages, [&](const std::string& sent) {
                if (first) {
                    first = false;
                    return Request;
                }
                if (sent.rfind("/OVN", 0) == 0)
                    return OptionSelect;
                if (!sent.empty() && sent[0] == '\x02') {
                    ++dataMessages;
                    return Request;
                }
                return std::string();
            });
            EXPECT_GE(before, 6);
            EXPECT_NEAR(after, before, before / 10 + 1);
        }
    }
}

} // namespace iec62056_clock_step
} // namespace kavex::test::iec62056
