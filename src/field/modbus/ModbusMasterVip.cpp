/*
 * Splits the digital inputs into plain ones, left to the base master, and event inputs, which are
 * tracked through the meter's change table. While m_eventInputsToRead holds addresses,
 * SendEventInputStep reads those bits directly; once responses have emptied it, the same step
 * reads the counter. A changed counter makes Process(pdu) set m_pendingEvents and
 * m_eventTablePosition, from which later Process() calls request batches of records until none are
 * pending. m_lastRequestAddress and m_requestedEvents tie a response to its request. A timeout or
 * a refresh refills the set, which brings back direct reading.
 */
#include "field/modbus/ModbusMasterVip.h"

#include <algorithm>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/format.hpp>
#include <log4cxx/logger.h>

#include "port/buffer/Buffer.h"
#include "port/buffer/BufferTemplate.h"
#include "port/buffer/IoBuffer.h"
#include "setup/model/CSetupMasterObjects.h"

namespace Gateway::Protocol::Modbus {

namespace {

// Register address ranges of the meter's event-capable status bits.
struct Range {
    // Both ends belong to the range, so a single register such as 4104 has first equal to last.
    uint32_t first;
    uint32_t last;
};
constexpr Range EventRegisters[] = {{3888, 3890}, {4000, 4005}, {4014, 4015}, {4100, 4102},
                                    {4104, 4104}, {4112, 4122}, {4125, 4141}, {4160, 4164},
                                    {4192, 4192}, {4208, 4210}, {4226, 4229}, {4238, 4239}};

// Twelve registers of two bytes; must stay in step with RecordRegisters.
constexpr uint32_t RecordBytes = 24;

} // namespace

bool ModbusMasterVip::IsEventRegister(uint32_t registerAddress)
{
    for (const Range& range : EventRegisters) {
        if (registerAddress >= range.first && registerAddress <= range.last)
            return true;
    }
    return false;
}

ModbusMasterVip::ModbusMasterVip(CChannel* channel, CSetupProtocol* setup, const SetupNode& deviceNode)
    : ModbusMaster(channel, setup, deviceNode)
{
    // Moves each event-capable input out of the base master's maps into the event maps. The maps
    // hold the configuration position i, which DigitalInputLink later turns back into address and
    // index.
    if (CSetupMasterObjects* links = getMasterObjectsConf()) {
        for (uint32_t i = 0; i < links->getDigitalInputCount(); ++i) {
            const auto link = links->getDigitalInput(i);
            if (!link.object)
                continue;
            const uint32_t address = link.masterAddress;
            const uint32_t index = link.object->getIndex();
            // Rejects 0 as well as 10000, 20000 and so on, which also keeps address - 1 below from
            // wrapping around.
            if (address % 10000 == 0) {
                LOG4CXX_ERROR(GetLogger(),
                              boost::format("%1%, %2%, %3%") % "Bad object address" % address % "ignoring object");
                continue;
            }
            // Configured object addresses count from 1 and register addresses from 0: object 3889
            // is register 3888, the first event register.
            if (IsEventRegister(address - 1)) {
                m_eventInputs[index] = i;
                m_eventInputsByAddress[address] = i;
                m_eventInputsToRead.insert(address);
                // Without these erasures the base master's digital polling would request the same
                // inputs again.
                m_digitalInputs.erase(index);
                m_digitalInputsByAddress.erase(address);
            }
            LOG4CXX_DEBUG(GetLogger(), boost::format("%1%: %2% - %3% || modb_addr: %4%") % "DI Object Id - Conf Id" %
                                           index % i % address);
        }
    }
    // Set after the erasures, which may have removed the element the iterator stood on. Starting
    // at the end makes the first pass of SendNextInputRequest rewind the iterators.
    m_nextDigitalInput = m_digitalInputs.end();
    m_nextEventInput = m_eventInputs.end();
    m_eventInputsAll = m_eventInputsToRead;
}

ModbusMasterVip::~ModbusMasterVip() = default;

// Only the set is refilled. m_nextEventInput keeps its place, and the direct reads wrap around
// until every address has been answered.
void ModbusMasterVip::RestartDirectReading() { m_eventInputsToRead = m_eventInputsAll; }

std::chrono::milliseconds ModbusMasterVip::NextDeadline()
{
    // Once the refresh has begun, the base deadline applies again; otherwise the deadline would
    // stay at zero for the whole refresh.
    if (isRefreshAllValues() && !m_refreshInProgress)
        return std::chrono::milliseconds(0);
    return ModbusMaster::NextDeadline();
}

CProtocol::ProcessReturnValue ModbusMasterVip::Process()
{
    // The flag lets the set be refilled once per refresh. Refilling on every call would keep it
    // from ever becoming empty, which is what ends the refresh.
    if (isRefreshAllValues() && !m_refreshInProgress) {
        m_refreshInProgress = true;
        RestartDirectReading();
    }
    // Sampled before the base call, which may change the state; the timeout test below needs the
    // state as it was on entry.
    const uint32_t state = m_protocolState.Get();
    // Records wait until direct reading is finished, and go out only when no response is awaited.
    // They then take precedence over the base master's sending.
    if (m_eventInputsToRead.empty() && m_pendingEvents != 0 && state == ProtocolState::ReadyToSend) {
        SendEventTableRead();
        return PROCESS_NOTHING_COMPLETED;
    }
    const ProcessReturnValue result = ModbusMaster::Process();
    if (state == ProtocolState::WaitResponse && result == PROCESS_TIMEOUT) {
        // The events not yet read are lost; the event inputs are read
        // directly again.
        m_requestedEvents = 0;
        m_pendingEvents = 0;
        RestartDirectReading();
    }
    return result;
}

void ModbusMasterVip::SendNextMessage()
{
    if (!IsTimeSyncRequested()) {
        ModbusMaster::SendNextMessage();
        return;
    }
    Port::IoBuffer* buffers = getPortBuffer();
    buffers->GetIn()->Clear();
    buffers->GetOut()->Clear();
    SendClock();
    // Cleared as soon as the clock write is sent, without waiting for the answer, so the next
    // message is an ordinary one again.
    clearTimeSyncRequest();
}

void ModbusMasterVip::SendClock()
{
    LOG4CXX_INFO(GetLogger(), "Syncing VIP time");
    const boost::posix_time::ptime now = getLocalTime();
    const boost::gregorian::date date = now.date();
    const boost::posix_time::time_duration time = now.time_of_day();
    // The seconds travel inside the milliseconds: 14:05:30.250 gives 30250. The largest value,
    // 59999, fits the 16-bit register.
    const uint32_t milliseconds =
        static_cast<uint32_t>(time.total_milliseconds() - (time.hours() * 3600000LL + time.minutes() * 60000LL));
    // Function 16 (write multiple registers): code, start address 2, four registers and byte count
    // 8 take six bytes, the clock data the other eight, filling the buffer exactly.
    Port::BufferTemplate<14> pdu;
    pdu.Push(16);
    Port::WriteBigEndian(pdu, 2, 2);
    Port::WriteBigEndian(pdu, 4, 2);
    pdu.Push(8);
    pdu.Push(0);
    pdu.Push(static_cast<uint8_t>(date.year() % 100));
    pdu.Push(static_cast<uint8_t>(date.month()));
    pdu.Push(static_cast<uint8_t>(date.day()));
    pdu.Push(static_cast<uint8_t>(time.hours()));
    pdu.Push(static_cast<uint8_t>(time.minutes()));
    Port::WriteBigEndian(pdu, milliseconds, 2);
    // The PDU is built by hand, so the request is recorded by hand too; response handling goes by
    // these fields.
    m_lastFunctionCode = 16;
    m_lastRequestAddress = 2;
    m_lastRequestCount = 4;
    SendPdu(pdu);
}

void ModbusMasterVip::SendNextInputRequest()
{
    // One call sends at most one request. Plain digital inputs come first, then analog ones, then
    // a single event step, after which the plain iterators rewind for the next cycle.
    if (m_nextDigitalInput != m_digitalInputs.end()) {
        SendDigitalInputRequest();
        return;
    }
    if (m_nextAnalogInput != m_analogInputs.end()) {
        SendAnalogInputRequest();
        return;
    }
    if (m_nextEventInput != m_eventInputs.end())
        SendEventInputStep();
    else
        m_nextEventInput = m_eventInputs.begin();
    m_nextDigitalInput = m_digitalInputs.begin();
    m_nextAnalogInput = m_analogInputs.begin();
    if (!m_initialized) {
        setAsInitialized();
        m_initialized = true;
    }
}

void ModbusMasterVip::SendEventInputStep()
{
    // The counter read leaves m_nextEventInput alone, so it recurs once per cycle. The old counter
    // is kept as the base for the difference in vipProcessEventCheck.
    if (m_eventInputsToRead.empty()) {
        m_lastEventCounter = m_eventCounter;
        SendInputRequest(CounterRegister, 2);
        return;
    }
    const uint32_t start = DigitalInputLink(m_nextEventInput->second).address;
    uint16_t count = 1;
    ++m_nextEventInput;
    // Joins neighbours into one request. The map is ordered by object index, so only inputs
    // consecutive in both index order and address are merged; a gap or a repeated address starts a
    // new request at the next step.
    while (m_nextEventInput != m_eventInputs.end() && count < MaxReadBits &&
           DigitalInputLink(m_nextEventInput->second).address == start + count) {
        ++count;
        ++m_nextEventInput;
    }
    SendInputRequest(start - 1, count);
}

void ModbusMasterVip::SendEventTableRead()
{
    const uint32_t pending = m_pendingEvents;
    const uint32_t position = m_eventTablePosition;
    // The pending records are the ones just before the table position, oldest first. With position
    // 5 and 8 pending, reading starts at 100 - 3 = 97; with 5 left it yields 100, which wraps to
    // 0.
    uint32_t first = position > pending ? position - pending : TableRecords - (pending - position);
    if (first == TableRecords)
        first = 0;
    // A request never runs past the end of the table: in that example 3 records are read from 97,
    // then 5 from 0. Ten records are 120 registers, within Modbus's limit of 125 per read.
    const uint32_t count = std::min({RecordsPerRead, pending, TableRecords - first});
    m_requestedEvents = count;
    SendInputRequest(EventTable + RecordRegisters * first, static_cast<uint16_t>(RecordRegisters * count));
}

void ModbusMasterVip::SendInputRequest(uint32_t address, uint16_t count)
{
    // Counter and table addresses bypass the base method and go out unchanged.
    if (address >= CounterRegister && address <= EventTableEnd)
        SendReadRequest(address, address, count);
    else
        ModbusMaster::SendInputRequest(address, count);
}

void ModbusMasterVip::Process(const Port::Buffer& pdu)
{
    const uint32_t functionCode = pdu.Size() ? pdu.at(0) : 0;
    // The high bit marks a Modbus exception. The refused batch is given up, so the next request
    // moves on to later records instead of repeating it.
    if (functionCode & 0x80) {
        if (m_pendingEvents != 0) {
            m_pendingEvents -= std::min(m_pendingEvents, m_requestedEvents);
            m_requestedEvents = 0;
        }
    } else if (m_lastRequestAddress == CounterRegister && functionCode == 3 && pdu.Size() >= 6 && pdu.at(1) >= 4) {
        // Index 4 is the second register of the response, after function code, byte count and the
        // first register; the size checks above cover it.
        const uint32_t counter = Port::ReadBigEndian(pdu, 4, 2);
        if (counter != m_eventCounter) {
            vipProcessEventCheck(pdu);
            // The base handler is skipped for a changed counter, so the state has to be advanced
            // here.
            m_protocolState.SetWaitDelay();
            return;
        }
    }
    ModbusMaster::Process(pdu);
}

void ModbusMasterVip::vipProcessEventCheck(const Port::Buffer& pdu)
{
    const uint32_t counter = Port::ReadBigEndian(pdu, 4, 2);
    m_eventCounter = counter;
    m_eventTablePosition = counter % TableRecords;
    // The first changed reading only sets the baseline. Records from before it are not replayed.
    if (!m_eventCounterInitialized) {
        LOG4CXX_INFO(GetLogger(), "Init Ev C");
        m_pendingEvents = 0;
        m_eventCounterInitialized = true;
        return;
    }
    // The counter is a 16-bit register: it wraps from 65535 to 0.
    uint32_t fresh = (counter - m_lastEventCounter) & 0xFFFF;
    if (fresh > TableRecords) {
        LOG4CXX_WARN(GetLogger(), "Some old events were lost in VIP event table due to capacity limits (max 100). Nr of "
                                  "recent events = "
                                      << fresh);
        fresh = TableRecords;
    }
    m_pendingEvents = fresh;
}

void ModbusMasterVip::ProcessReadDiscreteInputsResponse(const Port::Buffer& pdu)
{
    const int32_t byteCount = CheckedByteCount(pdu);
    if (byteCount < 0)
        return;
    // Bits arrive in whole bytes, so a request for 3 inputs brings 8 bits; the padding must not be
    // stored. A short response limits the loop as well.
    const uint32_t bits = std::min<uint32_t>(m_lastRequestCount, static_cast<uint32_t>(byteCount) * 8);
    const uint32_t first = m_lastRequestAddress + 1;
    for (uint32_t k = 0; k < bits; ++k) {
        const uint32_t address = first + k;
        // Lowest bit first, data from index 2: k = 9 is bit 1 of byte 3.
        const bool set = (pdu.at(2 + k / 8) >> (k % 8)) & 1;
        auto event = m_eventInputsByAddress.find(address);
        if (event != m_eventInputsByAddress.end()) {
            // With direct reading finished, event inputs change only through records, so a
            // directly read bit is ignored.
            if (m_eventInputsToRead.empty())
                continue;
            m_eventInputsToRead.erase(address);
            // The refresh is complete when the last outstanding event input has been answered.
            if (m_refreshInProgress && m_eventInputsToRead.empty()) {
                m_refreshInProgress = false;
                clearRefreshAllValues();
            }
            StoreBit(DigitalInputLink(event->second), set);
            continue;
        }
        // The other digital inputs are stored as by the base master.
        auto plain = m_digitalInputsByAddress.find(address);
        if (plain != m_digitalInputsByAddress.end())
            StoreBit(DigitalInputLink(plain->second), set);
    }
}

void ModbusMasterVip::ProcessReadHoldingRegistersResponse(const Port::Buffer& pdu)
{
    const bool eventTable = m_lastRequestAddress >= EventTable && m_lastRequestAddress <= EventTableEnd;
    if (eventTable && m_pendingEvents != 0) {
        ProcessEventRecords(pdu);
        return;
    }
    // Only an analog input configured in the meter's register range is
    // stored from there; the counter read has none.
    const bool meterRange = m_lastRequestAddress >= CounterRegister && m_lastRequestAddress <= EventTableEnd;
    if (meterRange && !m_analogInputsByAddress.count(m_lastRequestAddress + 1))
        return;
    ModbusMaster::ProcessReadHoldingRegistersResponse(pdu);
}

void ModbusMasterVip::ProcessEventRecords(const Port::Buffer& pdu)
{
    const int32_t byteCount = CheckedByteCount(pdu);
    const uint32_t held = byteCount < 0 ? 0 : static_cast<uint32_t>(byteCount) / RecordBytes;
    // Bounded by both the data received and the request, so a short or overlong response cannot
    // cause reads of records that are not there.
    const uint32_t records = std::min(held, m_requestedEvents);
    if (records < m_requestedEvents)
        LOG4CXX_WARN(GetLogger(), boost::format("Event table response holds %1% of %2% records") % records %
                                      m_requestedEvents);
    for (uint32_t k = 0; k < records; ++k)
        StoreEventRecord(pdu, 2 + RecordBytes * k);
    // The whole batch counts as done even if the response was short, so missing records are not
    // requested again. As the table position stays fixed, lowering the pending count moves the
    // next start forward: 25 pending go as 10, 10 and 5.
    if (m_pendingEvents > m_requestedEvents) {
        m_pendingEvents -= m_requestedEvents;
    } else {
        m_pendingEvents = 0;
        m_requestedEvents = 0;
    }
}

void ModbusMasterVip::StoreEventRecord(const Port::Buffer& pdu, uint32_t offset)
{
    // The record holds the register address; adding 1 gives the object address used as map key.
    // Records of unconfigured bits are dropped.
    const uint32_t address = Port::ReadBigEndian(pdu, offset + 12, 2) + 1;
    auto found = m_eventInputsByAddress.find(address);
    if (found == m_eventInputsByAddress.end())
        return;
    const int year = 2000 + static_cast<int>(pdu.at(offset + 3));
    // The masks keep just the bits needed for each value and discard whatever the upper bits
    // carry.
    const unsigned month = pdu.at(offset + 4) & 0x0F;
    const unsigned day = pdu.at(offset + 5) & 0x1F;
    const unsigned hour = pdu.at(offset + 6) & 0x7F;
    const unsigned minute = pdu.at(offset + 7) & 0x3F;
    const uint32_t milliseconds = Port::ReadBigEndian(pdu, offset + 8, 2);
    boost::posix_time::ptime utc;
    try {
        // Boost durations accept 25 hours without complaint, so the time is checked by hand. The
        // date constructor throws by itself, for example on 31 February, and both cases end in the
        // same handler, which skips only this record.
        if (hour > 23 || minute > 59 || milliseconds > 59999)
            throw std::out_of_range("time of day");
        const boost::gregorian::date date(static_cast<unsigned short>(year), static_cast<unsigned short>(month),
                                          static_cast<unsigned short>(day));
        utc = localTimeToUtc(date, boost::posix_time::hours(hour) + boost::posix_time::minutes(minute) +
                                       boost::posix_time::milliseconds(milliseconds));
    } catch (const std::exception&) {
        LOG4CXX_WARN(GetLogger(), boost::format("Event record of obj_addr=%1% skipped: invalid time %2%-%3%-%4% "
                                                "%5%:%6% %7% ms") %
                                      address % year % month % day % hour % minute % milliseconds);
        return;
    }
    const bool on = pdu.at(offset + 21) & 1;
    CProtocol::InputValue input = CProtocol::InputValue::Digital(DigitalInputLink(found->second).index, on ? 2 : 1);
    input.single = true;
    input.spontaneous = true;
    // The input carries the time the meter recorded the change, not the time of the poll.
    input.time = utc;
    StoreInput(input);
}

} // namespace Gateway::Protocol::Modbus
