/*
 * Runs a master's request and response exchanges step by step and stores the values read in the
 * gateway's objects. DatabaseAccess maps data set addresses to configured counter and analog
 * objects. A readout needs BeginReadout first, then Store for its data sets, then EndReadout,
 * which treats objects still unmarked as refused. Common keeps its progress in m_exchangeState: a
 * step starts the exchange, later ones wait for the response, and after a pause the result held in
 * m_result is returned.
 */
#include "field/iec62056/Iec62056Common.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <log4cxx/logger.h>

#include "field/iec62056/Iec62056Messages.h"
#include "object/ObjectNotFound.h"
#include "object/text/DecimalNumber.h"
#include "port/Port.h"
#include "port/buffer/Buffer.h"
#include "port/buffer/IoBuffer.h"
#include "protocol/CChannel.h"
#include "protocol/StepSchedule.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupObjectBase.h"
#include "setup/model/CSetupProtocol.h"

namespace Gateway::Protocol::Iec62056 {

namespace {

// A value text as a NUL-terminated copy (longer texts are no number).
bool Terminated(std::string_view text, char (&out)[64])
{
    // The terminator takes one byte, so 63 characters fit and 64 are refused with out left
    // unwritten.
    if (text.size() >= sizeof out)
        return false;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return true;
}

} // namespace

DatabaseAccess::DatabaseAccess(CProtocol* protocol) : m_protocol(protocol)
{
    if (protocol)
        m_refresh.emplace(*protocol);
    CSetupProtocol* setup = protocol ? protocol->getSetup() : nullptr;
    auto* links = setup ? dynamic_cast<CSetupMasterObjects*>(setup->getSetupByType(CSetupMasterObjects::kSetupType))
                        : nullptr;
    if (!links)
        return;
    // setupIndex counts within the link list of its own type, so it is only meaningful together
    // with the object's type.
    for (uint32_t i = 0; i < links->getCounterInputCount(); ++i) {
        const CSetupMasterObjects::SCounterInputLink link = links->getCounterInput(i);
        AddIndexMap(link.comment, {link.object, i});
    }
    for (uint32_t i = 0; i < links->getAnalogInputCount(); ++i) {
        const CSetupMasterObjects::SAnalogInputLink link = links->getAnalogInput(i);
        AddIndexMap(link.comment, {link.object, i});
    }
}

void DatabaseAccess::AddIndexMap(const std::string& id, const ObjectSetup& setup)
{
    const log4cxx::LoggerPtr& logger = m_protocol->GetLogger();
    if (logger && logger->isDebugEnabled())
        LOG4CXX_DEBUG(logger, "AddIndexMap: id=" << id << " setup_index=" << setup.setupIndex
                                                 << " obj_index=" << (setup.object ? setup.object->getIndex() : 0));
    // A duplicate id replaces the earlier entry; as analog links are added after counters, the
    // analog one wins.
    m_map[id] = setup;
}

// Throws for an unknown address, whereas Store silently ignores one.
const DatabaseAccess::ObjectSetup& DatabaseAccess::Find(std::string_view address) const
{
    const auto found = m_map.find(address);
    if (found == m_map.end())
        throw Gateway::Database::ObjectNotFound("Object not found");
    return found->second;
}

// Anything but a counter is taken as analog, which holds because the map is filled from those two
// link lists alone.
ObjectRefresh::Kind DatabaseAccess::KindOf(const CSetupObjectBase& object)
{
    return object.getType() == CSetupObjectBase::COUNTER_INPUT ? ObjectRefresh::CounterInput
                                                                : ObjectRefresh::AnalogInput;
}

void DatabaseAccess::BeginReadout()
{
    // Without this reset, a mark from the previous readout would hide a data set missing from the
    // current one.
    for (auto& entry : m_map)
        entry.second.stored = false;
}

void DatabaseAccess::EndReadout()
{
    for (auto& [id, setup] : m_map) {
        if (setup.stored || !setup.object || !m_refresh)
            continue;
        // Refused is called for each object left out, but the warning is written only when it
        // answers NowInvalid.
        if (m_refresh->Refused(KindOf(*setup.object), setup.object->getIndex()) == ObjectRefresh::NowInvalid)
            LOG4CXX_WARN(m_protocol->GetLogger(), "Data set " << id << " not in the readout: its object is invalid");
    }
}

void DatabaseAccess::Store(std::string_view address, std::string_view value, std::string_view /*unit*/)
{
    const auto found = m_map.find(address);
    if (found == m_map.end() || !found->second.object)
        return;
    ObjectSetup* setup = &found->second;
    // Marked before the text is parsed: an unreadable value still counts as delivered and is
    // stored with its invalid flag, so EndReadout passes over it.
    setup->stored = true;
    if (m_refresh)
        m_refresh->Good(KindOf(*setup->object), setup->object->getIndex());
    char text[64];
    const bool terminated = Terminated(value, text);
    // If the text was too long, end keeps pointing at text, which the analog branch below takes as
    // no number.
    char* end = text;
    const uint32_t index = setup->object->getIndex();
    switch (setup->object->getType()) {
    case CSetupObjectBase::ANALOG_INPUT: {
        float number = terminated ? static_cast<float>(DecimalNumber(text, &end)) : 0.0f;
        // A text without a number, or one beyond a float's range, is stored
        // as invalid, never as a valid 0 or infinity.
        const bool invalid = end == text || !std::isfinite(number);
        if (invalid)
            number = 0.0f;
        const CSetupMasterObjects::SAnalogInputLink link =
            m_protocol->GetMasterObjectsSetup().getAnalogInput(setup->setupIndex);
        bool overflow = false;
        // Equal raw limits switch the clamping off. With limits 0 and 100, a reading of 120 is
        // stored as 100 and one of -5 as 0, both flagged overflow.
        if (!invalid && link.rawMin != link.rawMax) {
            if (number > link.rawMax) {
                number = link.rawMax;
                overflow = true;
            }
            if (number < link.rawMin) {
                number = link.rawMin;
                overflow = true;
            }
        }
        CProtocol::InputValue input = CProtocol::InputValue::Analog(index, number);
        input.invalid = invalid;
        input.overflow = overflow;
        m_protocol->StoreInput(input);
        break;
    }
    case CSetupObjectBase::COUNTER_INPUT: {
        // Decimal digits as far as they go ("123.4" is 123).
        uint64_t number = 0;
        std::size_t digits = 0;
        const std::size_t start = !value.empty() && value[0] == '+' ? 1 : 0;
        // The cap keeps the product from wrapping in 64 bits however many digits follow, and stays
        // above the 32-bit limit, so too long a number remains recognisable as invalid.
        for (std::size_t i = start; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i, ++digits)
            number = std::min<uint64_t>(number * 10 + static_cast<uint64_t>(value[i] - '0'), 0x1FFFFFFFFull);
        // The full unsigned 32-bit range is accepted and its bits kept in the signed field:
        // 4294967295 is stored as -1, while 4294967296 is invalid and stored as 0. A leading minus
        // leaves no digits and is invalid too.
        const bool invalid = digits == 0 || number > 0xFFFFFFFFull;
        CProtocol::InputValue input =
            CProtocol::InputValue::Counter(index, invalid ? 0 : static_cast<int32_t>(static_cast<uint32_t>(number)));
        input.invalid = invalid;
        m_protocol->StoreInput(input);
        break;
    }
    default:
        break;
    }
}

Common::Common(CChannel* channel, CSetupProtocol* setup, const SetupNode& deviceNode, ExchangeState::State initial)
    : Channel2Protocol(channel, setup, deviceNode), m_exchangeState(initial)
{
}

// Answers PROCESS_NOTHING_COMPLETED until the pause after the exchange is over; only then does the
// caller get the result.
CProtocol::ProcessReturnValue Common::ExchangeStep()
{
    const int state = m_exchangeState.Get();
    if (state == ExchangeState::Ready || state == ExchangeState::WaitMessage) {
        if (state == ExchangeState::Ready)
            StartExchange();
        try {
            // A normal return means the response is complete. Incomplete leaves the state
            // untouched, so the next step can go on waiting, while a timeout or a malformed
            // message ends the exchange.
            WaitResponse();
            m_result = PROCESS_EXCHANGE_COMPLETE;
            m_exchangeState.Pause();
        } catch (const Timeout&) {
            m_result = PROCESS_TIMEOUT;
            m_exchangeState.Pause();
        } catch (const Message::Incomplete&) {
        } catch (const Message::Error& error) {
            Rejected(error);
            // A malformed message is a failed exchange, not a completed one.
            m_result = PROCESS_TIMEOUT;
            m_exchangeState.Pause();
        }
        return PROCESS_NOTHING_COMPLETED;
    }
    if (state == ExchangeState::PauseOver) {
        // Back to Ready before returning, so the result is handed out once and the next step
        // starts a new exchange.
        m_exchangeState.SetReady();
        return static_cast<ProcessReturnValue>(m_result);
    }
    return PROCESS_NOTHING_COMPLETED;
}

std::chrono::milliseconds Common::NextDeadline()
{
    switch (m_exchangeState.Get()) {
    case ExchangeState::Ready:
        return AwaitedDueIn(true);
    case ExchangeState::WaitMessage:
        return AwaitedDueIn(false);
    case ExchangeState::Pausing:
        return std::chrono::milliseconds(m_exchangeState.PauseRemaining());
    default:
        // The pause is over: the next step answers the exchange's result.
        return StepSchedule::kNow;
    }
}

Message::Bytes Common::Snapshot(const Gateway::Port::Buffer& in)
{
    // Sized once to the buffer's capacity: no allocation per step.
    if (m_snapshot.size() < in.Capacity())
        m_snapshot.resize(in.Capacity());
    // Only the first n bytes belong to this call; the rest of the reused storage may hold older
    // data.
    const uint32_t n = in.PeekBlock(m_snapshot.data(), static_cast<uint32_t>(m_snapshot.size()));
    return Message::Bytes{m_snapshot.data(), n};
}

void Common::SendMessage(const Message::MsgBase& message)
{
    Gateway::Port::IoBuffer* buffers = getPortBuffer();
    // Bytes left from an earlier response must go before the request is sent, or they would be
    // read as the answer to it.
    buffers->GetIn()->Clear();
    message.Serialize(*buffers->GetOut());
    // Also a port kind that sends only on notice learns of it at once.
    getChannel()->GetPort()->NotifyDataToSend();
    m_exchangeState.Wait();
}

} // namespace Gateway::Protocol::Iec62056
