// A step of the wall clock of any size, either way, set by a time
// synchronisation, only logged, or made from outside, changes nothing of the
// Modbus master's pace: the reads per simulated interval before and after the
// step are the same, and a request the device leaves unanswered times out
// after its own timeout.
#include <gtest/gtest.h>

#include "ClockSteps.h"
#include "ModbusTestSupport.h"

namespace kavex::test::modbus {
namespace modbus_clock_step {

// Steps the master ms times, 1 ms apart, answering every read; answers the
// reads.
int ReadsIn(MasterBench& bench, int ms)
{
    int reads = 0;
    for (int i = 0; i < ms; ++i) {
        bench.Step();
        const Bytes request = bench.port->Sent();
        if (request.empty())
            continue;
        ++reads;
        bench.port->Receive(RtuFrame(1, Hex("03 02 00 07")));
    }
    return reads;
}

TEST(ModbusClockStep, NoStepChangesThePollRateOrTheTimeout)
{
    for (const ClockStep& step : kClockSteps) {
        for (StepKind kind : kStepKinds) {
            SCOPED_TRACE(StepTrace(step, kind));
            MasterBench bench;
            bench.objects.Ai(40001, 0);
            // A poll every 100 ms, 300 ms for an answer.
            bench.Start({0, 1, 100, 300});
            ReadsIn(bench, 500);
            const int before = ReadsIn(bench, 2000);
            EXPECT_GE(before, 18);
            ASSERT_TRUE(StepWallClock(bench.clock(), kind, step.us));
            const int after = ReadsIn(bench, 2000);
            EXPECT_NEAR(after, before, 1);

            // Unanswered: the timeout comes after 300 ms, not at the step and
            // not a step's length later.
            Bytes request;
            for (int i = 0; i < 200 && request.empty(); ++i) {
                bench.Step();
                request = bench.port->Sent();
            }
            ASSERT_FALSE(request.empty());
            ASSERT_TRUE(StepWallClock(bench.clock(), kind, step.us));
            int steps = 0;
            CProtocol::ProcessReturnValue result = CProtocol::PROCESS_NOTHING_COMPLETED;
            while (steps < 5000 && result != CProtocol::PROCESS_TIMEOUT) {
                result = bench.Step();
                ++steps;
            }
            EXPECT_EQ(result, CProtocol::PROCESS_TIMEOUT);
            EXPECT_GE(steps, 299);
            EXPECT_LE(steps, 310);
        }
    }
}

} // namespace modbus_clock_step
} // namespace kavex::test::modbus
