/*
 * Tests address parsing, comparison and formatting, netmasks made from prefix lengths, and the
 * interface setup that combines them. An address carries both its text and four octets, and the
 * tests check the two separately because they can differ. Two ways of reading text are covered:
 * the constructor accepts anything and takes what it can, while ParseSetupText logs and throws
 * unless the text is a strict dotted quad.
 */
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "port/setup/SetupXmlForTest.h"
#include "port/network/InterfaceSetup.h"
#include "port/network/IpAddress.h"
#include "port/setup/PortSetupError.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace ip_address_test {

using Gateway::Port::PortSetupError;
using Gateway::Port::Network::InterfaceSetup;
using Gateway::Port::Network::IpAddress;
using Gateway::Port::Network::PrefixToNetmask;
using kavex::test::Printed;

namespace {

std::string Octets(const IpAddress& a)
{
    return std::to_string(a.GetOctet1()) + "," + std::to_string(a.GetOctet2()) + ","
           + std::to_string(a.GetOctet3()) + "," + std::to_string(a.GetOctet4());
}

} // namespace

TEST(IpAddress, LenientParseKeepsTextAndReadsOctetsAsFarAsTheTextAllows)
{
    struct Case {
        const char* text;
        const char* octets;
        const char* kept;
    } const cases[] = {
        {"192.168.1.10", "192,168,1,10", "192.168.1.10"},
        {"010.001.002.003", "10,1,2,3", "010.001.002.003"},  // decimal, text kept
        {"1.2.3", "1,2,3,0", "1.2.3"},
        {"1,2,3,4", "1,2,3,4", "1,2,3,4"},                  // any separator
        {"10.1.x.7", "10,1,0,0", "10.1.x.7"},               // stops at the first bad item
        {"300.1.2.3", "44,1,2,3", "300.1.2.3"},             // low 8 bits
        {" 1 . 2 . 3 . 4", "1,2,3,4", " 1 . 2 . 3 . 4"},    // blanks before items
        {"1.2.3.4.5 junk", "1,2,3,4", "1.2.3.4.5 junk"},    // rest ignored
        {"garbage", "0,0,0,0", "garbage"},
        {"", "0,0,0,0", "0.0.0.0"},                         // empty formats as 0.0.0.0
    };
    for (const Case& c : cases) {
        IpAddress a{std::string(c.text)};
        EXPECT_EQ(c.octets, Octets(a)) << c.text;
        EXPECT_EQ(c.kept, a.ToString()) << c.text;
        EXPECT_EQ(c.kept, Printed(a)) << c.text;
    }
}

TEST(IpAddress, OctetsCopiesAssignmentAndOrder)
{
    IpAddress fromOctets(192, 168, 1, 10);
    EXPECT_EQ("192.168.1.10", fromOctets.ToString());
    EXPECT_FALSE(fromOctets.IsNull());
    EXPECT_TRUE(IpAddress().IsNull());
    EXPECT_TRUE(IpAddress(std::string("0.0.0.00")).IsNull());

    // Copies and assignments take the source's text, not its canonical form.
    IpAddress source(std::string("010.001.002.003"));
    IpAddress copy(source);
    EXPECT_EQ("010.001.002.003", copy.ToString());
    EXPECT_EQ("10,1,2,3", Octets(copy));
    // Starts with another address, so the assignment must replace old text and old octets alike.
    IpAddress target(std::string("9.9.9.9"));
    target = source;
    EXPECT_EQ("010.001.002.003", target.ToString());
    // Built from the octets, which removes the leading zeros that ToString keeps.
    EXPECT_EQ("10.1.2.3", target.ToDottedString());

    // Unsigned order, octet 1 the most significant.
    EXPECT_TRUE(IpAddress(10, 0, 0, 1) < IpAddress(192, 168, 0, 1));
    EXPECT_TRUE(IpAddress(192, 168, 0, 1) < IpAddress(200, 0, 0, 0));
    EXPECT_FALSE(IpAddress(200, 0, 0, 0) < IpAddress(192, 168, 0, 1));
    // An address is not less than itself, as sorting and ordered containers require.
    EXPECT_FALSE(IpAddress(1, 2, 3, 4) < IpAddress(1, 2, 3, 4));
}

TEST(IpAddress, SetupTextMustBeADottedQuad)
{
    // Several texts that the lenient constructor takes are refused here, such as 1.2.3 and
    // 1,2,3,4. Leading zeros pass up to three digits, so 010 is valid and 0010 is not, and a
    // trailing blank is enough to fail.
    struct Case {
        const char* text;
        bool valid;
    } const cases[] = {
        {"10.1.2.0", true},   {"0.0.0.0", true},     {"255.255.255.255", true},
        {"010.001.002.003", true},
        {"10.1.x.7", false},  {"garbage", false},    {"", false},
        {"1.2.3", false},     {"1.2.3.4.5", false},  {"1,2,3,4", false},
        {"256.1.1.1", false}, {"1.2.3.4 ", false},   {"0010.1.1.1", false},
        {"1..2.3", false},    {"-1.2.3.4", false},   {"1.2.3.4x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.valid, IpAddress::IsDottedQuad(c.text)) << c.text;
    }

    kavex::test::LogCapture log("Gateway.Port.Setup");
    // The second argument names the setting and is used in the error message. Valid text must
    // leave the log empty.
    EXPECT_EQ("10,1,2,0", Octets(IpAddress::ParseSetupText("10.1.2.0", "ClientIpMask")));
    EXPECT_TRUE(log.Lines().empty());
    try {
        IpAddress::ParseSetupText("10.1.x.7", "ClientIpMask");
        FAIL() << "a malformed mask was accepted";
    } catch (const PortSetupError& e) {
        EXPECT_STREQ("Invalid IP address in ClientIpMask: \"10.1.x.7\"", e.what());
    }
    // A refusal is logged once as an error, with the same text as the exception.
    ASSERT_EQ(1u, log.Lines().size());
    EXPECT_EQ("ERROR", log.Lines()[0].level);
    EXPECT_EQ("Invalid IP address in ClientIpMask: \"10.1.x.7\"", log.Lines()[0].message);
}

TEST(PrefixToNetmask, MasksOfEveryLengthWithoutUndefinedShifts)
{
    // Shifting a 32-bit value by 32 or more is undefined in C++, so 0, 32 and anything above need
    // care. Lengths over 32 give the null mask. 256 and 288 also catch a length cut to 8 bits: 288
    // would become 32 and give 255.255.255.255.
    struct Case {
        uint32_t prefix;
        const char* mask;
    } const cases[] = {
        {0, "0.0.0.0"},          {1, "128.0.0.0"},        {8, "255.0.0.0"},
        {16, "255.255.0.0"},     {24, "255.255.255.0"},   {25, "255.255.255.128"},
        {31, "255.255.255.254"}, {32, "255.255.255.255"}, {33, "0.0.0.0"},
        {255, "0.0.0.0"},        {256, "0.0.0.0"},        {288, "0.0.0.0"},
        {0xFFFFFFFFu, "0.0.0.0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.mask, PrefixToNetmask(c.prefix).ToString()) << c.prefix;
    }
}

TEST(InterfaceSetup, SettersPrintAndXml)
{
    InterfaceSetup setup("eth0:1", IpAddress(std::string("10.0.0.5")), 24, IpAddress(0, 0, 0, 0));
    EXPECT_EQ("eth0:1", Printed(setup));
    EXPECT_EQ("255.255.255.0", setup.GetNetmask().ToString());
    setup.SetNetmask(16u);
    EXPECT_EQ("255.255.0.0", setup.GetNetmask().ToString());
    setup.SetNetmask(IpAddress(std::string("255.255.255.0")));

    const SetupNode xml = setup.ToXml();
    EXPECT_STREQ("Interface", xml.getTagName());
    EXPECT_STREQ("eth0:1", xml.GetAttribute("name"));
    // The comparison includes the order of the child elements. The mask is the one set last, and a
    // null gateway is still written, as 0.0.0.0.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"IpAddress", "10.0.0.5"}, {"Netmask", "255.255.255.0"}, {"Gateway", "0.0.0.0"}};
    EXPECT_EQ(expected, kavex::test::ChildTexts(xml));
}

} // namespace ip_address_test
