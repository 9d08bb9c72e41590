// The Modbus master's output commands: DO commands as Write Single Coil
// (function code 5) or, for double commands, Write Multiple Coils (15); AO
// set-points as Write Single Register (6); and the command responses.
#include <algorithm>
#include <cmath>

#include <boost/format.hpp>
#include <log4cxx/logger.h>

#include "field/modbus/ModbusMaster.h"
#include "port/buffer/BufferTemplate.h"

namespace Gateway::Protocol::Modbus {

namespace {

bool IsSelect(int32_t commandType)
{
    return commandType == Database::CommandSelect || commandType == Database::CommandInternalSelect;
}

int32_t Refusal(int32_t commandType)
{
    return IsSelect(commandType) ? Database::ResponseSelectNack : Database::ResponseExecNack;
}

enum class SetPoint { Ok, NotANumber, OutOfRange };

// The raw range of an analog output: its scale when it has one (either bound
// not 0), else the signed 16-bit register; never beyond what 16 bits hold,
// signed or unsigned.
void RawRange(float scaleMin, float scaleMax, double& low, double& high)
{
    if (scaleMin == 0.0f && scaleMax == 0.0f) {
        low = -32768.0;
        high = 32767.0;
        return;
    }
    low = std::max(-32768.0, double(std::min(scaleMin, scaleMax)));
    high = std::min(65535.0, double(std::max(scaleMin, scaleMax)));
}

// The register value r of a set-point, rounded half away from zero. A
// set-point whose r lies outside the output's raw range is refused: the
// register would get another value than the one commanded.
SetPoint RegisterValue(float value, bool normalised, float scaleMin, float scaleMax, double& r, uint16_t& out)
{
    if (!std::isfinite(value))
        return SetPoint::NotANumber;
    const double v = value;
    if (normalised) {
        if (scaleMin == 0.0f && scaleMax == 0.0f)
            r = v > 0 ? v * 32767.0 : v * 32768.0;
        else
            r = (double(scaleMax) - double(scaleMin)) * v + double(scaleMin);
    } else {
        r = v;
    }
    if (!std::isfinite(r))
        return SetPoint::NotANumber;
    double low = 0.0;
    double high = 0.0;
    RawRange(scaleMin, scaleMax, low, high);
    const double rounded = std::round(r);
    if (rounded < std::round(low) || rounded > std::round(high))
        return SetPoint::OutOfRange;
    out = static_cast<uint16_t>(static_cast<int32_t>(rounded));
    return SetPoint::Ok;
}

} // namespace

void ModbusMaster::SendDigitalOutput(Database::SDigitalOutputCommand& command, uint32_t index)
{
    m_digitalOutputIndex = index;
    auto found = m_digitalOutputs.find(index);
    if (found == m_digitalOutputs.end()) {
        AckDigitalOutputCommand(index);
        AddDigitalOutputResponse(index, command.value, Refusal(command.commandType), true);
        return;
    }
    if (IsSelect(command.commandType)) {
        AckDigitalOutputCommand(index);
        AddDigitalOutputResponse(index, command.value, Database::ResponseSelectOk, true);
        m_protocolState.SetWaitDelay();
        return;
    }
    m_digitalOutputResponse.value = command.value;
    AddDigitalOutputResponse(index, command.value, Database::ResponseExecOk, true);
    const OutputLink& link = m_doLinks[found->second];
    if (link.isDouble)
        WriteMultipleCoils(link.address, command.value);
    else
        WriteSingleCoil(link.address, command.value > 1);
}

void ModbusMaster::WriteSingleCoil(uint32_t address, bool on)
{
    m_lastRequestAddress = address;
    m_lastFunctionCode = 5;
    Port::BufferTemplate<5> pdu;
    pdu.Push(5);
    Port::WriteBigEndian(pdu, ElementNumber(address) - 1, 2);
    Port::WriteBigEndian(pdu, on ? 0xFF00 : 0x0000, 2);
    SendPdu(pdu);
}

void ModbusMaster::WriteMultipleCoils(uint32_t address, uint32_t value)
{
    m_lastRequestAddress = address;
    m_lastFunctionCode = 15;
    Port::BufferTemplate<7> pdu;
    pdu.Push(15);
    Port::WriteBigEndian(pdu, ElementNumber(address) - 1, 2);
    Port::WriteBigEndian(pdu, 2, 2);
    pdu.Push(1);
    pdu.Push(static_cast<uint8_t>(value & 3));
    SendPdu(pdu);
}

void ModbusMaster::SendAnalogOutput(Database::SAnalogOutputCommand& command, uint32_t index)
{
    m_analogOutputIndex = index;
    const auto refuse = [&] {
        AckAnalogOutputCommand(index);
        AddAnalogOutputResponse(index, command.value, command.normalized, Refusal(command.commandType));
    };
    auto found = m_analogOutputs.find(index);
    if (found == m_analogOutputs.end()) {
        refuse();
        return;
    }
    const OutputLink& link = m_aoLinks[found->second];
    if (link.slaveSubType != 0) {
        LOG4CXX_ERROR(GetLogger(), "unsupported subtype for object:" << link.address);
        refuse();
        return;
    }
    uint16_t value = 0;
    double raw = 0.0;
    switch (RegisterValue(command.value, command.normalized, link.scaleMin, link.scaleMax, raw, value)) {
    case SetPoint::NotANumber:
        LOG4CXX_ERROR(GetLogger(), "set-point is not a number for object:" << link.address);
        refuse();
        return;
    case SetPoint::OutOfRange: {
        double low = 0.0;
        double high = 0.0;
        RawRange(link.scaleMin, link.scaleMax, low, high);
        LOG4CXX_WARN(GetLogger(), boost::format("set-point %1% (raw %2%) outside the raw range %3% to %4% of "
                                                "object:%5%, refused") %
                                      command.value % raw % low % high % link.address);
        refuse();
        return;
    }
    case SetPoint::Ok:
        break;
    }
    if (IsSelect(command.commandType)) {
        AckAnalogOutputCommand(index);
        AddAnalogOutputResponse(index, command.value, command.normalized, Database::ResponseSelectOk);
        m_protocolState.SetWaitDelay();
        return;
    }
    m_analogOutputResponse.value = command.value;
    m_analogOutputResponse.normalized = command.normalized;
    AddAnalogOutputResponse(index, command.value, command.normalized, Database::ResponseExecOk);
    m_lastRequestAddress = link.address;
    m_lastFunctionCode = 6;
    const uint32_t element = ElementNumber(link.address) - 1;
    Port::BufferTemplate<5> pdu;
    pdu.Push(6);
    Port::WriteBigEndian(pdu, element, 2);
    Port::WriteBigEndian(pdu, value, 2);
    LOG4CXX_TRACE(GetLogger(), "send ao fn: " << 6 << " addr:" << element << " val:" << static_cast<int16_t>(value));
    SendPdu(pdu);
}

void ModbusMaster::ResponseTimeout(uint8_t functionCode)
{
    if (functionCode == 5 || functionCode == 15) {
        AckDigitalOutputCommand(m_digitalOutputIndex);
        AddDigitalOutputResponse(m_digitalOutputIndex, m_digitalOutputResponse.value, Database::ResponseExecDoneNack,
                                 true);
    } else if (functionCode == 6) {
        AckAnalogOutputCommand(m_analogOutputIndex);
        AddAnalogOutputResponse(m_analogOutputIndex, m_analogOutputResponse.value, m_analogOutputResponse.normalized,
                                Database::ResponseExecDoneNack);
    }
}

} // namespace Gateway::Protocol::Modbus
