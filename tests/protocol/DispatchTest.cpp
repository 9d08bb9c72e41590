// The channel's event dispatch between a scripted master (feeding values and
// executing commands) and a scripted slave (polling events, commanding) over
// a real database.
#include <gtest/gtest.h>

#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "FakeClock.h"
#include "LogCapture.h"
#include "ProtocolTestSupport.h"
#include "database/messages/CoreToProt.h"
#include "database/messages/ProtToCore.h"
#include "protocol/CChannel.h"
#include "setup/boards/PcSetup.h"
#include "setup/model/CSetupProtocol.h"

using namespace kavex::test;
namespace Bytes = protocol::Event::Bytes;
namespace pt = boost::posix_time;

namespace {

FakeCore::Sizes DispatchSizes()
{
    FakeCore::Sizes sizes;
    sizes.di = 16;
    sizes.dout = 8;
    return sizes;
}

class Dispatch : public ::testing::Test {
protected:
    Dispatch()
    {
        for (uint32_t i = 0; i < 16; ++i)
            masterChannel.AddIndexToDiMap(i, i);
        for (uint32_t i = 0; i < 4; ++i)
            masterChannel.AddIndexToCnMap(i, i);
        masterChannel.AddIndexToDoMap(2, 2);
        core.Register(master);
        core.Register(slave);
        core.initialized = true;
    }

    template <class Message>
    void FromMaster(const Message& message, uint32_t code)
    {
        master.messages.push_back(ScriptedMessage{code, ImageOf(message)});
        masterChannel.channelMain();
    }
    template <class Message>
    void FromSlave(const Message& message, uint32_t code)
    {
        slave.messages.push_back(ScriptedMessage{code, ImageOf(message)});
        slaveChannel.channelMain();
    }
    void PollSlave(uint32_t type, uint32_t maxCount)
    {
        FromSlave(protToCore::SEventPollEvents(type, maxCount), protToCore::POLL_EVENTS);
    }
    void PollMaster(uint32_t type)
    {
        FromMaster(protToCore::SEventPollEvents(type, 1), protToCore::POLL_EVENTS);
    }
    void SetDi(uint32_t index, uint8_t value)
    {
        FromMaster(protToCore::SEventDigitalInput(index, value, false, false, false, true, false),
                   protToCore::DIGITAL_INPUT);
    }
    uint8_t DiValue(uint32_t index)
    {
        Database::SDigitalInput value;
        core.database->getDigitalInputValue(index, value);
        return value.value;
    }

    FakeClock clock;
    FakeCore core{DispatchSizes()};
    CSetupProtocol slaveSetup{CSetupProtocol::IEC104_SLAVE, 1, false, 0};
    CChannel masterChannel{&core, nullptr, SetupNode(XMLNode::parseString("<Channel comment=\"field\"/>", "Channel"))};
    CChannel slaveChannel{&core, nullptr, SetupNode(XMLNode::parseString("<Channel comment=\"centre\"/>", "Channel"))};
    ScriptedProtocol master{&masterChannel, nullptr};
    ScriptedProtocol slave{&slaveChannel, &slaveSetup, SetupNode(), false};
};

std::vector<uint32_t> Indexes(const std::vector<ReceivedMessage>& messages, uint32_t offset = 4)
{
    std::vector<uint32_t> indexes;
    for (const auto& message : messages)
        indexes.push_back(Bytes::LoadU32(message.image.data() + offset));
    return indexes;
}

} // namespace

// A poll for at most 3 of 5 pending events sends 3, oldest first; a maximum
// of 0 sends one.
TEST_F(Dispatch, EventPollSendsAtMostTheMaximum)
{
    for (uint32_t i = 0; i < 5; ++i)
        SetDi(i, 2);
    PollSlave(protToCore::OBJECT_DIGITAL_INPUT, 3);
    EXPECT_EQ(Indexes(slave.Received(coreToProt::DIGITAL_INPUT)), (std::vector<uint32_t>{0, 1, 2}));
    PollSlave(protToCore::OBJECT_DIGITAL_INPUT, 0);
    EXPECT_EQ(Indexes(slave.Received(coreToProt::DIGITAL_INPUT)), (std::vector<uint32_t>{0, 1, 2, 3}));
    for (const auto& message : slave.received)
        EXPECT_EQ(message.image.size(), 12u);
}

// Events handed to a polling protocol leave in its next step, which follows
// at once on a channel that steps on receive; a poll that finds nothing
// queues no step.
TEST_F(Dispatch, AnEventPollThatHandsOverEventsStepsTheChannelAgain)
{
    slaveChannel.EnableStepOnReceive();
    SetDi(0, 2);
    PollSlave(protToCore::OBJECT_DIGITAL_INPUT, 5);
    ASSERT_EQ(slave.Received(coreToProt::DIGITAL_INPUT).size(), 1u);
    const std::size_t steps = slave.calls.size();
    core.driver.io().restart();
    core.driver.io().poll();
    EXPECT_EQ(slave.calls.size(), steps + 1);

    PollSlave(protToCore::OBJECT_DIGITAL_INPUT, 5);
    core.driver.io().restart();
    core.driver.io().poll();
    EXPECT_EQ(slave.calls.size(), steps + 2) << "only the poll's own step";
    slaveChannel.DisableStepOnReceive();
}

// The same for a status poll (an interrogation reading its values): the
// values leave in the step that follows at once.
TEST_F(Dispatch, AStatusPollStepsTheChannelAgain)
{
    slaveChannel.EnableStepOnReceive();
    FromSlave(protToCore::SEventPollInputStatus(protToCore::OBJECT_DIGITAL_INPUT, 3), protToCore::POLL_INPUT_STATUS);
    ASSERT_EQ(slave.Received(coreToProt::DIGITAL_INPUT_STATUS).size(), 1u);
    const std::size_t steps = slave.calls.size();
    core.driver.io().restart();
    core.driver.io().poll();
    EXPECT_EQ(slave.calls.size(), steps + 1) << "the values wait for the next tick";
    slaveChannel.DisableStepOnReceive();
}

// The flag bits of a plain digital input from a master: the invalid bit
// reaches the database record; before the gateway is initialised only a
// spontaneous change (not one from an interrogation) makes an event for the
// slave, afterwards every change does.
TEST_F(Dispatch, PlainDigitalInputFlags)
{
    struct Case {
        bool initialized;
        uint8_t value;
        bool invalid;
        bool spontaneous;
        bool interrogated;
        std::size_t events;
    };
    const Case cases[] = {
        {false, 2, true, false, false, 0}, {false, 1, false, true, false, 1}, {false, 2, true, true, false, 1},
        {false, 1, false, true, true, 0},  {true, 2, false, false, false, 1},  {true, 1, true, false, true, 1},
    };
    for (const Case& c : cases) {
        core.initialized = c.initialized;
        FromMaster(protToCore::SEventDigitalInput(6, c.value, false, c.invalid, false, c.spontaneous, c.interrogated),
                   protToCore::DIGITAL_INPUT);
        Database::SDigitalInput stored;
        core.database->getDigitalInputValue(6, stored);
        EXPECT_EQ(stored.value, c.value);
        EXPECT_EQ(stored.invalid, c.invalid);
        slave.received.clear();
        PollSlave(protToCore::OBJECT_DIGITAL_INPUT, 5);
        const auto events = slave.Received(coreToProt::DIGITAL_INPUT);
        const std::string label = std::string(c.initialized ? "initialised " : "") + (c.invalid ? "invalid " : "") +
                                  (c.spontaneous ? "spontaneous " : "") + (c.interrogated ? "interrogated" : "");
        ASSERT_EQ(events.size(), c.events) << label;
        if (c.events == 1) {
            coreToProt::SEventDigitalInput message;
            ASSERT_TRUE(protocol::Event::ReadImage(events[0].image.data(), 12, message));
            EXPECT_EQ(message.getValue(), c.value) << label;
            EXPECT_EQ(message.isInvalid(), c.invalid) << label;
            FromSlave(protToCore::SEventAcknowledge(6, protToCore::OBJECT_DIGITAL_INPUT),
                      protToCore::EVENT_ACKNOWLEDGE);
        }
    }
}

// An event with a valid time goes out as 1100 with 32 bytes and its TIME_INV
// in the time-invalid word (forced while the core's time is invalid).
TEST_F(Dispatch, TimedEventCarriesItsTimeAndTimeInvalid)
{
    core.timeInvalid = true;
    const pt::ptime when(boost::gregorian::date(2026, 3, 4), pt::time_duration(5, 6, 7) + pt::milliseconds(89));
    FromMaster(protToCore::SEventDigitalInputWithTimetag(4, 2, false, false, false, true, false, when),
               protToCore::DIGITAL_INPUT_WITH_TIMETAG);
    PollSlave(protToCore::OBJECT_DIGITAL_INPUT, 5);
    const auto timed = slave.Received(coreToProt::DIGITAL_INPUT_WITH_TIMETAG);
    ASSERT_EQ(timed.size(), 1u);
    ASSERT_EQ(timed[0].image.size(), 32u);
    coreToProt::SEventDigitalInputWithTimetag message;
    ASSERT_TRUE(protocol::Event::ReadImage(timed[0].image.data(), 32, message));
    EXPECT_EQ(message.event().getIndex(), 4u);
    EXPECT_EQ(message.event().getValue(), 2);
    EXPECT_EQ(message.getTime(), when);
    EXPECT_EQ(message.getTimeInvalid(), 1u);
}

// A pending time-sync request is answered first in the poll and cleared.
TEST_F(Dispatch, TimeSyncRequestGoesBeforeTheEvents)
{
    SetDi(1, 2);
    slave.requestTimeSync();
    PollSlave(protToCore::OBJECT_DIGITAL_INPUT, 5);
    ASSERT_EQ(slave.received.size(), 2u);
    EXPECT_EQ(slave.received[0].code, coreToProt::SEND_TIMESYNC);
    EXPECT_EQ(slave.received[0].image.size(), 8u);
    EXPECT_EQ(slave.received[0].image[4], 1);
    EXPECT_EQ(slave.received[1].code, coreToProt::DIGITAL_INPUT);
    EXPECT_FALSE(slave.IsTimeSyncRequested());
}

// A message of the wrong length is dropped silently; a message whose handling
// throws (a time tag with month 13) is logged and dropped; the messages
// behind them are handled and the step ends normally.
TEST_F(Dispatch, BadMessagesCostOnlyThemselves)
{
    LogCapture log("ProtocolTest");
    std::vector<uint8_t> tooLong = ImageOf(protToCore::SEventDigitalInput(3, 2, false, false, false, true, false));
    tooLong.resize(16);
    master.messages.push_back(ScriptedMessage{protToCore::DIGITAL_INPUT, tooLong});
    protToCore::SEventDigitalInputWithTimetag badDate(6, 2, false, false, false, true, false,
                                                      pt::ptime(boost::gregorian::date(2026, 1, 1)));
    badDate.timetag().bytes[2] = 13;
    master.messages.push_back(ScriptedMessage{protToCore::DIGITAL_INPUT_WITH_TIMETAG, ImageOf(badDate)});
    master.messages.push_back(ScriptedMessage{
        protToCore::DIGITAL_INPUT, ImageOf(protToCore::SEventDigitalInput(5, 2, false, false, false, true, false))});
    EXPECT_NO_THROW(masterChannel.channelMain());
    EXPECT_NE(DiValue(3), 2);
    EXPECT_NE(DiValue(6), 2);
    EXPECT_EQ(DiValue(5), 2);
    EXPECT_TRUE(log.ContainsFragment("Message 1000 dropped: "));
    EXPECT_TRUE(master.messages.empty());
}

// The response flags: the master's answer reaches the commanding slave with
// the same select, negative and execution-done bits (types 0 to 5).
TEST_F(Dispatch, ResponseBitsAndTypes)
{
    const struct {
        int32_t type;
        bool select, negative, done;
    } table[] = {{0, true, false, false}, {1, true, true, false}, {2, false, false, false},
                 {3, false, true, false}, {4, false, false, true}, {5, false, true, true}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.type);
        slave.received.clear();
        master.received.clear();
        FromSlave(protToCore::SEventDigitalOutputCommand(2, 2, true, false), protToCore::DIGITAL_OUTPUT_COMMAND);
        PollMaster(protToCore::OBJECT_DIGITAL_OUTPUT);
        const auto commands = master.Received(coreToProt::DIGITAL_OUTPUT_COMMAND);
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0].image[8] & 0x07, 0x06);  // state 2, select
        FromMaster(protToCore::SEventAcknowledge(2, protToCore::OBJECT_DIGITAL_OUTPUT), protToCore::EVENT_ACKNOWLEDGE);

        protToCore::SEventDigitalOutputResponse response;
        response.setIndex(2);
        response.setState(2);
        response.setSelect(row.select);
        response.setNegative(row.negative);
        response.setExecutionDone(row.done);
        FromMaster(response, protToCore::DIGITAL_OUTPUT_RESPONSE);
        PollSlave(protToCore::OBJECT_DIGITAL_OUTPUT, 1);
        const auto responses = slave.Received(coreToProt::DIGITAL_OUTPUT_RESPONSE);
        ASSERT_EQ(responses.size(), 1u);
        coreToProt::SEventDigitalOutputResponse received;
        ASSERT_TRUE(protocol::Event::ReadImage(responses[0].image.data(), 12, received));
        EXPECT_EQ(received.getIndex(), 2u);
        EXPECT_EQ(received.getResponseType(), row.type);
        EXPECT_EQ(received.isSelect(), row.select);
        EXPECT_EQ(received.isNegative(), row.negative);
        EXPECT_EQ(received.isExecutionDone(), row.done);
        EXPECT_TRUE(received.isActivation());
    }
}

// An execute without a select reaches the master as a select.
TEST_F(Dispatch, ExecuteWithoutSelectReachesTheMasterAsSelect)
{
    FromSlave(protToCore::SEventDigitalOutputCommand(2, 1, false, false), protToCore::DIGITAL_OUTPUT_COMMAND);
    PollMaster(protToCore::OBJECT_DIGITAL_OUTPUT);
    const auto commands = master.Received(coreToProt::DIGITAL_OUTPUT_COMMAND);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(Bytes::Bit(commands[0].image[8], 2));
}

// A command for an output no protocol executes is refused once at once;
// an output with an executing master waits for its answer.
TEST_F(Dispatch, CommandForAnOutputNobodyExecutesIsRefusedOnce)
{
    LogCapture log("ProtocolTest");
    FromSlave(protToCore::SEventDigitalOutputCommand(5, 2, true, false), protToCore::DIGITAL_OUTPUT_COMMAND);
    PollSlave(protToCore::OBJECT_DIGITAL_OUTPUT, 1);
    PollSlave(protToCore::OBJECT_DIGITAL_OUTPUT, 1);
    const auto responses = slave.Received(coreToProt::DIGITAL_OUTPUT_RESPONSE);
    ASSERT_EQ(responses.size(), 1u);
    coreToProt::SEventDigitalOutputResponse refusal;
    ASSERT_TRUE(protocol::Event::ReadImage(responses[0].image.data(), 12, refusal));
    EXPECT_EQ(refusal.getIndex(), 5u);
    EXPECT_EQ(refusal.getResponseType(), protocol::Event::RESPONSE_SELECT_NACK);
    EXPECT_TRUE(log.ContainsFragment("has no executing protocol"));

    slave.received.clear();
    FromSlave(protToCore::SEventDigitalOutputCommand(2, 2, true, false), protToCore::DIGITAL_OUTPUT_COMMAND);
    PollSlave(protToCore::OBJECT_DIGITAL_OUTPUT, 1);
    EXPECT_TRUE(slave.Received(coreToProt::DIGITAL_OUTPUT_RESPONSE).empty());
}

// Acknowledgements and responses for a command number never handed out are
// ignored with a warning.
TEST_F(Dispatch, UnknownCommandNumbersAreIgnoredWithAWarning)
{
    LogCapture log("ProtocolTest");
    FromMaster(protToCore::SEventAcknowledge(9, protToCore::OBJECT_DIGITAL_OUTPUT), protToCore::EVENT_ACKNOWLEDGE);
    protToCore::SEventDigitalOutputResponse response;
    response.setIndex(9);
    response.setState(2);
    FromMaster(response, protToCore::DIGITAL_OUTPUT_RESPONSE);
    EXPECT_TRUE(log.Contains("AckDigitalOutputCommand() no command was handed out for 9, ignored"));
    EXPECT_TRUE(log.Contains("AddDigitalOutputResponse() no command was handed out for 9, ignored"));
    PollSlave(protToCore::OBJECT_DIGITAL_OUTPUT, 1);
    EXPECT_TRUE(slave.Received(coreToProt::DIGITAL_OUTPUT_RESPONSE).empty());
}

// A database index listed under keys 3 and 7 is handed out as number 3.
TEST_F(Dispatch, CommandNumberIsTheFirstKeyListingTheIndex)
{
    masterChannel.AddIndexToDoMap(3, 3);
    masterChannel.AddIndexToDoMap(7, 7);
    masterChannel.AddIndexToDoMap(7, 3);
    FromSlave(protToCore::SEventDigitalOutputCommand(3, 2, true, false), protToCore::DIGITAL_OUTPUT_COMMAND);
    PollMaster(protToCore::OBJECT_DIGITAL_OUTPUT);
    EXPECT_EQ(Indexes(master.Received(coreToProt::DIGITAL_OUTPUT_COMMAND)), (std::vector<uint32_t>{3}));
}

// An acknowledgement of an unknown object type logs once per process.
TEST_F(Dispatch, UnknownAcknowledgementTypeLogsOnce)
{
    LogCapture log("ProtocolTest");
    FromSlave(protToCore::SEventAcknowledge(1, 4), protToCore::EVENT_ACKNOWLEDGE);
    FromSlave(protToCore::SEventAcknowledge(1, 4), protToCore::EVENT_ACKNOWLEDGE);
    const auto messages = log.Messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "Warning: CChannel::procEventAcknowledge unknown object type 4"),
              1);
}

// A status poll of a counter answers 602 with INV, NT, OVF and ADJ in bits
// 0 to 3 and the value.
TEST_F(Dispatch, CounterStatusPoll)
{
    protToCore::SEventCounterInput counter;
    counter.setData(1, -42, true, true, true, true, true, false);
    FromMaster(counter, protToCore::COUNTER_INPUT);
    FromSlave(protToCore::SEventPollInputStatus(protToCore::OBJECT_COUNTER_INPUT, 1), protToCore::POLL_INPUT_STATUS);
    const auto status = slave.Received(coreToProt::COUNTER_INPUT_STATUS);
    ASSERT_EQ(status.size(), 1u);
    ASSERT_EQ(status[0].image.size(), 16u);
    EXPECT_EQ(Bytes::LoadU32(status[0].image.data() + 4), 1u);
    EXPECT_EQ(Bytes::LoadI32(status[0].image.data() + 8), -42);
    EXPECT_EQ(status[0].image[12], 0x0F);
}

// A status poll logs one line per object on the protocol's logger, its
// value formatted as a stream formats it (a float in the default format).
TEST_F(Dispatch, StatusPollLogsOneLinePerObjectAsAStreamWouldFormatIt)
{
    LogCapture log("ProtocolTest");
    SetDi(3, 2);
    FromSlave(protToCore::SEventPollInputStatus(protToCore::OBJECT_DIGITAL_INPUT, 3), protToCore::POLL_INPUT_STATUS);
    EXPECT_TRUE(log.Contains("snd sts DI (id 3; pos 2)"));
    protToCore::SEventCounterInput counter;
    counter.setData(1, -42, false, false, false, false, true, false);
    FromMaster(counter, protToCore::COUNTER_INPUT);
    FromSlave(protToCore::SEventPollInputStatus(protToCore::OBJECT_COUNTER_INPUT, 1), protToCore::POLL_INPUT_STATUS);
    EXPECT_TRUE(log.Contains("snd sts CI (id 1; val -42)"));

    masterChannel.AddIndexToAiMap(2, 2);
    for (float value : {1.5f, 1e6f, -0.000123f, 123456.7f, 0.0f, -3.4e38f}) {
        protToCore::SEventAnalogInput analog;
        analog.setData(2, value, false, false, false, false, false, true, false);
        FromMaster(analog, protToCore::ANALOG_INPUT);
        FromSlave(protToCore::SEventPollInputStatus(protToCore::OBJECT_ANALOG_INPUT, 2),
                  protToCore::POLL_INPUT_STATUS);
        Database::SAnalogInput stored;
        core.database->getAnalogInputValue(2, stored);
        std::ostringstream expected;
        expected << "snd sts AI (id 2; val " << stored.value << ")";
        EXPECT_TRUE(log.Contains(expected.str())) << expected.str();
    }
}

// Port requests: 61 with an index beyond the ports does nothing, with the
// index of the open TCP/IP port closes it; 60 clears the current port.
TEST_F(Dispatch, PortRequests)
{
    auto port = std::make_shared<MemoryTcpIpPort>();
    slaveChannel.AddPort(port);
    FromSlave(protToCore::SEventPortDisconnect(1), protToCore::PORT_DISCONNECT);
    EXPECT_TRUE(port->Closes().empty());
    FromSlave(protToCore::SEventPortDisconnect(0), protToCore::PORT_DISCONNECT);
    EXPECT_EQ(port->Closes(), (std::vector<std::string>{"Force disconnect"}));

    auto plain = std::make_shared<MemoryPort>("P");
    masterChannel.AddPort(plain);
    LogCapture log("ProtocolTest");
    master.messages.push_back(ScriptedMessage{protToCore::CLEAR_COM_BUFFERS, std::vector<uint8_t>(4, 0)});
    masterChannel.channelMain();
    EXPECT_EQ(plain->clears, 1);
    EXPECT_TRUE(log.Contains("Clear communication buffers."));
}

// The protocol-initialized message marks the protocol initialised whatever
// its length.
TEST_F(Dispatch, ProtocolInitializedOfAnyLength)
{
    master.messages.push_back(ScriptedMessage{protToCore::PROTOCOL_INITIALIZED, std::vector<uint8_t>(7, 0)});
    masterChannel.channelMain();
    EXPECT_TRUE(master.isInitialized());
}

// Time from a time-sync source goes to the core with the channel's comment
// as source name; from any other protocol it is dropped.
TEST_F(Dispatch, TimeSyncOnlyFromASource)
{
    const pt::ptime when(boost::gregorian::date(2026, 5, 6), pt::hours(7));
    FromSlave(protToCore::SEventTimesync(when, 22), protToCore::TIMESYNC);
    EXPECT_TRUE(core.timeSyncs.empty());
    slave.Configure(SetupNode(XMLNode::parseString(
        "<Protocol><Type isMaster=\"0\"/><TimeSync isEnabled=\"1\"/></Protocol>", "Protocol")));
    FromSlave(protToCore::SEventTimesync(when, 22), protToCore::TIMESYNC);
    ASSERT_EQ(core.timeSyncs.size(), 1u);
    EXPECT_EQ(core.timeSyncs[0].time, when);
    EXPECT_EQ(core.timeSyncs[0].source, &slave);
    EXPECT_EQ(core.timeSyncs[0].sourceName, "centre");
}

// A time from a source protocol sets the gateway's time only while the
// board does not take its time from GPS.
TEST_F(Dispatch, TimeSyncFromAProtocolOnlyWithoutGps)
{
    struct GpsBoard : PcSetup {
        bool isGpsSyncEnabled() const override { return gps; }
        bool gps = false;
    } board;
    core.setup = &board;
    slave.Configure(SetupNode(XMLNode::parseString(
        "<Protocol><Type isMaster=\"0\"/><TimeSync isEnabled=\"1\"/></Protocol>", "Protocol")));
    const pt::ptime when(boost::gregorian::date(2026, 5, 6), pt::hours(7));
    board.gps = true;
    FromSlave(protToCore::SEventTimesync(when, 22), protToCore::TIMESYNC);
    EXPECT_TRUE(core.timeSyncs.empty());
    board.gps = false;
    FromSlave(protToCore::SEventTimesync(when, 22), protToCore::TIMESYNC);
    ASSERT_EQ(core.timeSyncs.size(), 1u);
    EXPECT_EQ(core.timeSyncs[0].time, when);
    core.setup = nullptr;
}

// While the slave's signal-blocking DI is ON its polls and inputs are
// dropped; its responses are still read; at OFF everything resumes.
TEST_F(Dispatch, SignalBlocking)
{
    slaveSetup.setSignalBlockingAddress(15);
    SetDi(15, 2);
    SetDi(1, 2);
    PollSlave(protToCore::OBJECT_DIGITAL_INPUT, 5);
    EXPECT_TRUE(slave.received.empty());
    Database::SDigitalInput record;
    EXPECT_EQ(slave.GetDigitalInputEvent(record), -1);
    SetDi(15, 1);
    PollSlave(protToCore::OBJECT_DIGITAL_INPUT, 5);
    EXPECT_FALSE(slave.Received(coreToProt::DIGITAL_INPUT).empty());
}
