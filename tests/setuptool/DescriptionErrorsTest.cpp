// A description with faults: every fault names file:line:column and the key
// and says what was expected; the cross-checks catch what each record alone
// cannot.
#include <gtest/gtest.h>

#include "TempDir.h"
#include "setuptool/DescriptionFaults.h"
#include "setuptool/PlantDescription.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace description_errors_test {

namespace {

using kavex::test::FaultList;
using kavex::test::Joined;

const char kPorts[] = R"([[port]]
name = "line"
protocol = "iec101"
role = "master"

[[port]]
name = "scada"
type = "tcp-server"
protocol = "iec104"
role = "slave"
)";

} // namespace

TEST(DescriptionErrors, EachFaultNamesItsPlaceAndKey)
{
    const std::string ports = kPorts;
    const std::vector<std::pair<std::string, std::string>> cases = {
        // TOML syntax.
        {"[general\n", "plant.toml:1:9: "},
        // Unknown keys, with the nearest known one.
        {"[general]\nip-adress = \"10.0.0.1/8\"\n", "plant.toml:2:1: ip-adress: unknown key of [general] (did you mean ip-address?)"},
        {ports + "polling-timout = \"1 s\"\n", "plant.toml:11:1: polling-timout: unknown key of [port] (did you mean polling-timeout?)"},
        {"[prt]\n", "plant.toml:1:2: prt: unknown key (did you mean port?)"},
        // Values outside their field's range.
        {ports + "link-address = 70000\n", "plant.toml:11:16: link-address: 70000 is outside its field: expected 0 to 65535"},
        {ports + "remove-time = \"300 s\"\n", "plant.toml:11:15: remove-time: 300 s is outside its field"},
        {ports + "polling-timeout = \"1.5 ms\"\n", "plant.toml:11:19: polling-timeout: expected a whole number of ms"},
        {ports + "baud = 9601\n", "plant.toml:11:8: baud: \"9601\" is not one of 300, 600"},
        {"[general]\nip-address = \"10.0.0.300/8\"\n", "plant.toml:2:14: ip-address: expected \"a.b.c.d/prefix\""},
        {ports + "[[device]]\nport = \"line\"\nlink-address = 256\n",
         "plant.toml:13:16: link-address: 256 is outside its field: expected 0 to 255"},
        {ports + "[[device]]\nport = \"line\"\n[[device.object]]\nkind = \"di\"\naddress = 16777216\n",
         "plant.toml:15:11: address: 16777216 is outside its field"},
        {ports + "[[device]]\nport = \"line\"\n[[device.object]]\nkind = \"ai\"\naddress = 5\ndeadband = nan\n",
         "plant.toml:16:12: deadband: expected a number from 0 to "},
        // Protocols and roles.
        {"[[port]]\nprotocol = \"iec101\"\n", "plant.toml:2:12: role: \"iec101\" runs as master or slave"},
        {"[[port]]\nprotocol = \"spabus\"\nrole = \"slave\"\n", "plant.toml:2:12: protocol: \"spabus\" is not a slave protocol"},
        // Object keys by kind.
        {ports + "[[device]]\nport = \"line\"\n[[device.object]]\nkind = \"di\"\nselect = true\n",
         "plant.toml:15:1: select: is not a key of this kind of object"},
        {ports + "[[device]]\nport = \"line\"\n[[device.object]]\naddress = 5\n", "plant.toml:13:1: kind: every object needs its kind"},
        // Cross-checks.
        {ports + "[[device]]\nport = \"nowhere\"\n", "plant.toml:12:8: port: no port named \"nowhere\""},
        {ports + "[[device]]\nport = \"scada\"\n", "port: port \"scada\" is a slave port"},
        {ports + "[[device]]\nport-index = 9\n", "plant.toml:11:1: port-index: no port 9 in this plant"},
        {ports + "[[port]]\nname = \"line2\"\nline = 1\n", "plant.toml:11:1: line: serial line 1 is used by port \"line\" already"},
        {ports + "[[port]]\ntype = \"tcp-server\"\ntcp-port = 2404\nprotocol = \"web-server\"\n",
         "plant.toml:11:1: tcp-port: TCP port 2404 is used by port \"scada\" already"},
        {ports + "[[device]]\nport = \"line\"\n[[device.object]]\nkind = \"di\"\naddress = 7\n[[device.object]]\nkind = \"ai\"\naddress = 7\n",
         "plant.toml:16:1: address: address 7 is used twice towards port \"scada\" (also at plant.toml:13:1)"},
        {ports + "[[device]]\nport = \"line\"\n[[device.object]]\nkind = \"di\"\naddress = 7\nstatus-of = 8\n",
         "plant.toml:13:1: status-of: no digital output has the address 8"},
        {ports + "[[device]]\nport = \"line\"\n[[device.object]]\nkind = \"di\"\naddress = 7\nforbidden-ports = [\"web\"]\n",
         "plant.toml:16:19: forbidden-ports: no port named \"web\""},
        // Formulas.
        {"[[device]]\ntype = \"formulas\"\n[[device.object]]\nkind = \"di\"\naddress = 5\nformula = \"di:6 or 1\"\n",
         "plant.toml:6:11: formula: no single object di:6 in this plant"},
        {"[[device]]\ntype = \"formulas\"\n[[device.object]]\nkind = \"di\"\naddress = 5\nformula = \"di:5 nand 1\"\n",
         "plant.toml:6:11: formula: expected an operation before \"nand\""},
        {"[[device]]\ntype = \"formulas\"\n[[device.object]]\nkind = \"di\"\naddress = 5\n",
         "plant.toml:3:1: formula: an object of the formulas device needs its formula"},
        {"[[device]]\ntype = \"formulas\"\n[[device.object]]\nkind = \"ai\"\naddress = 5\nformula = \"1\"\ndelay = \"50 ms\"\n",
         "plant.toml:7:9: delay: expected a time from \"0 ms\" to \"25500 ms\""},
        // Point lists.
        {ports + "[[device]]\nport = \"line\"\npoints = \"missing.csv\"\n", "plant.toml:13:10: points: cannot read the point list"},
    };
    for (const auto& [text, expected] : cases) {
        const auto faults = FaultList(text);
        EXPECT_NE(Joined(faults).find(expected), std::string::npos) << "expected: " << expected << "\ngot:\n"
                                                                    << Joined(faults) << "for:\n" << text;
    }
}

TEST(DescriptionErrors, PointListFaultsNameTheirCell)
{
    kavex::test::TempDir tmp;
    tmp.Write("points.csv", "kind,address,colour\ndi,5,\ndi,70000000\nai,6,red\n\"di,7\n");
    const std::string text = std::string(kPorts) + "[[device]]\nport = \"line\"\npoints = \"points.csv\"\n";
    const std::string faults = Joined(FaultList(text, tmp.Path()));
    EXPECT_NE(faults.find("points.csv:5:1: a quoted cell is not closed"), std::string::npos) << faults;

    tmp.Write("points.csv", "kind,address,colour\ndi,5,\ndi,70000000\nai,6,red\n");
    const std::string more = Joined(FaultList(text, tmp.Path()));
    EXPECT_NE(more.find("points.csv:3:4: address: 70000000 is outside its field"), std::string::npos) << more;
    EXPECT_NE(more.find("points.csv:4:6: colour: unknown key of [object]"), std::string::npos) << more;
}

TEST(DescriptionErrors, AllFaultsAreReportedTogether)
{
    const auto faults = FaultList(std::string(kPorts) + "link-address = -1\nbaud = 7\nspeed = 3\n");
    EXPECT_EQ(faults.size(), 3u) << Joined(faults);
}

// Faults come in the order of the description: the ports, each device with
// its objects, the frame lengths, the objects of no device, then the checks
// across records; a check that takes several records (a serial device of
// two lines, a device's link state) reports with the port or device it is
// about, after the faults of reading it.
TEST(DescriptionErrors, FaultsComeInTheOrderOfTheDescription)
{
    const std::string text = R"([[port]]
name = "a"
protocol = "iec101"
role = "master"
device = "/dev/ttyS1"
baud = 1
[[port]]
name = "b"
line = 3
protocol = "modbus"
role = "master"
device = "/dev/ttyS1"
baud = 2
[[port]]
name = "c"
protocol = "iec104"
role = "slave"
type = "tcp-server"
cause-of-transmission-length = 1
[[device]]
port = "a"
[[device.object]]
kind = "link-state"
address = 2
[[device.object]]
kind = "link-state"
address = 3
[[device.object]]
kind = "ai"
address = 2
colour = 1
[[device]]
port = "b"
[[device.object]]
kind = "di"
address = 5
inverted = 7
[[object]]
kind = "do"
address = 8
nope = 2
)";
    const std::vector<std::string> expected = {
        "plant.toml:6:8: baud: \"1\" is not one of",
        "plant.toml:13:8: baud: \"2\" is not one of",
        "plant.toml:12:10: device: /dev/ttyS1 is serial line 1 of port \"a\" already",
        "plant.toml:31:1: colour: unknown key of [object]",
        "plant.toml:25:1: kind: a device has one link state (the first is at plant.toml:22:1)",
        "plant.toml:37:12: inverted: expected true or false",
        "plant.toml:34:1: kind: a di without master-address as its device's first object is read as the device's "
        "link state",
        "plant.toml:19:32: cause-of-transmission-length: IEC 60870-5-104 frames carry the cause of transmission in "
        "two octets",
        "plant.toml:41:1: nope: unknown key of [object]",
        "plant.toml:28:1: address: address 2 is used twice towards port \"c\" (also at plant.toml:22:1)",
    };
    const auto faults = FaultList(text);
    ASSERT_EQ(faults.size(), expected.size()) << Joined(faults);
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(faults[i].compare(0, expected[i].size(), expected[i]), 0) << i << ": " << faults[i];
}

// A fault about how a record stands to another (a device on a slave port or
// with a protocol its port does not run, a link state of no device or of the
// formulas device, a formula operand that names no single object) stands
// among the faults of reading that record, where its key is read: before the
// faults of the keys and objects that follow it.
TEST(DescriptionErrors, FaultsAboutOtherRecordsStandWhereTheirRecordIsRead)
{
    const std::string text = R"([[port]]
name = "scada"
type = "tcp-server"
protocol = "iec104"
role = "slave"
[[port]]
name = "line"
protocol = "modbus"
role = "master"
device = "/dev/ttyS0"
[[device]]
port = "scada"
link-address = "x"
protocol = "modbus-rtu"
zzz = 1
extra = "00"
[[device.object]]
kind = "ai"
address = 4
colour = 2
[[device]]
port = "line"
protocol = "iec104"
aaa = 1
[[device.object]]
kind = "di"
address = 5
master-address = 1
[[device]]
type = "formulas"
[[device.object]]
kind = "link-state"
unknown = 1
formula = "1"
[[device.object]]
kind = "ai"
address = 6
formula = "ai:77 + 1"
[[device.object]]
kind = "ai"
address = 7
formula = "+ + 1"
[[device.object]]
kind = "ai"
address = 8
formula = "ai:6 + ai:99 ? 2"
[[object]]
kind = "link-state"
zz = 1
master-address = 2
[[object]]
kind = "di"
address = 20
colour = 1
)";
    const std::vector<std::string> expected = {
        "plant.toml:13:16: link-address: expected a whole number from 0 to 255",
        "plant.toml:15:1: zzz: unknown key of [device] (did you mean xml?)",
        "plant.toml:12:8: port: port \"scada\" is a slave port: devices are polled on master ports",
        "plant.toml:14:12: protocol: \"modbus-rtu\" is not a device protocol of its port: expected none here",
        "plant.toml:16:9: extra: expected 20 bytes in hex",
        "plant.toml:20:1: colour: unknown key of [object]",
        "plant.toml:24:1: aaa: unknown key of [device] (did you mean name?)",
        "plant.toml:23:12: protocol: \"iec104\" is not a device protocol of its port: expected vip-meter",
        "plant.toml:32:8: kind: the formulas device has no link state",
        "plant.toml:33:1: unknown: unknown key of [object]",
        "plant.toml:48:8: kind: a link state is the state of a device: give it in its device",
        "plant.toml:49:1: zz: unknown key of [object] (did you mean raw?)",
        "plant.toml:50:18: master-address: a link state is the device's own state, not a point it reports: it has no "
        "master-address",
        "plant.toml:54:1: colour: unknown key of [object]",
        "plant.toml:38:11: formula: no single object ai:77 in this plant",
        "plant.toml:42:11: formula: two operations in a row at \"+\"",
        "plant.toml:46:11: formula: no single object ai:99 in this plant",
    };
    EXPECT_EQ(Joined(FaultList(text)), Joined(expected));
}

// A fault that follows from a key whose value did not read still names
// where that value stands, not the table around it.
TEST(DescriptionErrors, FaultsFollowingAValueThatDidNotReadStandAtTheValue)
{
    const std::string text = "[[port]]\nname = \"a\"\ntype = \"main-module\"\ntcp-port = 2404\ntls = true\n";
    const std::vector<std::string> expected = {
        "plant.toml:3:8: type: \"main-module\" is not one of serial, virtual, tcp-server, tcp-client, network, mqtt",
        "plant.toml:3:8: type: a port with TCP settings is a tcp-server, tcp-client or network port",
        "plant.toml:3:8: tls: TLS is for tcp-server and tcp-client ports",
    };
    EXPECT_EQ(Joined(FaultList(text)), Joined(expected));
}

// A device record's port number 100, 101 or 102 stands for a board module
// or the virtual devices: a device polled on such a port would be read as
// one of them and its port as a port without devices.
TEST(DescriptionErrors, ADeviceOnAPortNumberTheFileKeepsForModulesIsRefused)
{
    std::string ports;
    for (int i = 0; i <= 103; ++i)
        ports += "[[port]]\nname = \"p" + std::to_string(i) + "\"\ntype = \"virtual\"\nprotocol = \"modbus\"\nrole = "
                 "\"master\"\n";
    for (const char* port : {"p99", "p103"})
        EXPECT_TRUE(FaultList(ports + "[[device]]\nport = \"" + port + "\"\nlink-address = 1\n").empty()) << port;
    for (const char* port : {"p100", "p101", "p102"}) {
        const std::string faults = Joined(FaultList(ports + "[[device]]\nport = \"" + port + "\"\nlink-address = 1\n"));
        EXPECT_NE(std::string::npos, faults.find(std::string("port: port \"") + port + "\" is port number"))
            << faults;
    }
}

// The general block counts objects in 16 bits: a plant of more objects has
// no setup file.
TEST(DescriptionErrors, MoreObjectsThanTheFileCanCountAreRefused)
{
    std::string text;
    for (int i = 0; i < 65536; ++i)
        text += "[[object]]\nkind = \"di\"\n";
    const std::string faults = Joined(FaultList(text));
    EXPECT_NE(faults.find("plant.toml:1:1: object: 65536 records do not fit the setup file: at most 65535"),
              std::string::npos)
        << faults.substr(0, 500);
}

} // namespace description_errors_test
