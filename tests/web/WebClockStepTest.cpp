// A web session's idle limit keeps its length through a step of the wall
// clock of any size, either way, however it comes: the step neither ends a
// session in use nor keeps an idle one.
#include <gtest/gtest.h>

#include "ClockSteps.h"
#include "FakeClock.h"
#include "WebTestSupport.h"
#include "web/WebServer.h"

namespace kavex::test {
namespace web_clock_step {

class WebClockStep : public WebFixture {};

TEST_F(WebClockStep, NoStepChangesASessionsIdleLimit)
{
    FakeClock clock;
    Make("");
    Start();
    for (const ClockStep& step : kClockSteps) {
        for (StepKind kind : kStepKinds) {
            SCOPED_TRACE(StepTrace(step, kind));
            // A cookie-less request opens a session.
            ASSERT_EQ(Curl({Url("/websocket.txt")}).status, 200);
            server->Process();
            ASSERT_EQ(server->SessionsInUse(), 1u);
            clock.AdvanceMs(30000);
            ASSERT_TRUE(StepWallClock(clock, kind, step.us));
            server->Process();
            EXPECT_EQ(server->SessionsInUse(), 1u) << "ended at the step";
            clock.AdvanceMs(Gateway::Web::WebServer::kSessionIdleSeconds * 1000 - 30000 - 1000);
            server->Process();
            EXPECT_EQ(server->SessionsInUse(), 1u) << "ended before its idle limit";
            clock.AdvanceMs(2000);
            server->Process();
            EXPECT_EQ(server->SessionsInUse(), 0u) << "kept past its idle limit";
        }
    }
}

} // namespace web_clock_step
} // namespace kavex::test
