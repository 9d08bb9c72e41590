// A slave's tcp-server port that takes several connections of one redundancy
// group: the channel gets that many TcpIpServer ports of one group, show
// gives the key back, and the key is refused where it means nothing.
#include <gtest/gtest.h>

#include "setuptool/PlantDescription.h"

namespace {

using Gateway::SetupTool::BuildPlant;
using Gateway::SetupTool::DescriptionError;
using Gateway::SetupTool::ShowSetup;

std::string Faults(const std::string& text)
{
    try {
        BuildPlant(text, "plant.toml", ".");
    } catch (const DescriptionError& e) {
        std::string out;
        for (const auto& f : e.Faults())
            out += f + "\n";
        return out;
    }
    return "";
}

std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

} // namespace

TEST(RedundancyGroup, ConnectionsMakeOneGroupOfServerPortsAndShowGivesThemBack)
{
    const std::string plant = "[[port]]\nname = \"line\"\nprotocol = \"iec101\"\nrole = \"slave\"\n\n"
                              "[[port]]\nname = \"scada\"\ntype = \"tcp-server\"\nprotocol = \"iec104\"\n"
                              "role = \"slave\"\nclient-mask = \"10.1.2.0\"\nconnections = 3\n";
    const auto built = BuildPlant(plant, "plant.toml", ".");
    EXPECT_EQ(3u, Count(built.xml, "<Port class=\"TcpIpServer\">"));
    EXPECT_EQ(3u, Count(built.xml, "<ClientIpMask>10.1.2.0</ClientIpMask>\n        <RedundancyGroup>2</RedundancyGroup>"));
    const std::string shown = ShowSetup(built.setup, built.xml);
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
    const std::string wrong =
        "connections: several connections (a redundancy group) are for a slave protocol's tcp-server port without "
        "xml-ports";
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
    EXPECT_EQ(Faults(port + "[[object]]\nkind = \"di\"\naddress = 1\nforbidden-ports = \"all\"\n"), "");
}
