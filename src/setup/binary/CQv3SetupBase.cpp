/*
 * Moves setup bytes between an open file and memory and sums them as 16-bit words.
 */
#include "setup/binary/CQv3SetupBase.h"

#include <cstring>

CQv3SetupBase::~CQv3SetupBase() = default;

bool CQv3SetupBase::readBytes(FILE* file, void* buffer, std::size_t length)
{
    if (file == nullptr) {
        return false;
    }
    // The null check comes first, so a zero-length read succeeds only with a file.
    if (length == 0) {
        return true;
    }
    return std::fread(buffer, 1, length, file) == length;
}

uint16_t CQv3SetupBase::writeBytes(FILE* file, const uint8_t* data, std::size_t length)
{
    if (file != nullptr && length != 0) {
        std::fwrite(data, 1, length, file);
    }
    // Summed from memory, so the answer is the same after a short write or with no file.
    return wordSum(data, length);
}

bool CQv3SetupBase::copyBytes(const uint8_t* source, std::size_t sourceLength, uint8_t* destination,
                              std::size_t destinationLength)
{
    if (source == nullptr || sourceLength < destinationLength) {
        return false;
    }
    if (destinationLength != 0) {
        std::memcpy(destination, source, destinationLength);
    }
    return true;
}

uint16_t CQv3SetupBase::wordSum(const uint8_t* data, std::size_t length)
{
    uint32_t sum = 0;
    // Testing i + 1 keeps length 0 from wrapping and leaves out an odd last byte: 01 02 03 sums to
    // 0x0201.
    for (std::size_t i = 0; i + 1 < length; i += 2) {
        sum += static_cast<uint32_t>(data[i]) | (static_cast<uint32_t>(data[i + 1]) << 8);
    }
    return static_cast<uint16_t>(sum & 0xFFFF);
}
