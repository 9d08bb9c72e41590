// The field lengths of IEC 60870-5 frames that only the XML setup holds:
// link address and cause of transmission, on a slave port, on a master port
// for its devices, and on one device; refused where the protocol has no such
// choice.
#include <gtest/gtest.h>

#include "DescriptionFaults.h"
#include "setuptool/PlantDescription.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace frame_lengths_test {

namespace {

using Gateway::SetupTool::BuildPlant;
using Gateway::SetupTool::ShowSetup;

using kavex::test::Faults;

// The Address element of protocol element id prot_C_P.
std::string Address(const std::string& xml, const std::string& id)
{
    // The closing quote is part of the search text, so asking for prot_0_1 cannot match a longer
    // id such as prot_0_10.
    const std::size_t at = xml.find("<Protocol id=\"" + id + "\"");
    // Both fallback texts name what was missing and hold no length element, so a check that
    // expects one fails and prints the reason.
    if (at == std::string::npos)
        return "no " + id;
    // Both searches start at the protocol's own tag, which skips the address blocks of protocols
    // earlier in the XML. The returned text keeps the opening tag and stops before the closing
    // one.
    const std::size_t begin = xml.find("<Address>", at), end = xml.find("</Address>", at);
    return begin == std::string::npos || end == std::string::npos ? "no address" : xml.substr(begin, end - begin);
}

// The order of the tables decides the ids looked up below: the ports are 0, 1 and 2 as they stand,
// and the two relays on "line" are prot_0_0 and prot_0_1. Moving or inserting a port or device
// changes which element a check reads. The second relay overrides both lengths of its port, while
// "centre" leaves out link-address-length and "scada" gives neither length.
const char kPlant[] = R"([[port]]
name = "line"
protocol = "iec101"
role = "master"
link-address-length = 2
cause-of-transmission-length = 2

[[port]]
name = "centre"
protocol = "iec101"
role = "slave"
line = 2
cause-of-transmission-length = 2

[[port]]
name = "scada"
type = "tcp-server"
protocol = "iec104"
role = "slave"

[[device]]
port = "line"
link-address = 3
asdu-address = 3
  [[device.object]]
  kind = "di"
  address = 1
  master-address = 1

[[device]]
port = "line"
link-address = 4
asdu-address = 4
link-address-length = 1
cause-of-transmission-length = 1
  [[device.object]]
  kind = "di"
  address = 2
  master-address = 1
)";

} // namespace

// Goes the whole way round: the description is built, the XML is checked protocol by protocol,
// show turns the result back into a description, and that is built again and compared with the
// first build.
TEST(FrameLengths, KeysReachTheProtocolsAddressesAndShowGivesThemBack)
{
    const auto built = BuildPlant(kPlant, "plant.toml", ".");
    // The line's lengths for its first relay, the second relay's own.
    const std::string first = Address(built.xml, "prot_0_0");
    // The expected text includes the line break and twelve spaces of indentation, so it holds the
    // two elements to this order, next to each other, as well as to their values. A change in the
    // XML layout fails here too.
    EXPECT_NE(first.find("<LinkAddressLength>2</LinkAddressLength>\n            "
                         "<CauseOfTransmissionLength>2</CauseOfTransmissionLength>"),
              std::string::npos)
        << first;
    const std::string second = Address(built.xml, "prot_0_1");
    EXPECT_NE(second.find("<LinkAddressLength>1</LinkAddressLength>\n            "
                          "<CauseOfTransmissionLength>1</CauseOfTransmissionLength>"),
              std::string::npos)
        << second;
    // The slave's own; the 104 slave keeps its protocol's.
    const std::string centre = Address(built.xml, "prot_1_0");
    // Only the 2 comes from a key of this port; the link address length of 1 is what the build
    // writes when the key is left out.
    EXPECT_NE(centre.find("<LinkAddressLength>1</LinkAddressLength>\n            "
                          "<CauseOfTransmissionLength>2</CauseOfTransmissionLength>"),
              std::string::npos)
        << centre;
    EXPECT_EQ(Address(built.xml, "prot_2_0").find("CauseOfTransmissionLength"), std::string::npos);

    // Show gives the lengths back as keys, and their build the same files.
    const std::string shown = ShowSetup(built.setup, built.xml);
    EXPECT_EQ(shown.find("[xml]\nsetup ="), std::string::npos) << shown;
    // The 2 and 2 were written once on the port, but show gives them on the relay that took them
    // over.
    EXPECT_NE(shown.find("asdu-address = 3\nlink-address-length = 2\ncause-of-transmission-length = 2\n"),
              std::string::npos)
        << shown;
    // The cause of transmission line must follow asdu-address directly, so the second relay's
    // link-address-length = 1 is not printed, although the plant wrote it out.
    EXPECT_NE(shown.find("asdu-address = 4\ncause-of-transmission-length = 1\n"), std::string::npos) << shown;
    const auto again = BuildPlant(shown, "shown.toml", ".");
    // The shown text differs from kPlant in where the lengths stand, so equal results prove that a
    // length on the port and the same length on its device build alike.
    EXPECT_EQ(again.setup, built.setup);
    EXPECT_EQ(again.xml, built.xml);
}

TEST(FrameLengths, ALengthTheProtocolCannotTakeIsRefused)
{
    // Each expected fault starts with the line and column of the value, not of the key:
    // link-address-length has 19 characters, and with " = " after it the value starts at column
    // 23. For a master port's length the position stays at the port's line, even though a device
    // takes it over.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[[port]]\nprotocol = \"iec101\"\nrole = \"slave\"\nlink-address-length = 3\n",
         "plant.toml:4:23: link-address-length: 3 is outside"},
        {"[[port]]\nprotocol = \"iec104\"\nrole = \"slave\"\nlink-address-length = 2\n",
         "plant.toml:4:23: link-address-length: an IEC 60870-5-104 frame has no link address"},
        {"[[port]]\nprotocol = \"iec104\"\nrole = \"slave\"\ncause-of-transmission-length = 1\n",
         "plant.toml:4:32: cause-of-transmission-length: IEC 60870-5-104 frames carry the cause of transmission in two "
         "octets"},
        {"[[port]]\nprotocol = \"modbus\"\nrole = \"master\"\ncause-of-transmission-length = 1\n",
         "plant.toml:4:32: cause-of-transmission-length: is a key of the IEC 60870-5-101, -103 and -104 protocols"},
        // A master port's lengths go to each of its devices.
        {"[[port]]\nprotocol = \"iec103\"\nrole = \"master\"\ncause-of-transmission-length = 2\n[[device]]\nport = 0\n"
         "[[device.object]]\nkind = \"ai\"\naddress = 1\nmaster-address = 1\n",
         "plant.toml:4:32: cause-of-transmission-length: IEC 60870-5-103 frames carry the cause of transmission in one "
         "octet"},
        {"[[port]]\nprotocol = \"iec104\"\nrole = \"master\"\ntype = \"tcp-client\"\n[[device]]\nport = 0\n"
         "link-address-length = 1\n[[device.object]]\nkind = \"ai\"\naddress = 1\nmaster-address = 1\n",
         "plant.toml:7:23: link-address-length: an IEC 60870-5-104 frame has no link address"},
        {"[[device]]\ntype = \"virtual\"\ncause-of-transmission-length = 2\n",
         "plant.toml:3:32: cause-of-transmission-length: is a key of the IEC 60870-5-101, -103 and -104 protocols"},
    };
    for (const auto& [text, expected] : cases) {
        const std::string faults = Faults(text);
        // A search within the faults, not a comparison, so a short description may raise other
        // faults as well without failing its case.
        EXPECT_NE(faults.find(expected), std::string::npos) << "expected: " << expected << "\ngot:\n"
                                                            << faults << "for:\n" << text;
    }
}

// The common and object address lengths an IEC protocol can take; another
// protocol's records keep theirs unread.
TEST(FrameLengths, AnAddressLengthTheCodecWouldCutIsRefused)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[[port]]\nprotocol = \"iec104\"\nrole = \"slave\"\nasdu-address-length = 3\n",
         "plant.toml:4:23: asdu-address-length: an IEC 60870-5 common address has 1 or 2 octets, not 3"},
        {"[[port]]\nprotocol = \"iec101\"\nrole = \"slave\"\nobject-address-length = 4\n",
         "plant.toml:4:25: object-address-length: an IEC 60870-5 object address has 1 to 3 octets, not 4"},
        {"[[port]]\nprotocol = \"iec101\"\nrole = \"master\"\n[[device]]\nport = 0\nobject-address-length = 0\n"
         "[[device.object]]\nkind = \"ai\"\naddress = 1\nmaster-address = 1\n",
         "plant.toml:6:25: object-address-length: an IEC 60870-5 object address has 1 to 3 octets, not 0"},
    };
    for (const auto& [text, expected] : cases) {
        const std::string faults = Faults(text);
        EXPECT_NE(faults.find(expected), std::string::npos) << "expected: " << expected << "\ngot:\n"
                                                            << faults << "for:\n" << text;
    }
    // An empty result means no fault at all. The same key with 0 passes here because the range is
    // checked for the IEC protocols only.
    EXPECT_EQ(Faults("[[port]]\nprotocol = \"modbus\"\nrole = \"slave\"\nasdu-address-length = 0\n"), "");
    // The lowest permitted lengths, 1 and 1, must pass, so the lower bound cannot creep upwards
    // unnoticed.
    EXPECT_EQ(Faults("[[port]]\nprotocol = \"iec101\"\nrole = \"slave\"\nasdu-address-length = 1\n"
                     "object-address-length = 1\n"),
              "");
}

} // namespace frame_lengths_test
