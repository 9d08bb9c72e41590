/*
 * Converts between register bytes as they travel in Modbus messages and the numbers used by the
 * program. Reading assembles one or two registers in the word order given by LowWordFirst, after
 * which ScaleValue can map the number onto a normalised range. EncodeSetPoint goes the other way:
 * it undoes the scaling, checks the limits and writes the bytes in the same word order. The
 * functions keep no state, and unlisted formats are treated as a signed 16-bit register.
 */
#include "field/modbus/ValueFormat.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace Gateway::Protocol::Modbus {

namespace {

float FloatOf(uint32_t bits)
{
    float value;
    // Copying the bytes reinterprets the bit pattern without breaking the aliasing rules, as a
    // pointer cast would.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

uint32_t HighFirst(const uint8_t* b)
{
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

// Only the registers swap, not the bytes inside them: 56 78 12 34 becomes 0x12345678.
uint32_t SecondRegisterFirst(const uint8_t* b)
{
    return (uint32_t(b[2]) << 24) | (uint32_t(b[3]) << 16) | (uint32_t(b[0]) << 8) | b[1];
}

uint32_t Word32(uint16_t format, const uint8_t* b)
{
    // The sub-type matters only for Format::Float, and the callers pass integer formats, so 0 will
    // do.
    return LowWordFirst(format, 0) ? SecondRegisterFirst(b) : HighFirst(b);
}

void PutWord32(uint32_t bits, bool lowFirst, uint8_t* out)
{
    const uint16_t high = static_cast<uint16_t>(bits >> 16);
    const uint16_t low = static_cast<uint16_t>(bits & 0xFFFF);
    const uint16_t first = lowFirst ? low : high;
    const uint16_t second = lowFirst ? high : low;
    out[0] = static_cast<uint8_t>(first >> 8);
    out[1] = static_cast<uint8_t>(first & 0xFF);
    out[2] = static_cast<uint8_t>(second >> 8);
    out[3] = static_cast<uint8_t>(second & 0xFF);
}

bool IsFloatFormat(uint16_t format) { return format >= 1 && format <= 6 && format != Format::Int32; }

// What a register of the format can be given.
void FormatRange(uint16_t format, double& low, double& high)
{
    switch (format) {
    case Format::UInt16: low = 0.0; high = 65535.0; return;
    case Format::Int32:
    case Format::Int32LowFirst: low = -2147483648.0; high = 2147483647.0; return;
    case Format::UInt32:
    case Format::UInt32LowFirst: low = 0.0; high = 4294967295.0; return;
    // Wide enough for both signed and unsigned registers; EncodeSetPoint narrows it by the scale,
    // or to 32767 without one.
    case Format::Register16ByScale: low = -32768.0; high = 65535.0; return;
    default:
        if (IsFloatFormat(format)) {
            low = -FLT_MAX;
            high = FLT_MAX;
            return;
        }
        low = -32768.0;
        high = 32767.0;
        return;
    }
}

} // namespace

bool IsWideFormat(uint16_t format) { return (format >= 1 && format <= 6) || (format >= 9 && format <= 11); }

uint32_t ValueBytes(uint16_t format) { return IsWideFormat(format) ? 4 : 2; }

bool IsIntegerFormat(uint16_t format)
{
    return format == Format::Int16 || format == Format::Int32 || format == Format::UInt16 ||
           format == Format::UInt32 || format == Format::Int32LowFirst || format == Format::UInt32LowFirst;
}

bool IsKnownFormat(uint16_t format) { return format <= 7 || (format >= 9 && format <= 11); }

bool LowWordFirst(uint16_t format, uint32_t protocolSubType)
{
    switch (format) {
    case Format::Float: return protocolSubType == IntegraInvertedSubType;
    case Format::FloatLowFirst:
    case Format::FloatLowFirst6:
    case Format::Int32LowFirst:
    case Format::UInt32LowFirst: return true;
    default: return false;
    }
}

float DecodeValue(uint16_t format, uint32_t protocolSubType, const uint8_t* bytes)
{
    switch (format) {
    case Format::Float:
    case Format::FloatHighFirst:
    case Format::FloatLowFirst:
    case Format::FloatHighFirst5:
    case Format::FloatLowFirst6:
        return FloatOf(LowWordFirst(format, protocolSubType) ? SecondRegisterFirst(bytes) : HighFirst(bytes));
    case Format::Int32:
    case Format::Int32LowFirst:
        // A float holds 24 significant bits, so large readings are rounded: 16777217 becomes
        // 16777216. DecodeCounter keeps them exact.
        return static_cast<float>(static_cast<int32_t>(Word32(format, bytes)));
    case Format::UInt32:
    case Format::UInt32LowFirst:
        return static_cast<float>(Word32(format, bytes));
    case Format::UInt16:
        return static_cast<float>((uint32_t(bytes[0]) << 8) | bytes[1]);
    default:
        // The cast to int16_t restores the sign: FF FE is -2.
        return static_cast<float>(static_cast<int16_t>((uint16_t(bytes[0]) << 8) | bytes[1]));
    }
}

CounterReading DecodeCounter(uint16_t format, const uint8_t* bytes)
{
    CounterReading out;
    switch (format) {
    case Format::Int32:
    case Format::Int32LowFirst:
        out.value = static_cast<int32_t>(Word32(format, bytes));
        break;
    case Format::UInt32:
    case Format::UInt32LowFirst: {
        const uint32_t reading = Word32(format, bytes);
        // The top bit does not fit a non-negative int32_t and is reported as carry: 0x80000005
        // gives value 5 with carry set.
        out.carry = reading > 0x7FFFFFFFu;
        out.value = static_cast<int32_t>(reading & 0x7FFFFFFFu);
        break;
    }
    case Format::UInt16:
        out.value = static_cast<int32_t>((uint32_t(bytes[0]) << 8) | bytes[1]);
        break;
    default:
        out.value = static_cast<int16_t>((uint16_t(bytes[0]) << 8) | bytes[1]);
        break;
    }
    return out;
}

ScaledValue ScaleValue(uint16_t format, float raw, float rawMin, float rawMax)
{
    ScaledValue out;
    if (IsWideFormat(format)) {
        // Equal limits mean no scaling for wide formats, and avoid a division by zero.
        if (rawMin == rawMax) {
            out.value = raw;
            return out;
        }
        // Out-of-range values are clamped and flagged: 150 on a scale of 0 to 100 gives 1.5,
        // stored as 1 with overflow.
        float v = (raw - rawMin) / (rawMax - rawMin);
        if (v < 0.0f) {
            v = 0.0f;
            out.overflow = true;
        } else if (v > 1.0f) {
            v = 1.0f;
            out.overflow = true;
        }
        out.value = v;
        out.normalised = true;
        return out;
    }
    float mn = rawMin;
    float mx = rawMax;
    // Unlike wide formats, 16-bit ones without a scale are still normalised, over a default range.
    if (mn == mx) {
        mn = format == 7 ? 0.0f : -32767.0f;
        mx = format == 7 ? 65535.0f : 32767.0f;
    }
    // The limits may be reversed. Clamping uses the sorted pair, the formula the original one: 25
    // on a scale from 100 to 0 gives 0.75.
    const float lo = std::min(mn, mx);
    const float hi = std::max(mn, mx);
    float x = raw;
    if (x < lo) {
        x = lo;
        out.overflow = true;
    } else if (x > hi) {
        x = hi;
        out.overflow = true;
    }
    // A symmetric range is -1..+1, x / mx. Taken as 2 (x - mn) / (mx - mn) - 1
    // instead, the sum near 1 loses the low bits in float, and an int16
    // register of 5 sent with scale [0, 32767] arrived as 4.99985.
    out.value = (-mn == mx) ? static_cast<float>(double(x) / double(mx)) : (x - mn) / (mx - mn);
    out.normalised = true;
    return out;
}

SetPointRegisters EncodeSetPoint(uint16_t format, uint32_t protocolSubType, float value, bool normalised,
                                 float scaleMin, float scaleMax)
{
    SetPointRegisters out;
    // Two zero limits stand for no scale.
    const bool scaled = scaleMin != 0.0f || scaleMax != 0.0f;
    FormatRange(format, out.low, out.high);
    if (!scaled && format == Format::Register16ByScale)
        out.high = 32767.0;
    if (scaled) {
        // The value must fit both the register and the scale, so the narrower bound wins on each
        // side.
        out.low = std::max(out.low, double(std::min(scaleMin, scaleMax)));
        out.high = std::min(out.high, double(std::max(scaleMin, scaleMax)));
    }
    if (!std::isfinite(value)) {
        out.status = SetPointRegisters::NotANumber;
        return out;
    }
    const double v = value;
    // Scaled, 0.25 on 0 to 200 gives 50. Without a scale, the two factors map -1 to -32768 and 1
    // to 32767, using the full signed range.
    if (normalised)
        out.raw = scaled ? (double(scaleMax) - double(scaleMin)) * v + double(scaleMin)
                         : (v > 0 ? v * 32767.0 : v * 32768.0);
    else
        out.raw = v;
    // The input is already known to be finite, so this catches scale limits that are not.
    if (!std::isfinite(out.raw)) {
        out.status = SetPointRegisters::NotANumber;
        return out;
    }
    if (IsFloatFormat(format)) {
        if (out.raw < out.low || out.raw > out.high) {
            out.status = SetPointRegisters::OutOfRange;
            return out;
        }
        const float f = static_cast<float>(out.raw);
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        PutWord32(bits, LowWordFirst(format, protocolSubType), out.bytes);
        out.registers = 2;
        return out;
    }
    const double rounded = std::round(out.raw);
    // The limits are rounded like the value, so with an upper limit of 10.4 a value of 10.45 still
    // passes as 10.
    if (rounded < std::round(out.low) || rounded > std::round(out.high)) {
        out.status = SetPointRegisters::OutOfRange;
        return out;
    }
    if (IsWideFormat(format)) {
        // Converting a negative double straight to an unsigned type is undefined; going through
        // int64_t gives two's complement, so -2 becomes 0xFFFFFFFE.
        const uint32_t bits = rounded < 0 ? static_cast<uint32_t>(static_cast<int64_t>(rounded))
                                          : static_cast<uint32_t>(rounded);
        PutWord32(bits, LowWordFirst(format, protocolSubType), out.bytes);
        out.registers = 2;
        return out;
    }
    // int32_t holds signed and unsigned 16-bit values alike: -1 becomes 0xFFFF and 40000 becomes
    // 0x9C40.
    const uint16_t word = static_cast<uint16_t>(static_cast<int32_t>(rounded));
    out.bytes[0] = static_cast<uint8_t>(word >> 8);
    out.bytes[1] = static_cast<uint8_t>(word & 0xFF);
    out.registers = 1;
    return out;
}

} // namespace Gateway::Protocol::Modbus
