#pragma once
// Hex text to bytes and back for the time module link tests, and the CRC-8
// written from the polynomial, bit by bit, as the judge of our own.
#include <cstdint>
#include <string>
#include <vector>

#include "HexBytes.h"

namespace kavex::test::module {

using ByteVector = std::vector<uint8_t>;

inline ByteVector Hex(const std::string& text) { return HexOctets(text); }

inline std::string ToHex(const ByteVector& bytes) { return HexText(bytes); }

// The direct CRC-8, polynomial x^8 + x^7 + x^2 + 1, initial value 0, no
// reflection, no final XOR.
inline uint8_t ReferenceCrc8(const ByteVector& bytes)
{
    uint8_t crc = 0;
    for (uint8_t byte : bytes) {
        crc ^= byte;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ 0x85) : static_cast<uint8_t>(crc << 1);
    }
    return crc;
}

// The packet with its CRC appended.
inline ByteVector WithCrc(ByteVector bytes)
{
    bytes.push_back(ReferenceCrc8(bytes));
    return bytes;
}

// The line frame of a packet: END, the bytes with END and ESC escaped, END.
inline ByteVector Frame(const ByteVector& packet)
{
    ByteVector line{0xC0};
    for (uint8_t byte : packet) {
        if (byte == 0xC0) {
            line.push_back(0xDB);
            line.push_back(0xDC);
        } else if (byte == 0xDB) {
            line.push_back(0xDB);
            line.push_back(0xDD);
        } else {
            line.push_back(byte);
        }
    }
    line.push_back(0xC0);
    return line;
}

} // namespace kavex::test::module
