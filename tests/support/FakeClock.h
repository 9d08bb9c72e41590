#pragma once
// A clock a test steps by hand. Installed for the lifetime of the object;
// setting the time on it only records the request and moves the fake wall
// time.
//
// It keeps two readings, as the machine does: the wall time and the
// monotonic time. Time passing (Advance, AdvanceMs with a positive amount)
// moves both; a step of the wall clock (Step, Set, SetTime, and Advance with
// a negative amount, since real time never runs backwards) moves only the
// wall time, so timers, polls and timeouts that read the monotonic time do
// not see it.
#include <mutex>
#include <vector>

#include "system/time/Clock.h"

namespace kavex::test {

class FakeClock : public Gateway::System::Clock {
public:
    // Starts at the given seconds since the epoch (2026-01-01 00:00:00 UTC by default).
    explicit FakeClock(long long startSeconds = 1767225600);
    ~FakeClock() override;

    timeval Now() const override;
    timespec Monotonic() const override;
    int SetTime(const timeval& tv) override;
    int AdjTime(const timeval* delta, timeval* oldDelta) override;
    int AdjTimex(struct timex* tx) override;
    void Sync() override;

    // Lets time pass: both readings move by the microseconds. A negative
    // amount steps the wall time back only (as Step).
    void Advance(long long microseconds);
    void AdvanceMs(long long milliseconds) { Advance(milliseconds * 1000); }
    // Steps the wall time by a signed number of microseconds; the monotonic
    // time stays (an outside step: NTP, an operator).
    void Step(long long microseconds);
    // Sets the wall time (a step); the monotonic time stays.
    void Set(const timeval& tv);
    // The monotonic reading in microseconds.
    long long MonotonicUs() const;

    // From now on SetTime fails (answers -1 and moves nothing) or works.
    void FailSetTime(bool fail);
    // From now on SetTime records the request and answers 0 but moves
    // nothing, as the log-only clock does (or back to setting).
    void LogOnlySetTime(bool logOnly);
    std::vector<timeval> SetTimeCalls() const;
    std::vector<timeval> AdjTimeCalls() const;
    int SyncCalls() const;

private:
    mutable std::mutex m_mutex;
    long long m_us;
    // Starts at an arbitrary instant after boot, far from the wall time.
    long long m_monoUs = 4000LL * 1000000LL;
    std::vector<timeval> m_setCalls;
    std::vector<timeval> m_adjCalls;
    int m_syncCalls = 0;
    bool m_failSetTime = false;
    bool m_logOnlySetTime = false;
    Gateway::System::Clock* m_previous;
};

} // namespace kavex::test
