// The SPA-Bus master against a relay that misbehaves as real relays do:
// it answers late (past the polling timeout, while the master has moved
// on), twice, with another number of values, or not at all. Whatever the
// relay does, no object ever holds a value that belongs to another object,
// and once the relay behaves again every object holds its own value.
//
// The relay answers one request after the other with the line time of
// 9600 baud, on the fake clock, over a memory line: each case runs the same
// way on any machine.
#include <algorithm>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "SpaBusTestSupport.h"

namespace kavex::test::spabus {
namespace {

// Own values: CN 4711 and 815, DI ON, OFF, ON, AI 0.25 and 0.5.
std::vector<std::string> OwnValues()
{
    return {"CN0=4711", "CN1=815", "DI0=2", "DI1=1", "DI2=2", "AI0=" + std::to_string(0.25f),
            "AI1=" + std::to_string(0.5f)};
}

class Device : public MasterBench {
public:
    // Counters C/3/1 and C/4/1 (one value each), single points I/1/1-3 and
    // analog inputs V/2/1-2 (raw 0..100): reads of one, one, three and two
    // values, then the event drain.
    void BuildDevice(uint32_t delay, uint32_t timeout)
    {
        links.addCounterInput(AddCn(3, 'C'), 1, 0, "");
        links.addCounterInput(AddCn(4, 'C'), 1, 0, "");
        for (uint32_t n = 1; n <= 3; ++n)
            links.addDigitalInput(AddDi(1, 'I'), n, 0, "");
        for (uint32_t n = 1; n <= 2; ++n)
            links.addAnalogInput(AddAi(2, 'V'), n, 0, 0.0f, 100.0f, "");
        Build(CodesXml() + CodesXml() + CodesXml(), 5, "", delay, timeout);
        relay.items = {{"3C1", "4711"}, {"4C1", "815"}, {"1I1", "1"}, {"1I2", "0"},
                       {"1I3", "1"},    {"2V1", "25"},  {"2V2", "50"}};
        relay.msPerByte = 1;
        initial = Snapshot();
    }

    // Every object's value and invalid flag, in one text per object.
    std::vector<std::string> Snapshot()
    {
        std::vector<std::string> values;
        for (uint32_t i = 0; i < 2; ++i)
            values.push_back("CN" + std::to_string(i) + "=" + std::to_string(core.Cn(i).value) +
                             (core.Cn(i).invalid ? " invalid" : ""));
        for (uint32_t i = 0; i < 3; ++i)
            values.push_back("DI" + std::to_string(i) + "=" + std::to_string(core.Di(i).value) +
                             (core.Di(i).invalid ? " invalid" : ""));
        for (uint32_t i = 0; i < 2; ++i)
            values.push_back("AI" + std::to_string(i) + "=" + std::to_string(core.Ai(i).value) +
                             (core.Ai(i).invalid ? " invalid" : ""));
        return values;
    }

    // Every object's not topical flag, in Snapshot's order.
    std::vector<bool> NotTopical()
    {
        std::vector<bool> flags;
        for (uint32_t i = 0; i < 2; ++i)
            flags.push_back(core.Cn(i).notTopical);
        for (uint32_t i = 0; i < 3; ++i)
            flags.push_back(core.Di(i).notTopical);
        for (uint32_t i = 0; i < 2; ++i)
            flags.push_back(core.Ai(i).notTopical);
        return flags;
    }

    // Runs the master and the relay millisecond by millisecond; answers
    // every object state seen that is neither the object's state before
    // the first read nor its own value.
    std::vector<std::string> Run(int ms)
    {
        const std::vector<std::string> own = OwnValues();
        std::vector<std::string> wrong;
        for (int i = 0; i < ms; ++i) {
            Step();
            relay.Serve(0);
            const std::vector<std::string> now = Snapshot();
            for (std::size_t k = 0; k < now.size(); ++k) {
                if (now[k] != initial[k] && now[k] != own[k] &&
                    std::find(wrong.begin(), wrong.end(), now[k]) == wrong.end())
                    wrong.push_back(now[k]);
            }
        }
        return wrong;
    }

    RelaySimulator relay{[this](int) { return line->Sent(); }, [this](const std::string& bytes) { line->Receive(bytes); },
                         "5"};
    std::vector<std::string> initial;
};

TEST(SpaBusMisbehaviour, NoAnswerLandsOnAnotherRequest)
{
    struct Case {
        const char* name;
        uint32_t delay;  // communication delay, ms
        RelayMisbehaviour misbehaviour;
        bool fails;  // the master gives the exchange up at least once
    } const cases[] = {
        {"well-timed", 0, {}, false},
        // The first counter read is answered 450 ms late, 150 ms after the
        // retry went out; the retry's answer follows it on the line and
        // arrives while the next read waits for the communication delay.
        {"late past the timeout, next request held back", 200, {0, 1, 450, 1, 0, false, false, ""}, false},
        // The same for the second counter read, without a delay: the
        // retry's answer (one value) arrives after the read of three
        // digital inputs went out.
        {"late past the timeout, next request sent at once", 0, {1, 1, 450, 1, 0, false, false, ""}, false},
        // The first counter read is answered late past the timeout and the
        // retry's answer (one counter value) follows while the second
        // counter read, of one value too, waits: nothing in the reply tells
        // the two apart, so the next read waits out the retry's answer.
        {"late past the timeout, next read of as many values sent at once", 0, {0, 1, 450, 1, 0, false, false, ""}, false},
        // Late past every try: the answers land on the reads that follow
        // the given-up exchange (an event read, then value reads).
        {"late past every try", 0, {0, 5, 1700, 1, 0, false, false, ""}, true},
        {"answers every read twice", 100, {0, -1, 0, 2, 0, false, false, ""}, false},
        {"answers with one value less, then right", 0, {2, 2, 0, 1, -1, false, false, ""}, false},
        {"answers with one value more, then right", 0, {0, 1, 0, 1, 1, false, false, ""}, false},
        {"stops answering, then answers again", 0, {0, 5, 0, 1, 0, true, false, ""}, true},
        // A stale reply of this relay (one value, as the read asked) right
        // behind the answer, in one chunk: the answer counts, not the last.
        {"a stale reply right behind the answer", 0, {0, 1, 0, 1, 0, false, false, "<5D:9:"}, false},
        {"another slave's reply right behind the answer", 0, {0, 1, 0, 1, 0, false, false, "<6D:9:"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh master, database and relay for each case.
        Device fresh;
        fresh.BuildDevice(c.delay, 300);
        fresh.relay.misbehaviour = c.misbehaviour;
        EXPECT_EQ(std::vector<std::string>(), fresh.Run(4000));
        EXPECT_EQ(OwnValues(), fresh.Snapshot());
        EXPECT_EQ(0, fresh.relay.badFrames);
        const bool failed = std::count(fresh.results.begin() + 1, fresh.results.end(), -1) > 0;
        EXPECT_EQ(c.fails, failed);
    }
}

// Every value reply garbled while the event reads are answered well: the
// link stays alive, yet no value is read. Each object goes not topical once
// its own read has failed the protocol's timeout count (5) times, and gets
// its good quality back with its next good read.
TEST(SpaBusMisbehaviour, ObjectsWhoseValueReadsFailGoNotTopicalWhileEventsAreRead)
{
    Device device;
    device.BuildDevice(0, 300);
    EXPECT_EQ(std::vector<std::string>(), device.Run(500));
    ASSERT_EQ(std::vector<bool>(7, false), device.NotTopical());
    ASSERT_EQ(OwnValues(), device.Snapshot());

    device.relay.misbehaviour.reads = -1;
    device.relay.misbehaviour.badChecksum = true;
    const std::size_t eventReadsBefore = device.relay.reads.size();
    EXPECT_EQ(std::vector<std::string>(), device.Run(3000));
    EXPECT_EQ(std::vector<bool>(7, true), device.NotTopical());
    EXPECT_EQ(OwnValues(), device.Snapshot());  // the values are kept
    // The event buffer was read all along.
    EXPECT_GT(std::count(device.relay.reads.begin() + eventReadsBefore, device.relay.reads.end(), "0L"), 10);

    device.relay.misbehaviour = RelayMisbehaviour();
    EXPECT_EQ(std::vector<std::string>(), device.Run(2000));
    EXPECT_EQ(std::vector<bool>(7, false), device.NotTopical());
    EXPECT_EQ(OwnValues(), device.Snapshot());
}

// A relay that answers every read of its event buffer but stays silent to
// every value read: the link lives, yet no value comes. Each object goes not
// topical once its own read has timed out the protocol's timeout count of
// times, keeps its value, and gets its good quality back with its next good
// read.
TEST(SpaBusMisbehaviour, ObjectsWhoseValueReadsAreNeverAnsweredGoNotTopicalWhileEventsAreRead)
{
    Device device;
    device.BuildDevice(0, 100);
    EXPECT_EQ(std::vector<std::string>(), device.Run(500));
    ASSERT_EQ(std::vector<bool>(7, false), device.NotTopical());
    ASSERT_EQ(OwnValues(), device.Snapshot());

    device.relay.misbehaviour.reads = -1;
    device.relay.misbehaviour.silent = true;
    const std::size_t readsBefore = device.relay.reads.size();
    EXPECT_EQ(std::vector<std::string>(), device.Run(20000));
    EXPECT_EQ(std::vector<bool>(7, true), device.NotTopical());
    EXPECT_EQ(OwnValues(), device.Snapshot());  // the values are kept, none invalid
    // The event buffer was read all along, and answered: the link lives.
    EXPECT_GT(std::count(device.relay.reads.begin() + readsBefore, device.relay.reads.end(), "0L"), 5);

    device.relay.misbehaviour = RelayMisbehaviour();
    EXPECT_EQ(std::vector<std::string>(), device.Run(3000));
    EXPECT_EQ(std::vector<bool>(7, false), device.NotTopical());
    EXPECT_EQ(OwnValues(), device.Snapshot());
}

// Relay 5 and relay 6 share the line and take turns. Relay 5's first read
// of its event buffer is answered past the polling timeout, after its retry
// went out, and the retry's answer follows on the line. The answer to the
// first send ends relay 5's exchange, yet the line stays with relay 5 until
// the retry's reply time is over: relay 6 (which takes a while to answer)
// never finds relay 5's late answer in place of its own. No warning, no
// timeout, every object its own value.
TEST(SpaBusMisbehaviour, ALateAnswerOnASharedLineNeverMeetsTheNextRelaysRequest)
{
    Device device;
    device.BuildDevice(0, 300);
    SpaBusMasterProtocol& second = device.AddRelay(6, 0, 300);
    // Each relay hears every request on the line.
    std::string toFirst, toSecond;
    const auto take = [](std::string& wire) {
        std::string bytes;
        bytes.swap(wire);
        return bytes;
    };
    const auto answer = [&](const std::string& bytes) { device.line->Receive(bytes); };
    RelaySimulator relay5{[&](int) { return take(toFirst); }, answer, "5"};
    relay5.items = device.relay.items;
    relay5.msPerByte = 1;
    relay5.misbehaviour = {0, 1, 450, 1, 0, false, false, "", true};
    RelaySimulator relay6{[&](int) { return take(toSecond); }, answer, "6"};
    relay6.msPerByte = 1;
    relay6.reactionMs = 40;

    LogCapture log("Field");
    for (int ms = 0; ms < 4000; ++ms) {
        device.clock.AdvanceMs(1);
        device.channel.channelMain();
        const std::string sent = device.line->Sent();
        toFirst += sent;
        toSecond += sent;
        relay5.Serve(0);
        relay6.Serve(0);
    }
    // The late read went out twice, and both relays were polled on after it.
    ASSERT_GE(relay5.reads.size(), 2u);
    EXPECT_EQ("0L", relay5.reads[0]);
    EXPECT_EQ("0L", relay5.reads[1]);
    EXPECT_GT(relay5.reads.size(), 10u);
    EXPECT_GT(relay6.reads.size(), 5u);
    std::vector<std::string> warnings;
    for (const CapturedLine& line : log.Lines())
        if (line.level == "WARN" || line.level == "ERROR")
            warnings.push_back(line.message);
    EXPECT_EQ(std::vector<std::string>(), warnings);
    EXPECT_EQ(0u, device.master->getTimeoutsTotal());
    EXPECT_EQ(0u, second.getTimeoutsTotal());
    EXPECT_EQ(OwnValues(), device.Snapshot());
}

} // namespace
} // namespace kavex::test::spabus
