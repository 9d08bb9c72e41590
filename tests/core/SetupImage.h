#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A whole binary setup image of n 16-bit words, every other byte `fill`: the
// word count first, the checksum (0x0F0F plus the sum of the earlier words)
// last.
inline std::vector<uint8_t> SetupImage(uint16_t words, uint8_t fill = 0)
{
    std::vector<uint8_t> bytes(2u * words, fill);
    bytes[0] = static_cast<uint8_t>(words);
    bytes[1] = static_cast<uint8_t>(words >> 8);
    uint16_t sum = 0x0F0F;
    for (std::size_t i = 0; i + 2 < bytes.size(); i += 2)
        sum = static_cast<uint16_t>(sum + (bytes[i] | bytes[i + 1] << 8));
    bytes[bytes.size() - 2] = static_cast<uint8_t>(sum);
    bytes[bytes.size() - 1] = static_cast<uint8_t>(sum >> 8);
    return bytes;
}
