// The connection a channel serves: a new connection of a port is served
// before any byte of it reaches a protocol, whenever the handler of the
// port's opened notification runs; the earlier connection ends first; the
// closes that protocols ask for, and the bytes a step takes and writes,
// belong to the served connection and never reach a later one.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "ProtocolTestSupport.h"
#include "database/messages/ProtToCore.h"
#include "protocol/CChannel.h"
#include "setup/model/CSetupChannel.h"

using namespace kavex::test;

namespace {

// A scripted protocol that also records, in one list, the ends and
// beginnings of connections and its exchanges, with the connection the
// channel served at that moment; a hook runs inside an exchange.
class ConnectionProtocol : public ScriptedProtocol {
public:
    ConnectionProtocol(CChannel* channel, CSetupProtocol* setup) : ScriptedProtocol(channel, setup, SetupNode(), false)
    {
    }
    int EndConnection(uint32_t portIndex) override
    {
        log.push_back("end " + Served(portIndex));
        return endResult;
    }
    void BeginConnection(uint32_t portIndex, uint64_t connection) override
    {
        log.push_back("begin " + std::to_string(connection) + " served " + Served(portIndex));
    }
    int ProcessDataEx(const uint8_t* rx, uint32_t rxLength, uint8_t* tx, uint32_t& txLength, uint32_t txCapacity,
                      uint32_t portIndex, bool portOpen) override
    {
        log.push_back("exchange " + std::string(rx, rx + rxLength) + (portOpen ? " open" : " closed") + " served " +
                      Served(portIndex));
        if (duringExchange) {
            auto hook = std::move(duringExchange);
            duringExchange = nullptr;
            hook();
        }
        return ScriptedProtocol::ProcessDataEx(rx, rxLength, tx, txLength, txCapacity, portIndex, portOpen);
    }

    std::vector<std::string> log;
    int endResult = 0;
    std::function<void()> duringExchange;

private:
    std::string Served(uint32_t portIndex) { return std::to_string(getChannel()->GetServedConnection(portIndex)); }
};

std::vector<uint8_t> Text(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

class ConnectionIdentity : public ::testing::Test {
protected:
    ConnectionIdentity()
    {
        channel.AddPort(port);
        core.Register(protocol);
    }
    FakeCore core;
    CSetupChannel channelSetup{1, 20, 10, false, -1, false};
    CSetupProtocol protocolSetup{CSetupProtocol::IEC104_SLAVE, 1, false, 0};
    CChannel channel{&core, &channelSetup, SetupNode()};
    std::shared_ptr<MemoryTcpIpPort> port = std::make_shared<MemoryTcpIpPort>(false);
    ConnectionProtocol protocol{&channel, &protocolSetup};
};

} // namespace

// The port opens a connection and receives its first bytes before the
// opened handler has run (it waits on the strand): the step serves the
// connection first (the earlier one ends, the new one begins), then hands
// over its bytes. The late handler finds it served and does nothing.
TEST_F(ConnectionIdentity, ANewConnectionIsServedBeforeItsFirstByte)
{
    port->PortIsOpen();
    port->Receive(Text("act"));
    channel.channelMain();
    EXPECT_EQ(protocol.log, (std::vector<std::string>{"end 0", "begin 1 served 1", "exchange act open served 1"}));
    protocol.log.clear();
    core.driver.Settle();
    EXPECT_TRUE(protocol.log.empty());

    // The next connection: the handler comes first this time, with the same
    // outcome.
    port->NotifyClosed();
    port->PortIsOpen();
    core.driver.Settle();
    port->Receive(Text("act"));
    channel.channelMain();
    EXPECT_EQ(protocol.log, (std::vector<std::string>{"end 1", "begin 2 served 2", "exchange act open served 2"}));
}

// The handler of a connection that a later one replaced before it ran
// leaves the later one to its own handler.
TEST_F(ConnectionIdentity, TheOpenedHandlerOfAnEarlierConnectionDoesNothing)
{
    port->PortIsOpen();
    port->NotifyClosed();
    port->PortIsOpen();
    core.driver.Settle();
    // Served once, the later connection: the earlier one's handler found a
    // later connection and left it to its own.
    EXPECT_EQ(protocol.log, (std::vector<std::string>{"end 0", "begin 2 served 2"}));
}

// A connection replaced between two steps: the step's bytes are the new
// connection's only after it is served, and the earlier one's end is told
// while it is still the served one, so a failed end (a timeout, counted as
// in a step) closes nothing of the new connection.
TEST_F(ConnectionIdentity, TheEndOfAReplacedConnectionClosesNothingOfTheNewOne)
{
    port->PortIsOpen();
    channel.channelMain();
    protocol.log.clear();
    port->Receive(Text("old"));
    port->NotifyClosed();
    port->PortIsOpen();  // the socket thread's next connection empties the buffers
    port->Receive(Text("new"));
    protocol.endResult = -1;
    channel.channelMain();
    EXPECT_EQ(protocol.log, (std::vector<std::string>{"end 1", "begin 2 served 2", "exchange new open served 2"}));
    EXPECT_TRUE(port->Closes().empty());
    EXPECT_TRUE(port->IsOpen());
}

// A control centre that leaves and is back within milliseconds: the end of
// its earlier connection counts a timeout while the port already holds the
// next one. That timeout belongs to a connection that has ended, an
// ordinary disconnect (debug), not a warning for the operator.
TEST_F(ConnectionIdentity, TheTimeoutOfAnEndedConnectionIsNoWarningWhenTheNextIsOpen)
{
    port->PortIsOpen();
    channel.channelMain();
    port->NotifyClosed();
    port->PortIsOpen();
    protocol.endResult = -1;
    LogCapture log("ProtocolTest");
    channel.channelMain();
    std::vector<std::string> timeouts;
    for (const auto& line : log.Lines())
        if (line.message.rfind("Timeout", 0) == 0)
            timeouts.push_back(line.level + " " + line.message);
    EXPECT_EQ(timeouts, (std::vector<std::string>{"DEBUG Timeout, suppressing following timeout messages!"}));
    EXPECT_TRUE(port->IsOpen());
}

// A port's first opening ends no connection: the end the protocol is told
// of (connection 0, never opened) counts no timeout, however the protocol
// answers it; the end of a connection that was open does.
TEST_F(ConnectionIdentity, TheFirstOpeningCountsNoTimeout)
{
    protocol.endResult = -1;
    port->PortIsOpen();
    channel.channelMain();
    EXPECT_EQ(protocol.log.front(), "end 0");
    EXPECT_EQ(protocol.getTimeoutsTotal(), 0u);
    port->NotifyClosed();
    port->PortIsOpen();
    channel.channelMain();
    EXPECT_EQ(protocol.getTimeoutsTotal(), 1u);
}

// The port's next connection begins while a step is in progress: what the
// step writes is dropped, the disconnection its protocol asks for and the
// close after its timeout name the connection it served; the new
// connection stays open and receives nothing of the old one.
TEST_F(ConnectionIdentity, ClosesAndWritesOfAStepNameItsConnection)
{
    port->PortIsOpen();
    channel.channelMain();
    protocol.log.clear();
    protocol.reply = Text("reply");
    protocol.results = {-1};
    protToCore::SEventPortDisconnect disconnect(0);
    protocol.messages.push_back(ScriptedMessage{protToCore::PORT_DISCONNECT, ImageOf(disconnect)});
    port->Receive(Text("old"));
    protocol.duringExchange = [&] {
        port->NotifyClosed();
        port->PortIsOpen();
    };
    channel.channelMain();
    EXPECT_EQ(protocol.log, (std::vector<std::string>{"exchange old open served 1"}));
    EXPECT_TRUE(port->Closes().empty());
    EXPECT_TRUE(port->IsOpen());
    EXPECT_TRUE(PopAll(*port->GetIoBuffer()->GetOut()).empty());

    // The served connection closes on request; the port's current one is
    // closed only when it is the served one.
    EXPECT_FALSE(channel.closeServedConnection(0, "Force disconnect"));
    EXPECT_TRUE(port->Closes().empty());
    protocol.results = {0};
    channel.channelMain();
    EXPECT_EQ(2u, channel.GetServedConnection(0));
    EXPECT_TRUE(channel.closeServedConnection(0, "Force disconnect"));
    EXPECT_EQ(port->Closes(), (std::vector<std::string>{"Force disconnect"}));
}
