/*
 * Builds outgoing ASDUs in a fixed byte buffer, copies and classifies them, and supplies the type
 * and cause tables that the header's inline readers index. newMessage comes first, since an
 * object's field widths are looked up from the type id in the first byte. addObject then appends
 * whole objects and raises the count in the second byte. Appends advance m_length and are measured
 * against m_sendLimit, which never exceeds the buffer. For a received message, filling the buffer
 * and calling setFormat take the place of newMessage.
 */
#include "iec/C101Data.h"

#include <algorithm>
#include <cstring>

#include "iec/IecBytes.h"
#include "object/log/NErrorLogger.h"

namespace {

struct TypeTable {
    C101Data::Widths widths[256];
    constexpr TypeTable() : widths()
    {
        for (auto& w : widths)
            w = C101Data::Widths{0, 1, 0, false};
        // Arguments after the type are the byte widths of value, quality and time tag. With a
        // value width of 0, as for type 1, addObject drops its value argument and only the quality
        // byte reaches the message.
        auto set = [this](int type, uint8_t v, uint8_t q, uint8_t t) { widths[type] = C101Data::Widths{v, q, t, true}; };
        set(1, 0, 1, 0);
        set(2, 0, 1, 3);
        set(3, 0, 1, 0);
        set(4, 0, 1, 3);
        set(5, 1, 1, 0);
        set(6, 1, 1, 3);
        set(9, 2, 1, 0);
        set(10, 2, 1, 3);
        set(11, 2, 1, 0);
        set(12, 2, 1, 3);
        set(13, 4, 1, 0);
        set(14, 4, 1, 3);
        set(15, 4, 1, 0);
        set(16, 4, 1, 3);
        set(30, 0, 1, 7);
        set(31, 0, 1, 7);
        set(32, 1, 1, 7);
        set(34, 2, 1, 7);
        set(35, 2, 1, 7);
        set(36, 4, 1, 7);
        set(37, 4, 1, 7);
        set(45, 0, 1, 0);
        set(46, 0, 1, 0);
        set(47, 0, 1, 0);
        set(48, 2, 1, 0);
        set(49, 2, 1, 0);
        set(50, 4, 1, 0);
        set(58, 0, 1, 7);
        set(59, 0, 1, 7);
        set(60, 0, 1, 7);
        set(70, 1, 0, 0);
        set(100, 1, 0, 0);
        set(103, 0, 0, 7);
        set(105, 1, 0, 0);
        set(107, 2, 0, 7);
        set(110, 2, 1, 0);
        set(128, 4, 1, 0);
    }
};

constexpr TypeTable kTypes;

// Causes of transmission known as a whole byte: every cause the standard
// defines (1 to 13, 20 to 41, 44 to 47), each also with its P/N bit, its test
// bit or both. The reserved values 14 to 19, 42, 43 and the private range
// are not known; the setup transfer's private cause 96 is 32 with P/N.
struct CauseTable {
    bool accepted[256];
    constexpr CauseTable() : accepted()
    {
        for (int c = 1; c <= 47; ++c) {
            if ((c >= 14 && c <= 19) || c == 42 || c == 43)
                continue;
            // Cause 20 (0x14) thus fills entries 0x14, 0x54, 0x94 and 0xD4, so a lookup needs no
            // masking.
            for (int flags : {0x00, 0x40, 0x80, 0xC0})
                accepted[c | flags] = true;
        }
    }
};

constexpr CauseTable kCauses;

// The count has seven bits; one more increment at 127 would carry into the SQ bit above it.
constexpr uint32_t kMaxObjectCount = 127;

} // namespace

const C101Data::Widths* const C101Data::kWidths = kTypes.widths;
const bool* const C101Data::kCauseAccepted = kCauses.accepted;

void C101Data::newMessage(uint8_t typeId, bool sequence, uint8_t originatorAddressLength, uint8_t cause,
                          uint32_t commonAddress, uint32_t commonAddressLength, int32_t objectAddressLength,
                          uint8_t originatorAddress)
{
    m_length = 0;
    m_wellFormed = true;
    m_originatorAddressLength = originatorAddressLength ? 1 : 0;
    m_commonAddressLength = std::min<uint32_t>(commonAddressLength, 2);
    m_objectAddressLength = std::clamp<int32_t>(objectAddressLength, 0, 3);
    m_data[m_length++] = typeId;
    m_data[m_length++] = sequence ? 0x80 : 0x00;
    m_data[m_length++] = cause;
    if (m_originatorAddressLength)
        m_data[m_length++] = originatorAddress;
    writeNumber(commonAddress, m_commonAddressLength);
    // Needs the type id already stored, as elementLength looks it up through m_data[0]. Type 36
    // with 3 address bytes gives 4 + 1 + 7 + 3 = 15 per object, or 12 in a sequence, where only
    // the first object has an address.
    m_objectSize = elementLength() + (sequence ? 0 : objectAddressBytes());
}

void C101Data::copyFormatTo(C101Data& target) const
{
    target.m_length = 0;
    target.m_wellFormed = true;
    target.m_originatorAddressLength = m_originatorAddressLength;
    target.m_commonAddressLength = m_commonAddressLength;
    target.m_objectAddressLength = m_objectAddressLength;
    target.m_sendLimit = m_sendLimit;
}

// The address lengths are not copied, so the target needs the same format for the bytes to decode
// alike. clone calls copyFormatTo first because that call resets the length and the well-formed
// flag set here.
void C101Data::copyDataFrom(const C101Data& source)
{
    std::copy(source.m_data, source.m_data + source.m_length, m_data);
    m_length = source.m_length;
    m_wellFormed = source.m_wellFormed;
}

C101Data* C101Data::clone() const
{
    auto* copy = new C101Data();
    copyFormatTo(*copy);
    copy->copyDataFrom(*this);
    return copy;
}

void C101Data::setSendLimit(uint32_t limit)
{
    // addObjectTime checks only roomLeft before it stores bytes directly, so this cap is what
    // keeps those stores inside the buffer.
    m_sendLimit = std::min(limit, kBufferSize);
}

uint8_t C101Data::getOriginatorAddress() const
{
    return m_originatorAddressLength && m_length >= 4 ? m_data[3] : 0;
}

bool C101Data::hasShortTimeTag() const
{
    switch (getRawMessageType()) {
    case 2: case 4: case 6: case 10: case 12: case 14: case 16:
        return true;
    default:
        return false;
    }
}

bool C101Data::isEventMessage() const
{
    uint8_t type = getRawMessageType();
    if (type == C_IC_NA_1 || type == C_CS_NA_1)
        return false;
    // Answers to a station or group interrogation (causes 20 to 36) belong
    // to the connection that asked, as the interrogation does.
    return !(m_length >= 3 && m_data[2] >= 20 && m_data[2] <= 36);
}

bool C101Data::isClass1Message() const
{
    if (m_length == 0)
        return false;
    uint8_t type = m_data[0];
    return (type >= 1 && type <= 4) || type == 30 || type == 31 || (type >= 45 && type <= 50) ||
           (type >= 58 && type <= 60) || type == 70 || type == 100 || type == 103 || type == 105 || type == 128;
}

bool C101Data::addObject(uint32_t objectAddress, uint32_t value, uint32_t quality, uint8_t year, uint8_t month,
                         uint8_t day, uint8_t hour, uint8_t minute, uint8_t second, uint16_t millisecond,
                         bool invalid, bool summer)
{
    uint32_t count = m_length >= 2 ? (m_data[1] & 0x7F) : 0;
    bool withAddress = count == 0 || !isSequence();
    uint32_t size = elementLength() + (withAddress ? objectAddressBytes() : 0);
    // The whole object is measured before the first byte is written, so a refusal leaves the
    // message intact and the result of addObjectTime below can be ignored. In a sequence of type
    // 13 with 3 address bytes the first object takes 8 bytes and later ones 5.
    if (m_length < 2 || count >= kMaxObjectCount || size > roomLeft()) {
        NErrorLogger::logError("Warning: C101Data::addObject message full");
        return false;
    }
    if (withAddress)
        writeNumber(objectAddress, objectAddressBytes());
    writeNumber(value, getValueLength());
    writeNumber(quality, getQualityLength());
    addObjectTime(year, month, day, hour, minute, second, millisecond, invalid, summer);
    incObjectCount();
    return true;
}

bool C101Data::addObjectTime(uint8_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute,
                             uint8_t second, uint16_t millisecond, bool invalid, bool summer)
{
    uint32_t t = getTimeTagLength();
    if (t == 0)
        return true;
    if (t > roomLeft()) {
        NErrorLogger::logError("Warning: C101Data::addObjectTime message full");
        return false;
    }
    // The second is taken as a signed byte, as the fields come from signed
    // time parts.
    int32_t word = static_cast<int8_t>(second) * 1000 + millisecond;
    // 59 s and 999 ms give 59999 (0xEA5F), stored as 5F EA. A second of kNoField counts as -1, so
    // with 0 ms the word wraps to 64536, which the reader flags as invalid because it is not below
    // 60000.
    writeNumber(static_cast<uint32_t>(word) & 0xFFFF, 2);
    m_data[m_length++] = static_cast<uint8_t>((minute & 0x3F) | (invalid ? 0x80 : 0));
    if (t == 7) {
        m_data[m_length++] = static_cast<uint8_t>((hour & 0x1F) | (summer ? 0x80 : 0));
        m_data[m_length++] = day & 0x1F;
        m_data[m_length++] = month & 0x0F;
        m_data[m_length++] = year & 0x7F;
    }
    return true;
}

bool C101Data::appendBytes(uint32_t value, uint32_t count)
{
    if (count > 4 || count > roomLeft()) {
        NErrorLogger::logError("Warning: C101Data::appendBytes message full");
        return false;
    }
    writeNumber(value, count);
    return true;
}

// Slow path of readNumber for a range that passes the valid length. The limit is m_length and not
// the buffer size, so bytes left from a longer earlier message do not show up.
uint32_t C101Data::readNumberBounded(uint32_t offset, uint32_t n) const
{
    return IecBytes::Read(m_data, m_length, offset, n);
}

void C101Data::writeNumber(uint32_t value, uint32_t n)
{
    // Callers have checked the room; the capacity keeps the buffer whole
    // even if they have not.
    IecBytes::Append(m_data, m_length, kBufferSize, value, n);
}

uint32_t C101Data::objectsLeft() const
{
    const uint32_t count = getObjectCount();
    // The object size is 0 until newMessage sets it, as in a fresh clone, and would otherwise be a
    // zero divisor below.
    if (m_objectSize == 0 || m_length < 2 || count >= kMaxObjectCount)
        return 0;
    // With 243 bytes left, 8-byte objects and a count of 0 this gives 30.
    return std::min(roomLeft() / m_objectSize, kMaxObjectCount - count);
}
