// An object's unit: written in the description on a measurement, counter or
// set-point, carried in the comment block to the gateway's reader, shown
// and checked by the tool; refused where the object has no value to carry
// it. Readers take only well-formed unit lines past the records' lines, so a
// file without units (or with damaged ones) reads as before.
#include <gtest/gtest.h>

#include "setup/binary/SetupFileFrame.h"
#include "setuptool/PlantCheck.h"
#include "setuptool/PlantDescription.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace object_units_test {

namespace {

using Gateway::SetupTool::BuildPlant;
using Gateway::SetupTool::CheckSetup;
using Gateway::SetupTool::DescriptionError;
using Gateway::SetupTool::ShowSetup;
namespace Frame = Gateway::Setup::Frame;

const char kPorts[] = R"([[port]]
name = "scada"
type = "tcp-server"
tcp-port = 2404
protocol = "iec104"
role = "slave"

[[port]]
name = "line"
protocol = "iec101"
role = "master"

[[device]]
name = "feeder"
port = "line"
link-address = 1
)";

// The link state is written as its device's first record: the analog input
// before it moves one record on, and its unit must move with it.
const char kObjects[] = R"(
  [[device.object]]
  kind = "ai"
  address = 10
  master-address = 10
  unit = "kV"

  [[device.object]]
  kind = "link-state"
  address = 11

  [[device.object]]
  kind = "counter"
  address = 12
  master-address = 12
  unit = "MWh"

  [[device.object]]
  kind = "ao"
  address = 13
  master-address = 13
  unit = "%"

  [[device.object]]
  kind = "ai"
  address = 14
  master-address = 14

[[device]]
type = "formulas"

  [[device.object]]
  kind = "ai"
  address = 20
  formula = "ai:10"
  unit = "m³/h"
)";

} // namespace

TEST(ObjectUnits, TravelInTheSetupAndComeBackInShowAndCheck)
{
    const auto built = BuildPlant(std::string(kPorts) + kObjects, "plant.toml", ".");
    const std::string shown = ShowSetup(built.setup);
    // Each unit on its own object, after the link state moved first.
    for (const char* object : {"address = 10\n  unit = \"kV\"\n", "address = 12\n  unit = \"MWh\"\n",
                               "address = 13\n  unit = \"%\"\n", "address = 20\n  unit = \"m³/h\"\n"})
        EXPECT_NE(shown.find(object), std::string::npos) << object << "\n" << shown;
    EXPECT_EQ(shown.find("address = 14\n  unit"), std::string::npos) << shown;
    const auto again = BuildPlant(shown, "shown.toml", ".");
    EXPECT_TRUE(again.setup == built.setup);
    // check reads the file as the gateway does.
    const std::string table = CheckSetup(built.setup, built.xml).table;
    EXPECT_NE(table.find("units: % (1) MWh (1) kV (1) m³/h (1)\n"), std::string::npos) << table;

    // Without units the file is the one it always was: no unit lines.
    std::string plain = std::string(kPorts) + kObjects;
    for (const char* unit : {"  unit = \"kV\"\n", "  unit = \"MWh\"\n", "  unit = \"%\"\n", "  unit = \"m³/h\"\n"})
        plain.erase(plain.find(unit), std::strlen(unit));
    const auto without = BuildPlant(plain, "plant.toml", ".");
    EXPECT_LT(without.setup.size(), built.setup.size());
    EXPECT_EQ(CheckSetup(without.setup, without.xml).table.find("units:"), std::string::npos);
}

TEST(ObjectUnits, RefusedWhereNoValueCarriesIt)
{
    const std::string device = kPorts;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"kind = \"di\"\naddress = 5\nunit = \"V\"\n", "unit: is not a key of this kind of object"},
        {"kind = \"do\"\naddress = 5\nmaster-address = 5\nunit = \"V\"\n", "unit: is not a key of this kind of object"},
        {"kind = \"ai\"\naddress = 5\nunit = \"\"\n", "unit: expected 1 to 32 bytes without control characters"},
        {"kind = \"ai\"\naddress = 5\nunit = \"k\\tV\"\n", "unit: expected 1 to 32 bytes without control characters"},
        {"kind = \"ai\"\naddress = 5\nunit = \"k\\r\\nunit 0 V\"\n",
         "unit: expected 1 to 32 bytes without control characters"},
        {"kind = \"ai\"\naddress = 5\nunit = \"" + std::string(33, 'V') + "\"\n",
         "unit: expected 1 to 32 bytes without control characters"},
    };
    for (const auto& [object, expected] : cases) {
        std::string faults;
        try {
            BuildPlant(device + "[[device.object]]\n" + object, "plant.toml", ".");
        } catch (const DescriptionError& e) {
            for (const std::string& f : e.Faults())
                faults += f + "\n";
        }
        EXPECT_NE(faults.find(expected), std::string::npos) << object << "\ngot:\n" << faults;
    }
    // 32 bytes are taken.
    EXPECT_NO_THROW(BuildPlant(device + "[[device.object]]\nkind = \"ai\"\naddress = 5\nunit = \"" +
                                   std::string(32, 'V') + "\"\n",
                               "plant.toml", "."));
}

TEST(ObjectUnits, ReadersTakeOnlyWellFormedUnitLinesOfObjectsTheFileHolds)
{
    // 80 objects (71 of them the main board's lines), no formulas, 2
    // devices of which 1 port.
    const Frame::CommentLinePlan plan(80, 0, 2, 1);
    Frame::Comments comments;
    comments.objects[75] = "unit 3 V";  // a comment that looks like a unit line stays a comment
    comments.units = {{0, "kV"}, {79, "A"}};
    const std::string text = Frame::WriteCommentText(plan, comments, "<Setup/>");
    Frame::Comments read;
    std::string xml;
    Frame::ReadCommentText(text, plan, 80, 2, 1, read, xml);
    EXPECT_EQ(read.units, comments.units);
    EXPECT_EQ(read.objects.at(75), "unit 3 V");
    EXPECT_EQ(xml, "<Setup/>");

    // Lines past the records': a unit for an object beyond the file's, and
    // lines of other forms, are passed over.
    const std::string lines = Frame::WriteCommentText(plan, Frame::Comments(), "");
    for (const char* extra : {"unit 80 V", "unit 4294967296 V", "unit -1 V", "unit 3", "unit 3 ", "unit x V", "units 3 V",
                              "unit 3 \x01V"}) {
        Frame::Comments odd;
        Frame::ReadCommentText(lines + extra + "\r\nunit 2 W\r\n", plan, 80, 2, 1, odd, xml);
        EXPECT_EQ(odd.units, (std::map<uint32_t, std::string>{{2, "W"}})) << extra;
    }
}

} // namespace object_units_test
