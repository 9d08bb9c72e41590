#pragma once
// The process-wide wall clock. Every read of "now" and every change of the
// system time goes through it, so tests can install a fake clock that they
// step forwards and backwards and on which setting the time only records.
#include <sys/time.h>

struct timex;

namespace Gateway::System {

class Clock {
public:
    virtual ~Clock();
    // gettimeofday
    virtual timeval Now() const = 0;
    // settimeofday; answers 0 or -1 with errno set
    virtual int SetTime(const timeval& tv) = 0;
    // adjtime; delta may be null to only read the outstanding adjustment
    virtual int AdjTime(const timeval* delta, timeval* oldDelta) = 0;
    // adjtimex; answers the clock state or -1
    virtual int AdjTimex(struct timex* tx) = 0;
    // sync: flush the file systems
    virtual void Sync() = 0;
};

// The clock in use: the system clock unless a test installed another.
Clock& GetClock();
// Installs a clock (not owned); null restores the system clock. Answers the
// clock installed before.
Clock* SetClock(Clock* clock);

// Shorthand for GetClock().Now().
timeval Now();

} // namespace Gateway::System
