#pragma once
// CRC-16 of Modbus RTU frames: initial value 0xFFFF, reflected polynomial
// 0xA001, no final XOR; sent low byte first.
#include <cstdint>

namespace Gateway::Port {
class Buffer;
}

namespace Gateway::Protocol::Modbus {

class Crc16 {
public:
    Crc16() = default;
    // Reset, then count bytes of buffer from position start.
    Crc16(const Port::Buffer& buffer, uint32_t start, uint32_t count);
    explicit Crc16(const Port::Buffer& buffer);

    void Reset()
    {
        m_low = 0xFF;
        m_high = 0xFF;
    }
    void Update(uint8_t byte)
    {
        uint16_t value = static_cast<uint16_t>((m_high << 8) | (m_low ^ byte));
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 1) ? static_cast<uint16_t>((value >> 1) ^ 0xA001) : static_cast<uint16_t>(value >> 1);
        m_low = static_cast<uint8_t>(value & 0xFF);
        m_high = static_cast<uint8_t>(value >> 8);
    }
    void Update(const Port::Buffer& buffer, uint32_t start, uint32_t count);
    void Update(const Port::Buffer& buffer);
    // The CRC with the low byte (sent first) as the low-order byte.
    uint16_t Get() const { return static_cast<uint16_t>((m_high << 8) | m_low); }

private:
    uint8_t m_low = 0xFF;
    uint8_t m_high = 0xFF;
};

} // namespace Gateway::Protocol::Modbus
