#pragma once
// Something that keeps absolute times of the system clock and must move them
// when the clock is stepped, so that remaining and elapsed times survive the
// step. Registered in the TimerRegistry for its whole life.
#include <sys/time.h>

namespace Gateway::System::Time {

class TimerBase {
public:
    // The system clock was set by delta (normalised, microseconds 0..999999),
    // forwards when forward is true, backwards otherwise.
    virtual void OnTimeChange(const timeval& delta, bool forward) = 0;
    virtual ~TimerBase() = default;
};

} // namespace Gateway::System::Time
