// Conversions of analog values to and from the scaled information elements:
// the documented results, and no division by an empty range and no wrap.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "iec/IecScaling.h"

namespace {

using namespace IecScaling;

// Passes analog values and their ranges through the scaling functions and checks the integer or
// fraction that comes back together with the overflow flag. One test walks a table of these
// records, the others call the functions directly. A value is either already a fraction of full
// scale or a raw value to be placed within min..max. The flag belongs to the caller, so the tests
// reset it where a true left by an earlier call would hide a missing one.
struct NvaCase {
    float value;
    bool normalised;
    float min, max;
    int expected;
    bool overflow;
};

TEST(IecScaling, NormalisedValues)
{
    // NaN compares false with every number, so range checks alone would let it through; the
    // expected answer is 0 with overflow set.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 15 lies halfway through 10..20, and half of 32767 is 16383.5, cut to 16383. A value of 5
    // there gives 0, not a negative fraction.
    const NvaCase cases[] = {
        {50, false, 0, 100, 16383, false},
        {150, false, 0, 100, 32767, true},
        {-150, false, 0, 100, -32768, true},
        {15, false, 10, 20, 16383, false},
        {5, false, 10, 20, 0, true},
        {-1, true, 0, 0, -32768, false},
        {1, true, 0, 0, 32767, false},
        {2, true, 0, 0, 32767, true},     // a fraction above 1 saturates
        {-1.5f, true, 0, 0, -32768, true},
        {1000, false, 0, 0, 1000, false},  // empty range: the value itself
        {1000, false, 5, 5, 1000, false},
        {70000, false, 0, 0, 32767, true}, // ... saturated
        {-70000, false, 7, 3, -32768, true},
        {nan, false, 0, 100, 0, true},
        {nan, true, 0, 100, 0, true},
    };
    for (const NvaCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " " << c.normalised << " " << c.min << ".." << c.max);
        bool ov = false;
        EXPECT_EQ(c.expected, ToNormalised(c.value, c.normalised, c.min, c.max, ov));
        EXPECT_EQ(c.overflow, ov);
    }
}

TEST(IecScaling, StepPositions)
{
    bool ov = false;
    EXPECT_EQ(0x40, ToStepPosition(-1, true, 0, 0, ov));  // -64 in 7 bits
    EXPECT_EQ(63, ToStepPosition(1, true, 0, 0, ov));
    EXPECT_FALSE(ov);
    EXPECT_EQ(63, ToStepPosition(300, false, 0, 0, ov));
    EXPECT_TRUE(ov);
    ov = false;
    EXPECT_EQ(0x40, ToStepPosition(-1e9f, false, 0, 10, ov));
    EXPECT_TRUE(ov);
}

TEST(IecScaling, SaturationAndRangeNormalisation)
{
    bool ov = false;
    // The fraction is cut towards zero; rounding would give -124. Losing it does not count as
    // overflow.
    EXPECT_EQ(-123, SaturateToInt16(-123.9f, ov));
    EXPECT_FALSE(ov);
    EXPECT_EQ(32767, SaturateToInt16(1e6f, ov));
    EXPECT_TRUE(ov);

    bool n = false;
    ov = false;
    EXPECT_FLOAT_EQ(0.5f, NormaliseToRange(1000, 0, 2000, n, ov));
    EXPECT_TRUE(n);
    EXPECT_FALSE(ov);
    EXPECT_FLOAT_EQ(1000.0f, NormaliseToRange(1000, 0, 0, n, ov));
    EXPECT_FALSE(n);
    EXPECT_FLOAT_EQ(-1.0f, NormaliseToRange(-150, 0, 100, n, ov));
    EXPECT_TRUE(ov);
    ov = false;
    EXPECT_FLOAT_EQ(0.0f, NormaliseToRange(5, 10, 20, n, ov));
    EXPECT_TRUE(ov);
    ov = false;
    EXPECT_FLOAT_EQ(1.0f, NormaliseToRange(150, 0, 100, n, ov));
    EXPECT_TRUE(ov);
    ov = false;
    EXPECT_FLOAT_EQ(7.0f, NormaliseToRange(7, 20, 10, n, ov));  // maximum below minimum: empty
    EXPECT_FALSE(n);
}

} // namespace
