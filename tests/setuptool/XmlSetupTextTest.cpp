// The text of the XML setup kavex-setup writes: the elements the gateway's
// writer makes, printed two spaces a level, with what the description adds;
// and show reads the same settings back from that text.
#include <gtest/gtest.h>

#include <string>

#include "setuptool/PlantDescription.h"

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
          <TimeSync isEnabled="false"/>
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
