#include "iec/CPortBuffer.h"

#include <algorithm>
#include <cstring>

#include <boost/date_time/posix_time/conversion.hpp>
#include <log4cxx/logger.h>

#include "system/time/Calendar.h"
#include "system/time/Clock.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// The monotonic clock's now as a time, as CProtocol::getMonotonicTime: the
// receive deadline is a time of that clock, which no step moves.
boost::posix_time::ptime MonotonicNow()
{
    return boost::posix_time::from_time_t(0) + boost::posix_time::microseconds(Gateway::System::MonotonicUs());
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

void CPortBuffer::PutBytes(Ring& ring, const uint8_t* data, uint32_t length, const char* name)
{
    if (length == 0)
        return;
    Guard guard(m_lock);
    // A full ring keeps the newest bytes: what does not fit drops the oldest,
    // exactly as appending them one at a time would.
    uint64_t dropped = 0;
    if (length > ring.capacity) {
        dropped += length - ring.capacity;
        data += length - ring.capacity;
        length = ring.capacity;
    }
    if (ring.count + length > ring.capacity) {
        const uint32_t over = ring.count + length - ring.capacity;
        ring.readPosition = (ring.readPosition + over) % ring.capacity;
        ring.count -= over;
        dropped += over;
    }
    const uint32_t write = (ring.readPosition + ring.count) % ring.capacity;
    const uint32_t first = std::min(length, ring.capacity - write);
    std::memcpy(ring.storage.get() + write, data, first);
    std::memcpy(ring.storage.get(), data + first, length - first);
    ring.count += length;
    if (dropped == 0)
        return;
    ring.dropped += dropped;
    if (!ring.inDropBurst) {
        ring.inDropBurst = true;
        log4cxx::LoggerPtr logger = m_logger ? m_logger : log4cxx::Logger::getLogger("Gateway.link");
        LOG4CXX_WARN(logger, name << " ring full (" << ring.capacity << " bytes), oldest bytes dropped");
    }
}

uint32_t CPortBuffer::TakeBytes(Ring& ring, uint8_t* buffer, uint32_t maxLength)
{
    Guard guard(m_lock);
    const uint32_t n = std::min(maxLength, ring.count);
    if (n == 0)
        return 0;
    const uint32_t first = std::min(n, ring.capacity - ring.readPosition);
    if (buffer != nullptr) {
        std::memcpy(buffer, ring.storage.get() + ring.readPosition, first);
        std::memcpy(buffer + first, ring.storage.get(), n - first);
    }
    ring.readPosition = (ring.readPosition + n) % ring.capacity;
    ring.count -= n;
    ring.inDropBurst = false;
    return n;
}

void CPortBuffer::PutReceivedData(uint32_t length, const uint8_t* data)
{
    PutBytes(m_receive, data, length, "Receive");
}

uint32_t CPortBuffer::GetSendData(uint32_t maxLength, uint8_t* buffer)
{
    return TakeBytes(m_send, buffer, maxLength);
}

void CPortBuffer::SendByte(uint8_t byte)
{
    PutBytes(m_send, &byte, 1, "Send");
}

void CPortBuffer::SendData(const uint8_t* data, uint32_t length)
{
    PutBytes(m_send, data, length, "Send");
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
    TakeBytes(m_receive, nullptr, count);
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
    m_receiveDeadline = MonotonicNow() + boost::posix_time::milliseconds(m_receiveTimeoutMs);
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

int CPortBuffer::IdleRemainingMs()
{
    Guard guard(m_lock);
    return m_idleTimer.GetRemaining();
}

int CPortBuffer::ReceiveRemainingMs()
{
    Guard guard(m_lock);
    return m_receiveTimer.GetRemaining();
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
