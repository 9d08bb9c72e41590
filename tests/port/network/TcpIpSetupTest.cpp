/*
 * Reads TCP server and client port setups from small XML texts, checks the values they yield,
 * writes them out with ToXml and reads that form again, so that reader and writer are held to one
 * format. A helper wraps child elements into a port node, and FromXml resolves the interface name
 * in it against the fixture's interface list. Input that must be refused is checked by the
 * exception thrown and, where the table gives one, by the message captured from the setup log. The
 * table-driven tests build a new node and a new log capture for each case, so the cases do not
 * depend on one another.
 */
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "object/model/TypeCode.h"
#include "port/network/Interfaces.h"
#include "port/network/TcpIpClientSetup.h"
#include "port/network/TcpIpServerSetup.h"
#include "port/setup/PortSetupError.h"
#include "port/setup/SetupXmlForTest.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace tcp_ip_setup_test {

using Gateway::Port::PortSetupError;
using Gateway::Port::Network::InterfaceSetup;
using Gateway::Port::Network::Interfaces;
using Gateway::Port::Network::IpAddress;
using Gateway::Port::Network::TcpIpClientSetup;
using Gateway::Port::Network::TcpIpServerSetup;
using kavex::test::ChildTexts;
using kavex::test::ParseSetup;
using kavex::test::Printed;
using Children = std::vector<std::pair<std::string, std::string>>;

namespace {

// The children are pasted in as raw XML without escaping, so a caller must pass well-formed
// elements, and a class name without a single quote.
SetupNode Port(const std::string& cls, const std::string& children)
{
    return ParseSetup("<Port class='" + cls + "'>" + children + "</Port>", "Port");
}

} // namespace

// GoogleTest constructs the fixture anew for each test, so the interface list is never shared
// between tests.
class TcpIpSetup : public ::testing::Test {
protected:
    // With eth0 as the one known name, a setup that names eth7 fails in the lookup.
    Interfaces m_interfaces{ParseSetup(
        "<Interfaces><Interface name='eth0'><IpAddress>10.1.2.1</IpAddress>"
        "<Netmask>255.255.255.0</Netmask></Interface></Interfaces>",
        "Interfaces")};
};

TEST_F(TcpIpSetup, ServerReadWrittenAndReadBack)
{
    // Two tolerances of the reader are built into this node: text after a space behind the address
    // is dropped, and of two PortNumber children the first counts. An address that is itself
    // incomplete, such as 10.1.2, is refused in a later test.
    const SetupNode node =
        Port("TcpIpServer",
             "<Interface>eth0</Interface><PortNumber>2404</PortNumber>"
             "<ClientIpMask>10.1.2.0 ignored</ClientIpMask><PortNumber>1</PortNumber>");
    auto setup = TcpIpServerSetup::FromXml(node, m_interfaces);
    EXPECT_EQ(Gateway::Object::TypeCode::TcpIpServerSetup, setup->GetType());
    EXPECT_EQ(2404, setup->GetPortNumber());  // the first of two children
    EXPECT_EQ("10.1.2.0", setup->GetClientIpMask().ToString());
    // The node has no element for this value; 1 is what reading yields by itself.
    EXPECT_EQ(1u, setup->GetForceClose());
    EXPECT_EQ(m_interfaces.Find("eth0").GetSetup(), setup->GetInterface());
    EXPECT_EQ("10.1.2.0:2404", Printed(*setup));
    EXPECT_STREQ("TcpIpServer", setup->GetSetup().GetAttribute("class"));

    // Written form, read back: force close is not part of it.
    TcpIpServerSetup keep(setup->GetInterface(), 2404, 0, IpAddress(10, 1, 2, 0));
    SetupNode out(std::string("Port"));
    keep.ToXml(out);
    EXPECT_STREQ("TcpIpServer", out.GetAttribute("class"));
    // The children are compared as an ordered list, so a change in the order in which ToXml writes
    // them fails here too.
    EXPECT_EQ((Children{{"Interface", "eth0"}, {"PortNumber", "2404"}, {"ClientIpMask", "10.1.2.0"}}),
              ChildTexts(out));
    auto back = TcpIpServerSetup::FromXml(out, m_interfaces);
    EXPECT_EQ("10.1.2.0:2404", Printed(*back));
    // The written setup was built with 0, so this 1 comes from the reading and not from the node.
    EXPECT_EQ(1u, back->GetForceClose());
    EXPECT_EQ(setup->GetInterface(), back->GetInterface());

    // ToXml appends and does not look for existing children.
    keep.ToXml(out);
    // The node already held one PortNumber from the first call. Since reading takes the first one,
    // writing changed values into a used node would leave the old port number in force: hand ToXml
    // a fresh node.
    EXPECT_EQ(2, out.nChildNode("PortNumber"));
}

TEST_F(TcpIpSetup, ServerRedundancyGroupIsReadWrittenAndReadBack)
{
    const std::string base =
        "<Interface>eth0</Interface><PortNumber>2404</PortNumber><ClientIpMask>10.1.2.0</ClientIpMask>";
    // A missing element reads as group 0. An explicit 0 is refused as invalid, so a port without a
    // group has to be written without the element, or its own output could not be read back.
    EXPECT_EQ(0u, TcpIpServerSetup::FromXml(Port("TcpIpServer", base), m_interfaces)->GetRedundancyGroup());
    auto grouped = TcpIpServerSetup::FromXml(
        Port("TcpIpServer", base + "<RedundancyGroup>65535</RedundancyGroup>"), m_interfaces);
    // 65535 is the highest group accepted; the table of malformed values has 65536 refused.
    EXPECT_EQ(65535u, grouped->GetRedundancyGroup());
    SetupNode out(std::string("Port"));
    grouped->ToXml(out);
    EXPECT_EQ((Children{{"Interface", "eth0"},
                        {"PortNumber", "2404"},
                        {"ClientIpMask", "10.1.2.0"},
                        {"RedundancyGroup", "65535"}}),
              ChildTexts(out));
    EXPECT_EQ(65535u, TcpIpServerSetup::FromXml(out, m_interfaces)->GetRedundancyGroup());
}

// Where a server port listens: the gateway-wide option's address, else the
// port's own ListenAddress (the only way to every address), else its
// interface's address, else loopback; never the wildcard by default.
TEST_F(TcpIpSetup, ServerListensWhereItsSetupSays)
{
    Interfaces interfaces{ParseSetup("<Interfaces><Interface name='eth0'><IpAddress>10.1.2.1</IpAddress>"
                                     "<Netmask>255.255.255.0</Netmask></Interface><Interface name='none'>"
                                     "<IpAddress>0.0.0.0</IpAddress><Netmask>0.0.0.0</Netmask></Interface>"
                                     "</Interfaces>",
                                     "Interfaces")};
    struct Case {
        const char* interface;
        const char* listen;  // nullptr: no ListenAddress element
        const char* option;
        const char* bound;
    } const cases[] = {
        {"eth0", nullptr, "", "10.1.2.1"},
        {"none", nullptr, "", "127.0.0.1"},
        {"eth0", "127.0.0.1", "", "127.0.0.1"},
        {"eth0", "0.0.0.0", "", "0.0.0.0"},
        {"eth0", "::", "", "::"},
        {"eth0", "0.0.0.0", "127.0.0.1", "127.0.0.1"},
        {"none", nullptr, "192.168.7.1", "192.168.7.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.interface) + " " + (c.listen ? c.listen : "-") + " " + c.option);
        std::string children = std::string("<Interface>") + c.interface +
                               "</Interface><PortNumber>2404</PortNumber><ClientIpMask>0.0.0.0</ClientIpMask>";
        if (c.listen)
            children += std::string("<ListenAddress>") + c.listen + "</ListenAddress>";
        auto setup = TcpIpServerSetup::FromXml(Port("TcpIpServer", children), interfaces);
        // The option is an argument of the call and not part of the setup, so one setup can be
        // asked with different options.
        EXPECT_EQ(setup->BindAddress(c.option), c.bound);
        // The written form carries the port's own address, and reads back.
        SetupNode out(std::string("Port"));
        setup->ToXml(out);
        Children expected{{"Interface", c.interface}, {"PortNumber", "2404"}, {"ClientIpMask", "0.0.0.0"}};
        if (c.listen)
            expected.emplace_back("ListenAddress", c.listen);
        EXPECT_EQ(expected, ChildTexts(out));
        EXPECT_EQ(TcpIpServerSetup::FromXml(out, interfaces)->BindAddress(c.option), c.bound);
    }
    // A ListenAddress that is present but malformed is an error; it does not fall back to the
    // interface's address. A host name is refused as well, as are too few or too many parts and a
    // letter that is no hexadecimal digit.
    for (const char* bad : {"", "localhost", "10.1.2", "0.0.0.0.0", "::g"}) {
        SCOPED_TRACE(bad);
        kavex::test::LogCapture log("Gateway.Port.Setup");
        EXPECT_THROW(TcpIpServerSetup::FromXml(
                         Port("TcpIpServer", std::string("<Interface>eth0</Interface><PortNumber>1</PortNumber>"
                                                         "<ClientIpMask>0.0.0.0</ClientIpMask><ListenAddress>") +
                                                 bad + "</ListenAddress>"),
                         interfaces),
                     PortSetupError);
        EXPECT_TRUE(log.Contains(std::string("Invalid listen address in ListenAddress: \"") + bad + "\""));
    }
}

TEST_F(TcpIpSetup, ClientReadWrittenAndReadBack)
{
    auto setup = TcpIpClientSetup::FromXml(
        Port("TcpIpClientSetup", "<Interface>eth0</Interface><IpAddress>192.168.010.001</IpAddress>"
                                 "<PortNumber>502</PortNumber>"),
        m_interfaces);
    EXPECT_EQ(Gateway::Object::TypeCode::TcpIpClientSetup, setup->GetType());
    EXPECT_EQ("192.168.010.001:502", Printed(*setup));  // the kept text
    // The leading zeros do not make the parts octal: 010 is ten here, not eight. The setup
    // therefore gives two forms, the text as entered for printing and writing, and the address in
    // plain decimal.
    EXPECT_EQ("192.168.10.1", setup->GetIpAddress().ToDottedString());
    EXPECT_EQ(502, setup->GetPortNumber());

    SetupNode out(std::string("Port"));
    setup->ToXml(out);
    // The class written is the fixed name TcpIpClient, although the node read above carried
    // TcpIpClientSetup.
    EXPECT_STREQ("TcpIpClient", out.GetAttribute("class"));
    EXPECT_EQ((Children{{"Interface", "eth0"}, {"IpAddress", "192.168.010.001"}, {"PortNumber", "502"}}),
              ChildTexts(out));
    EXPECT_EQ("192.168.010.001:502", Printed(*TcpIpClientSetup::FromXml(out, m_interfaces)));
}

TEST_F(TcpIpSetup, PortNumbersOutsideOneTo65535AreSetupErrors)
{
    // The large values guard against narrowing before the range check: 70000 cut to 16 bits would
    // be 4464, and 4294967297 cut to 32 bits would be 1, both of which look like valid ports.
    struct Case {
        const char* text;
        int port;  // -1: refused as a setup error, -2: not a number
    } const cases[] = {
        {"502", 502}, {"1", 1}, {"65535", 65535}, {"65536", -1}, {"0", -1},
        {"70000", -1}, {"4294967297", -2}, {"abc", -2},
    };
    for (const Case& c : cases) {
        for (bool server : {true, false}) {
            const std::string port = std::string("<PortNumber>") + c.text + "</PortNumber>";
            const SetupNode node =
                server ? Port("TcpIpServer", "<Interface>eth0</Interface>" + port
                                                 + "<ClientIpMask>0.0.0.0</ClientIpMask>")
                       : Port("TcpIpClient", "<Interface>eth0</Interface>"
                                             "<IpAddress>10.1.2.3</IpAddress>" + port);
            kavex::test::LogCapture log("Gateway.Port.Setup");
            // The reading is wrapped in a lambda so that it runs inside the expectation that
            // catches its exception, with the same checks for server and client.
            auto read = [&]() -> int {
                return server ? TcpIpServerSetup::FromXml(node, m_interfaces)->GetPortNumber()
                              : TcpIpClientSetup::FromXml(node, m_interfaces)->GetPortNumber();
            };
            if (c.port >= 0) {
                EXPECT_EQ(c.port, read()) << c.text;
            } else if (c.port == -1) {
                EXPECT_THROW(read(), PortSetupError) << c.text;
                EXPECT_TRUE(log.Contains(std::string("Invalid TCP port number in PortNumber: ") + c.text))
                    << c.text;
            } else {
                // Text that cannot be converted fails before the range check, with the
                // conversion's own exception type, so a caller that catches PortSetupError alone
                // does not see it.
                EXPECT_THROW(read(), Helper::ConversionError) << c.text;
            }
        }
    }
}

TEST_F(TcpIpSetup, MalformedOrMissingValuesMakeNoSetup)
{
    // A null log means that the messages are not checked for that row, not that nothing is logged.
    // Unlike a port number, a group of "2x" is reported with the same message as one out of range.
    struct Case {
        const char* cls;
        const char* children;
        const char* log;  // the logged setup error, or null
    } const cases[] = {
        {"TcpIpServer", "<Interface>eth0</Interface><PortNumber>1</PortNumber><ClientIpMask>10.1.x.7</ClientIpMask>",
         "Invalid IP address in ClientIpMask: \"10.1.x.7\""},
        {"TcpIpServer", "<Interface>eth0</Interface><PortNumber>1</PortNumber><ClientIpMask>garbage</ClientIpMask>",
         "Invalid IP address in ClientIpMask: \"garbage\""},
        {"TcpIpServer", "<Interface>eth0</Interface><PortNumber>1</PortNumber><ClientIpMask>10.1.2</ClientIpMask>",
         "Invalid IP address in ClientIpMask: \"10.1.2\""},
        {"TcpIpClient", "<Interface>eth0</Interface><IpAddress>300.1.1.1</IpAddress><PortNumber>1</PortNumber>",
         "Invalid IP address in IpAddress: \"300.1.1.1\""},
        {"TcpIpServer", "<Interface></Interface><PortNumber>1</PortNumber><ClientIpMask>0.0.0.0</ClientIpMask>",
         "Missing interface name in Interface"},
        {"TcpIpServer", "<Interface>eth7</Interface><PortNumber>1</PortNumber><ClientIpMask>0.0.0.0</ClientIpMask>", nullptr},
        {"TcpIpServer", "<Interface>eth0</Interface><PortNumber>1</PortNumber>", nullptr},
        {"TcpIpServer", "<Interface>eth0</Interface><PortNumber>1</PortNumber><ClientIpMask></ClientIpMask>", nullptr},
        {"TcpIpClient", "<Interface>eth0</Interface><PortNumber>1</PortNumber>", nullptr},
        {"TcpIpClient", "<IpAddress>1.2.3.4</IpAddress><PortNumber>1</PortNumber>", nullptr},
        {"TcpIpServer",
         "<Interface>eth0</Interface><PortNumber>1</PortNumber><ClientIpMask>0.0.0.0</ClientIpMask>"
         "<RedundancyGroup>0</RedundancyGroup>",
         "Invalid redundancy group in RedundancyGroup: 0"},
        {"TcpIpServer",
         "<Interface>eth0</Interface><PortNumber>1</PortNumber><ClientIpMask>0.0.0.0</ClientIpMask>"
         "<RedundancyGroup>65536</RedundancyGroup>",
         "Invalid redundancy group in RedundancyGroup: 65536"},
        {"TcpIpServer",
         "<Interface>eth0</Interface><PortNumber>1</PortNumber><ClientIpMask>0.0.0.0</ClientIpMask>"
         "<RedundancyGroup>2x</RedundancyGroup>",
         "Invalid redundancy group in RedundancyGroup: 2x"},
        {"TcpIpServer",
         "<Interface>eth0</Interface><PortNumber>1</PortNumber><ClientIpMask>0.0.0.0</ClientIpMask>"
         "<RedundancyGroup></RedundancyGroup>",
         "Invalid redundancy group in RedundancyGroup: "},
    };
    for (const Case& c : cases) {
        const SetupNode node = Port(c.cls, c.children);
        kavex::test::LogCapture log("Gateway.Port.Setup");
        if (std::string(c.cls) == "TcpIpServer") {
            // The exception type is left open because it differs by row: an unknown interface, for
            // one, ends in a std::runtime_error from the lookup.
            EXPECT_ANY_THROW(TcpIpServerSetup::FromXml(node, m_interfaces)) << c.children;
        } else {
            EXPECT_ANY_THROW(TcpIpClientSetup::FromXml(node, m_interfaces)) << c.children;
        }
        if (c.log) {
            // The whole list is compared, so the refusal must log this one message and no other.
            EXPECT_EQ(std::vector<std::string>{c.log}, log.Messages()) << c.children;
        }
    }
    // an unknown interface name is the interface list's error
    try {
        // The node also lacks the port number and the mask. Getting the interface error all the
        // same pins the order: the interface is resolved before those are missed.
        TcpIpServerSetup::FromXml(Port("TcpIpServer", "<Interface>eth7</Interface>"), m_interfaces);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Failed to find interface", e.what());
    }
}

} // namespace tcp_ip_setup_test
