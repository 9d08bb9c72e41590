#pragma once
// Copies the system time into the board's hardware clock ("hwclock -w -u":
// the hardware clock keeps UTC). A write happens only when an update is
// pending and at most once per update period of three minutes, and never
// while the current local date and time is invalid (before 2011, for
// example), so a clock that lost its setting is not written into the
// hardware clock. The thread starts itself on construction and is stopped
// and joined by the destructor.
#include "system/lock/Lock.h"
#include "system/thread/Thread.h"
#include "system/time/Timer.h"

namespace libcpp::System {

class HwClockThread : public libcpp::Thread {
public:
    // Starts the thread; a start failure (libcpp::Thread::StartFailed)
    // propagates.
    HwClockThread();
    // Asks the thread to stop and waits for it.
    ~HwClockThread() override;

    // Marks an update pending: the thread writes the hardware clock once the
    // update period since construction or the last write attempt has passed.
    void RequestUpdate();
    // An update is pending and the update period has passed.
    bool IsUpdateDue();
    // Writes the hardware clock now (if the current time is valid), then
    // Reset().
    void Update();
    // Update() under the writer's lock.
    void UpdateNow();
    // Clears the pending mark and starts a fresh update period.
    void Reset();

    static const uint32_t kUpdatePeriodMs = 180000;

protected:
    // Polls once a second for a due update until a stop is requested.
    void main() override;

private:
    bool m_pending = false;
    libcpp::Timer m_updateTimer{kUpdatePeriodMs};
    libcpp::Lock m_lock{true};
};

} // namespace libcpp::System
