// A controlled station's 104 supervision (t1: an unconfirmed test frame
// closes the connection; t2: the acknowledgement of fewer than w frames;
// t3: the test frame of an idle connection) keeps its times through a step
// of the wall clock of any size, either way, however it comes.
#include <gtest/gtest.h>

#include <memory>

#include "ClockSteps.h"
#include "FakeClock.h"
#include "LogCapture.h"
#include "iec/link104/Apci.h"
#include "iec/link104/Iec104Link.h"
#include "iec/link104/TestLink.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace iec104_clock_step_test {

using Iec::Iec104Link;
using Iec::LinkResult;
using namespace kavex::test;
using kavex::test::iec::Bytes;
using kavex::test::iec::Hex;
using kavex::test::iec::RecordingHost;
using kavex::test::iec::RingConnection;

namespace {

const char* kStartAct = "68 04 07 00 00 00";
const char* kStartCon = "68 04 0B 00 00 00";
const char* kTestAct = "68 04 43 00 00 00";
const char* kIFrame = "68 05 00 00 00 00 AA";
const char* kSFrame1 = "68 04 01 00 02 00";

// A controlled station with t = 10 s (t1 and t3 10 s, t2 5 s), data
// transfer started.
struct Station {
    FakeClock clock;
    LogCapture log{"test.link"};
    RecordingHost host;
    RingConnection connection{500, 10};
    std::unique_ptr<Iec104Link> link;
    uint8_t rx[256] = {};

    Station()
    {
        link = std::make_unique<Iec104Link>(host, false, Iec::Apci::Parameters{12, 8, 10});
        link->AddConnection(connection);
        connection.Receive(kStartAct);
        Step();
        EXPECT_EQ(connection.Sent(), kStartCon);
    }
    LinkResult Step()
    {
        uint32_t length = 0;
        return link->Step(rx, &length, 252, nullptr, 0, true);
    }
    // Lets ms pass and steps once.
    LinkResult After(int ms)
    {
        clock.AdvanceMs(ms);
        return Step();
    }
};

} // namespace

TEST(Iec104ClockStep, NoStepMovesT1T2OrT3)
{
    for (const ClockStep& step : kClockSteps) {
        for (StepKind kind : kStepKinds) {
            SCOPED_TRACE(StepTrace(step, kind));
            Station s;
            // t2: an I frame received is acknowledged once the whole
            // seconds passed t/2 (at 6 s), not before.
            s.connection.Receive(kIFrame);
            EXPECT_EQ(s.Step(), LinkResult::AsduReceived);
            s.After(3000);
            ASSERT_TRUE(StepWallClock(s.clock, kind, step.us));
            s.After(2000);
            EXPECT_EQ(s.connection.Sent(), "") << "t2 at the step";
            s.After(1000);
            EXPECT_EQ(s.connection.Sent(), kSFrame1) << "t2";

            // t3: the idle connection is tested after 10 s of silence.
            s.After(4000);
            ASSERT_TRUE(StepWallClock(s.clock, kind, step.us));
            s.After(5000);
            EXPECT_EQ(s.connection.Sent(), "") << "t3 at the step";
            s.After(2000);
            EXPECT_EQ(s.connection.Sent(), kTestAct) << "t3";

            // t1: the unconfirmed test frame closes the connection 10 s on.
            s.After(5000);
            ASSERT_TRUE(StepWallClock(s.clock, kind, step.us));
            EXPECT_NE(s.After(4000), LinkResult::ConnectionClosed) << "t1 at the step";
            EXPECT_EQ(s.After(2000), LinkResult::ConnectionClosed) << "t1";
        }
    }
}

} // namespace iec104_clock_step_test
