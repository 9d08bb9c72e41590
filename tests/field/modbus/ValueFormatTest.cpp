// Register values of analog inputs: formats, byte orders and scaling.
#include <climits>
#include <cmath>

#include <gtest/gtest.h>

#include "field/modbus/Crc16.h"
#include "field/modbus/ValueFormat.h"
#include "ModbusTestSupport.h"
#include "port/buffer/BufferTemplate.h"

namespace kavex::test::modbus {
namespace {

using namespace Gateway::Protocol::Modbus;

TEST(ModbusCrc, OfAReadRequest)
{
    Gateway::Port::BufferTemplate<6> request;
    for (uint8_t b : Hex("01 03 00 00 00 0A"))
        request.Push(b);
    EXPECT_EQ(Crc16(request).Get(), 0xCDC5);  // sent as C5 CD
    EXPECT_EQ(HexOf(RtuFrame(1, Hex("03 00 00 00 0A"))), "01 03 00 00 00 0A C5 CD");
}

TEST(ModbusValueFormat, DecodesEachFormatInItsByteOrder)
{
    struct Case {
        uint16_t format;
        uint32_t subType;
        const char* bytes;
        float value;
    };
    const Case cases[] = {
        {3, 0, "41 20 00 00", 10.0f},  {5, 0, "41 20 00 00", 10.0f},   {4, 0, "00 00 41 20", 10.0f},
        {6, 0, "00 00 41 20", 10.0f},  {2, 0, "FF FF FF FE", -2.0f},   {1, 0, "41 20 00 00", 10.0f},
        {1, 11, "41 20 00 00", 10.0f}, {1, 12, "00 00 41 20", 10.0f},  {7, 0, "FF FF", 65535.0f},
        {0, 0, "FF FF", -1.0f},        {8, 0, "80 00", -32768.0f},     {0, 0, "7F FF", 32767.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bytes) + " format " + std::to_string(c.format));
        const Bytes bytes = Hex(c.bytes);
        EXPECT_EQ(ValueBytes(c.format), bytes.size());
        EXPECT_FLOAT_EQ(DecodeValue(c.format, c.subType, bytes.data()), c.value);
    }
}

TEST(ModbusValueFormat, ScalesIntoTheRawRange)
{
    struct Case {
        uint16_t format;
        float raw, rawMin, rawMax;
        float value;
        bool normalised, overflow;
    };
    const Case cases[] = {
        // Signed 16 bits, default range -32767..32767.
        {0, -32768.0f, 0, 0, -1.0f, true, true},
        {0, 32767.0f, 0, 0, 1.0f, true, false},
        {0, 0.0f, 0, 0, 0.0f, true, false},
        // Unsigned 16 bits, default range 0..65535.
        {7, 65535.0f, 0, 0, 1.0f, true, false},
        {7, 0.0f, 0, 0, 0.0f, true, false},
        // An asymmetric range normalises to 0..1.
        {0, 12000.0f, 4000, 20000, 0.5f, true, false},
        {0, 2000.0f, 4000, 20000, 0.0f, true, true},
        // 32 bits: no range stores the value as decoded.
        {3, 10.0f, 0, 0, 10.0f, false, false},
        {3, 10.0f, 0, 100, 0.1f, true, false},
        {3, 150.0f, 0, 100, 1.0f, true, true},
        {3, -5.0f, 0, 100, 0.0f, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.raw) + " format " + std::to_string(c.format));
        const ScaledValue scaled = ScaleValue(c.format, c.raw, c.rawMin, c.rawMax);
        EXPECT_NEAR(scaled.value, c.value, 1e-6);
        EXPECT_EQ(scaled.normalised, c.normalised);
        EXPECT_EQ(scaled.overflow, c.overflow);
    }
}

// A register read through a symmetric range reaches a float centre as its
// own number when the object's scale is that range ([0, max]: v x max), for
// every value the range holds, not only near its ends: at most one float
// step off (the value travels as a fraction of the range).
TEST(ModbusValueFormat, SymmetricRangeGivesEachRegisterValueBackExactly)
{
    struct Case {
        const char* what;
        uint16_t format;
        float rawMin, rawMax;  // the object's raw range (none: the format's)
        int32_t low, high;     // the register values to try
        float scaleMax;        // scale = [0, scaleMax]
    };
    const Case cases[] = {
        {"int16 without a raw range, scale [0, 32767]", 0, 0, 0, -32767, 32767, 32767.0f},
        {"int16 with raw [-1000, 1000], scale [0, 1000]", 0, -1000, 1000, -1000, 1000, 1000.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int32_t wrong = 0;
        int32_t first = 0;
        float firstSent = 0.0f;
        for (int32_t raw = c.low; raw <= c.high; ++raw) {
            const ScaledValue scaled = ScaleValue(c.format, static_cast<float>(raw), c.rawMin, c.rawMax);
            const float sent = c.scaleMax * scaled.value;
            const float expected = static_cast<float>(raw);
            const float step = std::nextafter(std::fabs(expected), INFINITY) - std::fabs(expected);
            if (std::fabs(sent - expected) > step && wrong++ == 0) {
                first = raw;
                firstSent = sent;
            }
        }
        EXPECT_EQ(wrong, 0) << "register " << first << " was sent as " << firstSent;
    }
}

// The 32-bit integers in both word orders, as analog input values.
TEST(ModbusValueFormat, DecodesThe32BitIntegersInBothWordOrders)
{
    struct Case {
        uint16_t format;
        const char* bytes;
        float value;
    };
    const Case cases[] = {
        {2, "00 01 00 02", 65538.0f},   {10, "00 02 00 01", 65538.0f},  {9, "00 01 00 02", 65538.0f},
        {11, "00 02 00 01", 65538.0f},  {2, "FF FF FF FE", -2.0f},      {10, "FF FE FF FF", -2.0f},
        {9, "FF FF FF FE", 4294967294.0f}, {11, "FF FE FF FF", 4294967294.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bytes) + " format " + std::to_string(c.format));
        const Bytes bytes = Hex(c.bytes);
        EXPECT_EQ(ValueBytes(c.format), 4u);
        EXPECT_FLOAT_EQ(DecodeValue(c.format, 0, bytes.data()), c.value);
    }
}

// Counters: every integer format into the signed 32-bit total; an unsigned
// 32-bit reading past 2^31 - 1 rolls over with the carry set.
TEST(ModbusValueFormat, CounterReadingsAsIntegratedTotals)
{
    struct Case {
        uint16_t format;
        const char* bytes;
        int32_t value;
        bool carry;
    };
    const Case cases[] = {
        {0, "FF FF", -1, false},
        {0, "7F FF", 32767, false},
        {7, "FF FF", 65535, false},
        {7, "80 00", 32768, false},
        {2, "80 00 00 00", INT32_MIN, false},
        {2, "7F FF FF FF", INT32_MAX, false},
        {2, "00 01 86 A0", 100000, false},
        {10, "86 A0 00 01", 100000, false},
        {10, "FF FF 7F FF", INT32_MAX, false},
        {9, "7F FF FF FF", INT32_MAX, false},
        {9, "80 00 00 00", 0, true},
        {9, "FF FF FF FF", INT32_MAX, true},
        {9, "80 00 00 05", 5, true},
        {11, "00 05 80 00", 5, true},
        {11, "86 A0 00 01", 100000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bytes) + " format " + std::to_string(c.format));
        ASSERT_TRUE(IsIntegerFormat(c.format));
        const Bytes bytes = Hex(c.bytes);
        ASSERT_EQ(ValueBytes(c.format), bytes.size());
        const CounterReading reading = DecodeCounter(c.format, bytes.data());
        EXPECT_EQ(reading.value, c.value);
        EXPECT_EQ(reading.carry, c.carry);
    }
    for (uint16_t f : {1, 3, 4, 5, 6, 8})
        EXPECT_FALSE(IsIntegerFormat(f)) << f;
}

// A set-point into its register: through the scale where there is one,
// rounded to nearest (half away from zero), refused outside what the
// register and its scale hold; both word orders of the 32-bit formats.
TEST(ModbusValueFormat, SetPointsInTheRegistersFormat)
{
    using S = SetPointRegisters;
    struct Case {
        uint16_t format;
        uint32_t subType;
        float value;
        bool normalised;
        float scaleMin, scaleMax;
        S::Status status;
        const char* bytes;  // the registers' bytes in the order sent
    };
    const Case cases[] = {
        // int16: rounding and its edges.
        {0, 0, 2.5f, false, 0, 0, S::Ok, "00 03"},
        {0, 0, -2.5f, false, 0, 0, S::Ok, "FF FD"},
        {0, 0, 2.49f, false, 0, 0, S::Ok, "00 02"},
        {0, 0, 32767.4f, false, 0, 0, S::Ok, "7F FF"},
        {0, 0, 32767.5f, false, 0, 0, S::OutOfRange, ""},
        {0, 0, -32768.0f, false, 0, 0, S::Ok, "80 00"},
        {0, 0, -32768.6f, false, 0, 0, S::OutOfRange, ""},
        {0, 0, 1.0f, true, 0, 0, S::Ok, "7F FF"},
        {0, 0, -1.0f, true, 0, 0, S::Ok, "80 00"},
        // uint16: no negative value, up to 65535.
        {7, 0, 65535.0f, false, 0, 0, S::Ok, "FF FF"},
        {7, 0, 65535.5f, false, 0, 0, S::OutOfRange, ""},
        {7, 0, -0.4f, false, 0, 0, S::Ok, "00 00"},
        {7, 0, -0.5f, false, 0, 0, S::OutOfRange, ""},
        {7, 0, 0.5f, true, 0, 1000, S::Ok, "01 F4"},
        // The scale bounds the register too.
        {7, 0, 1001.0f, false, 0, 1000, S::OutOfRange, ""},
        {2, 0, 1.25f, true, 0, 1000, S::OutOfRange, ""},
        // int32 and uint32, high word first and low word first.
        {2, 0, 100000.0f, false, 0, 0, S::Ok, "00 01 86 A0"},
        {10, 0, 100000.0f, false, 0, 0, S::Ok, "86 A0 00 01"},
        {2, 0, -2.0f, false, 0, 0, S::Ok, "FF FF FF FE"},
        {10, 0, -2.0f, false, 0, 0, S::Ok, "FF FE FF FF"},
        {2, 0, -2147483648.0f, false, 0, 0, S::Ok, "80 00 00 00"},
        {2, 0, 2147483648.0f, false, 0, 0, S::OutOfRange, ""},
        {9, 0, 4000000000.0f, false, 0, 0, S::Ok, "EE 6B 28 00"},
        {11, 0, 4000000000.0f, false, 0, 0, S::Ok, "28 00 EE 6B"},
        {9, 0, 5000000000.0f, false, 0, 0, S::OutOfRange, ""},
        {9, 0, -1.0f, false, 0, 0, S::OutOfRange, ""},
        {11, 0, 0.5f, true, 0, 200000, S::Ok, "86 A0 00 01"},
        // float: not rounded; its word order by format (and "float" on an
        // Integra Inverted device).
        {3, 0, 2.5f, false, 0, 0, S::Ok, "40 20 00 00"},
        {4, 0, 2.5f, false, 0, 0, S::Ok, "00 00 40 20"},
        {1, 0, 2.5f, false, 0, 0, S::Ok, "40 20 00 00"},
        {1, 12, 2.5f, false, 0, 0, S::Ok, "00 00 40 20"},
        {5, 0, 1.0f, true, -10, 10, S::Ok, "41 20 00 00"},
        {6, 0, 0.5f, true, 0, 10, S::Ok, "00 00 40 A0"},
        {3, 0, 10.5f, false, 0, 10, S::OutOfRange, ""},
        // A set-point of no number.
        {3, 0, std::nanf(""), false, 0, 0, S::NotANumber, ""},
        {0, 0, INFINITY, false, 0, 0, S::NotANumber, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.format) + " value " + std::to_string(c.value) +
                     (c.normalised ? " normalised" : ""));
        const S r = EncodeSetPoint(c.format, c.subType, c.value, c.normalised, c.scaleMin, c.scaleMax);
        EXPECT_EQ(r.status, c.status);
        if (c.status != S::Ok)
            continue;
        const Bytes expected = Hex(c.bytes);
        EXPECT_EQ(r.registers * 2, expected.size());
        EXPECT_EQ(HexOf(Bytes(r.bytes, r.bytes + r.registers * 2)), HexOf(expected));
    }
}

// An output without a register format of its own keeps the 16-bit register
// its scale bounds (signed without a scale, up to 65535 with one).
TEST(ModbusValueFormat, SetPointsOfAnOutputWithoutFormat)
{
    const uint16_t f = Format::Register16ByScale;
    EXPECT_EQ(EncodeSetPoint(f, 0, 40000.0f, false, 0, 0).status, SetPointRegisters::OutOfRange);
    EXPECT_EQ(EncodeSetPoint(f, 0, 40000.0f, false, 0, 65535).status, SetPointRegisters::Ok);
    const SetPointRegisters r = EncodeSetPoint(f, 0, -2.0f, false, 0, 0);
    EXPECT_EQ(r.registers, 1u);
    EXPECT_EQ(HexOf(Bytes(r.bytes, r.bytes + 2)), "FF FE");
}

} // namespace
} // namespace kavex::test::modbus
