// The Modbus master's handling of responses: dispatch by function code,
// bit and register decoding into the database, exception responses.
#include <boost/format.hpp>
#include <log4cxx/logger.h>

#include "database/engine/CDatabaseEngine.h"
#include "field/modbus/ModbusMaster.h"
#include "field/modbus/ValueFormat.h"
#include "port/buffer/Buffer.h"
#include "system/time/Clock.h"

namespace Gateway::Protocol::Modbus {

namespace {

const char* ExceptionText(uint8_t functionCode, uint32_t exceptionCode)
{
    if (exceptionCode == 1)
        return "Function code not supported!";
    if (exceptionCode < 1 || exceptionCode > 4)
        return "Unknown exception code!";
    if (functionCode == 5) {
        static const char* const texts[] = {"Bad output address!", "Bad output value!", "Failed to set single output!"};
        return texts[exceptionCode - 2];
    }
    if (functionCode >= 1 && functionCode <= 4) {
        static const char* const texts[] = {"Wrong starting address!", "Wrong number of registers requested!",
                                            "Failed to read registers!"};
        return texts[exceptionCode - 2];
    }
    return "Function code not implemented";
}

} // namespace

void ModbusMaster::Process(const Port::Buffer& pdu)
{
    const uint32_t functionCode = pdu.Size() ? pdu.at(0) : 0;
    if (functionCode & 0x80) {
        if (pdu.Size() < 2)
            LOG4CXX_ERROR(GetLogger(), "Exception response without exception code");
        else
            ReceivedModbusException(static_cast<uint8_t>(functionCode & 0x7F), pdu.at(1));
    } else {
        switch (functionCode) {
        case 1:
        case 2:
            ProcessReadDiscreteInputsResponse(pdu);
            LogReadAgain();
            break;
        case 3:
        case 4:
            ProcessReadHoldingRegistersResponse(pdu);
            LogReadAgain();
            break;
        case 5:
        case 15:
            AckDigitalOutputCommand(m_digitalOutputIndex);
            AddDigitalOutputResponse(m_digitalOutputIndex, m_digitalOutputResponse.value,
                                     ::Database::ResponseExecDoneOk, true);
            break;
        case 6:
            AckAnalogOutputCommand(m_analogOutputIndex);
            AddAnalogOutputResponse(m_analogOutputIndex, m_analogOutputResponse.value,
                                    m_analogOutputResponse.normalized, ::Database::ResponseExecDoneOk);
            break;
        case 16:
            // Also the VIP meter's clock: only a set-point has a response to give.
            if (m_writingSetPoint) {
                AckAnalogOutputCommand(m_analogOutputIndex);
                AddAnalogOutputResponse(m_analogOutputIndex, m_analogOutputResponse.value,
                                        m_analogOutputResponse.normalized, ::Database::ResponseExecDoneOk);
            }
            break;
        default:
            LOG4CXX_ERROR(GetLogger(), "Function code not implemented");
            break;
        }
    }
    m_protocolState.SetWaitDelay();
}

bool ModbusMaster::ResponseFits(const Port::Buffer& pdu)
{
    const uint32_t size = pdu.Size();
    const uint32_t functionCode = size ? pdu.at(0) : 0;
    const uint8_t requested = m_request[0];
    if ((functionCode & 0x7F) != requested) {
        LOG4CXX_WARN(GetLogger(), boost::format("Response dropped: function code %1%, expected %2%") % functionCode %
                                      unsigned(requested));
        return false;
    }
    if (functionCode & 0x80)
        return true;  // an exception response: its code is checked by the dispatch
    const uint32_t field1 = (uint32_t(m_request[1]) << 8) | m_request[2];
    const uint32_t field2 = (uint32_t(m_request[3]) << 8) | m_request[4];
    switch (requested) {
    case 1:
    case 2:
    case 3:
    case 4: {
        const uint32_t expected = requested <= 2 ? (field2 + 7) / 8 : field2 * 2;
        const uint32_t byteCount = size >= 2 ? pdu.at(1) : 0;
        const uint32_t data = size >= 2 ? size - 2 : 0;
        if (byteCount != expected) {
            LOG4CXX_WARN(GetLogger(), boost::format("Response dropped: byte count %1%, expected %2%") % byteCount %
                                          expected);
            return false;
        }
        if (byteCount > data) {
            LOG4CXX_WARN(GetLogger(), boost::format("Response dropped: byte count %1% beyond its %2% data bytes") %
                                          byteCount % data);
            return false;
        }
        if (byteCount < data) {
            LOG4CXX_WARN(GetLogger(), boost::format("Response dropped: byte count %1% short of its %2% data bytes") %
                                          byteCount % data);
            return false;
        }
        return true;
    }
    case 5:
    case 6:
    case 15:
    case 16: {
        const uint32_t echo1 = size >= 3 ? Port::ReadBigEndian(pdu, 1, 2) : 0;
        const uint32_t echo2 = size >= 5 ? Port::ReadBigEndian(pdu, 3, 2) : 0;
        if (size != 5 || echo1 != field1 || echo2 != field2) {
            LOG4CXX_WARN(GetLogger(), boost::format("Response dropped: echo %1% %2% of %3% bytes, expected %4% %5%") %
                                          echo1 % echo2 % size % field1 % field2);
            return false;
        }
        return true;
    }
    default:
        return true;
    }
}

int32_t ModbusMaster::CheckedByteCount(const Port::Buffer& pdu)
{
    const uint32_t size = pdu.Size();
    const uint32_t byteCount = size >= 2 ? pdu.at(1) : 0;
    if (size < 2 || byteCount > size - 2) {
        LOG4CXX_ERROR(GetLogger(), boost::format("Response dropped: byte count %1% beyond its %2% data bytes") %
                                       byteCount % (size >= 2 ? size - 2 : 0));
        return -1;
    }
    return static_cast<int32_t>(byteCount);
}

void ModbusMaster::StoreBit(const InputLink& link, bool set)
{
    CProtocol::InputValue input = CProtocol::InputValue::Digital(link.index, set ? 2 : 1);
    input.single = true;
    input.spontaneous = true;
    StoreInput(input);
    ObjectRead(link, ObjectRefresh::DigitalInput);
}

void ModbusMaster::ObjectRead(const InputLink& link, ObjectRefresh::Kind kind)
{
    const bool wasInvalid = m_refresh.IsInvalid(kind, link.index);
    if (m_refresh.Good(kind, link.index) != ObjectRefresh::NowGood)
        return;
    if (wasInvalid)
        LOG4CXX_INFO(GetLogger(), boost::format("%1%, obj_addr=%2% valid again") % getProtocolIdStringCopy() %
                                      link.address);
    else
        ++m_readAgain;
}

void ModbusMaster::LogReadAgain()
{
    if (m_readAgain == 0)
        return;
    LOG4CXX_INFO(GetLogger(), boost::format("%1%, obj_addr=%2%: %3% objects read again") %
                                  getProtocolIdStringCopy() % m_lastRequestObjectAddress % m_readAgain);
    m_readAgain = 0;
}

void ModbusMaster::ReadFailed()
{
    uint32_t marked = 0;
    ForEachReadObject([&](const InputLink& link, ObjectRefresh::Kind kind) {
        if (m_refresh.Failed(kind, link.index) == ObjectRefresh::NowNotTopical)
            ++marked;
    });
    if (marked)
        LOG4CXX_WARN(GetLogger(), boost::format("%1%, obj_addr=%2%: %3% objects not topical, their read failed %4% "
                                                "times in a row") %
                                      getProtocolIdStringCopy() % m_lastRequestObjectAddress % marked %
                                      m_refresh.Limit());
}

void ModbusMaster::ReadRefused(uint8_t functionCode, uint32_t exceptionCode)
{
    // Illegal function, illegal data value, device failure and a gateway
    // whose target failed refuse the read: its objects are invalid until a
    // good read. An illegal address isolates the refused object. Other
    // codes (acknowledge, busy) answer nothing: the read failed.
    if (exceptionCode == 2) {
        MarkGroupInvalid(functionCode == 1 || functionCode == 2);
        return;
    }
    if (exceptionCode != 1 && exceptionCode != 3 && exceptionCode != 4 && exceptionCode != 11) {
        LOG4CXX_DEBUG(GetLogger(), boost::format("%1%, obj_addr=%2% Exception: %3% - %4%") %
                                       getProtocolIdStringCopy() % m_lastRequestObjectAddress % exceptionCode %
                                       ExceptionText(functionCode, exceptionCode));
        ReadFailed();
        return;
    }
    ForEachReadObject([&](const InputLink& link, ObjectRefresh::Kind kind) {
        if (m_refresh.Refused(kind, link.index) == ObjectRefresh::NowInvalid)
            LOG4CXX_WARN(GetLogger(), boost::format("%1%, obj_addr=%2% invalid, Exception: %3% - %4%") %
                                          getProtocolIdStringCopy() % link.address % exceptionCode %
                                          ExceptionText(functionCode, exceptionCode));
    });
}

void ModbusMaster::ProcessReadDiscreteInputsResponse(const Port::Buffer& pdu)
{
    const int32_t byteCount = CheckedByteCount(pdu);
    if (byteCount < 0)
        return;
    const uint32_t bits = std::min<uint32_t>(m_lastRequestCount, static_cast<uint32_t>(byteCount) * 8);
    const uint32_t first = m_lastRequestObjectAddress;
    for (uint32_t k = 0; k < bits; ++k) {
        auto found = m_digitalInputsByAddress.find(first + k);
        if (found == m_digitalInputsByAddress.end())
            continue;
        const bool set = (pdu.at(2 + k / 8) >> (k % 8)) & 1;
        const InputLink& link = DigitalInputLink(found->second);
        StoreBit(link, set);
    }
}

void ModbusMaster::ProcessReadHoldingRegistersResponse(const Port::Buffer& pdu)
{
    const uint32_t first = m_lastRequestObjectAddress;
    auto found = m_analogInputsByAddress.find(first);
    if (found == m_analogInputsByAddress.end()) {
        LOG4CXX_INFO(GetLogger(), "AI not found, address = " << first);
        return;
    }
    const int32_t byteCount = CheckedByteCount(pdu);
    if (byteCount < 0)
        return;
    const uint16_t format = AnalogInputLink(found->second).format;
    const uint16_t registers = GetRegisterCount(format);
    const uint32_t width = ValueBytes(format);
    // Values beyond the registers asked for belong to no object of the group.
    const uint32_t values = std::min<uint32_t>(static_cast<uint32_t>(byteCount), m_lastRequestCount * 2u) / width;
    uint32_t address = first;
    for (uint32_t v = 0; v < values; ++v, address += registers) {
        found = m_analogInputsByAddress.find(address);
        if (found == m_analogInputsByAddress.end())
            continue;
        uint8_t bytes[4];
        for (uint32_t b = 0; b < width; ++b)
            bytes[b] = static_cast<uint8_t>(pdu.at(2 + v * width + b));
        const InputLink& link = AnalogInputLink(found->second);
        if (link.counter) {
            const CounterReading reading = DecodeCounter(link.format, bytes);
            CProtocol::InputValue input = CProtocol::InputValue::Counter(link.index, reading.value);
            input.overflow = reading.carry;
            StoreInput(input);
            ObjectRead(link, ObjectRefresh::CounterInput);
            continue;
        }
        const ScaledValue scaled =
            ScaleValue(format, DecodeValue(format, ProtocolSubType(), bytes), link.rawMin, link.rawMax);
        CProtocol::InputValue input = CProtocol::InputValue::Analog(link.index, scaled.value);
        input.normalized = scaled.normalised;
        input.overflow = scaled.overflow;
        StoreInput(input);
        ObjectRead(link, ObjectRefresh::AnalogInput);
    }
}

void ModbusMaster::ReceivedModbusException(uint8_t functionCode, uint32_t exceptionCode)
{
    ResponseTimeout(functionCode);
    // A refused read is logged per object as its quality changes, not per
    // cycle.
    if (functionCode >= 1 && functionCode <= 4) {
        ReadRefused(functionCode, exceptionCode);
        return;
    }
    // A refused write is the device's answer (the commander gets its
    // negative termination), not a fault of the gateway: one WARN per
    // burst and object, the repeats within a minute DEBUG.
    const std::string text = (boost::format("%1%, obj_addr=%2% Exception: %3% - %4%") % getProtocolIdStringCopy() %
                              m_lastRequestAddress % exceptionCode % ExceptionText(functionCode, exceptionCode))
                                 .str();
    const int64_t nowMs = Gateway::System::MonotonicUs() / 1000;
    WriteRefusals& burst = m_writeRefusals[m_lastRequestAddress];
    const int64_t since = nowMs - burst.lastMs;
    const bool within = burst.open && since >= 0 && since < 60000;
    burst.lastMs = nowMs;
    burst.open = true;
    if (within) {
        ++burst.quiet;
        LOG4CXX_DEBUG(GetLogger(), text);
        return;
    }
    if (burst.quiet > 0)
        LOG4CXX_WARN(GetLogger(), text << " (the burst before: " << burst.quiet << " more)");
    else
        LOG4CXX_WARN(GetLogger(), text);
    burst.quiet = 0;
}

void ModbusMaster::MarkGroupInvalid(bool digital)
{
    const uint32_t first = m_lastRequestObjectAddress;
    const std::map<uint32_t, uint32_t>& byAddress = digital ? m_digitalInputsByAddress : m_analogInputsByAddress;
    auto found = byAddress.find(first);
    if (found == byAddress.end())
        return;
    // The first object keeps its value, marked invalid.
    const InputLink& link = digital ? DigitalInputLink(found->second) : AnalogInputLink(found->second);
    const bool changed =
        m_refresh.Refused(digital ? ObjectRefresh::DigitalInput : link.Kind(), link.index) == ObjectRefresh::NowInvalid;
    const uint16_t step = digital ? 1 : GetRegisterCount(link.format);
    if (m_lastRequestCount <= step) {
        if (changed)
            LOG4CXX_WARN(GetLogger(), boost::format("%1%, obj_addr=%2% invalid, Exception: 2 - %3%") %
                                          getProtocolIdStringCopy() % first % ExceptionText(m_lastFunctionCode, 2));
        return;
    }
    // Which address of the group the device refuses is not known: each of
    // them is read alone from now on, so the refused one costs no other.
    for (uint32_t offset = 0; offset < m_lastRequestCount; offset += step) {
        if (byAddress.count(first + offset))
            (digital ? m_isolatedDigitalInputs : m_isolatedAnalogInputs).insert(first + offset);
    }
    LOG4CXX_WARN(GetLogger(), boost::format("obj_addr=%1% marked invalid; the objects of its group are read one by one "
                                            "from the next cycle on") %
                                  first);
}

} // namespace Gateway::Protocol::Modbus
