#include "database/journal/EventJournal.h"
#include "database/journal/JournalSyncer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include "support/FaultyJournalFiles.h"
#include "support/LogCapture.h"
#include "support/MemoryJournalDisk.h"
#include "support/TempDir.h"
#include "system/ServiceStateWatch.h"

// The file's names in a namespace of their own: a batched build compiles it
// with the other test files of its executable.
namespace kavex::test::event_journal_test {

using Database::Journal::EventJournal;
using Database::Journal::EventRecord;
using Database::Journal::JournalOptions;
using Database::Journal::JournalSyncer;
using Database::Journal::PosixJournalDisk;
using Database::Journal::RoadMark;
using kavex::test::LogCapture;
using kavex::test::MemoryJournalDisk;

namespace {

// An event whose payload tells its number, so a read-back record can be
// checked byte for byte.
EventRecord Event(uint32_t n)
{
    EventRecord record;
    record.kind = static_cast<uint8_t>(n % 3);
    record.object = n % 17;
    record.identity = 1000 + n % 17;
    record.payloadLength = 18;
    for (std::size_t i = 0; i < record.payloadLength; ++i)
        record.payload[i] = static_cast<uint8_t>(n * 7 + i);
    return record;
}

void ExpectEvent(const EventRecord& got, uint64_t sequence)
{
    const EventRecord want = Event(static_cast<uint32_t>(sequence));
    EXPECT_EQ(got.sequence, sequence);
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.object, want.object);
    EXPECT_EQ(got.identity, want.identity);
    ASSERT_EQ(got.payloadLength, want.payloadLength);
    EXPECT_EQ(got.payload, want.payload) << "sequence " << sequence;
}

std::vector<EventRecord> All(const EventJournal& journal)
{
    std::vector<EventRecord> out;
    journal.Read(0, 1u << 30, out);
    return out;
}

JournalOptions Small()
{
    JournalOptions options;
    options.segmentBytes = 4096;  // a few dozen events a segment: rollovers happen in small bursts
    options.syncMs = 100;
    options.syncEvents = 16;
    return options;
}

} // namespace

// The records' check is CRC32C: the standard's check value, and every length
// and split (eight bytes a step, the rest one by one) as a bit at a time.
TEST(EventJournal, TheCheckIsCrc32c)
{
    EXPECT_EQ(Database::Journal::Crc32c("123456789", 9), 0xE3069283u);
    std::string bytes;
    for (int i = 0; i < 100; ++i)
        bytes.push_back(static_cast<char>(i * 37 + 11));
    const auto bitwise = [](const std::string& data, std::size_t length) {
        uint32_t crc = ~0u;
        for (std::size_t i = 0; i < length; ++i) {
            crc ^= static_cast<unsigned char>(data[i]);
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 1u) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
        }
        return ~crc;
    };
    for (std::size_t length = 0; length <= bytes.size(); ++length) {
        EXPECT_EQ(Database::Journal::Crc32c(bytes.data(), length), bitwise(bytes, length)) << length;
        const std::size_t half = length / 3;
        EXPECT_EQ(Database::Journal::Crc32c(bytes.data() + half, length - half, Database::Journal::Crc32c(bytes.data(), half)),
                  bitwise(bytes, length))
            << length;
    }
}

TEST(EventJournal, EventsAndMarksComeBackAfterAReopen)
{
    auto disk = std::make_shared<MemoryJournalDisk>();
    {
        EventJournal journal(disk, Small(), nullptr);
        const auto a = journal.Road("iec104:centre-a");
        const auto b = journal.Road("iec101:centre-b");
        for (uint32_t n = 1; n <= 200; ++n) {
            EventRecord record = Event(n);
            EXPECT_EQ(journal.Append(record), n);
        }
        for (uint64_t s = 1; s <= 120; ++s)
            journal.Confirm(a, s);
        // Out of order: 3 and 5 before 1, 2 and 4.
        journal.Confirm(b, 3);
        journal.Confirm(b, 5);
        journal.Confirm(b, 1);
        journal.Sync();
    }
    EventJournal journal(disk, Small(), nullptr);
    const auto records = All(journal);
    ASSERT_EQ(records.size(), 200u);
    for (std::size_t i = 0; i < records.size(); ++i)
        ExpectEvent(records[i], i + 1);
    EXPECT_EQ(journal.NextSequence(), 201u);
    EXPECT_EQ(journal.MarkOf(journal.Road("iec104:centre-a")).mark, 121u);
    const RoadMark b = journal.MarkOf(journal.Road("iec101:centre-b"));
    EXPECT_EQ(b.mark, 2u);
    EXPECT_EQ(b.ahead, (std::vector<uint64_t>{3, 5}));
    // A road made now starts at the end: it gets only what comes next.
    EXPECT_EQ(journal.MarkOf(journal.Road("sparkplug")).mark, 201u);
}

// A road that reads one kind confirms each of its events as it comes: its
// mark passes the records of the other kinds between them, whichever kind
// the journal begins with, so nothing waits ahead of the mark and a reopen
// hands the road nothing again.
TEST(EventJournal, AMarkPassesTheKindsItsRoadDoesNotRead)
{
    auto disk = std::make_shared<MemoryJournalDisk>();
    constexpr uint32_t kEvents = 3000;  // more confirmations than a mark record keeps ahead of its mark
    {
        EventJournal journal(disk, JournalOptions{}, nullptr);
        EventJournal::RoadId roads[3];
        for (uint32_t kind = 0; kind < 3; ++kind)
            roads[kind] = journal.Road("page/" + std::to_string(kind), 1u << kind);
        for (uint32_t n = 1; n <= kEvents; ++n) {
            EventRecord record = Event(n);
            const uint64_t sequence = journal.Append(record);
            journal.Confirm(roads[record.kind], sequence);
        }
        for (uint32_t kind = 0; kind < 3; ++kind) {
            const RoadMark mark = journal.MarkOf(roads[kind]);
            uint64_t last = kEvents;  // the road's last event
            while (last % 3 != kind)
                --last;
            EXPECT_GT(mark.mark, last) << kind;
            EXPECT_TRUE(mark.ahead.empty()) << kind << ": " << mark.ahead.size() << " ahead";
            EXPECT_EQ(journal.Unconfirmed(roads[kind]), 0u) << kind;
        }
        journal.Sync();
    }
    EventJournal journal(disk, JournalOptions{}, nullptr);
    for (uint32_t kind = 0; kind < 3; ++kind) {
        const auto road = journal.Road("page/" + std::to_string(kind), 1u << kind);
        EXPECT_TRUE(journal.MarkOf(road).ahead.empty()) << kind;
        EXPECT_EQ(journal.Unconfirmed(road), 0u) << kind;
    }
}

// The power cut, at every write boundary of a small burst: after each write
// or sync the disk is taken as a cut would leave it (only what was synced),
// and as a torn block leaves it (a part of the unsynced bytes), and the
// journal reopened on it must hold a gap-free prefix of what was appended,
// every event synced before the cut, and marks no further than the road
// confirmed; it must then take appends again and keep them over one more
// reopen.
TEST(EventJournal, PowerCutAtEveryWriteBoundaryKeepsAGoodPrefix)
{
    auto disk = std::make_shared<MemoryJournalDisk>();
    struct Boundary {
        MemoryJournalDisk disk;
        uint64_t appended;      // events appended when the cut came
        uint64_t confirmed;     // the road's true mark then
        uint64_t syncedEvents;  // events known synced then
    };
    std::vector<Boundary> boundaries;
    uint64_t appended = 0, confirmed = 1, syncedEvents = 0;
    uint64_t lastSyncs = 0;
    {
        EventJournal journal(disk, Small(), nullptr);
        const auto road = journal.Road("iec104:centre");
        disk->afterWrite = [&] {
            if (disk->syncs != lastSyncs) {
                lastSyncs = disk->syncs;
                syncedEvents = appended;  // a sync writes everything appended and flushed
            }
            boundaries.push_back(Boundary{*disk, appended, confirmed, 0});
            boundaries.back().syncedEvents = syncedEvents;
            boundaries.back().disk.afterWrite = nullptr;
        };
        uint64_t now = 0;
        for (uint32_t n = 1; n <= 150; ++n) {
            EventRecord record = Event(n);
            journal.Append(record);
            ++appended;
            if (n % 5 == 0)
                journal.Flush();  // a road reads: the block goes out
            if (n % 7 == 0 && confirmed + 3 <= appended) {
                for (int i = 0; i < 3; ++i)
                    journal.Confirm(road, confirmed++);
            }
            now += 10;
            journal.Tick(now);
        }
        disk->afterWrite = nullptr;
    }
    ASSERT_GT(boundaries.size(), 40u);

    std::size_t errorsOnCleanCuts = 0, tornChecked = 0;
    for (std::size_t i = 0; i < boundaries.size(); ++i) {
        const Boundary& boundary = boundaries[i];
        std::vector<MemoryJournalDisk> cuts{boundary.disk.PowerCut()};
        const std::size_t unsynced = boundary.disk.Unsynced();
        for (std::size_t keep : {std::size_t(1), std::size_t(23), unsynced / 2, unsynced - 1})
            if (keep > 0 && keep < unsynced)
                cuts.push_back(boundary.disk.Tear(keep));
        for (std::size_t c = 0; c < cuts.size(); ++c) {
            SCOPED_TRACE("boundary " + std::to_string(i) + " cut " + std::to_string(c));
            auto after = std::make_shared<MemoryJournalDisk>(cuts[c]);
            LogCapture log("journal");
            uint64_t next = 0;
            {
                EventJournal journal(after, Small(), nullptr);
                const auto records = All(journal);
                for (std::size_t r = 0; r < records.size(); ++r)
                    ExpectEvent(records[r], r + 1);
                EXPECT_GE(records.size(), boundary.syncedEvents);
                EXPECT_LE(records.size(), boundary.appended);
                const RoadMark mark = journal.MarkOf(journal.Road("iec104:centre"));
                EXPECT_LE(mark.mark, boundary.confirmed) << records.size() << " unsynced " << unsynced << " appended " << boundary.appended;
                EXPECT_LE(mark.mark, records.size() + 1);
                if (c == 0 && log.ContainsFragment("damaged"))
                    ++errorsOnCleanCuts;
                tornChecked += c > 0;
                // It goes on: appends after the damage are kept.
                next = journal.NextSequence();
                EXPECT_EQ(next, records.size() + 1);
                for (int k = 0; k < 3; ++k) {
                    EventRecord record = Event(static_cast<uint32_t>(next + k));
                    journal.Append(record);
                }
                journal.Sync();
            }
            EventJournal again(after, Small(), nullptr);
            const auto records = All(again);
            ASSERT_EQ(records.size(), next + 2);
            for (std::size_t r = 0; r < records.size(); ++r)
                ExpectEvent(records[r], r + 1);
        }
    }
    EXPECT_EQ(errorsOnCleanCuts, 0u) << "a cut after a sync leaves nothing damaged";
    EXPECT_GT(tornChecked, 20u);
}

TEST(EventJournal, ATornTailIsCutAndCountedInOneError)
{
    auto disk = std::make_shared<MemoryJournalDisk>();
    {
        EventJournal journal(disk, Small(), nullptr);
        for (uint32_t n = 1; n <= 10; ++n) {
            EventRecord record = Event(n);
            journal.Append(record);
        }
        journal.Sync();
        for (uint32_t n = 11; n <= 12; ++n) {
            EventRecord record = Event(n);
            journal.Append(record);
        }
        journal.Flush();  // written, not synced
        disk->afterWrite = nullptr;
    }
    // The destructor synced; take the disk back to the torn state by hand:
    // the last record loses its last 5 bytes.
    auto& file = disk->files.begin()->second;
    file.written.resize(file.written.size() - 5);
    LogCapture log("journal");
    EventJournal journal(disk, Small(), nullptr);
    const auto records = All(journal);
    ASSERT_EQ(records.size(), 11u);
    std::size_t errors = 0;
    for (const auto& line : log.Lines())
        errors += line.level == "ERROR";
    EXPECT_EQ(errors, 1u);
    // The torn record's 37 bytes held at most one event: its count is not
    // known, and the line says so.
    EXPECT_TRUE(log.ContainsFragment("Event journal damaged: 37 byte(s) of 1 segment(s) set aside in damaged/, 0 "
                                     "event(s) lost and an unknown number more (in the last 37 byte(s) read"))
        << log.WarningsAndErrors();
    EXPECT_EQ(journal.Counters().damagedBytes, 37u);
    ASSERT_EQ(disk->aside.size(), 1u);
    EXPECT_EQ(disk->aside[0].second.size(), 37u);
    // Cut from the segment: the next start finds nothing damaged.
    LogCapture again("journal");
    EventJournal reopened(disk, Small(), nullptr);
    EXPECT_EQ(All(reopened).size(), 11u);
    EXPECT_EQ(again.WarningsAndErrors(), "");
}

// A bit flipped in the middle of an older segment: the records before it are
// kept, the rest of that segment is cut and its events counted as lost, and
// the later segments are read on.
TEST(EventJournal, ABitFlipEndsItsSegmentAndTheLaterSegmentsAreKept)
{
    auto disk = std::make_shared<MemoryJournalDisk>();
    {
        EventJournal journal(disk, Small(), nullptr);
        for (uint32_t n = 1; n <= 300; ++n) {
            EventRecord record = Event(n);
            journal.Append(record);
            journal.Flush();
        }
    }
    ASSERT_GE(disk->files.size(), 3u);
    auto& first = disk->files.begin()->second;
    first.written[42 * 10 + 30] ^= 0x10;  // inside the 11th record (42 bytes each)
    LogCapture log("journal");
    EventJournal journal(disk, Small(), nullptr);
    const auto records = All(journal);
    ASSERT_FALSE(records.empty());
    for (std::size_t r = 0; r < 10; ++r)
        ExpectEvent(records[r], r + 1);
    EXPECT_GT(records[10].sequence, 11u);  // the first of the next segment
    // Every record kept is intact and in order; the gap is the cut part.
    for (std::size_t r = 10; r < records.size(); ++r)
        ExpectEvent(records[r], records[r].sequence);
    EXPECT_EQ(records.back().sequence, 300u);
    const uint64_t lost = 300 - records.size();
    EXPECT_TRUE(log.ContainsFragment(std::to_string(lost) + " event(s) lost")) << lost;
}

// A full disk: the events are served from memory, one WARN starts the
// burst, the disk is tried again once a second (not at every block), no
// empty segment is left behind, and when the disk takes blocks again the
// events held in memory only are written after all: a reopen finds every
// one of them. Its failing and its writing again are each reported once as
// a change of what the gateway serves (a pair's side counts its faults
// from it).
TEST(EventJournal, AFullDiskServesFromMemoryAndWritesTheEventsOnceItCan)
{
    auto disk = std::make_shared<MemoryJournalDisk>();
    LogCapture log("journal");
    EventJournal journal(disk, Small(), nullptr);
    const auto road = journal.Road("iec104:centre");
    for (uint32_t n = 1; n <= 5; ++n) {
        EventRecord record = Event(n);
        journal.Append(record);
    }
    journal.Sync();
    const auto filesBefore = disk->files.size();
    const uint64_t changesBefore = Gateway::System::ServiceStateChanges();
    disk->full = true;
    uint64_t now = 0;
    for (uint32_t n = 6; n <= 40; ++n) {
        EventRecord record = Event(n);
        journal.Append(record);
        journal.Flush();
        now += 100;
        journal.Tick(now);  // 3.5 s: tried again 3 times after the first refusal
    }
    // Served from memory all the same, one WARN for the burst.
    EXPECT_EQ(All(journal).size(), 40u);
    EXPECT_TRUE(journal.DiskFailing());
    EXPECT_EQ(journal.Counters().memoryOnlyEvents, 35u);
    journal.Confirm(road, 1);
    EXPECT_EQ(journal.Counters().writeFailures, 4u);
    EXPECT_EQ(disk->files.size(), filesBefore) << "a refused block leaves no file behind";
    std::size_t warns = 0;
    for (const auto& line : log.Lines())
        warns += line.level == "WARN";
    EXPECT_EQ(warns, 1u) << log.WarningsAndErrors();
    EXPECT_EQ(Gateway::System::ServiceStateChanges() - changesBefore, 1u) << "the disk began to fail";
    disk->full = false;
    for (uint32_t n = 41; n <= 45; ++n) {
        EventRecord record = Event(n);
        journal.Append(record);
    }
    journal.Flush();
    EXPECT_TRUE(journal.DiskFailing()) << "tried again only when due";
    journal.Tick(now + 1000);
    EXPECT_FALSE(journal.DiskFailing());
    EXPECT_EQ(Gateway::System::ServiceStateChanges() - changesBefore, 2u) << "the disk writes again";
    EXPECT_EQ(journal.Counters().memoryOnlyEvents, 0u);
    EXPECT_TRUE(log.ContainsFragment(
        "Event journal writes again after 4 refused write(s) or sync(s): 40 event(s) held in memory only meanwhile "
        "are written now"))
        << log.WarningsAndErrors();
    journal.Sync();
    for (const auto& [name, file] : disk->files)
        EXPECT_FALSE(file.written.empty()) << name;
    // Read back whole: nothing was lost.
    LogCapture after("journal");
    EventJournal reopened(disk, Small(), nullptr);
    const auto records = All(reopened);
    ASSERT_EQ(records.size(), 45u);
    for (std::size_t r = 0; r < records.size(); ++r)
        ExpectEvent(records[r], r + 1);
    EXPECT_EQ(after.WarningsAndErrors(), "");
    EXPECT_EQ(reopened.MarkOf(reopened.Road("iec104:centre")).mark, 2u);
}

TEST(EventJournal, AFullJournalDropsTheOldestAndTellsTheRoadsThatLostThem)
{
    auto disk = std::make_shared<MemoryJournalDisk>();
    JournalOptions options = Small();
    options.capacityEvents = 200;
    LogCapture log("journal");
    EventJournal journal(disk, options, nullptr);
    const auto slow = journal.Road("iec104:slow");
    const auto quick = journal.Road("iec104:quick");
    for (uint32_t n = 1; n <= 1000; ++n) {
        EventRecord record = Event(n);
        journal.Append(record);
        journal.Flush();
        journal.Confirm(quick, n);
    }
    const auto records = All(journal);
    EXPECT_GE(records.size(), 200u);
    EXPECT_LT(records.size(), 200u + 100u);  // a segment's worth at most above the capacity
    EXPECT_EQ(records.back().sequence, 1000u);
    const RoadMark lagging = journal.MarkOf(slow);
    EXPECT_EQ(lagging.mark, records.front().sequence);
    EXPECT_EQ(lagging.dropped, records.front().sequence - 1);
    EXPECT_EQ(journal.MarkOf(quick).dropped, 0u);
    EXPECT_EQ(journal.Counters().droppedEvents, records.front().sequence - 1);
    EXPECT_TRUE(log.ContainsFragment("Event journal full:"));
    // Marks survive the deletion of the segments that held them.
    journal.Sync();
    EventJournal reopened(disk, options, nullptr);
    EXPECT_EQ(reopened.MarkOf(reopened.Road("iec104:slow")).dropped, lagging.dropped);
    EXPECT_EQ(reopened.MarkOf(reopened.Road("iec104:quick")).mark, 1001u);
}

// A road no centre has ever served (a slave whose centre never connected)
// keeps only its newest events, counting the older ones as its losses with
// one INFO line and no "full" WARN, also after a reopen; a road a centre
// has taken from or confirmed on once keeps its whole backlog, also after
// a reopen, however long the centre stays away.
TEST(EventJournal, ARoadNoCentreHasServedKeepsOnlyItsNewestEvents)
{
    enum class Served { Never, TookAnEvent, ConfirmedAnEvent };
    for (const Served served : {Served::Never, Served::TookAnEvent, Served::ConfirmedAnEvent}) {
        SCOPED_TRACE(static_cast<int>(served));
        auto disk = std::make_shared<MemoryJournalDisk>();
        LogCapture log("journal");
        constexpr uint64_t kKeep = 40;
        uint64_t appended = 0;  // events of kind 0, the road's kind
        auto burst = [&](EventJournal& journal, uint32_t from, uint32_t to) {
            for (uint32_t n = from; n <= to; ++n) {
                EventRecord record = Event(n);
                journal.Append(record);
                journal.Flush();
                appended += record.kind == 0 ? 1 : 0;
            }
        };
        auto expectKept = [&](EventJournal& journal, EventJournal::RoadId road, bool whole) {
            const RoadMark mark = journal.MarkOf(road);
            const uint64_t held = journal.Unconfirmed(road);
            EXPECT_EQ(held + mark.dropped, appended - (served == Served::ConfirmedAnEvent ? 1 : 0));
            if (whole) {
                EXPECT_EQ(mark.dropped, 0u);
            } else {
                EXPECT_GE(held, kKeep);
                EXPECT_LE(held, kKeep + 16);
                // The newest are kept: everything from the mark on.
                uint64_t fromMark = 0;
                for (uint64_t s = mark.mark; s < journal.NextSequence(); ++s)
                    fromMark += s % 3 == 0 ? 1 : 0;
                EXPECT_EQ(held, fromMark);
            }
        };
        {
            EventJournal journal(disk, Small(), nullptr);
            const auto road = journal.Road("iec101:usb/DI", 1u);
            journal.KeepWhileIdle(road, kKeep);
            burst(journal, 1, 3);
            if (served == Served::TookAnEvent)
                journal.Serve(road);
            if (served == Served::ConfirmedAnEvent)
                journal.Confirm(road, 3);
            burst(journal, 4, 900);
            expectKept(journal, road, served != Served::Never);
            journal.Sync();
        }
        EventJournal journal(disk, Small(), nullptr);
        const auto road = journal.Road("iec101:usb/DI", 1u);
        EXPECT_EQ(journal.MarkOf(road).served, served != Served::Never);
        journal.KeepWhileIdle(road, kKeep);
        burst(journal, 901, 1500);
        expectKept(journal, road, served != Served::Never);
        EXPECT_FALSE(log.ContainsFragment("Event journal full:"));
        EXPECT_EQ(log.ContainsFragment("Event journal: no centre has taken an event of iec101:usb/DI yet: it keeps its "
                                       "newest 40 event(s)"),
                  served == Served::Never);
    }
}

// A standby's journal moves no mark on its own: its marks are the active's,
// which trims a road no centre has served by its own count. A standby that
// trimmed too would, when it takes over, have passed events the active's
// centre had not confirmed. Once it stops following, the bound acts again.
TEST(EventJournal, AFollowingJournalMovesNoMarkOnItsOwn)
{
    constexpr uint64_t kKeep = 40;
    EventJournal standby(std::make_shared<MemoryJournalDisk>(), Small(), nullptr);
    const auto road = standby.Road("iec104:centre/DI", 1u);
    standby.KeepWhileIdle(road, kKeep);
    standby.SetFollowing(true);
    // The active's mark, sent once: its centre has confirmed nothing since.
    RoadMark sent;
    sent.road = "iec104:centre/DI";
    sent.mark = 1;
    standby.SetMark(sent);
    uint32_t n = 1;
    for (; n <= 600; ++n) {
        EventRecord record = Event(n);
        record.sequence = n;
        ASSERT_TRUE(standby.AppendReplica(record));
    }
    EXPECT_EQ(standby.MarkOf(road).mark, 1u);
    EXPECT_EQ(standby.MarkOf(road).dropped, 0u);
    EXPECT_EQ(standby.Unconfirmed(road), 200u);
    // Active now, and no centre has served the road: its newest only.
    standby.SetFollowing(false);
    for (; n <= 700; ++n) {
        EventRecord record = Event(n);
        standby.Append(record);
    }
    EXPECT_GE(standby.Unconfirmed(road), kKeep);
    EXPECT_LE(standby.Unconfirmed(road), kKeep + 16);
}

// The active sends its marks ahead of its records, so a standby whose
// partner stopped between the two (killed or frozen just after the standby
// came back and its journal began anew) holds marks past its own end. When
// it takes over, its own new records take those sequences: each road starts
// at the journal's end, never past it, and every record the side takes from
// then on is the centre's. A mark within what the standby holds stays.
TEST(EventJournal, AMarkThePartnerSetPastThisJournalsEndComesBackToItWhenTheSideActs)
{
    struct Case {
        const char* name;
        uint32_t own;                   // the side's own records from its earlier stint
        bool emptied;                   // the partner's journal started this one anew
        uint64_t from, held;            // the partner's records that came: how many, from
        uint64_t mark;                  // the partner's mark of the road
        std::vector<uint64_t> ahead;    // and its confirmations ahead of it
        uint64_t wantMark;              // the road's mark once the side acts
        std::vector<uint64_t> wantAhead;
    };
    const Case cases[] = {
        {"started anew, the marks came and no record", 30, true, 1, 0, 371, {375, 380}, 1, {}},
        {"started anew, part of the backlog came", 30, true, 1, 50, 371, {375, 380}, 51, {}},
        {"joined empty, part of the backlog came", 0, false, 301, 50, 371, {}, 351, {}},
        {"the mark within the part that came", 30, true, 1, 50, 31, {40, 60, 70}, 31, {40}},
        {"the whole backlog came", 30, true, 1, 400, 371, {375, 380}, 371, {375, 380}},
    };
    constexpr uint64_t kOwn = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log("journal");
        auto disk = std::make_shared<MemoryJournalDisk>();
        EventJournal journal(disk, Small(), nullptr);
        const auto road = journal.Road("iec104:centre");
        // The side's own records from before (its earlier stint).
        for (uint32_t n = 1; n <= c.own; ++n) {
            EventRecord r = Event(n);
            ASSERT_EQ(journal.Append(r), n);
        }
        journal.SetFollowing(true);
        journal.PartnerActs();
        if (c.emptied)
            journal.Clear();
        RoadMark sent;
        sent.road = "iec104:centre";
        sent.mark = c.mark;
        sent.ahead = c.ahead;
        sent.served = true;
        journal.SetMark(sent);
        for (uint64_t s = c.from; s < c.from + c.held; ++s) {
            EventRecord r = Event(static_cast<uint32_t>(s));
            r.sequence = s;
            ASSERT_TRUE(journal.AppendReplica(r)) << s;
        }
        const uint64_t end = journal.NextSequence();
        const uint64_t wantMark = c.wantMark;
        // Still following, the mark stays as the partner set it: its records
        // may yet come.
        EXPECT_EQ(journal.MarkOf(road).mark, c.mark);

        journal.SetFollowing(false);
        EXPECT_EQ(journal.MarkOf(road).mark, wantMark);
        EXPECT_EQ(journal.MarkOf(road).ahead, c.wantAhead);
        EXPECT_EQ(log.ContainsFragment("past this journal's end"), wantMark != c.mark || c.wantAhead != c.ahead)
            << ::testing::PrintToString(log.Messages());
        const uint64_t before = journal.Unconfirmed(road);
        EXPECT_EQ(before, end - wantMark - c.wantAhead.size());
        for (uint64_t i = 0; i < kOwn; ++i) {
            EventRecord r = Event(static_cast<uint32_t>(end + i));
            ASSERT_EQ(journal.Append(r), end + i);
        }
        // Every record the side took once it acts is still to send.
        EXPECT_EQ(journal.Unconfirmed(road), before + kOwn);
        for (uint64_t s = end; s < end + kOwn; ++s)
            EXPECT_FALSE(journal.Confirmed(road, s)) << s;
        // And so after a restart.
        journal.Flush();
        EventJournal reopened(disk, Small(), nullptr);
        const auto again = reopened.Road("iec104:centre");
        EXPECT_EQ(reopened.MarkOf(again).mark, wantMark);
        EXPECT_EQ(reopened.Unconfirmed(again), before + kOwn);
    }
}

// A journal that starts at the active's sequence (joined empty, or emptied
// to be taken again from the active) never held the events before it: a
// restart reads it back whole with no damage and nothing counted lost.
TEST(EventJournal, AJournalStartedAtTheActivesSequenceReadsBackWithNoLoss)
{
    struct Case {
        const char* name;
        uint32_t own;   // the side's own records before
        bool emptied;   // emptied to be taken again from the active
    };
    const Case cases[] = {
        {"joined empty", 0, false},
        {"emptied after records of its own", 30, true},
        {"emptied while empty", 0, true},
    };
    constexpr uint64_t kFrom = 49, kCount = 140;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto disk = std::make_shared<MemoryJournalDisk>();
        {
            EventJournal journal(disk, Small(), nullptr);
            journal.Road("iec104:centre");
            for (uint32_t n = 1; n <= c.own; ++n) {
                EventRecord r = Event(n);
                ASSERT_EQ(journal.Append(r), n);
            }
            journal.SetFollowing(true);
            if (c.emptied)
                journal.Clear();
            for (uint64_t s = kFrom; s < kFrom + kCount; ++s) {
                EventRecord r = Event(static_cast<uint32_t>(s));
                r.sequence = s;
                ASSERT_TRUE(journal.AppendReplica(r)) << s;
            }
            journal.Flush();
        }
        LogCapture log("journal");
        EventJournal reopened(disk, Small(), nullptr);
        reopened.Road("iec104:centre");
        EXPECT_FALSE(log.ContainsFragment("damaged")) << ::testing::PrintToString(log.Messages());
        EXPECT_EQ(reopened.Counters().lostEvents, 0u);
        const std::vector<EventRecord> back = All(reopened);
        ASSERT_EQ(back.size(), kCount);
        for (std::size_t i = 0; i < back.size(); ++i)
            ExpectEvent(back[i], kFrom + i);
        EXPECT_EQ(reopened.NextSequence(), kFrom + kCount);
    }
}

// A side that stops acting while no other side acts (its lease lapsed, the
// partner standby) still takes the answers its masters had asked for: its
// journal, following meanwhile, keeps them aside and appends them when the
// side acts again. Once another side's journal has spoken (its record, its
// marks, a start anew from it, or its report that it acts), what it took is
// not the pair's: dropped, and nothing more is kept until it follows anew.
TEST(EventJournal, OwnAppendsWhileFollowingAreKeptOnlyWhereNoOtherSideActed)
{
    struct Case {
        const char* name;
        std::function<void(EventJournal&)> partner;  // null: the partner stays silent
        std::vector<uint64_t> held;                  // the sequences held in the end
    };
    const Case cases[] = {
        {"no other side acted", nullptr, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"the partner's record",
         [](EventJournal& j) {
             EventRecord r = Event(6);
             r.sequence = 6;
             ASSERT_TRUE(j.AppendReplica(r));
         },
         {1, 2, 3, 4, 5, 6}},
        {"the partner's marks",
         [](EventJournal& j) {
             RoadMark m;
             m.road = "iec104:centre/DI";
             m.mark = 3;
             j.SetMark(m);
         },
         {1, 2, 3, 4, 5}},
        {"emptied to take the partner's", [](EventJournal& j) { j.Clear(); }, {}},
        {"the partner reports that it acts", [](EventJournal& j) { j.PartnerActs(); }, {1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventJournal journal(std::make_shared<MemoryJournalDisk>(), Small(), nullptr);
        journal.Road("iec104:centre/DI", 1u);
        uint32_t n = 1;
        for (; n <= 5; ++n) {
            EventRecord r = Event(n);
            ASSERT_EQ(journal.Append(r), n);
        }
        journal.SetFollowing(true);
        for (uint32_t i = 0; i < 2; ++i, ++n) {
            EventRecord r = Event(n);
            EXPECT_EQ(journal.Append(r), 0u) << "nothing appended while following";
        }
        if (c.partner)
            c.partner(journal);
        EventRecord late = Event(n);
        EXPECT_EQ(journal.Append(late), 0u);
        journal.SetFollowing(false);
        std::vector<uint64_t> held;
        for (const EventRecord& r : All(journal)) {
            held.push_back(r.sequence);
            ExpectEvent(r, r.sequence);
        }
        EXPECT_EQ(held, c.held);
    }
    // At most kMaxHeldOwn are kept aside (a side that follows long with a
    // silent partner).
    EventJournal journal(std::make_shared<MemoryJournalDisk>(), Small(), nullptr);
    journal.SetFollowing(true);
    for (uint32_t n = 1; n <= EventJournal::kMaxHeldOwn + 10; ++n) {
        EventRecord r = Event(n);
        journal.Append(r);
    }
    journal.SetFollowing(false);
    EXPECT_EQ(journal.NextSequence(), EventJournal::kMaxHeldOwn + 1);
}

// A side that comes back (restarted with its journal, or after its lease
// lapsed) holding records its partner never got, and that heard the partner
// act meanwhile, sends none of them when it acts again before the partner's
// journal reached its own: the partner's centres have newer values. Every
// road starts at the journal's end, with one WARN; the records stay, and
// so do the moved marks across a restart. Once the partner's journal has
// spoken (a record, its marks, a start anew), in whichever order with its
// report, the journals were compared and the marks are left as they are.
TEST(EventJournal, OwnRecordsAreNotSentAfterThePartnerActedUnlessTheJournalsWereCompared)
{
    struct Case {
        const char* name;
        std::function<void(EventJournal&)> partner;  // while this side follows
        uint64_t markDi, markAi;                     // the roads' marks when it acts again
        bool passed;                                 // its own records are not sent
    };
    auto acts = [](EventJournal& j) { j.PartnerActs(); };
    auto record = [](EventJournal& j) {
        EventRecord r = Event(31);
        r.sequence = 31;
        ASSERT_TRUE(j.AppendReplica(r));
    };
    auto marks = [](EventJournal& j) {
        RoadMark m;
        m.road = "iec104:centre/DI";
        m.mark = 24;
        j.SetMark(m);
    };
    const Case cases[] = {
        {"the partner acted, its journal never came", acts, 31, 31, true},
        {"the partner acted, then its record came", [&](EventJournal& j) { acts(j); record(j); }, 12, 13, false},
        {"its record came, then its report that it acts", [&](EventJournal& j) { record(j); acts(j); }, 12, 13, false},
        {"the partner acted, then its marks came", [&](EventJournal& j) { acts(j); marks(j); }, 24, 13, false},
        {"the partner acted, then its journal started this one anew",
         [&](EventJournal& j) { acts(j); j.Clear(); }, 1, 1, false},
        {"the partner never acted", nullptr, 12, 13, false},
        {"the partner acted while this side followed before, and its journal came then", nullptr, 12, 13, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log("journal");
        auto disk = std::make_shared<MemoryJournalDisk>();
        EventJournal journal(disk, Small(), nullptr);
        const auto di = journal.Road("iec104:centre/DI", 1u);
        const auto ai = journal.Road("iec104:centre/AI", 2u);
        for (uint32_t n = 1; n <= 30; ++n) {
            EventRecord r = Event(n);
            ASSERT_EQ(journal.Append(r), n);
        }
        // The centre confirmed up to 10 of one road (its mark passes 11, a
        // kind it does not read), up to 12 and 16 of the other.
        for (uint64_t s = 1; s <= 10; ++s)
            journal.Confirm(di, s);
        for (uint64_t s = 1; s <= 12; ++s)
            journal.Confirm(ai, s);
        journal.Confirm(ai, 16);
        if (std::string(c.name).find("followed before") != std::string::npos) {
            journal.SetFollowing(true);
            acts(journal);
            EventRecord r = Event(31);
            r.sequence = 31;
            ASSERT_TRUE(journal.AppendReplica(r));
            journal.SetFollowing(false);
            ASSERT_EQ(journal.MarkOf(di).mark, 12u);
            // Acting, then following again: the partner is heard no more.
        }
        journal.SetFollowing(true);
        if (c.partner)
            c.partner(journal);
        journal.SetFollowing(false);
        EXPECT_EQ(journal.MarkOf(di).mark, c.markDi);
        EXPECT_EQ(journal.MarkOf(ai).mark, c.markAi);
        if (c.passed) {
            EXPECT_EQ(journal.Unconfirmed(di), 0u);
            EXPECT_EQ(journal.Unconfirmed(ai), 0u);
            EXPECT_TRUE(journal.MarkOf(ai).ahead.empty());
            // Those the roads had not confirmed: 12, 15 .. 30 of one, 13,
            // 19 .. 28 of the other.
            EXPECT_TRUE(log.Contains("Event journal: 12 record(s) from sequence 12 are not sent: this side took them "
                                     "before its partner acted, and its journal was not compared with the "
                                     "partner's since; every road starts at 31"))
                << ::testing::PrintToString(log.Messages());
            // The records stay.
            EXPECT_EQ(All(journal).size(), 30u);
        } else {
            EXPECT_FALSE(log.ContainsFragment("are not sent")) << ::testing::PrintToString(log.Messages());
        }
        // Restarted: the marks as they were left.
        journal.Flush();
        EventJournal reopened(disk, Small(), nullptr);
        EXPECT_EQ(reopened.MarkOf(reopened.Road("iec104:centre/DI", 1u)).mark, c.markDi);
        EXPECT_EQ(reopened.MarkOf(reopened.Road("iec104:centre/AI", 2u)).mark, c.markAi);
    }
}

TEST(EventJournal, TheSyncPolicyBoundsTheUnsyncedEventsAndTime)
{
    auto disk = std::make_shared<MemoryJournalDisk>();
    JournalOptions options = Small();
    options.syncMs = 100;
    options.syncEvents = 50;
    EventJournal journal(disk, options, nullptr);
    uint64_t now = 1000;
    EventRecord record = Event(1);
    journal.Append(record);
    journal.Tick(now);
    EXPECT_EQ(disk->syncs, 0u);
    journal.Tick(now + 99);
    EXPECT_EQ(disk->syncs, 0u);
    journal.Tick(now + 100);
    EXPECT_EQ(disk->syncs, 1u);
    EXPECT_EQ(disk->Unsynced(), 0u);
    // 50 unsynced events force a sync at once, whatever the time.
    for (uint32_t n = 2; n <= 51; ++n) {
        EventRecord r = Event(n);
        journal.Append(r);
        journal.Flush();
    }
    EXPECT_EQ(disk->syncs, 2u);
    EXPECT_EQ(disk->Unsynced(), 0u);
}

// The gateway's main tick sleeps until something is due, up to a second.
// The journal tells it when its sync policy needs a Tick, so the power-cut
// bound holds as syncMs after the block was written, not after whichever
// tick happened to come next: a block written between two ticks (a step
// run because bytes came, a standby's replicas) and one written in a Tick.
TEST(EventJournal, ATickThatRunsOnlyWhenDueSyncsWithinSyncMsOfTheBlock)
{
    struct Case {
        const char* name;
        bool inTick;       // the block is written by a Tick's flush, else by FlushAppends between ticks
        uint64_t writeAt;  // ms after the last tick
    };
    const Case cases[] = {
        {"written between ticks, just after one", false, 1},
        {"written between ticks, late in the sleep", false, 900},
        {"written by a tick's own flush, late in the sleep", true, 900},
    };
    const uint64_t heartbeat = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto disk = std::make_shared<MemoryJournalDisk>();
        JournalOptions options = Small();
        options.syncMs = 500;
        options.syncEvents = 1000;
        EventJournal journal(disk, options, nullptr);
        // The tick's schedule: the next heartbeat, or earlier when told.
        uint64_t now = 10000;
        std::optional<uint64_t> due;
        journal.SetSyncWake([&](uint64_t inMs) {
            if (!due || now + inMs < *due)
                due = now + inMs;
        });
        journal.Tick(now);
        uint64_t lastTick = now;
        EventRecord record = Event(1);
        now = lastTick + c.writeAt;
        journal.Append(record);
        if (c.inTick) {
            // A pass at this moment (the tick woken for something else).
            due.reset();
            journal.Tick(now);
            lastTick = now;
        } else {
            journal.FlushAppends();
        }
        const uint64_t written = now;
        // Run the ticks as the main tick does: at what was asked for since
        // the last pass, or a heartbeat after it.
        uint64_t syncedAt = 0;
        for (int pass = 0; pass < 10 && syncedAt == 0; ++pass) {
            const uint64_t next = due && *due < lastTick + heartbeat ? std::max(*due, lastTick) : lastTick + heartbeat;
            due.reset();
            now = std::max(next, now);
            journal.Tick(now);
            lastTick = now;
            if (disk->syncs > 0)
                syncedAt = now;
        }
        ASSERT_NE(syncedAt, 0u) << "no sync in ten passes";
        EXPECT_LE(syncedAt - written, options.syncMs) << "written at " << written << ", synced at " << syncedAt;
    }
}

// A disk whose syncs wait at a gate while it is shut, as a loaded disk keeps
// an fsync for hundreds of milliseconds.
class GatedDisk : public MemoryJournalDisk {
public:
    // Appends wait at the gate too (else only syncs).
    bool gateAppends = false;
    bool Append(const std::string& name, const void* data, std::size_t length) override
    {
        if (gateAppends)
            pass();
        return MemoryJournalDisk::Append(name, data, length);
    }
    bool Sync(const std::string& name) override
    {
        pass();
        return MemoryJournalDisk::Sync(name);
    }
    void Shut() { std::lock_guard<std::mutex> hold(m_gateLock); m_open = false; }
    void Open()
    {
        std::lock_guard<std::mutex> hold(m_gateLock);
        m_open = true;
        m_changed.notify_all();
    }
    // Waits until a call stands at the gate.
    bool AwaitSyncWaiting()
    {
        std::unique_lock<std::mutex> hold(m_gateLock);
        return m_changed.wait_for(hold, std::chrono::seconds(10), [this] { return m_waiting > 0; });
    }

private:
    // Waits while the gate is shut, at most 10 s (a test that fails ends).
    void pass()
    {
        std::unique_lock<std::mutex> hold(m_gateLock);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait_for(hold, std::chrono::seconds(10), [this] { return m_open; });
        --m_waiting;
    }

    std::mutex m_gateLock;
    std::condition_variable m_changed;
    bool m_open = true;
    int m_waiting = 0;
};

// An fsync that takes long holds up only its caller: the database appends,
// roads read and confirm, and a standby takes its partner's records while
// the medium catches up. (With the journal's lock held across the fsync,
// each of these waited for it: a loaded disk held a standby's appends for
// seconds.) With a syncer, the sync is not even the caller's.
TEST(EventJournal, AppendsReadsAndConfirmationsGoOnWhileTheDiskSyncs)
{
    auto disk = std::make_shared<GatedDisk>();
    JournalOptions options = Small();
    options.syncEvents = 1000;
    auto journal = std::make_shared<EventJournal>(disk, options, nullptr);
    const auto road = journal->Road("iec104:centre");
    for (uint32_t n = 1; n <= 5; ++n) {
        EventRecord record = Event(n);
        journal->Append(record);
    }
    disk->Shut();
    std::thread ticker([&] {
        journal->Tick(1000);
        journal->Tick(1100);  // the time bound: this one syncs
    });
    ASSERT_TRUE(disk->AwaitSyncWaiting());
    auto work = std::async(std::launch::async, [&] {
        for (uint32_t n = 6; n <= 60; ++n) {  // within the segment: a new one syncs the old first
            EventRecord record = Event(n);
            journal->Append(record);
            journal->Flush();
        }
        for (uint64_t s = 1; s <= 10; ++s)
            journal->Confirm(road, s);
        return All(*journal).size();
    });
    const bool done = work.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    disk->Open();
    ticker.join();
    EXPECT_TRUE(done) << "appends waited for the sync";
    EXPECT_EQ(work.get(), 60u);
    EXPECT_EQ(journal->MarkOf(road).mark, 11u);

    // With the syncer, the caller of Tick (the gateway's main tick) does not
    // wait for the medium at all: the sync is the syncer's.
    for (uint32_t n = 61; n <= 70; ++n) {
        EventRecord record = Event(n);
        journal->Append(record);
    }
    {
        JournalSyncer syncer(journal);
        disk->Shut();
        auto tick = std::async(std::launch::async, [&] {
            journal->Tick(2000);
            journal->Tick(2100);
        });
        const bool returned = tick.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        EXPECT_TRUE(disk->AwaitSyncWaiting());
        disk->Open();
        tick.get();
        EXPECT_TRUE(returned) << "the tick waited for the sync";
        for (int i = 0; i < 5000 && disk->Unsynced() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(journal->HasUnwritten());
    EXPECT_EQ(disk->Unsynced(), 0u);
    journal.reset();
    EventJournal reopened(std::make_shared<MemoryJournalDisk>(disk->PowerCut()), options, nullptr);
    const auto back = All(reopened);
    ASSERT_EQ(back.size(), 70u);
    for (const EventRecord& record : back)
        ExpectEvent(record, record.sequence);
}

// A new segment begins while the medium holds up the old one's sync (its
// fdatasync, or its write before it): the stores that fill the new segments,
// a road's read and confirmations and the main tick go on without waiting
// for the medium, and no byte of a new segment reaches its file before the
// segment ahead of it is synced to its end. Once the medium lets go, the
// folder holds everything: a reopen reads every event back in order, with
// the road's mark.
TEST(EventJournal, ANewSegmentBeginsWithoutWaitingForTheOldOnesSync)
{
    using Files = kavex::test::FaultyJournalFiles;
    struct Case {
        const char* what;
        Files::Kind held;
    };
    const Case cases[] = {{"its fdatasync held", Files::kFdatasync}, {"its write held", Files::kPwrite}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log("test.journal.segments");
        const auto logger = log4cxx::Logger::getLogger("test.journal.segments");
        kavex::test::TempDir tmp;
        const std::string dir = tmp / "journal";
        auto files = std::make_shared<Files>();
        JournalOptions options = Small();
        // No sync by the policy: the sync held is the one a new segment
        // asks for, of the segment before it.
        options.syncMs = 1000000;
        options.syncEvents = 1000000;
        auto journal = std::make_shared<EventJournal>(std::make_shared<PosixJournalDisk>(dir, files), options, logger);
        auto syncer = std::make_unique<JournalSyncer>(journal);
        const auto road = journal->Road("iec104:centre");
        uint32_t n = 0;
        const auto store = [&](uint32_t count) {
            for (; count > 0; --count) {
                EventRecord record = Event(++n);
                journal->Append(record);
                journal->FlushAppends();
            }
        };
        store(10);
        journal->Sync();

        files->Hold(c.held);
        // A few dozen events a segment: the burst begins a new one, and once
        // the syncer's call for the old one is held, several more.
        auto work = std::async(std::launch::async, [&] {
            while (n < 200 && files->Held() == 0) {
                store(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            store(310 - n);
            std::vector<EventRecord> read;
            journal->Read(journal->MarkOf(road).mark, 1000, read);
            for (const EventRecord& record : read)
                journal->Confirm(road, record.sequence);
            journal->Tick(1);
            return read.size();
        });
        const bool returned = work.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        const bool held = files->Held() > 0;
        files->Release();
        EXPECT_TRUE(held) << "no " << Files::Name(c.held) << " came to be held";
        EXPECT_TRUE(returned) << "a store, read or confirmation waited for the medium";
        EXPECT_EQ(work.get(), 310u);
        journal->Sync();
        syncer.reset();
        journal.reset();
        // Each segment file written only behind the one before it.
        std::set<std::string> segments;
        for (const Files::Call& call : files->Trace())
            if (call.kind == Files::kPwrite && std::filesystem::path(call.file).extension() == ".kvj")
                segments.insert(call.file);
        EXPECT_GE(segments.size(), 4u);
        for (auto it = segments.begin(); it != segments.end() && std::next(it) != segments.end(); ++it)
            EXPECT_TRUE(files->SyncedBeforeWritten(*it, *std::next(it)))
                << *std::next(it) << " was written before " << *it << " was synced to its end";

        EventJournal reopened(std::make_shared<PosixJournalDisk>(dir), options, logger);
        const auto back = All(reopened);
        ASSERT_EQ(back.size(), 310u);
        for (std::size_t i = 0; i < back.size(); ++i)
            ExpectEvent(back[i], i + 1);
        EXPECT_EQ(reopened.MarkOf(reopened.Road("iec104:centre")).mark, 311u);
        for (const auto& line : log.Lines())
            EXPECT_TRUE(line.level != "WARN" && line.level != "ERROR") << line.level << " " << line.message;
    }
}

// A store may hold the journal's lock while the disk holds it up (an
// append the ring has no room for, a new segment's sync, a reservation of
// blocks). What the pair's heartbeat asks of the journal answers at once
// meanwhile: where the journal ends (the next sequence and its newest
// record), the replication's reads ("busy"), the serve limit, and the
// partner's report that it acts, which takes effect once the store is
// through (the own appends kept aside while following are dropped).
TEST(EventJournal, WhatThePairAsksAnswersAtOnceWhileAStoreWaitsForTheDisk)
{
    auto disk = std::make_shared<GatedDisk>();
    disk->gateAppends = true;
    EventJournal journal(disk, Small(), nullptr);
    const auto road = journal.Road("iec104:centre");
    for (uint32_t n = 1; n <= 3; ++n) {
        EventRecord record = Event(n);
        journal.Append(record);
    }
    journal.Flush();

    // An active's store.
    disk->Shut();
    std::atomic<bool> stored{false};
    std::thread store([&] {
        EventRecord record = Event(4);
        journal.Append(record);
        journal.FlushAppends();
        stored = true;
    });
    ASSERT_TRUE(disk->AwaitSyncWaiting());
    const EventJournal::End end = journal.Tail();
    EXPECT_EQ(end.next, 5u);
    EXPECT_EQ(journal.NextSequence(), 5u);
    EXPECT_TRUE(end.held);
    std::vector<EventRecord> read;
    std::size_t taken = 0;
    EXPECT_FALSE(journal.TryReadWhole(1, 10, read, taken));
    std::vector<RoadMark> marks;
    EXPECT_FALSE(journal.TryMarks(marks));
    journal.SetServeLimit(3);
    EXPECT_FALSE(stored.load()) << "a call waited for the store";
    disk->Open();
    store.join();
    ExpectEvent(end.newest, 4);
    EXPECT_EQ(journal.ServeEnd(), 3u);
    ASSERT_TRUE(journal.TryReadWhole(1, 10, read, taken));
    EXPECT_EQ(taken, 4u);
    ASSERT_TRUE(journal.TryMarks(marks));
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].road, "iec104:centre");

    // A standby's: its road served, the mark written at once.
    journal.SetFollowing(true);
    EventRecord own = Event(5);
    EXPECT_EQ(journal.Append(own), 0u) << "kept aside while following";
    disk->Shut();
    stored = false;
    std::thread serve([&] {
        journal.Serve(road);
        stored = true;
    });
    ASSERT_TRUE(disk->AwaitSyncWaiting());
    journal.PartnerActs();
    EXPECT_EQ(journal.Tail().next, 5u);
    EXPECT_FALSE(stored.load()) << "a call waited for the store";
    disk->Open();
    serve.join();
    journal.SetFollowing(false);
    EXPECT_EQ(journal.NextSequence(), 5u) << "the own append kept aside was not dropped: the partner acted";
}

TEST(EventJournal, AStandbyTakesTheActivesRecordsAndMarksThroughTheHooks)
{
    auto activeDisk = std::make_shared<MemoryJournalDisk>();
    auto standbyDisk = std::make_shared<MemoryJournalDisk>();
    EventJournal active(activeDisk, Small(), nullptr);
    EventJournal standby(standbyDisk, Small(), nullptr);
    std::vector<EventRecord> shipped;
    std::vector<RoadMark> marks;
    active.SetAppendHook([&](const EventRecord& r) { shipped.push_back(r); });
    active.SetMarkHook([&](const RoadMark& m) { marks.push_back(m); });
    const auto road = active.Road("iec104:centre");
    for (uint32_t n = 1; n <= 30; ++n) {
        EventRecord record = Event(n);
        active.Append(record);
    }
    active.Confirm(road, 2);
    active.Confirm(road, 1);
    // The standby's own journal was empty: it starts at the active's sequence.
    for (const auto& r : shipped)
        EXPECT_TRUE(standby.AppendReplica(r));
    for (const auto& m : marks)
        standby.SetMark(m);
    EventRecord stray = Event(99);
    stray.sequence = 99;
    EXPECT_FALSE(standby.AppendReplica(stray));
    EXPECT_EQ(standby.NextSequence(), 31u);
    EXPECT_EQ(standby.MarkOf(standby.Road("iec104:centre")).mark, 3u);
    standby.Sync();
    EventJournal reopened(standbyDisk, Small(), nullptr);
    EXPECT_EQ(All(reopened).size(), 30u);
    EXPECT_EQ(reopened.MarkOf(reopened.Road("iec104:centre")).mark, 3u);
}

TEST(EventJournal, ThePosixDiskKeepsTheJournalInItsDirectory)
{
    kavex::test::TempDir tmp;
    const std::string directory = tmp / "journal";
    {
        EventJournal journal(std::make_shared<PosixJournalDisk>(directory), Small(), nullptr);
        const auto road = journal.Road("iec104:centre");
        for (uint32_t n = 1; n <= 500; ++n) {
            EventRecord record = Event(n);
            journal.Append(record);
            if (n % 10 == 0)
                journal.Flush();
        }
        for (uint64_t s = 1; s <= 250; ++s)
            journal.Confirm(road, s);
    }
    EventJournal journal(std::make_shared<PosixJournalDisk>(directory), Small(), nullptr);
    const auto records = All(journal);
    ASSERT_EQ(records.size(), 500u);
    for (std::size_t r = 0; r < records.size(); ++r)
        ExpectEvent(records[r], r + 1);
    EXPECT_EQ(journal.MarkOf(journal.Road("iec104:centre")).mark, 251u);
}

// A backlog confirmed one event at a time (a flush after each, as a road's
// read makes one) writes a mark per confirmation: those marks stay within a
// segment's size, so the journal's bytes follow its events, and a reopen
// finds every road's mark where it was (nothing handed out again, nothing
// passed over).
TEST(EventJournal, ConfirmingABacklogOneByOneDoesNotGrowTheJournal)
{
    constexpr uint32_t kEvents = 50000;
    JournalOptions options;
    options.segmentBytes = 16u << 10;
    options.syncEvents = 1000;
    auto disk = std::make_shared<MemoryJournalDisk>();
    std::vector<RoadMark> before;
    {
        EventJournal journal(disk, options, nullptr);
        const auto all = journal.Road("iec104:centre-a");
        const auto digital = journal.Road("iec101:centre-b/DI", 1u);  // kind 0 only
        const auto idle = journal.Road("sparkplug/AI", 2u);           // confirms nothing
        for (uint32_t n = 1; n <= kEvents; ++n) {
            EventRecord record = Event(n);
            journal.Append(record);
        }
        journal.Flush();
        const uint64_t eventBytes = journal.Counters().bytes;
        // The events' own bytes and, beside them, marks within about two
        // segments (the last events' segment filled up with marks, and one
        // holding marks only).
        const uint64_t bound = eventBytes + 3 * options.segmentBytes;
        uint64_t highest = 0;
        for (uint64_t s = 1; s <= kEvents; ++s) {
            journal.Confirm(all, s);
            // centre-b confirms its kind up to 40,000, and 45,003 ahead.
            if (Event(static_cast<uint32_t>(s)).kind == 0 && (s <= 40000 || s == 45003))
                journal.Confirm(digital, s);
            journal.Flush();
            highest = std::max(highest, journal.Counters().bytes);
        }
        journal.Sync();
        EXPECT_LE(highest, bound) << "events' bytes " << eventBytes;
        EXPECT_EQ(journal.MarkOf(all).mark, kEvents + 1u);
        EXPECT_EQ(journal.MarkOf(idle).mark, 1u);  // event 1 is of its kind
        EXPECT_EQ(journal.Counters().events, kEvents);
        before = journal.Marks();
    }
    // A reopen, and a power cut after the last sync, both find every mark as
    // it stood and every event still held.
    for (auto reopenedDisk : {disk, std::make_shared<MemoryJournalDisk>(disk->PowerCut())}) {
        EventJournal journal(reopenedDisk, options, nullptr);
        EXPECT_EQ(journal.NextSequence(), kEvents + 1u);
        EXPECT_EQ(journal.Counters().events, kEvents);
        for (const RoadMark& want : before) {
            const RoadMark got = journal.MarkOf(journal.Road(want.road));
            EXPECT_EQ(got.mark, want.mark) << want.road;
            EXPECT_EQ(got.ahead, want.ahead) << want.road;
            EXPECT_EQ(got.dropped, want.dropped) << want.road;
        }
    }
    const auto b = std::find_if(before.begin(), before.end(),
                                [](const RoadMark& m) { return m.road == "iec101:centre-b/DI"; });
    ASSERT_NE(b, before.end());
    EXPECT_EQ(b->mark, 40002u);  // 40,002 is kind 0 and unconfirmed
    EXPECT_EQ(b->ahead, (std::vector<uint64_t>{45003}));
}

// The same on the real file layer: the segment of marks is replaced in its
// folder (no temporary file stays) and read back.
TEST(EventJournal, ThePosixDiskReplacesASegmentOfMarksOnly)
{
    TempDir dir;
    const std::string directory = dir.Path() + "/journal";
    JournalOptions options = Small();
    RoadMark before;
    {
        EventJournal journal(std::make_shared<PosixJournalDisk>(directory), options, nullptr);
        const auto road = journal.Road("iec104:centre-a");
        for (uint32_t n = 1; n <= 2000; ++n) {
            EventRecord record = Event(n);
            journal.Append(record);
        }
        journal.Flush();
        const uint64_t eventBytes = journal.Counters().bytes;
        for (uint64_t s = 1; s <= 1990; ++s) {
            journal.Confirm(road, s);
            journal.Flush();
            EXPECT_LE(journal.Counters().bytes, eventBytes + 3 * options.segmentBytes) << s;
        }
        journal.Sync();
        before = journal.MarkOf(road);
        EXPECT_EQ(before.mark, 1991u);
    }
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        if (entry.path().filename() != PosixJournalDisk::kRingName) {
            EXPECT_EQ(entry.path().extension(), ".kvj") << entry.path();
        }
    }
    EventJournal journal(std::make_shared<PosixJournalDisk>(directory), options, nullptr);
    EXPECT_EQ(journal.MarkOf(journal.Road("iec104:centre-a")).mark, before.mark);
    EXPECT_EQ(All(journal).size(), 2000u);
}

} // namespace kavex::test::event_journal_test
