/*
 * Polls the inputs of one Modbus device and writes output commands to it, one request at a time.
 * The constructor picks RTU or TCP framing and fills the link tables from the configuration; two
 * cursors then walk the digital inputs and the analog inputs with the counters. Process() drives
 * the state machine: after a pause, SendNextMessage() prefers a waiting command to the next group
 * of inputs, SendPdu() sends the request and starts the response timer, and the framing object
 * looks for the answer. The m_lastRequest fields describe the request in progress, so the next one
 * must wait until it has ended.
 */
#include "field/modbus/ModbusMaster.h"

#include <sstream>

#include <boost/format.hpp>
#include <log4cxx/logger.h>

#include "field/modbus/ApplicationDataUnit.h"
#include "field/modbus/ValueFormat.h"
#include "field/modbus/FunctionCodes.h"
#include "port/Port.h"
#include "port/buffer/BufferTemplate.h"
#include "port/buffer/IoBuffer.h"
#include "port/network/TcpIpPort.h"
#include "protocol/CChannel.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupObjectBase.h"
#include "setup/model/CSetupProtocol.h"
#include "system/ActingGate.h"

namespace Gateway::Protocol::Modbus {

namespace {

constexpr uint32_t SatecCircutorSubType = 10;

const char* VariantName(int32_t subType)
{
    switch (subType) {
    case 10: return "Satec/Circutor";
    case 11: return "Integra Normal";
    case 12: return "Integra Inverted";
    default: return "Standard";
    }
}

// Element numbers in object addresses start at 1, so a multiple of 10000 names no element. Taking
// one off 40000 would give 39999, which is element 9999 of table 3 instead of anything in table 4.
bool BadObjectAddress(uint32_t address) { return address % 10000 == 0; }

// Counters share m_analogInputs with the analog inputs; the top bit keeps a counter and an analog
// input with the same object index from overwriting each other's entry.
constexpr uint32_t CounterKey = 0x80000000u;

// The register format of a set-point output: bits 3-7 of the object's byte 3,
// the format code plus one; 0 (none given) is the 16-bit register whose
// range its scale gives.
uint16_t OutputFormat(const CSetupObjectBase* object)
{
    // A sub type of 40 (binary 101000) gives code 5 and so format 4. The offset of one leaves 0
    // free to mean that no format was given.
    const uint32_t code = object ? (static_cast<uint32_t>(object->getSubType()) >> 3) & 31u : 0u;
    return code == 0 ? Format::Register16ByScale : static_cast<uint16_t>(code - 1);
}

} // namespace

// ---- Protocol state ----

void ModbusMaster::ProtocolState::SetWaitResponse()
{
    // Clearing the late-input flag gives each request its own extra wait in AnswerOnItsWay(). The
    // retry is scheduled for the moment the response timer ends, so a silent device still leads to
    // a step that notices the time-out.
    m_state = WaitResponse;
    m_owner.m_lateInputTimerRunning = false;
    m_owner.m_responseTimer.Restart();
    m_owner.schedulePortRetry(boost::posix_time::milliseconds(m_owner.m_responseTimer.GetRemaining()));
}

void ModbusMaster::ProtocolState::SetWaitDelay()
{
    m_owner.m_delayTimer.Restart();
    m_state = WaitDelay;
}

// ReadyToSend is derived here and not stored by the setters: the stored state stays WaitDelay
// while the pause runs out, so no step is needed just to change it.
uint32_t ModbusMaster::ProtocolState::Get() const
{
    // A communication delay of 0 is no pause: the next step may send.
    if (m_state == WaitDelay && (m_owner.m_communicationDelayMs == 0 || m_owner.m_delayTimer.IsExpired()))
        return ReadyToSend;
    return m_state;
}

// ---- Construction ----

ModbusMaster::ModbusMaster(CChannel* channel, CSetupProtocol* setup, const SetupNode& deviceNode)
    : Channel2Protocol(channel, setup, deviceNode)
{
    m_subType = setup ? static_cast<uint32_t>(setup->getProtocolSubType()) : 0;
    Port::Port* port = getChannel()->GetPort();
    {
        std::ostringstream portText;
        portText << *port;
        LOG4CXX_INFO(GetLogger(), boost::format("ModbusProtocol::ModbusProtocol(): Version: %1%(%3%). Running on "
                                                "port: %2%") %
                                      VariantName(static_cast<int32_t>(m_subType)) % portText.str() %
                                      static_cast<int32_t>(m_subType));
    }

    uint32_t linkAddress = 1;
    if (CSetupGeneralConf* general = getProtocolConf()) {
        linkAddress = general->getLinkAddress();
        ProtocolIdString((boost::format("Modbus M %1%") % linkAddress).str());
        m_communicationDelayMs = general->getCommunicationDelay();
        m_delayTimer.Start(m_communicationDelayMs);
        // The late-input timer has the same length as the response timer, so an answer that is
        // still arriving can stretch the wait to about twice the polling timeout.
        m_responseTimer.Start(general->getPollingTimeout());
        m_lateInputTimer.Start(general->getPollingTimeout());
    } else {
        ProtocolIdString((boost::format("Modbus M %1% Unconfigured") % 1).str());
    }

    // The configured type decides the framing, and a value other than RTU selects TCP. When
    // reading it throws, the port decides: a TCP/IP port gets Modbus TCP, any other port RTU.
    try {
        m_rtu = std::string(getProtocolNode().GetChild("Type").GetAttribute("subType")) == "RTU";
    } catch (const std::exception&) {
        m_rtu = dynamic_cast<Port::Network::TcpIpPort*>(port) == nullptr;
    }
    // The address field on the line is one byte, so only the low eight bits of the link address
    // are used: 257 becomes 1.
    const uint8_t unit = static_cast<uint8_t>(linkAddress & 0xFF);
    if (m_rtu) {
        m_applicationDataUnit = std::make_unique<RtuMaster>(this, unit);
        LOG4CXX_INFO(GetLogger(), "Using MODBUS RTU");
    } else {
        m_applicationDataUnit = std::make_unique<TcpMaster>(this, unit);
        LOG4CXX_INFO(GetLogger(), "Using MODBUS TCP");
    }

    BuildTables();
    // Both cursors start at the end, so the first call of SendNextInputRequest() takes the
    // end-of-cycle branch and reports the protocol initialised before any input is polled.
    m_nextAnalogInput = m_analogInputs.end();
    m_nextDigitalInput = m_digitalInputs.end();
    LogSplitGroups();
}

ModbusMaster::~ModbusMaster() = default;

void ModbusMaster::BuildTables()
{
    CSetupMasterObjects* links = getMasterObjectsConf();
    if (!links)
        return;
    const auto refused = [this](uint32_t address) {
        if (!BadObjectAddress(address))
            return false;
        LOG4CXX_ERROR(GetLogger(), boost::format("%1%, %2%, %3%") % "Bad object address" % address % "ignoring object");
        return true;
    };
    const auto entered = [this](const char* what, uint32_t index, uint32_t position, uint32_t address) {
        LOG4CXX_DEBUG(GetLogger(), boost::format("%1%: %2% - %3% || modb_addr: %4%") % what % index % position % address);
    };

    // Each link table has one slot per configured entry, so a slot's position matches the
    // configuration. A refused entry keeps an empty slot but gets no map entry, and since polling
    // walks the maps, it is never requested.
    m_doLinks.resize(links->getDigitalOutputCount());
    for (uint32_t i = 0; i < links->getDigitalOutputCount(); ++i) {
        const auto link = links->getDigitalOutput(i);
        if (!link.object || refused(link.masterAddress))
            continue;
        m_doLinks[i] = OutputLink{link.masterAddress, link.object->getIndex(), link.isDouble, 0.0f, 0.0f, 0};
        m_digitalOutputs[link.object->getIndex()] = i;
        entered("DO Object Id - Conf Id", link.object->getIndex(), i, link.masterAddress);
    }
    m_aoLinks.resize(links->getAnalogOutputCount());
    for (uint32_t i = 0; i < links->getAnalogOutputCount(); ++i) {
        const auto link = links->getAnalogOutput(i);
        if (!link.object || refused(link.masterAddress))
            continue;
        const auto* object = dynamic_cast<const CSetupObjectAnalogOutput*>(link.object);
        m_aoLinks[i] = OutputLink{link.masterAddress, link.object->getIndex(), false, link.scaleMin, link.scaleMax,
                                  object ? object->getSlaveSubType() : 0, OutputFormat(link.object)};
        // An unknown format is only logged here; the link is still entered, with the format kept
        // in it.
        const uint16_t format = m_aoLinks[i].format;
        if (format != Format::Register16ByScale && !IsKnownFormat(format))
            LOG4CXX_ERROR(GetLogger(), boost::format("set-point object:%1% has the unknown register format %2%: "
                                                     "its set-points are refused") %
                                           link.masterAddress % format);
        m_analogOutputs[link.object->getIndex()] = i;
        entered("AO Object Id - Conf Id", link.object->getIndex(), i, link.masterAddress);
    }
    m_aiLinks.resize(links->getAnalogInputCount());
    for (uint32_t i = 0; i < links->getAnalogInputCount(); ++i) {
        const auto link = links->getAnalogInput(i);
        if (!link.object || refused(link.masterAddress))
            continue;
        const auto* object = dynamic_cast<const CSetupObjectAnalogInput*>(link.object);
        m_aiLinks[i] = InputLink{link.masterAddress, link.object->getIndex(),
                                 static_cast<uint16_t>(object ? object->getMasterSubType() : 0), link.rawMin,
                                 link.rawMax};
        m_analogInputs[link.object->getIndex()] = i;
        // The first map serves the polling order, the second finds a link by its address. Where
        // two objects share an address, the later one replaces the earlier in the second map,
        // while both stay in the first and are polled.
        m_analogInputsByAddress[link.masterAddress] = i;
        entered("AI Object Id - Conf Id", link.object->getIndex(), i, link.masterAddress);
    }
    // Counters follow the analog inputs in the register-input table.
    const uint32_t analogCount = static_cast<uint32_t>(m_aiLinks.size());
    m_aiLinks.resize(analogCount + links->getCounterInputCount());
    for (uint32_t i = 0; i < links->getCounterInputCount(); ++i) {
        const auto link = links->getCounterInput(i);
        if (!link.object || refused(link.masterAddress))
            continue;
        const uint16_t format = static_cast<uint16_t>(link.object->getSubType());
        // The check comes before the slot is filled, so a counter with another format leaves its
        // slot empty and appears in neither map.
        if (!IsIntegerFormat(format)) {
            LOG4CXX_ERROR(GetLogger(), boost::format("counter obj_addr=%1%: format %2% is no integer format, "
                                                     "the counter is not read") %
                                           link.masterAddress % format);
            continue;
        }
        InputLink input{link.masterAddress, link.object->getIndex(), format, 0.0f, 0.0f};
        input.counter = true;
        m_aiLinks[analogCount + i] = input;
        m_analogInputs[CounterKey | link.object->getIndex()] = analogCount + i;
        m_analogInputsByAddress[link.masterAddress] = analogCount + i;
        entered("CI Object Id - Conf Id", link.object->getIndex(), i, link.masterAddress);
    }
    m_diLinks.resize(links->getDigitalInputCount());
    for (uint32_t i = 0; i < links->getDigitalInputCount(); ++i) {
        const auto link = links->getDigitalInput(i);
        if (!link.object || refused(link.masterAddress))
            continue;
        m_diLinks[i] = InputLink{link.masterAddress, link.object->getIndex(), 0, 0.0f, 0.0f};
        m_digitalInputs[link.object->getIndex()] = i;
        m_digitalInputsByAddress[link.masterAddress] = i;
        entered("DI Object Id - Conf Id", link.object->getIndex(), i, link.masterAddress);
    }
}

// Consecutive digital inputs beyond the 2000 bits of one read are read in
// several groups; said once, at configuration.
void ModbusMaster::LogSplitGroups()
{
    uint32_t start = 0;
    uint32_t run = 0;
    const auto report = [&] {
        if (run > MaxReadBits)
            LOG4CXX_INFO(GetLogger(), boost::format("DI poll group at %1% of %2% bits split into reads of at most %3% "
                                                    "bits") %
                                          start % run % MaxReadBits);
    };
    // This walks the same map in the same order as SendDigitalInputRequest(), so the runs match
    // the polling groups. With 2500 inputs from 10001 to 12500 the run is 2500, which is read as
    // 2000 and then 500 bits.
    for (const auto& entry : m_digitalInputs) {
        const uint32_t address = m_diLinks[entry.second].address;
        if (run && address == start + run) {
            ++run;
            continue;
        }
        report();
        start = address;
        run = 1;
    }
    // The loop reports a run only when the next one begins, so the last run is reported here. With
    // no digital inputs the run is 0 and nothing is logged.
    report();
}

// ---- Addresses ----

uint8_t ModbusMaster::GetFunctionCode(uint32_t address)
{
    // Addresses above 99999 carry the table digit in front of five element digits, shorter ones in
    // front of four: 40010 and 400010 both give digit 4 and function code 3. ElementNumber() has
    // to split at the same limit.
    const uint32_t prefix = address > 99999 ? address / 100000 : address / 10000;
    return FunctionCodes::ReadCode(prefix);
}

uint32_t ModbusMaster::ElementNumber(uint32_t address) { return address > 99999 ? address % 100000 : address % 10000; }

uint16_t ModbusMaster::GetRegisterCount(uint16_t format) { return IsWideFormat(format) ? 2 : 1; }

uint32_t ModbusMaster::ToRequestAddress(uint32_t objectAddress) const
{
    // For this variant an address up to 9999 is a zero-based input register: 256 becomes 30257,
    // then 30256 after the subtraction, which is read with function code 4 at element 256. Other
    // addresses count from 1 and only lose that one.
    if (m_subType == SatecCircutorSubType && objectAddress <= 9999)
        objectAddress += 30001;
    return objectAddress - 1;
}

// ---- Step ----

CProtocol::ProcessReturnValue ModbusMaster::Process()
{
    // A new connection (or the device taken out of polling) ends the wait for
    // the request sent before: its answer cannot come any more, and its
    // time-out must not count against the new connection, whose counter
    // stands one short of the removal.
    if (isResetCommunication()) {
        if (m_protocolState.Get() == ProtocolState::WaitResponse) {
            ClearInput();
            m_protocolState.SetWaitDelay();
        }
        m_writingSetPoint = false;
        ResetCommunicationDone();
    }
    switch (m_protocolState.Get()) {
    case ProtocolState::Start:
        // The first step starts the communication delay, so the pause is also kept before the very
        // first request.
        m_protocolState.SetWaitDelay();
        return PROCESS_NOTHING_COMPLETED;
    case ProtocolState::WaitResponse:
        // A response already received counts even when the timer ran out
        // meanwhile.
        if (!m_applicationDataUnit->WaitResponse())
            return PROCESS_EXCHANGE_COMPLETE;
        // This is tested before the timers, so a request that never left the gateway is not
        // returned as a time-out of the device.
        if (RequestNotSent()) {
            EndUnsentRequest();
            return PROCESS_NOTHING_COMPLETED;
        }
        // The response timer is tested first because AnswerOnItsWay() starts the extra wait as a
        // side effect. While input is still arriving, the step is repeated every millisecond.
        if (m_responseTimer.IsExpired() && AnswerOnItsWay()) {
            schedulePortRetry(boost::posix_time::milliseconds(1));
            return PROCESS_NOTHING_COMPLETED;
        }
        if (m_responseTimer.IsExpired()) {
            ResponseTimeout(m_lastFunctionCode);
            ReadFailed();
            m_protocolState.SetWaitDelay();
            // Whatever part of an answer has arrived is thrown away with the failed request, so it
            // cannot be joined to the bytes of a later answer.
            ClearInput();
            return PROCESS_TIMEOUT;
        }
        schedulePortRetry(boost::posix_time::milliseconds(m_responseTimer.GetRemaining()));
        return PROCESS_NOTHING_COMPLETED;
    case ProtocolState::WaitDelay:
        schedulePortRetry(boost::posix_time::milliseconds(m_delayTimer.GetRemaining()));
        return PROCESS_NOTHING_COMPLETED;
    case ProtocolState::ReadyToSend:
        if (getChannel()->GetPort()->IsOpen()) {
            m_waitingForPort = false;
            SendNextMessage();
            return PROCESS_NOTHING_COMPLETED;
        }
        // A port that is not open yet (a TCP connection still being made at
        // start or after a loss) has the polling timeout to open, as a
        // request has to be answered: only then is the exchange that could
        // not go out counted as a timeout.
        if (!m_waitingForPort) {
            m_waitingForPort = true;
            m_responseTimer.Restart();
        }
        if (!m_responseTimer.IsExpired()) {
            schedulePortRetry(boost::posix_time::milliseconds(m_responseTimer.GetRemaining()));
            return PROCESS_NOTHING_COMPLETED;
        }
        // No command is lost on this path: commands are fetched in SendNextMessage(), which runs
        // only with an open port. No request was sent either, so ResponseTimeout() is not called.
        m_waitingForPort = false;
        m_protocolState.SetWaitDelay();
        return PROCESS_TIMEOUT;
    default:
        return PROCESS_NOTHING_COMPLETED;
    }
}

std::chrono::milliseconds ModbusMaster::NextDeadline()
{
    // The timers' remaining whole milliseconds plus one: expired by then.
    switch (m_protocolState.Get()) {
    case ProtocolState::WaitResponse:
        return std::chrono::milliseconds(m_responseTimer.GetRemaining());
    case ProtocolState::WaitDelay:
        return std::chrono::milliseconds(m_delayTimer.GetRemaining());
    case ProtocolState::ReadyToSend: {
        // Waiting for the port to open (which asks for a step) within the
        // response timer.
        Port::Port* port = getChannel() ? getChannel()->FindPort() : nullptr;
        if (m_waitingForPort && port != nullptr && !port->IsOpen())
            return std::chrono::milliseconds(m_responseTimer.GetRemaining());
        return std::chrono::milliseconds(0);
    }
    default:
        return std::chrono::milliseconds(0);
    }
}

void ModbusMaster::ClearInput() { getPortBuffer()->GetIn()->Clear(); }

// Called once the response timer has run out. The extra timer starts at the first sign of late
// input and is not restarted for the same request; without the flag every step would renew it, and
// a port that keeps reporting input could hold the master in this state for good.
bool ModbusMaster::AnswerOnItsWay()
{
    Port::Port* port = getChannel() ? getChannel()->FindPort() : nullptr;
    if (port == nullptr || !port->IsInputOnItsWay())
        return false;
    if (!m_lateInputTimerRunning) {
        m_lateInputTimerRunning = true;
        m_lateInputTimer.Restart();
    }
    return !m_lateInputTimer.IsExpired();
}

void ModbusMaster::SendNextMessage()
{
    Port::IoBuffer* buffers = getPortBuffer();
    buffers->GetIn()->Clear();
    buffers->GetOut()->Clear();
    ::Database::SDigitalOutputCommand digital;
    // A negative index means that no command is waiting. Digital commands come before analog ones,
    // and at most one request goes out per step, so inputs are polled only when both queues have
    // nothing to send.
    const int32_t doIndex = GetDigitalOutputCommand(digital);
    if (doIndex >= 0) {
        SendDigitalOutput(digital, static_cast<uint32_t>(doIndex));
        return;
    }
    ::Database::SAnalogOutputCommand analog;
    const int32_t aoIndex = GetAnalogOutputCommand(analog);
    if (aoIndex >= 0) {
        SendAnalogOutput(analog, static_cast<uint32_t>(aoIndex));
        return;
    }
    SendNextInputRequest();
}

void ModbusMaster::SendNextInputRequest()
{
    // Digital inputs are polled to their end before the first analog group. The cursors are
    // members, so a command sent in between does not restart the cycle.
    if (m_nextDigitalInput != m_digitalInputs.end()) {
        SendDigitalInputRequest();
        return;
    }
    if (m_nextAnalogInput != m_analogInputs.end()) {
        SendAnalogInputRequest();
        return;
    }
    m_nextDigitalInput = m_digitalInputs.begin();
    m_nextAnalogInput = m_analogInputs.begin();
    if (!m_initialized) {
        // The end of the first (empty) cycle only reports the protocol
        // initialised.
        setAsInitialized();
        m_initialized = true;
        return;
    }
    PollCycleEnded();
    // A new cycle starts in this step: a step that sends nothing would cost
    // the channel a whole step per cycle.
    if (m_nextDigitalInput != m_digitalInputs.end())
        SendDigitalInputRequest();
    else if (m_nextAnalogInput != m_analogInputs.end())
        SendAnalogInputRequest();
}

// An isolated address is requested alone: it neither starts a group that others join nor joins the
// group of its neighbours.
bool ModbusMaster::IsIsolated(bool digital, uint32_t address) const
{
    const std::set<uint32_t>& isolated = digital ? m_isolatedDigitalInputs : m_isolatedAnalogInputs;
    return !isolated.empty() && isolated.count(address) != 0;
}

void ModbusMaster::SendDigitalInputRequest()
{
    const uint32_t start = m_diLinks[m_nextDigitalInput->second].address;
    uint16_t count = 1;
    // The cursor moves past each input as it joins the group, so it already points at the next
    // group when the request goes out. Inputs at 10001, 10002, 10003 and 10010 give one read of
    // three bits and then one read of a single bit.
    ++m_nextDigitalInput;
    if (!IsIsolated(true, start)) {
        while (m_nextDigitalInput != m_digitalInputs.end() && count < MaxReadBits) {
            const uint32_t address = m_diLinks[m_nextDigitalInput->second].address;
            if (address != start + count || IsIsolated(true, address))
                break;
            ++count;
            ++m_nextDigitalInput;
        }
    }
    SendInputRequest(start - 1, count);
    m_lastRequestObjectAddress = start;
}

void ModbusMaster::SendAnalogInputRequest()
{
    const InputLink& first = m_aiLinks[m_nextAnalogInput->second];
    const uint16_t registers = GetRegisterCount(first.format);
    // The total counts registers, not values. Three two-register values at 40001, 40003 and 40005
    // make one read of 6 registers, since each next address must equal the first plus the total so
    // far.
    uint16_t total = registers;
    ++m_nextAnalogInput;
    if (!IsIsolated(false, first.address)) {
        while (m_nextAnalogInput != m_analogInputs.end()) {
            const InputLink& link = m_aiLinks[m_nextAnalogInput->second];
            // One format per group keeps the register width constant across the answer. The limit
            // is checked with the next value already added, so a two-register value is never
            // divided between two reads.
            if (link.format != first.format || link.address != first.address + total ||
                total + registers > MaxReadRegisters || IsIsolated(false, link.address))
                break;
            total = static_cast<uint16_t>(total + registers);
            ++m_nextAnalogInput;
        }
    }
    SendInputRequest(ToRequestAddress(first.address), total);
    // This must follow the send, because SendReadRequest() sets the field to the request address
    // plus one. For Satec/Circutor object 256 that would be 30257, not the address under which the
    // object is configured.
    m_lastRequestObjectAddress = first.address;
}

void ModbusMaster::SendInputRequest(uint32_t address, uint16_t count)
{
    SendReadRequest(address, ElementNumber(address), count);
}

void ModbusMaster::SendReadRequest(uint32_t address, uint32_t element, uint16_t count)
{
    // A read answer carries no element address, so what was asked is kept here. The address still
    // holds its table digit and selects the function code, while only the element goes on the
    // line: address 40010 with count 2 becomes the bytes 03 00 0A 00 02.
    m_lastRequestAddress = address;
    m_lastRequestCount = count;
    m_lastFunctionCode = GetFunctionCode(address);
    m_lastRequestObjectAddress = address + 1;
    Port::BufferTemplate<5> pdu;
    pdu.Push(m_lastFunctionCode);
    Port::WriteBigEndian(pdu, element, 2);
    Port::WriteBigEndian(pdu, count, 2);
    LOG4CXX_TRACE(GetLogger(), "SendInputRequest: fn: " << unsigned(m_lastFunctionCode) << " addr: " << element
                                                         << " count: " << count);
    SendPdu(pdu);
}

void ModbusMaster::SendPdu(const Port::Buffer& pdu)
{
    // Bytes received before the request goes out answer an earlier one (a
    // late or repeated answer), never this one.
    ClearInput();
    // Every request clears this flag, so code that marks a set-point write has to do so after this
    // call.
    m_writingSetPoint = false;
    // The rest of the copy is filled with zeros, so no bytes of a longer earlier request remain in
    // it.
    for (uint32_t i = 0; i < sizeof m_request; ++i)
        m_request[i] = i < pdu.Size() ? static_cast<uint8_t>(pdu.at(i)) : 0;
    // The lease is asked again just before the request goes: a side whose
    // step began while it could act and that was held up (or frozen) since
    // sends nothing, and awaits no answer (Process).
    Port::Port* port = getChannel() != nullptr ? getChannel()->FindPort() : nullptr;
    // The drop count has to be read before the write; a later change then shows that output was
    // discarded after this point.
    m_dropsAtRequest = port != nullptr ? port->OutputDrops() : 0;
    m_requestUnsent = !Gateway::System::MayAct();
    if (!m_requestUnsent)
        m_applicationDataUnit->SendRequest(pdu);
    // The wait begins even when nothing was sent: the next step then finds RequestNotSent() true
    // and closes the request in one place, EndUnsentRequest().
    m_protocolState.SetWaitResponse();
}

bool ModbusMaster::RequestNotSent() const
{
    if (m_requestUnsent)
        return true;
    // The comparison is for inequality with the count taken in SendPdu(): 7 then and 8 now means
    // output was dropped since. Without a port nothing can be compared, and the request counts as
    // sent.
    const Port::Port* port = getChannel() != nullptr ? getChannel()->FindPort() : nullptr;
    return port != nullptr && port->OutputDrops() != m_dropsAtRequest;
}

// Ends the request much like a time-out, but without ReadFailed(): the device was never asked, so
// its silence says nothing about the addresses in the request.
void ModbusMaster::EndUnsentRequest()
{
    LOG4CXX_DEBUG(GetLogger(), "Request not sent: this gateway may no longer act");
    m_requestUnsent = false;
    // A command whose request never left was not carried out: it ends
    // negatively, as one without an answer does, and is never written later.
    ResponseTimeout(m_lastFunctionCode);
    ClearInput();
    m_protocolState.SetWaitDelay();
}

} // namespace Gateway::Protocol::Modbus
