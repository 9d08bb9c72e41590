// Where a plant's TCP servers listen and the web server's login: the keys
// reach the XML setup the gateway reads and come back with show; their wrong
// uses are refused at build; check refuses a password file the gateway would
// refuse and warns of a web server without a user that serves beyond this
// machine or takes output commands.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "DescriptionFaults.h"
#include "TempDir.h"
#include "object/setup/SetupNode.h"
#include "port/network/Interfaces.h"
#include "port/network/TcpIpServerSetup.h"
#include "setuptool/PlantCheck.h"
#include "setuptool/PlantDescription.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace listen_and_web_login_test {

namespace {

using namespace Gateway::SetupTool;
using kavex::test::TempDir;

const std::string kInterface =
    "[[xml.interface]]\nname = \"eth0\"\naddress = \"10.1.1.10\"\nnetmask = \"255.255.255.0\"\n";
const std::string kScada = "[[port]]\nname = \"scada\"\ntype = \"tcp-server\"\ntcp-port = 2404\nprotocol = \"iec104\"\n"
                           "role = \"slave\"\n";
const std::string kWeb =
    "[[port]]\nname = \"web\"\ntype = \"tcp-server\"\ntcp-port = 8080\nprotocol = \"web-server\"\nrole = \"slave\"\n";
const std::string kHa1 = "0123456789abcdef0123456789ABCDEF";

// Where the gateway's port of the channel chan_<channel> listens (without the
// gateway-wide address), read from the XML setup as the gateway reads it.
std::string BoundAddress(const std::string& xml, int channel, int port = 0)
{
    const XMLNode root = XMLNode::parseString(xml.c_str(), "Setup");
    const XMLNode device = root.getChildNode("Device");
    Gateway::Port::Network::Interfaces interfaces(SetupNode(device.getChildNode("Interfaces")));
    const XMLNode element = device.getChildNodeWithAttribute("Channel", "id", ("chan_" + std::to_string(channel)).c_str())
                                .getChildNode("Port", port);
    return Gateway::Port::Network::TcpIpServerSetup::FromXml(SetupNode(element), interfaces)->BindAddress("");
}

} // namespace

TEST(ListenAndWebLogin, KeysReachTheGatewaysSetupAndComeBackWithShow)
{
    const std::string text = kInterface + kScada + "listen-address = \"0.0.0.0\"\n" + kWeb +
                             "listen-address = \"127.0.0.1\"\nweb-user = \"operator\"\nweb-password-ha1 = \"" + kHa1 +
                             "\"\n[[port]]\nname = \"scada-2\"\ntype = \"tcp-server\"\ntcp-port = 2405\n"
                             "protocol = \"iec104\"\nrole = \"slave\"\n";
    const BuiltPlant built = BuildPlant(text, "plant.toml", ".");
    // Every address only where the plant says so; the interface's address
    // where it says nothing.
    EXPECT_EQ(BoundAddress(built.xml, 0), "0.0.0.0");
    EXPECT_EQ(BoundAddress(built.xml, 1), "127.0.0.1");
    EXPECT_EQ(BoundAddress(built.xml, 2), "10.1.1.10");
    EXPECT_NE(built.xml.find("<User>operator</User>"), std::string::npos) << built.xml;
    EXPECT_NE(built.xml.find("<PasswordHa1>" + kHa1 + "</PasswordHa1>"), std::string::npos) << built.xml;

    const std::string shown = ShowSetup(built.setup, built.xml);
    for (const std::string& line : std::vector<std::string>{"listen-address = \"0.0.0.0\"\n", "listen-address = \"127.0.0.1\"\n",
                                   "web-user = \"operator\"\n", "web-password-ha1 = \"" + kHa1 + "\"\n"})
        EXPECT_NE(shown.find(line), std::string::npos) << line << shown;
    EXPECT_EQ(shown.find("User ="), std::string::npos) << shown;
    const BuiltPlant again = BuildPlant(shown, "plant.toml", ".");
    EXPECT_EQ(built.xml, again.xml);
    EXPECT_EQ(built.setup, again.setup);

    // A port of xml-ports gives its own; the file form of the password.
    const BuiltPlant listed = BuildPlant(
        kInterface + "[[port]]\nprotocol = \"transparent\"\nrole = \"slave\"\nxml-ports = [\n"
                     "  { type = \"tcp-server\", tcp-port = 2401, interface = \"eth0\", listen-address = \"::\" },\n"
                     "  { type = \"tcp-server\", tcp-port = 2402, interface = \"eth0\" },\n]\n" +
            kWeb + "web-user = \"operator\"\nweb-password-file = \"/etc/kavex-gw/web-password\"\n",
        "plant.toml", ".");
    EXPECT_EQ(BoundAddress(listed.xml, 0, 0), "::");
    EXPECT_EQ(BoundAddress(listed.xml, 0, 1), "10.1.1.10");
    EXPECT_NE(listed.xml.find("<PasswordFile>/etc/kavex-gw/web-password</PasswordFile>"), std::string::npos);
    const BuiltPlant listedAgain = BuildPlant(ShowSetup(listed.setup, listed.xml), "plant.toml", ".");
    EXPECT_EQ(listed.xml, listedAgain.xml);
}

TEST(ListenAndWebLogin, WrongUsesAreRefusedAtBuild)
{
    struct Case {
        std::string text;
        const char* fault;
    } const cases[] = {
        {"[[port]]\ntype = \"serial\"\nlisten-address = \"127.0.0.1\"\n", "listen-address: is for tcp-server ports"},
        {kScada + "listen-address = \"localhost\"\n", "\"localhost\" is no numeric IPv4 or IPv6 address"},
        {kScada + "listen-address = \"10.1.1\"\n", "\"10.1.1\" is no numeric IPv4 or IPv6 address"},
        {"[[port]]\nprotocol = \"transparent\"\nrole = \"slave\"\nxml-ports = [\n"
         "  { type = \"tcp-client\", tcp-port = 1, remote-address = \"10.0.0.1\", listen-address = \"127.0.0.1\" },\n]\n",
         "listen-address: is for tcp-server ports"},
        {kScada + "web-user = \"operator\"\nweb-password-ha1 = \"" + kHa1 + "\"\n", "web-user: is for a web-server port"},
        {kWeb + "web-user = \"operator\"\n", "needs exactly one of web-password-ha1 and web-password-file"},
        {kWeb + "web-user = \"operator\"\nweb-password-ha1 = \"" + kHa1 + "\"\nweb-password-file = \"/p\"\n",
         "needs exactly one of web-password-ha1 and web-password-file"},
        {kWeb + "web-password-ha1 = \"" + kHa1 + "\"\n", "a web password needs its web-user"},
        {kWeb + "web-user = \"operator\"\nweb-password-ha1 = \"secret\"\n", "expected 32 hexadecimal digits"},
        {kWeb + "web-user = \"operator\"\nweb-password-file = \"web-password\"\n", "expected an absolute path"},
        {kWeb + "web-user = \"a:b\"\nweb-password-ha1 = \"" + kHa1 + "\"\n", "without ':'"},
        // The keys that were taken and ignored: a clear password is refused.
        {kWeb + "xml = { User = \"operator\", Password = \"secret\" }\n",
         "Password: the web login is set with web-user and web-password-ha1 or web-password-file"},
        // A certificate is made for a web server that speaks HTTPS only.
        {kWeb + "web-generate-certificate = true\n",
         "web-generate-certificate: makes the HTTPS key and certificate: it needs xml = { EnableSSL = true }"},
        {kWeb + "xml = { EnableSSL = false }\nweb-generate-certificate = true\n",
         "web-generate-certificate: makes the HTTPS key and certificate: it needs xml = { EnableSSL = true }"},
        {kScada + "web-generate-certificate = true\n", "web-generate-certificate: is for a web-server port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string faults = kavex::test::Faults(kInterface + c.text);
        EXPECT_NE(faults.find(c.fault), std::string::npos) << faults;
    }
}

// check reads the password file as the gateway will (run it on the station):
// a file others can read fails the check. A web server without a user is
// warned of where it serves beyond loopback or takes output commands.
TEST(ListenAndWebLogin, CheckRefusesAReadablePasswordFileAndWarnsOfAWebServerWithoutUser)
{
    TempDir tmp;
    const std::string file = tmp.Write("web-password", "s3cret\n");
    const auto check = [](const std::string& text) {
        const auto built = BuildPlant(kInterface + text, "plant.toml", ".");
        return CheckSetup(built.setup, built.xml);
    };
    const std::string withFile = kWeb + "web-user = \"operator\"\nweb-password-file = \"" + file + "\"\n";
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    const CheckResult good = check(withFile);
    EXPECT_TRUE(good.configured) << good.table;
    EXPECT_EQ(good.table.find("warning:"), std::string::npos) << good.table;
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    const CheckResult readable = check(withFile);
    EXPECT_FALSE(readable.configured);
    EXPECT_NE(readable.table.find("not configured: the web server of chan_0 is not started: web password file " +
                                  file + " is accessible by group or others (mode 0644)"),
              std::string::npos)
        << readable.table;

    struct Case {
        std::string keys;
        std::vector<std::string> warnings;
    } const cases[] = {
        {"listen-address = \"127.0.0.1\"\nxml = { ForbidOutputs = true }\n", {}},
        {"xml = { ForbidOutputs = true }\n",
         {"warning: chan_0: the web server listens on 10.1.1.10 port 8080 without web-user: it answers clients on "
          "this machine only until one is set"}},
        {"listen-address = \"127.0.0.1\"\n",
         {"warning: chan_0: the web server takes output commands (ForbidOutputs is not true) without web-user: it "
          "refuses them until one is set"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        const CheckResult result = check(kWeb + c.keys);
        EXPECT_TRUE(result.configured) << result.table;
        std::vector<std::string> warnings;
        for (std::size_t at = result.table.find("warning:"); at != std::string::npos;
             at = result.table.find("warning:", at + 1))
            warnings.push_back(result.table.substr(at, result.table.find('\n', at) - at));
        EXPECT_EQ(warnings, c.warnings) << result.table;
    }
}

// The README's HTTPS login, as a user copies it (with a password file of
// the test's own): build and check take it, the gateway is asked to make
// the key and certificate it would otherwise miss, and show gives the key
// back.
TEST(ListenAndWebLogin, TheReadmesHttpsLoginStartsAServer)
{
    std::ifstream file(std::string(KAVEX_SOURCE_DIR) + "/README.md");
    std::stringstream readme;
    readme << file.rdbuf();
    const std::string text = readme.str();
    const std::size_t section = text.find("### The web login");
    ASSERT_NE(section, std::string::npos);
    const std::size_t begin = text.find("```toml\n", section);
    ASSERT_NE(begin, std::string::npos);
    const std::size_t end = text.find("```\n", begin + 8);
    ASSERT_NE(end, std::string::npos);
    std::string snippet = text.substr(begin + 8, end - begin - 8);

    TempDir tmp;
    const std::string password = tmp.Write("web-password", "s3cret\n");
    ASSERT_EQ(::chmod(password.c_str(), 0600), 0);
    const std::string path = "/etc/kavex-gw/web-password";
    ASSERT_NE(snippet.find(path), std::string::npos) << snippet;
    snippet.replace(snippet.find(path), path.size(), password);
    const std::string plant =
        "[[xml.interface]]\nname = \"eth0\"\naddress = \"192.168.0.111\"\nnetmask = \"255.255.255.0\"\n" + snippet;
    const BuiltPlant built = BuildPlant(plant, "plant.toml", ".");
    EXPECT_NE(built.xml.find("<EnableSSL GenKeyAndCert=\"true\">true</EnableSSL>"), std::string::npos) << built.xml;
    const CheckResult checked = CheckSetup(built.setup, built.xml);
    EXPECT_TRUE(checked.configured && checked.faultless) << checked.table;

    const std::string shown = ShowSetup(built.setup, built.xml);
    EXPECT_NE(shown.find("web-generate-certificate = true\n"), std::string::npos) << shown;
    const BuiltPlant again = BuildPlant(shown, "plant.toml", ".");
    EXPECT_EQ(built.xml, again.xml);
}

} // namespace listen_and_web_login_test

namespace listen_and_web_login_test {

// The viewer: its keys reach the gateway's setup and come back with show,
// its wrong uses are refused at build, and check says who may do what on
// the page: the operator commands and reads the traffic, the viewer looks.
TEST(ListenAndWebLogin, TheViewerReachesTheSetupAndCheckSaysWhoMayDoWhat)
{
    const std::string ha1b = "fedcba9876543210fedcba9876543210";
    const std::string text = kInterface + kWeb + "web-user = \"op\"\nweb-password-ha1 = \"" + kHa1 +
                             "\"\nweb-viewer = \"watch\"\nweb-viewer-password-ha1 = \"" + ha1b + "\"\n";
    const BuiltPlant built = BuildPlant(text, "plant.toml", ".");
    EXPECT_NE(built.xml.find("<ViewerUser>watch</ViewerUser>"), std::string::npos) << built.xml;
    EXPECT_NE(built.xml.find("<ViewerPasswordHa1>" + ha1b + "</ViewerPasswordHa1>"), std::string::npos);
    const std::string shown = ShowSetup(built.setup, built.xml);
    EXPECT_NE(shown.find("web-viewer = \"watch\"\n"), std::string::npos) << shown;
    const BuiltPlant again = BuildPlant(shown, "plant.toml", ".");
    EXPECT_EQ(built.xml, again.xml);

    const CheckResult checked = CheckSetup(built.setup, built.xml);
    EXPECT_TRUE(checked.configured) << checked.table;
    EXPECT_NE(checked.table.find("web: operator \"op\" looks at the plant, values, events, trends and alarms, commands "
                                 "outputs, acknowledges alarms, reads and exports the traffic"),
              std::string::npos)
        << checked.table;
    EXPECT_NE(checked.table.find("web: viewer \"watch\" looks at the plant, values, events, trends and alarms; no "
                                 "command, no acknowledgement, no traffic"),
              std::string::npos)
        << checked.table;
    const auto none = BuildPlant(kInterface + kWeb, "plant.toml", ".");
    EXPECT_NE(CheckSetup(none.setup, none.xml).table.find("web: no login: every client on this machine looks"),
              std::string::npos);
    // The alarm list as the web server reads it; a wrong entry is warned of.
    const auto alarms =
        BuildPlant(kInterface + kWeb + "xml = { Alarms = \"di 31 on; ai 121 above 9x\" }\n", "plant.toml", ".");
    const std::string alarmTable = CheckSetup(alarms.setup, alarms.xml).table;
    EXPECT_NE(alarmTable.find("web: 1 inputs alarm"), std::string::npos) << alarmTable;
    EXPECT_NE(alarmTable.find("warning: the web server's Alarms entry \"ai 121 above 9x\": expected a number as the "
                              "limit: it is left out"),
              std::string::npos)
        << alarmTable;

    for (const auto& [wrong, fault] : std::vector<std::pair<std::string, std::string>>{
             {"web-viewer = \"watch\"\n", "web-viewer: needs exactly one of web-viewer-password-ha1 and "
                                          "web-viewer-password-file"},
             {"web-viewer-password-ha1 = \"" + ha1b + "\"\n", "a web password needs its web-viewer"},
             {"web-user = \"op\"\nweb-password-ha1 = \"" + kHa1 + "\"\nweb-viewer = \"op\"\nweb-viewer-password-ha1 = \"" +
                  ha1b + "\"\n",
              "web-viewer: is web-user's name"}}) {
        const std::string faults = kavex::test::Faults(kInterface + kWeb + wrong);
        EXPECT_NE(faults.find(fault), std::string::npos) << wrong << faults;
    }
}

} // namespace listen_and_web_login_test
