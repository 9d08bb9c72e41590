// The deadline the SPA-Bus master reports to the main tick, against the old
// tick on the fake clock: the channel is stepped every 2 ms as before, and
// every pass that does anything (sends a frame, counts a timeout, changes
// the polling state, the master's state or a command's answer) must have
// been announced as due within the tick. The passes announced quiet are
// counted: between the polls, while a reply is awaited and while a relay is
// out of polling, the master needs no step.
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "SpaBusDeadlineRig.h"
#include "protocol/StepSchedule.h"

namespace kavex::test::spabus {
namespace {

class SpaBusStepDeadline : public ::testing::Test, public DeadlineRig {
protected:
    // Two polled digital inputs and an output on relay 5; the line takes a
    // millisecond a byte.
    void BuildRelay(uint32_t delay, uint32_t timeout)
    {
        links.addDigitalInput(AddDi(1, 'I'), 1, 0, "");
        links.addDigitalInput(AddDi(1, 'I'), 2, 0, "");
        links.addDigitalOutput(AddDo(1, 'O'), 1, 0, false, false, "");
        Build(CodesXml() + CodesXml() + "<Object Type='DO'><Address>1</Address></Object>", 5, "", delay, timeout);
        relay.items = {{"1I1", "1"}, {"1I2", "0"}};
        relay.msPerByte = 1;
    }
};

// A relay that answers, polled with a communication delay of 50 ms for 12 s
// of the old tick: every request, every answer taken and the command (its
// select and execute answered in the step that takes them, its write sent
// between two polls) come in announced steps, and most passes fall in the
// delay or the wait for an answer.
TEST_F(SpaBusStepDeadline, AnsweringRelayIsPolledAndCommandedInAnnouncedSteps)
{
    BuildRelay(50, 300);
    EXPECT_EQ(channel.NextStepIn(), StepSchedule::kNow) << "the first exchange waits for a step";
    const int quiet = QuietPasses(6000, [this](int pass) {
        if (pass == 3000)
            commander->AddDigitalOutputCommand(0, 2, true, true, false, 0);
        if (pass == 3100)
            commander->AddDigitalOutputCommand(0, 2, false, true, false, 0);
    });
    EXPECT_GE(requests, 150) << "polled more slowly than its delay allows";
    EXPECT_EQ(std::vector<std::string>{"1O1:1"}, relay.writes);
    // Select confirmed, execute confirmed, its write acknowledged.
    EXPECT_EQ((std::vector<int>{Database::ResponseSelectOk, Database::ResponseExecOk, Database::ResponseExecDoneOk}),
              responses);
    EXPECT_EQ(0u, master->getTimeoutsTotal());
    EXPECT_EQ(2, core.Di(0).value);
    EXPECT_GT(quiet, 4000);
}

// A relay that never answers: each request is sent again after the reply
// timer, the fifth unanswered one is the timeout, the second timeout removes
// the relay from polling for the remove time of 2 s, after which it is tried
// again. Retries, timeouts, the removal and the return are announced; the
// waits between them are quiet.
TEST_F(SpaBusStepDeadline, SilentRelayTimesOutAndWaitsOutTheRemoveTime)
{
    BuildRelay(20, 100);
    Polling(*master, 2, 2);
    answering = false;
    const int quiet = QuietPasses(10000);
    EXPECT_GE(master->getTimeoutsTotal(), 6u);
    EXPECT_TRUE(removed);
    EXPECT_GE(master->getRetriesTotal(), 3u) << "not back in polling after the remove time";
    EXPECT_GE(requests, 30);
    EXPECT_GT(quiet, 9500);
}

// A relay switched off, with remove-count 3, remove-time 2 s and a polling
// timeout of 100 ms: a failed exchange is the event read 'L' and then 'B',
// each sent 5 times the polling timeout apart, and counts once; the third
// takes the relay out of polling after 3 x 2 x 5 x 100 ms = 3 s. After the
// remove time the relay is tried again with the event read 'L'.
TEST_F(SpaBusStepDeadline, ASilentRelayIsRemovedAtItsCountAndTriedAgainWithItsEventRead)
{
    BuildRelay(0, 100);
    Polling(*master, 3, 2);
    std::vector<std::pair<int, std::string>> sent;  // ms, frame
    int removedAt = -1;
    for (int ms = 2; ms <= 8000; ms += 2) {
        clock.AdvanceMs(2);
        channel.channelMain();
        const std::string frame = line->Sent();
        if (!frame.empty())
            sent.emplace_back(ms, frame);
        if (removedAt < 0 && master->isRemovedFromPolling())
            removedAt = ms;
    }
    ASSERT_GE(removedAt, 0);
    EXPECT_GE(removedAt, 3000);
    EXPECT_LE(removedAt, 3100);
    const auto before = std::count_if(sent.begin(), sent.end(), [&](const auto& s) { return s.first <= removedAt; });
    EXPECT_EQ(30, before);
    const auto retry = std::find_if(sent.begin(), sent.end(), [&](const auto& s) { return s.first > removedAt; });
    ASSERT_NE(retry, sent.end());
    EXPECT_EQ(">5R0L:1F\r", retry->second);
    EXPECT_GE(retry->first, removedAt + 2000);
    EXPECT_LE(retry->first, removedAt + 2100);
}

// A relay out of polling is tried again once its remove time is out. A
// command given while it is tried again and has not answered yet is refused
// at once, and the relay's answer does not bring it out: nothing is written.
TEST_F(SpaBusStepDeadline, ACommandWhileTheRelayIsTriedAgainIsRefusedAndNeverWritten)
{
    BuildRelay(0, 100);
    Polling(*master, 2, 2);
    answering = false;
    std::optional<uint64_t> retriesAtRemoval;
    bool commanded = false;
    bool answeredAgain = false;
    QuietPasses(8000, [&](int) {
        if (!removed)
            return;
        // Out of polling nothing is sent: the relay answers from here on,
        // starting with the retry's first request.
        if (!retriesAtRemoval) {
            retriesAtRemoval = master->getRetriesTotal();
            answering = true;
            return;
        }
        // The retry's first request is on the line, its answer on its way:
        // the command comes now.
        if (!commanded && master->getRetriesTotal() > *retriesAtRemoval) {
            EXPECT_TRUE(master->isRemovedFromPolling());
            commander->AddDigitalOutputCommand(0, 2, false, true, false, 0);
            commanded = true;
        }
        answeredAgain = answeredAgain || (commanded && !master->isRemovedFromPolling());
    });
    ASSERT_TRUE(commanded);
    EXPECT_TRUE(answeredAgain) << "the relay's answer brought it back into polling";
    EXPECT_EQ((std::vector<int>{Database::ResponseExecNack}), responses);
    EXPECT_TRUE(relay.writes.empty()) << relay.writes.front();
}

// The time broadcaster (link address 255) of a line: its first step reports
// it connected at once; it broadcasts the time every ten seconds and has a
// short turn every second, both announced; everything else is quiet.
TEST_F(SpaBusStepDeadline, TimeBroadcasterWakesOnlyForItsBroadcasts)
{
    LogCapture log("Field");
    Build("", 255, "", 30, 100);
    EXPECT_EQ(channel.NextStepIn(), StepSchedule::kNow);
    QuietPasses(1);
    EXPECT_TRUE(log.Contains("Connected"));
    const int quiet = QuietPasses(14999);
    EXPECT_EQ(3u, relay.broadcasts.size());
    EXPECT_GT(quiet, 14800);
}

// Two relays on one line, one of them silent: the channel steps one relay at
// a time, so the other's timers wait for its turn; the silent one's
// timeouts, its removal and return, and the answering one's polls are all
// announced, and the waits for an answer and for the delay stay quiet.
TEST_F(SpaBusStepDeadline, TwoRelaysOnOneLineTakeTurnsInAnnouncedSteps)
{
    BuildRelay(30, 100);
    SpaBusMasterProtocol& silent = AddRelay(6, 30, 100);
    Polling(*master, 2, 2);
    Polling(silent, 2, 2);
    const int quiet = QuietPasses(10000);
    EXPECT_EQ(0u, master->getTimeoutsTotal());
    EXPECT_GE(silent.getTimeoutsTotal(), 3u);
    EXPECT_TRUE(silent.isRemovedFromPolling() || silent.getRetriesTotal() > 0);
    EXPECT_GE(requests, 100);
    EXPECT_GT(quiet, 6500);
}

} // namespace
} // namespace kavex::test::spabus
