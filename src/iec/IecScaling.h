#pragma once
// Conversions between the gateway's float values and the scaled information
// elements of IEC 60870-5-101/104 (normalised value NVA, step position VTI,
// scaled value SVA), in single-precision arithmetic, truncating toward zero.
// None divides by an empty range and none wraps: a result outside the
// element's range saturates and reports overflow (the OV bit of QDS).
#include <cstdint>

namespace IecScaling {

// A value of the gateway as NVA. normalised: the value is already a
// fraction (-1..1) of the object's range: NVA = v * 32768 (negative) or
// v * 32767. Otherwise min/max are the object's scale range: v above max
// becomes max (overflow); with min 0, v below -max becomes -max (overflow) and
// NVA = v * 32768 / max (negative) or v * 32767 / max; with another min, v
// below min becomes min (overflow) and NVA = (v - min) * 32767 / (max - min).
// An empty range (max not above min) cannot scale: the value is taken as the
// NVA itself. Not-a-number gives 0 with overflow.
int16_t ToNormalised(float value, bool normalised, float min, float max, bool& overflow);

// The same for a step position: the signed byte s of the same rules with 128
// and 127 in place of 32768 and 32767; the VTI's 7-bit value is s / 2 (the
// byte shifted right by one, bit 7 clear).
uint8_t ToStepPosition(float value, bool normalised, float min, float max, bool& overflow);

// A float truncated toward zero into a signed 16-bit number; outside
// -32768..32767 (or not a number) it saturates (0 for not a number) and sets
// overflow.
int16_t SaturateToInt16(float value, bool& overflow);

// Received values: a raw value (SVA or float) as a fraction of the object's
// raw range min..max. An empty range (max not above min) passes the value
// unchanged and not normalised. Otherwise normalised is set; with min 0 the
// result is value / max limited to -1..1, else (value - min) / (max - min)
// limited to 0..1; a limited result sets overflow.
float NormaliseToRange(float value, float min, float max, bool& normalised, bool& overflow);

} // namespace IecScaling
