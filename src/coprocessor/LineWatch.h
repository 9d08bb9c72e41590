#pragma once
// Watches a line that no port thread serves while its protocol waits for an
// answer on it: once the line has input (or hangs up), a step is reported
// due (StepSchedule::DueNow), so the main tick may sleep until the answer
// comes or its timeout is up instead of looking at the line every tick.
//
// One report per Watch: the protocol watches again after each step that
// leaves it waiting. The watching thread starts with the first Watch and
// is stopped and joined by the destructor.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class LineWatch {
public:
    LineWatch();
    ~LineWatch();
    LineWatch(const LineWatch&) = delete;
    LineWatch& operator=(const LineWatch&) = delete;

    // Reports a step due once descriptor is readable, hung up or no longer
    // valid. A descriptor already watched stays watched as it is.
    void Watch(int descriptor);
    // Nothing is reported until the next Watch.
    void Cancel();
    bool IsWatching() const;
    // Reports made so far.
    uint64_t GetReports() const;

private:
    void Run();
    // Ends a poll in progress, so it takes up the new descriptor.
    void Interrupt();

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    int m_descriptor = -1;
    uint64_t m_generation = 0;
    uint64_t m_reports = 0;
    bool m_ending = false;
    int m_wake = -1;
    std::thread m_thread;
};
