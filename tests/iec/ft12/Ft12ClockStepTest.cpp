// The unbalanced FT1.2 link under the 101 and 103 masters and the 101
// controlled station keeps its pace through a step of the wall clock of any
// size, either way, however it comes: the master's polls per simulated
// interval before and after the step are the same, an unanswered request
// fails after its reply timeout, and the controlled station's traffic
// supervision ends after its own length.
#include <gtest/gtest.h>

#include <string>

#include "ClockSteps.h"
#include "FakeClock.h"
#include "iec/ft12/Iec101UnbalancedMaster.h"
#include "iec/ft12/Iec101UnbalancedSlave.h"
#include "iec/link104/TestLink.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace ft12_clock_step_test {

using Iec::Iec101UnbalancedMaster;
using Iec::Iec101UnbalancedSlave;
using Iec::LinkResult;
using namespace kavex::test;
using kavex::test::iec::Bytes;
using kavex::test::iec::RecordingHost;
using kavex::test::iec::RingConnection;

namespace {

// A master (101, or 103 with its own link start) and a controlled station
// back to back, 100 ms between exchanges, 500 ms for a reply.
struct Line {
    explicit Line(bool is103)
        : master(masterHost, masterConnection, {7, 1, 100, is103}), slave(slaveHost, slaveConnection, {7, 1, 0})
    {
    }
    // Lets ms pass, one step of each side a millisecond, moving the octets
    // unless the station is mute; answers the master's frames.
    int Run(FakeClock& clock, int ms, bool mute = false, LinkResult* last = nullptr)
    {
        int frames = 0;
        for (int i = 0; i < ms; ++i) {
            clock.AdvanceMs(1);
            uint32_t n = 0;
            const LinkResult r = master.Step(0, rx, &n, 252, nullptr, 0);
            if (last != nullptr && r == LinkResult::LinkFailed)
                *last = r;
            if (!masterConnection.tx.empty()) {
                ++frames;
                if (!mute)
                    slaveConnection.Receive(masterConnection.tx);
                masterConnection.tx.clear();
            }
            slave.Step(rx, &n, 252, nullptr, 0);
            if (!slaveConnection.tx.empty()) {
                masterConnection.Receive(slaveConnection.tx);
                slaveConnection.tx.clear();
            }
        }
        return frames;
    }

    RecordingHost masterHost, slaveHost;
    RingConnection masterConnection{500, 30}, slaveConnection;
    Iec101UnbalancedMaster master;
    Iec101UnbalancedSlave slave;
    uint8_t rx[256] = {};
};

} // namespace

TEST(Ft12ClockStep, NoStepChangesTheMastersPollsOrTheStationsSupervision)
{
    for (const bool is103 : {false, true}) {
        for (const ClockStep& step : kClockSteps) {
            for (StepKind kind : kStepKinds) {
                SCOPED_TRACE(std::string(is103 ? "103 master, " : "101 master, ") + StepTrace(step, kind));
                FakeClock clock;
                Line line(is103);
                line.Run(clock, 1000);
                const int before = line.Run(clock, 2000);
                EXPECT_GE(before, 15);
                ASSERT_TRUE(StepWallClock(clock, kind, step.us));
                const int after = line.Run(clock, 2000);
                EXPECT_NEAR(after, before, 1);

                // The station mute: the master's request fails after its
                // reply timeout, neither at the step nor a step later.
                line.Run(clock, 1, true);
                LinkResult failed = LinkResult::NoEvent;
                int waited = 0;
                while (failed != LinkResult::LinkFailed && waited < 2000) {
                    line.Run(clock, 1, true, &failed);
                    if (waited == 0) {
                        ASSERT_TRUE(StepWallClock(clock, kind, step.us));
                    }
                    ++waited;
                }
                EXPECT_EQ(failed, LinkResult::LinkFailed);
                EXPECT_LE(waited, 720);

                // The controlled station, left without traffic, reports
                // the communication bad once 10 s have passed, not before.
                ASSERT_TRUE(line.slaveHost.communicationOk);
                clock.AdvanceMs(5000);
                ASSERT_TRUE(StepWallClock(clock, kind, step.us));
                clock.AdvanceMs(4000);
                uint32_t n = 0;
                line.slave.Step(line.rx, &n, 252, nullptr, 0);
                EXPECT_TRUE(line.slaveHost.communicationOk) << "bad at the step";
                clock.AdvanceMs(3000);
                line.slave.Step(line.rx, &n, 252, nullptr, 0);
                EXPECT_FALSE(line.slaveHost.communicationOk) << "still good after 12 s";
            }
        }
    }
}

} // namespace ft12_clock_step_test
