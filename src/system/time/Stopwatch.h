#pragma once
// Measures elapsed time on the system clock between Start() and Stop(). It
// is registered in the TimerRegistry, so a step of the system clock between
// start and stop does not change the reading. Every operation holds the
// stopwatch's own recursive lock.
#include <sys/time.h>

#include "system/lock/Lock.h"
#include "system/time/TimerBase.h"

namespace libcpp {

class Stopwatch : public Gateway::System::Time::TimerBase {
public:
    // Reset(), then registers.
    Stopwatch();
    Stopwatch(const Stopwatch&) = delete;
    Stopwatch& operator=(const Stopwatch&) = delete;
    ~Stopwatch() override;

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

    void OnTimeChange(const timeval& delta, bool forward) override;

private:
    timeval m_start{0, 0};
    timeval m_stop{0, 0};
    Lock m_lock{true};
};

} // namespace libcpp
