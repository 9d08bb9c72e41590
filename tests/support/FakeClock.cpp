#include "FakeClock.h"

#include <cerrno>

#include <cstring>
#include <sys/timex.h>

#include "system/tasks/ClockStepWatch.h"

namespace kavex::test {

FakeClock::FakeClock(long long startSeconds) : m_us(startSeconds * 1000000LL)
{
    m_previous = Gateway::System::SetClock(this);
}

FakeClock::~FakeClock() { Gateway::System::SetClock(m_previous); }

timeval FakeClock::Now() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    timeval tv;
    long long s = m_us / 1000000LL, u = m_us % 1000000LL;
    if (u < 0) { u += 1000000LL; --s; }
    tv.tv_sec = s;
    tv.tv_usec = u;
    return tv;
}

timespec FakeClock::Monotonic() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return timespec{static_cast<time_t>(m_monoUs / 1000000LL), static_cast<long>(m_monoUs % 1000000LL * 1000)};
}

long long FakeClock::MonotonicUs() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_monoUs;
}

int FakeClock::SetTime(const timeval& tv)
{
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_setCalls.push_back(tv);
        if (m_failSetTime) {
            // As settimeofday without CAP_SYS_TIME.
            errno = EPERM;
            return -1;
        }
        if (m_logOnlySetTime)
            return 0;
        m_us = static_cast<long long>(tv.tv_sec) * 1000000LL + tv.tv_usec;
    }
    Gateway::NotifyClockStepped();
    return 0;
}

void FakeClock::FailSetTime(bool fail)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_failSetTime = fail;
}

void FakeClock::LogOnlySetTime(bool logOnly)
{
    std::lock_guard<std::mutex> g(m_mutex);
    m_logOnlySetTime = logOnly;
}

int FakeClock::AdjTime(const timeval* delta, timeval* oldDelta)
{
    std::lock_guard<std::mutex> g(m_mutex);
    if (oldDelta) { oldDelta->tv_sec = 0; oldDelta->tv_usec = 0; }
    if (delta) m_adjCalls.push_back(*delta);
    return 0;
}

int FakeClock::AdjTimex(struct timex* tx)
{
    if (tx) {
        // Report a synchronised clock with no outstanding offset.
        tx->offset = 0;
        tx->status = 0;
    }
    return TIME_OK;
}

void FakeClock::Sync()
{
    std::lock_guard<std::mutex> g(m_mutex);
    ++m_syncCalls;
}

// Time the kernel does not see pass: the I/O services are told, so their
// timer tasks look at the new time at once.
void FakeClock::Advance(long long microseconds)
{
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_us += microseconds;
        if (microseconds > 0)
            m_monoUs += microseconds;
    }
    Gateway::NotifyClockStepped();
}

void FakeClock::Step(long long microseconds)
{
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_us += microseconds;
    }
    Gateway::NotifyClockStepped();
}

void FakeClock::Set(const timeval& tv)
{
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_us = static_cast<long long>(tv.tv_sec) * 1000000LL + tv.tv_usec;
    }
    Gateway::NotifyClockStepped();
}

std::vector<timeval> FakeClock::SetTimeCalls() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_setCalls;
}

std::vector<timeval> FakeClock::AdjTimeCalls() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_adjCalls;
}

int FakeClock::SyncCalls() const
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_syncCalls;
}

} // namespace kavex::test
