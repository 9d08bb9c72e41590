// Value, quality and command conversions of the 101/104 application layer,
// checked against the worked figures of the design and the saturation rules.
#include <cstring>

#include <gtest/gtest.h>

#include "iec/app/Iec101Values.h"

namespace V = Iec101Values;

namespace {

// Copies the bytes with memcpy, since reading a uint32_t through a float pointer would break the
// aliasing rules.
float Bits(uint32_t raw)
{
    float f = 0;
    std::memcpy(&f, &raw, sizeof f);
    return f;
}

} // namespace

TEST(Iec101ValuesTest, PointQualityOctets)
{
    // States 2 and 1 are ON and OFF. 0 and 3 are indeterminate and add the invalid bit 0x80, with
    // bit 0 still the state's upper bit, so 3 gives 0x81.
    EXPECT_EQ(V::SinglePointSiq(2, false, false), 0x01);
    EXPECT_EQ(V::SinglePointSiq(1, false, false), 0x00);
    EXPECT_EQ(V::SinglePointSiq(3, false, false), 0x81);
    EXPECT_EQ(V::SinglePointSiq(0, false, false), 0x80);
    EXPECT_EQ(V::SinglePointSiq(2, true, true), 0xC1);
    // The state keeps both its bits here: 2 | 0x40 (not topical) = 0x42.
    EXPECT_EQ(V::DoublePointDiq(2, false, true), 0x42);
    EXPECT_EQ(V::Qds(true, true, true), 0xC1);
    EXPECT_EQ(V::CounterStatus(true, true, true), 0xE0);
    // SB and BL stand at the same bits of a SIQ, a DIQ and a QDS; the
    // sequence number fills the counter status's bits 0-4 and no more.
    EXPECT_EQ(V::SinglePointSiq(2, false, false) | V::SubstitutedBlocked(true, true), 0x31);
    EXPECT_EQ(V::SubstitutedBlocked(true, false), 0x20);
    EXPECT_EQ(V::SubstitutedBlocked(false, true), 0x10);
    EXPECT_TRUE(V::IsSubstituted(0xE1) && !V::IsBlocked(0xE1));
    EXPECT_TRUE(V::IsBlocked(0x10) && !V::IsSubstituted(0x10));
    // Only the low five bits count: 0xE5 & 0x1F = 5.
    EXPECT_EQ(V::CounterSequence(0xFF), 31);
    EXPECT_EQ(V::CounterSequence(0xE5), 5);
}

TEST(Iec101ValuesTest, ReceivedFractionsAndFloat)
{
    EXPECT_FLOAT_EQ(V::ToShortFloat(0.5f, true, 0, 10), 5.0f);
    // A value not marked as a fraction passes unscaled and unlimited, even above the maximum of
    // 10.
    EXPECT_FLOAT_EQ(V::ToShortFloat(123.0f, false, 0, 10), 123.0f);
    // With min 0 the range is symmetric: a fraction of -0.5 of [0, 1200].
    EXPECT_FLOAT_EQ(V::ToShortFloat(-0.5f, true, 0, 1200), -600.0f);
    // No range (no scale): the fraction itself, never a good-looking 0.
    EXPECT_FLOAT_EQ(V::ToShortFloat(0.5f, true, 0, 0), 0.5f);
    EXPECT_FLOAT_EQ(V::ToShortFloat(-0.25f, true, 0, 0), -0.25f);

    bool step = false;
    EXPECT_FLOAT_EQ(V::FromStepPosition(63, step), 126.0f / 127.0f);
    EXPECT_FALSE(step);
    // 0x40 is -64 in seven-bit two's complement. 2 * -64 / 127 would fall just below -1, so the
    // result must stop at -1. Bit 7 in 0xC0 is the transient flag and leaves the position alone.
    EXPECT_FLOAT_EQ(V::FromStepPosition(0x40, step), -1.0f);
    EXPECT_FLOAT_EQ(V::FromStepPosition(0xC0, step), -1.0f);
    EXPECT_TRUE(step);
    // Both ends must reach full scale exactly. One common divisor cannot do that, as 32767/32768
    // already misses 1 by more than EXPECT_FLOAT_EQ tolerates.
    EXPECT_FLOAT_EQ(V::FromNormalised(-32768), -1.0f);
    EXPECT_FLOAT_EQ(V::FromNormalised(32767), 1.0f);
}

TEST(Iec101ValuesTest, SetpointCommandScaling)
{
    // limited is what the value must hold after the call, which writes the limited set point back
    // through its first argument. For 12 in [4, 20] the fraction is (12 - 4) / 16 = 0.5, raw
    // 16383; 2 is raised to 4, raw 0.
    struct Case {
        float value;
        bool normalised;
        float smin, smax;
        int16_t raw;
        float limited;
    };
    const Case cases[] = {
        {0.5f, true, 0, 0, 16383, 0.5f},      {-0.5f, true, 0, 0, -16384, -0.5f},
        {50, false, 0, 100, 16383, 50},       {150, false, 0, 100, 32767, 100},
        {-150, false, 0, 100, -32768, -100},  {12, false, 4, 20, 16383, 12},
        {2, false, 4, 20, 0, 4},              {3, false, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // A copy, because the call changes its argument and the cases are const.
        float v = c.value;
        EXPECT_EQ(V::SetpointNormalised(v, c.normalised, c.smin, c.smax), c.raw) << c.value;
        EXPECT_FLOAT_EQ(v, c.limited) << c.value;
    }
    // Fractions are cut toward zero, not rounded, and values too large for 16 bits saturate.
    EXPECT_EQ(V::SetpointScaled(123.7f), 123);
    EXPECT_EQ(V::SetpointScaled(-5.9f), -5);
    EXPECT_EQ(V::SetpointScaled(1e9f), 32767);
    EXPECT_FLOAT_EQ(V::SetpointWorld(0.5f, true, 0, 200), 100.0f);
    EXPECT_FLOAT_EQ(V::SetpointWorld(0.5f, false, 0, 200), 0.5f);
}

TEST(Iec101ValuesTest, ReceivedSetpoints)
{
    bool n = false;
    EXPECT_FLOAT_EQ(V::ReceivedSetpoint(48, 0x8000, 0, 0, n), -1.0f);
    EXPECT_TRUE(n);
    EXPECT_FLOAT_EQ(V::ReceivedSetpoint(48, 0x7FFF, 0, 0, n), 1.0f);
    EXPECT_FLOAT_EQ(V::ReceivedSetpoint(49, 50, 0, 100, n), 0.5f);
    EXPECT_TRUE(n);
    // Equal limits give no range to divide by, so the value stays as received and n turns false.
    EXPECT_FLOAT_EQ(V::ReceivedSetpoint(49, 50, 20, 20, n), 50.0f);
    EXPECT_FALSE(n);
    // The raw word is signed: -150 / 100 = -1.5, limited to -1.
    EXPECT_FLOAT_EQ(V::ReceivedSetpoint(49, static_cast<uint16_t>(-150), 0, 100, n), -1.0f);
    uint32_t bits = 0;
    const float f = 250.0f;
    std::memcpy(&bits, &f, 4);
    EXPECT_FLOAT_EQ(V::ReceivedSetpoint(50, bits, 0, 200, n), 1.0f);
    // Type 47 is no set point, so the result is 0 and n is false.
    EXPECT_FLOAT_EQ(V::ReceivedSetpoint(47, 5, 0, 200, n), 0.0f);
    EXPECT_FALSE(n);
}

TEST(Iec101ValuesTest, SetpointConfirmation)
{
    // Indexed by response code. Negative answers carry the P/N bit, 64: 7 + 64 = 71 and 10 + 64 =
    // 74. Codes from 6 up are answered as a negative confirmation.
    const uint8_t causes[] = {7, 71, 7, 71, 10, 74, 71, 71, 71, 71};
    for (uint32_t r = 0; r < 10; ++r)
        EXPECT_EQ(V::SetpointResponseCause(r), causes[r]) << r;
    EXPECT_EQ(V::SetpointResponseQualifier(0), 0x80);
    EXPECT_EQ(V::SetpointResponseQualifier(3), 0x00);
    EXPECT_FLOAT_EQ(Bits(V::SetpointResponseElement(50, 12.5f, false, 0, 100)), 12.5f);
    // The 16-bit value must not be sign-extended into the upper half of the element.
    EXPECT_EQ(V::SetpointResponseElement(48, -1.0f, true, 0, 100), 0x8000u);
    EXPECT_EQ(V::SetpointResponseElement(48, 0.5f, true, 0, 100), 16383u);
    EXPECT_EQ(V::SetpointResponseElement(49, 123.9f, false, 0, 0), 123u);
    // A normalised response answers in the command's own terms: the inverse
    // of the reception's normalisation.
    bool n = false;
    uint32_t bits = 0;
    const float sent = 50.0f;
    std::memcpy(&bits, &sent, 4);
    // 50 of [0, 200] becomes 0.25 with n true, and the response turns it back into 50.
    const float v = V::ReceivedSetpoint(50, bits, 0, 200, n);
    EXPECT_FLOAT_EQ(Bits(V::SetpointResponseElement(50, v, n, 0, 200)), 50.0f);
    // n must already be true from the call above: C++ leaves open whether it is copied before or
    // after the nested call sets it. (150 - 100) / 200 = 0.25, and back 100 + 0.25 * 200 = 150.
    EXPECT_EQ(V::SetpointResponseElement(49, V::ReceivedSetpoint(49, 150, 100, 300, n), n, 100, 300), 150u);
}

TEST(Iec101ValuesTest, CommandOctets)
{
    EXPECT_EQ(V::CommandState(46, 0x82), 2);
    EXPECT_TRUE(V::CommandSelect(0x82));
    // A single command's one bit is mapped to the double command's states, 1 OFF and 2 ON; a type
    // that is no command gives 0.
    EXPECT_EQ(V::CommandState(45, 0x01), 2);
    EXPECT_EQ(V::CommandState(45, 0x00), 1);
    EXPECT_EQ(V::CommandState(100, 0x03), 0);
    EXPECT_EQ(V::CommandQualifier(0x11), 0); // QU 4 is not passed on
    EXPECT_EQ(V::CommandQualifier(0x04), 1);
    EXPECT_EQ(V::CommandQualifier(0x0C), 3);

    // Qualifier 1 goes to bits 2-6: 1 << 2 | 2 = 0x06. Below, qualifier 7 is left out, leaving
    // select 0x80 and ON.
    EXPECT_EQ(V::ConfirmationOctet(59, 2, 1, false), 0x06);
    EXPECT_EQ(V::ConfirmationOctet(45, 2, 7, true), 0x81);
    EXPECT_EQ(V::ConfirmationCause(true, false, false, true), 7);
    EXPECT_EQ(V::ConfirmationCause(true, true, false, true), 71);
    EXPECT_EQ(V::ConfirmationCause(false, false, true, true), 10);
    EXPECT_EQ(V::ConfirmationCause(false, true, true, true), 74);
    EXPECT_EQ(V::ConfirmationCause(false, true, false, true), 71);
    // With the last flag false the answer is 9, the confirmation of a deactivation.
    EXPECT_EQ(V::ConfirmationCause(false, false, true, false), 9);

    EXPECT_EQ(V::CommandOctet(46, 2, true), 0x82);
    EXPECT_EQ(V::CommandOctet(45, 1, false), 0x00);
    EXPECT_EQ(V::CommandOctet(45, 2, false), 0x01);
}

TEST(Iec101ValuesTest, EventTypesAndWakeUp)
{
    EXPECT_EQ(V::DigitalInputType(true, false, false), 1);
    EXPECT_EQ(V::DigitalInputType(false, true, false), 31);
    // The third flag selects the types with the short three-octet time tag: 2 instead of 30.
    EXPECT_EQ(V::DigitalInputType(true, true, true), 2);
    EXPECT_EQ(V::AnalogInputType(1, true, false), 36);
    EXPECT_EQ(V::AnalogInputType(2, true, true), 6);
    EXPECT_EQ(V::AnalogInputType(0, false, false), 9);
    // An unknown kind falls back to the normalised type, here 34 with its long time tag.
    EXPECT_EQ(V::AnalogInputType(7, true, false), 34);
    EXPECT_EQ(V::CounterInputType(true, false), 37);
    // Rounds to the nearest minute with halves away from zero: 90 / 60 = 1.5 gives 2, -0.5 gives
    // -1.
    EXPECT_EQ(V::WakeUpMinutes(90), 2);
    EXPECT_EQ(V::WakeUpMinutes(89), 1);
    EXPECT_EQ(V::WakeUpMinutes(-30), -1);
}
