#pragma once
// One IEC 60870-5-103 application service data unit (ASDU) in a fixed byte
// buffer: built object by object for sending, read field by field when
// received. A plain value class with no allocation.
//
// Layout: type id (TI), variable structure qualifier (bits 0-6 object count;
// bit 7 set: every object carries its own function type and information
// number), cause of transmission (one byte), common address (1 or 2 bytes),
// then the information objects: FUN and INF (once when the objects share one
// address), the element, the time tag, the supplementary information (SIN).
//
// Reads never leave the valid bytes: a received ASDU whose object count
// claims more objects than its bytes hold is refused when it is declared
// (setFormat logs it) and then reports no objects; bytes beyond the valid
// length read as 0. Building refuses what would pass the send limit.
#include <cstdint>
#include <string>

class C103Data {
public:
    static constexpr uint32_t kBufferSize = 256;
    // The longest ASDU built: an FT1.2 frame carries 255 octets after its
    // length octets, of which the control octet and a one-octet link address
    // are not ASDU.
    static constexpr uint32_t kSendLimit = 253;

    C103Data() = default;

    // ---- Building ----

    // Starts a new ASDU: TI, qualifier (0x00 with a shared address, else
    // 0x80), cause, common address in commonAddressLength bytes (at most 2).
    void newMessage(uint8_t typeId, bool sharedAddress, uint8_t cause, uint32_t commonAddress,
                    uint32_t commonAddressLength);
    // Appends one object: FUN/INF (address, low byte first) when it is the
    // first object or the objects do not share one address; the value in the
    // element's bytes; the time tag; zero SIN bytes; then counts it. Refused
    // (false, nothing written, a warning) when it does not fit.
    bool addObject(uint16_t address, uint32_t value, int8_t year = 0, int8_t month = 0, int8_t day = 0,
                   int8_t hour = 0, int8_t minute = 0, int8_t second = 0, int16_t milliseconds = 0);
    // Appends the TI's time tag (7, 4 or 0 bytes); false when it does not fit.
    bool addObjectTime(int8_t year, int8_t month, int8_t day, int8_t hour, int8_t minute, int8_t second,
                       int16_t milliseconds);
    // Appends count bytes of value, low byte first (bytes beyond the fourth
    // are 0); refused (false, a warning) when they do not fit.
    bool appendBytes(uint32_t value, uint32_t count);
    void incObjectCount() { ++m_data[1]; }

    // ---- Holding ----

    void clear() { m_length = 0; }
    uint8_t* getData() { return m_data; }
    const uint8_t* getData() const { return m_data; }
    uint32_t getLength() const { return m_length; }
    // Declares length bytes written from outside (a received ASDU), capped at
    // getMaxLength. An object count the bytes do not hold logs a warning and
    // makes the ASDU report no objects.
    void setFormat(uint32_t length, uint32_t commonAddressLength);
    static constexpr uint32_t getMaxLength() { return kBufferSize - 1; }
    bool isWellFormed() const { return m_wellFormed; }

    // ---- Reading ----

    // The TI when accepted (1, 2, 3, 4, 6, 7, 8, 9, 20, 140, 205), else 0.
    int getMessageType() const;
    uint32_t getObjectCount() const;
    bool hasSharedObjectAddress() const;
    // The cause when accepted; else 0 with a warning (0 silently for an ASDU
    // shorter than 3 bytes).
    int getMessageCause() const;
    uint32_t getCommonAddress() const;
    uint32_t getObjectOffset(uint32_t index) const;
    // FUN + INF * 256, plus index * 2^24 when the objects share one address.
    uint32_t getObjectAddress(uint32_t index) const;
    uint32_t getObjectValue(uint32_t index) const;
    // Reads the object's time tag: 7, 4 or 0 bytes (fields not carried stay
    // -1). When invalid is given it is set from the tag's IV bit and when a
    // field lies outside its range (hour above 23, minute or second above 59,
    // day 0, month 0 or above 12, year above 99).
    int getObjectTime(uint32_t index, int8_t& year, int8_t& month, int8_t& day, int8_t& hour, int8_t& minute,
                      int8_t& second, int16_t& milliseconds, bool* invalid = nullptr) const;
    uint32_t getObjectSupplementaryInfo(uint32_t index) const;
    uint32_t getValueLength() const;
    uint32_t getTimeTagLength() const;
    uint32_t getSupplementaryInfoLength() const;
    // Every valid byte as two upper-case hex digits and a space.
    std::string toHexString() const;

private:
    uint32_t headerLength() const { return 3u + m_commonAddressLength; }
    uint32_t objectStride() const;
    uint32_t readNumber(uint32_t offset, uint32_t n) const;
    void writeNumber(uint32_t value, uint32_t n);
    uint32_t roomLeft() const { return m_length < kSendLimit ? kSendLimit - m_length : 0; }
    bool declaredObjectsFit() const;

    uint8_t m_data[kBufferSize] = {};
    uint32_t m_length = 0;
    uint32_t m_commonAddressLength = 0;
    bool m_wellFormed = true;
};
