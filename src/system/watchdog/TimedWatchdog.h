#pragma once
// A software dog: OK while its timer runs; each kick restarts the timer. The
// timer follows steps of the system clock like every timer.
#include <cstdint>

#include "system/time/Timer.h"
#include "system/watchdog/Watchdog.h"

namespace libcpp {

class TimedWatchdog : public Gateway::System::Watchdog {
public:
    // Starts the timeout now.
    explicit TimedWatchdog(uint32_t timeoutMs) : m_timer(timeoutMs) {}
    // expiry = now + timeout
    void Kick() override { m_timer.Restart(); }
    bool IsOk() const override { return !m_timer.IsExpired(); }

private:
    Timer m_timer;
};

} // namespace libcpp
