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
// Write figures (printed after the runs, not timed): a journal fed at 10,
// 100 and 1,000 events/s for a simulated minute on a counting disk, with the
// road reading after every event (the worst case: one write per event) and
// the 2 ms main tick: bytes per event, writes and fsyncs per second, and
// what a day costs a 1 GB eMMC rated for 3,000 erase cycles, counting each
// fsync as at least one 4 KiB page programmed.
//
// Unfair to the journal: the memory queue forgets what a restart would need;
// the journal's fsyncs land on this machine's disk, not on a board's eMMC.
// Unfair to the memory queue: it keeps a history per object and hands the
// objects out in turns, work the journal road does not do.
#include <cstdio>
#include <cstdlib>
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

// A disk that only counts.
class CountingDisk : public Database::Journal::JournalDisk {
public:
    std::vector<std::string> List() override { return {}; }
    bool Append(const std::string&, const void*, std::size_t length) override
    {
        bytes += length;
        ++writes;
        return true;
    }
    bool Sync(const std::string&) override
    {
        ++syncs;
        return true;
    }
    bool Read(const std::string&, std::string&) override { return false; }
    bool Truncate(const std::string&, uint64_t) override { return true; }
    bool Remove(const std::string&) override { return true; }
    bool Replace(const std::string&, const void*, std::size_t) override { return true; }
    bool SetAside(const std::string&) override { return true; }
    bool KeepAside(const std::string&, const void*, std::size_t) override { return true; }
    uint64_t bytes = 0, writes = 0, syncs = 0;
};

void PrintWriteFigures()
{
    std::printf("\nWrites of the journal (default policy: fsync every 1,000 events or 500 ms; a road reading after\n"
                "every event, one road confirming every event; a simulated minute)\n");
    std::printf("%10s %12s %12s %12s %16s %22s\n", "events/s", "bytes/event", "writes/s", "fsyncs/s", "MB/day written",
                "1 GB eMMC (3,000 cycles)");
    for (const uint32_t rate : {10u, 100u, 1000u}) {
        auto disk = std::make_shared<CountingDisk>();
        EventJournal journal(disk, JournalOptions(), nullptr);
        const auto road = journal.Road("centre", 1);
        const uint64_t seconds = 60;
        const uint64_t ticks = seconds * 500;  // the 2 ms main tick
        uint64_t appended = 0;
        for (uint64_t t = 0; t < ticks; ++t) {
            const uint64_t due = (t + 1) * rate / 500;
            while (appended < due) {
                EventRecord record;
                record.kind = 0;
                record.payloadLength = 10;  // a digital input's payload
                const uint64_t sequence = journal.Append(record);
                journal.Flush();  // the road reads it
                journal.Confirm(road, sequence);
                ++appended;
            }
            journal.Tick(t * 2);
        }
        const double bytesPerEvent = double(disk->bytes) / double(appended);
        const double writesPerSecond = double(disk->writes) / double(seconds);
        const double syncsPerSecond = double(disk->syncs) / double(seconds);
        // Each fsync programs at least one 4 KiB page, whatever it carries.
        const double perSecond = std::max(double(disk->bytes), double(disk->syncs) * 4096.0) / double(seconds);
        const double perDay = perSecond * 86400.0;
        const double lifetimeDays = (1024.0 * 1024.0 * 1024.0 * 3000.0) / perDay;
        std::printf("%10u %12.1f %12.1f %12.2f %16.1f %15.0f years\n", rate, bytesPerEvent, writesPerSecond,
                    syncsPerSecond, perDay / 1e6, lifetimeDays / 365.0);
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
    benchmark::RegisterBenchmark("recovery", BM_Recovery)->Unit(benchmark::kMillisecond)->Iterations(
        bench::Iterations(5));
    bench::RunCollector collector;
    if (const int status = bench::RunInterleaved(argc, argv, collector))
        return status;
    PrintSummary(collector);
    PrintWriteFigures();
    return 0;
}
