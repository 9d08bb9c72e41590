// The formula engine beside a plain C++ floor doing the same evaluations:
// 1,000 formulas of 8 operations each over 10,000 analog source objects,
// with 1% of the sources (100) changing per step; and the cost of one main-
// tick step of the engine while nothing changes.
//
// One step of ours is what the formula protocol's channel does in a main
// tick: the 100 new values go in as the core's analog value messages
// (formula_putEvent), the engine runs one step (formula_process), and every
// message it queued is taken out into the channel's 500-byte buffer
// (formula_getEvent): the acknowledgements, the results of the formulas
// whose value changed and the three event polls.
//
// The floor evaluates the same operation chains in plain C++: an array of
// source values, per formula its 8 source indexes and operation codes, a
// source-to-formula table; per step it stores the 100 values, marks the
// formulas that read them and evaluates those in index order, comparing the
// result with the last one. It has no messages, no flags (NT, INV), no scale
// conversion, no time tags and no acknowledgements.
//
// The figure is formulas evaluated per second (the formulas that read a
// changed source, the same set for both); "ours / floor" is the paired ratio
// of the interleaved runs. Unfair to ours: the floor skips the message
// decoding and encoding, the flags and the per-value bookkeeping the engine
// must do. Unfair to the floor: nothing here.
//
// The idle step: the same engine, no message in; one step and the three
// poll messages out. The goal is under 5 microseconds.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "BenchRuns.h"
#include "compute/formula/FormulaEngine.h"
#include "database/messages/CoreToProt.h"

namespace {

constexpr uint32_t kSources = 10000;
constexpr uint32_t kFormulas = 1000;
constexpr uint32_t kOperations = 8;
constexpr uint32_t kChanges = kSources / 100;
// The operation of each step after the first copy.
constexpr uint32_t kCodes[kOperations] = {0, 10, 12, 11, 13, 10, 12, 11};

// A small deterministic generator, the same for both sides.
struct Lcg {
    uint32_t state = 12345;
    uint32_t Next()
    {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    float Value() { return 1.0f + static_cast<float>(Next() % 100000) / 1000.0f; }
};

struct Layout {
    uint32_t source[kFormulas][kOperations];
    std::vector<std::vector<uint32_t>> readers;  // per source, the formulas reading it (once each)
    Layout() : readers(kSources)
    {
        Lcg lcg;
        for (uint32_t f = 0; f < kFormulas; ++f)
            for (uint32_t k = 0; k < kOperations; ++k) {
                source[f][k] = lcg.Next() % kSources;
                auto& list = readers[source[f][k]];
                if (list.empty() || list.back() != f)
                    list.push_back(f);
            }
    }
};

const Layout& TheLayout()
{
    static const Layout layout;
    return layout;
}

// The changes of one step: 100 distinct sources and their values.
struct Changes {
    uint32_t index[kChanges];
    float value[kChanges];
};

std::vector<Changes> MakeSteps(uint32_t count)
{
    std::vector<Changes> steps(count);
    Lcg lcg;
    lcg.state = 777;
    for (Changes& c : steps) {
        for (uint32_t n = 0; n < kChanges; ++n) {
            c.index[n] = (n * (kSources / kChanges) + lcg.Next() % (kSources / kChanges)) % kSources;
            c.value[n] = lcg.Value();
        }
    }
    return steps;
}

// The formulas reading a changed source in the step, counted once each.
uint32_t Affected(const Changes& c, std::vector<uint32_t>& stamp, uint32_t mark)
{
    uint32_t count = 0;
    for (uint32_t n = 0; n < kChanges; ++n)
        for (uint32_t f : TheLayout().readers[c.index[n]])
            if (stamp[f] != mark) {
                stamp[f] = mark;
                ++count;
            }
    return count;
}

// ---- ours ----

struct Engine {
    Engine()
    {
        void* owner = nullptr;
        handle = formula_create(&owner, sizeof owner);
        for (uint32_t f = 0; f < kFormulas; ++f) {
            SFormulaConfiguration record{};
            record.resultIndex = f;
            record.resultType = 1;
            formula_configure(handle, FORMULA_CONFIGURATION, &record, sizeof record);
            for (uint32_t k = 0; k < kOperations; ++k) {
                SOperationConfiguration op{kCodes[k], 1, TheLayout().source[f][k], 0.0f, 0.0f};
                formula_configure(handle, OPERATION_CONFIGURATION, &op, sizeof op);
            }
        }
        // Every source gets a first value, then the engine settles.
        for (uint32_t s = 0; s < kSources; ++s)
            Put(s, 1.0f + static_cast<float>(s % 97));
        Step();
    }
    ~Engine() { formula_destroy(handle); }
    void Put(uint32_t index, float value)
    {
        coreToProt::SEventAnalogInput message;
        message.setData(index, value, false, false, false, false, false);
        formula_putEvent(handle, coreToProt::ANALOG_INPUT, message.image(), sizeof message);
    }
    uint32_t Step()
    {
        formula_process(handle);
        uint32_t taken = 0;
        int size = 0;
        while (formula_getEvent(handle, buffer, &size, sizeof buffer) != 0)
            ++taken;
        return taken;
    }
    void* handle;
    uint8_t buffer[500];
};

// ---- the floor ----

struct Floor {
    Floor() : stamp(kFormulas, 0), result(kFormulas, 0.0f)
    {
        for (uint32_t s = 0; s < kSources; ++s)
            value[s] = 1.0f + static_cast<float>(s % 97);
        for (uint32_t f = 0; f < kFormulas; ++f)
            result[f] = Evaluate(f);
        due.reserve(kFormulas);
    }
    float Evaluate(uint32_t f) const
    {
        const uint32_t* src = TheLayout().source[f];
        float v = value[src[0]];
        for (uint32_t k = 1; k < kOperations; ++k) {
            const float s = value[src[k]];
            switch (kCodes[k]) {
            case 10: v = v + s; break;
            case 11: v = v - s; break;
            case 12: v = v * s; break;
            case 13: v = s == 0.0f ? INFINITY : v / s; break;
            default: break;
            }
        }
        return v;
    }
    uint32_t Step(const Changes& c)
    {
        ++mark;
        due.clear();
        for (uint32_t n = 0; n < kChanges; ++n) {
            value[c.index[n]] = c.value[n];
            for (uint32_t f : TheLayout().readers[c.index[n]])
                if (stamp[f] != mark) {
                    stamp[f] = mark;
                    due.push_back(f);
                }
        }
        std::sort(due.begin(), due.end());
        uint32_t changed = 0;
        for (uint32_t f : due) {
            const float v = Evaluate(f);
            if (std::memcmp(&v, &result[f], sizeof v) != 0) {
                result[f] = v;
                ++changed;
            }
        }
        return changed;
    }
    float value[kSources];
    std::vector<uint32_t> stamp;
    std::vector<float> result;
    std::vector<uint32_t> due;
    uint32_t mark = 0;
};

const std::vector<Changes>& Steps()
{
    static const std::vector<Changes> steps = MakeSteps(256);
    return steps;
}

// Formulas evaluated per step, the same for both sides.
std::vector<uint32_t> AffectedPerStep()
{
    std::vector<uint32_t> stamp(kFormulas, 0);
    std::vector<uint32_t> counts;
    uint32_t mark = 0;
    for (const Changes& c : Steps())
        counts.push_back(Affected(c, stamp, ++mark));
    return counts;
}

void BM_Ours(benchmark::State& state)
{
    Engine engine;
    const auto& steps = Steps();
    static const std::vector<uint32_t> affected = AffectedPerStep();
    std::size_t n = 0;
    int64_t evaluated = 0;
    for (auto _ : state) {
        const Changes& c = steps[n % steps.size()];
        for (uint32_t k = 0; k < kChanges; ++k)
            engine.Put(c.index[k], c.value[k]);
        benchmark::DoNotOptimize(engine.Step());
        evaluated += affected[n % steps.size()];
        ++n;
    }
    state.SetItemsProcessed(evaluated);
}

void BM_Floor(benchmark::State& state)
{
    Floor floor;
    const auto& steps = Steps();
    static const std::vector<uint32_t> affected = AffectedPerStep();
    std::size_t n = 0;
    int64_t evaluated = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(floor.Step(steps[n % steps.size()]));
        evaluated += affected[n % steps.size()];
        ++n;
    }
    state.SetItemsProcessed(evaluated);
}

void BM_IdleStep(benchmark::State& state)
{
    Engine engine;
    for (auto _ : state)
        benchmark::DoNotOptimize(engine.Step());
}

void PrintSummary(const bench::RunCollector& c)
{
    const std::vector<double> ours = c.Counter("ours", "items_per_second");
    const std::vector<double> floor = c.Counter("floor", "items_per_second");
    if (ours.empty() || floor.empty())
        return;
    const bench::Ratio r = bench::RatioOf(ours, floor);
    std::printf("\n%-8s %16s\n", "", "formulas/s");
    std::printf("%-8s %16.0f\n%-8s %16.0f\n", "ours", bench::Median(ours), "floor", bench::Median(floor));
    std::printf("ours / floor: %.2fx [%.2f-%.2f] (goal >= 0.3x)\n", r.median, r.low, r.high);
    const std::vector<double> idle = c.Seconds("idle-step");
    if (!idle.empty())
        std::printf("idle step: %.2f us [%.2f-%.2f] (goal < 5 us)\n", bench::Median(idle) * 1e6,
                    *std::min_element(idle.begin(), idle.end()) * 1e6,
                    *std::max_element(idle.begin(), idle.end()) * 1e6);
    std::printf("(%u formulas of %u operations over %u sources, %u changes per step; medians and the range "
                "of %zu interleaved runs)\n",
                kFormulas, kOperations, kSources, kChanges, ours.size());
}

} // namespace

int main(int argc, char** argv)
{
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    benchmark::RegisterBenchmark("ours", BM_Ours)->Unit(benchmark::kMicrosecond)->MinTime(bench::MinTime(0.5));
    benchmark::RegisterBenchmark("floor", BM_Floor)->Unit(benchmark::kMicrosecond)->MinTime(bench::MinTime(0.5));
    benchmark::RegisterBenchmark("idle-step", BM_IdleStep)->Unit(benchmark::kMicrosecond)->MinTime(bench::MinTime(0.5));
    bench::RunCollector collector;
    if (const int status = bench::RunInterleaved(argc, argv, collector))
        return status;
    PrintSummary(collector);
    return 0;
}
