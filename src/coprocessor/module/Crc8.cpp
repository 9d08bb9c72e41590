#include "coprocessor/module/Crc8.h"

namespace protocol::Qv7 {

namespace {

uint8_t Crc8Byte(uint8_t reg, uint8_t byte)
{
    for (int bit = 7; bit >= 0; --bit)
        reg = Crc8Step(reg, ((byte >> bit) & 1) != 0);
    return reg;
}

} // namespace

uint8_t Crc8(const uint8_t* data, uint32_t length)
{
    uint8_t reg = 0;
    for (uint32_t i = 0; i < length; ++i)
        reg = Crc8Byte(reg, data[i]);
    // The augmentation: the register is flushed with one zero byte.
    return Crc8Byte(reg, 0x00);
}

} // namespace protocol::Qv7
