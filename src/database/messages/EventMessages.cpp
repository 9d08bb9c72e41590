// Names, lengths and layout checks of the messages between protocols and
// the core.
#include <cstddef>
#include <type_traits>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "database/messages/CoreToProt.h"
#include "database/messages/ProtToCore.h"

namespace protocol {
namespace Event {

std::uint32_t Base::getEventCode() const
{
    // The mask drops the direction bit: a core-to-protocol digital input has class word
    // 0x000103E8, and its low 16 bits are 0x03E8, which is 1000.
    return Bytes::LoadU32(image()) & 0xFFFFu;
}

const char* Base::getEventName() const
{
    return EventNameOfClass(Bytes::LoadU32(image()));
}

// Looks up the whole class word, direction bit included, so a command from a protocol and a
// command from the core are separate cases even where their names read the same. The results are
// string literals: a caller never gets null and has nothing to free. The current-state codes 600
// to 602 have no case, because their images carry the class word of the plain input classes.
const char* EventNameOfClass(std::uint32_t classWord)
{
    switch (classWord)
    {
    case kProtToCoreClass | protToCore::EVENT_ACKNOWLEDGE: return "Acknowledge";
    case kProtToCoreClass | protToCore::PORT_DISCONNECT: return "Disconnect Port";
    case kProtToCoreClass | protToCore::TIMESYNC: return "Timesync";
    case kProtToCoreClass | protToCore::POLL_INPUT_STATUS: return "Poll Input Status";
    case kProtToCoreClass | protToCore::POLL_EVENTS: return "Poll Events";
    case kProtToCoreClass | protToCore::DIGITAL_OUTPUT_COMMAND: return "Digital Output Command";
    case kProtToCoreClass | protToCore::DIGITAL_OUTPUT_RESPONSE: return "Digital Output Response";
    case kProtToCoreClass | protToCore::DIGITAL_INPUT: return "Digital Input";
    case kProtToCoreClass | protToCore::ANALOG_INPUT: return "Analog Input";
    case kProtToCoreClass | protToCore::COUNTER_INPUT: return "Counter Input";
    case kProtToCoreClass | protToCore::DIGITAL_INPUT_WITH_TIMETAG: return "Digital Input With Timetag";
    case kProtToCoreClass | protToCore::ANALOG_INPUT_WITH_TIMETAG: return "Analog Input With Timetag";
    case kProtToCoreClass | protToCore::COUNTER_INPUT_WITH_TIMETAG: return "Counter Input With Timetag";
    case kProtToCoreClass | protToCore::PROTOCOL_INITIALIZED: return "Protocol Initialized";
    case kCoreToProtClass | coreToProt::GATEWAY_INITIALIZED: return "Gateway Initialized";
    case kCoreToProtClass | coreToProt::SEND_TIMESYNC: return "Send Tymesync";
    case kCoreToProtClass | coreToProt::REFRESH_ALL_VALUES: return "Refresh All Values";
    case kCoreToProtClass | coreToProt::DIGITAL_OUTPUT_COMMAND: return "Digital Output Command";
    case kCoreToProtClass | coreToProt::DIGITAL_OUTPUT_RESPONSE: return "Digital Output Response";
    case kCoreToProtClass | coreToProt::DIGITAL_INPUT: return "Digital Input Event";
    case kCoreToProtClass | coreToProt::ANALOG_INPUT: return "Analog Input Event";
    case kCoreToProtClass | coreToProt::COUNTER_INPUT: return "Counter Input Event";
    case kCoreToProtClass | coreToProt::DIGITAL_INPUT_WITH_TIMETAG: return "Digital Input Event With Timetag";
    case kCoreToProtClass | coreToProt::ANALOG_INPUT_WITH_TIMETAG: return "Analog Input Event With Timetag";
    case kCoreToProtClass | coreToProt::COUNTER_INPUT_WITH_TIMETAG: return "Counter Input Event With Timetag";
    default: return "";
    }
}

// Yields only the select, negative and execution-done bits; the caller adds state and activation.
// A positive execute answer has none of the three bits, so bits == 0 is a valid result and only
// the return value tells an unknown type. For example, type 1 gives 0x04 | 0x08 = 0x0C and type 5
// gives 0x10 | 0x08 = 0x18.
bool ResponseBitsFromType(std::int32_t responseType, std::uint8_t& bits)
{
    const std::uint8_t select = 1u << ResponseBit::SELECT;
    const std::uint8_t negative = 1u << ResponseBit::NEGATIVE;
    const std::uint8_t done = 1u << ResponseBit::EXECUTION_DONE;
    switch (responseType)
    {
    case RESPONSE_SELECT_OK: bits = select; return true;
    case RESPONSE_SELECT_NACK: bits = select | negative; return true;
    case RESPONSE_EXEC_OK: bits = 0; return true;
    case RESPONSE_EXEC_NACK: bits = negative; return true;
    case RESPONSE_EXEC_DONE_OK: bits = done; return true;
    case RESPONSE_EXEC_DONE_NACK: bits = done | negative; return true;
    default: return false;
    }
}

// Reverses ResponseBitsFromType for its six patterns, ignoring the state and activation bits: 0x2C
// (activation, negative, select) gives type 1. There is no failure result, since every flag byte
// maps to some type.
std::int32_t ResponseTypeFromFlags(std::uint8_t flags)
{
    const bool negative = Bytes::Bit(flags, ResponseBit::NEGATIVE);
    // Select is tested before execution done, so a byte with both bits set reads as a select
    // answer.
    if (Bytes::Bit(flags, ResponseBit::SELECT))
        return negative ? RESPONSE_SELECT_NACK : RESPONSE_SELECT_OK;
    if (Bytes::Bit(flags, ResponseBit::EXECUTION_DONE))
        return negative ? RESPONSE_EXEC_DONE_NACK : RESPONSE_EXEC_DONE_OK;
    return negative ? RESPONSE_EXEC_NACK : RESPONSE_EXEC_OK;
}

} // namespace Event
} // namespace protocol

namespace protToCore {

using namespace protocol::Event;

// The expected length for each code from a protocol, taken from the message classes so that it
// follows their layouts. Zero means an unknown code, which is why IsValidLength must test for it.
std::uint32_t ImageSize(std::uint32_t code)
{
    switch (code)
    {
    case EVENT_ACKNOWLEDGE: return sizeof(SEventAcknowledge);
    // This code has no message class here; 4 bytes is the length of a bare class word.
    case CLEAR_COM_BUFFERS: return 4;
    case PORT_DISCONNECT: return sizeof(SEventPortDisconnect);
    case TIMESYNC: return sizeof(SEventTimesync);
    case POLL_INPUT_STATUS: return sizeof(SEventPollInputStatus);
    case POLL_EVENTS: return sizeof(SEventPollEvents);
    case DIGITAL_OUTPUT_COMMAND: return sizeof(SEventDigitalOutputCommand);
    case DIGITAL_OUTPUT_RESPONSE: return sizeof(SEventDigitalOutputResponse);
    case DIGITAL_INPUT: return sizeof(SEventDigitalInput);
    case ANALOG_INPUT: return sizeof(SEventAnalogInput);
    case COUNTER_INPUT: return sizeof(SEventCounterInput);
    case DIGITAL_INPUT_WITH_TIMETAG: return sizeof(SEventDigitalInputWithTimetag);
    case ANALOG_INPUT_WITH_TIMETAG: return sizeof(SEventAnalogInputWithTimetag);
    case COUNTER_INPUT_WITH_TIMETAG: return sizeof(SEventCounterInputWithTimetag);
    case PROTOCOL_INITIALIZED: return sizeof(SEventProtocolInitialized);
    default: return 0;
    }
}

bool IsValidLength(std::uint32_t code, std::uint32_t length)
{
    // This one code is accepted with any length, even zero, so a true result does not promise that
    // a whole SEventProtocolInitialized image is there to be read.
    if (code == PROTOCOL_INITIALIZED)
        return true;
    const std::uint32_t size = ImageSize(code);
    // Without the test for zero, an unknown code that comes with length 0 would pass as valid.
    return size != 0 && size == length;
}

SEventTimesync::SEventTimesync() : m_classWord{}, m_time{}, m_extra{}
{
    Bytes::StoreU32(m_classWord, kProtToCoreClass | TIMESYNC);
    // A default ptime is not_a_date_time, so its own code is stored here. Leaving the zeroed bytes
    // would not do, because zero is the code of 1970-01-01 00:00:00.
    setTime(boost::posix_time::ptime());
}

SEventTimesync::SEventTimesync(const boost::posix_time::ptime& utc, std::uint32_t extra)
    : m_classWord{}, m_time{}, m_extra{}
{
    Bytes::StoreU32(m_classWord, kProtToCoreClass | TIMESYNC);
    setTime(utc);
    setExtra(extra);
}

namespace {

// Must stay above the two limits below: objects at namespace scope in one source file are
// initialised in the order of their definitions, and both limits are computed from this one.
const boost::posix_time::ptime kEpoch(boost::gregorian::date(1970, 1, 1));

// Signed count, negative before 1970: one second before the epoch gives -1000000. Meant for real
// dates only, so TimeCode sorts out the special values before it calls this.
std::int64_t MicrosecondsSinceEpoch(const boost::posix_time::ptime& t)
{
    return (t - kEpoch).total_microseconds();
}

// The codes of the first and the last time the date library holds.
const std::int64_t kFirstCode =
    MicrosecondsSinceEpoch(boost::posix_time::ptime(boost::gregorian::date(1400, 1, 1)));
// The last microsecond of the year 9999. Both limits are themselves valid codes, so TimeOfCode
// compares with strict signs.
const std::int64_t kLastCode = MicrosecondsSinceEpoch(boost::posix_time::ptime(
    boost::gregorian::date(9999, 12, 31),
    boost::posix_time::hours(23) + boost::posix_time::minutes(59) + boost::posix_time::seconds(59)
        + boost::posix_time::microseconds(999999)));

} // namespace

// Turns a time into the 64-bit number that travels in the image: microseconds since 1970 for a
// real date, a reserved code for each kind of special value. For example, 1970-01-02 00:00:00
// gives 86400000000.
std::int64_t SEventTimesync::TimeCode(const boost::posix_time::ptime& utc)
{
    if (utc.is_pos_infinity())
        return PosInfinityCode;
    if (utc.is_neg_infinity())
        return NegInfinityCode;
    // is_special() is true for the infinities too, so they have to be picked out first; what is
    // left here is not_a_date_time.
    if (utc.is_special())
        return NotADateTimeCode;
    return MicrosecondsSinceEpoch(utc);
}

// The way back from TimeCode. It takes whatever number an image holds: a code that is neither an
// infinity nor within the library's dates gives not_a_date_time instead of an exception.
boost::posix_time::ptime SEventTimesync::TimeOfCode(std::int64_t code)
{
    if (code == PosInfinityCode)
        return boost::posix_time::ptime(boost::posix_time::pos_infin);
    if (code == NegInfinityCode)
        return boost::posix_time::ptime(boost::posix_time::neg_infin);
    // Checked before the addition below, which would otherwise leave the range of dates that the
    // library can hold.
    if (code < kFirstCode || code > kLastCode)
        return boost::posix_time::ptime();
    return kEpoch + boost::posix_time::microseconds(code);
}

std::int64_t SEventTimesync::getTimeCode() const
{
    // The low half lies first. Each half is widened to 64 bits before the shift and the OR, since
    // shifting a 32-bit value by 32 is undefined. The final cast restores the sign: eight 0xFF
    // bytes read as -1.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(Bytes::LoadU32(&m_time[0]))
                                     | (static_cast<std::uint64_t>(Bytes::LoadU32(&m_time[4])) << 32));
}

boost::posix_time::ptime SEventTimesync::getTime() const
{
    return TimeOfCode(getTimeCode());
}

void SEventTimesync::setTime(const boost::posix_time::ptime& utc)
{
    // Unsigned, so that the halves of a negative code are cut out as plain bit patterns. Code
    // 1000000 is 0x000F4240 and is stored as 40 42 0F 00 followed by four zero bytes.
    const auto code = static_cast<std::uint64_t>(TimeCode(utc));
    Bytes::StoreU32(&m_time[0], static_cast<std::uint32_t>(code));
    Bytes::StoreU32(&m_time[4], static_cast<std::uint32_t>(code >> 32));
}

SEventDigitalOutputCommand::SEventDigitalOutputCommand()
{
    // A fresh command is an activation: the flag byte starts as 0x08, with state 0, no select and
    // qualifier 0.
    setFlags(1u << CommandBit::ACTIVATION);
}

SEventDigitalOutputCommand::SEventDigitalOutputCommand(std::uint32_t index, std::uint8_t state, bool select,
                                                       bool internalSelect)
{
    setIndex(index);
    // Activation is always set here, and the qualifier bits start at zero until setQualifier fills
    // them. State 1 with select gives 0x01 | 0x04 | 0x08 = 0x0D; internal select adds 0x10, giving
    // 0x1D. State bits above the low two are dropped.
    setFlags(static_cast<std::uint8_t>((state & 0x03) | Bytes::Mask(select, CommandBit::SELECT)
                                       | Bytes::Mask(true, CommandBit::ACTIVATION)
                                       | Bytes::Mask(internalSelect, CommandBit::INTERNAL_SELECT)));
}

void SEventDigitalOutputCommand::setQualifier(std::uint8_t qualifier)
{
    // The field covers bits 5-6, mask 0x60. The old qualifier is cleared before the new one is put
    // in, so repeated calls do not mix their bits, and the other flags keep their values. Only the
    // low two bits count: qualifier 2 becomes 0x40, and 5 is stored as 1.
    const std::uint8_t field = 0x03u << CommandBit::QUALIFIER_IN;
    setFlags(static_cast<std::uint8_t>((getFlags() & ~field) | ((qualifier & 0x03u) << CommandBit::QUALIFIER_IN)));
}

SEventDigitalInputWithTimetag::SEventDigitalInputWithTimetag()
    : m_classWord{}, m_event(), m_timeInvalid{}, m_timetag(), m_unused{}
{
    Bytes::StoreU32(m_classWord, kProtToCoreClass | DIGITAL_INPUT_WITH_TIMETAG);
}

// Delegates to the default constructor, so the class word is already written and the remaining
// bytes are zeroed before the event and its time are filled in.
SEventDigitalInputWithTimetag::SEventDigitalInputWithTimetag(std::uint32_t index, std::uint8_t value, bool nt,
                                                             bool inv, bool sn, bool spontaneous,
                                                             bool interrogated,
                                                             const boost::posix_time::ptime& utc)
    : SEventDigitalInputWithTimetag()
{
    setData(index, value, nt, inv, sn, spontaneous, interrogated);
    setTime(utc);
}

} // namespace protToCore

namespace coreToProt {

using namespace protocol::Event;

std::uint32_t ImageSize(std::uint32_t code)
{
    switch (code)
    {
    case GATEWAY_INITIALIZED: return sizeof(SEventGatewayInitialized);
    case SEND_TIMESYNC: return sizeof(SEventSendTimesync);
    case REFRESH_ALL_VALUES: return sizeof(SEventRefreshAllValues);
    case DIGITAL_OUTPUT_COMMAND: return sizeof(SEventDigitalOutputCommand);
    case DIGITAL_OUTPUT_RESPONSE: return sizeof(SEventDigitalOutputResponse);
    // A current state travels in the same class as the plain event, so both codes share one length
    // and only the code tells them apart.
    case DIGITAL_INPUT_STATUS:
    case DIGITAL_INPUT: return sizeof(SEventDigitalInput);
    case ANALOG_INPUT_STATUS:
    case ANALOG_INPUT: return sizeof(SEventAnalogInput);
    case COUNTER_INPUT_STATUS:
    case COUNTER_INPUT: return sizeof(SEventCounterInput);
    case DIGITAL_INPUT_WITH_TIMETAG: return sizeof(SEventDigitalInputWithTimetag);
    case ANALOG_INPUT_WITH_TIMETAG: return sizeof(SEventAnalogInputWithTimetag);
    case COUNTER_INPUT_WITH_TIMETAG: return sizeof(SEventCounterInputWithTimetag);
    default: return 0;
    }
}

// Unlike its protocol-to-core counterpart, this check makes no exception for any code.
bool IsValidLength(std::uint32_t code, std::uint32_t length)
{
    const std::uint32_t size = ImageSize(code);
    return size != 0 && size == length;
}

// Each known code has a place of its own, 0 to 13 without gaps. The three forms of one input type
// stand together, so a digital current state (7) still goes ahead of a time-tagged analog event
// (8). A new code in the middle means renumbering those behind it.
std::uint8_t QueuePriority(std::uint32_t code)
{
    switch (code) {
    case GATEWAY_INITIALIZED: return 0;
    case SEND_TIMESYNC: return 1;
    case REFRESH_ALL_VALUES: return 2;
    case DIGITAL_OUTPUT_COMMAND: return 3;
    case DIGITAL_OUTPUT_RESPONSE: return 4;
    case DIGITAL_INPUT_WITH_TIMETAG: return 5;
    case DIGITAL_INPUT: return 6;
    case DIGITAL_INPUT_STATUS: return 7;
    case ANALOG_INPUT_WITH_TIMETAG: return 8;
    case ANALOG_INPUT: return 9;
    case ANALOG_INPUT_STATUS: return 10;
    case COUNTER_INPUT_WITH_TIMETAG: return 11;
    case COUNTER_INPUT: return 12;
    case COUNTER_INPUT_STATUS: return 13;
    default: return 255;
    }
}

bool SEventDigitalOutputCommand::setData(std::uint32_t index, std::uint8_t state, std::int32_t commandType,
                                         bool activation, std::uint8_t qualifier)
{
    bool select;
    // The type is settled before the image is touched, which is what leaves it unchanged on
    // failure. Both select types end up as the one select bit, so the receiver cannot tell an
    // internal select from an ordinary one.
    switch (commandType)
    {
    case COMMAND_SELECT:
    case COMMAND_INTERNAL_SELECT: select = true; break;
    case COMMAND_EXECUTE: select = false; break;
    default: return false;
    }
    setIndex(index);
    // The qualifier goes to bits 4-5 here, not to bits 5-6 as in a command coming from a protocol,
    // so a flag byte cannot be copied from one direction to the other. State 2, execute,
    // activation and qualifier 1 give 0x02 | 0x08 | 0x10 = 0x1A.
    setFlags(static_cast<std::uint8_t>((state & 0x03) | Bytes::Mask(select, CommandBit::SELECT)
                                       | Bytes::Mask(activation, CommandBit::ACTIVATION)
                                       | ((qualifier & 0x03u) << CommandBit::QUALIFIER_OUT)));
    return true;
}

} // namespace coreToProt

// Every image is plain bytes with its fields at fixed offsets.
namespace {

// Trivial copying allows memcpy of the whole message, and standard layout puts the class word at
// the object's own address. Alignment 1 rules out padding between the byte fields and lets an
// image lie at any address. A virtual function, or data members in both a layout and its derived
// class, would fail the check.
template <class T, std::size_t Size>
constexpr bool IsImage()
{
    return std::is_standard_layout<T>::value && std::is_trivially_copyable<T>::value && sizeof(T) == Size
        && alignof(T) == 1;
}

// The odd size of 10 is why time-tagged messages carry two unused bytes: together they fill 12 and
// keep the message length a multiple of four.
static_assert(IsImage<protocol::Event::STimetag, 10>(), "");
static_assert(IsImage<protToCore::SEventAcknowledge, 12>(), "");
static_assert(IsImage<protToCore::SEventPortDisconnect, 8>(), "");
static_assert(IsImage<protToCore::SEventTimesync, 16>(), "");
static_assert(IsImage<protToCore::SEventPollInputStatus, 12>(), "");
static_assert(IsImage<protToCore::SEventPollEvents, 12>(), "");
static_assert(IsImage<protToCore::SEventDigitalOutputCommand, 12>(), "");
static_assert(IsImage<protToCore::SEventDigitalOutputResponse, 12>(), "");
static_assert(IsImage<protToCore::SEventDigitalInput, 12>(), "");
static_assert(IsImage<protToCore::SEventAnalogInput, 16>(), "");
static_assert(IsImage<protToCore::SEventCounterInput, 16>(), "");
static_assert(IsImage<protToCore::SEventDigitalInputWithTimetag, 32>(), "");
static_assert(IsImage<protToCore::SEventAnalogInputWithTimetag, 36>(), "");
static_assert(IsImage<protToCore::SEventCounterInputWithTimetag, 36>(), "");
static_assert(IsImage<protToCore::SEventProtocolInitialized, 4>(), "");
static_assert(IsImage<coreToProt::SEventGatewayInitialized, 4>(), "");
static_assert(IsImage<coreToProt::SEventSendTimesync, 8>(), "");
static_assert(IsImage<coreToProt::SEventRefreshAllValues, 4>(), "");
static_assert(IsImage<coreToProt::SEventDigitalOutputCommand, 12>(), "");
static_assert(IsImage<coreToProt::SEventDigitalOutputResponse, 12>(), "");
static_assert(IsImage<coreToProt::SEventDigitalInput, 12>(), "");
static_assert(IsImage<coreToProt::SEventAnalogInput, 16>(), "");
static_assert(IsImage<coreToProt::SEventCounterInput, 16>(), "");
// The sum is class word 4, embedded event 12, time tag 10, unused 2 and time-invalid word 4, which
// makes 32. The analog and counter forms embed 16 bytes instead and come to 36.
static_assert(IsImage<coreToProt::SEventDigitalInputWithTimetag, 32>(), "");
static_assert(IsImage<coreToProt::SEventAnalogInputWithTimetag, 36>(), "");
static_assert(IsImage<coreToProt::SEventCounterInputWithTimetag, 36>(), "");

} // namespace
