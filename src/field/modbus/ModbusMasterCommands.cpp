// The Modbus master's output commands: DO commands as Write Single Coil
// (function code 5) or, for double commands, Write Multiple Coils (15); AO
// set-points in their register's format, as Write Single Register (6) for one
// register or Write Multiple Registers (16) for two; and the command
// responses.
#include <algorithm>
#include <cmath>

#include <boost/format.hpp>
#include <log4cxx/logger.h>

#include "field/modbus/ModbusMaster.h"
#include "field/modbus/ValueFormat.h"
#include "port/buffer/BufferTemplate.h"

namespace Gateway::Protocol::Modbus {

namespace {

bool IsSelect(int32_t commandType)
{
    return commandType == ::Database::CommandSelect || commandType == ::Database::CommandInternalSelect;
}

int32_t Refusal(int32_t commandType)
{
    return IsSelect(commandType) ? ::Database::ResponseSelectNack : ::Database::ResponseExecNack;
}

} // namespace

void ModbusMaster::SendDigitalOutput(::Database::SDigitalOutputCommand& command, uint32_t index)
{
    m_digitalOutputIndex = index;
    auto found = m_digitalOutputs.find(index);
    if (found == m_digitalOutputs.end()) {
        AckDigitalOutputCommand(index);
        AddDigitalOutputResponse(index, command.value, Refusal(command.commandType), true);
        return;
    }
    if (IsSelect(command.commandType)) {
        // A select is kept here; a withdrawn one (a deactivation) is
        // confirmed as withdrawn.
        AckDigitalOutputCommand(index);
        AddDigitalOutputResponse(index, command.value, ::Database::ResponseSelectOk, command.activation);
        m_protocolState.SetWaitDelay();
        return;
    }
    m_digitalOutputResponse.value = command.value;
    AddDigitalOutputResponse(index, command.value, ::Database::ResponseExecOk, true);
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

void ModbusMaster::SendAnalogOutput(::Database::SAnalogOutputCommand& command, uint32_t index)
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
    // Whatever set-point type the centre used (normalised, scaled or short
    // float, each checked against its object by the commanding protocol),
    // the value is written in the register's own format.
    const OutputLink& link = m_aoLinks[found->second];
    if (link.format != Format::Register16ByScale && !IsKnownFormat(link.format)) {
        refuse();
        return;
    }
    const SetPointRegisters r =
        EncodeSetPoint(link.format, ProtocolSubType(), command.value, command.normalized, link.scaleMin, link.scaleMax);
    switch (r.status) {
    case SetPointRegisters::NotANumber:
        LOG4CXX_ERROR(GetLogger(), "set-point is not a number for object:" << link.address);
        refuse();
        return;
    case SetPointRegisters::OutOfRange:
        LOG4CXX_WARN(GetLogger(), boost::format("set-point %1% (raw %2%) outside the raw range %3% to %4% of "
                                                "object:%5%, refused") %
                                      command.value % r.raw % r.low % r.high % link.address);
        refuse();
        return;
    case SetPointRegisters::Ok:
        break;
    }
    if (IsSelect(command.commandType)) {
        AckAnalogOutputCommand(index);
        AddAnalogOutputResponse(index, command.value, command.normalized, ::Database::ResponseSelectOk);
        m_protocolState.SetWaitDelay();
        return;
    }
    m_analogOutputResponse.value = command.value;
    m_analogOutputResponse.normalized = command.normalized;
    AddAnalogOutputResponse(index, command.value, command.normalized, ::Database::ResponseExecOk);
    m_lastRequestAddress = link.address;
    const uint32_t element = ElementNumber(link.address) - 1;
    if (r.registers == 1) {
        m_lastFunctionCode = 6;
        Port::BufferTemplate<5> pdu;
        pdu.Push(6);
        Port::WriteBigEndian(pdu, element, 2);
        pdu.Push(r.bytes[0]);
        pdu.Push(r.bytes[1]);
        LOG4CXX_TRACE(GetLogger(), "send ao fn: 6 addr:" << element << " raw:" << r.raw);
        SendPdu(pdu);
    } else {
        m_lastFunctionCode = 16;
        Port::BufferTemplate<10> pdu;
        pdu.Push(16);
        Port::WriteBigEndian(pdu, element, 2);
        Port::WriteBigEndian(pdu, 2, 2);
        pdu.Push(4);
        for (uint8_t b : r.bytes)
            pdu.Push(b);
        LOG4CXX_TRACE(GetLogger(), "send ao fn: 16 addr:" << element << " raw:" << r.raw);
        SendPdu(pdu);
    }
    m_writingSetPoint = true;
}

void ModbusMaster::ResponseTimeout(uint8_t functionCode)
{
    if (functionCode == 5 || functionCode == 15) {
        AckDigitalOutputCommand(m_digitalOutputIndex);
        AddDigitalOutputResponse(m_digitalOutputIndex, m_digitalOutputResponse.value, ::Database::ResponseExecDoneNack,
                                 true);
    } else if (functionCode == 6 || (functionCode == 16 && m_writingSetPoint)) {
        AckAnalogOutputCommand(m_analogOutputIndex);
        AddAnalogOutputResponse(m_analogOutputIndex, m_analogOutputResponse.value, m_analogOutputResponse.normalized,
                                ::Database::ResponseExecDoneNack);
    }
}

} // namespace Gateway::Protocol::Modbus
