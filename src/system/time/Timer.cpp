#include "system/time/Timer.h"

#include "system/time/Clock.h"
#include "system/time/TimerArith.h"

namespace libcpp {

namespace ta = timer_arith;
using Gateway::System::MonotonicTv;

Timer::Timer() { Clear(); }

Timer::Timer(uint32_t milliseconds) { Start(milliseconds); }

Timer::Timer(const timeval& period) { Start(period); }

Timer::Timer(const Timer& other)
{
    Lock hold(other.m_lock);
    m_period = other.m_period;
    m_expiry = other.m_expiry;
}

Timer::~Timer() = default;

void Timer::Start(uint32_t milliseconds)
{
    Start(timeval{static_cast<time_t>(milliseconds / 1000), static_cast<suseconds_t>((milliseconds % 1000) * 1000)});
}

void Timer::Start(const timeval& period)
{
    Lock hold(m_lock);
    m_period = period;
    Restart();
}

void Timer::Restart()
{
    Lock hold(m_lock);
    m_expiry = ta::Sum(MonotonicTv(), m_period);
}

bool Timer::IsExpired() const
{
    Lock hold(m_lock);
    return ta::Before(m_expiry, MonotonicTv());
}

int Timer::GetRemaining()
{
    Lock hold(m_lock);
    const timeval now = MonotonicTv();
    if (ta::Before(m_expiry, now))
        return 0;
    const timeval left = ta::Diff(m_expiry, now);
    return static_cast<int>(left.tv_sec * 1000 + left.tv_usec / 1000 + 1);
}

void Timer::Clear()
{
    Lock hold(m_lock);
    m_expiry = timeval{0, 0};
}

void Timer::Stop() { Clear(); }

bool Timer::operator<(const Timer& other) const
{
    Lock hold(m_lock);
    return ta::Before(m_expiry, other.m_expiry);
}

} // namespace libcpp
