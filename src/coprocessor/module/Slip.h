#pragma once
// Byte stuffing of the time module's packet link (serial line IP framing):
// a frame is END, the packet bytes with END and ESC escaped, END.
#include <cstdint>

namespace protocol::Qv7::slip {

constexpr uint8_t End = 0xC0;
constexpr uint8_t Esc = 0xDB;
constexpr uint8_t EscEnd = 0xDC;  // ESC EscEnd stands for a data byte End
constexpr uint8_t EscEsc = 0xDD;  // ESC EscEsc stands for a data byte Esc

// Writes the frame of length packet bytes through write(uint8_t).
template <class Write>
void Encode(const uint8_t* data, uint32_t length, Write&& write)
{
    write(End);
    for (uint32_t i = 0; i < length; ++i) {
        const uint8_t byte = data[i];
        if (byte == End) {
            write(Esc);
            write(EscEnd);
        } else if (byte == Esc) {
            write(Esc);
            write(EscEsc);
        } else {
            write(byte);
        }
    }
    write(End);
}

} // namespace protocol::Qv7::slip
