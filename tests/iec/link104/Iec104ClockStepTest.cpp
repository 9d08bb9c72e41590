// A controlled station's 104 supervision (t1: an unconfirmed test frame
// closes the connection; t2: the acknowledgement of fewer than w frames;
// t3: the test frame of an idle connection) keeps its times through a step
// of the wall clock of any size, either way, however it comes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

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

// When each supervision acts, in ms, 100 ms apart: t2 (the S frame) from
// the centre's I frame, t3 (the test frame) from the S frame, t1 (the close
// for the unconfirmed test frame) from the test frame; negative when the
// connection closed instead. With step, the wall clock steps 2.5 s into
// each wait.
struct Times {
    int t2 = -1, t3 = -1, t1 = -1;
};

Times Timeline(const ClockStep* step, StepKind kind)
{
    Station s;
    Times times;
    auto wait = [&](const std::function<bool()>& acted) {
        for (int ms = 100; ms <= 60000; ms += 100) {
            if (step != nullptr && ms == 2500 && !StepWallClock(s.clock, kind, step->us))
                ADD_FAILURE() << "the clock was not set";
            const LinkResult r = s.After(100);
            if (acted() || r == LinkResult::ConnectionClosed)
                return r == LinkResult::ConnectionClosed && !acted() ? -ms : ms;
        }
        return -1;
    };
    s.connection.Receive(kIFrame);
    EXPECT_EQ(s.Step(), LinkResult::AsduReceived);
    times.t2 = wait([&] { return s.connection.Sent() == kSFrame1; });
    times.t3 = wait([&] { return s.connection.Sent() == kTestAct; });
    times.t1 = wait([&] { return !s.connection.connected; });
    return times;
}

} // namespace

TEST(Iec104ClockStep, NoStepMovesT1T2OrT3)
{
    const Times plain = Timeline(nullptr, StepKind::Outside);
    // t = 10 s: t2 once the whole seconds pass 5 s; t3 10 s after the
    // centre's last frame; t1 10 s after the test frame.
    EXPECT_GE(plain.t2, 5000);
    EXPECT_LE(plain.t2, 6000);
    EXPECT_GE(plain.t2 + plain.t3, 10000);
    EXPECT_LE(plain.t2 + plain.t3, 11000);
    EXPECT_GE(plain.t1, 9000);
    EXPECT_LE(plain.t1, 11000);
    for (const ClockStep& step : kClockSteps) {
        for (StepKind kind : kStepKinds) {
            SCOPED_TRACE(StepTrace(step, kind));
            const Times stepped = Timeline(&step, kind);
            EXPECT_EQ(stepped.t2, plain.t2);
            EXPECT_EQ(stepped.t3, plain.t3);
            EXPECT_EQ(stepped.t1, plain.t1);
        }
    }
}

} // namespace iec104_clock_step_test
