// A slave's tcp-server port that takes several connections of one redundancy
// group: the channel gets that many TcpIpServer ports of one group, show
// gives the key back, and the key is refused where it means nothing. A 104
// master's tcp-client port with the station's second address: the channel
// gets a second TcpIpClient port to it, the same way.
#include <gtest/gtest.h>

#include "DescriptionFaults.h"
#include "setuptool/PlantDescription.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace redundancy_group_test {

namespace {

using Gateway::SetupTool::BuildPlant;
using Gateway::SetupTool::ShowSetup;

using kavex::test::Faults;

// Matches may overlap, since each search resumes one character after the last hit. The tags
// counted here cannot overlap themselves, so the result is the number of elements written.
std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

const char* kMaster = "[[port]]\nname = \"substation\"\ntype = \"tcp-client\"\nprotocol = \"iec104\"\nrole = \"master\"\n"
                      "remote-address = \"10.1.1.20\"\ntcp-port = 2404\n";

// Opens tables of its own, so it has to come after the last port key; a key appended behind it
// would land in the object. Its port key must match the name in kMaster.
const char* kDevice = "\n[[device]]\nport = \"substation\"\nasdu-address = 7\n  [[device.object]]\n  kind = \"di\"\n"
                      "  address = 1\n  master-address = 1001\n";

} // namespace

TEST(RedundancyGroup, ConnectionsMakeOneGroupOfServerPortsAndShowGivesThemBack)
{
    // The tcp-server port stands second behind an iec101 port, and the group expected below is 2;
    // reordering the ports may change that number.
    const std::string plant = "[[port]]\nname = \"line\"\nprotocol = \"iec101\"\nrole = \"slave\"\n\n"
                              "[[port]]\nname = \"scada\"\ntype = \"tcp-server\"\nprotocol = \"iec104\"\n"
                              "role = \"slave\"\nclient-mask = \"10.1.2.0\"\nconnections = 3\n";
    const auto built = BuildPlant(plant, "plant.toml", ".");
    EXPECT_EQ(3u, Count(built.xml, "<Port class=\"TcpIpServer\">"));
    // Mask and group are matched as one piece, line break and indentation included, so each of the
    // three ports must carry both, side by side. A change in the XML layout alone also brings this
    // count to 0.
    EXPECT_EQ(3u, Count(built.xml, "<ClientIpMask>10.1.2.0</ClientIpMask>\n        <RedundancyGroup>2</RedundancyGroup>"));
    const std::string shown = ShowSetup(built.setup, built.xml);
    // The rebuild further down compares only the built files, not the keys that led to them. These
    // checks make sure the three ports are shown as the one connections key and not spelled out as
    // XML ports.
    EXPECT_EQ(shown.find("[xml]\nsetup ="), std::string::npos) << shown;
    EXPECT_EQ(shown.find("xml-ports"), std::string::npos) << shown;
    EXPECT_NE(shown.find("connections = 3\n"), std::string::npos) << shown;
    const auto again = BuildPlant(shown, "shown.toml", ".");
    EXPECT_EQ(again.setup, built.setup);
    EXPECT_EQ(again.xml, built.xml);

    // One connection is today's port: no group.
    const auto single = BuildPlant("[[port]]\ntype = \"tcp-server\"\nprotocol = \"iec104\"\nrole = \"slave\"\n"
                                   "connections = 1\n",
                                   "plant.toml", ".");
    EXPECT_EQ(1u, Count(single.xml, "<Port class=\"TcpIpServer\">"));
    EXPECT_EQ(std::string::npos, single.xml.find("RedundancyGroup"));
}

TEST(RedundancyGroup, ConnectionsWhereTheyMeanNothingAreRefused)
{
    // Starts with the key, because the cases put only the place in front of it.
    const std::string wrong =
        "connections: several connections (a redundancy group) are for a slave protocol's tcp-server port without "
        "xml-ports";
    // The place is that of the value: "connections" has 11 characters and " = " three more, so the
    // value starts in column 15. The counts 5 and 0 fail on the range, whereas 2 is within it and
    // is refused for the kind of port it stands on.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[[port]]\ntype = \"tcp-server\"\nprotocol = \"iec104\"\nrole = \"slave\"\nconnections = 5\n",
         "plant.toml:5:15: connections: 5 is outside"},
        {"[[port]]\ntype = \"tcp-server\"\nprotocol = \"iec104\"\nrole = \"slave\"\nconnections = 0\n",
         "plant.toml:5:15: connections: 0 is outside"},
        {"[[port]]\nprotocol = \"iec101\"\nrole = \"slave\"\nconnections = 2\n", "plant.toml:4:15: " + wrong},
        {"[[port]]\ntype = \"tcp-client\"\nprotocol = \"iec104\"\nrole = \"master\"\nconnections = 2\n",
         "plant.toml:5:15: " + wrong},
        {"[[port]]\ntype = \"tcp-server\"\nprotocol = \"iec104\"\nrole = \"slave\"\nconnections = 2\n"
         "xml-ports = [{ type = \"tcp-server\", tcp-port = 2404 }]\n",
         "plant.toml:5:15: " + wrong},
    };
    for (const auto& [text, expected] : cases) {
        // The expected text only has to occur among the faults, so a case still passes if its
        // description draws further ones.
        const std::string faults = Faults(text);
        EXPECT_NE(faults.find(expected), std::string::npos) << "expected: " << expected << "\ngot:\n"
                                                            << faults << "for:\n" << text;
    }
}

TEST(StandbyAddress, ASecondClientPortToTheStationAndShowGivesTheKeysBack)
{
    // The keys serve twice, as input after kMaster and as text that show must give back, so they
    // have to be written in show's own spelling and order.
    struct Case {
        std::string keys;
        std::string standbyPort;  // the second port's address and TCP port as written
    };
    // Without standby-tcp-port the second port takes the station's 2404. The station's own address
    // is accepted as standby when the TCP port differs, here 2405.
    const std::vector<Case> cases = {
        {"standby-address = \"10.1.1.21\"\n",
         "<IpAddress>10.1.1.21</IpAddress>\n        <PortNumber>2404</PortNumber>"},
        {"standby-address = \"10.1.1.20\"\nstandby-tcp-port = 2405\n",
         "<IpAddress>10.1.1.20</IpAddress>\n        <PortNumber>2405</PortNumber>"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.keys);
        const auto built = BuildPlant(std::string(kMaster) + k.keys + kDevice, "plant.toml", ".");
        // Both searches below start from the station's address, which lies inside the first port.
        // A client port opening after it is therefore a second one, and the standby must follow
        // the station in the XML setup.
        const auto first = built.xml.find("<IpAddress>10.1.1.20</IpAddress>\n        <PortNumber>2404</PortNumber>");
        ASSERT_NE(first, std::string::npos) << built.xml;
        EXPECT_NE(built.xml.find("<Port class=\"TcpIpClient\">", first), std::string::npos) << built.xml;
        EXPECT_NE(built.xml.find(k.standbyPort, first + 1), std::string::npos) << built.xml;
        const std::string shown = ShowSetup(built.setup, built.xml);
        EXPECT_EQ(shown.find("[xml]\nsetup ="), std::string::npos) << shown;
        EXPECT_EQ(shown.find("xml-ports"), std::string::npos) << shown;
        EXPECT_NE(shown.find(k.keys), std::string::npos) << shown;
        const auto again = BuildPlant(shown, "shown.toml", ".");
        EXPECT_EQ(again.setup, built.setup);
        EXPECT_EQ(again.xml, built.xml);
    }
}

TEST(StandbyAddress, RefusedWhereItMeansNothing)
{
    // Shared by both keys, so the key's name is left to each case, unlike the text for
    // connections.
    const std::string wrong = "a standby address is for an iec104 master's tcp-client port without xml-ports, and "
                              "standby-tcp-port needs standby-address";
    // Values start in column 19 after standby-address and in column 20 after standby-tcp-port, one
    // character longer. For the incomplete address 10.1.1 only place and key are checked, not the
    // wording.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[[port]]\ntype = \"tcp-server\"\nprotocol = \"iec104\"\nrole = \"slave\"\nstandby-address = \"10.1.1.21\"\n",
         "plant.toml:5:19: standby-address: " + wrong},
        {"[[port]]\ntype = \"tcp-client\"\nprotocol = \"modbus\"\nrole = \"master\"\nstandby-address = \"10.1.1.21\"\n",
         "plant.toml:5:19: standby-address: " + wrong},
        {std::string(kMaster) + "standby-tcp-port = 2405\n", "plant.toml:8:20: standby-tcp-port: " + wrong},
        {std::string(kMaster) + "standby-address = \"10.1.1.21\"\nxml-ports = [{ type = \"tcp-client\", tcp-port = 2404 }]\n",
         "plant.toml:8:19: standby-address: " + wrong},
        {std::string(kMaster) + "standby-address = \"10.1.1\"\n", "plant.toml:8:19: standby-address:"},
        {std::string(kMaster) + "standby-address = \"10.1.1.21\"\nstandby-tcp-port = 70000\n",
         "plant.toml:9:20: standby-tcp-port: 70000 is outside"},
    };
    for (const auto& [text, expected] : cases) {
        const std::string faults = Faults(text);
        EXPECT_NE(faults.find(expected), std::string::npos) << "expected: " << expected << "\ngot:\n"
                                                            << faults << "for:\n" << text;
    }
}

// A redundancy group names its ports: "all" (which an object's
// forbidden-ports takes) is no group and is refused, not built as an empty
// group.
TEST(RedundancyGroup, AGroupIsAListOfPortsNotAll)
{
    const std::string port = "[[port]]\ntype = \"tcp-server\"\nprotocol = \"iec104\"\nrole = \"slave\"\n";
    const std::string faults = Faults("[general]\nredundancy-group-0 = \"all\"\n" + port);
    EXPECT_NE(faults.find("plant.toml:2:22: redundancy-group-0: expected a list of port names"), std::string::npos)
        << faults;
    // An empty text means no faults at all, so the same word must build without complaint as an
    // object's forbidden-ports.
    EXPECT_EQ(Faults(port + "[[object]]\nkind = \"di\"\naddress = 1\nforbidden-ports = \"all\"\n"), "");
}

} // namespace redundancy_group_test
