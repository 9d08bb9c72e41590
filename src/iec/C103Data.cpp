/*
 * Builds IEC 60870-5-103 ASDUs and reads received ones by object index, both on the same kind of
 * fixed buffer. Sending starts with newMessage and goes on with addObject; receiving means filling
 * getData() and then calling setFormat, which checks the object count against the length before
 * the getters are used. No object size is stored: widths and offsets are derived afresh from the
 * type id and qualifier in the first two bytes. Building and reading share hasSharedObjectAddress,
 * so they agree on where addresses stand.
 */
#include "iec/C103Data.h"

#include <algorithm>

#include "iec/C101Data.h"
#include "iec/IecBytes.h"
#include "object/log/NErrorLogger.h"

namespace {

// Byte widths of an object's parts after its address. alwaysShared marks types whose objects share
// one address whatever bit 7 of the qualifier says.
struct Layout {
    uint8_t element;
    uint8_t timeTag;
    uint8_t sin;
    bool alwaysShared;
    bool accepted;
};

Layout LayoutOf(int type)
{
    switch (type) {
    case 1: return {1, 4, 1, false, true};
    case 2: return {5, 4, 1, false, true};
    case 3: return {2, 0, 0, true, true};
    case 4: return {8, 4, 0, false, true};
    case 6: return {0, 7, 0, false, true};
    case 7: return {1, 0, 0, false, true};
    case 8: return {1, 0, 0, false, true};
    case 9: return {2, 0, 0, true, true};
    case 20: return {2, 0, 0, false, true};
    case 140: return {2, 0, 0, true, true};
    case 205: return {4, 4, 0, false, true};
    default: return {0, 0, 0, false, false};
    }
}

bool CauseAccepted(int cause)
{
    // The whole byte is compared, with no flag bits masked off: 1 passes, 0x41 does not.
    switch (cause) {
    case 1: case 2: case 7: case 8: case 9: case 10: case 11: case 12: case 20: case 21: case 31:
        return true;
    default:
        return false;
    }
}

constexpr uint32_t kMax103ObjectCount = 127;

} // namespace

void C103Data::newMessage(uint8_t typeId, bool sharedAddress, uint8_t cause, uint32_t commonAddress,
                          uint32_t commonAddressLength)
{
    m_length = 0;
    m_wellFormed = true;
    m_commonAddressLength = std::min<uint32_t>(commonAddressLength, 2);
    m_data[m_length++] = typeId;
    m_data[m_length++] = sharedAddress ? 0x00 : 0x80;
    m_data[m_length++] = cause;
    writeNumber(commonAddress, m_commonAddressLength);
}

bool C103Data::addObject(uint16_t address, uint32_t value, int8_t year, int8_t month, int8_t day, int8_t hour,
                         int8_t minute, int8_t second, int16_t milliseconds)
{
    uint32_t count = m_length >= 2 ? (m_data[1] & 0x7F) : 0;
    bool withAddress = count == 0 || !hasSharedObjectAddress();
    uint32_t size = (withAddress ? 2 : 0) + getValueLength() + getTimeTagLength() + getSupplementaryInfoLength();
    // Everything is measured before the first write, so a refusal leaves the message unchanged and
    // addObjectTime cannot run out of room below. Type 1 takes 2 + 1 + 4 + 1 = 8 bytes, or 6 for
    // later objects under a shared address.
    if (m_length < 2 || count >= kMax103ObjectCount || size > roomLeft()) {
        NErrorLogger::logError("Warning: C103Data::addObject message full");
        return false;
    }
    if (withAddress)
        writeNumber(address, 2);
    // The value fills at most four bytes: the 5-byte element of type 2 and the 8-byte one of type
    // 4 end in zeros.
    writeNumber(value, getValueLength());
    addObjectTime(year, month, day, hour, minute, second, milliseconds);
    writeNumber(0, getSupplementaryInfoLength());
    incObjectCount();
    return true;
}

bool C103Data::addObjectTime(int8_t year, int8_t month, int8_t day, int8_t hour, int8_t minute, int8_t second,
                             int16_t milliseconds)
{
    uint32_t t = getTimeTagLength();
    if (t == 0)
        return true;
    if (t > roomLeft()) {
        NErrorLogger::logError("Warning: C103Data::addObjectTime message full");
        return false;
    }
    // A second and millisecond of -1 give -1001, which wraps to 64535; getObjectTime then reports
    // the tag as invalid, since the word is not below 60000.
    uint32_t word = static_cast<uint32_t>(second * 1000 + milliseconds) & 0xFFFF;
    writeNumber(word, 2);
    m_data[m_length++] = static_cast<uint8_t>(minute) & 0x3F;
    m_data[m_length++] = static_cast<uint8_t>(hour) & 0x1F;
    if (t == 7) {
        m_data[m_length++] = static_cast<uint8_t>(day) & 0x1F;
        m_data[m_length++] = static_cast<uint8_t>(month) & 0x0F;
        m_data[m_length++] = static_cast<uint8_t>(year) & 0x7F;
    }
    return true;
}

bool C103Data::appendBytes(uint32_t value, uint32_t count)
{
    if (count > roomLeft()) {
        NErrorLogger::logError("Warning: C103Data::appendBytes message full");
        return false;
    }
    writeNumber(value, count);
    return true;
}

void C103Data::setFormat(uint32_t length, uint32_t commonAddressLength)
{
    m_length = std::min(length, getMaxLength());
    m_commonAddressLength = std::min<uint32_t>(commonAddressLength, 2);
    // Reads the type id and qualifier from the buffer and uses both lengths set above, so the
    // received bytes must be in place before setFormat is called.
    m_wellFormed = declaredObjectsFit();
    if (!m_wellFormed)
        NErrorLogger::logError("Warning: C103Data::setFormat object count exceeds message length");
}

int C103Data::getMessageType() const
{
    if (m_length == 0)
        return 0;
    return LayoutOf(m_data[0]).accepted ? m_data[0] : 0;
}

uint32_t C103Data::getObjectCount() const
{
    if (m_length < 2 || !m_wellFormed)
        return 0;
    return m_data[1] & 0x7F;
}

bool C103Data::hasSharedObjectAddress() const
{
    if (m_length < 2)
        return false;
    return LayoutOf(getMessageType()).alwaysShared || (m_data[1] & 0x80) == 0;
}

int C103Data::getMessageCause() const
{
    if (m_length < 3)
        return 0;
    int cause = m_data[2];
    if (!CauseAccepted(cause)) {
        NErrorLogger::logError("Warning: C103Data::getMessageCause unknown message cause");
        return 0;
    }
    return cause;
}

uint32_t C103Data::getCommonAddress() const
{
    if (m_length < headerLength())
        return 0;
    return readNumber(3, m_commonAddressLength);
}

uint32_t C103Data::objectStride() const
{
    uint32_t s = getValueLength() + getTimeTagLength() + getSupplementaryInfoLength();
    return hasSharedObjectAddress() ? s : s + 2;
}

uint32_t C103Data::getObjectOffset(uint32_t index) const
{
    index = std::min<uint32_t>(index, kMax103ObjectCount + 1);
    // Points at the element, past the two address bytes. With a 4-byte header, type 1 puts object
    // 0 at 6 and object 1 at 12 under a shared address, or at 14 when its own address comes
    // between. The cap on the index keeps the product from overflowing.
    return headerLength() + 2 + index * objectStride();
}

uint32_t C103Data::getObjectAddress(uint32_t index) const
{
    // FUN 0x80 and INF 0x10 at index 2 give 0x02001080, so objects under one address stay distinct
    // for the caller.
    if (hasSharedObjectAddress())
        return readNumber(headerLength(), 2) + (index << 24);
    return readNumber(getObjectOffset(index) - 2, 2);
}

uint32_t C103Data::getObjectValue(uint32_t index) const
{
    // Longer elements, as in types 2 and 4, yield just their first four bytes; the rest can be
    // reached through getData and getObjectOffset.
    return readNumber(getObjectOffset(index), std::min<uint32_t>(getValueLength(), 4));
}

int C103Data::getObjectTime(uint32_t index, int8_t& year, int8_t& month, int8_t& day, int8_t& hour,
                            int8_t& minute, int8_t& second, int16_t& milliseconds, bool* invalid) const
{
    year = month = day = hour = minute = second = -1;
    milliseconds = -1;
    if (invalid)
        *invalid = false;
    uint32_t t = getTimeTagLength();
    if (t == 0)
        return 0;
    uint32_t at = getObjectOffset(index) + getValueLength();
    uint32_t word = readNumber(at, 2);
    uint8_t minuteByte = static_cast<uint8_t>(readNumber(at + 2, 1));
    second = static_cast<int8_t>(word / 1000);
    milliseconds = static_cast<int16_t>(word % 1000);
    minute = static_cast<int8_t>(minuteByte & 0x3F);
    hour = static_cast<int8_t>(readNumber(at + 3, 1) & 0x1F);
    // isTimeInRange skips fields equal to kNoField, so the date that a 4-byte tag lacks is not
    // judged.
    uint8_t y = C101Data::kNoField, mo = C101Data::kNoField, d = C101Data::kNoField;
    if (t == 7) {
        d = readNumber(at + 4, 1) & 0x1F;
        mo = readNumber(at + 5, 1) & 0x0F;
        y = readNumber(at + 6, 1) & 0x7F;
        day = static_cast<int8_t>(d);
        month = static_cast<int8_t>(mo);
        year = static_cast<int8_t>(y);
    }
    // The undivided word is checked, so 60000, read as second 60, is marked invalid.
    if (invalid)
        *invalid = (minuteByte & 0x80) != 0 ||
                   !C101Data::isTimeInRange(y, mo, d, static_cast<uint8_t>(hour), static_cast<uint8_t>(minute),
                                            static_cast<uint16_t>(word));
    return static_cast<int>(t);
}

uint32_t C103Data::getObjectSupplementaryInfo(uint32_t index) const
{
    if (getSupplementaryInfoLength() == 0)
        return 0;
    return readNumber(getObjectOffset(index) + getValueLength() + getTimeTagLength(), 1);
}

uint32_t C103Data::getValueLength() const
{
    return LayoutOf(getMessageType()).element;
}

uint32_t C103Data::getTimeTagLength() const
{
    return LayoutOf(getMessageType()).timeTag;
}

uint32_t C103Data::getSupplementaryInfoLength() const
{
    return LayoutOf(getMessageType()).sin;
}

std::string C103Data::toHexString() const
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(m_length * 3);
    for (uint32_t i = 0; i < m_length; ++i) {
        text += digits[m_data[i] >> 4];
        text += digits[m_data[i] & 0x0F];
        text += ' ';
    }
    return text;
}

uint32_t C103Data::readNumber(uint32_t offset, uint32_t n) const
{
    return IecBytes::Read(m_data, m_length, offset, n);
}

void C103Data::writeNumber(uint32_t value, uint32_t n)
{
    // Callers have checked the room; the capacity keeps the buffer whole
    // even if they have not.
    IecBytes::Append(m_data, m_length, kBufferSize, value, n);
}

bool C103Data::declaredObjectsFit() const
{
    if (m_length < 2)
        return true;
    uint32_t count = m_data[1] & 0x7F;
    if (count == 0)
        return true;
    uint32_t stride = objectStride();
    // Under a shared address the 2 address bytes count once; otherwise the stride includes them.
    // Three type 1 objects after a 4-byte header need 4 + 2 + 18 = 24 bytes, or 4 + 24 = 28 with
    // their own addresses. Surplus bytes are accepted.
    uint32_t need = headerLength() + (hasSharedObjectAddress() ? 2 + count * stride : count * stride);
    return need <= m_length;
}
