#pragma once
// FT1.2 frames of IEC 60870-5-101 and -103 serial links: the single
// character, the fixed-length frame and the variable-length frame, their
// control octet and checksum.
//
// The codec is pure: the encoders write into a buffer the caller gives and
// answer the length written (0 when it does not fit), and the scanner looks
// at the octets at the front of a receive ring through a peek function,
// never beyond the count it is given, and says what lies there: a complete
// frame, an octet that cannot start one (to be dropped), or too few octets
// to decide. Its decision never depends on what follows a complete frame,
// so the same frames are found however the octets arrive.
#include <cstddef>
#include <cstdint>

namespace Iec::Ft12 {

constexpr uint8_t kSingleAck = 0xE5;
constexpr uint8_t kFixedStart = 0x10;
constexpr uint8_t kVariableStart = 0x68;
constexpr uint8_t kEnd = 0x16;

// Control octet.
constexpr uint8_t kDir = 0x80;
constexpr uint8_t kPrm = 0x40;
constexpr uint8_t kFcb = 0x20;  // primary frames
constexpr uint8_t kAcd = 0x20;  // secondary frames
constexpr uint8_t kFcv = 0x10;  // primary frames
constexpr uint8_t kDfc = 0x10;  // secondary frames
constexpr uint8_t kFunctionMask = 0x0F;

// L is one octet: control octet, address octets and the ASDU.
constexpr uint32_t kMaxL = 255;
// The longest frame: 0x68 L L 0x68, L octets, CS, 0x16.
constexpr uint32_t kMaxFrame = kMaxL + 6;

// The broadcast address of a link-address length (1 or 2 octets).
inline uint32_t BroadcastAddress(uint32_t addressLength) { return addressLength == 2 ? 0xFFFF : 0xFF; }
// The longest ASDU a variable frame carries: 253 octets with a one-octet
// link address, 252 with a two-octet one.
inline uint32_t MaxAsdu(uint32_t addressLength) { return kMaxL - 1 - addressLength; }
inline uint32_t FixedLength(uint32_t addressLength) { return addressLength + 4; }

// Sum modulo 256.
uint8_t Checksum(const uint8_t* data, std::size_t count);

// 0x10, control, address (low octet first), CS, 0x16.
std::size_t EncodeFixed(uint8_t control, uint32_t address, uint32_t addressLength, uint8_t* out,
                        std::size_t capacity);
// 0x68 L L 0x68, control, address, ASDU, CS, 0x16. 0 when the ASDU is longer
// than the frame can carry or the buffer is too small.
std::size_t EncodeVariable(uint8_t control, uint32_t address, uint32_t addressLength, const uint8_t* asdu,
                           std::size_t asduLength, uint8_t* out, std::size_t capacity);

enum class Kind { Single, Fixed, Variable };

struct Frame {
    Kind kind = Kind::Single;
    uint32_t length = 0;       // octets of the whole frame
    uint8_t control = 0;       // fixed and variable frames
    uint32_t address = 0;      // fixed and variable frames
    uint32_t asduOffset = 0;   // variable frames: where the ASDU starts
    uint32_t asduLength = 0;   // variable frames: L - 1 - address length
};

enum class Scan {
    Incomplete,  // more octets are needed to decide
    Complete,    // a frame with a right checksum and end octet is at the front
    Invalid,     // the front octet starts no valid frame: drop it and look again
};

// Looks at the front of `available` octets, read with peek(offset) for
// offsets below `available` only. A variable frame whose L cannot hold the
// control octet and the address is invalid, like one with a wrong checksum.
template <class Peek>
Scan ScanFront(Peek&& peek, uint32_t available, uint32_t addressLength, Frame& frame)
{
    if (available == 0)
        return Scan::Incomplete;
    const uint8_t start = peek(0);
    if (start == kSingleAck) {
        frame = Frame{};
        frame.kind = Kind::Single;
        frame.length = 1;
        return Scan::Complete;
    }
    if (start == kFixedStart) {
        const uint32_t n = FixedLength(addressLength);
        if (available < n)
            return Scan::Incomplete;
        uint8_t sum = 0;
        for (uint32_t i = 1; i < n - 2; ++i)
            sum = static_cast<uint8_t>(sum + peek(i));
        if (peek(n - 2) != sum || peek(n - 1) != kEnd)
            return Scan::Invalid;
        frame = Frame{};
        frame.kind = Kind::Fixed;
        frame.length = n;
        frame.control = peek(1);
        for (uint32_t i = 0; i < addressLength; ++i)
            frame.address |= static_cast<uint32_t>(peek(2 + i)) << (8 * i);
        return Scan::Complete;
    }
    if (start == kVariableStart) {
        if (available < 4)
            return Scan::Incomplete;
        const uint32_t l = peek(1);
        if (peek(2) != l || peek(3) != kVariableStart || l < 1 + addressLength)
            return Scan::Invalid;
        const uint32_t n = l + 6;
        if (available < n)
            return Scan::Incomplete;
        uint8_t sum = 0;
        for (uint32_t i = 4; i < l + 4; ++i)
            sum = static_cast<uint8_t>(sum + peek(i));
        if (peek(l + 4) != sum || peek(l + 5) != kEnd)
            return Scan::Invalid;
        frame = Frame{};
        frame.kind = Kind::Variable;
        frame.length = n;
        frame.control = peek(4);
        for (uint32_t i = 0; i < addressLength; ++i)
            frame.address |= static_cast<uint32_t>(peek(5 + i)) << (8 * i);
        frame.asduOffset = 5 + addressLength;
        frame.asduLength = l - 1 - addressLength;
        return Scan::Complete;
    }
    return Scan::Invalid;
}

} // namespace Iec::Ft12
