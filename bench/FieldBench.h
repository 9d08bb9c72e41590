#pragma once
// What the field-device protocol benchmarks share: a device simulator served
// on a thread of its own, and the main program that runs the benchmarks
// interleaved and prints the paired ratios of ours to the floors.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "BenchRuns.h"

namespace bench {

// Runs simulator.Serve(5) until destroyed; `answered` counts what Serve
// reported.
template <class Simulator>
class SimulatorThread {
public:
    template <class... Args>
    explicit SimulatorThread(Args&&... args) : m_simulator(std::forward<Args>(args)...)
    {
        m_thread = std::thread([this] {
            while (!m_stop)
                answered += m_simulator.Serve(5);
        });
    }
    ~SimulatorThread()
    {
        m_stop = true;
        m_thread.join();
    }
    Simulator& Get() { return m_simulator; }
    std::atomic<long> answered{0};

private:
    Simulator m_simulator;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// One line of the summary: which figure, our run's name, the floor's, and
// the counter compared.
struct Comparison {
    const char* what;
    std::string ours;
    std::string floor;
    const char* counter;
};

inline int FieldBenchMain(int argc, char** argv, const std::vector<Comparison>& comparisons)
{
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    RunCollector runs;
    const int status = RunInterleaved(argc, argv, runs);
    for (const Comparison& c : comparisons) {
        const Ratio r = RatioOf(runs.Counter(c.ours, c.counter), runs.Counter(c.floor, c.counter));
        if (r.valid)
            std::printf("%s: %.3fx the floor (range %.3f to %.3f)\n", c.what, r.median, r.low, r.high);
    }
    return status;
}

} // namespace bench
