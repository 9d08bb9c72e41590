// Cost of one firing of a periodic timer task on the I/O service pool,
// side by side with a bare asio steady_timer doing the same in the same run:
// each firing re-arms the timer at its previous expiry (period 0), so the
// chain measures the timer machinery itself. The main tick re-arms every
// 2 ms for the life of the device, so this overhead is paid 500 times a second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <ctime>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "BenchRuns.h"
#include "system/tasks/IoServiceThreads.h"
#include "system/tasks/PeriodicErrTask.h"

namespace {

constexpr int kFirings = 20000;

Gateway::IoServiceThreads& Pool()
{
    static Gateway::IoServiceThreads* pool = [] {
        auto* p = new Gateway::IoServiceThreads;
        p->AddThreads(2);
        return p;
    }();
    return *pool;
}

std::vector<std::unique_ptr<Gateway::PeriodicErrTask>>& Tasks()
{
    static std::vector<std::unique_ptr<Gateway::PeriodicErrTask>> tasks;
    return tasks;
}

// Processor time of the whole process (the pool threads do the work).
double ProcessCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

void SetCounters(benchmark::State& state, double cpuSeconds)
{
    state.SetItemsProcessed(state.iterations() * kFirings);
    state.counters["cpu_per_firing_ns"] =
        cpuSeconds * 1e9 / (static_cast<double>(state.iterations()) * kFirings);
    state.counters["per_firing"] = benchmark::Counter(static_cast<double>(kFirings),
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

void BM_PeriodicErrTask(benchmark::State& state)
{
    int count = 0;
    std::promise<void>* done = nullptr;
    // The last run may still be leaving the task when the wait below ends,
    // so tasks live until the pool has stopped.
    Tasks().push_back(std::make_unique<Gateway::PeriodicErrTask>(
        Pool().GetIoService(),
        [&](Gateway::PeriodicErrTask& t) {
            if (++count < kFirings)
                t.Reschedule();
            else
                done->set_value();
        },
        false, boost::posix_time::microseconds(0), false, boost::posix_time::microseconds(0)));
    Gateway::PeriodicErrTask& task = *Tasks().back();
    const double cpu0 = ProcessCpuSeconds();
    for (auto _ : state) {
        std::promise<void> finished;
        done = &finished;
        count = 0;
        task.StartFromNow(boost::posix_time::microseconds(0));
        finished.get_future().wait();
    }
    SetCounters(state, ProcessCpuSeconds() - cpu0);
}

// The bare chain: a handler that carries one pointer, as cheap to copy as it gets.
struct BareChain {
    explicit BareChain(boost::asio::io_context& io) : timer(io) {}
    boost::asio::steady_timer timer;
    int count = 0;
    std::promise<void>* done = nullptr;

    struct Fire {
        BareChain* chain;
        void operator()(const boost::system::error_code&) const
        {
            if (++chain->count < kFirings) {
                chain->timer.expires_at(chain->timer.expiry());
                chain->timer.async_wait(*this);
            } else {
                chain->done->set_value();
            }
        }
    };
};

void BM_BareSteadyTimer(benchmark::State& state)
{
    static BareChain chain(Pool().GetIoService());
    const double cpu0 = ProcessCpuSeconds();
    for (auto _ : state) {
        std::promise<void> finished;
        chain.done = &finished;
        chain.count = 0;
        chain.timer.expires_after(std::chrono::microseconds(0));
        chain.timer.async_wait(BareChain::Fire{&chain});
        finished.get_future().wait();
    }
    SetCounters(state, ProcessCpuSeconds() - cpu0);
}

BENCHMARK(BM_PeriodicErrTask)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareSteadyTimer)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints the ratio of the two costs after the usual report: of the medians
// when run with repetitions, else of the last runs.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            const std::string name = run.run_name.function_name;
            if (run.run_type == Run::RT_Iteration && !m_median.count(name))
                m_last[name] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                m_median[name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const double task = Cost("BM_PeriodicErrTask"), bare = Cost("BM_BareSteadyTimer");
        if (task > 0 && bare > 0)
            std::cout << "PeriodicErrTask / bare steady_timer per firing: " << task / bare << "\n";
    }

private:
    double Cost(const std::string& name) const
    {
        const auto m = m_median.find(name);
        if (m != m_median.end())
            return m->second;
        const auto l = m_last.find(name);
        return l != m_last.end() ? l->second : 0.0;
    }
    std::map<std::string, double> m_median, m_last;
};

} // namespace

int main(int argc, char** argv)
{
    bench::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    Gateway::IoServiceThreads& pool = Pool();
    pool.GetIoService().stop();
    pool.GetThreadGroup().join_all();
    Tasks().clear();
    return 0;
}
