#include <gtest/gtest.h>

#include "iec/ft12/Ft12.h"
#include "iec/ft12/Ft12Stream.h"
#include "iec/link104/TestLink.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace ft12_test {

using namespace Iec::Ft12;
// The frame here, not the outside peer's type of the same name that another
// test file of the folder brings in.
using Iec::Ft12::Frame;
using kavex::test::iec::Bytes;
using kavex::test::iec::Hex;

namespace {

std::string Fixed(uint8_t control, uint32_t address, uint32_t addressLength)
{
    uint8_t out[8];
    return Hex(std::vector<uint8_t>(out, out + EncodeFixed(control, address, addressLength, out, sizeof out)));
}

std::string Variable(uint8_t control, uint32_t address, uint32_t addressLength, const std::string& asdu)
{
    const auto a = Bytes(asdu);
    uint8_t out[kMaxFrame];
    const auto n = EncodeVariable(control, address, addressLength, a.data(), a.size(), out, sizeof out);
    return Hex(std::vector<uint8_t>(out, out + n));
}

Scan ScanHex(const std::string& hex, uint32_t addressLength, Frame& f)
{
    const auto b = Bytes(hex);
    return ScanFront([&](uint32_t i) { return b.at(i); }, static_cast<uint32_t>(b.size()), addressLength, f);
}

TEST(Ft12, FramesByteForByte)
{
    EXPECT_EQ(Fixed(0x49, 3, 1), "10 49 03 4C 16");
    EXPECT_EQ(Variable(0x53, 3, 1, "AA BB"), "68 04 04 68 53 03 AA BB BB 16");
    EXPECT_EQ(Fixed(0x0B, 0x1234, 2), "10 0B 34 12 51 16");
    EXPECT_EQ(Variable(0x08, 0x0102, 2, "AA"), "68 04 04 68 08 02 01 AA B5 16");
    // The longest ASDU a frame carries: 253 octets, 252 with two address octets.
    const std::vector<uint8_t> asdu(254, 0x01);
    uint8_t out[kMaxFrame + 8];
    EXPECT_EQ(EncodeVariable(0x53, 3, 1, asdu.data(), 253, out, sizeof out), kMaxFrame);
    EXPECT_EQ(EncodeVariable(0x53, 3, 1, asdu.data(), 254, out, sizeof out), 0u);
    EXPECT_EQ(EncodeVariable(0x53, 3, 2, asdu.data(), 253, out, sizeof out), 0u);
    EXPECT_EQ(EncodeVariable(0x53, 3, 1, asdu.data(), 10, out, 16), 0u);  // buffer too small
}

TEST(Ft12, ScannerReadsFramesAndRefusesBrokenOnes)
{
    Frame f;
    ASSERT_EQ(ScanHex("68 04 04 68 53 03 AA BB BB 16", 1, f), Scan::Complete);
    EXPECT_EQ(f.kind, Kind::Variable);
    EXPECT_EQ(f.length, 10u);
    EXPECT_EQ(f.control, 0x53);
    EXPECT_EQ(f.address, 3u);
    EXPECT_EQ(f.asduOffset, 6u);
    EXPECT_EQ(f.asduLength, 2u);
    ASSERT_EQ(ScanHex("10 0B 34 12 51 16", 2, f), Scan::Complete);
    EXPECT_EQ(f.address, 0x1234u);
    ASSERT_EQ(ScanHex("E5", 1, f), Scan::Complete);
    EXPECT_EQ(f.kind, Kind::Single);

    struct Case {
        const char* octets;
        Scan expected;
    } cases[] = {
        {"", Scan::Incomplete},
        {"10 49 03 4C", Scan::Incomplete},
        {"68 04 04", Scan::Incomplete},
        {"68 04 04 68 53 03 AA BB BB", Scan::Incomplete},
        {"10 49 03 4D 16", Scan::Invalid},                  // checksum
        {"10 49 03 4C 17", Scan::Invalid},                  // end octet
        {"68 04 05 68 53 03 AA BB BB 16", Scan::Invalid},   // L differs
        {"68 04 04 69 53 03 AA BB BB 16", Scan::Invalid},   // second start
        {"68 04 04 68 53 03 AA BB BC 16", Scan::Invalid},   // checksum
        {"68 01 01 68 53 53 16", Scan::Invalid},            // L without room for the address
        {"68 01 01 68", Scan::Invalid},                     // decided before the rest comes
        {"00", Scan::Invalid},
    };
    for (const auto& k : cases)
        EXPECT_EQ(ScanHex(k.octets, 1, f), k.expected) << k.octets;
    // Two address octets: an L of 2 leaves no room.
    EXPECT_EQ(ScanHex("68 02 02 68 08 02 0A 16", 2, f), Scan::Invalid);
}

TEST(Ft12, SameFramesHoweverTheOctetsArrive)
{
    const auto line = Bytes(
        "00 FF 10 49 03 4C 16 E5 68 04 04 68 53 03 AA BB BB 16 68 04 04 68 53 03 AA BB BC 16 "
        "10 49 03 4C 16 10 0B 03 0E 16 68 03 03 68 08 03 01 0C 16 68 04");
    StreamScanner whole(1);
    std::vector<FoundFrame> expected;
    whole.Feed(line.data(), line.size(), expected);
    ASSERT_EQ(expected.size(), 6u);
    EXPECT_EQ(Hex(expected[0].octets), "10 49 03 4C 16");
    EXPECT_EQ(Hex(expected[1].octets), "E5");
    EXPECT_EQ(Hex(expected[2].octets), "68 04 04 68 53 03 AA BB BB 16");
    // The broken frame costs its octets one by one; the frame behind it is found.
    EXPECT_EQ(Hex(expected[3].octets), "10 49 03 4C 16");
    EXPECT_EQ(Hex(whole.Pending()), "68 04");

    for (std::size_t piece = 1; piece <= line.size(); ++piece) {
        StreamScanner split(1);
        std::vector<FoundFrame> found;
        for (std::size_t at = 0; at < line.size(); at += piece)
            split.Feed(line.data() + at, std::min(piece, line.size() - at), found);
        ASSERT_EQ(found.size(), expected.size()) << piece;
        for (std::size_t i = 0; i < found.size(); ++i)
            EXPECT_EQ(found[i].octets, expected[i].octets) << piece;
        EXPECT_EQ(split.Pending(), whole.Pending());
    }
}

} // namespace

} // namespace ft12_test
