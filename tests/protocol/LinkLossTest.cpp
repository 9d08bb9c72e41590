// No event is lost across a link loss: what a slave was handed and never
// confirmed is handed out again, oldest first, once it is connected again.
#include <gtest/gtest.h>

#include <set>

#include "FakeClock.h"
#include "ProtocolTestSupport.h"
#include "database/messages/CoreToProt.h"
#include "database/messages/ProtToCore.h"
#include "protocol/CChannel.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace link_loss_test {

using namespace kavex::test;
namespace Bytes = protocol::Event::Bytes;

namespace {

FakeCore::Sizes Sizes16()
{
    FakeCore::Sizes sizes;
    sizes.di = 16;
    return sizes;
}

class LinkLoss : public ::testing::Test {
protected:
    LinkLoss()
    {
        for (uint32_t i = 0; i < 16; ++i)
            masterChannel.AddIndexToDiMap(i, i);
        slaveChannel.AddPort(port);
        core.Register(master);
        core.Register(slave);
        core.initialized = true;
        slave.Configure(SetupNode(XMLNode::parseString("<Protocol><Type isMaster=\"0\">IEC104</Type></Protocol>",
                                                       "Protocol")));
    }

    // The slave polls for up to n events and answers them with its script.
    std::vector<uint32_t> Poll(uint32_t n, int result) { return Poll(slave, slaveChannel, n, result); }
    std::vector<uint32_t> Poll(ScriptedProtocol& by, CChannel& channel, uint32_t n, int result)
    {
        by.received.clear();
        by.messages.push_back(ScriptedMessage{protToCore::POLL_EVENTS, ImageOf(protToCore::SEventPollEvents(0, n))});
        by.lastResult = result;
        channel.channelMain();
        std::vector<uint32_t> indexes;
        for (const auto& message : by.Received(coreToProt::DIGITAL_INPUT))
            indexes.push_back(Bytes::LoadU32(message.image.data() + 4));
        return indexes;
    }
    void Ack(uint32_t index)
    {
        slave.messages.push_back(
            ScriptedMessage{protToCore::EVENT_ACKNOWLEDGE, ImageOf(protToCore::SEventAcknowledge(index, 0))});
    }
    // Events 0 .. count-1 from the master.
    void Burst(uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i)
            master.messages.push_back(ScriptedMessage{
                protToCore::DIGITAL_INPUT,
                ImageOf(protToCore::SEventDigitalInput(i, 2, false, false, false, true, false))});
        masterChannel.channelMain();
    }

    FakeClock clock;
    FakeCore core{Sizes16()};
    std::shared_ptr<MemoryTcpIpPort> port = std::make_shared<MemoryTcpIpPort>();
    CChannel masterChannel{&core, nullptr, SetupNode()};
    CChannel slaveChannel{&core, nullptr, SetupNode()};
    ScriptedProtocol master{&masterChannel, nullptr};
    ScriptedProtocol slave{&slaveChannel, nullptr, SetupNode(), false};
};

} // namespace

// A burst of ten events; the slave confirms two of the four it was handed,
// then its link times out and the connection is closed; after the reopening
// it is handed the two unconfirmed ones first and then the rest: all ten
// arrive, none twice after its confirmation.
TEST_F(LinkLoss, BurstSurvivesTheLoss)
{
    for (uint32_t i = 0; i < 10; ++i)
        master.messages.push_back(ScriptedMessage{
            protToCore::DIGITAL_INPUT, ImageOf(protToCore::SEventDigitalInput(i, 2, false, false, false, true, false))});
    masterChannel.channelMain();

    EXPECT_EQ(Poll(4, 1), (std::vector<uint32_t>{0, 1, 2, 3}));
    Ack(0);
    Ack(1);
    EXPECT_EQ(Poll(0, -1), (std::vector<uint32_t>{4}));  // handed out in the exchange that times out
    EXPECT_EQ(port->Closes(), (std::vector<std::string>{"Force disconnect"}));

    port->PortIsOpen();
    core.driver.Settle();
    std::vector<uint32_t> again = Poll(20, 1);
    EXPECT_EQ(again, (std::vector<uint32_t>{2, 3, 4, 5, 6, 7, 8, 9}));
    for (uint32_t index : again)
        Ack(index);
    EXPECT_TRUE(Poll(20, 1).empty());
}

// A protocol that has reset its link (and with it dropped what it was
// sending) is handed its unconfirmed events again.
TEST_F(LinkLoss, ResetOfTheLinkHandsEventsOutAgain)
{
    master.messages.push_back(ScriptedMessage{
        protToCore::DIGITAL_INPUT, ImageOf(protToCore::SEventDigitalInput(7, 2, false, false, false, true, false))});
    masterChannel.channelMain();
    EXPECT_EQ(Poll(5, 1), (std::vector<uint32_t>{7}));
    slave.ResetCommunication();
    slave.ResetCommunicationDone();
    EXPECT_EQ(Poll(5, 1), (std::vector<uint32_t>{7}));
}

// A slave on a serial line: its pending reads are released when its
// timeouts reach the remove count, not before.
TEST_F(LinkLoss, SerialSlaveReachingItsTimeoutCountReleasesItsReads)
{
    CChannel serialChannel{&core, nullptr, SetupNode()};
    serialChannel.AddPort(std::make_shared<MemoryPort>("S"));
    ScriptedProtocol serial{&serialChannel, nullptr, SetupNode(), false};
    core.Register(serial);
    serial.Configure(SetupNode(XMLNode::parseString(
        "<Protocol><Type isMaster=\"0\">IEC101</Type><TimeoutRemoveCount>3</TimeoutRemoveCount></Protocol>",
        "Protocol")));
    Burst(3);
    // (A poll hands at least one event; a step that answers 0 completes
    // nothing and counts no timeout.)
    EXPECT_EQ(Poll(serial, serialChannel, 2, 1), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(Poll(serial, serialChannel, 0, -1), (std::vector<uint32_t>{2}));  // first timeout
    EXPECT_TRUE(Poll(serial, serialChannel, 5, 0).empty());
    EXPECT_TRUE(Poll(serial, serialChannel, 0, -1).empty());  // second timeout: still pending
    EXPECT_TRUE(Poll(serial, serialChannel, 5, 0).empty());
    EXPECT_TRUE(Poll(serial, serialChannel, 0, -1).empty());  // third: the count is reached
    EXPECT_EQ(Poll(serial, serialChannel, 5, 0), (std::vector<uint32_t>{0, 1, 2}));
}

// A forced disconnect asked by a protocol for one port of a channel with
// several ports releases its reads.
TEST_F(LinkLoss, ForcedDisconnectOnAChannelWithSeveralPortsReleasesTheReads)
{
    auto second = std::make_shared<MemoryTcpIpPort>();
    slaveChannel.AddPort(second);
    Burst(2);
    EXPECT_EQ(Poll(5, 1), (std::vector<uint32_t>{0, 1}));
    EXPECT_TRUE(Poll(5, 0).empty());
    // The disconnect goes before the poll in the same step.
    slave.messages.push_back(ScriptedMessage{protToCore::PORT_DISCONNECT, ImageOf(protToCore::SEventPortDisconnect(1))});
    EXPECT_EQ(Poll(5, 0), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(second->Closes(), (std::vector<std::string>{"Force disconnect"}));
}

// The connection opens again without a timeout counted first (the peer
// reconnected at once): what it had been handed goes out again.
TEST_F(LinkLoss, AReconnectWithoutACountedTimeoutReleasesTheReads)
{
    Burst(2);
    EXPECT_EQ(Poll(5, 1), (std::vector<uint32_t>{0, 1}));
    EXPECT_TRUE(Poll(5, 0).empty());
    port->PortIsOpen();
    core.driver.Settle();
    EXPECT_EQ(Poll(5, 0), (std::vector<uint32_t>{0, 1}));
}

} // namespace link_loss_test
