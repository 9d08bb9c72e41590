#include "system/tasks/TaskIoBase.h"

#include <limits>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <log4cxx/logger.h>

#include "system/tasks/ClockStepWatch.h"
#include "system/time/AsioClock.h"

namespace Gateway {
namespace {

using System::AsioClock;

const log4cxx::LoggerPtr& TaskLogger()
{
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("IoTask");
    return logger;
}

// Logs what a handler threw. A log that cannot be written must not throw
// again out of the pool thread, so nothing leaves this.
void LogHandlerError(const char* what) noexcept
{
    try {
        LOG4CXX_ERROR(TaskLogger(), what);
    } catch (...) {
    }
}

const boost::posix_time::ptime& Epoch()
{
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    return epoch;
}

AsioClock::duration ToClock(const TaskIoBase::Duration& d)
{
    if (d.is_special())
        return d.is_neg_infinity() ? AsioClock::duration::min() : AsioClock::duration::max();
    return AsioClock::duration(d.total_microseconds());
}

// The wall clock's now, microseconds since the epoch.
AsioClock::rep WallNowUs()
{
    const timeval tv = System::Now();
    return static_cast<AsioClock::rep>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Saturating addition, so "after last" of an unset or extreme expiry stays in range.
AsioClock::time_point AddSaturated(const AsioClock::time_point& t, const AsioClock::duration& d);

// A UTC time of the wall clock as the monotonic time as far ahead (or back).
AsioClock::time_point ToClock(const TaskIoBase::Time& t)
{
    if (t.is_special())
        return t.is_neg_infinity() ? AsioClock::time_point::min() : AsioClock::time_point::max();
    const AsioClock::duration ahead = ToClock(t - Epoch()) - AsioClock::duration(WallNowUs());
    return AddSaturated(AsioClock::now(), ahead);
}

// A monotonic time as the UTC time of the wall clock as far ahead (or back).
TaskIoBase::Time FromClock(const AsioClock::time_point& t)
{
    if (t == AsioClock::time_point::max())
        return TaskIoBase::Time(boost::posix_time::pos_infin);
    if (t == AsioClock::time_point::min())
        return TaskIoBase::Time(boost::posix_time::neg_infin);
    const AsioClock::rep ahead = (t - AsioClock::now()).count();
    return Epoch() + boost::posix_time::microseconds(WallNowUs() + ahead);
}

AsioClock::time_point AddSaturated(const AsioClock::time_point& t, const AsioClock::duration& d)
{
    using Rep = AsioClock::rep;
    const Rep a = t.time_since_epoch().count(), b = d.count();
    if (b > 0 && a > std::numeric_limits<Rep>::max() - b)
        return AsioClock::time_point::max();
    if (b < 0 && a < std::numeric_limits<Rep>::min() - b)
        return AsioClock::time_point::min();
    return AsioClock::time_point(AsioClock::duration(a + b));
}

} // namespace

struct TaskIoBase::Timer {
    explicit Timer(boost::asio::io_context& io) : timer(io) { WatchClockSteps(io); }

    // Every change of the expiry also invalidates completions already on
    // their way (see OnWait).
    std::size_t SetExpiry(const AsioClock::time_point& t, std::atomic<unsigned>& generation)
    {
        ++generation;
        return timer.expires_at(t);
    }

    System::AsioTimer timer;
};

TaskIoBase::TaskIoBase(boost::asio::io_service& io) : m_io(io), m_timer(std::make_unique<Timer>(io)) {}

TaskIoBase::~TaskIoBase()
{
    ++m_generation;
    boost::system::error_code ignored;
    m_timer->timer.cancel(ignored);
}

std::size_t TaskIoBase::ExpiresFromNow(const Duration& d)
{
    std::lock_guard<std::mutex> state(m_stateMutex);
    return m_timer->SetExpiry(AddSaturated(AsioClock::now(), ToClock(d)), m_generation);
}

std::size_t TaskIoBase::ExpiresAt(const Time& t)
{
    std::lock_guard<std::mutex> state(m_stateMutex);
    return m_timer->SetExpiry(ToClock(t), m_generation);
}

std::size_t TaskIoBase::ExpiresAfterLast(const Duration& d)
{
    std::lock_guard<std::mutex> state(m_stateMutex);
    return AdvanceLocked(d, false);
}

std::size_t TaskIoBase::AdvanceLocked(const Duration& step, bool skipMissed)
{
    const AsioClock::duration d = ToClock(step);
    AsioClock::time_point next = AddSaturated(m_timer->timer.expiry(), d);
    if (skipMissed) {
        const AsioClock::time_point now = AsioClock::now();
        if (next <= now) {
            if (d <= AsioClock::duration::zero())
                next = now;
            else
                next += d * ((now - next) / d + 1);
        }
    }
    return m_timer->SetExpiry(next, m_generation);
}

TaskIoBase::Time TaskIoBase::GetExpiry() const
{
    std::lock_guard<std::mutex> state(m_stateMutex);
    return FromClock(m_timer->timer.expiry());
}

TaskIoBase::Duration TaskIoBase::GetTimeLeft() const
{
    std::lock_guard<std::mutex> state(m_stateMutex);
    const auto left = m_timer->timer.expiry() - AsioClock::now();
    return boost::posix_time::microseconds(left.count());
}

std::size_t TaskIoBase::StartFromNow(const Duration& d)
{
    std::lock_guard<std::mutex> state(m_stateMutex);
    const std::size_t n = m_timer->SetExpiry(AddSaturated(AsioClock::now(), ToClock(d)), m_generation);
    ArmLocked();
    return n;
}

std::size_t TaskIoBase::StartAt(const Time& t)
{
    std::lock_guard<std::mutex> state(m_stateMutex);
    const std::size_t n = m_timer->SetExpiry(ToClock(t), m_generation);
    ArmLocked();
    return n;
}

std::size_t TaskIoBase::StartAfterLast(const Duration& d)
{
    std::lock_guard<std::mutex> state(m_stateMutex);
    const std::size_t n = AdvanceLocked(d, false);
    ArmLocked();
    return n;
}

void TaskIoBase::Arm()
{
    std::lock_guard<std::mutex> state(m_stateMutex);
    ArmLocked();
}

void TaskIoBase::ArmLocked()
{
    if (m_running) {
        m_armPending = true;  // started by CallBack when the run ends
        return;
    }
    const unsigned generation = ++m_generation;
    m_timer->timer.async_wait([this, generation](const boost::system::error_code& ec) {
        // A cancelled wait may complete after its task is gone: touch nothing.
        if (ec != boost::asio::error::operation_aborted)
            OnWait(ec, generation);
    });
}

void TaskIoBase::OnWait(const boost::system::error_code& ec, unsigned generation)
{
    if (generation != m_generation.load())
        return;  // overtaken by a later arming or change of expiry
    CallBack(ec);
}

unsigned TaskIoBase::RunNow()
{
    // The posted run is the one run asked for. During a run it waits on the
    // run mutex and follows right after; the timer is not touched, so an
    // expiry the running handler armed stays as it was.
    boost::asio::post(m_io, [this] { CallBack(boost::system::error_code(0, boost::system::generic_category())); });
    return 0;
}

std::function<unsigned()> TaskIoBase::GetRunNowFunction()
{
    return [this] { return RunNow(); };
}

void TaskIoBase::CallBack(const boost::system::error_code& ec)
{
    if (ec == boost::asio::error::operation_aborted)
        return;  // a cancelled wait never runs the handler
    try {
        std::lock_guard<std::mutex> run(m_runMutex);
        {
            std::lock_guard<std::mutex> state(m_stateMutex);
            m_running = true;
        }
        try {
            Run(ec);
        } catch (const std::exception& e) {
            LogHandlerError(e.what());
        }
        std::lock_guard<std::mutex> state(m_stateMutex);
        m_running = false;
        if (m_armPending) {
            m_armPending = false;
            ArmLocked();
        }
    } catch (const std::exception& e) {
        LogHandlerError(e.what());
    }
}

} // namespace Gateway
