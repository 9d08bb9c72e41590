#include "system/time/Stopwatch.h"

#include <cstdint>

#include "system/time/Clock.h"
#include "system/time/TimerArith.h"

namespace libcpp {

namespace ta = timer_arith;

Stopwatch::Stopwatch() { Reset(); }

Stopwatch::~Stopwatch() = default;

void Stopwatch::Reset()
{
    Lock hold(m_lock);
    m_start = m_stop = timeval{0, 0};
    Start();
}

void Stopwatch::Start()
{
    Lock hold(m_lock);
    m_start = Gateway::System::MonotonicTv();
}

void Stopwatch::Stop()
{
    Lock hold(m_lock);
    m_stop = Gateway::System::MonotonicTv();
}

// The readings are 32-bit as stored on the board; wider intermediate sums
// keep an out-of-range reading (before the first stop) from overflowing.
int Stopwatch::GetElapsedMs()
{
    Lock hold(m_lock);
    const int64_t ms = static_cast<int64_t>(m_stop.tv_sec - m_start.tv_sec) * 1000
        + (m_stop.tv_usec - m_start.tv_usec) / 1000;
    return static_cast<int>(ms);
}

int Stopwatch::GetElapsedUs()
{
    Lock hold(m_lock);
    const int64_t us = static_cast<int64_t>(m_stop.tv_sec - m_start.tv_sec) * 1000000
        + (m_stop.tv_usec - m_start.tv_usec);
    return static_cast<int>(us);
}

int Stopwatch::GetElapsedNs()
{
    return static_cast<int>(static_cast<int64_t>(GetElapsedUs()) * 1000);
}

unsigned Stopwatch::GetElapsedS() { return static_cast<unsigned>(GetElapsedMs()) / 1000u; }

timeval Stopwatch::GetElapsed()
{
    Lock hold(m_lock);
    return ta::Diff(m_stop, m_start);
}

} // namespace libcpp
