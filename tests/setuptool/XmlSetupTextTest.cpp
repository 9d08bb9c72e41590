// The text of the XML setup kavex-setup writes: the elements the gateway's
// writer makes, printed two spaces a level, with what the description adds;
// and show reads the same settings back from that text.
#include <gtest/gtest.h>

#include <string>

#include "object/xml/XMLNode.h"
#include "setup/boards/PcSetup.h"
#include "setuptool/PlantDescription.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace xml_setup_text_test {

using namespace Gateway::SetupTool;

TEST(XmlSetupText, EscapesEmptyElementsAndDescribedPortsAsWritten)
{
    const std::string plant = "[[xml.interface]]\nname = \"lo\"\naddress = \"\"\nnetmask = \"\"\n"
                              "[[port]]\n"
                              "name = \"centre\"\n"
                              "comment = \"Centre <A> & \\\"B\\\"\"\n"
                              "protocol = \"iec104\"\n"
                              "role = \"slave\"\n"
                              "xml = { GiTimeout = \"\", Note = \"x < y & z\" }\n"
                              "xml-ports = [ { type = \"tcp-server\", tcp-port = 2404 },"
                              " { type = \"tcp-client\", tcp-port = 2405 } ]\n";
    const BuiltPlant built = BuildPlant(plant, "plant.toml", ".");
    const std::string expected = R"(<?xml version="1.0" encoding="UTF-8"?>
<Setup device="Gateway">
  <Device id="Gateway">
    <Interfaces>
      <Interface name="lo">
        <IpAddress></IpAddress>
        <Netmask></Netmask>
      </Interface>
    </Interfaces>
    <Channel id="chan_0" comment="Centre &lt;A&gt; &amp; &quot;B&quot;">
      <Port class="TcpIpServer">
        <Interface>eth0</Interface>
        <PortNumber>2404</PortNumber>
        <ClientIpMask>0.0.0.0</ClientIpMask>
      </Port>
      <Port class="TcpIpClient">
        <Interface>eth0</Interface>
        <IpAddress>0.0.0.0</IpAddress>
        <PortNumber>2405</PortNumber>
      </Port>
      <InitializationTimeout unit="second">20</InitializationTimeout>
      <PriorityChannel>false</PriorityChannel>
      <Device id="dev_0_0">
        <Protocol id="prot_0_0" comment="Centre &lt;A&gt; &amp; &quot;B&quot;">
          <Address>
            <LinkAddress>1</LinkAddress>
            <LinkAddressLength>1</LinkAddressLength>
            <AsduAddress>1</AsduAddress>
            <AsduAddressLength>2</AsduAddressLength>
            <ObjectAddressLength>2</ObjectAddressLength>
          </Address>
          <GiTimeout/>
          <Note>x &lt; y &amp; z</Note>
          <CommunicationDelay unit="millisecond">0</CommunicationDelay>
          <PollingTimeout unit="millisecond">500</PollingTimeout>
          <TimeSync isEnabled="true"/>
          <TimeoutRemoveCount>5</TimeoutRemoveCount>
          <TimeoutRemoveTime unit="second">20</TimeoutRemoveTime>
          <ReplaceTime>false</ReplaceTime>
          <Type SubVersion="0" isMaster="false">IEC104</Type>
        </Protocol>
      </Device>
    </Channel>
  </Device>
</Setup>
)";
    EXPECT_EQ(built.xml, expected);

    // show gives the settings back as keys, not as a copy of the text.
    const std::string shown = ShowSetup(built.setup);
    EXPECT_EQ(shown.find("setup = "), std::string::npos) << shown;
    EXPECT_EQ(BuildPlant(shown, "shown.toml", ".").xml, built.xml) << shown;
}

namespace {

// The text of a channel's "Port" elements, on one line.
std::string PortsOf(const XMLNode& device, const std::string& channel)
{
    const XMLNode element = device.getChildNodeWithAttribute("Channel", "id", channel.c_str());
    std::string text;
    for (int i = 0; !element.isEmpty() && i < element.nChildNode("Port"); ++i) {
        char* port = element.getChildNode("Port", i).createXMLString(0);
        text += port ? port : "";
        freeXMLString(port);
    }
    return text;
}

} // namespace

// Where the description adds nothing to a port, its element in the XML setup
// is the very one the gateway generates from the binary setup alone: one
// writer makes both.
TEST(XmlSetupText, PortsTheDescriptionAddsNothingToAreTheGatewaysOwn)
{
    const std::string plant = "[[port]]\nname = \"line\"\nprotocol = \"iec101\"\nrole = \"slave\"\n"
                              "suppress-echo = true\nparity = \"even\"\n"
                              "[[port]]\nname = \"centre\"\ntype = \"tcp-server\"\ntcp-port = 2404\n"
                              "own-address = \"10.0.0.5/16\"\nclient-mask = \"10.0.0.0\"\n"
                              "protocol = \"iec104\"\nrole = \"slave\"\n"
                              "[[port]]\nname = \"station\"\ntype = \"tcp-client\"\nremote-address = \"10.1.1.20\"\n"
                              "tcp-port = 2405\nprotocol = \"iec104\"\nrole = \"master\"\n"
                              "[[device]]\nname = \"station\"\nport = \"station\"\nasdu-address = 7\n"
                              "  [[device.object]]\n  kind = \"di\"\n  address = 102\n  master-address = 1001\n";
    const BuiltPlant built = BuildPlant(plant, "plant.toml", ".");

    XMLResults result{eXMLErrorNone, 0, 0};
    const XMLNode written = XMLNode::parseString(built.xml.c_str(), "Setup", &result);
    ASSERT_EQ(result.error, eXMLErrorNone);
    const XMLNode writtenDevice = written.getChildNode("Device");

    // The gateway's generation from the binary setup, its XML setup left out.
    PcSetup board;
    board.setExtractXml(false);
    board.ReadSetupFromMemory(built.setup.data(), built.setup.size());
    board.fillGatewaySetupStructures();
    SetupNode generated(std::string("Device"));
    board.ChannelsNode(generated);

    for (const char* channel : {"chan_0", "chan_1", "chan_2"}) {
        const std::string ports = PortsOf(writtenDevice, channel);
        EXPECT_FALSE(ports.empty()) << channel << "\n" << built.xml;
        EXPECT_EQ(ports, PortsOf(generated, channel)) << channel;
    }
    EXPECT_NE(PortsOf(writtenDevice, "chan_0").find("<SuppressEcho>true</SuppressEcho>"), std::string::npos);
    EXPECT_NE(PortsOf(writtenDevice, "chan_1").find("<Interface>eth0:1</Interface>"), std::string::npos);
}

// The XML setup's TimeSync says whether a protocol takes its peer's time,
// and the gateway holds to it: a 101 or 104 slave whose port takes its
// centre's time (time-sync-receiving, true by default) is written enabled,
// one that refuses it disabled.
TEST(XmlSetupText, TimeSyncSaysWhetherTheSlaveTakesItsCentresTime)
{
    const struct {
        const char* port;
        const char* timeSync;
    } cases[] = {
        {"protocol = \"iec104\"\nrole = \"slave\"\n", "<TimeSync isEnabled=\"true\"/>"},
        {"protocol = \"iec104\"\nrole = \"slave\"\ntime-sync-receiving = false\n", "<TimeSync isEnabled=\"false\"/>"},
        {"protocol = \"iec101\"\nrole = \"slave\"\n", "<TimeSync isEnabled=\"true\"/>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        const BuiltPlant built = BuildPlant(std::string("[[port]]\nname = \"p\"\n") + c.port, "plant.toml", ".");
        EXPECT_NE(built.xml.find(c.timeSync), std::string::npos) << built.xml;
    }
}

} // namespace xml_setup_text_test
