/*
 * Converts between the core's forms (two-bit states, fractions, world values, response types) and
 * the octets and elements of an ASDU. Signed 16-bit fractions use 32768 below zero and 32767
 * otherwise, so that -1.0 and 1.0 both land exactly on an end of int16_t. Floats bound for 16 bits
 * pass through Saturate16 first, because casting an out-of-range float to an integer is undefined
 * in C++. Reference parameters carry a second result back to the caller.
 */
#include "iec/app/Iec101Values.h"

#include "iec/IecScaling.h"

#include <cmath>
#include <cstring>

namespace Iec101Values {

namespace {

// Truncates toward zero into 16 bits, saturating.
int32_t Saturate16(float x)
{
    bool ignored = false;
    return IecScaling::SaturateToInt16(x, ignored);
}

bool IsSingleCommand(uint8_t typeId) { return typeId == 45 || typeId == 58; }

uint8_t QuBits(uint8_t qu) { return (qu >= 1 && qu <= 3) ? static_cast<uint8_t>(qu << 2) : 0; }

} // namespace

uint8_t SinglePointSiq(uint8_t state, bool invalid, bool notTopical)
{
    // Indexed by the core state: 0 and 3 have no single-point equivalent and therefore carry IV
    // (0x80) whatever the invalid argument says; state 2 gives 0x01.
    static const uint8_t kSiq[4] = {0x80, 0x00, 0x01, 0x81};
    return static_cast<uint8_t>(kSiq[state & 0x03] | (invalid ? 0x80 : 0) | (notTopical ? 0x40 : 0));
}

uint8_t DoublePointDiq(uint8_t state, bool invalid, bool notTopical)
{
    return static_cast<uint8_t>((state & 0x03) | (invalid ? 0x80 : 0) | (notTopical ? 0x40 : 0));
}

uint8_t Qds(bool overflow, bool invalid, bool notTopical)
{
    return static_cast<uint8_t>((overflow ? 0x01 : 0) | (invalid ? 0x80 : 0) | (notTopical ? 0x40 : 0));
}

uint8_t CounterStatus(bool invalid, bool carry, bool adjusted)
{
    return static_cast<uint8_t>((invalid ? 0x80 : 0) | (carry ? 0x20 : 0) | (adjusted ? 0x40 : 0));
}

uint8_t SubstitutedBlocked(bool substituted, bool blocked)
{
    return static_cast<uint8_t>((substituted ? 0x20 : 0) | (blocked ? 0x10 : 0));
}

float ToShortFloat(float value, bool normalised, float min, float max)
{
    // Without a range (max equal to min, as with no scale at all) a
    // normalised value stays the fraction it is, as the page shows it: a
    // float of 0 would look like a good reading of zero.
    return normalised && max != min ? (max - min) * value + min : value;
}

float FromNormalised(int16_t nva) { return nva < 0 ? nva / 32768.0f : nva / 32767.0f; }

float FromStepPosition(uint8_t vti, bool& step)
{
    step = (vti & 0x80) != 0;
    // The shift drops the transient bit and moves the sign of the 7-bit value into bit 7, which
    // doubles it: 0x40 (-64) becomes -128 and gives -1.0.
    const int8_t s = static_cast<int8_t>(static_cast<uint8_t>(vti << 1));
    return s < 0 ? s / 128.0f : s / 127.0f;
}

int16_t SetpointNormalised(float& value, bool normalised, float scaleMin, float scaleMax)
{
    // A fraction bypasses the scale and is only saturated in the result: 1.5 gives 32767.
    if (normalised)
        return static_cast<int16_t>(Saturate16(value < 0.0f ? value * 32768.0f : value * 32767.0f));
    if (value > scaleMax)
        value = scaleMax;
    // A minimum of exactly 0 selects a range symmetric about zero, -scaleMax to scaleMax: with
    // scaleMax 200, -50 becomes -8192.
    if (scaleMin == 0.0f) {
        if (value < -scaleMax)
            value = -scaleMax;
        if (scaleMax == 0.0f)
            return 0;
        return static_cast<int16_t>(Saturate16(value < 0.0f ? value * 32768.0f / scaleMax : value * 32767.0f / scaleMax));
    }
    if (value < scaleMin)
        value = scaleMin;
    // Both limits have already been applied, so value equals the single point of the range;
    // returning here avoids a division by zero.
    if (scaleMax == scaleMin)
        return 0;
    // With any other minimum the range maps onto 0 to 32767 only: for 100 to 300, 200 gives 16383.
    return static_cast<int16_t>(Saturate16((value - scaleMin) * 32767.0f / (scaleMax - scaleMin)));
}

float SetpointWorld(float value, bool normalised, float scaleMin, float scaleMax)
{
    return normalised ? scaleMin + (scaleMax - scaleMin) * value : value;
}

int16_t SetpointScaled(float world) { return static_cast<int16_t>(Saturate16(world)); }

float ReceivedSetpoint(uint8_t typeId, uint32_t raw, float min, float max, bool& normalised)
{
    normalised = false;
    float v = 0.0f;
    switch (typeId) {
    case 48:
        normalised = true;
        return FromNormalised(static_cast<int16_t>(raw & 0xFFFF));
    case 49:
        // The cast through int16_t restores the sign: 0xFFFE becomes -2, not 65534.
        v = static_cast<float>(static_cast<int16_t>(raw & 0xFFFF));
        break;
    case 50:
        std::memcpy(&v, &raw, sizeof v);
        break;
    default:
        return 0.0f;
    }
    bool overflow = false;
    return IecScaling::NormaliseToRange(v, min, max, normalised, overflow);
}

uint8_t SetpointResponseCause(uint32_t responseType)
{
    switch (responseType) {
    case 0:
    case 2:
        return CauseActivationCon;
    case 4:
        return CauseActivationTerm;
    case 5:
        return CauseNegativeTerm;
    // Refusals 1 and 3 share this branch with unknown types, so an unexpected response is never
    // reported as success.
    default:
        return CauseNegativeCon;
    }
}

uint8_t SetpointResponseQualifier(uint32_t responseType) { return responseType <= 1 ? 0x80 : 0x00; }

uint32_t SetpointResponseElement(uint8_t typeId, float value, bool normalised, float min, float max)
{
    // Clearing the flag steers type 49 to its integer branch below: 0.25 in 0 to 200 becomes 50.
    // Without a range the fraction is kept.
    if (typeId != 48 && normalised && max > min) {
        value = min + (max - min) * value;
        normalised = false;
    }
    if (typeId == 50) {
        uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        return bits;
    }
    if (typeId == 49 && !normalised)
        return static_cast<uint16_t>(SetpointScaled(value));
    if (!normalised) {
        if (value > 1.0f)
            value = 1.0f;
        if (value < -1.0f)
            value = -1.0f;
    }
    return static_cast<uint16_t>(Saturate16(value < 0.0f ? value * 32768.0f : value * 32767.0f));
}

uint8_t CommandState(uint8_t typeId, uint8_t qualifierOctet)
{
    switch (typeId) {
    case 45:
    case 58:
        return static_cast<uint8_t>((qualifierOctet & 0x01) + 1);
    case 46:
    case 47:
    case 59:
    case 60:
        return qualifierOctet & 0x03;
    default:
        return 0;
    }
}

uint8_t CommandQualifier(uint8_t qualifierOctet)
{
    // The mask removes the S/E bit, which the shift leaves at bit 5: 0x8D gives 3, not 35.
    const uint8_t qu = static_cast<uint8_t>((qualifierOctet >> 2) & 0x1F);
    return (qu >= 1 && qu <= 3) ? qu : 0;
}

uint8_t ConfirmationOctet(uint8_t typeId, uint8_t state, uint8_t qu, bool select)
{
    // Undoes the SCS + 1 of CommandState: type 45 with state 2, QU 1 and select gives 0x85.
    const uint8_t value = IsSingleCommand(typeId) ? static_cast<uint8_t>((state - 1) & 0x01) : (state & 0x03);
    return static_cast<uint8_t>(value | QuBits(qu) | (select ? 0x80 : 0));
}

uint8_t ConfirmationCause(bool select, bool negative, bool termination, bool activation)
{
    // Deactivation is decided first, so its answer ignores the termination flag, as the answer to
    // a select does below.
    if (!activation)
        return negative ? CauseNegativeDeactivationCon : CauseDeactivationCon;
    if (!select && termination)
        return negative ? CauseNegativeTerm : CauseActivationTerm;
    return negative ? CauseNegativeCon : CauseActivationCon;
}

uint8_t CommandOctet(uint8_t typeId, uint8_t state, bool select)
{
    const uint8_t value = typeId == 46 ? (state & 0x03) : static_cast<uint8_t>((state - 1) & 0x01);
    return static_cast<uint8_t>(value | (select ? 0x80 : 0));
}

uint8_t DigitalInputType(bool single, bool timeTagged, bool shortTimeTags)
{
    if (!timeTagged)
        return single ? 1 : 3;
    if (shortTimeTags)
        return single ? 2 : 4;
    return single ? 30 : 31;
}

uint8_t AnalogInputType(uint32_t subType, bool timeTagged, bool shortTimeTags)
{
    const uint8_t plain = subType == 1 ? 13 : subType == 2 ? 5 : 9;
    if (!timeTagged)
        return plain;
    // The short-tag type directly follows its plain one (13 and 14, 5 and 6, 9 and 10); the
    // long-tag types have no common offset and are listed.
    if (shortTimeTags)
        return static_cast<uint8_t>(plain + 1);
    return subType == 1 ? 36 : subType == 2 ? 32 : 34;
}

uint8_t CounterInputType(bool timeTagged, bool shortTimeTags)
{
    if (!timeTagged)
        return 15;
    return shortTimeTags ? 16 : 37;
}

// Dividing by 60.0 keeps the fraction for the rounding: 90 seconds give 2, 29 give 0.
int32_t WakeUpMinutes(int64_t seconds) { return static_cast<int32_t>(std::lround(seconds / 60.0)); }

} // namespace Iec101Values
