#pragma once
// Drives timer tasks on a fake clock without waiting for real time.
//
// Asio's epoll reactor looks at its timers only when its timerfd fires, and
// that was set from the real time left when the earliest timer was armed.
// After a step of the fake clock the driver arms a "kick" timer that is
// already due: being the earliest, it resets the timerfd to fire at once,
// and the reactor then collects every timer due at the fake now.
//
// The tasks' times are compared in microseconds since the epoch.
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "system/time/AsioClock.h"
#include "system/time/Clock.h"

namespace kavex::test {

// The process clock's now (the fake clock's in a test that installs one).
inline long long NowUs()
{
    const timeval tv = Gateway::System::Now();
    return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

inline long long Us(const boost::posix_time::ptime& t)
{
    return (t - boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1))).total_microseconds();
}

// Makes the reactor of io look at its timers now; done() turns true once it has.
inline void KickTimers(boost::asio::io_context& io, std::function<void()> done = {})
{
    auto kick = std::make_shared<Gateway::System::AsioTimer>(io);
    kick->expires_at(Gateway::System::AsioClock::time_point::min());
    kick->async_wait([kick, done = std::move(done)](const boost::system::error_code&) {
        if (done)
            done();
    });
}

// A private io_context run by the test thread only.
class TaskDriver {
public:
    TaskDriver() : m_work(m_io.get_executor()) {}

    boost::asio::io_context& io() { return m_io; }

    // Runs every handler due at the current (fake) time, including runs that
    // become due because of them, until a pass finds nothing more to do.
    // Answers the number of handlers run.
    std::size_t Settle(std::size_t maxPasses = 100000)
    {
        std::size_t total = 0;
        for (std::size_t pass = 0; pass < maxPasses; ++pass) {
            bool kicked = false;
            KickTimers(m_io, [&kicked] { kicked = true; });
            std::size_t ran = 0;
            while (!kicked)
                ran += m_io.run_one();
            // Bounded: a chain of runs that are always due would keep poll() busy for ever.
            for (std::size_t n = 0; n < 1000 && m_io.poll_one(); ++n)
                ++ran;
            if (ran == 1)  // only the kick
                return total;
            total += ran - 1;
        }
        throw std::runtime_error("timer tasks did not settle");
    }

private:
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
};

// Waits (really) until pred() holds; false after the timeout.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

} // namespace kavex::test
