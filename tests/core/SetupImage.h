#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "setup/binary/SetupFileFrame.h"
#include "setup/binary/SetupRecordLayout.h"

// A whole binary setup image of n 16-bit words, every other byte `fill`: the
// word count first, the frame's checksum last.
inline std::vector<uint8_t> SetupImage(uint16_t words, uint8_t fill = 0)
{
    std::vector<uint8_t> bytes(2u * words, fill);
    Gateway::Setup::Layout::Set(Gateway::Setup::Layout::General::fileLengthWords, bytes.data(), words);
    Gateway::Setup::Frame::RepairChecksum(bytes.data(), bytes.size());
    return bytes;
}
