#pragma once
// Register values of analog inputs: decoding of the value formats and
// scaling into the database's value and flags. Pure functions on bytes.
//
// Formats (the master sub-type of the analog input object):
//   1     2 registers, IEEE 754 single; Integra Inverted (protocol sub-type
//         12) sends the second register first
//   2     2 registers, signed 32-bit integer
//   3, 5  2 registers, IEEE 754 single, first register high
//   4, 6  2 registers, IEEE 754 single, second register high
//   7     1 register, unsigned 16-bit
//   other 1 register, signed 16-bit
#include <cstdint>

namespace Gateway::Protocol::Modbus {

constexpr uint32_t IntegraInvertedSubType = 12;

// Bytes one value of the format takes in a response (4 or 2).
uint32_t ValueBytes(uint16_t format);
bool IsWideFormat(uint16_t format);

// Decodes one value from bytes (ValueBytes(format) of them, in the order
// received).
float DecodeValue(uint16_t format, uint32_t protocolSubType, const uint8_t* bytes);

struct ScaledValue {
    float value = 0.0f;
    bool normalised = false;
    bool overflow = false;
};

// Scales a decoded value with the link's raw range. 16-bit formats: an empty
// range (min = max) takes the format's default (-32767..32767 signed,
// 0..65535 unsigned), the value is clamped into the range (overflow when it
// lay outside) and normalised to -1..1 for a symmetric range, else 0..1.
// 32-bit formats: an empty range stores the value as decoded; otherwise it is
// normalised to 0..1 and clamped there (overflow when clamped).
ScaledValue ScaleValue(uint16_t format, float raw, float rawMin, float rawMax);

} // namespace Gateway::Protocol::Modbus
