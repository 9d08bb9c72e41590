// A device's link state is said by its kind, never taken from an object's
// place: build writes it where the gateway reads it, refuses what the gateway
// would take for one unasked, show writes a file's link state back by its
// kind; and check shows each device's link state and the comments written.
#include <sstream>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "setup/binary/SetupRecordLayout.h"
#include "setup/support/SetupFileBuilder.h"
#include "setuptool/PlantCheck.h"
#include "DescriptionFaults.h"
#include "setuptool/PlantDescription.h"
#include "setuptool/SetupFileImage.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace link_state_test {

namespace {

using namespace Gateway::SetupTool;
namespace L = Gateway::Setup::Layout;

const char kPlant[] = R"([[xml.interface]]
name = "eth0"
address = "192.168.0.111"
netmask = "255.255.255.0"

[[port]]
name = "line"
comment = "Relay line"
protocol = "iec101"
role = "master"

[[port]]
name = "scada"
comment = "Control centre"
type = "tcp-server"
protocol = "iec104"
role = "slave"
)";

using kavex::test::Faults;

} // namespace

// A relay whose points come first and whose link state comes last: every
// point is a point at the device, and the link state is the device's first
// record, the one the gateway reads as its link state.
TEST(LinkStateBuild, ADeclaredLinkStateIsWrittenFirstWhereverItStands)
{
    const std::string text = std::string(kPlant) + R"(
[[device]]
comment = "Feeder relay"
port = "line"
link-address = 3

  [[device.object]]
  kind = "di"
  address = 11
  master-address = 100
  comment = "Breaker closed"

  [[device.object]]
  kind = "ai"
  address = 12
  master-address = 200
  iec61850 = "current"
  comment = "Current"

  [[device.object]]
  kind = "link-state"
  address = 10
  inverted = true
  comment = "Relay link"

[[device]]
comment = "Second relay"
port = "line"
link-address = 4
asdu-address = 4

  [[device.object]]
  kind = "di"
  address = 21
  master-address = 100
)";
    const BuiltPlant built = BuildPlant(text, "plant.toml", ".");
    const SetupFileImage image = SetupFileImage::Cut(built.setup);
    ASSERT_EQ(image.objects.size(), 4u);
    // The link state first, the points after it in their order.
    const uint32_t expected[][3] = {{10, 0, 0}, {11, 0, 100}, {12, 1, 200}, {21, 0, 100}};
    for (std::size_t i = 0; i < 4; ++i) {
        const uint8_t* o = image.objects[i].data();
        EXPECT_EQ(L::Get(L::Object::slaveAddress, o), expected[i][0]) << i;
        EXPECT_EQ(L::Get(L::Object::objectType, o), expected[i][1]) << i;
        EXPECT_EQ(L::Get(L::Object::masterAddress, o), expected[i][2]) << i;
    }
    EXPECT_EQ(L::Get(L::Object::inverted, image.objects[0].data()), 1u);

    // Show gives the link state by its kind, with its own comment, and the
    // points theirs (comments and texts moved with their records).
    const std::string shown = ShowSetup(built.setup, built.xml);
    const std::size_t state = shown.find("kind = \"link-state\"\n  address = 10\n  comment = \"Relay link\"");
    const std::size_t breaker = shown.find("kind = \"di\"\n  address = 11\n  comment = \"Breaker closed\"");
    const std::size_t current = shown.find("kind = \"ai\"\n  address = 12\n  comment = \"Current\"\n  iec61850 = \"current\"");
    EXPECT_NE(state, std::string::npos) << shown;
    EXPECT_NE(breaker, std::string::npos) << shown;
    EXPECT_NE(current, std::string::npos) << shown;
    EXPECT_LT(state, breaker);
    EXPECT_EQ(shown.find("kind = \"link-state\"", state + 1), std::string::npos) << shown;
    // ... and building it again gives the same file.
    EXPECT_EQ(BuildPlant(shown, "shown.toml", ".").setup, built.setup);

    // The gateway's view: a link state for the first relay only, every
    // object counted, the comments as written.
    const CheckResult check = CheckSetup(built.setup, built.xml);
    EXPECT_TRUE(check.configured) << check.table;
    std::istringstream rows(check.table);
    std::string header, first, second, centre, total;
    std::getline(rows, header);
    std::getline(rows, first);
    std::getline(rows, second);
    std::getline(rows, centre);
    std::getline(rows, total);
    EXPECT_NE(header.find("link-state"), std::string::npos) << check.table;
    EXPECT_NE(first.find("3       3        10          Feeder relay"), std::string::npos) << check.table;
    EXPECT_NE(second.find("4       1        -           Second relay"), std::string::npos) << check.table;
    EXPECT_NE(centre.find("Control centre"), std::string::npos) << check.table;
    EXPECT_EQ(total, "4 objects in 2 channels") << check.table;
    EXPECT_EQ(check.table.find("protocol0"), std::string::npos) << check.table;
}

TEST(LinkStateBuild, WhatTheGatewayWouldTakeForALinkStateUnaskedIsRefused)
{
    const std::string device = std::string(kPlant) + "\n[[device]]\nport = \"line\"\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        // A point first without its address at the device.
        {device + "[[device.object]]\nkind = \"di\"\naddress = 5\n[[device.object]]\nkind = \"di\"\naddress = 6\n"
                  "master-address = 7\n",
         "plant.toml:21:1: kind: a di without master-address as its device's first object is read as the "
         "device's link state: write kind = \"link-state\" if it is one"},
        // A link state with an address at the device.
        {device + "[[device.object]]\nkind = \"link-state\"\naddress = 5\nmaster-address = 100\n",
         "plant.toml:24:18: master-address: a link state is the device's own state, not a point it reports"},
        // Two of them.
        {device + "[[device.object]]\nkind = \"link-state\"\naddress = 5\n[[device.object]]\nkind = "
                  "\"link-state\"\naddress = 6\n",
         "plant.toml:24:1: kind: a device has one link state (the first is at plant.toml:21:1)"},
        // Where no device is polled.
        {"[[object]]\nkind = \"link-state\"\naddress = 5\n",
         "plant.toml:2:8: kind: a link state is the state of a device: give it in its device"},
        {"[[device]]\ntype = \"formulas\"\n[[device.object]]\nkind = \"link-state\"\naddress = 5\nformula = \"1\"\n",
         "plant.toml:4:8: kind: the formulas device has no link state"},
        {"[[device]]\ntype = \"dido-module\"\n[[device.object]]\nkind = \"link-state\"\naddress = 5\n",
         "plant.toml:3:1: kind: only a polled device has a link state"},
    };
    for (const auto& [text, expected] : cases) {
        const std::string faults = Faults(text);
        EXPECT_NE(faults.find(expected), std::string::npos) << "expected: " << expected << "\ngot:\n"
                                                            << faults << "for:\n" << text;
    }
    // A point first with its address, and the link state declared, build.
    EXPECT_EQ(Faults(device + "[[device.object]]\nkind = \"di\"\naddress = 5\nmaster-address = 9\n"), "");
    EXPECT_EQ(Faults(device + "[[device.object]]\nkind = \"link-state\"\naddress = 5\n"), "");
    // A device that is not polled may start with any DI.
    EXPECT_EQ(Faults("[[device]]\ntype = \"dido-module\"\n[[device.object]]\nkind = \"di\"\naddress = 5\n"), "");
}

// A file written by another tool: its devices' first DIs without address at
// the device are shown as their link states, a first DI with one as a point.
TEST(LinkStateShow, AFilesLinkStatesAreShownByTheirKind)
{
    using namespace kavex::test;
    SetupFileBuilder file;
    PortRecord master;
    master.protocolCode = 1;
    file.ports = {master};
    SubdeviceRecord relay;
    relay.portIndex = 0;
    relay.objectCount = 2;
    SubdeviceRecord other = relay;
    other.linkAddress = 2;
    other.asduAddress = 2;
    file.subdevices = {relay, other};
    file.objects = {ObjectRecord::Di(1), ObjectRecord::Di(2, 100), ObjectRecord::Di(3, 100), ObjectRecord::Ai(4, 200)};
    const Bytes bytes = file.Build();
    const std::string shown = ShowSetup(Bytes(bytes.begin(), bytes.end()));
    EXPECT_NE(shown.find("kind = \"link-state\"\n  address = 1\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("kind = \"di\"\n  address = 2\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("kind = \"di\"\n  address = 3\n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("kind = \"link-state\"", shown.find("address = 1\n")), std::string::npos) << shown;
    EXPECT_EQ(BuildPlant(shown, "shown.toml", ".").setup, Bytes(bytes.begin(), bytes.end()));
}

} // namespace link_state_test
