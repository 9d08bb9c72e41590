// The process-object database side by side with a plain baseline doing the
// same work: events stored into 10,000 digital inputs, 10,000 analog inputs
// and 10,000 counters, and delivered to 4 consumers that read and acknowledge
// every one of them.
//
// One round stores one new value into every object (30,000 stores, each an
// event: the digital state toggles, the analog value moves beyond its
// deadband, the count beyond its threshold), runs one refill step, then lets
// each of the 4 consumers read and acknowledge everything it has. The figure
// is events per second stored and delivered to all 4 consumers.
//
// The database (ours): CDatabaseEngine built from a setup of those objects,
// 4 event buffers, each store through addDigitalInput/addAnalogInput/
// addCounterInput with a master protocol's event log whose loggers are
// switched off (so no log text is built, but every level is asked), each
// delivery through read... and ack... Every call takes the database lock.
//
// The baselines offer the same operations, driven by the same benchmark
// function: per kind a vector of current values and of last events, the same
// event decisions (state and flags; deadband; threshold), and per consumer
// one std::deque of event records per input kind (the database's consumers
// read kind by kind too); reading copies the front record, acknowledging
// pops it.
//  - "baseline" does the same work as the database: every call takes a
//    recursive mutex (the database's lock is recursive, because its
//    operations call each other), and every store reports to the same event
//    log with the same verdicts.
//  - "baseline-plain" is the floor: a plain std::mutex and no event log.
//
// Unfair to ours: the database keeps a bounded history per object and hands
// each consumer the objects in turns (its queues name objects, the history
// holds the events), and copies polymorphic records field by field; its
// lock is taken through the support library's lock holder (an out-of-line
// call). Unfair to the baselines: their deques grow without bound while a
// consumer lags, where the database's memory is fixed.
//
// Allocations: every operator new of the program is counted during the timed
// rounds, per event.
//
// Memory: the heap the database holds once built with its 4 buffers, per
// object, beside the part of it that the histories take (depth + 1 records
// per object); for the baseline, its vectors per object. Measured with
// mallinfo2 around the building, with freed memory kept in the process.
//
// Each benchmark runs five times, the runs of all three interleaved in a
// random order; the summary pairs the n-th runs and prints the median and
// range of the time ratios.
#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <log4cxx/logger.h>

#include "BenchRuns.h"
#include "database/engine/CDatabaseEngine.h"
#include "database/engine/EventLogger.h"
#include "setup/model/CSetupObjectBase.h"
#include "setup/model/CSetupObjects.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/model/ObjectComment.h"

// Every operator new of the program is counted, to show what the hot path
// allocates.
std::atomic<uint64_t> g_allocations{0};

[[gnu::noinline]] void* operator new(std::size_t size)
{
    ++g_allocations;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
// Kept out of line: inlined into a caller, the compiler would see free() on
// a pointer from operator new and warn.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr uint32_t kObjects = 10000;  // of each input kind
constexpr uint32_t kConsumers = 4;
constexpr uint32_t kEventsPerRound = 3 * kObjects;

using DI = CDatabaseEngine::SDigitalInput;
using AI = CDatabaseEngine::SAnalogInput;
using CN = CDatabaseEngine::SCounterInput;

std::size_t HeapInUse()
{
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// The values of round r: each one an event against round r - 1.
DI DiValue(uint64_t round)
{
    DI r;
    r.value = round % 2 ? 2 : 1;
    return r;
}
AI AiValue(uint64_t round) { return AI(round % 2 ? 0.5f : 0.25f, true, false, false, false, false); }
CN CnValue(uint64_t round)
{
    CN r;
    r.value = static_cast<int32_t>(round * 100);
    return r;
}

// ---- ours ----

// A master protocol with a comment for every object, as the setup files them.
class MasterOwner : public EventLogger::Owner {
public:
    MasterOwner() : m_setup(CSetupProtocol::IEC101_UB_MASTER, 1, true, 0), logger(this)
    {
        for (uint32_t kind : {0u, 1u, 2u})
            for (uint32_t i = 0; i < kObjects; ++i)
                m_setup.getObjectComments().add(i, kind,
                                                ObjectComment("LL" + std::to_string(i), "UL" + std::to_string(i),
                                                              "feeder " + std::to_string(i)));
        logger.setLogger(log4cxx::Logger::getLogger("bench.master.db"));
    }
    const CSetupProtocol* GetEventLogSetup() const override { return &m_setup; }
    Database::TimeZonePtr GetEventLogTimeZone() const override { return {}; }

private:
    CSetupProtocol m_setup;

public:
    EventLogger logger;
};

std::unique_ptr<CSetupObjects> MakeSetup()
{
    auto objects = std::make_unique<CSetupObjects>();
    for (uint32_t i = 0; i < kObjects; ++i) {
        objects->addObject(std::make_unique<CSetupObjectDigitalInput>(false, false, 0, 0, 0, false, 0, 0));
        objects->addObject(
            std::make_unique<CSetupObjectAnalogInput>(1.0f, 0.0f, 0.0f, false, 0, 0.0f, 0.0f, 0.0f));
        objects->addObject(std::make_unique<CSetupObjectCounterInput>(1000.0f, 0.0f, 0.0f, false));
    }
    return objects;
}

// The heap per object that the histories take when full.
double HistoryBytesPerObject()
{
    return (double(sizeof(DI)) * (CDatabaseEngine::DigitalInputDepth + 1)
            + double(sizeof(AI)) * (CDatabaseEngine::AnalogInputDepth + 1)
            + double(sizeof(CN)) * (CDatabaseEngine::CounterInputDepth + 1))
           / 3.0;
}

// ---- baseline ----

// The database's store, read and acknowledge operations of the three input
// kinds on plain containers. Mutex: the lock every call takes. Logged:
// whether every store reports to the event log as the database does
// (update, then event or discard).
template <class Mutex, bool Logged>
class Baseline {
public:
    Baseline() : m_di(kObjects), m_ai(kObjects), m_cn(kObjects)
    {
        // The database's initial values: invalid and not topical.
        for (DI& d : m_di) {
            d.value = 1;
            d.invalid = d.notTopical = true;
        }
        for (CN& c : m_cn)
            c.invalid = c.notTopical = true;
        m_lastDi = m_di;
        m_lastCn = m_cn;
        m_lastAi.resize(kObjects);  // the analog reference starts as zero without flags
    }

    uint32_t registerNewEventBuffer()
    {
        std::lock_guard<Mutex> hold(m_lock);
        m_consumers.emplace_back();
        return uint32_t(m_consumers.size() - 1);
    }
    void scanActiveEvents() {}

    void addDigitalInput(uint32_t i, DI& r, bool, EventLogger& log) { add(i, r, log, m_di, m_lastDi, &Consumer::di); }
    void addAnalogInput(uint32_t i, AI& r, bool, EventLogger& log) { add(i, r, log, m_ai, m_lastAi, &Consumer::ai); }
    void addCounterInput(uint32_t i, CN& r, bool, EventLogger& log) { add(i, r, log, m_cn, m_lastCn, &Consumer::cn); }
    int readDigitalInput(uint32_t b, DI& out) { return read(b, out, &Consumer::di); }
    int readAnalogInput(uint32_t b, AI& out) { return read(b, out, &Consumer::ai); }
    int readCounterInput(uint32_t b, CN& out) { return read(b, out, &Consumer::cn); }
    void ackDigitalInput(uint32_t, uint32_t b) { ack(b, &Consumer::di); }
    void ackAnalogInput(uint32_t, uint32_t b) { ack(b, &Consumer::ai); }
    void ackCounterInput(uint32_t, uint32_t b) { ack(b, &Consumer::cn); }

private:
    template <class T>
    struct Record {
        uint32_t index;
        T value;
    };
    // One consumer: a deque of event records per input kind, read per kind
    // as the database's consumers read.
    struct Consumer {
        std::deque<Record<DI>> di;
        std::deque<Record<AI>> ai;
        std::deque<Record<CN>> cn;
    };
    template <class T>
    using Queue = std::deque<Record<T>> Consumer::*;

    template <class T>
    void add(uint32_t i, const T& r, EventLogger& log, std::vector<T>& current, std::vector<T>& last, Queue<T> kind)
    {
        std::lock_guard<Mutex> hold(m_lock);
        report(log, Database::UPDATE, i, r);
        current[i] = r;
        if (!IsEvent(last[i], r)) {
            report(log, Database::DISCARD, i, r);
            return;
        }
        last[i] = r;
        report(log, Database::EVENT, i, r);
        for (Consumer& consumer : m_consumers)
            (consumer.*kind).push_back(Record<T>{i, r});
    }

    template <class T>
    int read(uint32_t consumer, T& out, Queue<T> kind)
    {
        std::lock_guard<Mutex> hold(m_lock);
        const std::deque<Record<T>>& queue = m_consumers[consumer].*kind;
        if (queue.empty())
            return -1;
        out = queue.front().value;
        return int(queue.front().index);
    }

    template <class T>
    void ack(uint32_t consumer, Queue<T> kind)
    {
        std::lock_guard<Mutex> hold(m_lock);
        (m_consumers[consumer].*kind).pop_front();
    }

    template <class T>
    static void report(EventLogger& log, Database::ReturnValue verdict, uint32_t i, const T& r)
    {
        if constexpr (Logged)
            log(verdict, i, r);
    }

    // The database's event decisions for the benchmark's objects (AI
    // deadband 1 % of a normalised value, counter threshold 10).
    static bool IsEvent(const DI& ref, const DI& r)
    {
        return ref.value != r.value || ref.invalid != r.invalid || ref.notTopical != r.notTopical
               || ref.timeInvalid != r.timeInvalid;
    }
    static bool IsEvent(const AI& ref, const AI& r)
    {
        return std::abs(ref.value - r.value) > 0.01f || (r.value == 0.0f && ref.value != 0.0f)
               || ref.overflow != r.overflow || ref.step != r.step || ref.invalid != r.invalid
               || ref.notTopical != r.notTopical || ref.timeInvalid != r.timeInvalid;
    }
    static bool IsEvent(const CN& ref, const CN& r)
    {
        const int64_t d = int32_t(uint32_t(ref.value) - uint32_t(r.value));
        return float(d < 0 ? -d : d) > 10.0f || ref.invalid != r.invalid || ref.notTopical != r.notTopical
               || ref.overflow != r.overflow || ref.adjusted != r.adjusted || ref.timeInvalid != r.timeInvalid;
    }

    Mutex m_lock;
    std::vector<DI> m_di;
    std::vector<AI> m_ai;
    std::vector<CN> m_cn;
    std::vector<DI> m_lastDi;
    std::vector<AI> m_lastAi;
    std::vector<CN> m_lastCn;
    std::vector<Consumer> m_consumers;
};

// ---- the run, the same for both ----

std::unique_ptr<CDatabaseEngine> Make(std::unique_ptr<CDatabaseEngine>*)
{
    static const std::unique_ptr<CSetupObjects> setup = MakeSetup();
    return std::make_unique<CDatabaseEngine>(*setup);
}
template <class Base>
std::unique_ptr<Base> Make(std::unique_ptr<Base>*)
{
    return std::make_unique<Base>();
}

// One round stores one value into every object, runs the refill step and
// lets every consumer read and acknowledge what it has. The heap figure is
// what the store holds once built with its consumers, per object.
template <class Db>
void BM_Store(benchmark::State& state, double historyPerObject)
{
    MasterOwner master;
    std::unique_ptr<Db> db;
    db = Make(&db);  // the setup is built before the measurement
    db.reset();
    const std::size_t before = HeapInUse();
    db = Make(&db);
    uint32_t buffers[kConsumers];
    for (uint32_t& b : buffers)
        b = db->registerNewEventBuffer();
    const std::size_t after = HeapInUse();

    uint64_t round = 0, delivered = 0;
    DI di;
    AI ai;
    CN cn;
    const uint64_t allocationsBefore = g_allocations;
    for (auto _ : state) {
        ++round;
        for (uint32_t i = 0; i < kObjects; ++i) {
            DI d = DiValue(round);
            db->addDigitalInput(i, d, true, master.logger);
            AI a = AiValue(round);
            db->addAnalogInput(i, a, true, master.logger);
            CN c = CnValue(round);
            db->addCounterInput(i, c, true, master.logger);
        }
        db->scanActiveEvents();
        for (uint32_t b : buffers) {
            for (int index; (index = db->readDigitalInput(b, di)) >= 0; ++delivered)
                db->ackDigitalInput(uint32_t(index), b);
            for (int index; (index = db->readAnalogInput(b, ai)) >= 0; ++delivered)
                db->ackAnalogInput(uint32_t(index), b);
            for (int index; (index = db->readCounterInput(b, cn)) >= 0; ++delivered)
                db->ackCounterInput(uint32_t(index), b);
        }
    }
    const uint64_t allocations = g_allocations - allocationsBefore;
    benchmark::DoNotOptimize(di);
    if (delivered != round * kEventsPerRound * kConsumers)
        state.SkipWithError("not every event was delivered once to every consumer");
    state.SetItemsProcessed(int64_t(state.iterations()) * kEventsPerRound);
    state.counters["bytes_per_object"] = double(after - before) / kEventsPerRound;
    state.counters["history_per_object"] = historyPerObject;
    state.counters["allocs_per_event"] = double(allocations) / double(round * kEventsPerRound);
}

// ---- summary ----

void PrintSummary(const bench::RunCollector& c)
{
    const std::vector<double> ours = c.Counter("database", "items_per_second");
    if (ours.empty())
        return;
    std::printf("\n%-15s %12s %26s %13s %16s %13s\n", "", "events/s", "database time / this time", "bytes/object",
                "of it histories", "allocs/event");
    for (const char* name : {"database", "baseline", "baseline-plain"}) {
        const std::vector<double> rates = c.Counter(name, "items_per_second");
        if (rates.empty())
            continue;
        // Time of ours / time of this one, run by run.
        const bench::Ratio r = bench::RatioOf(rates, ours);
        char ratio[64];
        std::snprintf(ratio, sizeof ratio, "%.2fx [%.2f-%.2f]", r.median, r.low, r.high);
        std::printf("%-15s %12.0f %26s %13.0f %16.0f %13.3f\n", name, bench::Median(rates), ratio,
                    c.Counter(name, "bytes_per_object").back(), c.Counter(name, "history_per_object").back(),
                    c.Counter(name, "allocs_per_event").back());
    }
    std::printf("(%u objects of each input kind, %u consumers; events stored and delivered to every consumer; "
                "medians, and the range of the ratios of the %zu interleaved runs)\n",
                kObjects, kConsumers, ours.size());
}

} // namespace

int main(int argc, char** argv)
{
    // Keep freed memory in the process, so one benchmark's frees do not move
    // glibc's thresholds for the next and the heap figures stay comparable.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    // Every log line of the database off; the levels are still asked.
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());

    benchmark::RegisterBenchmark("database", BM_Store<CDatabaseEngine>, HistoryBytesPerObject())
        ->Unit(benchmark::kMillisecond)
        ->MinWarmUpTime(bench::MinTime(0.2))
        ->MinTime(bench::MinTime(1.0));
    benchmark::RegisterBenchmark("baseline", BM_Store<Baseline<std::recursive_mutex, true>>, 0.0)
        ->Unit(benchmark::kMillisecond)
        ->MinWarmUpTime(bench::MinTime(0.2))
        ->MinTime(bench::MinTime(1.0));
    benchmark::RegisterBenchmark("baseline-plain", BM_Store<Baseline<std::mutex, false>>, 0.0)
        ->Unit(benchmark::kMillisecond)
        ->MinWarmUpTime(bench::MinTime(0.2))
        ->MinTime(bench::MinTime(1.0));
    bench::RunCollector collector;
    if (const int status = bench::RunInterleaved(argc, argv, collector))
        return status;
    PrintSummary(collector);
    return 0;
}
