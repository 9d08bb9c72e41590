#include "system/tasks/ClockStepWatch.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <limits>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <log4cxx/logger.h>

#include "system/time/AsioClock.h"

namespace Gateway {
namespace {

const log4cxx::LoggerPtr& WatchLogger()
{
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("IoTask");
    return logger;
}

// A real-time timer set to expire at the end of time, which the kernel
// cancels (read answers ECANCELED) whenever the clock is set.
int OpenStepTimer()
{
    const int fd = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0)
        return -1;
    itimerspec never{};
    never.it_value.tv_sec = std::numeric_limits<time_t>::max();
    if (timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &never, nullptr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool ReArm(int fd)
{
    itimerspec never{};
    never.it_value.tv_sec = std::numeric_limits<time_t>::max();
    return timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &never, nullptr) == 0;
}

ssize_t ReadStepTimer(int fd, void* buffer, std::size_t length) { return ::read(fd, buffer, length); }

std::mutex& StepTimerLock()
{
    static std::mutex lock;
    return lock;
}

ClockStepTimer& StepTimer()
{
    static ClockStepTimer timer{OpenStepTimer, ReadStepTimer, ReArm};
    return timer;
}

ClockStepTimer CurrentStepTimer()
{
    std::lock_guard<std::mutex> hold(StepTimerLock());
    return StepTimer();
}

// The fallback where the kernel cannot report steps of the clock, said once.
void SliceRealWaits()
{
    static std::atomic<bool> said{false};
    System::AsioWaitTraits::SliceRealWaits();
    if (!said.exchange(true))
        LOG4CXX_WARN(WatchLogger(), "Steps of the system clock are not reported here: timers look at the clock "
                                    "every 10 ms");
}

class Watch;

// The watches of all I/O services alive, for NotifyClockStepped. Never
// destroyed, so an I/O service that outlives the statics of this file (a
// static one, destroyed at exit) still finds them at its shutdown.
struct Watches {
    std::mutex lock;
    std::vector<Watch*> list;
};

Watches& AllWatches()
{
    static Watches* const watches = new Watches;
    return *watches;
}

class Watch final : public boost::asio::execution_context::service {
public:
    using key_type = Watch;
    static inline boost::asio::execution_context::id id;

    explicit Watch(boost::asio::execution_context& context)
        : service(context),
          m_io(static_cast<boost::asio::io_context&>(context)),
          m_kick(m_io),
          m_steps(m_io),
          m_timer(CurrentStepTimer())
    {
        const int fd = m_timer.open();
        if (fd >= 0) {
            m_steps.assign(fd);
            WaitForStep();
        } else {
            SliceRealWaits();
        }
        std::lock_guard<std::mutex> hold(AllWatches().lock);
        AllWatches().list.push_back(this);
    }

    // Arms a timer that is due already: being the earliest of the service,
    // it makes the reactor reset its kernel timer and collect every timer
    // due at the clock's present time. Called with the watches' lock held.
    void Kick()
    {
        m_kick.expires_at(System::AsioClock::time_point::min());
        m_kick.async_wait([](const boost::system::error_code&) {});
    }

private:
    void shutdown() override
    {
        std::lock_guard<std::mutex> hold(AllWatches().lock);
        std::vector<Watch*>& list = AllWatches().list;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
        boost::system::error_code ignored;
        m_kick.cancel(ignored);
        m_steps.close(ignored);
    }

    void WaitForStep()
    {
        m_steps.async_wait(boost::asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& ec) {
            if (ec)
                return;  // closed at shutdown
            std::uint64_t expiries = 0;
            const ssize_t n = m_timer.read(m_steps.native_handle(), &expiries, sizeof expiries);
            if (n < 0 && errno == ECANCELED) {
                // The clock was set: the timer needs arming again, and every
                // timer of the service a look at the new time.
                if (!m_timer.rearm(m_steps.native_handle())) {
                    SliceRealWaits();
                    return;
                }
                std::lock_guard<std::mutex> hold(AllWatches().lock);
                Kick();
            }
            WaitForStep();
        });
    }

    boost::asio::io_context& m_io;
    System::AsioTimer m_kick;
    boost::asio::posix::stream_descriptor m_steps;
    const ClockStepTimer m_timer;
};

} // namespace

void WatchClockSteps(boost::asio::io_context& io) { boost::asio::use_service<Watch>(io); }

ClockStepTimer SetClockStepTimer(const ClockStepTimer& timer)
{
    std::lock_guard<std::mutex> hold(StepTimerLock());
    const ClockStepTimer previous = StepTimer();
    StepTimer() = timer;
    return previous;
}

void NotifyClockStepped()
{
    std::lock_guard<std::mutex> hold(AllWatches().lock);
    for (Watch* watch : AllWatches().list)
        watch->Kick();
}

} // namespace Gateway
