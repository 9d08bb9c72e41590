#pragma once
// The layouts that the message classes of both directions share. Each layout
// holds all data members of its message (the class word first), so every
// message class is standard-layout and trivially copyable, and its image is
// exactly its object's bytes.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "database/messages/EventBase.h"
#include "database/messages/Timetag.h"

namespace protocol {
namespace Event {

// Copies an image of exactly sizeof(T) bytes into a message object; false
// (and the object untouched) when the length does not fit the class.
template <class T>
bool ReadImage(const void* data, std::uint32_t length, T& message)
{
    static_assert(std::is_trivially_copyable<T>::value, "messages are plain bytes");
    if (data == nullptr || length != sizeof(T))
        return false;
    std::memcpy(static_cast<void*>(&message), data, sizeof(T));
    return true;
}

namespace Layout {

// Class word only (4 bytes).
template <std::uint32_t ClassWord>
class Header : public Base
{
public:
    Header() : m_classWord{} { Bytes::StoreU32(m_classWord, ClassWord); }

private:
    std::uint8_t m_classWord[4];
};

// Class word and one byte at offset 4, three unused bytes behind it (8 bytes).
template <std::uint32_t ClassWord>
class HeaderByte : public Base
{
public:
    HeaderByte() : m_classWord{}, m_byte{} { Bytes::StoreU32(m_classWord, ClassWord); }

protected:
    std::uint8_t getByte() const { return m_byte[0]; }
    void setByte(std::uint8_t v) { m_byte[0] = v; }

private:
    std::uint8_t m_classWord[4];
    std::uint8_t m_byte[4];
};

// Class word and one u32 at offset 4 (8 bytes).
template <std::uint32_t ClassWord>
class HeaderWord : public Base
{
public:
    HeaderWord() : m_classWord{}, m_word{} { Bytes::StoreU32(m_classWord, ClassWord); }

protected:
    std::uint32_t getWord() const { return Bytes::LoadU32(m_word); }
    void setWord(std::uint32_t v) { Bytes::StoreU32(m_word, v); }

private:
    std::uint8_t m_classWord[4];
    std::uint8_t m_word[4];
};

// Class word and two u32 at offsets 4 and 8 (12 bytes).
template <std::uint32_t ClassWord>
class TwoWords : public Base
{
public:
    TwoWords() : m_classWord{}, m_first{}, m_second{} { Bytes::StoreU32(m_classWord, ClassWord); }

protected:
    std::uint32_t getFirst() const { return Bytes::LoadU32(m_first); }
    void setFirst(std::uint32_t v) { Bytes::StoreU32(m_first, v); }
    std::uint32_t getSecond() const { return Bytes::LoadU32(m_second); }
    void setSecond(std::uint32_t v) { Bytes::StoreU32(m_second, v); }

private:
    std::uint8_t m_classWord[4];
    std::uint8_t m_first[4];
    std::uint8_t m_second[4];
};

// Class word, u32 object index at 4, flag byte at 8 (12 bytes).
template <std::uint32_t ClassWord>
class IndexFlags : public Base
{
public:
    IndexFlags() : m_classWord{}, m_index{}, m_flags{} { Bytes::StoreU32(m_classWord, ClassWord); }

    std::uint32_t getIndex() const { return Bytes::LoadU32(m_index); }
    void setIndex(std::uint32_t index) { Bytes::StoreU32(m_index, index); }
    std::uint8_t getFlags() const { return m_flags[0]; }
    // Writes the flag byte and clears the rest of its 32-bit word.
    void setFlags(std::uint8_t flags)
    {
        m_flags[0] = flags;
        m_flags[1] = m_flags[2] = m_flags[3] = 0;
    }

protected:
    bool flag(unsigned bit) const { return Bytes::Bit(m_flags[0], bit); }
    void setFlag(unsigned bit, bool on)
    {
        m_flags[0] = static_cast<std::uint8_t>((m_flags[0] & ~(1u << bit)) | Bytes::Mask(on, bit));
    }
    // The byte behind the flag byte (offset 9), zero unless a layout gives it
    // a meaning; setFlags clears it, so it is written after the flag byte.
    std::uint8_t getSecondFlags() const { return m_flags[1]; }
    void setSecondFlags(std::uint8_t flags) { m_flags[1] = flags; }

private:
    std::uint8_t m_classWord[4];
    std::uint8_t m_index[4];
    std::uint8_t m_flags[4];
};

// Class word, u32 object index at 4, value (f32 or i32) at 8, flag byte at 12
// (16 bytes).
template <std::uint32_t ClassWord, class Value>
class IndexValueFlags : public Base
{
    static_assert(std::is_same<Value, float>::value || std::is_same<Value, std::int32_t>::value,
                  "a value is a 32-bit float or a signed 32-bit integer");

public:
    IndexValueFlags() : m_classWord{}, m_index{}, m_value{}, m_flags{}
    {
        Bytes::StoreU32(m_classWord, ClassWord);
    }

    std::uint32_t getIndex() const { return Bytes::LoadU32(m_index); }
    void setIndex(std::uint32_t index) { Bytes::StoreU32(m_index, index); }
    Value getValue() const
    {
        if constexpr (std::is_same<Value, float>::value)
            return Bytes::LoadF32(m_value);
        else
            return Bytes::LoadI32(m_value);
    }
    void setValue(Value v)
    {
        if constexpr (std::is_same<Value, float>::value)
            Bytes::StoreF32(m_value, v);
        else
            Bytes::StoreI32(m_value, v);
    }
    std::uint8_t getFlags() const { return m_flags[0]; }
    void setFlags(std::uint8_t flags)
    {
        m_flags[0] = flags;
        m_flags[1] = m_flags[2] = m_flags[3] = 0;
    }

protected:
    bool flag(unsigned bit) const { return Bytes::Bit(m_flags[0], bit); }
    // The byte behind the flag byte (offset 13), as IndexFlags has it.
    std::uint8_t getSecondFlags() const { return m_flags[1]; }
    void setSecondFlags(std::uint8_t flags) { m_flags[1] = flags; }

private:
    std::uint8_t m_classWord[4];
    std::uint8_t m_index[4];
    std::uint8_t m_value[4];
    std::uint8_t m_flags[4];
};

// The substituted (SB) and blocked (BL) flags of a digital or analog input
// image: bits 0 and 1 of the byte behind the flag byte, a byte that was
// always zero before they came, so every offset and every flag bit of the
// image stays where it was.
namespace SecondFlagBit {
constexpr unsigned SB = 0, BL = 1;
}
// The sequence number of a counter image: bits 0-4 of the byte behind its
// flag byte.
constexpr std::uint8_t SequenceMask = 0x1F;

// Digital input image: state in bits 0-1, NT 2, INV 3, SN 4; the
// protocol-to-core form adds spontaneous 5 and interrogated 6.
template <std::uint32_t ClassWord>
class DigitalInput : public IndexFlags<ClassWord>
{
public:
    std::uint8_t getValue() const { return this->getFlags() & 0x03; }
    bool isNotTopical() const { return this->flag(DigitalInputBit::NT); }
    bool isInvalid() const { return this->flag(DigitalInputBit::INV); }
    bool isSingle() const { return this->flag(DigitalInputBit::SN); }
    bool isSpontaneous() const { return this->flag(DigitalInputBit::SPONTANEOUS); }
    bool isInterrogated() const { return this->flag(DigitalInputBit::INTERROGATED); }
    bool isSubstituted() const { return Bytes::Bit(this->getSecondFlags(), SecondFlagBit::SB); }
    bool isBlocked() const { return Bytes::Bit(this->getSecondFlags(), SecondFlagBit::BL); }
    // After the flags are packed (packing clears them).
    void setSubstitutedBlocked(bool substituted, bool blocked)
    {
        this->setSecondFlags(static_cast<std::uint8_t>(Bytes::Mask(substituted, SecondFlagBit::SB)
                                                       | Bytes::Mask(blocked, SecondFlagBit::BL)));
    }

protected:
    void pack(std::uint32_t index, std::uint8_t value, bool nt, bool inv, bool sn, bool spontaneous,
              bool interrogated)
    {
        this->setIndex(index);
        this->setFlags(static_cast<std::uint8_t>(
            (value & 0x03) | Bytes::Mask(nt, DigitalInputBit::NT) | Bytes::Mask(inv, DigitalInputBit::INV)
            | Bytes::Mask(sn, DigitalInputBit::SN) | Bytes::Mask(spontaneous, DigitalInputBit::SPONTANEOUS)
            | Bytes::Mask(interrogated, DigitalInputBit::INTERROGATED)));
    }
};

// Analog input image: NORM 0, OVF 1, STEP 2, NT 3, INV 4; the
// protocol-to-core form adds spontaneous 5 and interrogated 6.
template <std::uint32_t ClassWord>
class AnalogInput : public IndexValueFlags<ClassWord, float>
{
public:
    bool isNormalized() const { return this->flag(AnalogInputBit::NORM); }
    bool isOverflow() const { return this->flag(AnalogInputBit::OVF); }
    bool isStep() const { return this->flag(AnalogInputBit::STEP); }
    bool isNotTopical() const { return this->flag(AnalogInputBit::NT); }
    bool isInvalid() const { return this->flag(AnalogInputBit::INV); }
    bool isSpontaneous() const { return this->flag(AnalogInputBit::SPONTANEOUS); }
    bool isInterrogated() const { return this->flag(AnalogInputBit::INTERROGATED); }
    bool isSubstituted() const { return Bytes::Bit(this->getSecondFlags(), SecondFlagBit::SB); }
    bool isBlocked() const { return Bytes::Bit(this->getSecondFlags(), SecondFlagBit::BL); }
    // After the flags are packed (packing clears them).
    void setSubstitutedBlocked(bool substituted, bool blocked)
    {
        this->setSecondFlags(static_cast<std::uint8_t>(Bytes::Mask(substituted, SecondFlagBit::SB)
                                                       | Bytes::Mask(blocked, SecondFlagBit::BL)));
    }

protected:
    void pack(std::uint32_t index, float value, bool norm, bool ovf, bool step, bool nt, bool inv,
              bool spontaneous, bool interrogated)
    {
        this->setIndex(index);
        this->setValue(value);
        this->setFlags(static_cast<std::uint8_t>(
            Bytes::Mask(norm, AnalogInputBit::NORM) | Bytes::Mask(ovf, AnalogInputBit::OVF)
            | Bytes::Mask(step, AnalogInputBit::STEP) | Bytes::Mask(nt, AnalogInputBit::NT)
            | Bytes::Mask(inv, AnalogInputBit::INV) | Bytes::Mask(spontaneous, AnalogInputBit::SPONTANEOUS)
            | Bytes::Mask(interrogated, AnalogInputBit::INTERROGATED)));
    }
};

// Counter input image: INV 0, NT 1, OVF 2, ADJ 3; the protocol-to-core form
// adds spontaneous 4 and interrogated 5.
template <std::uint32_t ClassWord>
class CounterInput : public IndexValueFlags<ClassWord, std::int32_t>
{
public:
    bool isInvalid() const { return this->flag(CounterInputBit::INV); }
    bool isNotTopical() const { return this->flag(CounterInputBit::NT); }
    bool isOverflow() const { return this->flag(CounterInputBit::OVF); }
    bool isAdjusted() const { return this->flag(CounterInputBit::ADJ); }
    bool isSpontaneous() const { return this->flag(CounterInputBit::SPONTANEOUS); }
    bool isInterrogated() const { return this->flag(CounterInputBit::INTERROGATED); }
    std::uint8_t getSequence() const { return this->getSecondFlags() & SequenceMask; }
    // After the flags are packed (packing clears it).
    void setSequence(std::uint8_t sequence) { this->setSecondFlags(sequence & SequenceMask); }

protected:
    void pack(std::uint32_t index, std::int32_t count, bool ovf, bool adj, bool nt, bool inv,
              bool spontaneous, bool interrogated)
    {
        this->setIndex(index);
        this->setValue(count);
        this->setFlags(static_cast<std::uint8_t>(
            Bytes::Mask(inv, CounterInputBit::INV) | Bytes::Mask(nt, CounterInputBit::NT)
            | Bytes::Mask(ovf, CounterInputBit::OVF) | Bytes::Mask(adj, CounterInputBit::ADJ)
            | Bytes::Mask(spontaneous, CounterInputBit::SPONTANEOUS)
            | Bytes::Mask(interrogated, CounterInputBit::INTERROGATED)));
    }
};

// Digital output response image, the same in both directions: state in bits
// 0-1, select 2, negative 3, execution done 4, activation 5.
template <std::uint32_t ClassWord>
class DigitalOutputResponse : public IndexFlags<ClassWord>
{
public:
    std::uint8_t getState() const { return this->getFlags() & 0x03; }
    void setState(std::uint8_t state)
    {
        this->setFlags(static_cast<std::uint8_t>((this->getFlags() & ~0x03u) | (state & 0x03u)));
    }
    bool isSelect() const { return this->flag(ResponseBit::SELECT); }
    void setSelect(bool on) { this->setFlag(ResponseBit::SELECT, on); }
    bool isNegative() const { return this->flag(ResponseBit::NEGATIVE); }
    void setNegative(bool on) { this->setFlag(ResponseBit::NEGATIVE, on); }
    bool isExecutionDone() const { return this->flag(ResponseBit::EXECUTION_DONE); }
    void setExecutionDone(bool on) { this->setFlag(ResponseBit::EXECUTION_DONE, on); }
    bool isActivation() const { return this->flag(ResponseBit::ACTIVATION); }
    void setActivation(bool on) { this->setFlag(ResponseBit::ACTIVATION, on); }

    // The response type that the select, negative and execution-done bits
    // stand for.
    std::int32_t getResponseType() const { return ResponseTypeFromFlags(this->getFlags()); }

    // Index, state, the bits of a response type and activation; bits 6-7
    // zero. False, and the image unchanged, for a type outside 0 to 5.
    bool setData(std::uint32_t index, std::uint8_t state, std::int32_t responseType, bool activation)
    {
        std::uint8_t bits = 0;
        if (!ResponseBitsFromType(responseType, bits))
            return false;
        this->setIndex(index);
        this->setFlags(static_cast<std::uint8_t>((state & 0x03) | bits
                                                 | Bytes::Mask(activation, ResponseBit::ACTIVATION)));
        return true;
    }
};

// Time-tagged image with the time tag right behind the embedded plain image,
// two unused bytes and the u32 time-invalid word last.
template <std::uint32_t ClassWord, class Inner>
class TagThenTimeInvalid : public Base
{
public:
    TagThenTimeInvalid() : m_classWord{}, m_event(), m_timetag(), m_unused{}, m_timeInvalid{}
    {
        Bytes::StoreU32(m_classWord, ClassWord);
    }

    // The embedded plain image.
    Inner& event() { return m_event; }
    const Inner& event() const { return m_event; }

    STimetag& timetag() { return m_timetag; }
    const STimetag& timetag() const { return m_timetag; }
    void setTime(const boost::posix_time::ptime& utc) { toTimetag(m_timetag, utc); }
    // The time tag as a UTC time; throws the date library's range error for a
    // tag that holds no valid date.
    boost::posix_time::ptime getTime() const { return toPtime(m_timetag); }

    std::uint32_t getTimeInvalid() const { return Bytes::LoadU32(m_timeInvalid); }
    void setTimeInvalid(std::uint32_t v) { Bytes::StoreU32(m_timeInvalid, v); }
    bool isTimeInvalid() const { return getTimeInvalid() != 0; }

private:
    std::uint8_t m_classWord[4];
    Inner m_event;
    STimetag m_timetag;
    std::uint8_t m_unused[2];
    std::uint8_t m_timeInvalid[4];
};

} // namespace Layout
} // namespace Event
} // namespace protocol
