#pragma once
// What the setup file targets share: the input taken as it is and with a
// repaired checksum word, so the fuzzer gets past the checksum test.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavex::fuzz {

// The bytes with the last whole word set to 0x0F0F plus the sum of the words
// before it; empty for an input without a whole word.
inline std::vector<uint8_t> WithRepairedChecksum(const uint8_t* data, size_t size)
{
    if (size < 2)
        return {};
    std::vector<uint8_t> repaired(data, data + size);
    const size_t words = size / 2;
    uint16_t sum = 0x0F0F;
    for (size_t w = 0; w + 1 < words; ++w)
        sum = static_cast<uint16_t>(sum + (repaired[2 * w] | (repaired[2 * w + 1] << 8)));
    repaired[2 * (words - 1)] = static_cast<uint8_t>(sum & 0xFF);
    repaired[2 * (words - 1) + 1] = static_cast<uint8_t>(sum >> 8);
    return repaired;
}

} // namespace kavex::fuzz
