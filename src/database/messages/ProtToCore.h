#pragma once
// Messages from a protocol to the core. A protocol queues them; the channel
// copies each image into its event buffer and dispatches it by the code that
// travels with it, accepting an image only with the length of its code.
#include <cstdint>

#include <boost/date_time/posix_time/ptime.hpp>

#include "database/messages/EventLayouts.h"

namespace protToCore {

enum EEventCode
{
    NO_EVENT = 0,
    EVENT_ACKNOWLEDGE = 50,
    CLEAR_COM_BUFFERS = 60,
    PORT_DISCONNECT = 61,
    TIMESYNC = 101,
    POLL_INPUT_STATUS = 200,
    POLL_EVENTS = 300,
    DIGITAL_OUTPUT_COMMAND = 500,
    DIGITAL_OUTPUT_RESPONSE = 501,
    DIGITAL_INPUT = 600,
    ANALOG_INPUT = 601,
    COUNTER_INPUT = 602,
    DIGITAL_INPUT_WITH_TIMETAG = 1000,
    ANALOG_INPUT_WITH_TIMETAG = 1001,
    COUNTER_INPUT_WITH_TIMETAG = 1002,
    PROTOCOL_INITIALIZED = 5000,
};

// Object types of acknowledgements and polls.
enum EObjectType
{
    OBJECT_DIGITAL_INPUT = 0,
    OBJECT_ANALOG_INPUT = 1,
    OBJECT_COUNTER_INPUT = 2,
    OBJECT_DIGITAL_OUTPUT = 3,
};

// The image length of a code, 0 for a code with no message.
std::uint32_t ImageSize(std::uint32_t code);
// True when an image of that length may travel with that code: the exact
// length of the code's message, any length for PROTOCOL_INITIALIZED.
bool IsValidLength(std::uint32_t code, std::uint32_t length);

namespace detail {
using protocol::Event::kProtToCoreClass;
}

// 50 "Acknowledge" (12): object index at 4, object type at 8.
class SEventAcknowledge : public protocol::Event::Layout::TwoWords<detail::kProtToCoreClass | EVENT_ACKNOWLEDGE>
{
public:
    SEventAcknowledge() = default;
    SEventAcknowledge(std::uint32_t index, std::uint32_t objectType)
    {
        setIndex(index);
        setObjectType(objectType);
    }
    std::uint32_t getIndex() const { return getFirst(); }
    void setIndex(std::uint32_t v) { setFirst(v); }
    std::uint32_t getObjectType() const { return getSecond(); }
    void setObjectType(std::uint32_t v) { setSecond(v); }
};

// 61 "Disconnect Port" (8): port index within the channel at 4.
class SEventPortDisconnect : public protocol::Event::Layout::HeaderWord<detail::kProtToCoreClass | PORT_DISCONNECT>
{
public:
    SEventPortDisconnect() = default;
    explicit SEventPortDisconnect(std::uint32_t port) { setPort(port); }
    std::uint32_t getPort() const { return getWord(); }
    void setPort(std::uint32_t v) { setWord(v); }
};

// 101 "Timesync" (16): the received UTC time at 4 as a signed 64-bit
// little-endian count of microseconds since 1970-01-01 00:00:00 UTC; a u32 at
// 12 that the core does not read. The time type's special values have codes
// of their own (see TimeCode).
class SEventTimesync : public protocol::Event::Base
{
public:
    // Codes of the special values; no time the date library holds comes near them.
    static constexpr std::int64_t NotADateTimeCode = INT64_MAX - 1;
    static constexpr std::int64_t PosInfinityCode = INT64_MAX;
    static constexpr std::int64_t NegInfinityCode = INT64_MIN;

    // Not-a-date-time, extra word 0.
    SEventTimesync();
    SEventTimesync(const boost::posix_time::ptime& utc, std::uint32_t extra);

    // The time of the image; not-a-date-time for a code that is no time the
    // date library holds (years 1400 to 9999) and no special value.
    boost::posix_time::ptime getTime() const;
    void setTime(const boost::posix_time::ptime& utc);
    std::int64_t getTimeCode() const;

    // The 64-bit code of a time and back.
    static std::int64_t TimeCode(const boost::posix_time::ptime& utc);
    static boost::posix_time::ptime TimeOfCode(std::int64_t code);
    std::uint32_t getExtra() const { return protocol::Event::Bytes::LoadU32(m_extra); }
    void setExtra(std::uint32_t v) { protocol::Event::Bytes::StoreU32(m_extra, v); }

private:
    std::uint8_t m_classWord[4];
    std::uint8_t m_time[8];
    std::uint8_t m_extra[4];
};

// 200 "Poll Input Status" (12): object type at 4, database index at 8.
class SEventPollInputStatus
    : public protocol::Event::Layout::TwoWords<detail::kProtToCoreClass | POLL_INPUT_STATUS>
{
public:
    SEventPollInputStatus() = default;
    SEventPollInputStatus(std::uint32_t objectType, std::uint32_t index)
    {
        setObjectType(objectType);
        setIndex(index);
    }
    std::uint32_t getObjectType() const { return getFirst(); }
    void setObjectType(std::uint32_t v) { setFirst(v); }
    std::uint32_t getIndex() const { return getSecond(); }
    void setIndex(std::uint32_t v) { setSecond(v); }
};

// 300 "Poll Events" (12): object type at 4, maximum number of events at 8.
class SEventPollEvents : public protocol::Event::Layout::TwoWords<detail::kProtToCoreClass | POLL_EVENTS>
{
public:
    SEventPollEvents() = default;
    SEventPollEvents(std::uint32_t objectType, std::uint32_t maxCount)
    {
        setObjectType(objectType);
        setMaxCount(maxCount);
    }
    std::uint32_t getObjectType() const { return getFirst(); }
    void setObjectType(std::uint32_t v) { setFirst(v); }
    std::uint32_t getMaxCount() const { return getSecond(); }
    void setMaxCount(std::uint32_t v) { setSecond(v); }
};

// 500 "Digital Output Command" (12): object index at 4; flag byte at 8 with
// the commanded state in bits 0-1, select 2, activation 3, internal select 4
// and the command qualifier in bits 5-6.
class SEventDigitalOutputCommand
    : public protocol::Event::Layout::IndexFlags<detail::kProtToCoreClass | DIGITAL_OUTPUT_COMMAND>
{
public:
    // Index 0, an activation with every other bit clear.
    SEventDigitalOutputCommand();
    // Activation set, qualifier 0.
    SEventDigitalOutputCommand(std::uint32_t index, std::uint8_t state, bool select, bool internalSelect);

    std::uint8_t getState() const { return getFlags() & 0x03; }
    bool isSelect() const { return flag(protocol::Event::CommandBit::SELECT); }
    bool isActivation() const { return flag(protocol::Event::CommandBit::ACTIVATION); }
    void setActivation(bool on) { setFlag(protocol::Event::CommandBit::ACTIVATION, on); }
    bool isInternalSelect() const { return flag(protocol::Event::CommandBit::INTERNAL_SELECT); }
    std::uint8_t getQualifier() const
    {
        return static_cast<std::uint8_t>((getFlags() >> protocol::Event::CommandBit::QUALIFIER_IN) & 0x03);
    }
    void setQualifier(std::uint8_t qualifier);
};

// 501 "Digital Output Response" (12): object index at 4; flag byte at 8 with
// the state in bits 0-1, select 2, negative 3, execution done 4, activation 5.
class SEventDigitalOutputResponse
    : public protocol::Event::Layout::DigitalOutputResponse<detail::kProtToCoreClass | DIGITAL_OUTPUT_RESPONSE>
{
public:
    // Activation set; the producer writes the index and the other bits.
    SEventDigitalOutputResponse() { setActivation(true); }
};

// 600 "Digital Input" (12): object index at 4, flag byte at 8.
class SEventDigitalInput : public protocol::Event::Layout::DigitalInput<detail::kProtToCoreClass | DIGITAL_INPUT>
{
public:
    SEventDigitalInput() = default;
    SEventDigitalInput(std::uint32_t index, std::uint8_t value, bool nt, bool inv, bool sn, bool spontaneous,
                       bool interrogated)
    {
        setData(index, value, nt, inv, sn, spontaneous, interrogated);
    }
    void setData(std::uint32_t index, std::uint8_t value, bool nt, bool inv, bool sn, bool spontaneous,
                 bool interrogated)
    {
        pack(index, value, nt, inv, sn, spontaneous, interrogated);
    }
};

// 601 "Analog Input" (16): object index at 4, f32 value at 8, flag byte at 12.
class SEventAnalogInput : public protocol::Event::Layout::AnalogInput<detail::kProtToCoreClass | ANALOG_INPUT>
{
public:
    void setData(std::uint32_t index, float value, bool norm, bool ovf, bool step, bool nt, bool inv,
                 bool spontaneous, bool interrogated)
    {
        pack(index, value, norm, ovf, step, nt, inv, spontaneous, interrogated);
    }
};

// 602 "Counter Input" (16): object index at 4, i32 count at 8, flag byte at
// 12. Note the argument order of setData: overflow and adjusted come first.
class SEventCounterInput : public protocol::Event::Layout::CounterInput<detail::kProtToCoreClass | COUNTER_INPUT>
{
public:
    void setData(std::uint32_t index, std::int32_t count, bool ovf, bool adj, bool nt, bool inv,
                 bool spontaneous, bool interrogated)
    {
        pack(index, count, ovf, adj, nt, inv, spontaneous, interrogated);
    }
};

// 1000 "Digital Input With Timetag" (32): a complete 600 image at 4, the
// time-invalid word at 16, the time tag at 20, two unused bytes.
class SEventDigitalInputWithTimetag : public protocol::Event::Base
{
public:
    SEventDigitalInputWithTimetag();
    SEventDigitalInputWithTimetag(std::uint32_t index, std::uint8_t value, bool nt, bool inv, bool sn,
                                  bool spontaneous, bool interrogated, const boost::posix_time::ptime& utc);

    void setData(std::uint32_t index, std::uint8_t value, bool nt, bool inv, bool sn, bool spontaneous,
                 bool interrogated)
    {
        m_event.setData(index, value, nt, inv, sn, spontaneous, interrogated);
    }

    SEventDigitalInput& event() { return m_event; }
    const SEventDigitalInput& event() const { return m_event; }
    protocol::Event::STimetag& timetag() { return m_timetag; }
    const protocol::Event::STimetag& timetag() const { return m_timetag; }
    void setTime(const boost::posix_time::ptime& utc) { protocol::Event::toTimetag(m_timetag, utc); }
    boost::posix_time::ptime getTime() const { return protocol::Event::toPtime(m_timetag); }
    std::uint32_t getTimeInvalid() const { return protocol::Event::Bytes::LoadU32(m_timeInvalid); }
    void setTimeInvalid(std::uint32_t v) { protocol::Event::Bytes::StoreU32(m_timeInvalid, v); }
    bool isTimeInvalid() const { return getTimeInvalid() != 0; }

private:
    std::uint8_t m_classWord[4];
    SEventDigitalInput m_event;
    std::uint8_t m_timeInvalid[4];
    protocol::Event::STimetag m_timetag;
    // Two bytes that keep the record's layout; never read.
    [[maybe_unused]] std::uint8_t m_unused[2];
};

// 1001 "Analog Input With Timetag" (36): a complete 601 image at 4, the time
// tag at 20, two unused bytes, the time-invalid word at 32.
class SEventAnalogInputWithTimetag
    : public protocol::Event::Layout::TagThenTimeInvalid<detail::kProtToCoreClass | ANALOG_INPUT_WITH_TIMETAG,
                                                         SEventAnalogInput>
{
public:
    SEventAnalogInputWithTimetag() = default;
    // Time tag from the time, time-invalid word 0; the plain image is left
    // for setData.
    explicit SEventAnalogInputWithTimetag(const boost::posix_time::ptime& utc) { setTime(utc); }

    void setData(std::uint32_t index, float value, bool norm, bool ovf, bool step, bool nt, bool inv,
                 bool spontaneous, bool interrogated)
    {
        event().setData(index, value, norm, ovf, step, nt, inv, spontaneous, interrogated);
    }
};

// 1002 "Counter Input With Timetag" (36): a complete 602 image at 4, the time
// tag at 20, two unused bytes, the time-invalid word at 32.
class SEventCounterInputWithTimetag
    : public protocol::Event::Layout::TagThenTimeInvalid<detail::kProtToCoreClass | COUNTER_INPUT_WITH_TIMETAG,
                                                         SEventCounterInput>
{
public:
    SEventCounterInputWithTimetag() = default;
    explicit SEventCounterInputWithTimetag(const boost::posix_time::ptime& utc) { setTime(utc); }

    void setData(std::uint32_t index, std::int32_t count, bool ovf, bool adj, bool nt, bool inv,
                 bool spontaneous, bool interrogated)
    {
        event().setData(index, count, ovf, adj, nt, inv, spontaneous, interrogated);
    }
};

// 5000 "Protocol Initialized" (4): no payload.
class SEventProtocolInitialized
    : public protocol::Event::Layout::Header<detail::kProtToCoreClass | PROTOCOL_INITIALIZED>
{
};

} // namespace protToCore
