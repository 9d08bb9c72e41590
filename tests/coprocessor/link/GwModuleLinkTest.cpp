// Whole exchanges of the co-processor link with the simulated co-processor
// on a pseudo-terminal line.
#include <chrono>
#include <thread>

#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include "Invariant.h"
#include "LogCapture.h"
#include "Wait.h"
#include "coprocessor/link/LinkTestSupport.h"

namespace kavex::test::link {
namespace {

using Link = LinkFixture;

const Bytes Ack = DspSimulator::Frame(0, 0, GwPacket::FCODE_ACK, 0);

// Exchanges until the link has nothing queued and no output pending, then
// reads away the commander's responses so far.
void SettleOutputs(LinkFixture& f)
{
    ASSERT_TRUE(f.RunUntil([&] { return f.link->GetQueue().empty() && !f.link->IsDoPending(); }));
    Database::SDigitalOutputResponse response;
    while (f.commander->GetDigitalOutputResponse(response) >= 0) {
    }
}

TEST_F(Link, StartUpResetsTheLinkAsksTheClearSetupStateAndTheTimeThenConfiguresTheCoreOnce)
{
    LogCapture log;
    EXPECT_EQ(ToHex(NextRequest()), "AB 00 58 03");
    Answer(Ack);
    // The next request carries the other toggle bit.
    EXPECT_EQ(ToHex(NextRequest()), "AB 00 09 01 03 B8");
    Answer(DspSimulator::Frame(0, 0, 0, 1, {0x02, 0x00}));
    EXPECT_TRUE(link->IsClearSetupPolled());
    EXPECT_EQ(core->configureCalls, 0);
    EXPECT_EQ(ToHex(NextRequest()), "AB 00 08 01 05 B9");
    const auto now = protocol::Qv7::UniversalNow();
    Answer(DspSimulator::Frame(0, 0, 0, 0, DspSimulator::TimeItem(now, 1)));
    EXPECT_EQ(core->configureCalls, 1);
    EXPECT_TRUE(link->IsCoreConfigured());
    EXPECT_TRUE(link->isInitialized());
    ASSERT_EQ(core->timeSyncs.size(), 1u);
    EXPECT_EQ(core->timeSyncs[0].time, now);
    EXPECT_EQ(core->timeSyncs[0].source, "RTC");
    EXPECT_FALSE(core->timeSyncs[0].noForwarding);
    EXPECT_TRUE(log.Contains("Initial time received"));

    // The configuration follows; later time answers and polls configure nothing again.
    ASSERT_TRUE(RunUntil([&] { return link->GetQueue().empty(); }));
    clock.AdvanceMs(400);  // the clock poll is due again
    ASSERT_TRUE(RunUntil([&] { return link->GetTxCount() > 100; }));
    EXPECT_EQ(core->configureCalls, 1);
    EXPECT_EQ(core->timeSyncs.size(), 1u);
}

TEST_F(Link, TheClearSetupAnswerAfterTheFirstTimeConfiguresAtOnce)
{
    ASSERT_EQ(ToHex(NextRequest()), "AB 00 58 03");
    Answer(Ack);
    ASSERT_EQ(Strip(NextRequest()), "AB 00 08 01 03");
    // The answer carries a time item before the clear-setup state.
    Bytes items = DspSimulator::TimeItem(protocol::Qv7::UniversalNow());
    items.push_back(0x02);
    items.push_back(0x00);
    Answer(DspSimulator::Frame(0, 0, 0, 1, items));
    EXPECT_TRUE(link->IsTimeReceived());
    EXPECT_TRUE(link->IsClearSetupPolled());
    EXPECT_EQ(core->configureCalls, 1);
    // No clock poll was queued: a time has been received.
    for (const GwPacket& queued : link->GetQueue())
        EXPECT_NE(queued.GetKind(), GwPacket::PACKET_POLL_TIME_INV);
}

TEST_F(Link, BeforeTheStartUpIsCompleteTheCycleOnlyPolls)
{
    ASSERT_EQ(ToHex(NextRequest()), "AB 00 58 03");
    Answer(Ack);
    ASSERT_EQ(Strip(NextRequest()), "AB 00 08 01 03");
    Answer(DspSimulator::Frame(0, 0, GwPacket::FCODE_ACK, 1));
    link->requestTimeSync();
    link->RefreshAllValues();
    for (int i = 0; i < 3; ++i) {
        const Bytes poll = NextRequest();
        EXPECT_EQ(Strip(poll), "AB 00 48");
        Answer(DspSimulator::Frame(0, 0, GwPacket::FCODE_ACK, poll[2] & 1));
    }
    EXPECT_FALSE(link->IsClearSetupPolled());
    EXPECT_EQ(core->configureCalls, 0);
}

// The start-up up to the first poll, the clear-setup question answered with
// an acknowledgement only; the poll's frame.
class StartUpLink : public LinkFixture {
protected:
    Bytes PollAfterAnAcknowledgedQuestion()
    {
        EXPECT_EQ(ToHex(NextRequest()), "AB 00 58 03");
        Answer(Ack);
        EXPECT_EQ(Strip(NextRequest()), "AB 00 08 01 03");
        Answer(DspSimulator::Frame(0, 0, GwPacket::FCODE_ACK, 1));
        return NextRequest();
    }
};

// The clear-setup question answered with an acknowledgement only, the state
// "not pressed" coming with a poll answer instead: the start-up goes on to
// the clock and configures the core.
TEST_F(StartUpLink, TheStartUpCompletesWhenTheClearSetupStateComesInAPollAnswer)
{
    const Bytes poll = PollAfterAnAcknowledgedQuestion();
    ASSERT_EQ(Strip(poll), "AB 00 48");
    Answer(DspSimulator::Frame(0, 0, 0, poll[2] & 1, {0x02, 0x00}));
    EXPECT_TRUE(link->IsClearSetupPolled());
    EXPECT_EQ(Strip(NextRequest()), "AB 00 08 01 05");
    Answer(DspSimulator::Frame(0, 0, 0, 1, DspSimulator::TimeItem(protocol::Qv7::UniversalNow(), 1)));
    EXPECT_EQ(core->configureCalls, 1);
    EXPECT_TRUE(link->IsCoreConfigured());
}

// A pressed button outside the answer to the question clears nothing; the
// question is asked again, and its own answer is acted on.
TEST_F(StartUpLink, APressedButtonInAPollAnswerDuringTheStartUpAsksTheQuestionAgain)
{
    const Bytes poll = PollAfterAnAcknowledgedQuestion();
    ASSERT_EQ(Strip(poll), "AB 00 48");
    Answer(DspSimulator::Frame(0, 0, 0, poll[2] & 1, {0x02, 0x01}));
    EXPECT_EQ(core->clearSetupCalls, 0);
    EXPECT_FALSE(link->IsClearSetupPolled());
    const Bytes question = NextRequest();
    EXPECT_EQ(Strip(question), "AB 00 08 01 03");
    Answer(DspSimulator::Frame(0, 0, 0, question[2] & 1, {0x02, 0x01}));
    EXPECT_EQ(core->clearSetupCalls, 1);
}

TEST_F(Link, ClearSetupIsTakenOnlyInAnswerToItsOwnQuestion)
{
    StartUp();
    // A pressed button reported in an ordinary poll answer does nothing.
    pollAnswers.push_back({0, 0, {0x02, 0x01}});
    ASSERT_TRUE(RunUntil([&] { return pollAnswers.empty(); }));
    EXPECT_EQ(core->clearSetupCalls, 0);
}

TEST_F(Link, APressedClearSetupButtonClearsTheSetupAndResetsTheCoprocessor)
{
    ASSERT_EQ(ToHex(NextRequest()), "AB 00 58 03");
    Answer(Ack);
    ASSERT_EQ(Strip(NextRequest()), "AB 00 08 01 03");
    Answer(DspSimulator::Frame(0, 0, 0, 1, {0x02, 0x01}));
    EXPECT_EQ(core->clearSetupCalls, 1);
    // The co-processor reset, and no clock poll.
    EXPECT_EQ(Strip(NextRequest()), "AB 00 08 01 04");
}

TEST_F(Link, ATimeTheCoprocessorCallsInvalidNeverSetsTheClock)
{
    ASSERT_EQ(ToHex(NextRequest()), "AB 00 58 03");
    Answer(Ack);
    ASSERT_EQ(Strip(NextRequest()), "AB 00 08 01 03");
    Answer(DspSimulator::Frame(0, 0, 0, 1, {0x02, 0x00}));
    ASSERT_EQ(Strip(NextRequest()), "AB 00 08 01 05");
    Answer(DspSimulator::Frame(0, 0, 0, 0, DspSimulator::TimeItem(protocol::Qv7::UniversalNow(), 0)));
    EXPECT_TRUE(core->timeSyncs.empty());
    EXPECT_TRUE(clock.SetTimeCalls().empty());
    // It still completes the start-up.
    EXPECT_TRUE(link->IsTimeReceived());
    EXPECT_EQ(core->configureCalls, 1);
}

// The milliseconds of a time item run up to 59,999: that is the last
// millisecond of the minute; 60,000 is no time, and the start-up goes on
// without one.
class TimeItemLink : public LinkFixture {
protected:
    // The start-up's clock answer with the milliseconds given.
    void AnswerTheClockWith(unsigned ms)
    {
        ASSERT_EQ(ToHex(NextRequest()), "AB 00 58 03");
        Answer(Ack);
        ASSERT_EQ(Strip(NextRequest()), "AB 00 08 01 03");
        Answer(DspSimulator::Frame(0, 0, 0, 1, {0x02, 0x00}));
        ASSERT_EQ(Strip(NextRequest()), "AB 00 08 01 05");
        // 2026-05-06 10:20, code 0x06 with "valid".
        Answer(DspSimulator::Frame(0, 0, 0, 0, {0x06, static_cast<uint8_t>(ms & 0xFF), static_cast<uint8_t>(ms >> 8),
                                                20, 10, 6, 5, 26, 1}));
    }
};

TEST_F(TimeItemLink, TheLastMillisecondOfAMinuteIsATime)
{
    AnswerTheClockWith(59999);
    ASSERT_EQ(core->timeSyncs.size(), 1u);
    EXPECT_EQ(core->timeSyncs[0].time, boost::posix_time::ptime(boost::gregorian::date(2026, 5, 6),
                                                                boost::posix_time::time_duration(10, 20, 59) +
                                                                    boost::posix_time::milliseconds(999)));
}

TEST_F(TimeItemLink, SixtyThousandMillisecondsAreNoTime)
{
    LogCapture log;
    AnswerTheClockWith(60000);
    EXPECT_TRUE(core->timeSyncs.empty());
    EXPECT_TRUE(log.Contains("GPS time error,time of day out of range"));
    EXPECT_EQ(core->configureCalls, 1);
}

TEST_F(Link, AnOldCoprocessorFallsBackToThePlainClockPoll)
{
    ASSERT_EQ(ToHex(NextRequest()), "AB 00 58 03");
    Answer(Ack);
    ASSERT_EQ(Strip(NextRequest()), "AB 00 08 01 03");
    Answer(DspSimulator::Frame(0, 0, 0, 1, {0x02, 0x00}));
    ASSERT_EQ(Strip(NextRequest()), "AB 00 08 01 05");
    Answer(DspSimulator::Frame(0, 0, GwPacket::FCODE_UNSUPPORTED, 0));
    EXPECT_TRUE(TempDir::Exists(tree.Data("errors/dsp-software-version-old")));
    EXPECT_EQ(link->GetPollTimeKind(), GwPacket::PACKET_POLL_TIME);
    EXPECT_EQ(Strip(NextRequest()), "AB 00 08 01 01");
}

TEST_F(Link, AnAnswerSplitOverTwoStepsIsAssembled)
{
    ASSERT_EQ(ToHex(NextRequest()), "AB 00 58 03");
    dsp.Send({0xAB, 0x00, 0x80});
    for (int i = 0; i < 5; ++i)
        Pass();
    EXPECT_EQ(link->GetLinkState(), GwModule::LINK_WAITING);
    Answer({0x2B});
    EXPECT_EQ(link->GetRxCount(), 1u);
    EXPECT_EQ(Strip(NextRequest()), "AB 00 08 01 03");
}

TEST_F(Link, StrayBytesBeforeAnAnswerAreSkipped)
{
    ASSERT_EQ(ToHex(NextRequest()), "AB 00 58 03");
    Answer({0x17, 0x55, 0xAB, 0x00, 0x80, 0x2B});
    EXPECT_EQ(link->GetRxCount(), 1u);
    EXPECT_EQ(link->GetDropCount(), 0u);
}

TEST_F(Link, ASilentCoprocessorCountsTimeoutsAndTheRequestIsWrittenAgain)
{
    const Bytes first = NextRequest();
    ASSERT_EQ(ToHex(first), "AB 00 58 03");
    for (int i = 0; i < 5; ++i)
        Pass();
    EXPECT_EQ(link->getTimeoutCounter(), 0u);
    clock.AdvanceMs(1001);
    const Bytes again = NextRequest();
    EXPECT_EQ(link->getTimeoutCounter(), 1u);
    EXPECT_EQ(ToHex(again), ToHex(first));  // same toggle bit
}

TEST_F(Link, ANoisyLineStillCountsTimeouts)
{
    const Bytes first = NextRequest();
    ASSERT_EQ(ToHex(first), "AB 00 58 03");
    // Noise keeps the byte timeout from expiring; the answer timeout counts.
    for (int i = 0; i < 12; ++i) {
        dsp.SendRaw("\x55\x13");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        clock.AdvanceMs(100);
        Pass();
    }
    EXPECT_EQ(link->getTimeoutCounter(), 1u);
    EXPECT_EQ(ToHex(NextRequest()), ToHex(first));
}

TEST_F(Link, ACoprocessorThatNeverAnswersConfiguresTheCoreWhenTheLinkIsRemovedFromPolling)
{
    LogCapture log;
    for (int i = 0; i < 5; ++i) {
        ASSERT_FALSE(NextRequest().empty());
        clock.AdvanceMs(1001);
    }
    for (int i = 0; i < 3; ++i)
        Pass();
    EXPECT_EQ(core->configureCalls, 1);
    EXPECT_TRUE(link->IsCoreConfigured());
    // That time the link stays in polling.
    EXPECT_FALSE(log.Contains("Remove from polling"));
}

TEST_F(Link, DroppedFramesResetTheLinkAtTenAndAskForOneRebootAfterFifteen)
{
    StartUp();
    LogCapture log;
    ASSERT_FALSE(NextRequest().empty());
    // The co-processor echoes the gateway's own poll: direction bit 1.
    const Bytes echo = Hex("AB 00 48 F3");
    for (uint32_t n = 1; n <= 17; ++n) {
        dsp.Send(echo);
        ASSERT_TRUE(WaitUntil([&] {
            Pass();
            return link->GetDropCount() == n;
        })) << n;
        if (n == 10) {
            EXPECT_TRUE(link->isResetCommunication());
        }
        if (n == 15) {
            EXPECT_TRUE(core->restarts.empty());
        }
    }
    EXPECT_EQ(core->restarts, std::vector<uint32_t>{100});
    EXPECT_EQ(link->GetLinkState(), GwModule::LINK_WAITING);
    EXPECT_TRUE(log.Contains("Packet dropped, size: 4 AB 00 48 F3"));

    // The right answer ends the run; once the queue is empty the link resets.
    Answer(DspSimulator::Frame(0, 0, GwPacket::FCODE_ACK, 0));
    EXPECT_EQ(link->GetDropsInRow(), 0u);
    ASSERT_TRUE(RunUntil([&] { return !requests.empty() && Strip(requests.back()) == "AB 00 58"; }));
}

TEST_F(Link, AnswersThatGiveUpTheRequest)
{
    StartUp();
    LogCapture log;
    // NACK: logged, counted, the request is not written again.
    Bytes request = NextRequest();
    Answer(DspSimulator::Frame(0, 0, GwPacket::FCODE_NACK, 0));
    EXPECT_EQ(link->GetNackCount(), 1u);
    EXPECT_TRUE(log.Contains("GwPacket::FCODE_NACK"));
    // An unknown function code.
    request = NextRequest();
    Answer(DspSimulator::Frame(0, 0, 3, 0));
    EXPECT_TRUE(log.Contains("ExtractAndProcces() PP_UNKNOWN_PACKET, send next packet"));
    // A reset request of the co-processor: the link is reset.
    request = NextRequest();
    Answer(DspSimulator::Frame(0, 0, GwPacket::FCODE_RESET_REQUEST, 0));
    EXPECT_EQ(Strip(NextRequest()), "AB 00 58");
    // After a link reset only an acknowledgement is taken.
    dsp.Send(DspSimulator::Frame(0, 0, GwPacket::FCODE_NACK, 0));
    ASSERT_TRUE(WaitUntil([&] {
        Pass();
        return link->GetDropCount() == 1;
    }));
    EXPECT_EQ(link->GetLinkState(), GwModule::LINK_WAITING);
    EXPECT_EQ(link->GetNackCount(), 1u);
    EXPECT_EQ(link->GetDropCount(), 1u);
}

TEST_F(Link, InputsChangingReachTheDatabase)
{
    StartUp();
    // Main board channel 16 (inverted, single point) and module 1 input 1
    // (double point) with a time tag.
    pollAnswers.push_back({8, 0, Hex("64 10 01")});
    pollAnswers.push_back({8, 1, Hex("65 01 02 10 A4 05 08 0F 03 17")});
    ASSERT_TRUE(RunUntil([&] { return pollAnswers.empty(); }));
    Database::SDigitalInput value;
    core->database->getDigitalInputValue(di::MainSingle0, value);
    EXPECT_EQ(value.value, 1);
    EXPECT_TRUE(value.single);
    core->database->getDigitalInputValue(di::Module1In1, value);
    EXPECT_EQ(value.value, 2);
    EXPECT_EQ(value.time, boost::posix_time::time_from_string("2023-03-15 08:05:42"));
}

TEST_F(Link, AnExecuteCommandIsSentConfirmedAndFinished)
{
    StartUp();
    // The command goes out with toggle bit 0.
    ASSERT_TRUE(RunUntil(
        [&] { return !link->isRefreshAllValues() && link->GetTxCount() % 2 == 0 && link->GetQueue().empty(); }));
    commander->AddDigitalOutputCommand(dout::Main0, 2, false, true, false, 0);
    Bytes frame;
    ASSERT_TRUE(RunUntil([&] {
        if (!requests.empty() && (requests.back()[1] >> 4) == 8 && requests.back()[4] == 0x14)
            frame = requests.back();
        return !frame.empty();
    }));
    EXPECT_EQ(ToHex(frame), "AB 80 08 03 14 08 01 53");
    EXPECT_TRUE(link->IsDoPending());
    Database::SDigitalOutputResponse response;
    ASSERT_EQ(commander->GetDigitalOutputResponse(response), static_cast<int32_t>(dout::Main0));
    EXPECT_EQ(response.responseType, Database::ResponseExecOk);

    // A second command waits until the co-processor reports the first finished.
    commander->AddDigitalOutputCommand(dout::Main1, 1, false, true, false, 0);
    RunUntil([&] { return false; }, 5);
    EXPECT_EQ(commander->GetDigitalOutputResponse(response), -1);
    pollAnswers.push_back({8, 0, Hex("79 09")});
    ASSERT_TRUE(RunUntil([&] { return !link->IsDoPending(); }));
    ASSERT_EQ(commander->GetDigitalOutputResponse(response), static_cast<int32_t>(dout::Main0));
    EXPECT_EQ(response.responseType, Database::ResponseExecDoneOk);
    EXPECT_EQ(response.value, 2);
    ASSERT_TRUE(RunUntil([&] { return commander->hasDigitalOutputResponse(); }));
    ASSERT_EQ(commander->GetDigitalOutputResponse(response), static_cast<int32_t>(dout::Main1));
    EXPECT_EQ(response.responseType, Database::ResponseExecOk);
}

// An output whose output-finished item never comes is given up after its
// pulse and the margin: answered as not carried out, and the next command
// goes out.
TEST_F(Link, AnOutputNeverReportedFinishedIsGivenUpAndTheNextCommandGoes)
{
    StartUp();
    ASSERT_TRUE(RunUntil(
        [&] { return !link->isRefreshAllValues() && link->GetTxCount() % 2 == 0 && link->GetQueue().empty(); }));
    LogCapture log;
    commander->AddDigitalOutputCommand(dout::Main0, 2, false, true, false, 0);
    ASSERT_TRUE(RunUntil([&] { return link->IsDoPending(); }));
    Database::SDigitalOutputResponse response;
    ASSERT_EQ(commander->GetDigitalOutputResponse(response), static_cast<int32_t>(dout::Main0));
    EXPECT_EQ(response.responseType, Database::ResponseExecOk);
    commander->AddDigitalOutputCommand(dout::Main1, 1, false, true, false, 0);
    RunUntil([&] { return false; }, 5);
    EXPECT_TRUE(link->IsDoPending());
    EXPECT_FALSE(commander->hasDigitalOutputResponse());

    const uint32_t pulse = link->FindDoConf(dout::Main0).mPulseLength;
    clock.AdvanceMs(pulse + GwModule::OutputFinishedMarginMs - 100);
    RunUntil([&] { return false; }, 3);
    EXPECT_TRUE(link->IsDoPending());
    clock.AdvanceMs(200);
    ASSERT_TRUE(RunUntil([&] { return commander->hasDigitalOutputResponse(); }));
    ASSERT_EQ(commander->GetDigitalOutputResponse(response), static_cast<int32_t>(dout::Main0));
    EXPECT_EQ(response.responseType, Database::ResponseExecDoneNack);
    EXPECT_TRUE(log.Contains("DO 0 not reported finished, command given up"));
    ASSERT_TRUE(RunUntil([&] { return commander->hasDigitalOutputResponse(); }));
    ASSERT_EQ(commander->GetDigitalOutputResponse(response), static_cast<int32_t>(dout::Main1));
    EXPECT_EQ(response.responseType, Database::ResponseExecOk);
}

// Two outputs commanded one right after the other, as a centre's commands
// reach the database: the first's execute goes out, the co-processor reports
// it finished, then the second's execute goes out and is reported finished.
// Each command is answered with the state it commanded: confirmed when its
// execute is written, terminated when its output-finished item comes; the
// second waits on the wire for the first's item, never longer.
TEST_F(Link, OutputsCommandedOneAfterTheOtherAreEachWrittenFinishedAndAnswered)
{
    enum class Finish { InTheNextPoll, InTheExecuteAnswer, AfterThreePolls };
    struct Case {
        const char* name;
        uint32_t output[2];
        uint8_t state[2];
        bool selectFirst;  // select before operate, each execute after its select's confirmation
        Finish finish;
    } cases[] = {
        {"main board, next poll", {dout::Main0, dout::Main1}, {2, 1}, false, Finish::InTheNextPoll},
        {"module then main board, execute answer", {dout::Module1Out0, dout::Main0}, {2, 2}, false,
         Finish::InTheExecuteAnswer},
        {"main board then module, after a pulse", {dout::Main1, dout::Module1Out0}, {1, 2}, false,
         Finish::AfterThreePolls},
        {"select before operate", {dout::Module1Out0, dout::Main1}, {1, 2}, true, Finish::AfterThreePolls},
    };
    // The output command as written (toggle bit and sum left out):
    // module, channel, state - 1.
    const std::map<uint32_t, std::string> written{{dout::Main0, "AB 80 08 03 14 08 0"},
                                                   {dout::Main1, "AB 80 08 03 14 0A 0"},
                                                   {dout::Module1Out0, "AB 81 08 03 14 00 0"}};
    StartUp();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(SettleOutputs(*this));
        Database::SDigitalOutputResponse response;
        for (int k = 0; k < 2; ++k)
            commander->AddDigitalOutputCommand(c.output[k], c.state[k], c.selectFirst, true, false, 0);

        std::vector<std::string> executes;        // as written, in order
        std::map<uint32_t, std::vector<std::string>> answers;  // per output: type/state
        int finishedSent = 0;                     // output-finished items the co-processor sent
        std::vector<int> finishedBeforeExecute;   // of each execute: items sent before it
        std::deque<std::pair<int, Bytes>> finishes;  // polls to wait, then the item (module, byte)
        auto readAnswers = [&] {
            for (int32_t number; (number = commander->GetDigitalOutputResponse(response)) >= 0;) {
                const uint32_t output = static_cast<uint32_t>(number);
                answers[output].push_back(std::to_string(response.responseType) + "/" +
                                          std::to_string(response.value));
                if (c.selectFirst && response.responseType == Database::ResponseSelectOk)
                    for (int k = 0; k < 2; ++k)
                        if (c.output[k] == output)
                            commander->AddDigitalOutputCommand(output, c.state[k], false, true, false, 0);
            }
        };
        for (int exchange = 0; exchange < 60 && finishedSent < 2; ++exchange) {
            readAnswers();
            const Bytes request = NextRequest();
            ASSERT_FALSE(request.empty());
            Bytes answer = DefaultAnswer(request);
            const int toggle = request[2] & 1;
            if ((request[1] >> 4) == 8 && request.size() == 8 && request[4] == 0x14) {
                executes.push_back(Strip(request));
                finishedBeforeExecute.push_back(finishedSent);
                const Bytes item{static_cast<uint8_t>(request[1] & 0x0F), static_cast<uint8_t>(request[5] | request[6])};
                if (c.finish == Finish::InTheExecuteAnswer) {
                    answer = DspSimulator::Frame(8, item[0], 0, toggle, {0x79, item[1]});
                    ++finishedSent;
                } else {
                    finishes.push_back({c.finish == Finish::AfterThreePolls ? 3 : 0, item});
                }
            } else if ((request[2] >> 4) == GwPacket::FCODE_POLL && !finishes.empty() && finishes.front().first-- == 0) {
                const Bytes item = finishes.front().second;
                finishes.pop_front();
                answer = DspSimulator::Frame(8, item[0], 0, toggle, {0x79, item[1]});
                ++finishedSent;
            }
            Answer(answer);
        }
        // A few more exchanges: nothing more is written or answered.
        RunUntil([] { return false; }, 6);
        readAnswers();

        ASSERT_EQ(executes.size(), 2u) << ::testing::PrintToString(executes);
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(executes[k], written.at(c.output[k]) + std::to_string(c.state[k] - 1));
            // The second goes out once the first is reported finished.
            EXPECT_EQ(finishedBeforeExecute[k], k);
            const std::string state = std::to_string(c.state[k]);
            std::vector<std::string> expected;
            if (c.selectFirst)
                expected.push_back(std::to_string(Database::ResponseSelectOk) + "/" + state);
            expected.push_back(std::to_string(Database::ResponseExecOk) + "/" + state);
            expected.push_back(std::to_string(Database::ResponseExecDoneOk) + "/" + state);
            KAVEX_INVARIANT(EXPECT_EQ(answers[c.output[k]], expected))
                << "output " << c.output[k] << ": each command written once, confirmed and terminated once";
        }
        EXPECT_FALSE(link->IsDoPending());
    }
}

// The answer carrying an output-finished item is on the line before the
// step that takes it, and that step may run after the answer timeout (a
// busy main tick, a fake module's pace): the answer came in time and is
// taken with its item. Two outputs commanded one right after the other: the
// first's execute, its output-finished item, the second's execute, each
// command answered with the state it commanded.
TEST_F(Link, AnOutputFinishedItemReadByALateStepStillFreesTheNextOutputCommand)
{
    const struct Case {
        const char* name;
        uint32_t stepLateMs;  // how long after the answer came the step runs
    } cases[] = {
        {"step at once", 0},
        {"step after the answer timeout", GwModule::PacketTimeoutMs + 50},
    };
    const uint32_t output[2] = {dout::Module1Out0, dout::Main1};
    const uint8_t state[2] = {2, 1};
    StartUp();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(SettleOutputs(*this));
        Database::SDigitalOutputResponse response;
        const uint32_t timeouts = link->getTimeoutCounter();
        for (int k = 0; k < 2; ++k)
            commander->AddDigitalOutputCommand(output[k], state[k], false, true, false, 0);

        std::vector<std::string> executes;  // as written, toggle bit and sum left out
        std::map<uint32_t, std::vector<std::string>> answers;  // per output: type/state
        Bytes finished;  // the item for the next poll's answer: module, output byte
        int finishedTaken = 0;
        std::vector<int> finishedBeforeExecute;
        for (int exchange = 0; exchange < 60 && finishedTaken < 2; ++exchange) {
            const Bytes request = NextRequest();
            ASSERT_FALSE(request.empty());
            const int toggle = request[2] & 1;
            if ((request[1] >> 4) == 8 && request.size() == 8 && request[4] == 0x14) {
                executes.push_back(Strip(request));
                finishedBeforeExecute.push_back(finishedTaken);
                finished = {static_cast<uint8_t>(request[1] & 0x0F), static_cast<uint8_t>(request[5] | request[6])};
            } else if ((request[2] >> 4) == GwPacket::FCODE_POLL && !finished.empty()) {
                const Bytes answer = DspSimulator::Frame(8, finished[0], 0, toggle, {0x79, finished[1]});
                finished.clear();
                dsp.Send(answer);
                // The whole answer waits on the line before the step runs.
                ASSERT_TRUE(WaitUntil([&] {
                    int waiting = 0;
                    return ::ioctl(pty.Slave(), FIONREAD, &waiting) == 0 &&
                           waiting >= static_cast<int>(answer.size());
                }));
                clock.AdvanceMs(c.stepLateMs);
                ASSERT_TRUE(WaitUntil([&] {
                    Pass();
                    return link->GetLinkState() == GwModule::LINK_READY;
                }));
                if (!link->IsDoPending())
                    ++finishedTaken;
                continue;
            }
            Answer(DefaultAnswer(request));
        }
        RunUntil([] { return false; }, 4);
        for (int32_t number; (number = commander->GetDigitalOutputResponse(response)) >= 0;)
            answers[static_cast<uint32_t>(number)].push_back(std::to_string(response.responseType) + "/" +
                                                             std::to_string(response.value));

        ASSERT_EQ(executes.size(), 2u) << ::testing::PrintToString(executes);
        EXPECT_EQ(executes[0], "AB 81 08 03 14 00 01");
        EXPECT_EQ(executes[1], "AB 80 08 03 14 0A 00");
        for (int k = 0; k < 2; ++k) {
            // Each execute goes out once the one before is reported finished.
            EXPECT_EQ(finishedBeforeExecute[k], k);
            const std::string commanded = std::to_string(state[k]);
            const std::vector<std::string> expected{std::to_string(Database::ResponseExecOk) + "/" + commanded,
                                                    std::to_string(Database::ResponseExecDoneOk) + "/" + commanded};
            KAVEX_INVARIANT(EXPECT_EQ(answers[output[k]], expected))
                << "output " << output[k] << ": confirmed and terminated once, with the state commanded";
        }
        // The answers came in time: no timeout counted, no request written again.
        EXPECT_EQ(link->getTimeoutCounter(), timeouts);
        EXPECT_FALSE(link->IsDoPending());
    }
}

TEST_F(Link, TunnelledPortBytesGoBothWays)
{
    StartUp();
    auto& port2 = static_cast<MemoryPort&>(*core->ports[2]);
    pollAnswers.push_back({1, 0, Hex("11 03 41 42 43 17 02 01 02 10 00")});
    ASSERT_TRUE(RunUntil([&] { return pollAnswers.empty(); }));
    EXPECT_EQ(port2.Received(), "ABC");

    port2.ToSend("xyz");
    ASSERT_TRUE(RunUntil([&] { return !requests.empty() && (requests.back()[1] >> 4) == 1; }));
    EXPECT_EQ(Strip(requests.back()), "AB 10 08 05 01 03 78 79 7A");
}

} // namespace
} // namespace kavex::test::link
