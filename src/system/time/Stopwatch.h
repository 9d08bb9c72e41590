#pragma once
// Measures elapsed time on the monotonic clock between Start() and Stop(), so
// a step of the wall clock between start and stop does not change the
// reading. Every operation holds the stopwatch's own recursive lock.
#include <sys/time.h>

#include "system/lock/Lock.h"

namespace libcpp {

class Stopwatch {
public:
    // Reset().
    Stopwatch();
    Stopwatch(const Stopwatch&) = delete;
    Stopwatch& operator=(const Stopwatch&) = delete;
    ~Stopwatch();

    // start = stop = {0, 0}, then Start().
    void Reset();
    // start = now.
    void Start();
    // stop = now.
    void Stop();

    // Readings of stop - start, meant for a stopped stopwatch.
    int GetElapsedMs();
    int GetElapsedUs();
    // GetElapsedUs() * 1000 in 32 bits: meaningful below about 2.1 s.
    int GetElapsedNs();
    unsigned GetElapsedS();
    timeval GetElapsed();

private:
    timeval m_start{0, 0};
    timeval m_stop{0, 0};
    Lock m_lock{true};
};

} // namespace libcpp
