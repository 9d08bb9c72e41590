#include "iec/CPortBuffer.h"

#include <boost/date_time/posix_time/conversion.hpp>
#include <log4cxx/logger.h>

#include "system/time/Calendar.h"
#include "system/time/Clock.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

boost::posix_time::ptime UtcNow()
{
    const timeval now = Gateway::System::Now();
    return boost::posix_time::from_time_t(now.tv_sec) + boost::posix_time::microseconds(now.tv_usec);
}

} // namespace

CPortBuffer::Ring::Ring(uint32_t size) : capacity(size ? size : 1), storage(new uint8_t[capacity])
{
}

CPortBuffer::CPortBuffer(uint32_t receiveSize, uint32_t sendSize, uint32_t receiveTimeoutMs, uint32_t idleTimeoutS)
    : m_receiveTimeoutMs(receiveTimeoutMs ? receiveTimeoutMs : 1500),
      m_idleTimeoutS(idleTimeoutS ? idleTimeoutS : 30),
      m_receive(receiveSize),
      m_send(sendSize)
{
    m_receiveTimer.Start(MakeTimeval(0, 0, static_cast<int32_t>(m_receiveTimeoutMs)));
    m_idleTimer.Start(MakeTimeval(0, static_cast<int32_t>(m_idleTimeoutS), 0));
}

CPortBuffer::~CPortBuffer() = default;

void CPortBuffer::PutByte(Ring& ring, uint8_t byte, const char* name)
{
    Guard guard(m_lock);
    ring.storage[(ring.readPosition + ring.count) % ring.capacity] = byte;
    if (ring.count < ring.capacity) {
        ++ring.count;
        return;
    }
    // Full: the oldest byte has just been overwritten.
    ring.readPosition = (ring.readPosition + 1) % ring.capacity;
    ++ring.dropped;
    if (!ring.inDropBurst) {
        ring.inDropBurst = true;
        log4cxx::LoggerPtr logger = m_logger ? m_logger : log4cxx::Logger::getLogger("Gateway.link");
        LOG4CXX_WARN(logger, name << " ring full (" << ring.capacity << " bytes), oldest bytes dropped");
    }
}

uint8_t CPortBuffer::GetByte(Ring& ring)
{
    Guard guard(m_lock);
    if (ring.count == 0)
        return 0;
    uint8_t byte = ring.storage[ring.readPosition];
    --ring.count;
    ring.readPosition = (ring.readPosition + 1) % ring.capacity;
    ring.inDropBurst = false;
    return byte;
}

void CPortBuffer::PutReceivedData(uint32_t length, const uint8_t* data)
{
    Guard guard(m_lock);
    for (uint32_t i = 0; i < length; ++i)
        PutByte(m_receive, data[i], "Receive");
}

uint32_t CPortBuffer::GetSendData(uint32_t maxLength, uint8_t* buffer)
{
    Guard guard(m_lock);
    uint32_t n = 0;
    while (n < maxLength && m_send.count > 0)
        buffer[n++] = GetByte(m_send);
    return n;
}

void CPortBuffer::SendByte(uint8_t byte)
{
    PutByte(m_send, byte, "Send");
}

void CPortBuffer::SendData(const uint8_t* data, uint32_t length)
{
    Guard guard(m_lock);
    for (uint32_t i = 0; i < length; ++i)
        PutByte(m_send, data[i], "Send");
}

uint32_t CPortBuffer::GetReceivedCount()
{
    Guard guard(m_lock);
    return m_receive.count;
}

uint32_t CPortBuffer::GetSendCount()
{
    Guard guard(m_lock);
    return m_send.count;
}

uint32_t CPortBuffer::GetSendRoom()
{
    Guard guard(m_lock);
    return m_send.capacity - m_send.count;
}

uint8_t CPortBuffer::PeekReceived(uint32_t offset)
{
    Guard guard(m_lock);
    return m_receive.storage[(m_receive.readPosition + offset % m_receive.capacity) % m_receive.capacity];
}

void CPortBuffer::SkipReceived(uint32_t count)
{
    Guard guard(m_lock);
    for (uint32_t i = 0; i < count && m_receive.count > 0; ++i)
        GetByte(m_receive);
}

uint64_t CPortBuffer::GetReceiveDropCount()
{
    Guard guard(m_lock);
    return m_receive.dropped;
}

uint64_t CPortBuffer::GetSendDropCount()
{
    Guard guard(m_lock);
    return m_send.dropped;
}

void CPortBuffer::RestartReceiveTimer()
{
    Guard guard(m_lock);
    m_receiveTimer.Restart();
    m_receiveDeadline = UtcNow() + boost::posix_time::milliseconds(m_receiveTimeoutMs);
}

bool CPortBuffer::IsReceiveTimeout()
{
    Guard guard(m_lock);
    return m_receiveTimer.IsExpired();
}

boost::posix_time::ptime CPortBuffer::GetReceiveDeadline()
{
    Guard guard(m_lock);
    return m_receiveDeadline;
}

void CPortBuffer::RestartIdleTimer()
{
    Guard guard(m_lock);
    m_idleTimer.Restart();
}

void CPortBuffer::StopIdleTimer()
{
    Guard guard(m_lock);
    m_idleTimer.Stop();
}

bool CPortBuffer::IsIdleTimeout()
{
    Guard guard(m_lock);
    return m_idleTimer.IsExpired();
}

void CPortBuffer::PortConnected()
{
    Guard guard(m_lock);
    if (m_logger && m_logger->isTraceEnabled())
        LOG4CXX_TRACE(m_logger, "Port connected");
    m_sendSequence = m_ackSequence = m_receiveSequence = m_ackSentSequence = 0;
    m_idleTimer.Restart();
    m_receiveTimer.Restart();
    m_idleCount = 0;
}

void CPortBuffer::BeginConnection(uint64_t connection)
{
    Guard guard(m_lock);
    PortConnected();
    m_connectionId = connection;
    for (Ring* ring : {&m_receive, &m_send}) {
        ring->readPosition = 0;
        ring->count = 0;
        ring->inDropBurst = false;
    }
    m_frameStarted = false;
    m_responsePending = false;
}

uint64_t CPortBuffer::GetConnectionId()
{
    Guard guard(m_lock);
    return m_connectionId;
}

void CPortBuffer::ClearReceived()
{
    Guard guard(m_lock);
    m_receive.readPosition = 0;
    m_receive.count = 0;
    m_receive.inDropBurst = false;
}

void CPortBuffer::SetConnected(bool open)
{
    Guard guard(m_lock);
    m_connected = open;
}

bool CPortBuffer::IsConnected()
{
    Guard guard(m_lock);
    return m_connected;
}

void CPortBuffer::SetFrameStarted(bool started)
{
    Guard guard(m_lock);
    m_frameStarted = started;
}

bool CPortBuffer::IsFrameStarted()
{
    Guard guard(m_lock);
    return m_frameStarted;
}

void CPortBuffer::SetResponsePending(bool pending)
{
    Guard guard(m_lock);
    m_responsePending = pending;
}

bool CPortBuffer::IsResponsePending()
{
    Guard guard(m_lock);
    return m_responsePending;
}

#define KAVEX_SEQUENCE_ACCESSORS(Name, member)  \
    void CPortBuffer::Set##Name(uint16_t value) \
    {                                           \
        Guard guard(m_lock);                    \
        member = value;                         \
    }                                           \
    uint16_t CPortBuffer::Get##Name()           \
    {                                           \
        Guard guard(m_lock);                    \
        return member;                          \
    }
KAVEX_SEQUENCE_ACCESSORS(SendSequence, m_sendSequence)
KAVEX_SEQUENCE_ACCESSORS(AckSequence, m_ackSequence)
KAVEX_SEQUENCE_ACCESSORS(ReceiveSequence, m_receiveSequence)
KAVEX_SEQUENCE_ACCESSORS(AckSentSequence, m_ackSentSequence)
#undef KAVEX_SEQUENCE_ACCESSORS

void CPortBuffer::ResetIdleCount()
{
    Guard guard(m_lock);
    m_idleCount = 0;
}

void CPortBuffer::IncrementIdleCount()
{
    Guard guard(m_lock);
    ++m_idleCount;
}

uint32_t CPortBuffer::GetIdleCount()
{
    Guard guard(m_lock);
    return m_idleCount;
}
