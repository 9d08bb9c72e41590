// The serial tests' judge itself: tshark reads a good frame of each kind as
// we meant it and marks a frame whose ASDU is cut short, so a clean verdict
// on a line means something.
#include <gtest/gtest.h>

#include "iec/serial101/TsharkFt12.h"

using namespace kavex::test::iec;

TEST(TsharkFt12Judge, ReadsGoodFramesAndMarksACutAsdu)
{
    if (!HaveTshark())
        GTEST_SKIP() << "tshark is not installed (Debian package tshark): the dissector judge is skipped";
    const std::vector<std::vector<uint8_t>> frames = {
        Bytes("10 49 03 4C 16"),
        // A time-tagged single point at 100, one object, as our slave sends.
        Bytes("68 13 13 68 28 03 1E 01 03 00 01 00 64 00 00 01 00 00 00 00 0F 03 14 D9 16"),
        // The same type with the time tag cut to three octets.
        Bytes("68 0F 0F 68 28 03 1E 01 03 00 01 00 64 00 00 01 00 00 00 B3 16"),
    };
    const Ft12Verdict verdict = JudgeFt12(frames);
    ASSERT_TRUE(verdict.available);
    ASSERT_EQ(verdict.lines.size(), 3u);
    EXPECT_EQ(verdict.lines[0].substr(0, 5), "9\t\t3\t");
    EXPECT_EQ(verdict.lines[1].substr(0, 12), "\t8\t3\t30\t100\t");
    ASSERT_EQ(verdict.faults.size(), 1u);
    EXPECT_EQ(verdict.faults[0].substr(0, 8), "frame 2:");
}
