#include "system/watchdog/TimedWatchdog.h"

#include "system/time/Clock.h"

namespace libcpp {

TimedWatchdog::TimedWatchdog(uint32_t timeoutMs) : m_timeoutUs(static_cast<int64_t>(timeoutMs) * 1000) { Kick(); }

TimedWatchdog::~TimedWatchdog() = default;

void TimedWatchdog::Kick() { m_expiryUs.store(Gateway::System::MonotonicUs() + m_timeoutUs); }

bool TimedWatchdog::IsOk() const { return m_expiryUs.load() >= Gateway::System::MonotonicUs(); }

} // namespace libcpp
