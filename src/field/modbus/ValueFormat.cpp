#include "field/modbus/ValueFormat.h"

#include <algorithm>
#include <cstring>

namespace Gateway::Protocol::Modbus {

namespace {

float FloatOf(uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

uint32_t HighFirst(const uint8_t* b)
{
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

uint32_t SecondRegisterFirst(const uint8_t* b)
{
    return (uint32_t(b[2]) << 24) | (uint32_t(b[3]) << 16) | (uint32_t(b[0]) << 8) | b[1];
}

} // namespace

bool IsWideFormat(uint16_t format) { return format >= 1 && format <= 6; }

uint32_t ValueBytes(uint16_t format) { return IsWideFormat(format) ? 4 : 2; }

float DecodeValue(uint16_t format, uint32_t protocolSubType, const uint8_t* bytes)
{
    switch (format) {
    case 1:
        return FloatOf(protocolSubType == IntegraInvertedSubType ? SecondRegisterFirst(bytes) : HighFirst(bytes));
    case 2:
        return static_cast<float>(static_cast<int32_t>(HighFirst(bytes)));
    case 3:
    case 5:
        return FloatOf(HighFirst(bytes));
    case 4:
    case 6:
        return FloatOf(SecondRegisterFirst(bytes));
    case 7:
        return static_cast<float>((uint32_t(bytes[0]) << 8) | bytes[1]);
    default:
        return static_cast<float>(static_cast<int16_t>((uint16_t(bytes[0]) << 8) | bytes[1]));
    }
}

ScaledValue ScaleValue(uint16_t format, float raw, float rawMin, float rawMax)
{
    ScaledValue out;
    if (IsWideFormat(format)) {
        if (rawMin == rawMax) {
            out.value = raw;
            return out;
        }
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
    if (mn == mx) {
        mn = format == 7 ? 0.0f : -32767.0f;
        mx = format == 7 ? 65535.0f : 32767.0f;
    }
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
    out.value = (-mn == mx) ? 2.0f * (x - mn) / (mx - mn) - 1.0f : (x - mn) / (mx - mn);
    out.normalised = true;
    return out;
}

} // namespace Gateway::Protocol::Modbus
