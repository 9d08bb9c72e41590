/*
 * Builds fixed and variable FT1.2 frames in the layout that ScanFront reads back. Sizes are
 * checked before the first write, so a refused frame leaves the buffer untouched.
 */
#include "iec/ft12/Ft12.h"

namespace Iec::Ft12 {

// The sum wraps at one octet: 0xF0 + 0x20 gives 0x10.
uint8_t Checksum(const uint8_t* data, std::size_t count)
{
    uint8_t sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum = static_cast<uint8_t>(sum + data[i]);
    return sum;
}

std::size_t EncodeFixed(uint8_t control, uint32_t address, uint32_t addressLength, uint8_t* out,
                        std::size_t capacity)
{
    const std::size_t n = FixedLength(addressLength);
    if (capacity < n)
        return 0;
    out[0] = kFixedStart;
    out[1] = control;
    for (uint32_t i = 0; i < addressLength; ++i)
        out[2 + i] = static_cast<uint8_t>(address >> (8 * i));
    // Covers control and address only: with a one-octet address n is 5, so two octets are summed
    // into out[3].
    out[n - 2] = Checksum(out + 1, n - 3);
    out[n - 1] = kEnd;
    return n;
}

std::size_t EncodeVariable(uint8_t control, uint32_t address, uint32_t addressLength, const uint8_t* asdu,
                           std::size_t asduLength, uint8_t* out, std::size_t capacity)
{
    if (asduLength > MaxAsdu(addressLength))
        return 0;
    // The ASDU check above keeps this within 255, so the casts to one octet below lose nothing.
    const std::size_t l = 1 + addressLength + asduLength;
    const std::size_t n = l + 6;
    if (capacity < n)
        return 0;
    out[0] = kVariableStart;
    out[1] = static_cast<uint8_t>(l);
    out[2] = static_cast<uint8_t>(l);
    out[3] = kVariableStart;
    out[4] = control;
    for (uint32_t i = 0; i < addressLength; ++i)
        out[5 + i] = static_cast<uint8_t>(address >> (8 * i));
    for (std::size_t i = 0; i < asduLength; ++i)
        out[5 + addressLength + i] = asdu[i];
    out[l + 4] = Checksum(out + 4, l);
    out[l + 5] = kEnd;
    return n;
}

} // namespace Iec::Ft12
