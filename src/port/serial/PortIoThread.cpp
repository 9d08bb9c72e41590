#include "port/serial/PortIoThread.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <log4cxx/logger.h>

#include "port/serial/PortError.h"
#include "system/watchdog/Watchdog.h"

namespace libcpp::Communication {

namespace {

// At most this many port lines are watched in one wait; with more, the
// thread pauses briefly instead.
constexpr std::size_t MaxWatched = 64;
// The longest wait while a watchdog expects one pass after another.
constexpr int32_t WatchdogPassMs = 1000;

void LogFailure(const log4cxx::LoggerPtr& threadLogger, Gateway::Port::Port& port, const char* text)
{
    if (threadLogger->isErrorEnabled())
        LOG4CXX_ERROR(threadLogger, port << " - " << text);
    const log4cxx::LoggerPtr& own = port.GetLogger();
    if (own && own->isErrorEnabled())
        LOG4CXX_ERROR(own, port << " - " << text);
}

} // namespace

struct PortIoThread::WakeEvent {
    WakeEvent() : descriptor(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    {
        if (descriptor < 0)
            throw PortError("create wake event", std::strerror(errno));
    }
    ~WakeEvent() { ::close(descriptor); }
    void Signal() const
    {
        const uint64_t one = 1;
        // A full counter wakes the wait all the same.
        [[maybe_unused]] const ssize_t written = ::write(descriptor, &one, sizeof one);
    }
    void Drain() const
    {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t read = ::read(descriptor, &count, sizeof count);
    }
    const int descriptor;
};

PortIoThread::PortIoThread()
    : m_wake(std::make_shared<WakeEvent>()), m_logger(log4cxx::Logger::getLogger("Gateway.Port.IoThread"))
{
}

PortIoThread::~PortIoThread()
{
    for (const auto& connection : m_wakeConnections)
        connection.disconnect();
}

void PortIoThread::Add(const Gateway::Port::PortPtr& port)
{
    LOG4CXX_INFO(m_logger, "Add() " << *port);
    m_ports.push_back(port);
    // Bytes queued for sending end the wait at once, unless another thread
    // sends them.
    if (!port->IsOutputServiced())
        return;
    std::weak_ptr<WakeEvent> wake = m_wake;
    m_wakeConnections.push_back(port->dataToSend.connect([wake] {
        if (auto event = wake.lock())
            event->Signal();
    }));
}

void PortIoThread::RequestStop()
{
    libcpp::Thread::RequestStop();
    m_wake->Signal();
}

void PortIoThread::Wait()
{
    // The shortest wait any port names; a port that names none gets the
    // short pause, as every port did before waits existed.
    constexpr int32_t Forever = Gateway::Port::Port::WaitForever;
    int32_t timeout = Forever;
    pollfd watched[MaxWatched];
    std::size_t count = 0;
    watched[count++] = pollfd{m_wake->descriptor, POLLIN, 0};
    for (const Gateway::Port::PortPtr& port : m_ports) {
        Gateway::Port::Port::ServiceWait wait;
        try {
            wait = port->GetServiceWait();
        } catch (const std::exception& error) {
            LogFailure(m_logger, *port, error.what());
        }
        if (wait.timeoutMs == Gateway::Port::Port::NoWait || (wait.descriptor >= 0 && count == MaxWatched)) {
            Thread::Sleep(m_pauseMs);
            return;
        }
        if (wait.descriptor >= 0)
            watched[count++] = pollfd{wait.descriptor, POLLIN, 0};
        if (wait.timeoutMs != Forever)
            timeout = timeout == Forever ? wait.timeoutMs : std::min(timeout, wait.timeoutMs);
    }
    // A watchdog is kicked once per pass, so the wait never outlasts it.
    if (m_watchdog && (timeout == Forever || timeout > WatchdogPassMs))
        timeout = WatchdogPassMs;
    if (::poll(watched, count, timeout) > 0 && (watched[0].revents & POLLIN))
        m_wake->Drain();
}

void PortIoThread::SetWatchdog(std::unique_ptr<Gateway::System::Watchdog> watchdog)
{
    m_watchdog = std::move(watchdog);
}


void PortIoThread::ReadWrite(Gateway::Port::Port& port)
{
    // Every failure stays with its port: the other ports of the pass, and of
    // every later pass, are served as before.
    try {
        port.ReadWrite();
    } catch (const PortError& error) {
        LogFailure(m_logger, port, error.what());
    } catch (const std::exception& error) {
        LogFailure(m_logger, port, error.what());
    } catch (...) {
        LogFailure(m_logger, port, "unknown exception");
    }
}

void PortIoThread::main()
{
    LOG4CXX_DEBUG(m_logger, "main() Started");
    while (!IsStopRequested()) {
        if (m_watchdog)
            m_watchdog->Kick();
        for (const Gateway::Port::PortPtr& port : m_ports) {
            ReadWrite(*port);
            if (IsStopRequested()) {
                LOG4CXX_TRACE(m_logger, "main() Finished");
                return;
            }
        }
        ++m_passes;
        Wait();
    }
    LOG4CXX_DEBUG(m_logger, "main() Finished");
}

} // namespace libcpp::Communication
