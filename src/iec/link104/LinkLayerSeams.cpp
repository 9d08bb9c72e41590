/*
 * Answers the link procedures' questions by looking each time at the stack's current objects: the
 * port attached to a buffer, and the data layer, protocol, channel and partner reached from a link
 * layer. Nothing is cached here, so a port or partner that is replaced takes effect at the next
 * call. Since these objects may be absent, the accessors test for them and fall back to a neutral
 * answer or do nothing; RequestData throws instead. Port access goes by the buffer's connection
 * id, which keeps a buffer from acting on a later connection of the same port.
 */
#include "iec/link104/LinkLayerSeams.h"

#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "iec/CIecDataLayer.h"
#include "iec/CIecLinkLayer.h"
#include "port/Port.h"
#include "port/buffer/Buffer.h"
#include "port/buffer/IoBuffer.h"
#include "port/serial/PosixSerialPort.h"
#include "protocol/CChannel.h"
#include "protocol/CProtocol.h"

namespace Iec {

namespace {

log4cxx::LoggerPtr OrDefault(const log4cxx::LoggerPtr& logger) { return logger ? logger : DefaultLinkLogger(); }

// Walks from link layer to data layer to protocol and gives null as soon as a link is absent, so
// callers need only one test, even for a partner that does not exist.
CProtocol* ProtocolOf(CIecLinkLayer* layer)
{
    return layer && layer->GetDataLayer() ? layer->GetDataLayer()->GetProtocol() : nullptr;
}

} // namespace

log4cxx::LoggerPtr DefaultLinkLogger() { return log4cxx::Logger::getLogger("Gateway.link"); }

time_t PortBufferConnection::GetReceiveDeadline()
{
    const boost::posix_time::ptime deadline = m_buffer.GetReceiveDeadline();
    // Special values such as not-a-date-time have no count of seconds; they are reported as 0,
    // meaning no deadline.
    if (deadline.is_special())
        return 0;
    // Whole seconds since the epoch: a deadline of 00:01:30.7 on 1 January 1970 gives 90, the
    // fraction being dropped.
    return static_cast<time_t>((deadline - boost::posix_time::from_time_t(0)).total_seconds());
}

void PortBufferConnection::FlushToPort()
{
    Gateway::Port::Port* port = m_buffer.m_port;
    // Read once, so that the open check and the writes below all name the same connection.
    const uint64_t connection = m_buffer.GetConnectionId();
    if (port == nullptr || !port->IsConnectionOpen(connection))
        return;
    const Gateway::Port::Buffer* out = port->GetIoBuffer()->GetOut();
    const uint32_t used = out->Size();
    // The comparison keeps the unsigned subtraction from wrapping to a huge room when the buffer
    // holds its capacity or more.
    uint32_t room = out->Capacity() > used ? out->Capacity() - used : 0;
    // A window of full frames (k 12) in one write.
    uint8_t chunk[4096];
    while (room > 0) {
        // Each request is capped by the room left and by the chunk: with 6000 octets of room, the
        // passes ask for at most 4096 and then 1904.
        const uint32_t n = m_buffer.GetSendData(room < sizeof chunk ? room : sizeof chunk, chunk);
        if (n == 0)
            break;
        // Bytes of this buffer's connection never reach a later one: once
        // it is replaced they are dropped with it.
        if (!port->WriteToConnection(connection, chunk, n))
            return;
        room -= n;
    }
}

void PortBufferConnection::CountFrameTaken()
{
    if (m_buffer.m_port != nullptr)
        m_buffer.m_port->CountFrameIn();
}

void PortBufferConnection::CountFrameSent()
{
    if (m_buffer.m_port != nullptr)
        m_buffer.m_port->CountFrameOut();
}

bool PortBufferConnection::IsInputWaiting()
{
    // Without a port nothing can be waiting, although IsPortOpen counts that same case as open.
    Gateway::Port::Port* port = m_buffer.m_port;
    if (port == nullptr || !port->IsConnectionOpen(m_buffer.GetConnectionId()))
        return false;
    // A serial line also tells the octets its device holds that the port's
    // thread has not read yet.
    if (auto* serial = dynamic_cast<libcpp::Communication::PosixSerialPort*>(port))
        return serial->IsInputWaiting();
    const Gateway::Port::IoBuffer* buffers = port->GetIoBuffer();
    return buffers != nullptr && !buffers->GetIn()->IsEmpty();
}

bool PortBufferConnection::IsPortOpen()
{
    return m_buffer.m_port == nullptr || m_buffer.m_port->IsConnectionOpen(m_buffer.GetConnectionId());
}

log4cxx::LoggerPtr PortBufferConnection::GetLogger() { return OrDefault(m_buffer.GetLogger()); }
log4cxx::LoggerPtr PortBufferConnection::GetReadLogger() { return OrDefault(m_buffer.GetReadLogger()); }
log4cxx::LoggerPtr PortBufferConnection::GetWriteLogger() { return OrDefault(m_buffer.GetWriteLogger()); }
log4cxx::LoggerPtr PortBufferConnection::GetPortLogger()
{
    // The buffer's own logger serves only when no port is attached; a port without a logger gets
    // the default one.
    return m_buffer.m_port ? OrDefault(m_buffer.m_port->GetLogger()) : GetLogger();
}

void LinkLayerHost::CommunicationOk() { m_layer.CommunicationOk(); }
void LinkLayerHost::CommunicationBad() { m_layer.CommunicationBad(); }
bool LinkLayerHost::IsCommunicationOk() { return m_layer.IsCommunicationOk(); }
log4cxx::LoggerPtr LinkLayerHost::GetLinkLogger() { return OrDefault(m_layer.GetLogger()); }

uint32_t LinkLayerHost::GetQueuedAsduCount(uint32_t address)
{
    return m_layer.GetDataLayer() ? m_layer.GetDataLayer()->GetQueuedAsduCount(address) : 0;
}

bool LinkLayerHost::IsAnswerWaiting()
{
    return m_layer.GetDataLayer() && m_layer.GetDataLayer()->IsAnswerWaiting();
}

bool LinkLayerHost::IsAnswerOffered()
{
    return m_layer.GetDataLayer() && m_layer.GetDataLayer()->IsAnswerOffered();
}

void LinkLayerHost::GiveUpOwedAnswers()
{
    if (m_layer.GetDataLayer())
        m_layer.GetDataLayer()->GiveUpOwedAnswers();
}

bool LinkLayerHost::IsData(uint32_t dataClass)
{
    return m_layer.GetDataLayer() && m_layer.GetDataLayer()->IsData(dataClass);
}

void LinkLayerHost::RequestData(uint32_t dataClass)
{
    // Thrown rather than ignored, so the caller cannot take a missing data layer for a request
    // that was served.
    if (!m_layer.GetDataLayer())
        throw std::runtime_error("no data");
    m_layer.GetDataLayer()->RequestData(dataClass);
}

bool LinkLayerHost::IsAsduQueueEmpty() { return !m_layer.GetDataLayer() || m_layer.GetDataLayer()->IsAsduQueueEmpty(); }

bool LinkLayerHost::HasPartner() { return m_layer.GetLinkRedirection() != nullptr; }

bool LinkLayerHost::IsPartnerReady(uint32_t address)
{
    CIecLinkLayer* partner = m_layer.GetLinkRedirection();
    // A missing partner counts as ready, so a layer without redirection is not held back; an
    // existing one must have working communication and also accept a data call for this address.
    return !partner || (partner->IsCommunicationOk() && partner->IsReadyForDataCall(address));
}

bool LinkLayerHost::IsPartnerRemovedFromPolling()
{
    CProtocol* partner = ProtocolOf(m_layer.GetLinkRedirection());
    return partner && partner->isRemovedFromPolling();
}

uint32_t LinkLayerHost::GetChannelPortCount()
{
    CProtocol* protocol = ProtocolOf(&m_layer);
    // Without a protocol or channel, one port is assumed.
    return protocol && protocol->getChannel() ? protocol->getChannel()->getPortCount() : 1;
}

void LinkLayerHost::RemoveFromPolling()
{
    if (CProtocol* protocol = ProtocolOf(&m_layer))
        protocol->RemoveFromPolling();
}

void LinkLayerHost::SetPortRetryTime(time_t utcSeconds)
{
    // The argument is an absolute UTC time, whereas SchedulePortRetry passes on a duration.
    if (CProtocol* protocol = ProtocolOf(&m_layer))
        protocol->setPortRetryTime(boost::posix_time::from_time_t(utcSeconds));
}

void LinkLayerHost::SchedulePortRetry(uint32_t milliseconds)
{
    if (CProtocol* protocol = ProtocolOf(&m_layer))
        protocol->schedulePortRetry(boost::posix_time::milliseconds(milliseconds));
}

} // namespace Iec
