#include "field/modbus/ApplicationDataUnit.h"

#include <mutex>

#include <boost/format.hpp>
#include <log4cxx/logger.h>

#include "field/modbus/Crc16.h"
#include "field/modbus/ModbusMaster.h"
#include "port/Port.h"
#include "port/buffer/BufferTemplate.h"
#include "port/buffer/IoBuffer.h"
#include "port/buffer/OffsetBuffer.h"
#include "protocol/CChannel.h"

namespace Gateway::Protocol::Modbus {

namespace {

constexpr uint32_t MbapSize = 7;

Port::Port& CurrentPort(ModbusMaster& owner) { return *owner.getChannel()->GetPort(); }

// A frame from the device asked, with the function code of another request:
// an answer that does not belong to the request in progress.
bool OtherFunction(ModbusMaster& owner, uint32_t functionCode)
{
    if ((functionCode & 0x7F) == owner.GetLastFunctionCode())
        return false;
    LOG4CXX_WARN(owner.GetLogger(), boost::format("Response dropped: function code %1%, expected %2%") %
                                        functionCode % unsigned(owner.GetLastFunctionCode()));
    return true;
}

// Hands the PDU at [offset, offset + length) of the input buffer to the owner.
void HandOver(ModbusMaster& owner, Port::Buffer& in, uint32_t offset, uint32_t length)
{
    Port::OffsetBuffer pdu(in);
    pdu.SetWindow(offset, length);
    owner.Process(pdu);
}

} // namespace

void TcpMaster::SendRequest(const Port::Buffer& pdu)
{
    Port::BufferTemplate<MbapSize> header;
    Port::WriteBigEndian(header, m_transactionIdentifier, 2);
    Port::WriteBigEndian(header, 0, 2);
    Port::WriteBigEndian(header, pdu.Size() + 1, 2);
    header.Push(m_unitIdentifier);
    ++m_transactionIdentifier;
    Port::Port& port = CurrentPort(*m_owner);
    port.Write(header);
    port.Write(pdu);
}

bool TcpMaster::WaitResponse()
{
    Port::Buffer& in = *m_owner->getPortBuffer()->GetIn();
    std::lock_guard<Port::Buffer::Mutex> lock(in.GetMutex());
    const uint16_t expected = static_cast<uint16_t>(m_transactionIdentifier - 1);
    uint32_t skipped = 0;
    bool handed = false;
    while (!handed && in.Size() >= MbapSize) {
        const uint32_t transaction = Port::ReadBigEndian(in, 0, 2);
        const uint32_t protocol = Port::ReadBigEndian(in, 2, 2);
        const uint32_t length = Port::ReadBigEndian(in, 4, 2);
        // No MBAP header here: a PDU holds at least a function code and one
        // byte, at most 253 bytes. Look for a header one byte further on.
        if (protocol != 0 || length < 3 || length > MaxLength) {
            in.Erase(1);
            ++skipped;
            continue;
        }
        if (in.Size() < length + 6)
            break;
        const uint32_t unit = in.at(6);
        const uint32_t functionCode = in.at(MbapSize);
        if (transaction != expected || unit != m_unitIdentifier) {
            LOG4CXX_WARN(m_owner->GetLogger(),
                         boost::format("Response dropped: transaction identifier %1%, unit identifier %2%, "
                                       "expected %3% and %4%") %
                             transaction % unit % expected % unsigned(m_unitIdentifier));
        } else if (!OtherFunction(*m_owner, functionCode)) {
            HandOver(*m_owner, in, MbapSize, length - 1);
            handed = true;
        }
        in.Erase(length + 6);
    }
    if (skipped)
        LOG4CXX_WARN(m_owner->GetLogger(), boost::format("Response dropped: %1% bytes without MBAP header") % skipped);
    return !handed;
}

uint32_t RtuMaster::FrameLength(uint8_t functionCode, uint8_t byteCount)
{
    if (functionCode >= 1 && functionCode <= 4)
        return 5u + byteCount;
    if (functionCode == 5 || functionCode == 6 || functionCode == 15 || functionCode == 16)
        return 8;
    return 5;
}

void RtuMaster::SendRequest(const Port::Buffer& pdu)
{
    Crc16 crc;
    crc.Update(m_slaveAddress);
    crc.Update(pdu);
    Port::BufferTemplate<2> check;
    Port::WriteLittleEndian(check, crc.Get(), 2);
    Port::Port& port = CurrentPort(*m_owner);
    port.Write(m_slaveAddress);
    port.Write(pdu);
    port.Write(check);
}

bool RtuMaster::WaitResponse()
{
    Port::Buffer& in = *m_owner->getPortBuffer()->GetIn();
    std::lock_guard<Port::Buffer::Mutex> lock(in.GetMutex());
    uint32_t skipped = 0;
    bool handed = false;
    while (!handed) {
        uint32_t foreign = 0;
        const uint32_t size = in.Size();
        while (foreign < size && in.at(foreign) != m_slaveAddress)
            ++foreign;
        if (foreign) {
            in.Erase(foreign);
            skipped += foreign;
        }
        if (in.Size() < 5)
            break;
        const uint8_t functionCode = static_cast<uint8_t>(in.at(1));
        const uint32_t n = FrameLength(functionCode, static_cast<uint8_t>(in.at(2)));
        if (in.Size() < n)
            break;
        const uint16_t received = static_cast<uint16_t>(Port::ReadLittleEndian(in, n - 2, 2));
        if (Crc16(in, 0, n - 2).Get() != received) {
            LOG4CXX_ERROR(m_owner->GetLogger(), "CRC failed");
            in.Erase(1);
            continue;
        }
        LOG4CXX_DEBUG(m_owner->GetLogger(), "CRC - OK");
        if (!OtherFunction(*m_owner, functionCode)) {
            HandOver(*m_owner, in, 1, n - 3);
            handed = true;
        }
        in.Erase(n);
    }
    if (skipped)
        LOG4CXX_WARN(m_owner->GetLogger(),
                     boost::format("Response dropped: %1% bytes before slave address %2%") % skipped %
                         unsigned(m_slaveAddress));
    return !handed;
}

} // namespace Gateway::Protocol::Modbus
