#pragma once
// Register values of analog inputs, counters and set-points: decoding of the
// value formats, scaling into the database's value and flags, and encoding
// of a set-point into its register's format. Pure functions on bytes.
//
// Formats (the object's byte 3 for analog inputs and counters; for set-points
// the register format of the output). Two-register formats name the order of
// their 16-bit words: "high word first" is the first (lower-addressed)
// register holding the value's high 16 bits, the usual Modbus order.
//   0     1 register, signed 16-bit (int16)
//   1     2 registers, IEEE 754 single, high word first; Integra Inverted
//         (protocol sub-type 12) sends the low word first (float)
//   2     2 registers, signed 32-bit integer, high word first (int32)
//   3, 5  2 registers, IEEE 754 single, high word first
//   4, 6  2 registers, IEEE 754 single, low word first
//   7     1 register, unsigned 16-bit (uint16)
//   9     2 registers, unsigned 32-bit integer, high word first (uint32)
//   10    2 registers, signed 32-bit integer, low word first
//   11    2 registers, unsigned 32-bit integer, low word first
//   other 1 register, signed 16-bit
// Bytes within a register are high byte first, as Modbus sends them.
#include <cstdint>

namespace Gateway::Protocol::Modbus {

constexpr uint32_t IntegraInvertedSubType = 12;

namespace Format {
constexpr uint16_t Int16 = 0;
constexpr uint16_t Float = 1;
constexpr uint16_t Int32 = 2;
constexpr uint16_t FloatHighFirst = 3;
constexpr uint16_t FloatLowFirst = 4;
constexpr uint16_t FloatHighFirst5 = 5;
constexpr uint16_t FloatLowFirst6 = 6;
constexpr uint16_t UInt16 = 7;
constexpr uint16_t UInt32 = 9;
constexpr uint16_t Int32LowFirst = 10;
constexpr uint16_t UInt32LowFirst = 11;
// A set-point output without a format of its own: one 16-bit register whose
// range its scale gives (signed 16 bits without a scale, at most 0..65535).
constexpr uint16_t Register16ByScale = 0xFF;
} // namespace Format

// Bytes one value of the format takes in a response (4 or 2).
uint32_t ValueBytes(uint16_t format);
bool IsWideFormat(uint16_t format);
// A format whose values are integers (what a counter can be read in).
bool IsIntegerFormat(uint16_t format);
// A format the decoder knows by its code (not the int16 fallback).
bool IsKnownFormat(uint16_t format);
// Whether the format's two registers carry the low word first.
bool LowWordFirst(uint16_t format, uint32_t protocolSubType);

// Decodes one value from bytes (ValueBytes(format) of them, in the order
// received).
float DecodeValue(uint16_t format, uint32_t protocolSubType, const uint8_t* bytes);

// A counter reading as the integrated total it reaches the centres as. The
// total is a signed 32-bit number: an unsigned 32-bit reading beyond
// 2^31 - 1 has run past that range, as a counter rolls over: it is stored
// less 2^31 with the carry set. The other integer formats fit whole.
struct CounterReading {
    int32_t value = 0;
    bool carry = false;
};
// Only for integer formats (IsIntegerFormat).
CounterReading DecodeCounter(uint16_t format, const uint8_t* bytes);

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

// A set-point written into its register.
struct SetPointRegisters {
    enum Status { Ok, NotANumber, OutOfRange } status = Ok;
    double raw = 0.0;                  // the value in register units, before rounding
    double low = 0.0, high = 0.0;      // what the register may be given
    uint8_t bytes[4] = {};             // the register contents, in the order sent
    uint32_t registers = 1;            // 1 or 2
};

// The register contents of a set-point. A normalised set-point (-1..1) is
// taken through the output's raw range (scale) when it has one (either bound
// not 0), else through the signed 16-bit range (1.0 is 32767, -1.0 is
// -32768); a set-point in engineering units is the register value itself.
// Integer formats round half away from zero. The value must lie inside the
// raw range and inside what the format holds: otherwise OutOfRange, and
// nothing is to be written (never wrapped or clamped).
SetPointRegisters EncodeSetPoint(uint16_t format, uint32_t protocolSubType, float value, bool normalised,
                                 float scaleMin, float scaleMax);

} // namespace Gateway::Protocol::Modbus
