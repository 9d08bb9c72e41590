// The TLS keys of a TCP port: from the description into the XML setup the
// gateway's port reads, back out by show, and the faults of a wrong use.
#include <gtest/gtest.h>

#include "object/setup/SetupNode.h"
#include "port/network/TlsSetup.h"
#include "setuptool/DescriptionFaults.h"
#include "setuptool/PlantDescription.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace tls_keys_test {

namespace {

using namespace Gateway::SetupTool;
using kavex::test::FaultList;

const std::string kInterface =
    "[[xml.interface]]\nname = \"eth0\"\naddress = \"192.168.0.111\"\nnetmask = \"255.255.255.0\"\n";
const std::string kSlave = "[[port]]\ntype = \"tcp-server\"\ntcp-port = 19998\nprotocol = \"iec104\"\nrole = \"slave\"\n";
const std::string kTls = "tls = true\ntls-ca = \"/etc/kavex/tls/ca.pem\"\ntls-certificate = \"/etc/kavex/tls/gw.pem\"\n"
                         "tls-key = \"/etc/kavex/tls/gw.key\"\ntls-crl = \"/etc/kavex/tls/crl.pem\"\n"
                         "tls-peer-names = [\"centre-a.grid\", \"SHA256:00ff\"]\ntls-versions = \"1.3\"\ntls-rekey = 15\n";

// The "Port" element of the XML setup's first channel.
SetupNode FirstPort(const std::string& xml)
{
    const std::size_t start = xml.find("<Port class=\"TcpIpServer\">");
    const std::size_t end = xml.find("</Port>", start);
    EXPECT_NE(std::string::npos, start) << xml;
    const std::string element = xml.substr(start, end + 7 - start);
    return SetupNode(XMLNode::parseString(element.c_str(), "Port"));
}

} // namespace

TEST(TlsKeys, ReachThePortTheGatewayReadsAndComeBackWithShow)
{
    const BuiltPlant built = BuildPlant(kInterface + kSlave + kTls, "plant.toml", ".");
    const auto tls = Gateway::Port::Network::TlsSetup::FromXml(FirstPort(built.xml));
    ASSERT_TRUE(tls) << built.xml;
    EXPECT_EQ("/etc/kavex/tls/ca.pem", tls->ca);
    EXPECT_EQ("/etc/kavex/tls/gw.pem", tls->certificate);
    EXPECT_EQ("/etc/kavex/tls/gw.key", tls->key);
    EXPECT_EQ("/etc/kavex/tls/crl.pem", tls->crl);
    EXPECT_EQ((std::vector<std::string>{"centre-a.grid", "SHA256:00ff"}), tls->peerNames);
    EXPECT_FALSE(tls->tls12);
    EXPECT_TRUE(tls->tls13);
    EXPECT_EQ(15u, tls->rekeyMinutes);

    const std::string shown = ShowSetup(built.setup, built.xml);
    for (const char* line : {"tls = true\n", "tls-key = \"/etc/kavex/tls/gw.key\"\n", "tls-versions = \"1.3\"\n",
                             "tls-rekey = 15\n", "tls-peer-names = [\"centre-a.grid\", \"SHA256:00ff\"]\n"})
        EXPECT_NE(std::string::npos, shown.find(line)) << line << "\n" << shown;
    EXPECT_EQ(std::string::npos, shown.find("<Tls>")) << "kept as raw XML instead of keys:\n" << shown;
    const BuiltPlant again = BuildPlant(shown, "plant.toml", ".");
    EXPECT_EQ(built.xml, again.xml);
    EXPECT_EQ(built.setup, again.setup);

    // Without tls the port stays plain TCP.
    const BuiltPlant plain = BuildPlant(kInterface + kSlave, "plant.toml", ".");
    EXPECT_FALSE(Gateway::Port::Network::TlsSetup::FromXml(FirstPort(plain.xml)));
}

TEST(TlsKeys, WrongUsesAreRefusedAtBuild)
{
    const std::string kFiles = "tls = true\ntls-ca = \"/ca.pem\"\ntls-certificate = \"/gw.pem\"\ntls-key = \"/gw.key\"\n";
    struct Case {
        std::string text;
        const char* fault;
    } const cases[] = {
        {"[[port]]\ntype = \"serial\"\n" + kTls, "TLS is for tcp-server and tcp-client ports"},
        {kSlave + "tls-ca = \"/ca.pem\"\n", "tls-... keys without tls = true"},
        {kSlave + "tls = true\ntls-ca = \"/ca.pem\"\ntls-certificate = \"/gw.pem\"\n",
         "tls = true needs tls-ca, tls-certificate and tls-key"},
        {kSlave + kFiles + "tls-versions = \"1.1\"\n", "expected \"1.2 1.3\", \"1.3\" or \"1.2\""},
        {kSlave + kFiles + "tls-rekey = 20000\n", "tls-rekey"},
        {kSlave + kFiles + "tls-peer-names = \"centre\"\n", "expected a list of subject names"},
        {kSlave + kFiles + "tls-cipher = \"NULL\"\n", "tls-cipher"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<std::string> faults = FaultList(kInterface + c.text);
        ASSERT_FALSE(faults.empty());
        bool found = false;
        for (const std::string& f : faults)
            found = found || f.find(c.fault) != std::string::npos;
        EXPECT_TRUE(found) << faults[0];
    }
}

} // namespace tls_keys_test
