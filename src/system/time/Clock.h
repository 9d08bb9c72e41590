#pragma once
// The process-wide clocks. Every read of "now" and every change of the
// system time goes through it, so tests can install a fake clock that they
// step forwards and backwards and on which setting the time only records.
//
// Two readings: the wall clock (Now), which a time synchronisation, an
// operator or NTP may step either way, and the monotonic clock (Monotonic),
// which only runs forwards at the pace of real time and which no step moves.
// Time tags, the calendar and log stamps read the wall clock; every timer,
// poll, timeout, deadline, retry and elapsed time reads the monotonic clock,
// so a step of the wall clock changes nothing of the field's pace.
#include <cstdint>
#include <ctime>
#include <sys/time.h>

struct timex;

namespace Gateway::System {

class Clock {
public:
    virtual ~Clock();
    // gettimeofday
    virtual timeval Now() const = 0;
    // clock_gettime(CLOCK_MONOTONIC)
    virtual timespec Monotonic() const = 0;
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

// Shorthands for GetClock().Monotonic(): as a timespec, in microseconds, and
// as a normalised {seconds, microseconds} pair for the timeval arithmetic of
// timers and stopwatches.
timespec Monotonic();
int64_t MonotonicUs();
timeval MonotonicTv();

} // namespace Gateway::System
