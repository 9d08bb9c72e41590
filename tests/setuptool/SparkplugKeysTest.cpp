// The keys of the Sparkplug edge node in a plant: an object's explicit
// metric name reaches the mqtt port's Protocol element by the object's
// record, and show names the port's protocol and type and gives the edge
// node back as its keys.
#include <gtest/gtest.h>

#include "DescriptionFaults.h"
#include "setuptool/PlantCheck.h"
#include "setuptool/PlantDescription.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace sparkplug_keys_test {

namespace {

using Gateway::SetupTool::BuildPlant;

// A Modbus master port with one device and an mqtt port (unless mqtt is
// false), then the device's objects.
std::string Plant(const std::string& objects, bool mqtt = true, const std::string& portKeys = "")
{
    std::string text = "[[port]]\nname = \"field\"\nprotocol = \"modbus\"\nrole = \"master\"\n\n";
    if (mqtt)
        text += "[[port]]\nname = \"broker\"\ntype = \"mqtt\"\nprotocol = \"sparkplug\"\nrole = \"slave\"\n"
                "mqtt-brokers = [\"mqtt://127.0.0.1:1883\"]\nsparkplug-group = \"G\"\nsparkplug-edge-node = \"n\"\n" + portKeys +
                "\n";
    return text + "[[device]]\nname = \"meter\"\nport = \"field\"\nlink-address = 1\n" + objects;
}

std::string Ai(uint32_t address, const std::string& more)
{
    return "[[device.object]]\nkind = \"ai\"\naddress = " + std::to_string(address) +
           "\nmaster-address = " + std::to_string(40000 + address) + "\nformat = \"int16\"\n" + more;
}

} // namespace

TEST(SparkplugKeys, MetricNameGoesToTheMqttPortByObjectRecord)
{
    const auto built = BuildPlant(Plant(Ai(1, "comment = \"Current L1\"\n") +
                                        Ai(2, "comment = \"Current L2\"\nmetric = \"Currents/L2 <A>\"\n")),
                                  "plant.toml", ".");
    // The second object (record 1) only; the XML text escaped.
    EXPECT_NE(built.xml.find("<Metric>1 Currents/L2 &lt;A&gt;</Metric>"), std::string::npos) << built.xml;
    EXPECT_EQ(built.xml.find("<Metric>0 "), std::string::npos) << built.xml;
}

TEST(SparkplugKeys, MetricNamesThatNameNothingOrTwiceAreRefused)
{
    const struct {
        std::string plant;
        std::string fault;
    } cases[] = {
        {Plant(Ai(1, "metric = \"Ia\"\n"), false),
         "plant.toml:15:10: metric: a metric name is for a plant with an mqtt port (protocol = \"sparkplug\")"},
        {Plant(Ai(1, "metric = \"Ia\"\n") + Ai(2, "metric = \"Ia\"\n")),
         "plant.toml:30:10: metric: \"Ia\" names another object of this device already"},
        {Plant(Ai(1, "metric = \"Ia\"\n") + Ai(2, "metric = \"IA\"\n")),
         "plant.toml:30:10: metric: \"IA\" differs from \"Ia\", the name of another object of this device, only "
         "in case"},
        {Plant(Ai(1, "metric = \"\"\n")), "plant.toml:24:10: metric: expected a metric name, not an empty text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plant);
        EXPECT_EQ(kavex::test::Faults(c.plant), c.fault + "\n");
    }
}

// With an edge node a device's name is its Sparkplug device id: two names
// the edge node would take for one id (equal in lower case, or once "+",
// "/" and "#" are "_") are refused, where the second device stands. Without
// an mqtt port the names meet nowhere.
TEST(SparkplugKeys, DeviceIdsThatMeetInTheTopicsAreRefused)
{
    const auto second = [](const std::string& name) {
        return "[[device]]\nname = \"" + name + "\"\nport = \"field\"\nlink-address = 2\n" + Ai(2, "");
    };
    const struct {
        std::string plant;
        std::string faults;
    } cases[] = {
        {Plant(Ai(1, "")) + second("Meter"),
         "plant.toml:24:1: name: \"Meter\" differs from \"meter\", the name of another device, only in case: the "
         "edge node would take both for one Sparkplug device id\n"},
        {Plant(Ai(1, "")) + second("METER"),
         "plant.toml:24:1: name: \"METER\" differs from \"meter\", the name of another device, only in case: the "
         "edge node would take both for one Sparkplug device id\n"},
        {Plant(Ai(1, "")) + second("meter2"), ""},
        {Plant(Ai(1, ""), false) + second("Meter"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plant);
        EXPECT_EQ(kavex::test::Faults(c.plant), c.faults);
    }
    // "+", "/" and "#" become "_" in the id.
    std::string slashed = Plant(Ai(1, "")) + second("a/b") + "[[device]]\nname = \"A_B\"\nport = \"field\"\n"
                          "link-address = 3\n" + Ai(3, "");
    const std::string faults = kavex::test::Faults(slashed);
    EXPECT_NE(faults.find("name: \"A_B\" and \"a/b\", the name of another device, make one Sparkplug device id "
                          "(\"+\", \"/\" and \"#\" become \"_\")"),
              std::string::npos)
        << faults;
}

// Births and data go at QoS 0, as Sparkplug asks: a plant that asks for
// QoS 1 is refused, not published otherwise than it says.
TEST(SparkplugKeys, QosOtherThanZeroIsRefused)
{
    EXPECT_EQ(kavex::test::Faults(Plant(Ai(1, ""), true, "mqtt-qos = 1\n")),
              "plant.toml:14:12: mqtt-qos: 1 is outside its field: expected 0 to 0\n");
}

// The gateway looks no broker name up (it could hold the step): a broker
// is given by address or as localhost.
TEST(SparkplugKeys, BrokersAreGivenByAddress)
{
    const struct {
        const char* url;
        bool builds;
    } cases[] = {
        {"mqtt://127.0.0.1:1883", true},  {"mqtts://[::1]:8883", true}, {"mqtt://localhost:1883", true},
        {"mqtt://broker.site:1883", false}, {"mqtts://scada-1:8883", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::string plant = Plant(Ai(1, ""));
        plant.replace(plant.find("mqtt://127.0.0.1:1883"), 21, c.url);
        const std::string faults = kavex::test::Faults(plant);
        if (c.builds)
            EXPECT_EQ(faults, "");
        else
            EXPECT_EQ(faults, "plant.toml:11:16: mqtt-brokers: \"" + std::string(c.url) +
                                  "\": give the broker's IP address (or localhost), not a host name\n");
    }
}

// show and check name the edge node's protocol (not its code) and show
// gives its port the mqtt type.
TEST(SparkplugKeys, ShowAndCheckNameTheProtocol)
{
    const auto built = BuildPlant(Plant(Ai(1, "")), "plant.toml", ".");
    const std::string shown = Gateway::SetupTool::ShowSetup(built.setup, built.xml);
    EXPECT_NE(shown.find("type = \"mqtt\"\nprotocol = \"sparkplug\"\n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("protocol-code"), std::string::npos) << shown;
    const std::string table = Gateway::SetupTool::CheckSetup(built.setup, built.xml).table;
    EXPECT_NE(table.find("Sparkplug"), std::string::npos) << table;
}

// show describes an edge node by its keys (brokers, ids, session, TLS
// files, the port's own elements, metric names and device ids), and
// building what it shows gives the setup file and its XML setup back.
TEST(SparkplugKeys, ShowGivesTheEdgeNodeBackAsKeys)
{
    const std::string base = "[[port]]\nname = \"field\"\nprotocol = \"modbus\"\nrole = \"master\"\n\n"
                             "[[port]]\nname = \"broker\"\ntype = \"mqtt\"\nprotocol = \"sparkplug\"\n"
                             "role = \"slave\"\nsparkplug-group = \"G\"\nsparkplug-edge-node = \"n\"\n";
    const std::string meter = "[[device]]\nname = \"meter\"\nport = \"field\"\nlink-address = 1\n";
    const struct {
        const char* what;
        std::string port;     // the mqtt port's further keys
        std::string devices;  // the devices and their objects
    } cases[] = {
        {"one broker", "mqtt-brokers = [\"mqtt://127.0.0.1:1883\"]\n", meter + Ai(1, "")},
        {"two brokers", "mqtt-brokers = [\"mqtt://127.0.0.1:1883\", \"mqtt://[::1]:1884\"]\n", meter + Ai(1, "")},
        {"TLS with the gateway's certificate and key",
         "mqtt-brokers = [\"mqtts://127.0.0.1:8883\"]\nmqtt-ca = \"/etc/kavex/mqtt/ca.pem\"\n"
         "mqtt-certificate = \"/etc/kavex/mqtt/gw.pem\"\nmqtt-key = \"/etc/kavex/mqtt/gw.key\"\n",
         meter + Ai(1, "")},
        {"every session setting",
         "mqtt-brokers = [\"mqtt://localhost:1883\"]\nmqtt-client-id = \"gw-7\"\nmqtt-keep-alive = 60\n"
         "mqtt-version = 5\nmqtt-qos = 0\nsparkplug-primary-host = \"scada\"\nsparkplug-legacy-state = true\n"
         "store-size = 5000\nflush-rate = 20\n",
         meter + Ai(1, "")},
        {"the port's own elements, metric names, an unnamed device",
         "mqtt-brokers = [\"mqtt://127.0.0.1:1883\"]\nxml = { Zeta = \"1\", Alpha = \"2\" }\n",
         meter + Ai(1, "metric = \"Currents/L1 <A>\"\n") + Ai(2, "") +
             "[[device]]\nport = \"field\"\nlink-address = 2\nxml = { Yield = \"3\" }\n" +
             Ai(3, "metric = \"Currents/L1 <A>\"\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto built = BuildPlant(base + c.port + "\n" + c.devices, "plant.toml", ".");
        // The XML setup from inside the file, as the gateway reads it.
        const std::string shown = Gateway::SetupTool::ShowSetup(built.setup);
        EXPECT_EQ(shown.find("setup = "), std::string::npos) << "the XML setup kept as it stands:\n" << shown;
        try {
            const auto again = BuildPlant(shown, "shown.toml", ".");
            EXPECT_TRUE(again.setup == built.setup) << shown;
            EXPECT_EQ(again.xml, built.xml) << shown;
            EXPECT_EQ(Gateway::SetupTool::ShowSetup(again.setup), shown);
        } catch (const Gateway::SetupTool::DescriptionError& e) {
            ADD_FAILURE() << e.what() << "\n" << shown;
        }
    }
}

} // namespace sparkplug_keys_test
