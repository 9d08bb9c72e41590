#include "system/watchdog/TimedWatchdog.h"

#include "system/time/Clock.h"
#include "system/time/TimerRegistry.h"

namespace libcpp {

namespace {

int64_t Microseconds(const timeval& t)
{
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec;
}

} // namespace

TimedWatchdog::TimedWatchdog(uint32_t timeoutMs) : m_timeoutUs(static_cast<int64_t>(timeoutMs) * 1000)
{
    Gateway::System::Time::TimerRegistry::Add(this);
    Kick();
}

TimedWatchdog::~TimedWatchdog() { Gateway::System::Time::TimerRegistry::Remove(this); }

void TimedWatchdog::Kick()
{
    // The clock is set before the registry shifts the expiry: a kick that
    // sees the step count unchanged after its store read the clock after any
    // step whose shift it could have overwritten.
    uint32_t steps = 0;
    do {
        steps = m_steps.load();
        m_expiryUs.store(Microseconds(Gateway::System::Now()) + m_timeoutUs);
    } while (m_steps.load() != steps);
}

bool TimedWatchdog::IsOk() const { return m_expiryUs.load() >= Microseconds(Gateway::System::Now()); }

void TimedWatchdog::OnTimeChange(const timeval& delta, bool forward)
{
    m_steps.fetch_add(1);
    const int64_t shift = Microseconds(delta);
    m_expiryUs.fetch_add(forward ? shift : -shift);
}

} // namespace libcpp
