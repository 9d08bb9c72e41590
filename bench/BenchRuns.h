#pragma once
// Runs of a benchmark program side by side with its peers: five repetitions
// of every benchmark unless the command line says otherwise, the runs of all
// benchmarks interleaved in a random order (Google Benchmark's repetitions
// and random interleaving), and every single run's figures kept for a
// summary that pairs the n-th run of ours with the n-th run of a peer.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

// The smoke run of CI (KAVEX_BENCH_SMOKE set and not "0"): every benchmark
// runs once, briefly, its peer included, so one that no longer starts fails
// CI. Its figures mean nothing.
inline bool Smoke()
{
    const char* smoke = std::getenv("KAVEX_BENCH_SMOKE");
    return smoke != nullptr && *smoke != '\0' && std::strcmp(smoke, "0") != 0;
}

// Every single run's counters, by run name ("<function>/<args>"), in the
// order of the runs.
class RunCollector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            std::vector<double>& seconds = m_seconds[Name(run)];
            seconds.push_back(run.GetAdjustedRealTime() / UnitsPerSecond(run.time_unit));
            for (const auto& counter : run.counters)
                m_counters[Name(run)][counter.first].push_back(counter.second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The values of a counter ("bytes_per_second" and the like), one per run.
    std::vector<double> Counter(const std::string& run, const std::string& counter) const
    {
        auto r = m_counters.find(run);
        if (r == m_counters.end())
            return {};
        auto c = r->second.find(counter);
        return c == r->second.end() ? std::vector<double>() : c->second;
    }
    // Real time per iteration in seconds, one per run.
    std::vector<double> Seconds(const std::string& run) const
    {
        auto r = m_seconds.find(run);
        return r == m_seconds.end() ? std::vector<double>() : r->second;
    }

private:
    static std::string Name(const Run& run)
    {
        return run.run_name.args.empty() ? run.run_name.function_name
                                         : run.run_name.function_name + "/" + run.run_name.args;
    }
    static double UnitsPerSecond(benchmark::TimeUnit unit)
    {
        switch (unit) {
        case benchmark::kNanosecond: return 1e9;
        case benchmark::kMicrosecond: return 1e6;
        case benchmark::kMillisecond: return 1e3;
        default: return 1;
        }
    }
    std::map<std::string, std::vector<double>> m_seconds;
    std::map<std::string, std::map<std::string, std::vector<double>>> m_counters;
};

inline double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Median and range of the paired ratios ours[i] / peer[i].
struct Ratio {
    double median = 0;
    double low = 0;
    double high = 0;
    bool valid = false;
};

inline Ratio RatioOf(const std::vector<double>& ours, const std::vector<double>& peer)
{
    Ratio r;
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(ours.size(), peer.size()); ++i)
        if (peer[i] != 0)
            ratios.push_back(ours[i] / peer[i]);
    if (ratios.empty())
        return r;
    r.median = Median(ratios);
    r.low = *std::min_element(ratios.begin(), ratios.end());
    r.high = *std::max_element(ratios.begin(), ratios.end());
    r.valid = true;
    return r;
}

// One line of a summary: the time per iteration of ours and of the peer
// (medians over the runs) and ours / peer per pair of runs, median [range].
inline void PrintTimeRatio(const RunCollector& collector, const std::string& label, const std::string& ours,
                           const std::string& peer)
{
    const std::vector<double> a = collector.Seconds(ours), b = collector.Seconds(peer);
    const Ratio ratio = RatioOf(a, b);
    if (!ratio.valid) {
        std::printf("%-40s no paired runs\n", label.c_str());
        return;
    }
    std::printf("%-40s %10.1f ns %10.1f ns   %6.2f [%.2f-%.2f]\n", label.c_str(), Median(a) * 1e9, Median(b) * 1e9,
                ratio.median, ratio.low, ratio.high);
}

// The head of a summary of PrintTimeRatio lines.
inline void PrintTimeRatioHead(const char* title, const char* peerName)
{
    std::printf("\n%s\n%-40s %13s %13s   %s\n", title, "", "ours", peerName, "ours / peer per pair of runs");
}

// A benchmark's minimum time (or warm-up time): a millisecond in the smoke
// run.
inline double MinTime(double seconds) { return Smoke() ? 0.001 : seconds; }

// A benchmark's fixed number of iterations: one in the smoke run.
inline benchmark::IterationCount Iterations(benchmark::IterationCount n) { return Smoke() ? 1 : n; }

// The smoke run's flags: one repetition, a millisecond's iterations, and
// the benchmarks that smokeFilter matches (the small cases; all when null).
inline void AddSmokeFlags(std::vector<char*>& args, const char* smokeFilter)
{
    static std::string once = "--benchmark_repetitions=1";
    static std::string brief = "--benchmark_min_time=0.001";
    static std::string filter;
    args.push_back(once.data());
    args.push_back(brief.data());
    if (smokeFilter != nullptr) {
        filter = std::string("--benchmark_filter=") + smokeFilter;
        args.push_back(filter.data());
    }
}

// Google Benchmark's initialisation, with the smoke run's flags added in
// the smoke run.
inline void Initialize(int* argc, char** argv, const char* smokeFilter = nullptr)
{
    static std::vector<char*> args;
    args.assign(argv, argv + *argc);
    if (Smoke())
        AddSmokeFlags(args, smokeFilter);
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    *argc = n;
    for (int i = 0; i <= n; ++i)
        argv[i] = args[static_cast<std::size_t>(i)];
}

// Runs the registered benchmarks, five interleaved repetitions each unless
// --benchmark_repetitions is given (the smoke run: one short repetition of
// those smokeFilter matches); answers the program's exit status.
inline int RunInterleaved(int argc, char** argv, RunCollector& collector, const char* smokeFilter = nullptr)
{
    std::vector<char*> args(argv, argv + argc);
    static std::string repetitions = "--benchmark_repetitions=5";
    static std::string interleave = "--benchmark_enable_random_interleaving=true";
    bool given = false;
    for (int i = 1; i < argc; ++i)
        given = given || std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    if (Smoke()) {
        AddSmokeFlags(args, smokeFilter);
    } else if (!given) {
        args.push_back(repetitions.data());
        args.push_back(interleave.data());
    }
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data()))
        return 1;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    return 0;
}

} // namespace bench
