// What the pair costs the active side on one core, per 1,000 events it
// replicates: reading them from the event journal and framing them for the
// pair link (Pair_Send), beside what the journal costs for the same 1,000
// events anyway (Journal_Append: the appends into a journal on a disk in
// memory, the work every gateway with a journal does, pair or none). And
// the standby's side: decoding the frames and appending them to its own
// journal (Pair_Take). Interleaved and repeated (BenchRuns.h); with
// KAVEX_BENCH_CORES=1 on one core.
//
// Unfair: there is no outside peer that replicates a telecontrol journal;
// the baseline is our own journal's append, so the figure says what the
// pair adds, not how it compares with another product. The disk is in
// memory: a real disk makes the baseline dearer and the ratio smaller.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

#include <log4cxx/logger.h>

#include "BenchRuns.h"
#include "OneCore.h"
#include "MemoryJournalDisk.h"
#include "database/journal/EventJournal.h"
#include "pair/JournalReplication.h"
#include "pair/PairFrame.h"

namespace {

using Database::Journal::EventJournal;
using Database::Journal::EventRecord;

constexpr int kEvents = 1000;

std::shared_ptr<EventJournal> NewJournal()
{
    return std::make_shared<EventJournal>(std::make_shared<kavex::test::MemoryJournalDisk>(),
                                          Database::Journal::JournalOptions{},
                                          log4cxx::Logger::getLogger("bench.journal"));
}

void AppendEvents(EventJournal& journal, int n)
{
    for (int i = 0; i < n; ++i) {
        EventRecord r;
        r.kind = 1;
        r.object = static_cast<uint32_t>(i % 500);
        r.identity = 7000 + r.object;
        r.payloadLength = 12;
        r.payload[0] = static_cast<uint8_t>(i);
        journal.Append(r);
    }
}

void Journal_Append(benchmark::State& state)
{
    auto journal = NewJournal();
    for (auto _ : state) {
        AppendEvents(*journal, kEvents);
        journal->Flush();
        if (journal->NextSequence() > 90000) {
            state.PauseTiming();
            journal = NewJournal();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}

void Pair_Send(benchmark::State& state)
{
    auto journal = NewJournal();
    auto log = std::make_unique<Gateway::Pair::JournalReplication>(journal);
    std::vector<uint8_t> out;
    std::vector<Gateway::Pair::ReplicaRecord> records;
    uint64_t from = 1;
    for (auto _ : state) {
        state.PauseTiming();
        if (journal->NextSequence() > 90000) {
            journal = NewJournal();
            log = std::make_unique<Gateway::Pair::JournalReplication>(journal);
            from = 1;
        }
        AppendEvents(*journal, kEvents);
        out.clear();
        state.ResumeTiming();
        // As the pair's step does: frames of up to kMaxRecordsPerFrame.
        for (;;) {
            records.clear();
            if (log->Read(from, Gateway::Pair::kMaxRecordsPerFrame, records) == 0)
                break;
            const std::size_t put = Gateway::Pair::AppendRecords(out, records);
            from = records[put - 1].sequence + 1;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}

void Pair_Take(benchmark::State& state)
{
    // The frames of 1,000 events, made once.
    auto source = NewJournal();
    AppendEvents(*source, kEvents);
    Gateway::Pair::JournalReplication sourceLog(source);
    std::vector<std::vector<uint8_t>> frames;
    for (uint64_t from = 1;;) {
        std::vector<Gateway::Pair::ReplicaRecord> records;
        if (sourceLog.Read(from, Gateway::Pair::kMaxRecordsPerFrame, records) == 0)
            break;
        frames.emplace_back();
        const std::size_t put = Gateway::Pair::AppendRecords(frames.back(), records);
        from = records[put - 1].sequence + 1;
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto journal = NewJournal();
        Gateway::Pair::JournalReplication log(journal);
        state.ResumeTiming();
        for (const auto& frame : frames) {
            const auto records = Gateway::Pair::DecodeRecords(frame.data() + Gateway::Pair::kFrameHeader,
                                                              frame.size() - Gateway::Pair::kFrameHeader);
            log.AppendReplicas(*records);
        }
        journal->Flush();
        state.PauseTiming();
        journal.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}

BENCHMARK(Journal_Append)->MinWarmUpTime(bench::MinTime(0.05));
BENCHMARK(Pair_Send)->MinWarmUpTime(bench::MinTime(0.05));
BENCHMARK(Pair_Take)->MinWarmUpTime(bench::MinTime(0.05));

} // namespace

int main(int argc, char** argv)
{
    bench::OneCore pin;
    bench::RunCollector collector;
    const int status = bench::RunInterleaved(argc, argv, collector);
    if (status == 0) {
        bench::PrintTimeRatioHead("Per 1,000 events (real time per iteration)", "journal");
        bench::PrintTimeRatio(collector, "active: read and frame (Pair_Send)", "Pair_Send", "Journal_Append");
        bench::PrintTimeRatio(collector, "standby: decode and append (Pair_Take)", "Pair_Take", "Journal_Append");
    }
    return status;
}
