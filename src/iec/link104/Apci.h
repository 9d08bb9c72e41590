#pragma once
// The APCI of IEC 60870-5-104: start octet, length and the four control
// octets of the I, S and U formats, the 15-bit sequence numbers counted
// modulo 32768, and the link parameters k, w and the timeout T with the
// check that refuses values that would make the link unusable.
#include <cstddef>
#include <cstdint>
#include <string>

namespace Iec::Apci {

constexpr uint8_t kStart = 0x68;
constexpr uint32_t kHeaderLength = 6;
// The length octet counts the control field and the ASDU: at most 253, so an
// APDU is at most 255 octets with start and length, and an ASDU at most 249.
constexpr uint32_t kMaxLength = 253;
constexpr uint32_t kMaxAsdu = kMaxLength - 4;
constexpr uint16_t kSequenceModulo = 32768;

// U function codes.
constexpr uint8_t kStartDtAct = 0x07;
constexpr uint8_t kStartDtCon = 0x0B;
constexpr uint8_t kStopDtAct = 0x13;
constexpr uint8_t kStopDtCon = 0x23;
constexpr uint8_t kTestFrAct = 0x43;
constexpr uint8_t kTestFrCon = 0x83;

enum class Format { I, S, U };

inline Format FormatOf(uint8_t control0)
{
    if ((control0 & 0x01) == 0)
        return Format::I;
    return (control0 & 0x03) == 0x01 ? Format::S : Format::U;
}

// The whole length of the APDU that begins at bytes (start, length octet
// and what it counts), also where it goes on beyond the size bytes at hand;
// 0 when the bytes do not begin an APDU.
inline uint32_t FrameLength(const uint8_t* bytes, uint32_t size)
{
    if (size < 2 || bytes[0] != kStart)
        return 0;
    return 2u + bytes[1];
}

inline uint16_t Next(uint16_t n) { return static_cast<uint16_t>((n + 1) % kSequenceModulo); }
// (a - b) modulo 32768.
inline uint16_t Distance(uint16_t from, uint16_t to)
{
    return static_cast<uint16_t>((to + kSequenceModulo - from) % kSequenceModulo);
}
inline void PutSequence(uint8_t* out, uint16_t n)
{
    out[0] = static_cast<uint8_t>((n << 1) & 0xFF);
    out[1] = static_cast<uint8_t>((n >> 7) & 0xFF);
}
inline uint16_t GetSequence(uint8_t low, uint8_t high)
{
    return static_cast<uint16_t>(((high << 7) | (low >> 1)) & 0x7FFF);
}

// An acknowledgement N(R) is valid when it lies between the last one
// received and V(S), counted modulo 32768: it confirms frames that were sent
// and not yet confirmed, never frames not sent nor the past.
inline bool IsValidAck(uint16_t lastAck, uint16_t nr, uint16_t sendSequence)
{
    return Distance(lastAck, nr) <= Distance(lastAck, sendSequence);
}

// The six octets of a header into out.
void EncodeI(uint8_t* out, uint32_t asduLength, uint16_t ns, uint16_t nr);
void EncodeS(uint8_t* out, uint16_t nr);
void EncodeU(uint8_t* out, uint8_t function);

// "STARTDT_ACT" ... "TESTFR_CON", else "UFORMAT_UNKNOWN".
const char* UFormatName(uint8_t function);

// The link parameters: window k (frames sent and not yet confirmed), window
// w (frames received before an acknowledgement goes out) and T in seconds
// (t1, the wait for a confirmation; t2 = T / 2, the latest acknowledgement;
// t3 = T, the idle time before a test frame).
struct Parameters {
    uint32_t k = 100;
    uint32_t w = 1;
    uint32_t t = 20;
};
// The standard's values used in place of refused ones.
constexpr uint32_t kDefaultK = 12;
constexpr uint32_t kDefaultW = 8;
constexpr uint32_t kDefaultT = 20;
// The largest window: sequence numbers count modulo 32768.
constexpr uint32_t kMaxK = 32767;

// Checks the parameters: k from 1 to kMaxK, w from 1 to below k (w = 1 with
// k = 1), T from 1 s to 255 s. Each refused value is replaced (k and w by the
// standard's 12 and 8, or by k - 1 where 8 does not fit under k; T by 20)
// and one line per refusal is appended to the messages, which end empty
// when everything holds.
Parameters CheckParameters(Parameters requested, std::string& messages);

} // namespace Iec::Apci
