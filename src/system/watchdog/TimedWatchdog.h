#pragma once
// A software dog: OK until its timeout has passed since the last kick. Its
// owner kicks it many times a second (the main tick after every channel), so
// a kick takes no lock: one read of the clock and one atomic store. The
// expiry follows steps of the system clock like every timer's.
#include <atomic>
#include <cstdint>
#include <sys/time.h>

#include "system/time/TimerBase.h"
#include "system/watchdog/Watchdog.h"

namespace libcpp {

class TimedWatchdog : public Gateway::System::Watchdog, public Gateway::System::Time::TimerBase {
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

    void OnTimeChange(const timeval& delta, bool forward) override;

private:
    const int64_t m_timeoutUs;
    // Microseconds since the epoch on the system clock.
    std::atomic<int64_t> m_expiryUs{0};
    // Counts the clock steps, so a kick that read the clock before a step
    // and stored after its shift stores again.
    std::atomic<uint32_t> m_steps{0};
};

} // namespace libcpp
