/*
 * Tests how network interfaces are built from setup and how taking them up or down turns into
 * commands. The command tests make an interface directly and compare the text of what a
 * RecordingRunner collected. The runner is never passed to the interface, so it has to exist
 * before Up or Down is called. The fixture tests parse a small setup tree and look names up in an
 * Interfaces list, where Get builds an interface on demand and Find answers only with one already
 * built.
 */
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "RecordingRunner.h"
#include "port/network/Interface.h"
#include "port/network/Interfaces.h"
#include "port/setup/PortSetupError.h"
#include "port/setup/SetupXmlForTest.h"

using Gateway::Port::Network::InterfaceSetup;
using Gateway::Port::Network::Interfaces;
using Gateway::Port::Network::IpAddress;
using Strings = std::vector<std::string>;

namespace {

std::unique_ptr<libcpp::Net::Interface> MakeInterface(const std::string& name, const char* address,
                                                      uint32_t prefix, const char* gateway)
{
    return std::make_unique<libcpp::Net::Interface>(new InterfaceSetup(
        name, IpAddress{std::string(address)}, prefix, IpAddress{std::string(gateway)}));
}

} // namespace

TEST(NetInterface, UpAndDownRunTheirCommandsThroughTheRunner)
{
    struct Case {
        const char* name;
        const char* address;
        uint32_t prefix;
        const char* gateway;
        // Expected commands in order: the interface goes down, gets its address and mask, and then
        // the default route is added. Prefix 24 appears as netmask 255.255.255.0. A null gateway
        // leaves the route command out, so such a case lists two commands instead of three.
        Strings up;
    } const cases[] = {
        {"eth0:1", "10.0.0.5", 24, "10.0.0.1",
         {"ifconfig eth0:1 down", "ifconfig eth0:1 10.0.0.5 netmask 255.255.255.0",
          "route add default gw 10.0.0.1"}},
        {"eth0", "192.168.0.111", 16, "0.0.0.0",
         {"ifconfig eth0 down", "ifconfig eth0 192.168.0.111 netmask 255.255.0.0"}},
        // Addresses go into the commands in the dotted form of their octets, so
        // a leading zero is never read as octal by the command, and a gateway
        // written 0.0.0.00 is no gateway.
        {"eth1", "010.001.002.003", 8, "0.0.0.00",
         {"ifconfig eth1 down", "ifconfig eth1 10.1.2.3 netmask 255.0.0.0"}},
        {"br-lan.2_x", "10.1.2.3", 32, "10.1.2.001",
         {"ifconfig br-lan.2_x down", "ifconfig br-lan.2_x 10.1.2.3 netmask 255.255.255.255",
          "route add default gw 10.1.2.1"}},
    };
    for (const Case& c : cases) {
        kavex::test::RecordingRunner runner(1);  // failing commands do not stop Up
        auto interface = MakeInterface(c.name, c.address, c.prefix, c.gateway);
        EXPECT_FALSE(interface->IsBroughtUp()) << c.name;
        interface->Up();
        EXPECT_EQ(c.up, runner.Commands()) << c.name;
        EXPECT_TRUE(interface->IsBroughtUp()) << c.name;
        // Drops the commands of Up, so that the comparison below sees those of Down alone. Without
        // it the first case would hold four commands there instead of one.
        runner.Clear();
        interface->Down();
        EXPECT_EQ(Strings{std::string("ifconfig ") + c.name + " down"}, runner.Commands());
        EXPECT_FALSE(interface->IsBroughtUp()) << c.name;
    }
}

TEST(NetInterface, NamesThatAreNotPlainInterfaceNamesRunNothing)
{
    // Each name breaks the accepted form in its own way: empty, a blank or line break, a leading
    // hyphen or colon, or a character with a meaning to the shell. The test above shows that a
    // colon, hyphen, dot and underscore inside a name are accepted, as in eth0:1 and br-lan.2_x.
    const char* names[] = {"", "eth0; reboot", "eth0 up", "-a", ":1", "eth0$(id)", "eth0\n",
                           "eth0|x", "eth0`x`", "eth0/1", "eth*"};
    for (const char* name : names) {
        kavex::test::RecordingRunner runner;
        kavex::test::LogCapture log("Gateway.Port.Network");
        auto interface = MakeInterface(name, "10.0.0.5", 24, "10.0.0.1");
        interface->Up();
        EXPECT_FALSE(interface->IsBroughtUp()) << name;
        interface->Down();
        EXPECT_TRUE(runner.Commands().empty()) << name;
        // Up and Down each refuse the name and log one line. The assertion ends the test on
        // another count, so that the first line is not read from an empty list.
        ASSERT_EQ(2u, log.Lines().size()) << name;
        EXPECT_EQ("ERROR", log.Lines()[0].level);
        EXPECT_EQ(std::string("Refused to configure interface \"") + name
                      + "\": invalid interface name",
                  log.Lines()[0].message);
    }
}

class InterfaceList : public ::testing::Test {
protected:
    // The elements cover a repeated name with two different addresses, a missing netmask, a letter
    // inside an address and a netmask of only two numbers. The first address has text after a
    // blank, which the tests expect to be dropped.
    SetupNode m_node = kavex::test::ParseSetup(
        "<Interfaces>"
        "<Interface name='eth0:1'><IpAddress>10.0.0.5 x</IpAddress><Netmask>255.255.255.0</Netmask>"
        "<Gateway>10.0.0.1</Gateway></Interface>"
        "<Interface name='eth0:1'><IpAddress>10.9.9.9</IpAddress><Netmask>255.0.0.0</Netmask></Interface>"
        "<Interface name='nomask'><IpAddress>10.0.0.6</IpAddress></Interface>"
        "<Interface name='bad'><IpAddress>10.0.x.7</IpAddress><Netmask>255.0.0.0</Netmask></Interface>"
        "<Interface name='badmask'><IpAddress>10.0.0.7</IpAddress><Netmask>255.0</Netmask></Interface>"
        "</Interfaces>",
        "Interfaces");
    // Must stay declared after m_node: members are initialized in the order of declaration, and
    // the list is built from that node.
    Interfaces m_list{m_node};
};

TEST_F(InterfaceList, GetBuildsFromTheFirstMatchingElementOnce)
{
    // Find does not build, so it throws although the setup has a matching element.
    EXPECT_THROW(m_list.Find("eth0:1"), std::runtime_error);
    auto& first = m_list.Get("eth0:1");
    const InterfaceSetup* setup = first.GetSetup();
    EXPECT_EQ("eth0:1", setup->GetName());
    EXPECT_EQ("10.0.0.5", setup->GetIpAddress().ToString());
    EXPECT_EQ("255.255.255.0", setup->GetNetmask().ToString());
    EXPECT_EQ("0.0.0.0", setup->GetGateway().ToString());  // "Gateway" is not read here
    // Comparing addresses proves that the same object is returned; an equal but rebuilt interface
    // would fail.
    EXPECT_EQ(&first, &m_list.Get("eth0:1"));
    EXPECT_EQ(&first, &m_list.Find("eth0:1"));

    // Interfaces already built stay when the setup element is replaced.
    m_list.SetSetup(SetupNode());
    // The setup is now an empty node, so Get can succeed only by looking among the built
    // interfaces before it searches the setup.
    EXPECT_EQ(&first, &m_list.Get("eth0:1"));
}

TEST_F(InterfaceList, FailuresBuildNothing)
{
    try {
        m_list.Get("eth9");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Failed to find interface", e.what());
    }
    // A missing Netmask element raises another exception type than a malformed value. This call
    // comes before the log capture, so the two lines counted below belong to "bad" and "badmask"
    // alone.
    EXPECT_THROW(m_list.Get("nomask"), EmptyNodeException);
    kavex::test::LogCapture log("Gateway.Port.Setup");
    EXPECT_THROW(m_list.Get("bad"), Gateway::Port::PortSetupError);
    EXPECT_THROW(m_list.Get("badmask"), Gateway::Port::PortSetupError);
    EXPECT_EQ(2u, log.Lines().size());
    // A Get that threw must not leave an entry behind, or Find would return an interface without a
    // usable setup.
    for (const char* name : {"nomask", "bad", "badmask"})
        EXPECT_THROW(m_list.Find(name), std::runtime_error) << name;

    Interfaces noAttribute(kavex::test::ParseSetup(
        "<Interfaces><Interface><IpAddress>1.2.3.4</IpAddress></Interface></Interfaces>",
        "Interfaces"));
    // The search has to read the name of an element to compare it, so an element without one ends
    // the search with its own exception instead of "Failed to find interface".
    EXPECT_THROW(noAttribute.Get("eth0"), AttributeNotFound);
}
