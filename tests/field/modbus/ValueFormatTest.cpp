// Register values of analog inputs: formats, byte orders and scaling.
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

} // namespace
} // namespace kavex::test::modbus
