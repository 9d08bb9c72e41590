#pragma once
// The process-wide list of timers and stopwatches that follow steps of the
// system clock. Whoever sets the clock from old time O to new time N calls,
// after the clock was set successfully,
//     ShiftAll(N - O, true)   when N lies strictly after O,
//     ShiftAll(O - N, false)  otherwise,
// with the difference normalised (microseconds 0..999999).
#include <sys/time.h>

#include "system/time/TimerBase.h"

namespace Gateway::System::Time {

class TimerRegistry {
public:
    // Appends at the end (the same pointer may be added twice).
    static void Add(TimerBase* timer);
    // Erases the first entry equal to the pointer, if any.
    static void Remove(TimerBase* timer);
    // Calls OnTimeChange(delta, forward) on every registered object, in
    // order, holding the registry lock throughout.
    static void ShiftAll(const timeval& delta, bool forward);

    // Helper for the callers that set the clock: the shift from old to new
    // time in the convention above. Answers forward and the normalised delta.
    static bool ShiftBetween(const timeval& oldTime, const timeval& newTime, timeval& delta);
};

} // namespace Gateway::System::Time
