// A step of the wall clock of any size, either way, made from outside, set
// by a time synchronisation or only logged, changes nothing of the event
// journal's timers: the gateway's main tick hands the journal its clock
// every 10 ms, events arrive all the time, and the syncs the time bound
// calls for come as often after the step as before, each the bound's length
// after the last; a disk that refuses is tried again at the same pace.
#include "database/journal/EventJournal.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support/ClockSteps.h"
#include "support/MemoryJournalDisk.h"

namespace kavex::test::journal_clock_step_test {

using Database::Journal::EventJournal;
using Database::Journal::EventRecord;
using Database::Journal::JournalOptions;

namespace {

// What the main tick gives the journal: the gateway's monotonic clock in
// milliseconds.
uint64_t MainTickMs() { return static_cast<uint64_t>(Gateway::System::MonotonicUs() / 1000); }

struct Rig {
    Rig()
    {
        options.syncMs = 100;
        options.syncEvents = 100000;  // only the time bound syncs
        journal = std::make_unique<EventJournal>(disk, options, nullptr);
    }

    // ms of the main tick, an event every 10 ms; what the disk counted
    // meanwhile: syncs, or (while it refuses) refused writes and syncs.
    uint64_t Run(int ms, bool refusals = false)
    {
        const uint64_t syncs = disk->syncs;
        const uint64_t failures = journal->Counters().writeFailures;
        for (int t = 0; t < ms; t += 10) {
            if (disk->syncs != syncsSeen) {
                syncsSeen = disk->syncs;
                syncsAt.push_back(elapsedMs);
            }
            clock.AdvanceMs(10);
            elapsedMs += 10;
            EventRecord record;
            record.kind = 1;
            record.object = 7;
            record.payloadLength = 4;
            journal->Append(record);
            journal->Flush();
            journal->Tick(MainTickMs());
        }
        return refusals ? journal->Counters().writeFailures - failures : disk->syncs - syncs;
    }

    // The elapsed ms of the ticks after which the disk had synced.
    std::vector<long long> syncsAt;
    std::size_t syncsSeen = 0;
    long long elapsedMs = 0;
    FakeClock clock;
    JournalOptions options;
    std::shared_ptr<MemoryJournalDisk> disk = std::make_shared<MemoryJournalDisk>();
    std::unique_ptr<EventJournal> journal;
};

} // namespace

TEST(JournalClockStep, NoStepChangesTheSyncPace)
{
    for (const ClockStep& step : kClockSteps) {
        for (StepKind kind : kStepKinds) {
            SCOPED_TRACE(StepTrace(step, kind));
            Rig rig;
            rig.Run(500);
            const uint64_t before = rig.Run(2000);
            EXPECT_GE(before, 15u);
            ASSERT_TRUE(StepWallClock(rig.clock, kind, step.us));
            const uint64_t after = rig.Run(2000);
            EXPECT_NEAR(static_cast<double>(after), static_cast<double>(before), before / 10.0);
            // Every sync the time bound's length after the one before, the
            // step's included.
            for (std::size_t i = 1; i < rig.syncsAt.size(); ++i) {
                const long long gap = rig.syncsAt[i] - rig.syncsAt[i - 1];
                EXPECT_GE(gap, 100) << "sync " << i;
                EXPECT_LE(gap, 110) << "sync " << i;
            }
        }
    }
}

TEST(JournalClockStep, NoStepChangesHowOftenARefusingDiskIsTriedAgain)
{
    for (const ClockStep& step : kClockSteps) {
        for (StepKind kind : kStepKinds) {
            SCOPED_TRACE(StepTrace(step, kind));
            Rig rig;
            rig.Run(500);
            rig.disk->full = true;
            rig.Run(1000, true);
            const uint64_t before = rig.Run(5000, true);
            EXPECT_GE(before, 4u);
            ASSERT_TRUE(StepWallClock(rig.clock, kind, step.us));
            const uint64_t after = rig.Run(5000, true);
            EXPECT_NEAR(static_cast<double>(after), static_cast<double>(before), 1.0);
        }
    }
}

} // namespace kavex::test::journal_clock_step_test
