#pragma once
// Watches SIGTERM and SIGINT on the I/O service from the start of the
// program. A signal asks the running application to stop; one that comes
// while the application is still starting is remembered and asks it as soon
// as the application is attached, so a stop during start-up is never lost.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "object/model/LoggerFwd.h"

namespace Gateway::App {

class SignalWatch {
public:
    // logger: where "Caught signal: Closing application" is written at
    // INFO (may be empty).
    SignalWatch(boost::asio::io_context& io, log4cxx::LoggerPtr logger);
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // From now on a signal calls stop; a signal caught before calls it now.
    void Attach(std::function<void()> stop);
    // Signals no longer reach the application (it is about to go).
    void Detach();
    bool Caught() const { return m_caught.load() > 0; }
    // Signals taken so far.
    unsigned CaughtCount() const { return m_caught.load(); }

private:
    void Wait();

    boost::asio::signal_set m_signals;
    log4cxx::LoggerPtr m_logger;
    std::mutex m_lock;
    std::function<void()> m_stop;
    std::atomic<unsigned> m_caught{0};
};

} // namespace Gateway::App
