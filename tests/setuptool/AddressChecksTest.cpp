// Addresses that tell the devices of one port apart: a second device with
// the same one is refused, and the fault names both places.
#include <gtest/gtest.h>

#include "setuptool/PlantCheck.h"
#include "DescriptionFaults.h"
#include "setuptool/PlantDescription.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace address_checks_test {

namespace {

using Gateway::SetupTool::BuildPlant;

using kavex::test::Faults;

// A device on port with its own keys and one object of a centre address of
// its own: an input its protocol reads at that address (a Modbus coil or a
// SPA-Bus relay's channel carries a digital input).
std::string Device(const std::string& port, const std::string& keys)
{
    static int next = 0;
    ++next;
    const bool digital = port == "rtu" || port == "modbus-tcp" || port == "spa";
    return "\n[[device]]\nport = \"" + port + "\"\n" + keys + "\n[[device.object]]\nkind = \"" +
           (digital ? "di" : "ai") + "\"\naddress = " +
           std::to_string(next) + "\nmaster-address = " + std::to_string(100 + next) + "\n" +
           (port == "spa" ? "data-category = \"I\"\n" : "") +
           // A 103 measurand is said with its engineering range.
           (port == "line103" ? "scale = [0, 100]\n" : "");
}

const char kLines[] = R"([[port]]
name = "line"
protocol = "iec101"
role = "master"

[[port]]
name = "line103"
protocol = "iec103"
role = "master"

[[port]]
name = "station"
type = "tcp-client"
remote-address = "127.0.0.1"
protocol = "iec104"
role = "master"

[[port]]
name = "rtu"
protocol = "modbus"
role = "master"

[[port]]
name = "modbus-tcp"
type = "tcp-client"
tcp-port = 502
remote-address = "127.0.0.1"
protocol = "modbus"
role = "master"

[[port]]
name = "spa"
protocol = "spabus"

[[port]]
name = "meters"
protocol = "iec62056-21"
role = "master"
)";

} // namespace

TEST(AddressChecks, AnAddressUsedTwiceOnOnePortIsRefusedWithBothPlaces)
{
    // The first device's table starts on line 40, its keys on line 42; the
    // second device's keys follow the first's and its object.
    struct Case {
        const char* port;
        const char* first;   // keys of the first device
        const char* second;  // keys of the second
        const char* fault;   // expected fault; empty: accepted
    };
    const Case cases[] = {
        // IEC 101 and 103 lines: link and common address each unique.
        {"line", "link-address = 3\nasdu-address = 3", "link-address = 3\nasdu-address = 4",
         "plant.toml:51:16: link-address: link address 3 is used twice on port \"line\" (also at plant.toml:42:16)"},
        {"line", "link-address = 3\nasdu-address = 3", "link-address = 4\nasdu-address = 3",
         "plant.toml:52:16: asdu-address: common address 3 is used twice on port \"line\" (also at plant.toml:43:16)"},
        {"line", "link-address = 3\nasdu-address = 3", "link-address = 4\nasdu-address = 4", ""},
        {"line103", "link-address = 7\nasdu-address = 1", "link-address = 7\nasdu-address = 2",
         "link-address: link address 7 is used twice on port \"line103\""},
        // A 104 master's station: the common address only.
        {"station", "asdu-address = 5\nlink-address = 1", "asdu-address = 5\nlink-address = 2",
         "plant.toml:51:16: asdu-address: common address 5 is used twice on port \"station\" (also at plant.toml:42:16)"},
        {"station", "asdu-address = 5\nlink-address = 1", "asdu-address = 6\nlink-address = 1", ""},
        // Modbus RTU: the unit id; over TCP two devices may read one unit.
        {"rtu", "link-address = 2", "link-address = 2",
         "plant.toml:50:16: link-address: Modbus unit id 2 is used twice on port \"rtu\" (also at plant.toml:42:16)"},
        {"modbus-tcp", "link-address = 2", "link-address = 2", ""},
        // SPA-Bus slave numbers and IEC 62056-21 device addresses.
        {"spa", "link-address = 9", "link-address = 9",
         "link-address: SPA-Bus slave number 9 is used twice on port \"spa\""},
        {"meters", "link-address = 17", "link-address = 17",
         "link-address: device address 17 is used twice on port \"meters\""},
        // The default address, written nowhere: the devices' own places.
        {"spa", "in-use = true", "in-use = true",
         "plant.toml:49:1: link-address: SPA-Bus slave number 1 is used twice on port \"spa\" (also at plant.toml:40:1)"},
        // A device that is not polled clashes with nothing.
        {"spa", "link-address = 9", "link-address = 9\nin-use = false", ""},
    };
    for (const Case& c : cases) {
        const std::string text = kLines + Device(c.port, c.first) + Device(c.port, c.second);
        const std::string faults = Faults(text);
        if (c.fault[0] == '\0')
            EXPECT_EQ(faults, "") << text;
        else
            EXPECT_NE(faults.find(c.fault), std::string::npos) << "expected: " << c.fault << "\ngot:\n" << faults
                                                               << "for:\n" << text;
    }
    // The same addresses on two lines are two devices.
    EXPECT_EQ(Faults(kLines + Device("line", "link-address = 3") + Device("line103", "link-address = 3")), "");
}

// A binary setup (here built with the checks off, as show writes files of
// other tools) is checked the same way: check names the fault and fails.
TEST(AddressChecks, CheckFindsAnAddressUsedTwiceInABinarySetup)
{
    const std::string twice =
        "[general]\ncross-checks = false\n" + std::string(kLines) + Device("line", "link-address = 3") +
        Device("line", "link-address = 3\nasdu-address = 2");
    const auto built = BuildPlant(twice, "plant.toml", ".");
    const auto result = Gateway::SetupTool::CheckSetup(built.setup, built.xml);
    EXPECT_FALSE(result.faultless) << result.table;
    EXPECT_NE(result.table.find("fault: device 1: link-address: link address 3 is used twice on port \"0\" (also device 0)"),
              std::string::npos)
        << result.table;
    const auto once = BuildPlant(std::string(kLines) + Device("line", "link-address = 3") +
                                     Device("line", "link-address = 4\nasdu-address = 2"),
                                 "plant.toml", ".");
    EXPECT_TRUE(Gateway::SetupTool::CheckSetup(once.setup, once.xml).faultless);
}

// A 103 relay of the standard sends a common address of one octet: check
// warns of a polled 103 device described with another length (the default
// 2 is IEC 60870-5-101's) and of no other protocol's.
TEST(AddressChecks, CheckWarnsOfA103DeviceWhoseCommonAddressIsNotOneOctet)
{
    const std::string warning = "warning: device 0 (iec103, port 1): asdu-address-length is 2: a standard "
                                "IEC 60870-5-103 relay sends a common address of 1 octet (asdu-address-length = 1)\n";
    struct Case {
        const char* port;
        const char* keys;
        bool warns;
    };
    const Case cases[] = {
        {"line103", "link-address = 3", true},
        {"line103", "link-address = 3\nasdu-address-length = 2", true},
        {"line103", "link-address = 3\nasdu-address-length = 1", false},
        {"line103", "link-address = 3\nin-use = false", false},
        {"line", "link-address = 3", false},
    };
    for (const Case& c : cases) {
        const auto built = BuildPlant(std::string(kLines) + Device(c.port, c.keys), "plant.toml", ".");
        const auto result = Gateway::SetupTool::CheckSetup(built.setup, built.xml);
        EXPECT_TRUE(result.faultless) << result.table;
        EXPECT_EQ(result.table.find("warning: device 0"), c.warns ? result.table.find(warning) : std::string::npos)
            << c.port << " " << c.keys << "\n"
            << result.table;
        if (c.warns) {
            EXPECT_NE(result.table.find(warning), std::string::npos) << result.table;
        }
    }
}

} // namespace address_checks_test
