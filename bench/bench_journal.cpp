// The event journal beside today's memory queue, on one core.
//
// One round: 1,000 digital-input changes (1,000 objects, each toggled once)
// stored into the database, then one centre's buffer reads and acknowledges
// all of them, as a 104 station does. Two forms of the same work:
//  - "memory": the database's event buffer as before (histories and queues
//    in memory);
//  - "journal": the same database with the event journal attached on a real
//    directory (this program's temporary folder), the buffer a journal road:
//    every event is appended, written before the road reads it (one write per
//    round here: the road reads after the whole round), and fsynced by the
//    default policy (every 1,000 events or 500 ms). The figure is processor
//    time per 1,000 events (pin with KAVEX_BENCH_CORES=1 for one core).
//
// Recovery: a journal of 100,000 events read back (checked record by
// record) when the gateway starts, and the restored image built from it.
//
// Paced ("paced/<journal or memory>/<events per second>"): a centre's
// steady trickle, 100 or 1,000 events a second for a simulated 20 s on the
// 2 ms main tick's clock (no sleeping: the ticks are counted, not waited
// for): each 2 ms the events due are stored, the road reads and confirms
// each of them, and the tick runs the sync policy, on the real disk. Figures:
// processor time of the whole process per event, and in the journal form
// the disk's calls per simulated second (write, fallocate, mmap, fdatasync:
// counted under the journal's file seam). The journal's own cost per event
// is the journal's figure less the memory queue's of the same run.
//
// Unfair to the journal: the memory queue forgets what a restart would need;
// the journal's fsyncs land on this machine's disk, not on a board's eMMC.
// Unfair to the memory queue: it keeps a history per object and hands the
// objects out in turns, work the journal road does not do.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <sys/resource.h>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <log4cxx/logger.h>

#include "BenchRuns.h"
#include "database/engine/CDatabaseEngine.h"
#include "database/engine/EventLogger.h"
#include "database/journal/EventJournal.h"
#include "setup/model/CSetupObjectBase.h"
#include "setup/model/CSetupObjects.h"
#include "setup/model/CSetupProtocol.h"

namespace {

using Database::Journal::EventJournal;
using Database::Journal::EventRecord;
using Database::Journal::JournalFiles;
using Database::Journal::JournalOptions;
using Database::Journal::PosixJournalDisk;

constexpr uint32_t kObjects = 1000;

class Owner : public EventLogger::Owner {
public:
    Owner() : m_setup(CSetupProtocol::IEC101_UB_MASTER, 1, true, 0), logger(this)
    {
        logger.setLogger(log4cxx::Logger::getLogger("bench.db"));
    }
    const CSetupProtocol* GetEventLogSetup() const override { return &m_setup; }
    Database::TimeZonePtr GetEventLogTimeZone() const override { return {}; }

private:
    CSetupProtocol m_setup;

public:
    EventLogger logger;
};

std::unique_ptr<CSetupObjects> Plant()
{
    auto objects = std::make_unique<CSetupObjects>();
    for (uint32_t n = 0; n < kObjects; ++n) {
        auto di = std::make_unique<CSetupObjectDigitalInput>(false, false, 0, 0, 0, false, 0, 0);
        di->setObjectAddress(n + 1);
        objects->addObject(std::move(di));
    }
    return objects;
}

std::string TempFolder(const char* name)
{
    const std::string dir = std::filesystem::temp_directory_path().string() + "/kavex-bench-journal-" +
                            std::to_string(getpid()) + "-" + name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

void BM_Round(benchmark::State& state, bool journal)
{
    auto setup = Plant();
    CDatabaseEngine db(*setup);
    Owner owner;
    std::string dir;
    if (journal) {
        dir = TempFolder("round");
        db.AttachJournal(std::make_shared<EventJournal>(std::make_shared<PosixJournalDisk>(dir), JournalOptions(),
                                                        nullptr));
    }
    const uint32_t centre = db.registerNewEventBuffer();
    if (journal)
        db.setJournalRoad(centre, "centre", 1);
    uint8_t value = 1;
    uint64_t tick = 0, delivered = 0;
    for (auto _ : state) {
        value = value == 1 ? 2 : 1;
        for (uint32_t n = 0; n < kObjects; ++n) {
            CDatabaseEngine::SDigitalInput r;
            r.value = value;
            db.addDigitalInput(n, r, true, owner.logger);
        }
        db.scanActiveEvents();
        CDatabaseEngine::SDigitalInput out;
        for (int i; (i = db.readDigitalInput(centre, out)) >= 0;) {
            db.ackDigitalInput(static_cast<uint32_t>(i), centre);
            ++delivered;
        }
        db.journalTick(tick += 2);
    }
    if (delivered != uint64_t(state.iterations()) * kObjects)
        state.SkipWithError("not every event was delivered");
    state.counters["events_per_second"] =
        benchmark::Counter(double(delivered), benchmark::Counter::kIsRate);
    if (!dir.empty()) {
        db.AttachJournal(nullptr);
        std::filesystem::remove_all(dir);
    }
}

// A journal of events events, written once; each iteration opens it, reads
// every record back and builds the restored image.
void BM_Recovery(benchmark::State& state)
{
    const uint64_t events = bench::Smoke() ? 1000 : 100000;
    const std::string dir = TempFolder("recovery");
    {
        auto setup = Plant();
        CDatabaseEngine db(*setup);
        Owner owner;
        db.AttachJournal(std::make_shared<EventJournal>(std::make_shared<PosixJournalDisk>(dir), JournalOptions(),
                                                        nullptr));
        for (uint64_t e = 0; e < events; ++e) {
            CDatabaseEngine::SDigitalInput r;
            r.value = (e / kObjects) % 2 ? 1 : 2;
            db.addDigitalInput(static_cast<uint32_t>(e % kObjects), r, true, owner.logger);
        }
        db.AttachJournal(nullptr);
    }
    for (auto _ : state) {
        auto setup = Plant();
        CDatabaseEngine db(*setup);
        const auto restored = db.AttachJournal(
            std::make_shared<EventJournal>(std::make_shared<PosixJournalDisk>(dir), JournalOptions(), nullptr));
        if (restored.objects != kObjects)
            state.SkipWithError("the image was not restored");
    }
    state.counters["events"] = double(events);
    std::filesystem::remove_all(dir);
}

// The real system calls, counted.
class CountingFiles : public JournalFiles {
public:
    ssize_t Write(int fd, const void* data, std::size_t length) override
    {
        ++writes;
        return JournalFiles::Write(fd, data, length);
    }
    ssize_t Pwrite(int fd, const void* data, std::size_t length, uint64_t offset) override
    {
        ++writes;
        return JournalFiles::Pwrite(fd, data, length, offset);
    }
    int Fallocate(int fd, uint64_t offset, uint64_t length) override
    {
        ++fallocates;
        return JournalFiles::Fallocate(fd, offset, length);
    }
    void* Map(int fd, uint64_t offset, uint64_t length) override
    {
        ++maps;
        return JournalFiles::Map(fd, offset, length);
    }
    int Fdatasync(int fd) override
    {
        ++syncs;
        const double start = ThreadSeconds();
        const int result = JournalFiles::Fdatasync(fd);
        syncNs += static_cast<uint64_t>((ThreadSeconds() - start) * 1e9);
        return result;
    }
    static double ThreadSeconds()
    {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
    }
    std::atomic<uint64_t> writes{0}, fallocates{0}, maps{0}, syncs{0}, syncNs{0};
};

double ProcessSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void BM_Paced(benchmark::State& state, bool journal, uint32_t rate)
{
    const uint64_t seconds = bench::Smoke() ? 1 : 20;
    auto setup = Plant();
    CDatabaseEngine db(*setup);
    Owner owner;
    std::string dir;
    auto files = std::make_shared<CountingFiles>();
    if (journal) {
        dir = TempFolder(("paced-" + std::to_string(rate)).c_str());
        db.AttachJournal(
            std::make_shared<EventJournal>(std::make_shared<PosixJournalDisk>(dir, files), JournalOptions(), nullptr));
    }
    const uint32_t centre = db.registerNewEventBuffer();
    if (journal)
        db.setJournalRoad(centre, "centre", 1);
    uint64_t stored = 0, delivered = 0, ticks = 0, now = 0;
    double cpu = 0;
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    for (auto _ : state) {
        const double start = ProcessSeconds();
        for (uint64_t t = 0; t < seconds * 500; ++t, ++ticks) {
            const uint64_t due = (ticks + 1) * rate / 500;
            while (stored < due) {
                CDatabaseEngine::SDigitalInput r;
                r.value = (stored / kObjects) % 2 ? 1 : 2;
                db.addDigitalInput(static_cast<uint32_t>(stored % kObjects), r, true, owner.logger);
                ++stored;
                CDatabaseEngine::SDigitalInput out;
                for (int i; (i = db.readDigitalInput(centre, out)) >= 0;) {
                    db.ackDigitalInput(static_cast<uint32_t>(i), centre);
                    ++delivered;
                }
            }
            db.journalTick(now += 2);
        }
        cpu += ProcessSeconds() - start;
    }
    if (delivered != stored)
        state.SkipWithError("not every event was delivered");
    const double simulated = double(ticks) / 500.0;
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    state.counters["cpu_us_per_event"] = cpu * 1e6 / double(stored);
    // Of it: the fdatasyncs' processor time, and the page faults per event
    // (a copy into a page the last sync cleaned faults once).
    state.counters["sync_cpu_us_per_event"] = double(files->syncNs) * 1e-3 / double(stored);
    state.counters["faults_per_event"] = double(after.ru_minflt - before.ru_minflt) / double(stored);
    state.counters["writes_per_s"] = double(files->writes) / simulated;
    state.counters["fallocates_per_s"] = double(files->fallocates) / simulated;
    state.counters["mmaps_per_s"] = double(files->maps) / simulated;
    state.counters["fdatasyncs_per_s"] = double(files->syncs) / simulated;
    if (!dir.empty()) {
        db.AttachJournal(nullptr);
        std::filesystem::remove_all(dir);
    }
}

void PrintPaced(const bench::RunCollector& collector)
{
    std::printf("\nPaced: a road reading and confirming each event, the 2 ms tick, a simulated 20 s per run\n");
    std::printf("%10s %22s %22s %18s %14s %12s %12s %12s %12s\n", "events/s", "cpu us/event journal",
                "cpu us/event memory", "journal's own us", "in fdatasync", "writes/s", "fallocate/s", "mmap/s",
                "fdatasync/s");
    for (const uint32_t rate : {100u, 1000u}) {
        const std::string j = "paced/journal/" + std::to_string(rate), m = "paced/memory/" + std::to_string(rate);
        const auto cj = collector.Counter(j, "cpu_us_per_event"), cm = collector.Counter(m, "cpu_us_per_event");
        if (cj.empty() || cm.empty())
            continue;
        std::vector<double> own;  // the n-th run of each, side by side
        for (std::size_t i = 0; i < std::min(cj.size(), cm.size()); ++i)
            own.push_back(cj[i] - cm[i]);
        std::printf("%10u %14.2f [%.2f-%.2f] %14.2f [%.2f-%.2f] %10.2f [%.2f-%.2f] %14.2f %12.2f %12.2f %12.2f %12.2f\n",
                    rate,
                    bench::Median(cj), *std::min_element(cj.begin(), cj.end()), *std::max_element(cj.begin(), cj.end()),
                    bench::Median(cm), *std::min_element(cm.begin(), cm.end()), *std::max_element(cm.begin(), cm.end()),
                    bench::Median(own), *std::min_element(own.begin(), own.end()),
                    *std::max_element(own.begin(), own.end()),
                    bench::Median(collector.Counter(j, "sync_cpu_us_per_event")),
                    bench::Median(collector.Counter(j, "writes_per_s")),
                    bench::Median(collector.Counter(j, "fallocates_per_s")),
                    bench::Median(collector.Counter(j, "mmaps_per_s")),
                    bench::Median(collector.Counter(j, "fdatasyncs_per_s")));
    }
}

void PrintSummary(const bench::RunCollector& collector)
{
    bench::PrintTimeRatioHead("Per round of 1,000 events stored, read and acknowledged", "memory");
    bench::PrintTimeRatio(collector, "journal / memory", "journal", "memory");
    const auto recovery = collector.Seconds("recovery");
    if (!recovery.empty())
        std::printf("\nRecovery of %.0f events and the restored image: %.1f ms median (%zu runs)\n",
                    collector.Counter("recovery", "events").empty() ? 0.0
                                                                    : collector.Counter("recovery", "events")[0],
                    bench::Median(recovery) * 1e3, recovery.size());
}

} // namespace

int main(int argc, char** argv)
{
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    benchmark::RegisterBenchmark("memory", BM_Round, false)
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(bench::MinTime(1.0));
    benchmark::RegisterBenchmark("journal", BM_Round, true)
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(bench::MinTime(1.0));
    for (const uint32_t rate : {100u, 1000u})
        for (const bool journal : {true, false})
            benchmark::RegisterBenchmark(
                (std::string("paced/") + (journal ? "journal/" : "memory/") + std::to_string(rate)).c_str(), BM_Paced,
                journal, rate)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1);
    benchmark::RegisterBenchmark("recovery", BM_Recovery)->Unit(benchmark::kMillisecond)->Iterations(
        bench::Iterations(5));
    bench::RunCollector collector;
    if (const int status = bench::RunInterleaved(argc, argv, collector))
        return status;
    PrintSummary(collector);
    PrintPaced(collector);
    return 0;
}
