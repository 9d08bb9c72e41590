#pragma once
// CRC-8 of the time module's packet link: polynomial x^8 + x^7 + x^2 + 1
// (0x85), register starting at 0, bits taken most significant first, no
// reflection and no final XOR.
#include <cstdint>

namespace protocol::Qv7 {

constexpr uint8_t Crc8Polynomial = 0x85;

// One bit step of the augmented form: note bit 7 of the register, shift the
// register left by one with the data bit entering at bit 0, and XOR the
// polynomial in when the noted bit was 1.
inline uint8_t Crc8Step(uint8_t reg, bool bit)
{
    const bool top = (reg & 0x80) != 0;
    reg = static_cast<uint8_t>((reg << 1) | (bit ? 1 : 0));
    return top ? static_cast<uint8_t>(reg ^ Crc8Polynomial) : reg;
}

// CRC-8 of length bytes: every data bit, then eight zero bits, through
// Crc8Step. Equals the direct CRC-8 with the same polynomial.
uint8_t Crc8(const uint8_t* data, uint32_t length);

} // namespace protocol::Qv7
