#include "setup/binary/SetupFileFrame.h"

namespace Gateway::Setup::Frame {

namespace {

uint16_t WordAt(const uint8_t* data, std::size_t offset)
{
    return static_cast<uint16_t>(data[offset] | (data[offset + 1] << 8));
}

} // namespace

uint16_t Checksum(const uint8_t* data, std::size_t length)
{
    uint32_t sum = kChecksumSeed;
    if (data != nullptr && length >= 2) {
        const std::size_t end = ChecksumOffset(length);
        for (std::size_t at = 0; at < end; at += 2)
            sum += WordAt(data, at);
    }
    return static_cast<uint16_t>(sum & 0xFFFF);
}

bool HasValidChecksum(const uint8_t* data, std::size_t length)
{
    if (data == nullptr || length < 2)
        return false;
    return WordAt(data, ChecksumOffset(length)) == Checksum(data, length);
}

void RepairChecksum(uint8_t* data, std::size_t length)
{
    if (data == nullptr || length < 2)
        return;
    const uint16_t sum = Checksum(data, length);
    data[ChecksumOffset(length)] = static_cast<uint8_t>(sum & 0xFF);
    data[ChecksumOffset(length) + 1] = static_cast<uint8_t>(sum >> 8);
}

void ChecksumTest::Add(const uint8_t* data, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i) {
        if (m_pendingByte < 0) {
            m_pendingByte = data[i];
            continue;
        }
        const uint16_t word = static_cast<uint16_t>(m_pendingByte | (data[i] << 8));
        m_pendingByte = -1;
        if (m_haveWord)
            m_sum = static_cast<uint16_t>(m_sum + m_last);
        m_last = word;
        m_haveWord = true;
    }
}

} // namespace Gateway::Setup::Frame
