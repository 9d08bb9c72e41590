// The channel's event dispatch: every message a byte-level protocol has for
// the core after its exchange is fetched into the channel's event buffer and
// handled by its code.
#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <set>
#include <sstream>

#include <log4cxx/logger.h>

#include "database/engine/CDatabaseEngine.h"
#include "database/messages/CoreToProt.h"
#include "database/messages/ProtToCore.h"
#include "object/log/DeferredLog.h"
#include "protocol/CChannel.h"
#include "protocol/CProtocol.h"
#include "protocol/IGatewayCore.h"
#include "protocol/StatusLines.h"
#include "setup/reader/CQv3Setup.h"

namespace Bytes = protocol::Event::Bytes;

namespace {

// Error lines of the dispatch that are written only the first time in the
// life of the process.
enum OnceMessage {
    // The values serve as the keys of the set in FirstTime, so each message needs a number of its
    // own: two sharing one would silence each other.
    ONCE_UNKNOWN_ACK_TYPE = 1,
    ONCE_UNKNOWN_STATUS_POLL_TYPE = 2,
    ONCE_UNKNOWN_COMMAND_TYPE = 3,
    ONCE_UNKNOWN_RESPONSE_TYPE = 4,
};

// Answers true for the first call with a given message and false for later ones. The set is static
// in a free function, so channels share it: once one channel has reported an unknown type, another
// stays quiet, even when its unknown type has a different number.
bool FirstTime(OnceMessage message)
{
    static std::mutex lock;
    static std::set<int> written;
    // The check and the insertion happen under one lock, so two threads meeting the same message
    // at the same moment cannot both get true.
    std::lock_guard<std::mutex> hold(lock);
    // insert() reports in second whether the key was new, which makes the lookup and the marking a
    // single step.
    return written.insert(message).second;
}

// Hands the protocol at least one and at most maxCount of its queued input
// events of one kind: with the time tag where the record has one, plain
// otherwise. Answers how many it handed over.
template <class Message, class Record, class Fill>
uint32_t SendInputEvents(CProtocol* protocol, uint32_t maxCount, int32_t (CProtocol::*fetch)(Record&),
                         uint32_t plainCode, uint32_t taggedCode, Fill fill)
{
    // With five records queued and maxCount 3, three passes are made and 3 is returned. With two
    // queued, the third fetch answers a negative index and the result is 2. A maxCount of 0 still
    // tries one record, because the limit is tested after the send.
    uint32_t sent = 0;
    do {
        // A fresh record for each pass, so no field of the previous event can carry over into the
        // next one.
        Record record;
        const int32_t index = (protocol->*fetch)(record);
        if (index < 0)
            return sent;
        Message message;
        // Message is the time-tagged type, and its inner event() is filled in either case. The
        // choice of form comes afterwards: the whole message is sent, or just the inner event, so
        // one fill function serves both.
        fill(message.event(), static_cast<uint32_t>(index), record);
        if (record.hasTime()) {
            message.setTime(record.time);
            message.setTimeInvalid(record.timeInvalid ? 1 : 0);
            protocol->PutEvent(taggedCode, message.image(), sizeof message);
        } else {
            // The code, the image and the size must change together: the plain code goes with the
            // inner event's image and size, not with those of the tagged message around it.
            protocol->PutEvent(plainCode, message.event().image(), sizeof message.event());
        }
    } while (++sent < maxCount);
    return sent;
}

// The flags every kind of input message carries, and the time tag of a
// time-tagged message beside it.
template <class Event>
CProtocol::InputValue WithCommonFlags(CProtocol::InputValue input, const Event& e,
                                      const boost::posix_time::ptime& time, bool timeInvalid)
{
    // Works on its own copy of input and returns it, so each ReceivedInput overload sets the
    // fields peculiar to its kind first and passes the result through here last.
    input.notTopical = e.isNotTopical();
    input.invalid = e.isInvalid();
    input.spontaneous = e.isSpontaneous();
    input.interrogated = e.isInterrogated();
    // For a message without a tag the overloads' default arguments arrive here: a default-built
    // ptime, which is not_a_date_time, and timeInvalid false. An untagged value is thus told by
    // its special time, not by the timeInvalid flag.
    input.time = time;
    input.timeInvalid = timeInvalid;
    return input;
}

// The value an input message of a protocol carries, by its flag bits; the
// time tag of a time-tagged message beside it.
CProtocol::InputValue ReceivedInput(const protToCore::SEventDigitalInput& e,
                                    const boost::posix_time::ptime& time = boost::posix_time::ptime(),
                                    bool timeInvalid = false)
{
    CProtocol::InputValue input = CProtocol::InputValue::Digital(e.getIndex(), e.getValue());
    input.single = e.isSingle();
    input.substituted = e.isSubstituted();
    input.blocked = e.isBlocked();
    return WithCommonFlags(input, e, time, timeInvalid);
}

CProtocol::InputValue ReceivedInput(const protToCore::SEventAnalogInput& e,
                                    const boost::posix_time::ptime& time = boost::posix_time::ptime(),
                                    bool timeInvalid = false)
{
    // The overload is picked by the message's type. Normalized and step are copied for analog
    // values alone, while overflow is shared with counters.
    CProtocol::InputValue input = CProtocol::InputValue::Analog(e.getIndex(), e.getValue());
    input.normalized = e.isNormalized();
    input.overflow = e.isOverflow();
    input.step = e.isStep();
    input.substituted = e.isSubstituted();
    input.blocked = e.isBlocked();
    return WithCommonFlags(input, e, time, timeInvalid);
}

CProtocol::InputValue ReceivedInput(const protToCore::SEventCounterInput& e,
                                    const boost::posix_time::ptime& time = boost::posix_time::ptime(),
                                    bool timeInvalid = false)
{
    // Counters carry a sequence number and an adjusted flag, and unlike the other two kinds have
    // no substituted or blocked state copied.
    CProtocol::InputValue input = CProtocol::InputValue::Counter(e.getIndex(), e.getValue());
    input.overflow = e.isOverflow();
    input.adjusted = e.isAdjusted();
    input.sequence = e.getSequence();
    return WithCommonFlags(input, e, time, timeInvalid);
}

} // namespace

// Drains the protocol until it answers NO_EVENT. Messages are handled one at a time in the order
// fetched, since each fetch reuses m_eventBuffer; a handler must be done with the data before it
// returns.
void CChannel::dispatchProtocolEvents(CProtocol* protocol)
{
    // procInputStatusPoll raises this counter once for each status it answers. Comparing before
    // and after lets a run of, say, 200 polls end in a single RequestStep rather than 200.
    const uint64_t statusesBefore = m_statusesServed;
    // The status lines of the polls served here are queued together.
    Gateway::Object::DeferredLog::Batch lines;
    for (;;) {
        uint32_t length = 0;
        const uint32_t code = protocol->GetEvent(m_eventBuffer, length, EventBufferSize);
        if (code == protToCore::NO_EVENT)
            break;
        // The handlers read fixed offsets and whole message structures without looking at the
        // length again, so this test is what keeps them within the bytes received. A message that
        // fails it is skipped without a log line and the loop goes on.
        if (length > EventBufferSize || !protToCore::IsValidLength(code, length))
            continue;
        try {
            dispatchOne(protocol, code, length);
        } catch (const std::exception& e) {
            // A bad message (a time tag with an invalid date, an index out of
            // range) must cost only itself: the protocol's next messages and
            // the channel's next steps go on.
            LOG4CXX_ERROR(m_logger, "Message " << code << " dropped: " << e.what());
        }
    }
    // The statuses served go out in the protocol's next step, which follows
    // at once instead of on the next tick (a station's interrogation answers
    // the moment its values are read).
    if (m_statusesServed != statusesBefore)
        RequestStep();
}

// Expects m_eventBuffer to hold a message whose length was already checked against its code. While
// signals are blocked, acknowledgements, both kinds of poll and output responses are dropped, not
// postponed, as they have already been fetched; commands and input values are still taken.
void CChannel::dispatchOne(CProtocol* protocol, uint32_t code, uint32_t /*length*/)
{
    const uint8_t* data = m_eventBuffer;
    switch (code) {
    case protToCore::EVENT_ACKNOWLEDGE:
        if (!protocol->isSignalBlocked())
            procEventAcknowledge(protocol, data);
        break;
    case protToCore::CLEAR_COM_BUFFERS:
        procClearComBuffers(protocol);
        break;
    case protToCore::PORT_DISCONNECT:
        procPortDisconnect(protocol, data);
        break;
    // A time is accepted just from a protocol marked as a time source; from another one the
    // message is dropped here without a log line.
    case protToCore::TIMESYNC:
        if (protocol->IsTimeSyncSource())
            procTimeSync(protocol, data);
        break;
    case protToCore::POLL_INPUT_STATUS:
        if (!protocol->isSignalBlocked())
            procInputStatusPoll(protocol, data);
        break;
    case protToCore::POLL_EVENTS:
        if (!protocol->isSignalBlocked())
            procEventsPoll(protocol, data);
        break;
    case protToCore::DIGITAL_OUTPUT_COMMAND: {
        // One byte packs the command: the two low bits are the value, three single bits follow,
        // and bits 5 and 6 form a two-bit number. For 0x45 the value is 1 and the two-bit number
        // is (0x45 >> 5) & 3 = 2. The top bit is not read.
        const uint8_t flags = data[8];
        protocol->AddDigitalOutputCommand(Bytes::LoadU32(data + 4), flags & 0x03, Bytes::Bit(flags, 2),
                                          Bytes::Bit(flags, 3), Bytes::Bit(flags, 4),
                                          static_cast<uint8_t>((flags >> 5) & 0x03));
        break;
    }
    case protToCore::DIGITAL_OUTPUT_RESPONSE:
        if (!protocol->isSignalBlocked())
            procDigitalOutputResponse(protocol, data);
        break;
    case protToCore::DIGITAL_INPUT: {
        protToCore::SEventDigitalInput message;
        // The size passed is that of the structure, not the received length, which relies on the
        // length check made before dispatch.
        protocol::Event::ReadImage(data, sizeof message, message);
        protocol->StoreInput(ReceivedInput(message));
        break;
    }
    case protToCore::ANALOG_INPUT: {
        protToCore::SEventAnalogInput message;
        protocol::Event::ReadImage(data, sizeof message, message);
        protocol->StoreInput(ReceivedInput(message));
        break;
    }
    case protToCore::COUNTER_INPUT: {
        protToCore::SEventCounterInput message;
        protocol::Event::ReadImage(data, sizeof message, message);
        protocol->StoreInput(ReceivedInput(message));
        break;
    }
    case protToCore::DIGITAL_INPUT_WITH_TIMETAG: {
        protToCore::SEventDigitalInputWithTimetag message;
        protocol::Event::ReadImage(data, sizeof message, message);
        // getTime() is evaluated before StoreInput is entered, so if the tag's date makes it
        // throw, nothing of this message is stored and the exception ends in
        // dispatchProtocolEvents. The analog and counter cases below work the same way.
        protocol->StoreInput(ReceivedInput(message.event(), message.getTime(), message.isTimeInvalid()));
        break;
    }
    case protToCore::ANALOG_INPUT_WITH_TIMETAG: {
        protToCore::SEventAnalogInputWithTimetag message;
        protocol::Event::ReadImage(data, sizeof message, message);
        protocol->StoreInput(ReceivedInput(message.event(), message.getTime(), message.isTimeInvalid()));
        break;
    }
    case protToCore::COUNTER_INPUT_WITH_TIMETAG: {
        protToCore::SEventCounterInputWithTimetag message;
        protocol::Event::ReadImage(data, sizeof message, message);
        protocol->StoreInput(ReceivedInput(message.event(), message.getTime(), message.isTimeInvalid()));
        break;
    }
    case protToCore::PROTOCOL_INITIALIZED:
        protocol->setAsInitialized();
        break;
    // A code without a case is ignored quietly.
    default:
        break;
    }
}

// Passes the acknowledgement to the queue of the object kind named in the message. The index
// stands at byte 4 and the kind at byte 8; the polls use the same two places, but with the kind
// first.
void CChannel::procEventAcknowledge(CProtocol* protocol, const uint8_t* data)
{
    const uint32_t index = Bytes::LoadU32(data + 4);
    const uint32_t type = Bytes::LoadU32(data + 8);
    switch (type) {
    case protToCore::OBJECT_DIGITAL_INPUT:
        protocol->AckDigitalInputEvent(index);
        break;
    case protToCore::OBJECT_ANALOG_INPUT:
        protocol->AckAnalogInputEvent(index);
        break;
    case protToCore::OBJECT_COUNTER_INPUT:
        protocol->AckCounterInputEvent(index);
        break;
    case protToCore::OBJECT_DIGITAL_OUTPUT:
        protocol->AckDigitalOutputCommand(index);
        break;
    default:
        if (FirstTime(ONCE_UNKNOWN_ACK_TYPE))
            LOG4CXX_ERROR(m_logger, "Warning: CChannel::procEventAcknowledge unknown object type " << type);
        break;
    }
}

void CChannel::procClearComBuffers(CProtocol* protocol)
{
    // The lock covers both the lookup of the port and the clearing. It is recursive, so a thread
    // that already holds m_mutex can come through here without blocking itself.
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    GetPort()->ClearBuffers();
    LOG4CXX_INFO(protocol->GetLogger(), "Clear communication buffers.");
}

void CChannel::procPortDisconnect(CProtocol* protocol, const uint8_t* data)
{
    const uint32_t index = Bytes::LoadU32(data + 4);
    try {
        // The index comes from the message, so it is checked before use; with two ports, 0 and 1
        // pass and 2 is ignored. Being unsigned, it needs no test for negative values.
        if (index >= m_ports.size())
            return;
        // The protocol's request names the connection it served: a later
        // one stays open.
        closeTcpIpPort(protocol, index, "Force disconnect");
    } catch (const std::exception&) {
    }
}

// Answers an empty string when the time was handed to the core, otherwise the reason it was not.
// Exceptions from the core are turned into such a reason, so the caller has one kind of failure to
// deal with.
std::string CChannel::TakeTime(CProtocol* protocol, const boost::posix_time::ptime& utc)
{
    if (m_gateway == nullptr)
        return "no core to set the clock";
    try {
        CQv3Setup* setup = m_gateway->GetSetup();
        // A missing setup counts as no GPS synchronisation, and the time is then passed on.
        if (setup && setup->isGpsSyncEnabled())
            return "the clock follows the GPS time module (gps-sync)";
        m_gateway->TimeSync(utc, boost::posix_time::time_duration(0, 0, 0), protocol, m_comment, false);
    } catch (const std::exception& e) {
        return e.what();
    }
    return std::string();
}

void CChannel::procTimeSync(CProtocol* protocol, const uint8_t* data)
{
    // GPS is tested here as well as in TakeTime so that a peer sending its time regularly does not
    // produce an error line with each message. Without a gateway the setup stays null, and
    // TakeTime then reports the missing core.
    CQv3Setup* setup = m_gateway ? m_gateway->GetSetup() : nullptr;
    // With GPS the time module keeps the clock: a peer's time is not taken.
    if (setup && setup->isGpsSyncEnabled())
        return;
    protToCore::SEventTimesync message;
    protocol::Event::ReadImage(data, sizeof message, message);
    const std::string failure = TakeTime(protocol, message.getTime());
    if (!failure.empty())
        LOG4CXX_ERROR(m_logger, "procTimeSync() " << failure);
}

// Answers a poll with the object's present value from the database, not from the protocol's event
// queues that procEventsPoll empties. One poll gives one status message, without a time tag.
void CChannel::procInputStatusPoll(CProtocol* protocol, const uint8_t* data)
{
    const uint32_t type = Bytes::LoadU32(data + 4);
    const uint32_t index = Bytes::LoadU32(data + 8);
    CDatabaseEngine& database = getDatabase();
    switch (type) {
    case protToCore::OBJECT_DIGITAL_INPUT: {
        Database::SDigitalInput value;
        database.reportDigitalInputValue(index, value);
        coreToProt::SEventDigitalInput message;
        message.setData(index, value.value, value.notTopical, value.invalid, value.single);
        message.setSubstitutedBlocked(value.substituted, value.blocked);
        protocol->PutEvent(coreToProt::DIGITAL_INPUT_STATUS, message.image(), sizeof message);
        StatusLines::Digital(protocol->GetLogger(), index, value.value);
        break;
    }
    case protToCore::OBJECT_ANALOG_INPUT: {
        Database::SAnalogInput value;
        database.reportAnalogInputValue(index, value);
        coreToProt::SEventAnalogInput message;
        message.setData(index, value.value, value.normalized, value.overflow, value.step, value.notTopical,
                        value.invalid);
        message.setSubstitutedBlocked(value.substituted, value.blocked);
        protocol->PutEvent(coreToProt::ANALOG_INPUT_STATUS, message.image(), sizeof message);
        StatusLines::Analog(protocol->GetLogger(), index, value.value);
        break;
    }
    case protToCore::OBJECT_COUNTER_INPUT: {
        Database::SCounterInput value;
        database.reportCounterInputValue(index, value);
        coreToProt::SEventCounterInput message;
        // Invalid is passed ahead of notTopical here, while the digital and analog calls pass them
        // the other way round, so an argument list cannot be copied from one kind to another.
        message.setData(index, value.value, value.invalid, value.notTopical, value.overflow, value.adjusted);
        message.setSequence(value.sequence);
        protocol->PutEvent(coreToProt::COUNTER_INPUT_STATUS, message.image(), sizeof message);
        StatusLines::Counter(protocol->GetLogger(), index, value.value);
        break;
    }
    default:
        if (FirstTime(ONCE_UNKNOWN_STATUS_POLL_TYPE))
            LOG4CXX_ERROR(m_logger, "procInputStatusPoll unknown status poll type");
        // Returns instead of breaking, so an unanswered poll is not counted and causes no extra
        // step.
        return;
    }
    // Reached after a status has been put. If reading the value throws, the count stays as it was;
    // dispatchProtocolEvents looks at it once its loop has ended.
    ++m_statusesServed;
}

// Hands over queued events of the polled kind, up to maxCount for inputs. A pending time
// synchronisation request is served first, whatever the kind, so even a poll with an unknown kind
// can deliver it.
void CChannel::procEventsPoll(CProtocol* protocol, const uint8_t* data)
{
    const uint32_t type = Bytes::LoadU32(data + 4);
    const uint32_t maxCount = Bytes::LoadU32(data + 8);
    bool handedOver = false;
    if (protocol->IsTimeSyncRequested()) {
        // Clearing the request makes it good for one message; otherwise each later poll would send
        // the time again.
        protocol->clearTimeSyncRequest();
        coreToProt::SEventSendTimesync message(true);
        protocol->PutEvent(coreToProt::SEND_TIMESYNC, message.image(), sizeof message);
        handedOver = true;
    }
    switch (type) {
    case protToCore::OBJECT_DIGITAL_INPUT:
        // The comparison binds tighter than |=, so the number sent becomes a yes or no. The |=
        // does not short-circuit: the events are sent even when the time message has already set
        // handedOver.
        handedOver |= 0 < SendInputEvents<coreToProt::SEventDigitalInputWithTimetag>(
            protocol, maxCount, &CProtocol::GetDigitalInputEvent, coreToProt::DIGITAL_INPUT,
            coreToProt::DIGITAL_INPUT_WITH_TIMETAG, [](auto& event, uint32_t index, const auto& record) {
                event.setData(index, record.value, record.notTopical, record.invalid, record.single);
                event.setSubstitutedBlocked(record.substituted, record.blocked);
            });
        break;
    case protToCore::OBJECT_ANALOG_INPUT:
        handedOver |= 0 < SendInputEvents<coreToProt::SEventAnalogInputWithTimetag>(
            protocol, maxCount, &CProtocol::GetAnalogInputEvent, coreToProt::ANALOG_INPUT,
            coreToProt::ANALOG_INPUT_WITH_TIMETAG, [](auto& event, uint32_t index, const auto& record) {
                event.setData(index, record.value, record.normalized, record.overflow, record.step,
                              record.notTopical, record.invalid);
                event.setSubstitutedBlocked(record.substituted, record.blocked);
            });
        break;
    case protToCore::OBJECT_COUNTER_INPUT:
        handedOver |= 0 < SendInputEvents<coreToProt::SEventCounterInputWithTimetag>(
            protocol, maxCount, &CProtocol::GetCounterInputEvent, coreToProt::COUNTER_INPUT,
            coreToProt::COUNTER_INPUT_WITH_TIMETAG, [](auto& event, uint32_t index, const auto& record) {
                event.setData(index, record.value, record.invalid, record.notTopical, record.overflow,
                              record.adjusted);
                event.setSequence(record.sequence);
            });
        break;
    case protToCore::OBJECT_DIGITAL_OUTPUT:
        // maxCount plays no part for outputs: one poll takes at most one command and one response.
        handedOver |= procDigitalOutputEventsPoll(protocol);
        break;
    default:
        break;
    }
    // What the protocol was handed goes out in its next step, which follows
    // at once instead of on the next tick.
    if (handedOver)
        RequestStep();
}

// Puts the command before the response and answers whether either was handed over, which decides
// if procEventsPoll asks for a step.
bool CChannel::procDigitalOutputEventsPoll(CProtocol* protocol)
{
    bool handedOver = false;
    Database::SDigitalOutputCommand command;
    const int32_t number = protocol->GetDigitalOutputCommand(command);
    if (number >= 0) {
        coreToProt::SEventDigitalOutputCommand message;
        // setData answers false for a command type it cannot express, and then no command message
        // is put.
        if (!message.setData(static_cast<uint32_t>(number), command.value, command.commandType, command.activation,
                             command.qualifier)) {
            if (FirstTime(ONCE_UNKNOWN_COMMAND_TYPE))
                LOG4CXX_ERROR(m_logger, "procDigitalOutputEventsPoll unknown command type");
            return handedOver;
        }
        protocol->PutEvent(coreToProt::DIGITAL_OUTPUT_COMMAND, message.image(), sizeof message);
        handedOver = true;
    }

    Database::SDigitalOutputResponse response;
    const int32_t index = protocol->GetDigitalOutputResponse(response);
    // A negative index means that no response is waiting, while 0 is a valid index; the command
    // above follows the same rule.
    if (index >= 0) {
        coreToProt::SEventDigitalOutputResponse message;
        if (!message.setData(static_cast<uint32_t>(index), response.value, response.responseType,
                             response.activation)) {
            if (FirstTime(ONCE_UNKNOWN_RESPONSE_TYPE))
                LOG4CXX_ERROR(m_logger, "procDigitalOutputEventsPoll unknown response type");
            return handedOver;
        }
        protocol->PutEvent(coreToProt::DIGITAL_OUTPUT_RESPONSE, message.image(), sizeof message);
        handedOver = true;
    }
    return handedOver;
}

void CChannel::procDigitalOutputResponse(CProtocol* protocol, const uint8_t* data)
{
    // The value takes the two low bits, as in a command, but the rest of the byte is laid out
    // differently: bit 5 stands alone here, where a command has a two-bit number starting at that
    // place. The two decoders cannot be exchanged.
    const uint8_t flags = data[8];
    protocol->AddDigitalOutputResponse(Bytes::LoadU32(data + 4), flags & 0x03,
                                       protocol::Event::ResponseTypeFromFlags(flags), Bytes::Bit(flags, 5));
}
