#include "field/modbus/ApplicationDataUnit.h"

#include <algorithm>
#include <mutex>

#include <boost/format.hpp>
#include <log4cxx/logger.h>

#include "field/modbus/Crc16.h"
#include "field/modbus/FunctionCodes.h"
#include "field/modbus/ModbusMaster.h"
#include "port/Port.h"
#include "port/buffer/IoBuffer.h"
#include "port/buffer/OffsetBuffer.h"
#include "protocol/CChannel.h"

namespace Gateway::Protocol::Modbus {

namespace {

constexpr uint32_t MbapSize = 7;

Port::Port& CurrentPort(ModbusMaster& owner) { return *owner.getChannel()->GetPort(); }

// Hands the PDU at [offset, offset + length) of the input buffer to the owner
// when it answers the request in progress; false when it was dropped.
bool HandOver(ModbusMaster& owner, Port::Buffer& in, uint32_t offset, uint32_t length)
{
    Port::OffsetBuffer pdu(in);
    pdu.SetWindow(offset, length);
    if (!owner.ResponseFits(pdu))
        return false;
    owner.Process(pdu);
    return true;
}

} // namespace

// The frame goes to the port in one write (one block for the port's buffer),
// so the port never sends a part of it on its own: a pause inside an RTU frame
// ends the frame.
void TcpMaster::SendRequest(const Port::Buffer& pdu)
{
    uint8_t frame[MbapSize + MaxLength - 1];
    const uint32_t size = std::min<uint32_t>(pdu.Size(), MaxLength - 1);
    frame[0] = static_cast<uint8_t>(m_transactionIdentifier >> 8);
    frame[1] = static_cast<uint8_t>(m_transactionIdentifier & 0xFF);
    frame[2] = 0;
    frame[3] = 0;
    frame[4] = static_cast<uint8_t>((size + 1) >> 8);
    frame[5] = static_cast<uint8_t>((size + 1) & 0xFF);
    frame[6] = m_unitIdentifier;
    for (uint32_t i = 0; i < size; ++i)
        frame[MbapSize + i] = static_cast<uint8_t>(pdu.at(i));
    ++m_transactionIdentifier;
    Port::Port& port = CurrentPort(*m_owner);
    port.Write(frame, MbapSize + size);
    port.CountFrameOut();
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
        if (transaction != expected || unit != m_unitIdentifier) {
            LOG4CXX_WARN(m_owner->GetLogger(),
                         boost::format("Response dropped: transaction identifier %1%, unit identifier %2%, "
                                       "expected %3% and %4%") %
                             transaction % unit % expected % unsigned(m_unitIdentifier));
        } else {
            handed = HandOver(*m_owner, in, MbapSize, length - 1);
        }
        CurrentPort(*m_owner).CountFrameIn();
        in.Erase(length + 6);
    }
    if (skipped)
        LOG4CXX_WARN(m_owner->GetLogger(), boost::format("Response dropped: %1% bytes without MBAP header") % skipped);
    return !handed;
}

uint32_t RtuMaster::FrameLength(uint8_t functionCode, uint8_t byteCount)
{
    // Address, function code, the answer, CRC; an exception answer (or an
    // answer to no request of the master) has one byte of its own.
    const FunctionCodes::Row* row = FunctionCodes::Find(functionCode);
    if (row == nullptr)
        return 5;
    return row->answer == FunctionCodes::Answer::ByteCount ? 5u + byteCount : 8u;
}

void RtuMaster::SendRequest(const Port::Buffer& pdu)
{
    uint8_t frame[256];
    const uint32_t size = std::min<uint32_t>(pdu.Size(), sizeof frame - 3);
    Crc16 crc;
    frame[0] = m_slaveAddress;
    crc.Update(m_slaveAddress);
    for (uint32_t i = 0; i < size; ++i) {
        frame[1 + i] = static_cast<uint8_t>(pdu.at(i));
        crc.Update(frame[1 + i]);
    }
    frame[1 + size] = static_cast<uint8_t>(crc.Get() & 0xFF);
    frame[2 + size] = static_cast<uint8_t>(crc.Get() >> 8);
    Port::Port& port = CurrentPort(*m_owner);
    port.Write(frame, size + 3);
    port.CountFrameOut();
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
        // A whole frame that does not fit the request (a late or repeated
        // answer to an earlier one) is dropped; the search goes on behind it.
        handed = HandOver(*m_owner, in, 1, n - 3);
        CurrentPort(*m_owner).CountFrameIn();
        in.Erase(n);
    }
    if (skipped)
        LOG4CXX_WARN(m_owner->GetLogger(),
                     boost::format("Response dropped: %1% bytes before slave address %2%") % skipped %
                         unsigned(m_slaveAddress));
    return !handed;
}

} // namespace Gateway::Protocol::Modbus
