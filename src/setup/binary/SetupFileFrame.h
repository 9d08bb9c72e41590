#pragma once
// The frame of the binary setup file, said once for the gateway's reader and
// writer, the setup tool, the tests and the fuzz targets: the checksum word
// that closes the file.
//
// The file is a run of little-endian 16-bit words; its last whole word is the
// checksum: 0x0F0F plus the sum, modulo 65536, of every word before it. A
// file of odd length has a last byte that belongs to no word.
#include <cstddef>
#include <cstdint>

namespace Gateway::Setup::Frame {

inline constexpr uint16_t kChecksumSeed = 0x0F0F;

// Where the checksum word of a file of length bytes starts (the last whole
// word); only meaningful for length >= 2.
constexpr std::size_t ChecksumOffset(std::size_t length)
{
    return 2 * (length / 2 - 1);
}

// The checksum a file of these length bytes must carry: the seed plus the
// words before its last whole word. 0x0F0F for fewer than 4 bytes.
uint16_t Checksum(const uint8_t* data, std::size_t length);
// True when the bytes hold a whole word and their last whole word is their
// checksum.
bool HasValidChecksum(const uint8_t* data, std::size_t length);
// Writes the checksum into the last whole word; nothing without a whole word.
void RepairChecksum(uint8_t* data, std::size_t length);

// The same test over a file read in pieces of any length (a stream): every
// word is summed as it comes, the last whole word is held back as the
// candidate checksum.
class ChecksumTest {
public:
    void Add(const uint8_t* data, std::size_t length);
    // True when a whole word came and the last one is the checksum.
    bool Passes() const { return m_haveWord && m_last == m_sum; }

private:
    uint16_t m_sum = kChecksumSeed;
    uint16_t m_last = 0;
    bool m_haveWord = false;
    int m_pendingByte = -1;  // the first byte of a word split across two pieces
};

} // namespace Gateway::Setup::Frame
