/*
 * Scales floats into the signed integer ranges of protocol elements, and raw received values into
 * fractions of a range. The two range-based outgoing conversions share Scale, which limits the
 * input and picks the formula; Saturate then truncates and bounds the result. The overflow flag is
 * set here but not cleared, so the caller initialises it and may gather several conversions in one
 * flag.
 */
#include "iec/IecScaling.h"

#include <cmath>

namespace IecScaling {

namespace {

// v truncated toward zero into lo..hi; outside it (or NaN) saturates and
// sets overflow.
int32_t Saturate(float v, int32_t lo, int32_t hi, bool& overflow)
{
    if (std::isnan(v)) {
        overflow = true;
        return 0;
    }
    // Truncating before the range test lets 32767.9 pass as 32767 without overflow, while 32768
    // saturates.
    float t = std::trunc(v);
    if (t < static_cast<float>(lo)) {
        overflow = true;
        return lo;
    }
    if (t > static_cast<float>(hi)) {
        overflow = true;
        return hi;
    }
    return static_cast<int32_t>(t);
}

// The common rule of NVA and VTI with the negative and positive full scales.
int32_t Scale(float v, bool normalised, float min, float max, float negative, float positive, int32_t lo,
              int32_t hi, bool& overflow)
{
    if (std::isnan(v)) {
        overflow = true;
        return 0;
    }
    if (normalised)
        return Saturate(v < 0 ? v * negative : v * positive, lo, hi, overflow);
    // Written as a negation so that a NaN limit also counts as an empty range.
    if (!(max > min))
        return Saturate(v, lo, hi, overflow);
    if (v > max) {
        v = max;
        overflow = true;
    }
    if (min == 0.0f) {
        // max > 0 here, so the division is defined.
        if (v < -max) {
            v = -max;
            overflow = true;
        }
        // With max 200, -50 gives -50 * 32768 / 200 = -8192, and 50 gives 8191.75, cut to 8191.
        return Saturate(v < 0 ? v * negative / max : v * positive / max, lo, hi, overflow);
    }
    if (v < min) {
        v = min;
        overflow = true;
    }
    // Here min maps to 0, so the negative half stays unused: 12 in 4..20 gives 16383.
    return Saturate((v - min) * positive / (max - min), lo, hi, overflow);
}

} // namespace

int16_t ToNormalised(float value, bool normalised, float min, float max, bool& overflow)
{
    return static_cast<int16_t>(Scale(value, normalised, min, max, 32768.0f, 32767.0f, -32768, 32767, overflow));
}

uint8_t ToStepPosition(float value, bool normalised, float min, float max, bool& overflow)
{
    int32_t s = Scale(value, normalised, min, max, 128.0f, 127.0f, -128, 127, overflow);
    // The unsigned cast makes the shift bring in a zero: -128 is 0x80 and becomes 0x40, 127
    // becomes 63.
    return static_cast<uint8_t>(static_cast<uint8_t>(static_cast<int8_t>(s)) >> 1);
}

int16_t SaturateToInt16(float value, bool& overflow)
{
    return static_cast<int16_t>(Saturate(value, -32768, 32767, overflow));
}

float NormaliseToRange(float value, float min, float max, bool& normalised, bool& overflow)
{
    if (!(max > min)) {
        normalised = false;
        return value;
    }
    normalised = true;
    float result;
    float lowest;
    if (min == 0.0f) {
        result = value / max;
        lowest = -1.0f;
    } else {
        result = (value - min) / (max - min);
        lowest = 0.0f;
    }
    // NaN yields the low end of the range, still reported as normalised.
    if (std::isnan(result)) {
        overflow = true;
        return lowest;
    }
    if (result < lowest) {
        result = lowest;
        overflow = true;
    }
    if (result > 1.0f) {
        result = 1.0f;
        overflow = true;
    }
    return result;
}

} // namespace IecScaling
