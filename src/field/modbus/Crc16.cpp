/*
 * Feeds a stretch of a port buffer byte by byte into the running CRC; the constructors start from
 * 0xFFFF, while Update() continues from the bytes already taken in.
 */
#include "field/modbus/Crc16.h"

#include "port/buffer/Buffer.h"

namespace Gateway::Protocol::Modbus {

Crc16::Crc16(const Port::Buffer& buffer, uint32_t start, uint32_t count) { Update(buffer, start, count); }

Crc16::Crc16(const Port::Buffer& buffer) { Update(buffer); }

void Crc16::Update(const Port::Buffer& buffer, uint32_t start, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        Update(static_cast<uint8_t>(buffer.at(start + i)));
}

void Crc16::Update(const Port::Buffer& buffer) { Update(buffer, 0, buffer.Size()); }

} // namespace Gateway::Protocol::Modbus
