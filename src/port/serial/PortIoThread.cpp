#include "port/serial/PortIoThread.h"

#include <exception>

#include <log4cxx/logger.h>

#include "port/serial/PortError.h"
#include "system/watchdog/Watchdog.h"

namespace libcpp::Communication {

PortIoThread::PortIoThread() : m_logger(log4cxx::Logger::getLogger("Gateway.Port.IoThread")) {}

PortIoThread::~PortIoThread() = default;

void PortIoThread::Add(const Gateway::Port::PortPtr& port)
{
    LOG4CXX_INFO(m_logger, "Add() " << *port);
    m_ports.push_back(port);
}

void PortIoThread::SetWatchdog(std::unique_ptr<Gateway::System::Watchdog> watchdog)
{
    m_watchdog = std::move(watchdog);
}

namespace {

void LogFailure(const log4cxx::LoggerPtr& threadLogger, Gateway::Port::Port& port, const char* text)
{
    if (threadLogger->isErrorEnabled())
        LOG4CXX_ERROR(threadLogger, port << " - " << text);
    const log4cxx::LoggerPtr& own = port.GetLogger();
    if (own && own->isErrorEnabled())
        LOG4CXX_ERROR(own, port << " - " << text);
}

} // namespace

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
        Thread::Sleep(m_pauseMs);
    }
    LOG4CXX_DEBUG(m_logger, "main() Finished");
}

} // namespace libcpp::Communication
