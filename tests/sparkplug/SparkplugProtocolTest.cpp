// The edge node as a protocol of the gateway: a core with a real database,
// a master that executes the outputs of its device, the node's MQTT
// session to Debian's mosquitto, its bytes judged by mosquitto_sub and
// protoc --decode. What the database holds is what a host sees: values
// never read are born null, counters are Int64, invalid and not topical
// values carry their quality, a DCMD of another type reaches no output,
// and a command's result is one DDATA.
#include <unistd.h>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include "OutsidePeers.h"
#include "ProtocolTestSupport.h"
#include "SettingsOverride.h"
#include "TempDir.h"
#include "FakeClock.h"
#include "Wait.h"
#include "protocol/Channel2.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/model/CSetupStatusDi.h"
#include "sparkplug/Payload.h"
#include "sparkplug/SparkplugProtocol.h"
#include "sparkplug/StoreFile.h"
#include "database/journal/EventJournal.h"
#include "database/engine/CDatabaseEngine.h"

namespace kavex::test::sparkplug {
namespace {

// The field device: a master that executes every digital output; its
// Sparkplug device is named by its id, "protocol" (no name given).
class Executor : public Channel2Protocol {
public:
    explicit Executor(CChannel* channel, CSetupProtocol* setup = nullptr) : Channel2Protocol(channel, setup, SetupNode())
    {
        Configure(SetupNode(XMLNode::parseString("<Protocol><Type isMaster=\"1\"/><PollingTimeout>500</PollingTimeout></Protocol>",
                                                 "Protocol")));
    }
    uint32_t GetProtocolKind() const override { return KIND_MODBUS; }
    ProcessReturnValue Process() override { return PROCESS_NOTHING_COMPLETED; }
    bool OwnsDigitalOutput(uint32_t) override { return true; }
};

std::string Command(const std::string& metricText, const std::string& directory)
{
    return EncodeWithProtoc("timestamp: 1\nmetrics { " + metricText + " }\n", directory);
}

// The metric of a payload by name.
const TextNode* Named(const TextNode& payload, const std::string& name)
{
    for (const TextNode* m : payload.All("metrics"))
        if (m->Text("name") == name)
            return m;
    return nullptr;
}

class SparkplugProtocolTest : public TempDirTest {
protected:
    // DI 0, 1; AI 0, 1; counter 0 of the gateway's own device; DO 0 of the relay.
    FakeCore core{FakeCore::Sizes{2, 2, 1, 1, 0}};
    Channel2 channel{&core, nullptr, SetupNode()};
    Executor relay{&channel};
    SettingsOverride settings;
    std::shared_ptr<MemoryPort> port = std::make_shared<MemoryPort>("mqtt");

    void SetUp() override
    {
        settings.SetPath("var.kavex.path", tmp.Path());
        channel.AddPort(port);
    }

    std::unique_ptr<Gateway::Sparkplug::SparkplugProtocol> Node(const std::string& broker)
    {
        auto node = std::make_unique<Gateway::Sparkplug::SparkplugProtocol>(&channel, nullptr, SetupNode());
        const std::string xml = "<Protocol><Type isMaster=\"0\"/><Broker>" + broker +
                                "</Broker><GroupId>Plant</GroupId><EdgeNodeId>gw9</EdgeNodeId></Protocol>";
        node->Configure(SetupNode(XMLNode::parseString(xml.c_str(), "Protocol")));
        core.Register(relay);
        core.Register(*node);
        return node;
    }
    // Steps the node until the condition holds (at most 10 s, or the given ms).
    bool StepUntil(Gateway::Sparkplug::SparkplugProtocol& node, const std::function<bool()>& condition,
                   int ms = 10000)
    {
        return WaitUntil([&] {
            node.Process();
            return condition();
        }, ms);
    }
};

TEST_F(SparkplugProtocolTest, WhatTheDatabaseHoldsIsWhatTheHostSees)
{
    CDatabaseEngine& database = *core.database;
    EventLogger& logger = relay.getEventLogger();
    const auto read = boost::posix_time::ptime(boost::gregorian::date(2026, 3, 1));
    {
        Database::SDigitalInput on;
        on.value = 2;
        on.time = read;
        database.addDigitalInput(0, on, true, logger);
        Database::SAnalogInput current;
        current.value = 5.5f;
        current.time = read;
        database.addAnalogInput(0, current, true, logger);
    }
    Broker broker(tmp.Path());
    Capture capture(tmp.Path(), broker.Port());
    auto node = Node(broker.Url());
    ASSERT_TRUE(StepUntil(*node, [&] { return capture.With("DBIRTH/gw9/Gateway").size() == 1; }));
    // Online: data transfer (the channel connected in /metrics), the
    // node's messages counted as the channel's frames.
    EXPECT_TRUE(node->GetDataTransfer().has_value());
    EXPECT_GE(port->GetTraffic().framesOut, 2u);

    // The first births: a value read carries it, one never read is null
    // with quality bad; the counter is Int64; the relay (it has no inputs
    // to answer with) is born with its output null, never commanded.
    ASSERT_TRUE(StepUntil(*node, [&] { return capture.With("DBIRTH/gw9/protocol").size() == 1; }))
        << ::testing::PrintToString(capture.Topics());
    const auto births = DecodeWithProtoc(capture.With("DBIRTH/gw9/Gateway"), tmp.Path());
    const struct {
        const char* name;
        uint64_t datatype;
        bool null;
    } born[] = {{"DI 0", 11, false}, {"DI 1", 11, true}, {"AI 0", 9, false}, {"AI 1", 9, true}, {"CN 0", 4, true}};
    for (const auto& b : born) {
        SCOPED_TRACE(b.name);
        const TextNode* m = Named(births[0], b.name);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->Number("datatype"), b.datatype);
        EXPECT_EQ(m->Text("is_null") == "true", b.null);
        EXPECT_EQ(QualityOf(*m), b.null ? 0 : 192);
    }
    EXPECT_EQ(Named(births[0], "DI 0")->Text("boolean_value"), "true");
    EXPECT_EQ(Named(births[0], "AI 0")->Text("float_value"), "5.5");
    const auto relayBirth = DecodeWithProtoc(capture.With("DBIRTH/gw9/protocol"), tmp.Path());
    EXPECT_EQ(Named(relayBirth[0], "DO 0")->Text("is_null"), "true");

    // The gateway's quality: invalid is bad (0), not topical stale (500).
    database.markDigitalInput(0, true, false, true, logger);
    database.markAnalogInput(0, false, true, true, logger);
    ASSERT_TRUE(StepUntil(*node, [&] {
        std::size_t metrics = 0;
        for (const TextNode& p : DecodeWithProtoc(capture.With("DDATA/gw9/Gateway"), tmp.Path()))
            metrics += p.All("metrics").size();
        return metrics == 2;
    }));
    std::map<uint64_t, int> quality;  // by alias
    for (const TextNode& p : DecodeWithProtoc(capture.With("DDATA/gw9/Gateway"), tmp.Path()))
        for (const TextNode* m : p.All("metrics"))
            quality[m->Number("alias")] = QualityOf(*m);
    EXPECT_EQ(quality[Named(births[0], "DI 0")->Number("alias")], 0);
    EXPECT_EQ(quality[Named(births[0], "AI 0")->Number("alias")], 500);

    // A String "true" to the Boolean output reaches no output; a Boolean does.
    PublishWithClient(broker.Port(), "spBv1.0/Plant/DCMD/gw9/protocol",
                      Command("name: \"DO 0\" datatype: 12 string_value: \"true\"", tmp.Path()), false, tmp.Path());
    PublishWithClient(broker.Port(), "spBv1.0/Plant/DCMD/gw9/protocol",
                      Command("name: \"DO 0\" datatype: 11 boolean_value: true", tmp.Path()), false, tmp.Path());
    // The commands the relay's master is handed, in order.
    std::vector<int> commanded;
    auto take = [&] {
        Database::SDigitalOutputCommand command;
        for (int i; (i = database.readDigitalOutputCommand(relay.getEventBufferId(), command)) >= 0;) {
            commanded.push_back(command.value);
            database.ackDigitalOutputCommand(static_cast<uint32_t>(i), relay.getEventBufferId());
        }
        return !commanded.empty();
    };
    ASSERT_TRUE(StepUntil(*node, take));
    for (int i = 0; i < 10; ++i)
        node->Process();
    take();
    EXPECT_EQ(commanded, std::vector<int>{2}) << "the String command reached the output";

    // The execute without a select is a select first (the database's
    // own); the device confirms it, then confirms the execute and then
    // terminates it: one DDATA of the output's new value, once the device
    // has carried it out (the termination), not when the write went out.
    Database::SDigitalOutputResponse response;
    response.value = 2;
    response.responseType = Database::ResponseSelectOk;
    database.addDigitalOutputResponse(0, response, logger);
    response.responseType = Database::ResponseExecOk;
    database.addDigitalOutputResponse(0, response, logger);
    for (int i = 0; i < 10; ++i)
        node->Process();
    response.responseType = Database::ResponseExecDoneOk;
    database.addDigitalOutputResponse(0, response, logger);
    ASSERT_TRUE(StepUntil(*node, [&] { return capture.With("DDATA/gw9/protocol").size() == 1; }));
    for (int i = 0; i < 10; ++i)
        node->Process();
    // A change after it marks the end of what the node published for it.
    const std::size_t before = capture.With("DDATA/gw9/Gateway").size();
    Database::SDigitalInput first;
    first.value = 1;
    first.time = read;
    database.addDigitalInput(1, first, true, logger);
    ASSERT_TRUE(StepUntil(*node, [&] { return capture.With("DDATA/gw9/Gateway").size() > before; }));
    const auto results = DecodeWithProtoc(capture.With("DDATA/gw9/protocol"), tmp.Path());
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(results[0].All("metrics").size(), 1u);
    EXPECT_EQ(results[0].All("metrics")[0]->Text("boolean_value"), "true");
    // Every message the capture saw of the node, and both DCMDs it took.
    const std::size_t published = capture.Messages().size() - capture.With("DCMD").size();
    EXPECT_EQ(port->GetTraffic().framesOut, published);
    EXPECT_EQ(port->GetTraffic().framesIn, 2u);
    node.reset();
}

// A field device is born once it has answered, and after it was taken out
// of polling only once it answers again: polling resumes on its own after
// the remove time, and a device still silent then gets no DBIRTH (and so
// no second DDEATH).
TEST_F(SparkplugProtocolTest, DeviceIsBornOnlyOnceItHasAnswered)
{
    CDatabaseEngine& database = *core.database;
    EventLogger& logger = relay.getEventLogger();
    relay.addMasterObjectId(0, 1);  // DI 1 is the relay's
    Broker broker(tmp.Path());
    Capture capture(tmp.Path(), broker.Port());
    auto node = Node(broker.Url());
    uint64_t seconds = 0;
    auto value = [&](uint32_t index, uint8_t state) {
        Database::SDigitalInput r;
        r.value = state;
        r.time = boost::posix_time::ptime(boost::gregorian::date(2026, 3, 1), boost::posix_time::seconds(++seconds));
        database.addDigitalInput(index, r, true, logger);
    };
    // A change of the gateway's own DI 0 marks the end of what the node
    // published before it.
    auto settled = [&](uint8_t state) {
        const std::size_t before = capture.With("DDATA/gw9/Gateway").size();
        value(0, state);
        return StepUntil(*node, [&] { return capture.With("DDATA/gw9/Gateway").size() > before; });
    };
    auto lifecycle = [&] {
        std::vector<std::string> out;
        for (const std::string& t : capture.Topics())
            if (t.find("/gw9/protocol") != std::string::npos && t.find("DDATA") == std::string::npos)
                out.push_back(t.substr(t.find("/D") + 1, 6));
        return out;
    };
    ASSERT_TRUE(StepUntil(*node, [&] { return capture.With("DBIRTH/gw9/Gateway").size() == 1; }));
    ASSERT_TRUE(settled(2));
    EXPECT_TRUE(lifecycle().empty()) << "born before it answered";

    value(1, 2);  // the relay answers
    ASSERT_TRUE(StepUntil(*node, [&] { return capture.With("DBIRTH/gw9/protocol").size() == 1; }));
    const auto birth = DecodeWithProtoc(capture.With("DBIRTH/gw9/protocol"), tmp.Path());
    EXPECT_EQ(Named(birth[0], "DI 1")->Text("boolean_value"), "true");

    relay.RemoveFromPolling();
    ASSERT_TRUE(StepUntil(*node, [&] { return capture.With("DDEATH/gw9/protocol").size() == 1; }));
    relay.EnablePolling();  // the remove time is over; the relay is still silent
    ASSERT_TRUE(settled(1));
    EXPECT_EQ(lifecycle(), (std::vector<std::string>{"DBIRTH", "DDEATH"}));

    value(1, 1);  // it answers again
    ASSERT_TRUE(StepUntil(*node, [&] { return capture.With("DBIRTH/gw9/protocol").size() == 2; }));
    ASSERT_TRUE(settled(2));
    EXPECT_EQ(lifecycle(), (std::vector<std::string>{"DBIRTH", "DDEATH", "DBIRTH"}));
    node.reset();
}

// A birth carries the gateway's present value and quality of every metric,
// whatever made it present: in the gateway's first seconds a read makes no
// event (nor does a value that stays within its deadband), and a device
// whose inputs answered only so is born all the same, with its values; a
// Rebirth carries what was read since the last birth. A double point's
// intermediate and faulty states are born bad, as they are published.
TEST_F(SparkplugProtocolTest, EveryBirthCarriesTheImageWhateverMadeItPresent)
{
    CDatabaseEngine& database = *core.database;
    EventLogger& logger = relay.getEventLogger();
    ASSERT_FALSE(core.initialized) << "reads make no event until the gateway is initialised";
    relay.addMasterObjectId(0, 1);  // DI 1 and AI 1 are the relay's
    relay.addMasterObjectId(1, 1);
    Broker broker(tmp.Path());
    Capture capture(tmp.Path(), broker.Port());
    auto node = Node(broker.Url());
    const auto read = boost::posix_time::ptime(boost::gregorian::date(2026, 3, 1));
    ASSERT_TRUE(StepUntil(*node, [&] { return capture.With("DBIRTH/gw9/Gateway").size() == 1; }));

    // The relay's first reads, both constant: no event.
    Database::SDigitalInput on;
    on.value = 2;
    on.time = read;
    database.addDigitalInput(1, on, false, logger);
    Database::SAnalogInput level;
    level.value = 12.34f;
    level.time = read;
    database.addAnalogInput(1, level, false, logger);
    ASSERT_TRUE(StepUntil(*node, [&] { return capture.With("DBIRTH/gw9/protocol").size() == 1; }))
        << "a device whose reads made no event is never born";
    const auto relayBirth = DecodeWithProtoc(capture.With("DBIRTH/gw9/protocol"), tmp.Path());
    ASSERT_NE(Named(relayBirth[0], "DI 1"), nullptr);
    EXPECT_EQ(Named(relayBirth[0], "DI 1")->Text("boolean_value"), "true");
    EXPECT_EQ(Named(relayBirth[0], "AI 1")->Text("float_value"), "12.34");
    EXPECT_EQ(QualityOf(*Named(relayBirth[0], "AI 1")), 192);

    // The gateway's own inputs read after the first births, no event: each
    // Rebirth carries them as they are then.
    Database::SAnalogInput own;
    own.value = 100.5f;
    own.time = read;
    database.addAnalogInput(0, own, false, logger);
    const struct {
        uint8_t state;
        const char* value;
        int quality;
    } cases[] = {{0, "false", 0}, {3, "false", 0}, {1, "false", 192}, {2, "true", 192}};
    std::size_t births = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        Database::SDigitalInput state;
        state.value = c.state;
        state.time = read;
        database.addDigitalInput(0, state, false, logger);
        PublishWithClient(broker.Port(), "spBv1.0/Plant/NCMD/gw9",
                          Command("name: \"Node Control/Rebirth\" datatype: 11 boolean_value: true", tmp.Path()),
                          false, tmp.Path());
        ++births;
        ASSERT_TRUE(StepUntil(*node, [&] { return capture.With("DBIRTH/gw9/Gateway").size() == births; }));
        const auto birth = DecodeWithProtoc(capture.With("DBIRTH/gw9/Gateway"), tmp.Path()).back();
        EXPECT_EQ(Named(birth, "AI 0")->Text("float_value"), "100.5");
        EXPECT_EQ(QualityOf(*Named(birth, "AI 0")), 192);
        EXPECT_EQ(Named(birth, "DI 0")->Text("is_null"), "");
        EXPECT_EQ(Named(birth, "DI 0")->Text("boolean_value"), c.value);
        EXPECT_EQ(QualityOf(*Named(birth, "DI 0")), c.quality);
    }
    node.reset();
}

// A device is born with its whole answer, not with its first read: an
// input it has not answered yet would be born null or not topical, and a
// DDATA would make it good a moment later. An input whose own read keeps
// failing holds no birth back for ever: the birth comes once the master
// has polled a whole cycle since the device began to answer (the cycle
// under way then may have passed the input), or, for a master that counts
// no cycles, at the latest kWholeAnswerMs after. The pace is a fake clock.
TEST_F(SparkplugProtocolTest, ADeviceIsBornWithItsWholeAnswer)
{
    using Gateway::Sparkplug::SparkplugProtocol;
    FakeClock clock;
    CDatabaseEngine& database = *core.database;
    EventLogger& logger = relay.getEventLogger();
    relay.addMasterObjectId(0, 1);  // DI 1 and AI 1 are the relay's
    relay.addMasterObjectId(1, 1);
    // Its DI read before the node starts, its AI not yet.
    Database::SDigitalInput on;
    on.value = 2;
    database.addDigitalInput(1, on, false, logger);
    Broker broker(tmp.Path());
    Capture capture(tmp.Path(), broker.Port());
    auto node = Node(broker.Url());
    ASSERT_TRUE(StepUntil(*node, [&] { return capture.With("DBIRTH/gw9/Gateway").size() == 1; }));
    const auto births = [&] { return capture.With("DBIRTH/gw9/protocol").size(); };
    // Steps the node through ms of the pace clock, then gives the broker
    // a moment: the births it made meanwhile are captured.
    const auto stepFor = [&](uint64_t ms) {
        for (uint64_t t = 0; t < ms; t += SparkplugProtocol::kImageScanMs / 2) {
            clock.AdvanceMs(SparkplugProtocol::kImageScanMs / 2);
            node->Process();
        }
        StepUntil(*node, [] { return false; }, 300);
    };
    // Its born metrics, DI 1 and AI 1: the DI as read (a read without a
    // time tag, as a Modbus register's), the AI never read.
    const auto bornWithTheReadOnly = [&] {
        const auto birth = DecodeWithProtoc(capture.With("DBIRTH/gw9/protocol"), tmp.Path()).back();
        EXPECT_EQ(Named(birth, "DI 1")->Text("boolean_value"), "true");
        EXPECT_EQ(QualityOf(*Named(birth, "DI 1")), 192);
        EXPECT_EQ(Named(birth, "AI 1")->Text("is_null"), "true");
    };

    stepFor(2000);
    EXPECT_EQ(births(), 0u) << "born with its first read";
    // The cycle under way ends, then a whole one: the AI's read failed.
    relay.PollCycleEnded();
    stepFor(500);
    EXPECT_EQ(births(), 0u) << "born at the end of the cycle under way";
    relay.PollCycleEnded();
    ASSERT_TRUE(StepUntil(*node, [&] { return births() == 1; })) << "not born after a whole cycle";
    bornWithTheReadOnly();

    // Out of polling and back, its master counting no cycles now: born
    // kWholeAnswerMs after it began to answer.
    relay.RemoveFromPolling();
    ASSERT_TRUE(StepUntil(*node, [&] { return capture.With("DDEATH/gw9/protocol").size() == 1; }));
    relay.EnablePolling();
    database.addDigitalInput(1, on, true, logger);
    stepFor(SparkplugProtocol::kWholeAnswerMs - 1000);
    EXPECT_EQ(births(), 1u) << "born again before the whole answer's time";
    stepFor(1500);
    ASSERT_EQ(births(), 2u) << "not born again at the whole answer's time";
    bornWithTheReadOnly();
    node.reset();
}

// A field device with a link state is born once that state says the link
// is there (read since the start): its inputs answering before the link
// state is read, or while it says the link failed, bring no birth, so no
// DBIRTH carries a link failure that a DDATA clears a moment later.
TEST_F(SparkplugProtocolTest, ADeviceWithALinkStateIsBornOnlyOnceItSaysTheLinkIsThere)
{
    CDatabaseEngine& database = *core.database;
    EventLogger& logger = relay.getEventLogger();
    // A second master: AI 1 its input, DI 1 its link state (1: connected).
    CSetupProtocol setup{CSetupProtocol::MODBUS_MASTER, 2, true, 0};
    setup.setComment("Linked");
    setup.addSetup(std::make_unique<CSetupStatusDi>(core.objects.getDigitalInput(1)));
    Executor linked{&channel, &setup};
    linked.addMasterObjectId(1, 1);
    ASSERT_TRUE(linked.hasStatusDi());
    core.Register(linked);
    Broker broker(tmp.Path());
    Capture capture(tmp.Path(), broker.Port());
    auto node = Node(broker.Url());
    const auto read = boost::posix_time::ptime(boost::gregorian::date(2026, 3, 1));
    ASSERT_TRUE(StepUntil(*node, [&] { return capture.With("DBIRTH/gw9/Gateway").size() == 1; }));
    // Steps the node for a second (ten scans of the image) and tells
    // whether the linked device was born meanwhile.
    const auto bornWithin = [&](const char* what) {
        SCOPED_TRACE(what);
        const bool born = StepUntil(*node, [&] { return !capture.With("DBIRTH/gw9/Linked").empty(); }, 1000);
        EXPECT_TRUE(capture.With("DDATA/gw9/Linked").empty());
        return born;
    };

    Database::SAnalogInput level;
    level.value = 12.34f;
    level.time = read;
    database.addAnalogInput(1, level, false, logger);
    EXPECT_FALSE(bornWithin("its input answered, its link state never read"));
    Database::SDigitalInput link;
    link.value = 0;
    link.time = read;
    database.addDigitalInput(1, link, true, logger);
    EXPECT_FALSE(bornWithin("its link state says the link failed"));
    link.value = 1;
    database.addDigitalInput(1, link, true, logger);
    ASSERT_TRUE(bornWithin("its link state says the link is there")) << ::testing::PrintToString(capture.Topics());
    EXPECT_EQ(capture.With("DBIRTH/gw9/Linked").size(), 1u);
    const auto birth = DecodeWithProtoc(capture.With("DBIRTH/gw9/Linked"), tmp.Path());
    ASSERT_EQ(birth.size(), 1u);
    EXPECT_EQ(Named(birth[0], "AI 1")->Text("float_value"), "12.34");
    // The link state as every digital input goes out: 1 (connected) is
    // false, as a "Link failure" metric reads it.
    ASSERT_NE(Named(birth[0], "DI 1"), nullptr);
    EXPECT_EQ(Named(birth[0], "DI 1")->Text("boolean_value"), "false") << "born with its link there";
    node.reset();
}

// A full journal drops the node's events before it took them: the node
// births again, so the host has the present values the lost changes would
// have brought (the value dropped with them included).
TEST_F(SparkplugProtocolTest, EventsLostToAFullJournalBringARebirth)
{
    namespace journal = Database::Journal;
    CDatabaseEngine& database = *core.database;
    EventLogger& logger = relay.getEventLogger();
    journal::JournalOptions small;
    small.capacityEvents = 100;
    small.capacityBytes = 64 << 10;
    small.segmentBytes = 2048;
    auto events = std::make_shared<journal::EventJournal>(std::make_shared<journal::PosixJournalDisk>(tmp / "journal"),
                                                          small, log4cxx::Logger::getLogger("journal"));
    database.AttachJournal(events);
    Broker broker(tmp.Path());
    Capture capture(tmp.Path(), broker.Port());
    auto node = Node(broker.Url());
    database.setJournalRoad(node->getEventBufferId(), "gw9", 7);
    const auto t0 = boost::posix_time::ptime(boost::gregorian::date(2026, 3, 1));
    ASSERT_TRUE(StepUntil(*node, [&] { return capture.With("DBIRTH/gw9/Gateway").size() == 1; }));
    // Taken once: the road is served (its losses count from now on).
    Database::SDigitalInput first;
    first.value = 1;
    first.time = t0;
    database.addDigitalInput(0, first, true, logger);
    ASSERT_TRUE(StepUntil(*node, [&] { return capture.With("DDATA/gw9/Gateway").size() == 1; }));

    // A flood while the node takes nothing: the alarm's value, then more
    // changes than the journal holds.
    Database::SAnalogInput alarm;
    alarm.value = 42.0f;
    alarm.time = t0;
    database.addAnalogInput(0, alarm, true, logger);
    for (int i = 0; i < 1000; ++i) {
        Database::SDigitalInput r;
        r.value = i % 2 == 0 ? 2 : 1;
        r.time = t0 + boost::posix_time::milliseconds(i + 1);
        database.addDigitalInput(0, r, true, logger);
    }
    ASSERT_GT(database.getEventBufferCounts(node->getEventBufferId()).lost, 0u);
    ASSERT_TRUE(StepUntil(*node, [&] { return capture.With("DBIRTH/gw9/Gateway").size() == 2; }))
        << "no rebirth after the lost events";
    const auto birth = DecodeWithProtoc(capture.With("DBIRTH/gw9/Gateway"), tmp.Path()).back();
    EXPECT_EQ(Named(birth, "AI 0")->Text("float_value"), "42");
    EXPECT_EQ(Named(birth, "DI 0")->Text("boolean_value"), "false");
    node.reset();
    database.AttachJournal(nullptr);
}

// The node is a road of the event journal: what it took while no broker
// was there survives a restart of the gateway (the journal read again from
// disk by a new database road and a new node) and goes out after the
// births, as history, in order with its own time tags, once; each change is
// confirmed in the journal as it leaves. A store file an earlier version
// left goes out before them and is removed once published.
TEST_F(SparkplugProtocolTest, RestartPublishesWhatTheJournalHoldsAndTheEarlierStoreFile)
{
    namespace journal = Database::Journal;
    CDatabaseEngine& database = *core.database;
    EventLogger& logger = relay.getEventLogger();
    auto openJournal = [&] {
        return std::make_shared<journal::EventJournal>(std::make_shared<journal::PosixJournalDisk>(tmp / "journal"),
                                                       journal::JournalOptions{}, log4cxx::Logger::getLogger("journal"));
    };
    const auto t0 = boost::posix_time::ptime(boost::gregorian::date(2026, 3, 1));
    constexpr int kChanges = 40;
    uint64_t fingerprint = 0;
    uint32_t gateway = 0, counter = 0;
    {
        auto events = openJournal();
        database.AttachJournal(events);
        auto node = Node("mqtt://127.0.0.1:" + std::to_string(FreePort()));
        database.setJournalRoad(node->getEventBufferId(), "gw9", 7);
        for (int i = 0; i < kChanges; ++i) {
            Database::SDigitalInput r;
            r.value = i % 2 == 0 ? 2 : 1;
            r.time = t0 + boost::posix_time::milliseconds(i);
            database.addDigitalInput(0, r, true, logger);
        }
        ASSERT_TRUE(StepUntil(*node, [&] { return node->Node() && node->Node()->Store().Size() == kChanges; }));
        // The model, for the earlier version's file below.
        std::vector<Gateway::Sparkplug::DeviceModel> devices;
        for (uint32_t d = 0; d < node->Node()->DeviceCount(); ++d)
            devices.push_back(node->Node()->Device(d));
        fingerprint = Gateway::Sparkplug::ModelFingerprint(devices);
        for (uint32_t d = 0; d < devices.size(); ++d)
            if (devices[d].name == "Gateway")
                for (uint32_t m = 0; m < devices[d].metrics.size(); ++m)
                    if (devices[d].metrics[m].name == "CN 0")
                        gateway = d, counter = m;
        // The gateway's protocols go with it (Node registers them anew).
        core.protocols.clear();
        node.reset();
        database.AttachJournal(nullptr);
    }
    const std::string storeFile = tmp / "sparkplug-gw9.store";
    {
        Gateway::Sparkplug::StoreFile file(storeFile, 100000, fingerprint);
        for (uint64_t i = 0; i < 3; ++i) {
            Gateway::Sparkplug::FileChange c;
            c.device = gateway;
            c.metric = counter;
            c.bits = 100 + i;
            c.timestamp = 5000 + i;
            c.quality = 192;
            file.Append(c);
        }
    }

    // The gateway again: the journal read back from disk.
    auto events = openJournal();
    database.AttachJournal(events);
    Broker broker(tmp.Path());
    Capture capture(tmp.Path(), broker.Port());
    auto node = Node(broker.Url());
    database.setJournalRoad(node->getEventBufferId(), "gw9", 7);
    const auto published = [&] {
        std::vector<std::pair<std::string, uint64_t>> out;  // the value and the metric's time
        for (const TextNode& p : DecodeWithProtoc(capture.With("DDATA/gw9/Gateway"), tmp.Path()))
            for (const TextNode* m : p.All("metrics")) {
                EXPECT_EQ(m->Text("is_historical"), "true");
                out.emplace_back(m->Has("long_value") ? m->Text("long_value") : m->Text("boolean_value"),
                                 m->Number("timestamp"));
            }
        return out;
    };
    ASSERT_TRUE(StepUntil(*node, [&] { return node->Node() && node->Node()->Online() && node->Node()->Drained(); }));
    ASSERT_TRUE(WaitUntil([&] { return published().size() == 3 + kChanges; }, 10000)) << published().size();
    const auto values = published();
    for (uint64_t i = 0; i < 3; ++i)
        EXPECT_EQ(values[i], std::make_pair(std::to_string(100 + i), 5000 + i)) << "the earlier store file first";
    const uint64_t ms0 = static_cast<uint64_t>((t0 - boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1))).total_milliseconds());
    for (int i = 0; i < kChanges; ++i)
        EXPECT_EQ(values[3 + static_cast<std::size_t>(i)],
                  std::make_pair(std::string(i % 2 == 0 ? "true" : "false"), ms0 + static_cast<uint64_t>(i)))
            << i;
    EXPECT_EQ(events->Unconfirmed(events->Road("gw9/DI")), 0u) << "each change confirmed in the journal";
    EXPECT_NE(::access(storeFile.c_str(), F_OK), 0) << "the earlier store file removed once published";
    node.reset();
    database.AttachJournal(nullptr);
}

} // namespace
} // namespace kavex::test::sparkplug
