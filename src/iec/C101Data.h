#pragma once
// One application service data unit (ASDU) of IEC 60870-5-101 and -104 as raw
// bytes, with the lengths of its three configurable address fields. Decodes
// the header and each information object of a received ASDU and builds the
// ASDUs to send. A plain value class: copying copies every field, nothing is
// allocated, no logger but NErrorLogger is used.
//
// Layout (o = originator address length 0/1, c = common address length 1/2,
// a = object address length 1..3): type id, variable structure qualifier (bit 7
// SQ, bits 0-6 object count), cause byte, originator address, common address,
// information objects. Every multi-byte number is little-endian.
//
// Reads are bounded by the valid length: a received ASDU whose object count
// claims more objects than its bytes hold is refused as a whole when it is
// declared (setFormat logs it) and then reports no objects; every byte read
// beyond the valid length reads as 0.
#include <cstdint>
#include <cstring>

class C101Data {
public:
    // The accepted type identifications; the value is the type id.
    enum EMessageType : uint8_t {
        M_SP_NA_1 = 1,
        M_SP_TA_1 = 2,
        M_DP_NA_1 = 3,
        M_DP_TA_1 = 4,
        M_ST_NA_1 = 5,
        M_ST_TA_1 = 6,
        M_ME_NA_1 = 9,
        M_ME_TA_1 = 10,
        M_ME_NB_1 = 11,
        M_ME_TB_1 = 12,
        M_ME_NC_1 = 13,
        M_ME_TC_1 = 14,
        M_IT_NA_1 = 15,
        M_IT_TA_1 = 16,
        M_SP_TB_1 = 30,
        M_DP_TB_1 = 31,
        M_ST_TB_1 = 32,
        M_ME_TD_1 = 34,
        M_ME_TE_1 = 35,
        M_ME_TF_1 = 36,
        M_IT_TB_1 = 37,
        C_SC_NA_1 = 45,
        C_DC_NA_1 = 46,
        C_RC_NA_1 = 47,
        C_SE_NA_1 = 48,
        C_SE_NB_1 = 49,
        C_SE_NC_1 = 50,
        C_SC_TA_1 = 58,
        C_DC_TA_1 = 59,
        C_RC_TA_1 = 60,
        M_EI_NA_1 = 70,
        C_IC_NA_1 = 100,
        C_CS_NA_1 = 103,
        C_RP_NA_1 = 105,
        C_TS_TA_1 = 107,
        P_ME_NA_1 = 110,
        P_REDIRECT = 128,  // private range: redirection command
    };

    // Size of the byte buffer, and the longest ASDU a built message reaches
    // by default (an FT1.2 frame carries it with any link address length).
    static constexpr uint32_t kBufferSize = 252;
    static constexpr uint32_t kDefaultSendLimit = 251;
    // The longest ASDU a 104 APDU carries (its length octet counts at most
    // 253 = 4 control octets + 249).
    static constexpr uint32_t kMaxAsdu104 = 249;
    // "Not carried by the tag" in the outputs of getObjectTime.
    static constexpr uint8_t kNoField = 0xFF;
    static constexpr uint16_t kNoMillisecond = 0xFFFF;

    // Widths (value, quality, time tag) of each type id; a type that is not
    // accepted reads as 0, 1, 0.
    struct Widths {
        uint8_t value;
        uint8_t quality;
        uint8_t timeTag;
        bool accepted;
    };

    C101Data() = default;

    // ---- Header and format ----

    // Starts a message to send: length 0, the three lengths, type id, the
    // qualifier (0x80 with sequence), the cause byte as given, the originator
    // address (when originatorAddressLength is 1) and the common address.
    void newMessage(uint8_t typeId, bool sequence, uint8_t originatorAddressLength, uint8_t cause,
                    uint32_t commonAddress, uint32_t commonAddressLength, int32_t objectAddressLength,
                    uint8_t originatorAddress = 0);
    // Declares length bytes written into getData() from outside (a received
    // ASDU). The length is capped at the buffer. An object count that the
    // bytes do not hold makes the message report no objects (isWellFormed
    // false): the peer's mistake, the receiver's to report.
    void setFormat(uint32_t length, uint8_t originatorAddressLength, uint32_t commonAddressLength,
                   int32_t objectAddressLength)
    {
        m_length = length < kBufferSize ? length : kBufferSize;
        m_originatorAddressLength = originatorAddressLength ? 1 : 0;
        m_commonAddressLength = commonAddressLength < 2 ? commonAddressLength : 2;
        m_objectAddressLength = objectAddressLength < 0 ? 0 : objectAddressLength > 3 ? 3 : objectAddressLength;
        m_wellFormed = declaredObjectsFit();
    }
    // The target gets length 0 and this message's lengths and send limit.
    void copyFormatTo(C101Data& target) const;
    // Copies the source's valid bytes and its length.
    void copyDataFrom(const C101Data& source);
    // A new message with these lengths and bytes (object size and next object
    // index 0). The caller owns it.
    C101Data* clone() const;

    void clear() { m_length = 0; }
    uint8_t* getData() { return m_data; }
    const uint8_t* getData() const { return m_data; }
    uint32_t getLength() const { return m_length; }
    static constexpr uint32_t getMaxLength() { return kBufferSize; }
    uint8_t getOriginatorAddressLength() const { return m_originatorAddressLength; }
    uint32_t getCommonAddressLength() const { return m_commonAddressLength; }
    int32_t getObjectAddressLength() const { return m_objectAddressLength; }

    // The longest message the builder makes (at most the buffer size); set
    // to kMaxAsdu104 for a 104 link. Kept by newMessage and copyFormatTo.
    void setSendLimit(uint32_t limit);
    uint32_t getSendLimit() const { return m_sendLimit; }

    uint8_t getRawMessageType() const { return m_length > 0 ? m_data[0] : 0; }
    // The type id when it is accepted, else 0.
    uint8_t getMessageType() const
    {
        const uint8_t type = getRawMessageType();
        return kWidths[type].accepted ? type : 0;
    }
    // The object count: from the qualifier; 0 for a message shorter than 2
    // bytes and for a received message whose bytes do not hold that many
    // objects.
    uint32_t getObjectCount() const { return m_length < 2 || !m_wellFormed ? 0 : (m_data[1] & 0x7Fu); }
    bool isSequence() const { return m_length >= 2 && (m_data[1] & 0x80) != 0; }
    // True unless setFormat found the object count overstating the bytes.
    bool isWellFormed() const { return m_wellFormed; }
    void incObjectCount() { ++m_data[1]; }
    // The cause byte when accepted; else 0 (also for a message shorter than
    // 3 bytes). A peer's cause that is refused is the receiver's to report
    // (isCauseAccepted).
    uint8_t getMessageCause() const
    {
        if (m_length < 3)
            return 0;
        return kCauseAccepted[m_data[2]] ? m_data[2] : 0;
    }
    bool isCauseAccepted() const { return m_length < 3 || kCauseAccepted[m_data[2]]; }
    uint8_t getOriginatorAddress() const;
    uint32_t getCommonAddress() const
    {
        return m_length < headerLength() ? 0 : readNumber(3 + m_originatorAddressLength, m_commonAddressLength);
    }

    // Widths of the current type's value, quality and time tag (0, 1, 0 for
    // a type id that is not accepted).
    uint32_t getValueLength() const { return kWidths[getRawMessageType()].value; }
    uint32_t getQualityLength() const { return kWidths[getRawMessageType()].quality; }
    uint32_t getTimeTagLength() const { return kWidths[getRawMessageType()].timeTag; }
    bool hasShortTimeTag() const;
    // False for interrogation and clock synchronisation commands and for
    // the causes of interrogation answers (20 to 36); the link layer keeps
    // such ASDUs out of its retransmission.
    bool isEventMessage() const;
    bool isClass1Message() const;

    // ---- Objects of a received message ----

    uint32_t getObjectOffset(uint32_t index) const
    {
        const uint32_t a = objectAddressBytes();
        const uint32_t e = elementLength();
        // Past the 7-bit count every object lies beyond the buffer anyway;
        // the cap keeps the product far from overflowing.
        index = index < 128 ? index : 128;
        return headerLength() + a + index * (isSequence() ? e : e + a);
    }
    uint32_t getObjectAddress(uint32_t index) const
    {
        const uint32_t a = objectAddressBytes();
        if (isSequence())
            return readNumber(headerLength(), a) + index;
        return readNumber(getObjectOffset(index) - a, a);
    }
    uint32_t getObjectValue(uint32_t index) const { return readNumber(getObjectOffset(index), getValueLength()); }
    uint32_t getObjectQuality(uint32_t index) const
    {
        return readNumber(getObjectOffset(index) + getValueLength(), getQualityLength());
    }
    // Reads the object's time tag: 7 (CP56), 3 (CP24, year to hour stay
    // kNoField) or 0 (no tag; every output stays unset). invalid is the IV
    // bit, and also set when a field lies outside its range (hour above 23,
    // minute or second above 59, day 0, month 0 or above 12, year above 99).
    // summer, when given, is the summer-time bit (SU) of a CP56 tag.
    int getObjectTime(uint32_t index, uint8_t& year, uint8_t& month, uint8_t& day, uint8_t& hour,
                      uint8_t& minute, uint8_t& second, uint16_t& millisecond, bool& invalid,
                      bool* summer = nullptr) const
    {
        year = month = day = hour = minute = second = kNoField;
        millisecond = kNoMillisecond;
        invalid = false;
        if (summer != nullptr)
            *summer = false;
        if (getTimeTagLength() == 0)
            return 0;
        return readObjectTime(index, year, month, day, hour, minute, second, millisecond, invalid, summer);
    }

    // True when the fields form a time of day and date within their ranges
    // (fields equal to kNoField are not checked; millisecondWord is
    // second * 1000 + millisecond as the tag carries it).
    static bool isTimeInRange(uint8_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute,
                              uint16_t millisecondWord)
    {
        return millisecondWord < 60000 && (minute == kNoField || minute < 60) && (hour == kNoField || hour < 24) &&
               (day == kNoField || (day >= 1 && day <= 31)) && (month == kNoField || (month >= 1 && month <= 12)) &&
               (year == kNoField || year <= 99);
    }

    // ---- Building ----

    // One more object of the current type fits within the send limit.
    bool hasRoomForObject() const { return m_objectSize <= roomLeft(); }
    // How many more objects of the current type fit: within the send limit
    // and the count of 127.
    uint32_t objectsLeft() const;
    // Appends one object (address when it is the first or SQ = 0, value,
    // quality, time tag) and counts it. Refused (false, nothing written, a
    // warning) when it does not fit or the count would pass 127.
    bool addObject(uint32_t objectAddress, uint32_t value, uint32_t quality, uint8_t year = 0, uint8_t month = 0,
                   uint8_t day = 0, uint8_t hour = 0, uint8_t minute = 0, uint8_t second = 0,
                   uint16_t millisecond = 0, bool invalid = false, bool summer = false);
    // Appends the type's time tag (7, 3 or 0 bytes). false when it does not fit.
    // summer sets the summer-time bit (SU) of a CP56 tag: the local time it
    // carries is summer time, which tells the repeated hour of the change
    // back to standard time from the hour before it.
    bool addObjectTime(uint8_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second,
                       uint16_t millisecond, bool invalid, bool summer = false);
    // Appends the count least significant bytes of value. Refused (false,
    // nothing written, a warning) when they do not fit.
    bool appendBytes(uint32_t value, uint32_t count);

    void SetNextObjectIndex(uint32_t index) { m_nextObjectIndex = index; }
    uint32_t GetNextObjectIndex() const { return m_nextObjectIndex; }
    uint32_t getObjectSize() const { return m_objectSize; }

private:
    static const Widths* const kWidths;       // 256 entries
    static const bool* const kCauseAccepted;  // 256 entries

    uint32_t headerLength() const { return 3u + m_originatorAddressLength + m_commonAddressLength; }
    uint32_t elementLength() const { return getValueLength() + getQualityLength() + getTimeTagLength(); }
    uint32_t roomLeft() const { return m_length < m_sendLimit ? m_sendLimit - m_length : 0; }
    uint32_t objectAddressBytes() const { return static_cast<uint32_t>(m_objectAddressLength); }
    // Little-endian number of n (at most 4) bytes from offset; bytes beyond
    // the valid length read as 0.
    uint32_t readNumber(uint32_t offset, uint32_t n) const
    {
        if (offset <= m_length && n <= m_length - offset) {
            const uint8_t* p = m_data + offset;
            switch (n) {
            case 0: return 0;
            case 1: return p[0];
            case 2: return p[0] | static_cast<uint32_t>(p[1]) << 8;
            case 3: return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
            default:
                return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
                       static_cast<uint32_t>(p[3]) << 24;
            }
        }
        return readNumberBounded(offset, n);
    }
    uint32_t readNumberBounded(uint32_t offset, uint32_t n) const;
    int readObjectTime(uint32_t index, uint8_t& year, uint8_t& month, uint8_t& day, uint8_t& hour, uint8_t& minute,
                       uint8_t& second, uint16_t& millisecond, bool& invalid, bool* summer) const
    {
        const uint32_t t = getTimeTagLength();
        const uint32_t at = getObjectOffset(index) + getValueLength() + getQualityLength();
        uint8_t tag[7] = {};
        if (at <= m_length && t <= m_length - at)
            std::memcpy(tag, m_data + at, t);
        else
            for (uint32_t i = 0; i < t; ++i)
                tag[i] = static_cast<uint8_t>(readNumberBounded(at + i, 1));
        const uint32_t word = tag[0] | static_cast<uint32_t>(tag[1]) << 8;
        second = static_cast<uint8_t>(word / 1000);
        millisecond = static_cast<uint16_t>(word % 1000);
        minute = tag[2] & 0x3F;
        invalid = (tag[2] & 0x80) != 0;
        if (t == 7) {
            hour = tag[3] & 0x1F;
            if (summer != nullptr)
                *summer = (tag[3] & 0x80) != 0;
            day = tag[4] & 0x1F;
            month = tag[5] & 0x0F;
            year = tag[6] & 0x7F;
        }
        if (!isTimeInRange(year, month, day, hour, minute, static_cast<uint16_t>(word)))
            invalid = true;
        return static_cast<int>(t);
    }
    void writeNumber(uint32_t value, uint32_t n);
    bool declaredObjectsFit() const
    {
        const uint32_t count = m_length >= 2 ? (m_data[1] & 0x7Fu) : 0;
        if (count == 0)
            return true;
        const uint32_t a = objectAddressBytes();
        const uint32_t e = elementLength();
        return headerLength() + (isSequence() ? a + count * e : count * (a + e)) <= m_length;
    }

    uint8_t m_data[kBufferSize] = {};
    uint32_t m_length = 0;
    uint32_t m_commonAddressLength = 0;
    int32_t m_objectAddressLength = 0;
    uint8_t m_originatorAddressLength = 0;
    uint32_t m_objectSize = 0;
    uint32_t m_nextObjectIndex = 0;
    uint32_t m_sendLimit = kDefaultSendLimit;
    bool m_wellFormed = true;
};
