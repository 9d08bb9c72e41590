// The pair file: what it takes, what it refuses, and the plant checksum.
#include <gtest/gtest.h>

#include <string>

#include "pair/PairSettings.h"
#include "pair/PlantChecksum.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace pair_settings_test {

namespace {

using namespace Gateway::Pair;

const char* const kLinks = "side = b\nlink-a = 192.168.77.1\nlink-b = 192.168.77.2\n";
const std::string kMinimal = std::string(kLinks) + "key-file = /etc/kavex-gw/pair.key\n";

TEST(PairSettingsTest, TheFileWrittenIsReadBackAndDefaultsHold)
{
    PairSettings s = ParsePairSettings(kMinimal, "pair.conf");
    EXPECT_EQ(s.side, Side::B);
    EXPECT_EQ(s.preferred, Side::A);
    EXPECT_EQ(s.port[0], 2407);
    EXPECT_EQ(s.port[1], 2407);
    EXPECT_EQ(s.heartbeatMs, 100u);
    EXPECT_EQ(s.deadMs, 400u);
    EXPECT_EQ(s.guardMs, 300u);
    EXPECT_FALSE(s.SilentTakeover());
    EXPECT_FALSE(s.Tls());
    EXPECT_EQ(s.keyFile, "/etc/kavex-gw/pair.key");

    s.station = {"10.0.0.11", "10.0.0.12"};
    s.witness = "10.0.0.1:2404";
    s.preferred = Side::B;
    s.tlsCa = "/etc/kavex-gw/pair/ca.pem";
    s.tlsCertificate = {"a.pem", "b.pem"};
    s.tlsKey = {"a.key", "b.key"};
    s.forceAddress = {4001u, 4002u};
    s.forceCentres = {"scada", "backup centre"};
    const PairSettings back = ParsePairSettings(s.FileText(), "pair.conf");
    EXPECT_EQ(back.FileText(), s.FileText());
    EXPECT_TRUE(back.SilentTakeover());
    EXPECT_TRUE(back.Tls());
    EXPECT_EQ(back.forceAddress[1], 4002u);
    EXPECT_EQ(back.forceCentres, s.forceCentres);
}

TEST(PairSettingsTest, RefusesWhatCannotWork)
{
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"link-a = 192.168.77.1\nlink-b = 192.168.77.2\n", "pair.conf: side: missing (a or b)"},
        {kLinks,
         "pair.conf: key-file: missing: the pair link is sealed with the pair key, a file of at least 32 characters "
         "readable by its owner only (openssl rand -hex 32 > FILE; chmod 600 FILE)"},
        {"side = c\n", "pair.conf:1: side: expected a or b"},
        {"side = a\nlink-a = 192.168.77.300\n", "pair.conf:2: link-a: expected an IPv4 address"},
        {"side = a\nlink-a = 1.2.3.4\n", "pair.conf: link-a, link-b: both sides' pair link addresses are required"},
        {"side = a\nlink-a = 1.2.3.4\nlink-b = 1.2.3.4\n", "pair.conf: link-b: is side a's address and port too"},
        {std::string(kMinimal) + "witness = 10.0.0.1\n",
         "pair.conf:5: witness: expected an IPv4 address and a port (10.0.0.1:2404)"},
        {std::string(kMinimal) + "port = 70000\n", "pair.conf:5: port: expected a number from 1 to 65535"},
        {std::string(kMinimal) + "dead-ms = 250\n",
         "pair.conf: timers: dead-ms must be at least three heartbeats (300)"},
        {std::string(kMinimal) + "guard-ms = 150\n",
         "pair.conf: timers: guard-ms must be at least two heartbeats (200)"},
        {std::string(kMinimal) + "tls-ca = ca.pem\n",
         "pair.conf: tls-ca: TLS needs tls-ca and each side's tls-certificate and tls-key"},
        {std::string(kMinimal) + "colour = red\n", "pair.conf:5: colour: unknown key"},
        {std::string(kMinimal) + "station-a = 10.0.0.1\n",
         "pair.conf: station-b: the station path needs both sides' addresses"},
        {std::string(kMinimal) + "station-a = 10.0.0.1\nstation-b = 192.168.77.2\n",
         "pair.conf: station-b: is the side's pair link address: the station path is another network"},
        {std::string(kMinimal) + "force-address-a = 4001\n",
         "pair.conf: force-address-b: the force needs both sides' addresses"},
        {std::string(kMinimal) + "force-address-a = 4001\nforce-address-b = 4001\n",
         "pair.conf: force-address-b: is side a's force address too"},
        {std::string(kMinimal) + "force-address-a = 16777216\n",
         "pair.conf:5: force-address-a: expected a number from 1 to 16777215"},
        {std::string(kMinimal) + "force-centres = scada\n",
         "pair.conf: force-centres: the centres need force-address-a and force-address-b to force a side"},
        {std::string(kMinimal) + "force-address-a = 1\nforce-address-b = 2\nforce-centres = scada,,b\n",
         "pair.conf:7: force-centres: expected the names of centres' ports, separated by commas"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            ParsePairSettings(c.text, "pair.conf");
            ADD_FAILURE() << "accepted";
        } catch (const PairSettingsError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST(PairSettingsTest, ChecksumCoversTheSetupAndTheSharedTableButNotTheSide)
{
    PairSettings a = ParsePairSettings(kMinimal, "pair.conf");
    PairSettings b = a;
    b.side = Side::A;
    const std::string setup("\x01\x02setup bytes", 13);
    EXPECT_EQ(PlantChecksum(setup, a.SharedText()), PlantChecksum(setup, b.SharedText()));
    b.deadMs = 500;
    EXPECT_NE(PlantChecksum(setup, a.SharedText()), PlantChecksum(setup, b.SharedText()));
    b = a;
    b.keyFile = "/etc/kavex-gw/other.key";
    EXPECT_NE(PlantChecksum(setup, a.SharedText()), PlantChecksum(setup, b.SharedText()));
    std::string other = setup;
    other[5] ^= 1;
    EXPECT_NE(PlantChecksum(setup, a.SharedText()), PlantChecksum(other, a.SharedText()));
    // The same bytes split differently between the setup and the table.
    EXPECT_NE(PlantChecksum("ab", "c"), PlantChecksum("a", "bc"));
    EXPECT_EQ(ChecksumText(0x0123456789abcdefULL), "0123456789abcdef");
}

} // namespace

} // namespace pair_settings_test
