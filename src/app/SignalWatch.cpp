#include "app/SignalWatch.h"

#include <csignal>

#include <log4cxx/logger.h>

namespace Gateway::App {

SignalWatch::SignalWatch(boost::asio::io_context& io, log4cxx::LoggerPtr logger)
    : m_signals(io, SIGTERM, SIGINT), m_logger(std::move(logger))
{
    Wait();
}

void SignalWatch::Attach(std::function<void()> stop)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_stop = std::move(stop);
    if (m_caught.load() > 0 && m_stop)
        m_stop();
}

void SignalWatch::Detach()
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_stop = nullptr;
}

void SignalWatch::Wait()
{
    m_signals.async_wait([this](const boost::system::error_code& error, int) {
        if (error)
            return;
        // An operator's stop (Ctrl-C, the service manager's SIGTERM) is the
        // normal way to end the program: information, not a warning.
        if (m_logger)
            LOG4CXX_INFO(m_logger, "Caught signal: Closing application");
        {
            std::lock_guard<std::mutex> hold(m_lock);
            ++m_caught;
            if (m_stop)
                m_stop();
        }
        Wait();
    });
}

} // namespace Gateway::App
