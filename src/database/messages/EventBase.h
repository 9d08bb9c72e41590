#pragma once
// Messages between protocols and the core travel as byte images of a fixed
// layout together with their event code and their length. Every message class
// is a plain, trivially copyable structure of bytes: copying its image copies
// the whole message, and every field sits at the same offset on any platform.
//
// An image begins with a 4-byte class word. It tells the message class inside
// this process (the direction and the code the class answers); receivers go by
// the code that travels with the image and never read the class word.
#include <cstdint>
#include <cstring>

namespace protocol {
namespace Event {

// Little-endian field access at fixed offsets of an image.
namespace Bytes {
inline std::uint16_t LoadU16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline void StoreU16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline std::uint32_t LoadU32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8)
        | (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void StoreU32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline std::int32_t LoadI32(const std::uint8_t* p)
{
    return static_cast<std::int32_t>(LoadU32(p));
}
inline void StoreI32(std::uint8_t* p, std::int32_t v)
{
    StoreU32(p, static_cast<std::uint32_t>(v));
}
inline float LoadF32(const std::uint8_t* p)
{
    const std::uint32_t bits = LoadU32(p);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}
inline void StoreF32(std::uint8_t* p, float v)
{
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    StoreU32(p, bits);
}
inline bool Bit(std::uint8_t flags, unsigned bit)
{
    return ((flags >> bit) & 1u) != 0;
}
inline std::uint8_t Mask(bool on, unsigned bit)
{
    return static_cast<std::uint8_t>(on ? (1u << bit) : 0u);
}
} // namespace Bytes

// Class words. The low 16 bits hold the code the class answers, bit 16 the
// direction.
constexpr std::uint32_t kProtToCoreClass = 0x00000000u;
constexpr std::uint32_t kCoreToProtClass = 0x00010000u;

// Base of every message class. It holds no data: the derived class's first
// member is the class word, so the image starts at the object's address.
// Nothing here is virtual, so an image may be copied byte for byte.
class Base
{
public:
    // The code the message's class answers (not necessarily the code the
    // image travels with: a current-state answer travels as 600 in a class
    // that answers 1000).
    std::uint32_t getEventCode() const;
    // The class's constant name, "" for an image of no known class.
    const char* getEventName() const;

    // The image: the object's bytes from its class word on.
    const std::uint8_t* image() const { return reinterpret_cast<const std::uint8_t*>(this); }
    std::uint8_t* image() { return reinterpret_cast<std::uint8_t*>(this); }

protected:
    Base() = default;
};

// Name of the class whose class word is given, "" when there is none.
const char* EventNameOfClass(std::uint32_t classWord);

// Flag bits of the input flag bytes (bit numbers).
namespace DigitalInputBit {
constexpr unsigned NT = 2, INV = 3, SN = 4, SPONTANEOUS = 5, INTERROGATED = 6;
}
namespace AnalogInputBit {
constexpr unsigned NORM = 0, OVF = 1, STEP = 2, NT = 3, INV = 4, SPONTANEOUS = 5, INTERROGATED = 6;
}
namespace CounterInputBit {
constexpr unsigned INV = 0, NT = 1, OVF = 2, ADJ = 3, SPONTANEOUS = 4, INTERROGATED = 5;
}
// Digital output command flag byte. A command from a slave protocol carries
// the internal select in bit 4 and the qualifier in bits 5-6; a command handed
// to the executing protocol carries the qualifier in bits 4-5.
namespace CommandBit {
constexpr unsigned SELECT = 2, ACTIVATION = 3, INTERNAL_SELECT = 4, QUALIFIER_IN = 5, QUALIFIER_OUT = 4;
}
namespace ResponseBit {
constexpr unsigned SELECT = 2, NEGATIVE = 3, EXECUTION_DONE = 4, ACTIVATION = 5;
}

// Response types of the database's output response records.
enum EResponseType
{
    RESPONSE_SELECT_OK = 0,
    RESPONSE_SELECT_NACK = 1,
    RESPONSE_EXEC_OK = 2,
    RESPONSE_EXEC_NACK = 3,
    RESPONSE_EXEC_DONE_OK = 4,
    RESPONSE_EXEC_DONE_NACK = 5,
};

// Bits 2 to 4 (select, negative, execution done) of a response flag byte for
// a response type; false for a type outside 0 to 5 (bits is then left alone).
bool ResponseBitsFromType(std::int32_t responseType, std::uint8_t& bits);
// The response type that bits 2 to 4 of a response flag byte stand for.
std::int32_t ResponseTypeFromFlags(std::uint8_t flags);

// Command types of the database's output command records.
enum ECommandType
{
    COMMAND_SELECT = 0,
    COMMAND_INTERNAL_SELECT = 1,
    COMMAND_EXECUTE = 2,
};

namespace Layout {
// A 32-bit word whose first byte is a flag byte; the other three stay zero.
struct FlagWord
{
    std::uint8_t bytes[4];
};
} // namespace Layout

} // namespace Event
} // namespace protocol
