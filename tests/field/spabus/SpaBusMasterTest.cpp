// The SPA-Bus master's setup, polling cycle, value and event reading,
// commands and time broadcast, on a memory line driven step by step with a
// fake clock; the relay's replies are written from the frame rules.
#include <iterator>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "LogCapture.h"
#include "SpaBusTestSupport.h"

namespace kavex::test::spabus {
namespace {

using boost::posix_time::time_from_string;

using SpaBusSetup = MasterFixture;

TEST_F(SpaBusSetup, ObjectListTablesAndOrder)
{
    LogCapture log("Field");
    links.addDigitalInput(AddDi(1, 'I'), 5, 0, "");
    links.addDigitalInput(AddDi(1, 'S'), 3, 0, "");
    links.addDigitalInput(AddDi(9, 'S'), 1, 0, "");
    links.addDigitalInput(AddDi(10, 'S'), 1, 0, "");
    links.addDigitalInput(AddDi(4, 'I', 1, 2), 7, 0, "");
    links.addAnalogInput(AddAi(2, 'O'), 1, 0, 0.0f, 200.0f, "");
    links.addCounterInput(AddCn(3, 'C'), 2, 0, "");
    links.addDigitalOutput(AddDo(1, 'O'), 1, 0, false, false, "");
    links.addDigitalOutput(AddDo(2, 'O'), 0, 0, false, false, "");
    links.addDigitalOutput(AddDo(3, 'O'), 5, 0, false, false, "");
    Build(CodesXml() + CodesXml("64", "64", "64", "64", "dataType='I-DB'") +
              CodesXml("64", "64", "64", "64", "dataType='S-FB'") + DiXml("onEvent='12-3' offEvent='7' medEvent='8' errorEvent='9' dataType='S'") +
              CodesXml("64", "64", "64", "5") + "<Object Type='DO'><Address>1</Address></Object>"
              "<Object Type='DO'><Address>7/3</Address></Object><Object Type='DO'><Address>1/2/3</Address></Object>",
          5, "SubVersion='10'");

    const auto& objects = master->GetSlave().objects;
    std::vector<std::string> order;
    for (const SpaBusObject& object : objects)
        order.push_back(object.category + "/" + object.channel + "/" + object.dataNumber);
    EXPECT_EQ((std::vector<std::string>{"C/3/2", "I/1/3", "I/1/5", "I/4/7", "O/2/1", "S/9/1", "S/10/1"}), order);
    EXPECT_TRUE(objects[1].doublePoint);
    EXPECT_TRUE(objects[5].fallback);
    EXPECT_TRUE(log.ContainsFragment("Fallback Object: <Object Type=\"DI\">"));
    EXPECT_EQ("S", objects[6].category);
    // Code mode: ON and OFF from the object record, 64 and above none.
    EXPECT_EQ("1", objects[3].onEvent);
    EXPECT_EQ("2", objects[3].offEvent);
    EXPECT_EQ("", objects[3].medEvent);
    EXPECT_EQ("5", objects[3].errorEvent);
    EXPECT_TRUE(master->spabus_isPolled(2));
    EXPECT_FALSE(master->spabus_isPolled(3));
    // Pair mode: a plain number pairs with the object's own channel.
    const uint32_t paired = objects[6].objectIndex;
    EXPECT_EQ(SpaBusMasterProtocol::EventPair(12, 3), master->GetPairTable(0).at(paired));
    EXPECT_EQ(SpaBusMasterProtocol::EventPair(7, 10), master->GetPairTable(1).at(paired));
    EXPECT_EQ(SpaBusMasterProtocol::EventPair(9, 10), master->GetPairTable(3).at(paired));
    EXPECT_FALSE(master->spabus_isPolled(6));
    EXPECT_EQ(10u, master->GetSubVersion());
    // A DO address that is neither a number nor a pair is logged and left out.
    EXPECT_EQ(2u, master->GetDoTable().size());
    EXPECT_EQ(SpaBusMasterProtocol::EventPair(7, 3), master->GetDoOnOffTable().at(1));
    EXPECT_TRUE(log.Contains("FATAL ERROR: Command address value invalid: 1/2/3"));
    EXPECT_TRUE(log.Contains("SPA-Bus slave 5 with 7 objects init done"));
}

TEST_F(SpaBusSetup, MalformedEventPairFailsConstruction)
{
    links.addDigitalInput(AddDi(1, 'I'), 1, 0, "");
    EXPECT_ANY_THROW(Build(DiXml("onEvent='12-' offEvent='1' medEvent='2' errorEvent='3'")));
}

// An input read by value only names no event: it is read in every cycle.
// One set by events names only the events it has, each as code and
// channel; the events it does not name set nothing.
TEST_F(SpaBusSetup, InputsNameOnlyTheEventsTheyHave)
{
    links.addDigitalInput(AddDi(2, 'I'), 1, 0, "");
    links.addDigitalInput(AddDi(3, 'I'), 1, 0, "");
    Build(DiXml("dataType='I-SP'") + DiXml("dataType='O-DB' offEvent='2-3'"));
    const auto& objects = master->GetSlave().objects;
    ASSERT_EQ(2u, objects.size());
    EXPECT_TRUE(master->spabus_isPolled(0));
    EXPECT_EQ("O", objects[1].category);
    EXPECT_TRUE(objects[1].doublePoint);
    EXPECT_EQ(1u, master->GetPairTable(1).size());
    EXPECT_EQ(SpaBusMasterProtocol::EventPair(2, 3), master->GetPairTable(1).begin()->second);
    EXPECT_TRUE(master->GetPairTable(0).empty());
    EXPECT_TRUE(master->spabus_isPolled(1));
}

using SpaBusPolling = MasterFixture;

TEST_F(SpaBusPolling, GiReadsEveryObjectThenOnlyPolledOnes)
{
    for (uint32_t n = 1; n <= 3; ++n)
        links.addDigitalInput(AddDi(1, 'I'), n, 0, "");
    links.addDigitalInput(AddDi(1, 'I', 1, 2), 4, 0, "");  // event-driven: read in a GI only
    Build(CodesXml() + CodesXml() + CodesXml() + CodesXml(), 5, "", 0, 100);
    // The first step starts with the event drain: nothing has failed, so
    // no timeout (and no link failure) is reported.
    EXPECT_EQ(0, Step());
    ThroughFirstDrain();
    EXPECT_EQ(">5R1I1/4:" + RelaySum(">5R1I1/4:") + "\r", Exchange("<5D:1/0/1/1:"));
    EXPECT_EQ(1, StepToResult());
    EXPECT_EQ(2, core.Di(0).value);
    EXPECT_EQ(1, core.Di(1).value);
    EXPECT_EQ(2, core.Di(3).value);
    EXPECT_TRUE(core.Di(0).single);
    // End of the cycle: the event buffer is drained, then only the polled
    // objects are read.
    EXPECT_EQ(">5R0L:1F\r", Exchange("<5D::"));
    EXPECT_EQ(1, StepToResult());
    EXPECT_EQ(">5R1I1/3:" + RelaySum(">5R1I1/3:") + "\r", NextRequest());
}

TEST_F(SpaBusPolling, RefreshRestartsTheCycleWithEveryObjectAndSubVersionTenReadsEventsWithoutChannel)
{
    links.addDigitalInput(AddDi(1, 'I'), 1, 0, "");
    links.addDigitalInput(AddDi(1, 'I', 1, 2), 2, 0, "");
    Build(CodesXml() + CodesXml(), 5, "SubVersion='10'");
    Step();
    EXPECT_EQ(">5RL:2F\r", NextRequest());
    Answer("<5D::");
    EXPECT_EQ(">5R1I1/2:" + RelaySum(">5R1I1/2:") + "\r", Exchange("<5D:1/1:"));
    EXPECT_EQ(1, StepToResult());
    EXPECT_EQ(">5RL:2F\r", Exchange("<5D::"));
    EXPECT_EQ(1, StepToResult());
    EXPECT_EQ(">5R1I1:" + RelaySum(">5R1I1:") + "\r", Exchange("<5D:1:"));
    EXPECT_EQ(1, StepToResult());
    // A refresh while the machine drains the events: the next completed
    // exchange starts a cycle that reads every object again.
    EXPECT_EQ(">5RL:2F\r", NextRequest());
    master->RefreshAllValues();
    Answer("<5D::");
    EXPECT_EQ(1, StepToResult());
    EXPECT_EQ(">5R1I1/2:" + RelaySum(">5R1I1/2:") + "\r", NextRequest());
}

TEST_F(SpaBusPolling, ValuesAreConvertedAndUnreadableOnesStoredInvalid)
{
    links.addCounterInput(AddCn(3, 'C'), 1, 0, "");
    links.addCounterInput(AddCn(3, 'C'), 2, 0, "");
    for (uint32_t n = 1; n <= 4; ++n)
        links.addDigitalInput(AddDi(1, 'I'), n, 0, "");
    // The last three: texts strtod would take but no relay sends as a
    // reading, and one beyond a float's range.
    const std::vector<std::pair<float, float>> ranges = {{0, 200}, {0, 200}, {0, 200}, {100, 200}, {0, 0},
                                                         {0, 0},   {0, 200}, {0, 0},   {0, 0}};
    for (uint32_t n = 0; n < ranges.size(); ++n)
        links.addAnalogInput(AddAi(2, 'V'), n + 1, 0, ranges[n].first, ranges[n].second, "");
    LogCapture log("Field");
    Build(CodesXml() + CodesXml("64", "64", "64", "64", "dataType='I-DB'") +
          CodesXml("64", "64", "64", "64", "dataType='I-FB'") + CodesXml());
    Step();
    ThroughFirstDrain();
    EXPECT_EQ(">5R3C1/2:" + RelaySum(">5R3C1/2:") + "\r", Exchange("<5D:123/zz:"));
    EXPECT_EQ(">5R1I1/4:" + RelaySum(">5R1I1/4:") + "\r", Exchange("<5D:1/7/0/x:"));
    EXPECT_EQ(">5R2V1/9:" + RelaySum(">5R2V1/9:") + "\r", Exchange("<5D:50/250/-300/50/50/abc/nan/1e999/0x10:"));
    EXPECT_EQ(1, StepToResult());

    EXPECT_EQ(123, core.Cn(0).value);
    EXPECT_FALSE(core.Cn(0).invalid);
    EXPECT_TRUE(core.Cn(1).invalid);
    EXPECT_EQ(2, core.Di(0).value);
    EXPECT_EQ(3, core.Di(1).value);
    EXPECT_TRUE(log.Contains("DI value sent from slave invalid. Got = 7. Will truncate to intermediate state value 3"));
    EXPECT_EQ(1, core.Di(2).value) << "a fallback input is OFF whatever the value";
    EXPECT_TRUE(core.Di(3).invalid);
    EXPECT_FALSE(core.Di(0).invalid);
    struct Expected {
        float value;
        bool normalized, overflow;
    };
    const std::vector<Expected> expected = {{0.25f, true, false}, {1.0f, true, true},   {-1.0f, true, true},
                                            {0.0f, true, true},   {50.0f, false, false}};
    for (uint32_t i = 0; i < expected.size(); ++i) {
        EXPECT_FLOAT_EQ(expected[i].value, core.Ai(i).value) << i;
        EXPECT_EQ(expected[i].normalized, core.Ai(i).normalized) << i;
        EXPECT_EQ(expected[i].overflow, core.Ai(i).overflow) << i;
        EXPECT_FALSE(core.Ai(i).invalid) << i;
    }
    for (uint32_t i = 5; i < 9; ++i) {
        EXPECT_TRUE(core.Ai(i).invalid) << i;
        EXPECT_EQ(0.0f, core.Ai(i).value) << i;
    }
}

// Single points: 0 OFF, 1 ON, any other number an invalid OFF (a number
// past 255 included, never taken modulo 256). Double points: 0
// intermediate, 1 ON, 2 OFF, 3 faulty; a larger number faulty with an error.
TEST_F(SpaBusPolling, DigitalInputValuesMapToTheirStates)
{
    struct Case {
        uint32_t channel;
        const char* text;
        int state;
        bool invalid;
    } const cases[] = {
        {1, "0", 1, false}, {1, "1", 2, false}, {1, "2", 1, true}, {1, "51", 1, true}, {1, "257", 1, true},
        {2, "0", 0, false}, {2, "1", 2, false}, {2, "2", 1, false}, {2, "3", 3, false}, {2, "7", 3, false},
        {2, "258", 3, false},
    };
    std::string xml;
    std::string values[3];
    uint32_t number[3] = {};
    for (const Case& c : cases) {
        links.addDigitalInput(AddDi(c.channel, 'I'), ++number[c.channel], 0, "");
        xml += c.channel == 2 ? CodesXml("64", "64", "64", "64", "dataType='I-DB'") : CodesXml();
        values[c.channel] += (values[c.channel].empty() ? "" : "/") + std::string(c.text);
    }
    LogCapture log("Field");
    Build(xml);
    Step();
    ThroughFirstDrain();
    EXPECT_EQ(">5R1I1/5:" + RelaySum(">5R1I1/5:") + "\r", Exchange("<5D:" + values[1] + ":"));
    EXPECT_EQ(">5R2I1/6:" + RelaySum(">5R2I1/6:") + "\r", Exchange("<5D:" + values[2] + ":"));
    EXPECT_EQ(1, StepToResult());
    for (uint32_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].state, core.Di(i).value) << cases[i].channel << " " << cases[i].text;
        EXPECT_EQ(cases[i].invalid, core.Di(i).invalid) << cases[i].channel << " " << cases[i].text;
    }
    EXPECT_TRUE(log.Contains("DI value sent from slave invalid. Got = 51. Stored as invalid"));
    EXPECT_TRUE(log.Contains("DI value sent from slave invalid. Got = 258. Will truncate to intermediate state value 3"));
}

// Only the digital inputs served by events are left out of the cycle after
// the GI: analog inputs and counters whose indexes equal those of paired
// digital inputs (indexes count per kind) are read every cycle.
TEST_F(SpaBusPolling, ObjectsSharingAnIndexWithAPairedInputAreStillPolled)
{
    links.addDigitalInput(AddDi(1, 'I'), 1, 0, "");
    links.addDigitalInput(AddDi(1, 'I'), 2, 0, "");
    links.addAnalogInput(AddAi(2, 'V'), 1, 0, 0.0f, 100.0f, "");
    links.addAnalogInput(AddAi(2, 'V'), 2, 0, 0.0f, 100.0f, "");
    links.addCounterInput(AddCn(3, 'C'), 1, 0, "");
    const std::string paired = DiXml("onEvent='12-1' offEvent='13-1' medEvent='64' errorEvent='65'");
    Build(paired + paired);
    Step();
    ThroughFirstDrain();
    EXPECT_EQ(">5R3C1:" + RelaySum(">5R3C1:") + "\r", Exchange("<5D:7:"));
    EXPECT_EQ(">5R1I1/2:" + RelaySum(">5R1I1/2:") + "\r", Exchange("<5D:1/0:"));
    EXPECT_EQ(">5R2V1/2:" + RelaySum(">5R2V1/2:") + "\r", Exchange("<5D:10/20:"));
    EXPECT_EQ(1, StepToResult());
    for (int cycle = 0; cycle < 3; ++cycle) {
        EXPECT_EQ(">5R0L:1F\r", Exchange("<5D::")) << cycle;
        EXPECT_EQ(1, StepToResult());
        EXPECT_EQ(">5R3C1:" + RelaySum(">5R3C1:") + "\r", Exchange("<5D:" + std::to_string(8 + cycle) + ":"))
            << cycle;
        EXPECT_EQ(">5R2V1/2:" + RelaySum(">5R2V1/2:") + "\r", Exchange("<5D:30/40:")) << cycle;
        EXPECT_EQ(1, StepToResult());
        EXPECT_EQ(8 + cycle, core.Cn(0).value);
    }
    EXPECT_FLOAT_EQ(0.3f, core.Ai(0).value);
    EXPECT_FLOAT_EQ(0.4f, core.Ai(1).value);
}

TEST_F(SpaBusPolling, ReplyOfAnotherSlaveIsNotTakenAsOurs)
{
    links.addDigitalInput(AddDi(1, 'I'), 1, 0, "");
    LogCapture log("Field");
    Build(CodesXml());
    Step();
    ThroughFirstDrain();
    EXPECT_EQ(">5R1I1:" + RelaySum(">5R1I1:") + "\r", Exchange("<6D:1:"));
    EXPECT_EQ(0, StepToResult());
    EXPECT_TRUE(log.Contains("SPA-Bus: wrong slave number 6 in reply for slave 5"));
    EXPECT_NE(2, core.Di(0).value);
    EXPECT_EQ(SpaBusMasterProtocol::SPA_WAIT_VALUES, master->GetSlave().state);
    Answer("<5D:1:");
    EXPECT_EQ(1, StepToResult());
    EXPECT_EQ(2, core.Di(0).value);
}

// A reply of this relay that cannot answer the request in progress (a late
// answer to an earlier one) is dropped with one warning for the burst, and
// the request waits on for its own answer within its reply time.
TEST_F(SpaBusPolling, ALateReplyToAnotherRequestIsDroppedAndTheRightOneStored)
{
    struct Case {
        const char* what;
        bool eventRead;  // the request in progress reads the event buffer
        std::vector<std::string> late;
    } const cases[] = {
        {"events to a value read", false, {"<5D:12.345 1E1:"}},
        {"an acknowledgement to a value read", false, {"<5A:"}},
        {"empty data to a value read", false, {"<5D::"}},
        {"two values to a read of one, then an event reply", false, {"<5D:245/3:", "<5D:1.000 0E50:"}},
        {"a value to an event read", true, {"<5D:245:"}},
        {"an acknowledgement to an event read", true, {"<5A:"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MasterBench bench;
        bench.links.addCounterInput(bench.AddCn(3, 'C'), 1, 0, "");
        LogCapture log("Field");
        bench.Build("");
        bench.Step();
        if (!c.eventRead)
            bench.ThroughFirstDrain();
        EXPECT_EQ(c.eventRead ? ">5R0L:1F\r" : ">5R3C1:" + RelaySum(">5R3C1:") + "\r", bench.NextRequest());
        for (const std::string& late : c.late) {
            bench.Answer(late);
            EXPECT_EQ(0, bench.StepToResult());
        }
        EXPECT_EQ(c.eventRead ? SpaBusMasterProtocol::SPA_WAIT_EVENTS : SpaBusMasterProtocol::SPA_WAIT_VALUES,
                  bench.master->GetSlave().state);
        bench.Answer(c.eventRead ? "<5D::" : "<5D:4711:");
        EXPECT_EQ(1, bench.StepToResult());
        if (!c.eventRead) {
            EXPECT_EQ(4711, bench.core.Cn(0).value);
        }
        EXPECT_FALSE(bench.master->GetSlave().clearStatusNeeded);
        EXPECT_FALSE(log.ContainsFragment("unexpected event syntax"));
        std::size_t warnings = 0;
        for (const CapturedLine& line : log.Lines())
            warnings += line.level == "WARN" && line.message.find("SPA-Bus: reply ") == 0;
        EXPECT_EQ(1u, warnings);
    }
}

// Several replies complete in one chunk: the one that answers the read
// (this slave, as many values as asked) counts, whatever follows it.
TEST_F(SpaBusPolling, OfTwoRepliesInOneChunkTheAnswerToTheReadCounts)
{
    struct Case {
        const char* what;
        std::string first, second;
        bool dropped;  // the second reply is dropped with a warning
    } const cases[] = {
        {"a stale reply of this relay behind the answer", "<5D:4711:", "<5D:99:", true},
        {"another slave's reply behind the answer", "<5D:4711:", "<6D:99:", true},
        {"another slave's reply before the answer", "<6D:99:", "<5D:4711:", false},
        {"a reply of two values before the answer", "<5D:99/98:", "<5D:4711:", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MasterBench bench;
        bench.links.addCounterInput(bench.AddCn(3, 'C'), 1, 0, "");
        LogCapture log("Field");
        bench.Build("");
        bench.Step();
        bench.ThroughFirstDrain();
        EXPECT_EQ(">5R3C1:" + RelaySum(">5R3C1:") + "\r", bench.NextRequest());
        bench.line->Receive(RelayReply(c.first) + RelayReply(c.second));
        EXPECT_EQ(1, bench.StepToResult());
        EXPECT_EQ(4711, bench.core.Cn(0).value);
        EXPECT_EQ(c.dropped, log.Contains("SPA-Bus: 1 more replies after the answer to the request dropped"));
    }
}

// A late reply waits in the port when the next read, held back by the
// communication delay, goes out: more bytes than a step takes (512), with a
// complete reply of the new read's value count in the bytes beyond. Those
// bytes answer no request of the new read: the input is emptied as it goes
// out, and only the relay's answer to it is stored.
TEST_F(SpaBusPolling, ALateReplyLongerThanAStepTakesIsDroppedWhenTheDelayedReadGoesOut)
{
    links.addCounterInput(AddCn(3, 'C'), 1, 0, "");
    links.addCounterInput(AddCn(4, 'C'), 1, 0, "");
    Build("", 5, "", 100, 300);
    const auto stepUntilSent = [&] {
        for (int i = 0; i < 500; ++i) {
            Step();
            const std::string sent = line->Sent();
            if (!sent.empty())
                return sent;
        }
        return std::string();
    };
    ASSERT_EQ(">5R0L:1F\r", stepUntilSent());
    Answer("<5D::");
    ASSERT_EQ(">5R3C1:" + RelaySum(">5R3C1:") + "\r", stepUntilSent());
    Answer("<5D:4711:");
    Step();
    ASSERT_EQ(4711, core.Cn(0).value);
    // The read of C4 waits for the delay, 100 ms after the read of C3 went
    // out; the late bytes arrive in the step it goes out.
    for (int i = 0; i < 99; ++i) {
        Step();
        ASSERT_EQ("", line->Sent()) << i;
    }
    const std::string late = RelayReply("<5D:" + std::string(530, '7') + ":") + RelayReply("<5D:99:");
    ASSERT_GT(late.size(), 512u + 20);
    line->Receive(late);
    Step();
    ASSERT_EQ(">5R4C1:" + RelaySum(">5R4C1:") + "\r", line->Sent());
    for (int i = 0; i < 5; ++i)
        Step();
    EXPECT_NE(99, core.Cn(1).value);
    EXPECT_EQ(SpaBusMasterProtocol::SPA_WAIT_VALUES, master->GetSlave().state);
    Answer("<5D:815:");
    Step();
    EXPECT_EQ(815, core.Cn(1).value);
}

// The relay refuses a read (N): its objects are invalid, keeping their
// value, until their next good read.
TEST_F(SpaBusPolling, ARefusedReadMarksItsObjectsInvalidUntilAGoodRead)
{
    links.addCounterInput(AddCn(3, 'C'), 1, 0, "");
    LogCapture log("Field");
    Build("");
    Step();
    ThroughFirstDrain();
    Exchange("<5D:4711:");
    EXPECT_EQ(1, StepToResult());
    EXPECT_EQ(">5R0L:1F\r", Exchange("<5D::"));
    EXPECT_EQ(1, StepToResult());
    for (int cycle = 0; cycle < 2; ++cycle) {
        EXPECT_EQ(">5R3C1:" + RelaySum(">5R3C1:") + "\r", Exchange("<5N:"));
        EXPECT_EQ(1, StepToResult());
        EXPECT_EQ(">5R0L:1F\r", Exchange("<5D::"));
        EXPECT_EQ(1, StepToResult());
    }
    EXPECT_TRUE(core.Cn(0).invalid);
    EXPECT_EQ(4711, core.Cn(0).value);
    std::size_t warnings = 0;
    for (const std::string& message : log.Messages())
        warnings += message == "SPA-Bus: slave 5 channel 3 code C nr 1 invalid: read refused";
    EXPECT_EQ(1u, warnings);
    Exchange("<5D:4712:");
    EXPECT_EQ(1, StepToResult());
    EXPECT_FALSE(core.Cn(0).invalid);
    EXPECT_EQ(4712, core.Cn(0).value);
    EXPECT_TRUE(log.Contains("SPA-Bus: slave 5 channel 3 code C nr 1 read again"));
}

TEST_F(SpaBusPolling, SilentSlaveGetsFiveTriesThenFails)
{
    links.addDigitalInput(AddDi(1, 'I'), 1, 0, "");
    Build(CodesXml());
    Step();
    ThroughFirstDrain();
    const std::string read = ">5R1I1:" + RelaySum(">5R1I1:") + "\r";
    EXPECT_EQ(read, NextRequest());
    for (int retry = 0; retry < 4; ++retry) {
        clock.AdvanceMs(101);
        EXPECT_EQ(read, NextRequest()) << retry;
    }
    clock.AdvanceMs(101);
    EXPECT_EQ(-1, Step());
    // The failure is counted once: the step after it starts the event read.
    EXPECT_EQ(0, Step());
    // Event reading follows; an unanswered 'L' read is tried as 'B'.
    EXPECT_EQ(">5R0L:1F\r", NextRequest());
    for (int retry = 0; retry < 4; ++retry) {
        clock.AdvanceMs(101);
        EXPECT_EQ(">5R0L:1F\r", NextRequest());
    }
    clock.AdvanceMs(101);
    EXPECT_EQ(">5R0B:" + RelaySum(">5R0B:") + "\r", NextRequest());
    EXPECT_TRUE(master->GetSlave().giPending);
}

// 10:20:30 UTC.
class SpaBusEvents : public MasterFixture {
protected:
    SpaBusEvents() : MasterFixture(1767262830) {}
};

TEST_F(SpaBusEvents, EventsCarryTheRelaysTimeAndStatusIsCleared)
{
    links.addDigitalInput(AddDi(1, 'I', 1, 2), 1, 0, "");
    links.addDigitalInput(AddDi(5, 'I'), 2, 0, "");
    LogCapture log("Field");
    Build(CodesXml() + DiXml("onEvent='12-3' offEvent='13-3' medEvent='64' errorEvent='65'"));
    Step();
    EXPECT_EQ(">5R0L:1F\r", NextRequest());
    const std::string events = "12.345 1E1/59.900 3E12/05.000 0E50";
    Answer("<5D:" + events + ":");
    EXPECT_EQ(1, StepToResult());
    EXPECT_EQ(2, core.Di(0).value);
    EXPECT_EQ(time_from_string("2026-01-01 10:20:12.345"), core.Di(0).getTime());
    // Stamped 59.900, read half a minute into the next minute: the minute
    // before, not a minute in the future.
    EXPECT_EQ(2, core.Di(1).value);
    EXPECT_EQ(time_from_string("2026-01-01 10:19:59.900"), core.Di(1).getTime());
    EXPECT_TRUE(log.Contains("SPA-Bus: event SLAVE RESET for slave 5"));

    // The reset asks for a clear status.
    EXPECT_EQ(">5WC:0:2F\r", NextRequest());
    Answer("<5A:");
    EXPECT_EQ(">5R0L:1F\r", NextRequest());
    EXPECT_FALSE(master->GetSlave().clearStatusNeeded);
    // The same reply again stores nothing, yet clears the status again.
    Answer("<5D:" + events + ":");
    EXPECT_EQ(1, StepToResult());
    EXPECT_TRUE(log.Contains("SPA-Bus: slave 5 event " + events + " is parsed again, category L"));
    EXPECT_EQ(">5WC:0:2F\r", NextRequest());
    Answer("<5A:");
    // A missing 'E' abandons the rest of the reply.
    EXPECT_EQ(">5R0L:1F\r", NextRequest());
    Answer("<5D:12.345 1X1/13.000 1E2:");
    EXPECT_EQ(1, StepToResult());
    EXPECT_EQ(2, core.Di(0).value);
    EXPECT_TRUE(log.Contains("SPA-Bus: unexpected event syntax - no letter E for slave 5"));
}

using SpaBusCommands = MasterFixture;

TEST_F(SpaBusCommands, CommandsGoOutAsWritesAndEveryOneIsAnswered)
{
    links.addDigitalOutput(AddDo(1, 'O'), 1, 0, false, false, "");
    links.addDigitalOutput(AddDo(2, 'O'), 0, 0, false, false, "");
    links.addDigitalOutput(AddDo(3, 'O'), 5, 0, false, false, "");
    Build("<Object Type='DO'><Address>1</Address></Object><Object Type='DO'><Address>7/3</Address></Object>"
          "<Object Type='DO'><Address>x</Address></Object>");
    Step();
    ThroughFirstDrain();
    // The next frame that is not an event read, answering event reads empty.
    auto nextWrite = [&] {
        for (int i = 0; i < 10; ++i) {
            const std::string request = NextRequest();
            if (request.rfind(">5R0L:", 0) != 0)
                return request;
            Answer("<5D::");
        }
        return std::string();
    };

    // Select: answered at once, never sent.
    commander->AddDigitalOutputCommand(0, 2, true, true, false, 0);
    Step();
    EXPECT_EQ(0, commander->NextResponse());

    commander->AddDigitalOutputCommand(0, 2, false, true, false, 0);
    EXPECT_EQ(">5W1O1:1:22\r", nextWrite());
    EXPECT_EQ(2, commander->NextResponse());
    Answer("<5A:");
    commander->AddDigitalOutputCommand(1, 1, false, true, false, 0);
    EXPECT_EQ(">5W2O3:1:23\r", nextWrite());
    EXPECT_EQ(4, commander->NextResponse());
    EXPECT_EQ(2, commander->NextResponse());
    Answer("<5N:");
    commander->AddDigitalOutputCommand(1, 2, false, true, false, 0);
    EXPECT_EQ(">5W2O7:1:27\r", nextWrite());
    EXPECT_EQ(5, commander->NextResponse());
    EXPECT_EQ(2, commander->NextResponse());
    Answer("<5A:");
    EXPECT_EQ(">5R0L:1F\r", NextRequest());
    EXPECT_EQ(4, commander->NextResponse());

    // An output without a usable command address is refused at once.
    commander->AddDigitalOutputCommand(2, 2, false, true, false, 0);
    Step();
    EXPECT_EQ(3, commander->NextResponse());
    commander->AddDigitalOutputCommand(2, 2, true, true, false, 0);
    Step();
    EXPECT_EQ(1, commander->NextResponse());

    // A command replaced before it went out ends negatively.
    // (each execute follows its select, as a control centre sends them)
    for (uint8_t value : {2, 1}) {
        commander->AddDigitalOutputCommand(0, value, true, true, false, 0);
        Step();
        commander->AddDigitalOutputCommand(0, value, false, true, false, 0);
        Step();
    }
    std::vector<int> responses;
    for (int type = commander->NextResponse(); type >= 0; type = commander->NextResponse())
        responses.push_back(type);
    EXPECT_EQ((std::vector<int>{2, 5}), responses);
    Answer("<5D::");
    EXPECT_EQ(">5W1O1:0:" + RelaySum(">5W1O1:0:") + "\r", nextWrite());

    // A data reply answers no write (a late answer to an earlier read): it
    // is dropped and the acknowledgement behind it confirms the command.
    line->Receive(RelayReply("<5D:1:"));
    EXPECT_EQ(0, StepToResult());
    EXPECT_EQ(-1, commander->NextResponse());
    EXPECT_EQ(SpaBusMasterProtocol::SPA_WAIT_COMMAND, master->GetSlave().state);
    Answer("<5A:");
    EXPECT_EQ(">5R0L:1F\r", NextRequest());
    EXPECT_EQ(4, commander->NextResponse());
    Answer("<5D::");
    for (uint8_t value : {2, 1}) {
        commander->AddDigitalOutputCommand(0, 2, value == 2, true, false, 0);
        Step();
    }
    EXPECT_EQ(">5W1O1:1:22\r", nextWrite());
    while (commander->NextResponse() >= 0) {
    }

    // A garbled answer ends the command negatively.
    for (const std::string& answer : {std::string("\n<5A:00\r\n")}) {
        line->Receive(answer);
        EXPECT_EQ(-1, StepToResult()) << answer;
        EXPECT_EQ(5, commander->NextResponse()) << answer;
        for (uint8_t value : {2, 1}) {
            commander->AddDigitalOutputCommand(0, 2, value == 2, true, false, 0);
            Step();
        }
        EXPECT_EQ(">5W1O1:1:22\r", nextWrite());
        while (commander->NextResponse() >= 0) {
        }
    }
}

// 2024-03-05 09:07:44 UTC.
class SpaBusBroadcast : public MasterFixture {
protected:
    SpaBusBroadcast() : MasterFixture(1709629664) {}
};

TEST_F(SpaBusBroadcast, TimeGoesToAddress900AtTheFirstTickThenEveryTenSeconds)
{
    LogCapture log("Field");
    Build("", 255);
    EXPECT_EQ(SpaBusMasterProtocol::SPA_SYNC_IDLE, master->GetSlave().state);
    EXPECT_TRUE(log.Contains("SPA-Bus slave 255 with 0 objects init done"));
    EXPECT_EQ(1, Step());
    clock.AdvanceMs(1000);
    results.clear();
    EXPECT_EQ(">900WD:24-03-05 09.07;45.000:30\r", NextRequest());
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), results);
    EXPECT_EQ(1, Step());
    // The next one-second ticks send nothing; the ten-second tick does.
    clock.AdvanceMs(1000);
    EXPECT_EQ("", NextRequest());
    clock.AdvanceMs(8000);
    EXPECT_EQ(">900WD:24-03-05 09.07;54.000:", NextRequest().substr(0, 29));
}

} // namespace
} // namespace kavex::test::spabus
