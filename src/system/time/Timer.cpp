#include "system/time/Timer.h"

#include "system/time/Clock.h"
#include "system/time/TimerArith.h"
#include "system/time/TimerRegistry.h"

namespace libcpp {

using Gateway::System::Time::TimerRegistry;
namespace ta = timer_arith;

Timer::Timer()
{
    TimerRegistry::Add(this);
    Clear();
}

Timer::Timer(uint32_t milliseconds)
{
    TimerRegistry::Add(this);
    Start(milliseconds);
}

Timer::Timer(const timeval& period)
{
    TimerRegistry::Add(this);
    Start(period);
}

Timer::Timer(const Timer& other) : TimerBase()
{
    Lock hold(other.m_lock);
    m_period = other.m_period;
    m_expiry = other.m_expiry;
}

Timer::~Timer() { TimerRegistry::Remove(this); }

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
    m_expiry = ta::Sum(Gateway::System::Now(), m_period);
}

bool Timer::IsExpired() const
{
    Lock hold(m_lock);
    return ta::Before(m_expiry, Gateway::System::Now());
}

int Timer::GetRemaining()
{
    Lock hold(m_lock);
    const timeval now = Gateway::System::Now();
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

void Timer::OnTimeChange(const timeval& delta, bool forward)
{
    Lock hold(m_lock);
    if (ta::IsZero(m_expiry))
        return;  // stopped
    m_expiry = forward ? ta::Sum(m_expiry, delta) : ta::Diff(m_expiry, delta);
}

} // namespace libcpp
