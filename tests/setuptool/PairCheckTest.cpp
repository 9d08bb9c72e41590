// kavex-setup check of a plant with [pair]: a summary of the pair, and the
// pair key file refused as the gateway refuses it at its start.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "setuptool/PairCheck.h"
#include "setuptool/PlantDescription.h"

namespace pair_check_test {

using namespace Gateway::SetupTool;
using kavex::test::TempDir;

const std::string kKey = "0123456789abcdef0123456789abcdef";  // 32 characters, the shortest taken

// Port 0 a 104 master's line, ports 1 and 2 centres; the force granted to
// "scada" (port 2) only.
std::string Plant(const std::string& keyFile, const std::string& extra = "")
{
    return "[[port]]\nname = \"relays\"\ntype = \"serial\"\nline = 2\ndevice = \"/dev/null\"\n"
           "protocol = \"iec101\"\nrole = \"master\"\n\n"
           "[[device]]\nname = \"relay\"\nport = \"relays\"\nlink-address = 3\nasdu-address = 3\n\n"
           "  [[device.object]]\n  kind = \"link-state\"\n  address = 1001\n\n"
           "[[port]]\nname = \"other\"\ntype = \"tcp-server\"\ntcp-port = 2405\nprotocol = \"iec104\"\n"
           "role = \"slave\"\n\n"
           "[[port]]\nname = \"scada\"\ncomment = \"Control centre\"\ntype = \"tcp-server\"\ntcp-port = 2404\n"
           "protocol = \"iec104\"\nrole = \"slave\"\n\n"
           "[pair]\nlink-a = \"192.168.77.1\"\nlink-b = \"192.168.77.2\"\nport = 2407\n"
           "key-file = \"" + keyFile + "\"\nforce-address-a = 4001\nforce-address-b = 4002\n"
           "force-centres = [\"scada\"]\n" + extra;
}

TEST(PairCheck, SaysThePairAndRefusesTheKeyFileTheGatewayRefuses)
{
    TempDir tmp;
    struct Case {
        const char* name;
        std::string content;
        int mode;
        std::string line;  // expected in the text
        bool faultless;
    } const cases[] = {
        {"owner-rw", kKey + "\n", 0600, "pair: key file {F}: present, mode 0600\n", true},
        {"owner-r", kKey + "\n", 0400, "pair: key file {F}: present, mode 0400\n", true},
        {"group-readable", kKey + "\n", 0640,
         "not configured: the pair does not start: pair key file {F} is accessible by group or others (mode 0640)",
         false},
        {"short", kKey.substr(1) + "\n", 0600,
         "not configured: the pair does not start: pair key file {F}: the key is shorter than 32 characters\n", false},
        {"missing", "", -1, "not configured: the pair does not start: pair key file {F}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = c.mode < 0 ? tmp.Path() + "/none.key" : tmp.Write(c.name, c.content);
        if (c.mode >= 0) {
            ASSERT_EQ(::chmod(file.c_str(), static_cast<mode_t>(c.mode)), 0);
        }
        const PairCheckResult result = CheckPair(BuildPlant(Plant(file), "plant.toml", "."));
        std::string line = c.line;
        line.replace(line.find("{F}"), 3, file);
        EXPECT_NE(result.text.find(line), std::string::npos) << result.text;
        EXPECT_EQ(result.faultless, c.faultless) << result.text;
    }

    const std::string key = tmp.Write("good.key", kKey + "\n");
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    const std::string text = CheckPair(BuildPlant(Plant(key), "plant.toml", ".")).text;
    for (const std::string line : {
             "pair: side a: pair link 192.168.77.1\n",
             "pair: side b: pair link 192.168.77.2 port 2407\n",
             "pair: no witness: a standby never takes over a partner it hears on no path\n",
             // The centre by the name the plant gives its port, not its comment.
             "pair: force side a at 4001, side b at 4002, granted to \"scada\" (port 2)\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // The gateway grants the force by the port's name too, whatever its
    // comment: nothing to warn of.
    EXPECT_EQ(text.find("warning:"), std::string::npos) << text;

    const std::string withStation =
        CheckPair(BuildPlant(Plant(key, "station-a = \"10.0.0.11\"\nstation-b = \"10.0.0.12\"\n"
                                        "witness = \"10.0.0.1:2404\"\n"),
                             "plant.toml", "."))
            .text;
    EXPECT_NE(withStation.find("pair: side b: pair link 192.168.77.2 port 2407, station network 10.0.0.12\n"),
              std::string::npos)
        << withStation;
    EXPECT_NE(withStation.find("pair: witness 10.0.0.1:2404\n"), std::string::npos) << withStation;

    // Without the "network" grant, one line says what the grant would buy
    // a pair; with it, none.
    const std::string noGrant = "pair: \"network\" not granted (machine-actions): a side that stops acting";
    EXPECT_NE(text.find(noGrant), std::string::npos) << text;
    EXPECT_EQ(text.find("\"network\"", text.find(noGrant) + noGrant.size()), std::string::npos) << "one line";
    const std::string granted =
        CheckPair(BuildPlant("[general]\nmachine-actions = [\"network\"]\n" + Plant(key), "plant.toml", ".")).text;
    EXPECT_EQ(granted.find("\"network\""), std::string::npos) << granted;

    // A plant without [pair] adds nothing.
    BuiltPlant single = BuildPlant(Plant(key), "plant.toml", ".");
    single.pair.reset();
    EXPECT_EQ(CheckPair(single).text, "");
}

// Each centre's station goes by its port's name at the gateway (the name
// force-centres grants the force by), also where the port has a comment:
// its slave protocol's PortName. A plant without [pair] writes none.
TEST(PairCheck, EachCentresStationGoesByItsPortsName)
{
    TempDir tmp;
    const std::string key = tmp.Write("good.key", kKey + "\n");
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    const BuiltPlant built = BuildPlant(Plant(key), "plant.toml", ".");
    const auto protocolOf = [&](const std::string& xml, int channel) {
        const std::size_t at = xml.find("id=\"chan_" + std::to_string(channel) + "\"");
        const std::size_t from = xml.find("<Protocol", at);
        return at == std::string::npos || from == std::string::npos
                   ? std::string()
                   : xml.substr(from, xml.find("</Protocol>", from) - from);
    };
    EXPECT_NE(protocolOf(built.xml, 2).find("<PortName>scada</PortName>"), std::string::npos) << built.xml;
    EXPECT_EQ(protocolOf(built.xml, 2).find("Control centre</PortName>"), std::string::npos) << built.xml;
    EXPECT_NE(protocolOf(built.xml, 1).find("<PortName>other</PortName>"), std::string::npos) << built.xml;
    EXPECT_EQ(protocolOf(built.xml, 0).find("PortName"), std::string::npos) << "a master's port: " << built.xml;
    EXPECT_EQ(built.pairCentrePorts.at("scada"), 2u);
    // Read back, the setup file is described as written (no XML kept as
    // it stands).
    EXPECT_EQ(ShowSetup(built.setup, built.xml).find("PortName"), std::string::npos);

    std::string single = Plant(key);
    single.erase(single.find("[pair]"));
    EXPECT_EQ(BuildPlant(single, "plant.toml", ".").xml.find("PortName"), std::string::npos);
}

} // namespace pair_check_test
