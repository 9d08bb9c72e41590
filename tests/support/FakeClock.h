#pragma once
// A clock a test steps by hand. Installed for the lifetime of the object;
// setting the time on it only records the request and moves the fake time.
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
    int SetTime(const timeval& tv) override;
    int AdjTime(const timeval* delta, timeval* oldDelta) override;
    int AdjTimex(struct timex* tx) override;
    void Sync() override;

    // Moves the fake time by a signed number of microseconds (a clock step).
    void Advance(long long microseconds);
    void AdvanceMs(long long milliseconds) { Advance(milliseconds * 1000); }
    void Set(const timeval& tv);

    // From now on SetTime fails (answers -1 and moves nothing) or works.
    void FailSetTime(bool fail);
    std::vector<timeval> SetTimeCalls() const;
    std::vector<timeval> AdjTimeCalls() const;
    int SyncCalls() const;

private:
    mutable std::mutex m_mutex;
    long long m_us;
    std::vector<timeval> m_setCalls;
    std::vector<timeval> m_adjCalls;
    int m_syncCalls = 0;
    bool m_failSetTime = false;
    Gateway::System::Clock* m_previous;
};

} // namespace kavex::test
