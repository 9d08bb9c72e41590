#pragma once
// Little-endian numbers in an ASDU buffer, bounded by its valid length.
#include <cstdint>

namespace IecBytes {

// The n (at most 4) bytes from offset as a little-endian number; bytes at or
// beyond length read as 0.
inline uint32_t Read(const uint8_t* data, uint32_t length, uint32_t offset, uint32_t n)
{
    uint32_t value = 0;
    for (uint32_t i = 0; i < n && i < 4; ++i) {
        uint32_t at = offset + i;
        if (at < offset || at >= length)
            break;
        value |= static_cast<uint32_t>(data[at]) << (8 * i);
    }
    return value;
}

// Appends n bytes of value at length (bytes beyond the fourth are 0),
// stopping at capacity; length moves on by what was written.
inline void Append(uint8_t* data, uint32_t& length, uint32_t capacity, uint32_t value, uint32_t n)
{
    for (uint32_t i = 0; i < n && length < capacity; ++i)
        data[length++] = i < 4 ? static_cast<uint8_t>(value >> (8 * i)) : 0;
}

} // namespace IecBytes
