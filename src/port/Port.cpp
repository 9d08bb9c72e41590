/*
 * Implements what the port kinds share. A write puts bytes into the out buffer and then emits
 * dataToSend, so that whoever serves the line learns of them; received bytes go the other way, out
 * of the in buffer through TakeReceived. Each new connection raises an identity under a recursive
 * lock, and a take or write that names an earlier identity moves nothing. A separate mutex serves
 * the peer name and the read and write loggers. The signals wrap boost::signals2 behind a private
 * struct, which keeps its headers out of Port.h.
 */
#include "port/Port.h"

#include <boost/signals2/signal.hpp>
#include <log4cxx/logger.h>

#include "port/buffer/Buffer.h"
#include "port/buffer/IoBuffer.h"
#include "port/setup/PortSetup.h"

namespace Gateway::Port {

// --- PortConnection ---

PortConnection::PortConnection() = default;

PortConnection::PortConnection(std::shared_ptr<boost::signals2::connection> connection)
    : m_connection(std::move(connection))
{
}

void PortConnection::disconnect() const
{
    // A default-constructed handle has no connection object, so the pointer is tested before it is
    // used.
    if (m_connection)
        m_connection->disconnect();
}

bool PortConnection::connected() const
{
    return m_connection && m_connection->connected();
}

// --- PortSignal ---

struct PortSignal::Impl {
    boost::signals2::signal<void()> signal;
};

PortSignal::PortSignal() : m_impl(std::make_unique<Impl>()) {}

PortSignal::~PortSignal()
{
    m_impl->signal.disconnect_all_slots();
}

PortConnection PortSignal::connect(Handler handler)
{
    // A plain connection, not a scoped_connection: the latter would disconnect the handler as soon
    // as the last copy of the handle went.
    return PortConnection(
        std::make_shared<boost::signals2::connection>(m_impl->signal.connect(std::move(handler))));
}

void PortSignal::operator()() const
{
    m_impl->signal();
}

std::size_t PortSignal::num_slots() const
{
    return m_impl->signal.num_slots();
}

void PortSignal::disconnect_all_slots()
{
    m_impl->signal.disconnect_all_slots();
}

// --- Port ---

namespace {

const SetupNode& EmptyNode()
{
    // Static, because GetSetup answers by reference and the node must outlive the call.
    static const SetupNode empty;
    return empty;
}

} // namespace

Port::Port() : m_logger(log4cxx::Logger::getRootLogger()) {}

Port::~Port() = default;

void Port::HoldConnection(bool /*held*/) {}

const SetupNode& Port::GetSetup() const
{
    const PortSetup* setup = GetPortSetup();
    return setup ? setup->GetSetup() : EmptyNode();
}

log4cxx::LoggerPtr& Port::GetLogger()
{
    return m_logger;
}

const log4cxx::LoggerPtr& Port::GetLogger() const
{
    return m_logger;
}

void Port::Write(uint8_t byte)
{
    GetIoBuffer()->GetOut()->Push(byte);
    dataToSend();
}

void Port::Write(const Buffer& bytes)
{
    AppendBuffer(*GetIoBuffer()->GetOut(), bytes);
    dataToSend();
}

void Port::Write(const uint8_t* data, uint32_t length)
{
    if (length == 0)
        return;
    // One block push: one lock of the out buffer, so two writers' bytes
    // never interleave and a long answer costs one copy.
    GetIoBuffer()->GetOut()->PushBlock(data, length);
    dataToSend();
}

void Port::Configure() {}

Port::ServiceWait Port::GetServiceWait()
{
    return ServiceWait{};
}

void Port::PortIsOpen()
{
    // The identity is raised before opened is emitted, so a handler that asks for GetConnectionId
    // gets the new connection's.
    BeginConnection(false);
    opened();
}

uint64_t Port::BeginConnection(bool clearBuffers)
{
    // The lock is recursive because a kind may already hold it through ConnectionLock when it
    // begins a connection.
    std::lock_guard<std::recursive_mutex> hold(m_connectionLock);
    if (clearBuffers)
        ClearBuffers();
    // Incremented first, so the first connection is 1 and 0 names none. After a step from 4 to 5,
    // TakeReceived(4, ...) answers 0 and WriteToConnection(4, ...) answers false.
    return ++m_connectionId;
}

bool Port::IsConnectionOpen(uint64_t connection)
{
    std::lock_guard<std::recursive_mutex> hold(m_connectionLock);
    return GetConnectionId() == connection && IsOpen();
}

uint32_t Port::TakeReceived(uint64_t connection, uint8_t* bytes, uint32_t capacity)
{
    std::lock_guard<std::recursive_mutex> hold(m_connectionLock);
    // Compared under the same lock as the pop; otherwise a new connection could begin in between
    // and lose its bytes to the earlier one's reader.
    if (GetConnectionId() != connection)
        return 0;
    return GetIoBuffer()->GetIn()->PopBlock(bytes, capacity);
}

bool Port::WriteToConnection(uint64_t connection, const uint8_t* data, uint32_t length)
{
    std::lock_guard<std::recursive_mutex> hold(m_connectionLock);
    if (GetConnectionId() != connection)
        return false;
    // Write emits dataToSend while the lock is still held, so a handler must not wait for another
    // thread that needs this lock.
    Write(data, length);
    return true;
}

void Port::CloseConnection(uint64_t connection, const std::string& reason)
{
    if (GetConnectionId() == connection)
        Close(reason);
}

std::string Port::GetPeerName() const
{
    std::lock_guard<std::mutex> hold(m_loggerLock);
    // Answered as a copy, since a reference would be read after the mutex is released.
    return m_peerName;
}

void Port::SetPeerName(const std::string& peer)
{
    std::lock_guard<std::mutex> hold(m_loggerLock);
    m_peerName = peer;
}

void Port::NotifyDataReceived()
{
    dataReceived();
}

void Port::NotifyClosed()
{
    closed();
}

void Port::NotifyConnectFailed()
{
    connectFailed();
}

void Port::NotifyOpened()
{
    opened();
}

void Port::NotifyDataToSend()
{
    dataToSend();
}

void Port::NotifyDataTaken()
{
    dataTaken();
}

void Port::SetLogger(const log4cxx::LoggerPtr& logger)
{
    std::lock_guard<std::mutex> hold(m_loggerLock);
    m_logger = logger;
}

void Port::SetReadLogger(const log4cxx::LoggerPtr& logger)
{
    std::lock_guard<std::mutex> hold(m_loggerLock);
    m_readLogger = logger;
}

void Port::SetWriteLogger(const log4cxx::LoggerPtr& logger)
{
    std::lock_guard<std::mutex> hold(m_loggerLock);
    m_writeLogger = logger;
}

log4cxx::LoggerPtr Port::GetReadLogger() const
{
    std::lock_guard<std::mutex> hold(m_loggerLock);
    return m_readLogger;
}

log4cxx::LoggerPtr Port::GetWriteLogger() const
{
    std::lock_guard<std::mutex> hold(m_loggerLock);
    return m_writeLogger;
}

uint32_t Port::PushUnheld(const uint8_t* bytes, uint32_t n)
{
    // Only the caller fills the ring, so the room read here is the least
    // there is when the bytes go in.
    Buffer* in = GetIoBuffer()->GetIn();
    const uint32_t capacity = in->Capacity();
    const uint32_t size = in->Size();
    // Size is read before the push, and the comparison keeps the unsigned subtraction from
    // wrapping. With capacity 100 and size 90 the room is 10, so a push of 25 bytes answers 15
    // lost.
    const uint32_t room = capacity > size ? capacity - size : 0;
    in->PushBlock(bytes, n);
    return n > room ? n - room : 0;
}

void Port::ReportReceiveLoss(uint32_t lost)
{
    if (lost > 0) {
        // Reports of 15, 20 and then 0 give one warning of 35 lost bytes; the burst restarts at 0
        // while the total stays 35. The burst count is a plain integer, which is why a single
        // thread must report; the total is atomic for readers on other threads.
        m_lostInBurst += lost;
        m_lostTotal += lost;
        return;
    }
    if (m_lostInBurst > 0) {
        LOG4CXX_WARN(GetLogger(), "Receive buffer full, " << m_lostInBurst << " received bytes lost");
        m_lostInBurst = 0;
    }
}

} // namespace Gateway::Port
