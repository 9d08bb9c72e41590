#pragma once
// A software dog: OK until its timeout has passed since the last kick. Its
// owner kicks it many times a second (the main tick after every channel), so
// a kick takes no lock: one read of the clock and one atomic store. The
// expiry is a time of the monotonic clock, so no step of the wall clock
// fires or stretches it.
#include <atomic>
#include <cstdint>
#include <sys/time.h>

#include "system/watchdog/Watchdog.h"

namespace libcpp {

class TimedWatchdog : public Gateway::System::Watchdog {
public:
    // Starts the timeout now.
    explicit TimedWatchdog(uint32_t timeoutMs);
    ~TimedWatchdog() override;
    TimedWatchdog(const TimedWatchdog&) = delete;
    TimedWatchdog& operator=(const TimedWatchdog&) = delete;

    // expiry = now + timeout
    void Kick() override;
    // The expiry does not lie strictly before now.
    bool IsOk() const override;

private:
    const int64_t m_timeoutUs;
    // Microseconds of the monotonic clock.
    std::atomic<int64_t> m_expiryUs{0};
};

} // namespace libcpp
