#pragma once
// Countdown timer on the monotonic clock, polled by its owner. It keeps an
// absolute expiry of the monotonic clock, so a step of the wall clock (a time
// synchronisation, NTP, an operator, either way) neither fires nor stretches
// it. Every operation holds the timer's own recursive lock.
#include <cstdint>
#include <sys/time.h>

#include "system/lock/Lock.h"

namespace libcpp {

class Timer {
public:
    // A stopped timer (expiry {0, 0}), which reads as expired.
    Timer();
    // Started at once with the period (milliseconds, or seconds and microseconds).
    explicit Timer(uint32_t milliseconds);
    explicit Timer(const timeval& period);
    Timer(const Timer& other);
    Timer& operator=(const Timer&) = delete;
    ~Timer();

    // period = {ms / 1000, (ms mod 1000) * 1000}, then Restart().
    void Start(uint32_t milliseconds);
    void Start(const timeval& period);
    // expiry = now + period.
    void Restart();
    // The expiry lies strictly before now (always true when stopped).
    bool IsExpired() const;
    // 0 when expired, else the whole milliseconds left plus one.
    int GetRemaining();
    // expiry = {0, 0}: stopped; the period stays.
    void Clear();
    void Stop();
    // This expiry lies strictly before the other's.
    bool operator<(const Timer& other) const;

private:
    timeval m_expiry{0, 0};
    timeval m_period{0, 0};
    Lock m_lock{true};
};

} // namespace libcpp
