// The deadline the co-processor link reports to the main tick, against the
// old 2 ms tick on the fake clock, with the simulated co-processor on a
// pseudo-terminal line: every pass that writes a request, takes an answer,
// counts a timeout or changes the polling state was announced due within
// the tick, or followed an answer whose arrival the line's watch reported;
// the waits for an answer are announced quiet.
#include <gtest/gtest.h>

#include "Wait.h"
#include "coprocessor/link/LinkTestSupport.h"
#include "protocol/StepSchedule.h"

namespace kavex::test::link {
namespace {

class LinkSteps : public LinkFixture {
protected:
    struct Run {
        int passes = 0;
        int quiet = 0;
        int requests = 0;
        int answers = 0;
        int timeouts = 0;
    };

    // Passes of the old tick. answerAfter < 0: the co-processor never
    // answers; else it answers each request with its default answer
    // answerAfter passes after the request went out.
    Run Passes(int passes, int answerAfter)
    {
        Run run;
        int answerAt = -1;
        Bytes request;
        bool unreported = false;
        for (int i = 0; i < passes; ++i) {
            const auto due = channel->NextStepIn();
            clock.AdvanceMs(2);
            bool arrived = false;
            if (answerAt >= 0 && i >= answerAt) {
                StepSchedule::Sleeper tick;
                tick.BeginPass();
                dsp.Send(DefaultAnswer(request));
                // One miss is enough to know: the later ones wait no more.
                if (!unreported)
                    unreported = !WaitUntil([&] { return tick.Reported() <= StepSchedule::Clock::now(); }, 2000);
                EXPECT_FALSE(unreported) << "the answer asked for no step at pass " << i;
                answerAt = -1;
                arrived = true;
            }
            const uint64_t out = line->GetTraffic().bytesOut;
            const uint32_t rx = link->GetRxCount();
            const uint64_t timeouts = link->getTimeoutsTotal();
            const CProtocol::EPollingState state = link->getPollingState();
            const bool open = line->IsOpen();
            try {
                Pass();
            } catch (const std::exception&) {
                // A failing line: the main tick logs it and goes on.
            }
            const bool wrote = line->GetTraffic().bytesOut != out;
            const bool acted = wrote || link->GetRxCount() != rx || link->getTimeoutsTotal() != timeouts ||
                               link->getPollingState() != state || line->IsOpen() != open;
            if (acted && !arrived) {
                EXPECT_LE(due, StepSchedule::kTickPeriod) << "unannounced step at pass " << i;
            }
            if (due > StepSchedule::kTickPeriod)
                ++run.quiet;
            run.answers += static_cast<int>(link->GetRxCount() - rx);
            run.timeouts += static_cast<int>(link->getTimeoutsTotal() - timeouts);
            if (wrote) {
                request = dsp.NextRequest(200);
                EXPECT_FALSE(request.empty()) << "pass " << i;
                ++run.requests;
                if (answerAfter >= 0)
                    answerAt = i + 1 + answerAfter;
            }
            ++run.passes;
        }
        return run;
    }
};

// A co-processor that answers three passes after each request: every
// exchange completes, the next request goes out in the pass after the
// answer, and the passes spent waiting for the answer are quiet.
TEST_F(LinkSteps, AnAnsweringCoprocessorIsPolledOnTimeAndTheWaitsAreQuiet)
{
    StartUp();
    const Run run = Passes(2000, 3);
    EXPECT_GE(run.requests, 350);
    EXPECT_GE(run.answers, run.requests - 1);  // the last one may still wait
    EXPECT_LE(run.answers, run.requests);
    EXPECT_EQ(run.timeouts, 0);
    EXPECT_GE(run.quiet, run.passes * 3 / 5);
}

// From the first pass on: the line opens, the link reset, the clear-setup
// question, the clock poll and the whole configuration go out, each in a
// pass that was announced, and the waits for their answers are quiet.
TEST_F(LinkSteps, TheStartUpExchangesAreAnnounced)
{
    const Run run = Passes(1500, 2);
    EXPECT_TRUE(link->IsCoreConfigured());
    EXPECT_EQ(core->configureCalls, 1);
    EXPECT_GE(run.requests, 100);
    EXPECT_EQ(run.timeouts, 0);
    EXPECT_GE(run.quiet, run.passes / 2);
}

// A co-processor that falls silent: each request times out after its
// second and is written again, five timeouts take the link out of polling,
// and the remove time and the retry follow, all of them announced; nearly
// every pass in between is quiet.
TEST_F(LinkSteps, ASilentCoprocessorTimesOutIsRemovedAndRetriedOnTime)
{
    StartUp();
    const Run run = Passes(20000, -1);
    EXPECT_GE(run.timeouts, 6);
    EXPECT_GE(run.requests, run.timeouts);
    EXPECT_GE(link->getRetriesTotal(), 1u) << "never retried after its removal";
    EXPECT_GE(run.quiet, run.passes * 95 / 100);
}

// The line goes away: the port closes, the link is due only when the port
// may be opened again (its reopen wait grows), and is quiet in between.
TEST_F(LinkSteps, AClosedLineIsDueOnlyForItsReopening)
{
    StartUp();
    pty.CloseMaster();
    const Run run = Passes(20000, -1);
    EXPECT_FALSE(line->IsOpen());
    EXPECT_EQ(run.requests, 0);
    EXPECT_GE(run.quiet, run.passes * 95 / 100);
}

// Bytes the co-processor sends for a tunnelled port land in that port's
// buffer and wake a sleeping main tick, whose pass steps the port's own
// channel.
TEST_F(LinkSteps, TunnelledPortBytesAskForAStep)
{
    StartUp();
    auto& port2 = static_cast<MemoryPort&>(*core->ports[2]);
    const Bytes request = NextRequest();
    ASSERT_FALSE(request.empty());
    // As the main tick does after each pass.
    ASSERT_GT(channel->NextStepIn(), StepSchedule::kTickPeriod);
    StepSchedule::Sleeper tick;
    const auto before = StepSchedule::Clock::now();
    dsp.Send(DspSimulator::Frame(1, 0, 0, request[2] & 1, Hex("11 03 41 42 43")));
    // The line's watch reports the answer itself: start over from there.
    ASSERT_TRUE(WaitUntil([&] { return tick.Reported() != StepSchedule::Clock::time_point::max(); }));
    tick.BeginPass();
    ASSERT_TRUE(WaitUntil([&] {
        Pass();
        return link->GetLinkState() == GwModule::LINK_READY;
    }));
    EXPECT_EQ(port2.Received(), "ABC");
    EXPECT_GE(tick.Reported(), before);
    EXPECT_LE(tick.Reported(), StepSchedule::Clock::now());
}

} // namespace
} // namespace kavex::test::link
