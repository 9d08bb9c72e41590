#pragma once
// The process clock of the fuzz targets: it stands where the target puts it
// and moves only when the target steps it; setting or slewing it does
// nothing, so no input changes the real clock. Its monotonic reading moves
// only when time passes (AdvanceMs), never when the target sets the date.
#include <sys/time.h>
#include <sys/timex.h>

#include "system/time/Clock.h"

namespace kavex::fuzz {

class SteppedClock : public Gateway::System::Clock {
public:
    timeval Now() const override
    {
        return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    }
    timespec Monotonic() const override
    {
        return timespec{static_cast<time_t>(monoUs / 1000000), static_cast<long>((monoUs % 1000000) * 1000)};
    }
    int SetTime(const timeval&) override { return 0; }
    int AdjTime(const timeval*, timeval* oldDelta) override
    {
        if (oldDelta)
            *oldDelta = timeval{0, 0};
        return 0;
    }
    int AdjTimex(struct timex*) override { return 0; }
    void Sync() override {}

    void SetSeconds(long long seconds) { us = seconds * 1000000; }
    void AdvanceMs(long long ms)
    {
        us += ms * 1000;
        monoUs += ms * 1000;
    }

    long long us = 0;
    long long monoUs = 1000000000;
};

} // namespace kavex::fuzz
