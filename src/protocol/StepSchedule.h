#pragma once
// When the main tick next has to run. The tick no longer wakes every 2 ms
// whatever is due: after each pass it asks every channel how long it can go
// without a step (CChannel::NextStepIn, from its protocols' NextDeadline)
// and sleeps until the earliest, at most a heartbeat long. Whatever changes
// that answer between two passes on another thread (a step run because
// bytes arrived or a database event came, a connection opened or closed, a
// protocol's timer task, a time sync, a refresh of all values) reports it
// here, and a tick sleeping past that moment wakes in time.
//
// Process-wide: the reporting code does not know the core. Every sleeper (a
// core's tick thread) hears every report.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace StepSchedule {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::milliseconds;

// Due at the next tick, as soon as the main tick runs again.
constexpr Duration kNow{0};
// Nothing due until something from outside (received bytes, a connection,
// a database event, a command) asks for a step.
constexpr Duration kNever = Duration::max();
// The longest the main tick sleeps; the gap between two ticks when they
// follow at once (the tick's old period, and its shortest one now).
constexpr Duration kHeartbeat{1000};
constexpr Duration kTickPeriod{2};

// The earlier of two due times.
inline Duration Earliest(Duration a, Duration b) { return a < b ? a : b; }

// Something is due within in from now: a sleeping tick wakes by then.
void DueIn(Duration in);
inline void DueNow() { DueIn(kNow); }

// The tick's side: one per tick thread.
class Sleeper {
public:
    Sleeper();
    ~Sleeper();
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;

    // A pass begins: what is reported from now on counts for the sleep
    // after it (the pass reads the channels after its own steps).
    void BeginPass();
    // Sleeps until the time, or until an earlier time reported since
    // BeginPass but not before notBefore (the ticks stay at least a tick
    // period apart however often steps are reported due), or until
    // Interrupt. Answers false once interrupted.
    bool SleepUntil(Clock::time_point until, Clock::time_point notBefore);
    // Ends the sleep at once and every later one.
    void Interrupt();
    // The time reported due since BeginPass (Clock::time_point::max() when
    // nothing was).
    Clock::time_point Reported() const;

    // Used by DueIn.
    void Report(Clock::time_point when);

private:
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    Clock::time_point m_reported = Clock::time_point::max();
    Clock::time_point m_target = Clock::time_point::max();
    Clock::time_point m_notBefore{};
    bool m_sleeping = false;
    bool m_interrupted = false;
};

} // namespace StepSchedule
