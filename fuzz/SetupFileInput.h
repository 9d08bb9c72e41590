#pragma once
// What the setup file targets share: the input taken as it is and with a
// repaired checksum word, so the fuzzer gets past the checksum test.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "setup/binary/SetupFileFrame.h"

namespace kavex::fuzz {

// The bytes with the last whole word set to the frame's checksum of the words
// before it; empty for an input without a whole word.
inline std::vector<uint8_t> WithRepairedChecksum(const uint8_t* data, size_t size)
{
    if (size < 2)
        return {};
    std::vector<uint8_t> repaired(data, data + size);
    Gateway::Setup::Frame::RepairChecksum(repaired.data(), repaired.size());
    return repaired;
}

} // namespace kavex::fuzz
