// Channel2 and the protocols that do their own input and output.
#include <gtest/gtest.h>

#include "FakeClock.h"
#include "ProtocolTestSupport.h"
#include "database/messages/CoreToProt.h"
#include "port/serial/SerialPortConfTemplate.h"
#include "port/serial/TermiosSerialPortSetup.h"
#include "protocol/Channel2.h"
#include "protocol/StepSchedule.h"
#include "system/ActingGate.h"

using namespace kavex::test;

namespace {

class Channel2Steps : public ::testing::Test {
protected:
    FakeClock clock;
    FakeCore core;
    Channel2 channel{&core, nullptr, SetupNode()};
};

} // namespace

// Results 0, 0, 0, 1: four steps on the first protocol, then the next.
TEST_F(Channel2Steps, StaysOnAProtocolUntilItCompletes)
{
    ScriptedChannel2Protocol first(&channel, nullptr);
    ScriptedChannel2Protocol second(&channel, nullptr);
    first.results = {CProtocol::PROCESS_NOTHING_COMPLETED, CProtocol::PROCESS_NOTHING_COMPLETED,
                     CProtocol::PROCESS_NOTHING_COMPLETED, CProtocol::PROCESS_EXCHANGE_COMPLETE};
    for (int i = 0; i < 4; ++i)
        channel.channelMain();
    EXPECT_EQ(first.processCalls, 4);
    EXPECT_EQ(second.processCalls, 0);
    channel.channelMain();
    EXPECT_EQ(second.processCalls, 1);
}

// A timeout counts on a channel with two ports; the port index never moves.
TEST_F(Channel2Steps, TimeoutCountsWhateverThePorts)
{
    channel.AddPort(std::make_shared<MemoryPort>("A"));
    channel.AddPort(std::make_shared<MemoryPort>("B"));
    ScriptedChannel2Protocol protocol(&channel, nullptr);
    protocol.lastResult = CProtocol::PROCESS_TIMEOUT;
    channel.channelMain();
    EXPECT_EQ(protocol.getTimeoutCounter(), 1u);
    EXPECT_EQ(channel.getCurrentPortIndex(), 0u);
}

// A protocol waiting (state 2) or backing off (state 4) uses up one step;
// the following step visits the next protocol.
TEST_F(Channel2Steps, WaitingAndBackOffUseOneStep)
{
    channel.AddPort(std::make_shared<MemoryPort>("A", false));
    ScriptedChannel2Protocol first(&channel, nullptr);
    ScriptedChannel2Protocol second(&channel, nullptr);
    first.lastResult = CProtocol::PROCESS_TIMEOUT;
    second.lastResult = CProtocol::PROCESS_EXCHANGE_COMPLETE;
    channel.channelMain();  // first: timeout, back-off
    channel.channelMain();  // second runs
    channel.channelMain();  // first in back-off: nothing runs
    EXPECT_EQ(first.processCalls, 1);
    EXPECT_EQ(first.getPollingState(), CProtocol::POLLING_TIMEOUT_BACKOFF);
    EXPECT_EQ(channel.getCurrentProtocol(), &second);
    EXPECT_EQ(second.processCalls, 1);
}

// State 1 closes a lone open TCP/IP port with "Removed from polling"; with
// two protocols the port stays open.
TEST_F(Channel2Steps, RemovedProtocolClosesALoneTcpIpPort)
{
    for (int protocols = 1; protocols <= 2; ++protocols) {
        SCOPED_TRACE(protocols);
        Channel2 own(&core, nullptr, SetupNode());
        auto port = std::make_shared<MemoryTcpIpPort>(false);
        own.AddPort(port);
        ScriptedChannel2Protocol first(&own, nullptr);
        std::unique_ptr<ScriptedChannel2Protocol> second;
        if (protocols == 2)
            second = std::make_unique<ScriptedChannel2Protocol>(&own, nullptr);
        first.Configure(SetupNode(XMLNode::parseString(
            "<Protocol><Type isMaster=\"1\"/><TimeoutRemoveCount>1</TimeoutRemoveCount></Protocol>", "Protocol")));
        first.increaseTimeoutCounter();  // port closed: no forced disconnect
        port->SetOpen();
        own.channelMain();
        EXPECT_EQ(port->Closes().size(), protocols == 1 ? 1u : 0u);
        if (protocols == 1) {
            EXPECT_EQ(port->Closes()[0], "Removed from polling");
        }
        EXPECT_EQ(first.processCalls, 0);
    }
}

// The Channel2 pattern: messages from the core are dropped, a Channel2
// protocol never has one, and ProcessData hands back no bytes.
TEST_F(Channel2Steps, ProtocolsOfTheirOwnExchangeNoMessages)
{
    ScriptedChannel2Protocol protocol(&channel, nullptr);
    protocol.lastResult = CProtocol::PROCESS_EXCHANGE_COMPLETE;
    coreToProt::SEventGatewayInitialized message;
    EXPECT_NO_THROW(protocol.PutEvent(coreToProt::GATEWAY_INITIALIZED, message.image(), sizeof message));
    uint8_t buffer[8];
    uint32_t length = 99;
    EXPECT_EQ(protocol.GetEvent(buffer, length, sizeof buffer), 0u);
    EXPECT_EQ(length, 0u);
    uint8_t tx[4] = {1, 2, 3, 4};
    length = 99;
    EXPECT_EQ(protocol.ProcessData(nullptr, 0, tx, length, sizeof tx), CProtocol::PROCESS_EXCHANGE_COMPLETE);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(tx[0], 1);
    EXPECT_THROW(protocol.getPortBuffer(), std::runtime_error);
}

// A byte-level protocol on a Channel2 gets no areas and capacity 0.
TEST_F(Channel2Steps, AByteLevelProtocolGetsNoAreas)
{
    ScriptedProtocol protocol(&channel, nullptr);
    protocol.lastResult = -1;
    channel.channelMain();
    ASSERT_EQ(protocol.calls.size(), 1u);
    EXPECT_FALSE(protocol.calls[0].extended);
    EXPECT_TRUE(protocol.calls[0].rx.empty());
    EXPECT_EQ(protocol.calls[0].txCapacity, 0u);
    EXPECT_EQ(protocol.getTimeoutCounter(), 1u);
}

namespace {

class PlannedChannel2Protocol : public ScriptedChannel2Protocol {
public:
    using ScriptedChannel2Protocol::ScriptedChannel2Protocol;
    std::chrono::milliseconds NextDeadline() override { return deadline; }
    std::chrono::milliseconds deadline = StepSchedule::kNever;
};

} // namespace

// A step serves the current protocol only: the channel is due as that one
// is, whatever the others' timers say; when the current one is out of
// polling the next step moves on, so it is due at once.
TEST_F(Channel2Steps, DueAsItsCurrentProtocol)
{
    using std::chrono::milliseconds;
    channel.AddPort(std::make_shared<MemoryPort>("A", false));
    PlannedChannel2Protocol first(&channel, nullptr);
    PlannedChannel2Protocol second(&channel, nullptr);
    first.deadline = milliseconds(100);
    second.deadline = StepSchedule::kNow;
    EXPECT_EQ(channel.NextStepIn(), milliseconds(100));

    first.results = {CProtocol::PROCESS_EXCHANGE_COMPLETE};
    second.deadline = milliseconds(50);
    first.deadline = StepSchedule::kNow;
    channel.channelMain();
    ASSERT_EQ(channel.getCurrentProtocol(), &second);
    EXPECT_EQ(channel.NextStepIn(), milliseconds(50));

    // The second times out and backs off on its closed port for the polling
    // timeout; the next step goes back to the first.
    second.results = {CProtocol::PROCESS_TIMEOUT};
    channel.channelMain();
    ASSERT_EQ(second.getPollingState(), CProtocol::POLLING_TIMEOUT_BACKOFF);
    first.deadline = milliseconds(1000);
    second.deadline = milliseconds(1000);
    ASSERT_EQ(channel.getCurrentProtocol(), &first);
    EXPECT_EQ(channel.NextStepIn(), milliseconds(1000));
    first.results = {CProtocol::PROCESS_EXCHANGE_COMPLETE};
    channel.channelMain();
    ASSERT_EQ(channel.getCurrentProtocol(), &second);
    EXPECT_EQ(channel.NextStepIn(), StepSchedule::kNow) << "the step that moves on is not announced";
    channel.channelMain();
    EXPECT_EQ(channel.getCurrentProtocol(), &first);
}

// The standby of a pair of gateways polls nothing on a Channel2 either (a
// Modbus master): its masters are not stepped and what the port received
// meanwhile is dropped; once the side is active they poll.
TEST_F(Channel2Steps, TheStandbyOfAPairPollsNothing)
{
    struct Restore {
        ~Restore() { Gateway::System::ClearActingGate(); }
    } restore;
    auto port = std::make_shared<MemoryPort>("A");
    channel.AddPort(port);
    ScriptedChannel2Protocol master(&channel, nullptr);
    master.Configure(SetupNode(XMLNode::parseString("<Protocol><Type isMaster=\"true\">MODBUS</Type></Protocol>", "Protocol")));
    ASSERT_TRUE(master.isMaster());
    master.lastResult = CProtocol::PROCESS_EXCHANGE_COMPLETE;
    Gateway::System::SetActingLease(0);
    port->Receive({0x01, 0x03, 0x02});  // another master's answer, overheard
    for (int i = 0; i < 4; ++i)
        channel.channelMain();
    EXPECT_EQ(master.processCalls, 0);
    EXPECT_EQ(port->GetIoBuffer()->GetIn()->Size(), 0u) << "the overheard bytes were dropped";

    Gateway::System::SetActingLease(Gateway::System::SteadyMs() + 3600 * 1000);
    channel.channelMain();
    EXPECT_EQ(master.processCalls, 1);
}

// A side of a pair that begins to act leaves a serial line alone for one
// polling timeout of its master: the other side's last request may still be
// open on the shared line. The same after each standby spell; no wait on a
// line of another kind, nor on a gateway that is no pair's.
TEST_F(Channel2Steps, ASideThatBeginsToActWaitsOnePollingTimeoutOnASerialLine)
{
    struct Restore {
        ~Restore() { Gateway::System::ClearActingGate(); }
    } restore;
    struct Case {
        const char* name;
        bool serial;
        bool pair;
        int stepsWithoutPoll;  // steps 10 ms apart before the master is stepped
    };
    const Case cases[] = {
        {"a serial line on a pair", true, true, 25},
        {"a line of another kind on a pair", false, true, 0},
        {"a serial line, no pair", true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gateway::System::ClearActingGate();
        Channel2 line{&core, nullptr, SetupNode()};
        libcpp::Configuration::SerialPortConfTemplate<Gateway::Port::TermiosSerialPortSetup> serial(1, 9600, 8, 0, 1, 0,
                                                                                                    false);
        auto port = std::make_shared<MemoryPort>("A");
        if (c.serial)
            port->setup = &serial;
        line.AddPort(port);
        ScriptedChannel2Protocol master(&line, nullptr);
        master.Configure(SetupNode(XMLNode::parseString(
            "<Protocol><Type isMaster=\"true\">MODBUS</Type><PollingTimeout>250</PollingTimeout></Protocol>", "Protocol")));
        ASSERT_TRUE(master.isMaster());
        master.lastResult = CProtocol::PROCESS_EXCHANGE_COMPLETE;
        const auto act = [] { Gateway::System::SetActingLease(Gateway::System::SteadyMs() + 3600 * 1000); };
        // Twice: at the start, and once more after a spell as the standby.
        for (int spell = 0; spell < 2; ++spell) {
            SCOPED_TRACE(spell);
            if (c.pair) {
                Gateway::System::SetActingLease(0);
                line.channelMain();
            }
            const int before = master.processCalls;
            if (c.pair)
                act();
            int steps = 0;
            port->Receive({0x01, 0x03, 0x02});  // the other side's answer, overheard
            while (master.processCalls == before && steps < 100) {
                line.channelMain();
                if (master.processCalls == before) {
                    ++steps;
                    clock.AdvanceMs(10);
                }
            }
            EXPECT_EQ(master.processCalls, before + 1);
            // The first step the side may act starts the wait; the master
            // is stepped once 250 ms have passed.
            EXPECT_GE(steps, c.stepsWithoutPoll);
            EXPECT_LE(steps, c.stepsWithoutPoll + 1);
            if (c.stepsWithoutPoll > 0) {
                EXPECT_EQ(port->GetIoBuffer()->GetIn()->Size(), 0u) << "what the line carried meanwhile was dropped";
            }
        }
    }
}
