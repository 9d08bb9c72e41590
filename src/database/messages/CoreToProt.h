#pragma once
// Messages from the core to a protocol, handed over with
// CProtocol::PutEvent(code, image, length). The code passed with the image is
// the one that counts: the plain input classes answer 1000 to 1002 but also
// carry the current-state answers 600 to 602.
#include <cstdint>

#include <boost/date_time/posix_time/ptime.hpp>

#include "database/messages/EventLayouts.h"

namespace coreToProt {

enum EEventCode
{
    GATEWAY_INITIALIZED = 50,
    SEND_TIMESYNC = 101,
    REFRESH_ALL_VALUES = 102,
    DIGITAL_OUTPUT_COMMAND = 500,
    DIGITAL_OUTPUT_RESPONSE = 501,
    DIGITAL_INPUT_STATUS = 600,
    ANALOG_INPUT_STATUS = 601,
    COUNTER_INPUT_STATUS = 602,
    DIGITAL_INPUT = 1000,
    ANALOG_INPUT = 1001,
    COUNTER_INPUT = 1002,
    DIGITAL_INPUT_WITH_TIMETAG = 1100,
    ANALOG_INPUT_WITH_TIMETAG = 1101,
    COUNTER_INPUT_WITH_TIMETAG = 1102,
};

// The image length of a code, 0 for a code with no message.
std::uint32_t ImageSize(std::uint32_t code);
// True when an image of that length is the message of that code.
bool IsValidLength(std::uint32_t code, std::uint32_t length);
// The place of a code in a protocol's queue of core messages, 0 first:
// initialisation, clock and refresh before commands and responses, then
// time-tagged events before plain ones before current states, digital
// before analog before counters. 255 for a code without a place.
std::uint8_t QueuePriority(std::uint32_t code);

namespace detail {
using protocol::Event::kCoreToProtClass;
}

// 50 "Gateway Initialized" (4).
class SEventGatewayInitialized
    : public protocol::Event::Layout::Header<detail::kCoreToProtClass | GATEWAY_INITIALIZED>
{
};

// 101 "Send Tymesync" (8): one boolean byte at 4.
class SEventSendTimesync : public protocol::Event::Layout::HeaderByte<detail::kCoreToProtClass | SEND_TIMESYNC>
{
public:
    SEventSendTimesync() = default;
    explicit SEventSendTimesync(bool send) { setSend(send); }
    bool isSend() const { return getByte() != 0; }
    void setSend(bool send) { setByte(send ? 1 : 0); }
};

// 102 "Refresh All Values" (4).
class SEventRefreshAllValues
    : public protocol::Event::Layout::Header<detail::kCoreToProtClass | REFRESH_ALL_VALUES>
{
};

// 500 "Digital Output Command" (12): object index at 4; flag byte at 8 with
// the commanded state in bits 0-1, select 2, activation 3 and the low two bits
// of the command record's qualifier in bits 4-5.
class SEventDigitalOutputCommand
    : public protocol::Event::Layout::IndexFlags<detail::kCoreToProtClass | DIGITAL_OUTPUT_COMMAND>
{
public:
    std::uint8_t getState() const { return getFlags() & 0x03; }
    bool isSelect() const { return flag(protocol::Event::CommandBit::SELECT); }
    bool isActivation() const { return flag(protocol::Event::CommandBit::ACTIVATION); }
    std::uint8_t getQualifier() const
    {
        return static_cast<std::uint8_t>((getFlags() >> protocol::Event::CommandBit::QUALIFIER_OUT) & 0x03);
    }

    // Fills the image from a command: select for the command types select
    // and internal select, clear for execute. False, and the image unchanged,
    // for any other command type.
    bool setData(std::uint32_t index, std::uint8_t state, std::int32_t commandType, bool activation,
                 std::uint8_t qualifier);
};

// 501 "Digital Output Response" (12): the layout of the protocol-to-core
// response.
class SEventDigitalOutputResponse
    : public protocol::Event::Layout::DigitalOutputResponse<detail::kCoreToProtClass | DIGITAL_OUTPUT_RESPONSE>
{
};

// "Digital Input Event" (12): database index at 4; flag byte at 8 with the
// state in bits 0-1, NT 2, INV 3, SN 4; SB and BL in bits 0 and 1 of byte 9.
// Sent as 1000 (an event without a valid time) or 600 (the current state).
class SEventDigitalInput : public protocol::Event::Layout::DigitalInput<detail::kCoreToProtClass | DIGITAL_INPUT>
{
public:
    void setData(std::uint32_t index, std::uint8_t value, bool nt, bool inv, bool sn)
    {
        pack(index, value, nt, inv, sn, false, false);
    }
};

// "Analog Input Event" (16): database index at 4, f32 value at 8, flag byte
// at 12 (NORM 0, OVF 1, STEP 2, NT 3, INV 4); SB and BL in bits 0 and 1 of
// byte 13. Sent as 1001 or 601.
class SEventAnalogInput : public protocol::Event::Layout::AnalogInput<detail::kCoreToProtClass | ANALOG_INPUT>
{
public:
    void setData(std::uint32_t index, float value, bool norm, bool ovf, bool step, bool nt, bool inv)
    {
        pack(index, value, norm, ovf, step, nt, inv, false, false);
    }
};

// "Counter Input Event" (16): database index at 4, i32 count at 8, flag byte
// at 12 (INV 0, NT 1, OVF 2, ADJ 3); the sequence number in bits 0-4 of byte
// 13. Sent as 1002 or 602.
class SEventCounterInput : public protocol::Event::Layout::CounterInput<detail::kCoreToProtClass | COUNTER_INPUT>
{
public:
    void setData(std::uint32_t index, std::int32_t count, bool inv, bool nt, bool ovf, bool adj)
    {
        pack(index, count, ovf, adj, nt, inv, false, false);
    }
};

// 1100 "Digital Input Event With Timetag" (32): a complete 1000 image at 4,
// the time tag at 16, two unused bytes, the time-invalid word at 28.
class SEventDigitalInputWithTimetag
    : public protocol::Event::Layout::TagThenTimeInvalid<detail::kCoreToProtClass | DIGITAL_INPUT_WITH_TIMETAG,
                                                         SEventDigitalInput>
{
};

// 1101 "Analog Input Event With Timetag" (36): a complete 1001 image at 4,
// the time tag at 20, two unused bytes, the time-invalid word at 32.
class SEventAnalogInputWithTimetag
    : public protocol::Event::Layout::TagThenTimeInvalid<detail::kCoreToProtClass | ANALOG_INPUT_WITH_TIMETAG,
                                                         SEventAnalogInput>
{
};

// 1102 "Counter Input Event With Timetag" (36): a complete 1002 image at 4,
// the time tag at 20, two unused bytes, the time-invalid word at 32.
class SEventCounterInputWithTimetag
    : public protocol::Event::Layout::TagThenTimeInvalid<detail::kCoreToProtClass | COUNTER_INPUT_WITH_TIMETAG,
                                                         SEventCounterInput>
{
};

} // namespace coreToProt
