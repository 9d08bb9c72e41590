// The database with the event journal: a road (a centre's buffer) reads its
// input events from the journal, and a database built again on the journal
// left by a killed one delivers what the road had not confirmed.
#include "database/engine/CDatabaseEngine.h"
#include "database/engine/JournalRoads.h"

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "database/journal/EventJournal.h"
#include "setup/model/CSetupObjectBase.h"
#include "setup/model/CSetupObjects.h"
#include "support/FaultyJournalFiles.h"
#include "support/MemoryJournalDisk.h"
#include "support/TempDir.h"

// The file's names in a namespace of their own: a batched build compiles it
// with the other test files of its executable.
namespace kavex::test::journal_roads_test {

using Database::Journal::EventJournal;
using Database::Journal::EventRecord;
using Database::Journal::JournalOptions;
using kavex::test::MemoryJournalDisk;
using kavex::test::TestLogOwner;

namespace {

namespace pt = boost::posix_time;
using DI = CDatabaseEngine::SDigitalInput;
using AI = CDatabaseEngine::SAnalogInput;

// Digital inputs at the given addresses, and two analog inputs (500, 501).
std::unique_ptr<CSetupObjects> Plant(const std::vector<uint32_t>& addresses)
{
    auto objects = std::make_unique<CSetupObjects>();
    for (uint32_t address : addresses) {
        auto di = std::make_unique<CSetupObjectDigitalInput>(false, false, 0, 0, 0, false, 0, 0);
        di->setObjectAddress(address);
        objects->addObject(std::move(di));
    }
    for (uint32_t address : {500u, 501u}) {
        auto ai = std::make_unique<CSetupObjectAnalogInput>(0.0f, 0.0f, 0.0f, false, 0, 0.0f, 0.0f, 0.0f);
        ai->setObjectAddress(address);
        objects->addObject(std::move(ai));
    }
    return objects;
}

const pt::ptime kStart(boost::gregorian::date(2026, 3, 1), pt::hours(8));

// Event n: object n % objects, alternating its state, stamped n ms after 08:00.
DI Change(uint32_t n, uint32_t objects)
{
    DI r;
    r.value = (n / objects) % 2 == 0 ? 2 : 1;
    r.time = kStart + pt::milliseconds(n);
    r.substituted = n % 5 == 0;
    return r;
}

struct Got {
    int index;
    uint8_t value;
    pt::ptime time;
    bool substituted;
};

// One gateway life: the plant's database on the journal's disk.
struct Life {
    Life(std::shared_ptr<Database::Journal::JournalDisk> disk, const std::vector<uint32_t>& addresses)
        : setup(Plant(addresses)), db(*setup), field(true, "journal.field.db")
    {
        journal = std::make_shared<EventJournal>(disk, JournalOptions(), nullptr);
        restored = db.AttachJournal(journal);
        local = db.registerNewEventBuffer();
        centre = db.registerNewEventBuffer();
        db.setJournalRoad(centre, "iec104:centre", 3);
    }
    void Store(uint32_t n, uint32_t objects)
    {
        DI r = Change(n, objects);
        db.addDigitalInput(n % objects, r, true, field.logger);
    }
    std::vector<Got> Read(std::size_t max)
    {
        std::vector<Got> got;
        DI out;
        for (int i; got.size() < max && (i = db.readDigitalInput(centre, out)) >= 0;)
            got.push_back(Got{i, out.value, out.time, out.substituted});
        return got;
    }

    std::unique_ptr<CSetupObjects> setup;
    CDatabaseEngine db;
    TestLogOwner field;
    std::shared_ptr<EventJournal> journal;
    CDatabaseEngine::RestoredImage restored;
    uint32_t local = 0, centre = 0;
};

// The disk as a kill -9 leaves it: what was written stays (the OS has it);
// nothing the destructor would still write.
std::shared_ptr<MemoryJournalDisk> Killed(const MemoryJournalDisk& disk)
{
    auto copy = std::make_shared<MemoryJournalDisk>(disk);
    copy->afterWrite = nullptr;
    return copy;
}

} // namespace

TEST(JournalRoads, AfterAKillTheRoadGetsEveryEventItHadNotConfirmedInOrderOnce)
{
    const std::vector<uint32_t> addresses{10, 11, 12, 13};
    auto disk = std::make_shared<MemoryJournalDisk>();
    std::shared_ptr<MemoryJournalDisk> afterKill;
    {
        Life life(disk, addresses);
        // A centre has served the road before (a road never served keeps
        // only the tables' history until one does).
        life.journal->Serve(life.journal->Road("iec104:centre/DI"));
        // 400 changes of 4 objects: 100 per object, far beyond a history's depth.
        for (uint32_t n = 0; n < 400; ++n)
            life.Store(n, 4);
        const auto sent = life.Read(150);
        ASSERT_EQ(sent.size(), 150u);
        for (uint32_t n = 0; n < 150; ++n) {
            EXPECT_EQ(sent[n].index, int(n % 4));
            EXPECT_EQ(sent[n].time, Change(n, 4).time);
        }
        // The centre confirmed the first 120; 30 were sent and not confirmed.
        for (uint32_t n = 0; n < 120; ++n)
            life.db.ackDigitalInput(sent[n].index, life.centre);
        life.db.journalTick(1);  // the main tick writes the moved marks
        afterKill = Killed(*disk);
    }
    Life life(afterKill, addresses);
    const auto got = life.Read(1000);
    ASSERT_EQ(got.size(), 280u) << "the 30 sent and not confirmed, and the 250 never sent";
    for (uint32_t k = 0; k < got.size(); ++k) {
        const uint32_t n = 120 + k;
        const DI want = Change(n, 4);
        EXPECT_EQ(got[k].index, int(n % 4)) << n;
        EXPECT_EQ(got[k].value, want.value) << n;
        EXPECT_EQ(got[k].time, want.time) << n;
        EXPECT_EQ(got[k].substituted, want.substituted) << n;
    }
    // The image until the field answers: the newest values, not topical.
    EXPECT_EQ(life.restored.objects, 4u);
    DI current;
    life.db.getDigitalInputValue(3, current);
    EXPECT_EQ(current.value, Change(399, 4).value);
    EXPECT_TRUE(current.notTopical);
    EXPECT_EQ(current.time, Change(399, 4).time);
}

// A road no centre had served keeps only its newest events (the tables'
// depth, 80 here), until a centre takes one. A centre that took the first
// events and confirmed none of them yet (a 104 centre confirms every w-th
// frame) while the field went on: killed before the next tick, the next life
// must still find the road served, and deliver every event from the first
// it had not confirmed. Found idle, it would keep only the newest 80, and
// the centre would miss the events between the ones it got and those.
TEST(JournalRoads, AKillRightAfterTheFirstReadKeepsTheRoadServedAndItsWholeBacklog)
{
    const std::vector<uint32_t> addresses{10, 11, 12, 13};
    auto disk = std::make_shared<MemoryJournalDisk>();
    std::shared_ptr<MemoryJournalDisk> afterKill;
    {
        Life life(disk, addresses);
        for (uint32_t n = 0; n < 30; ++n)
            life.Store(n, 4);
        life.db.journalTick(1);
        // A frame of the first two events, taken by the link, not confirmed.
        const auto sent = life.Read(2);
        ASSERT_EQ(sent.size(), 2u);
        for (const Got& g : sent)
            EXPECT_NE(life.db.handOverInput(0, static_cast<uint32_t>(g.index), life.centre), 0u);
        for (uint32_t n = 30; n < 230; ++n)
            life.Store(n, 4);
        afterKill = Killed(*disk);
    }
    Life life(afterKill, addresses);
    const auto got = life.Read(1000);
    ASSERT_EQ(got.size(), 230u) << "the two sent and not confirmed, and the 228 never sent";
    for (uint32_t n = 0; n < got.size(); ++n)
        EXPECT_EQ(got[n].time, Change(n, 4).time) << n;
    EXPECT_EQ(life.db.getEventBufferCounts(life.centre).backlog, 230u);
    EXPECT_EQ(life.db.getEventBufferCounts(life.centre).lost, 0u);
}

TEST(JournalRoads, ALostPeerGetsItsUnconfirmedReadsAgainOldestFirst)
{
    auto disk = std::make_shared<MemoryJournalDisk>();
    Life life(disk, {10, 11, 12});
    for (uint32_t n = 0; n < 30; ++n)
        life.Store(n, 3);
    auto first = life.Read(12);
    // Confirmed out of the journal's order: object 1's first, then 0's.
    life.db.ackDigitalInput(1, life.centre);
    life.db.ackDigitalInput(0, life.centre);
    life.db.releasePendingReads(life.centre);
    const auto again = life.Read(100);
    ASSERT_EQ(again.size(), 28u);
    EXPECT_EQ(again[0].time, Change(2, 3).time);
    for (std::size_t k = 1; k < again.size(); ++k)
        EXPECT_EQ(again[k].time, Change(uint32_t(k + 2), 3).time);
    for (const Got& g : again)
        life.db.ackDigitalInput(static_cast<uint32_t>(g.index), life.centre);
    EXPECT_EQ(life.db.getEventBufferCounts(life.centre).backlog, 0u);
}

// A frame the link dropped (a 101 reply never confirmed, a 104 connection's
// frames dropped) gives its events back: the road reads them again in this
// run, oldest first, before the events after them, and none twice.
TEST(JournalRoads, EventsOfADroppedFrameAreReadAgainInThisRun)
{
    auto disk = std::make_shared<MemoryJournalDisk>();
    Life life(disk, {10, 11, 12});
    for (uint32_t n = 0; n < 9; ++n)
        life.Store(n, 3);
    // The first frame carries three events and is confirmed; the second
    // carries the next three and is dropped.
    for (int frame = 0; frame < 2; ++frame) {
        const auto sent = life.Read(3);
        ASSERT_EQ(sent.size(), 3u);
        std::vector<uint64_t> sequences;
        for (const Got& g : sent)
            sequences.push_back(life.db.handOverInput(0, static_cast<uint32_t>(g.index), life.centre));
        if (frame == 0)
            life.db.confirmInputSequences(0, sequences.data(), sequences.size(), life.centre);
        else
            for (const Got& g : sent)
                life.db.returnInput(0, static_cast<uint32_t>(g.index), life.centre);
    }
    const auto again = life.Read(100);
    ASSERT_EQ(again.size(), 6u) << "the dropped frame's three events, then the three after them";
    for (std::size_t k = 0; k < again.size(); ++k)
        EXPECT_EQ(again[k].time, Change(uint32_t(k + 3), 3).time) << k;
    for (const Got& g : again)
        life.db.ackDigitalInput(static_cast<uint32_t>(g.index), life.centre);
    EXPECT_EQ(life.db.getEventBufferCounts(life.centre).backlog, 0u);
}

// A frame dropped while an older one with events of the same objects still
// waits for the centre's confirmation (a station that holds back its next
// frame at a stop): the dropped frame's own events are read again, and the
// older frame's confirmation confirms its own, also after a restart.
TEST(JournalRoads, ADroppedFrameReturnsItsOwnEventsNotOlderOnesOfItsObjects)
{
    auto disk = std::make_shared<MemoryJournalDisk>();
    std::vector<uint64_t> older;
    {
        Life life(disk, {10, 11, 12});
        for (uint32_t n = 0; n < 9; ++n)
            life.Store(n, 3);
        std::vector<uint64_t> newer;
        for (auto* frame : {&older, &newer})
            for (const Got& g : life.Read(3))
                frame->push_back(life.db.handOverInput(0, static_cast<uint32_t>(g.index), life.centre));
        for (std::size_t k = 0; k < newer.size(); ++k)
            life.db.returnInput(0, static_cast<uint32_t>(k), life.centre, newer[k]);
        life.db.confirmInputSequences(0, older.data(), older.size(), life.centre);
        const auto again = life.Read(100);
        ASSERT_EQ(again.size(), 6u) << "the dropped frame's three events, then the three after them";
        for (std::size_t k = 0; k < again.size(); ++k)
            EXPECT_EQ(again[k].time, Change(uint32_t(k + 3), 3).time) << k;
    }
    Life next(disk, {10, 11, 12});
    const auto after = next.Read(100);
    ASSERT_EQ(after.size(), 6u) << "what the centre confirmed stays confirmed";
    EXPECT_EQ(after.front().time, Change(3, 3).time);
}

// A centre that took a digital input's event serves the whole road: its
// analog inputs, which had not changed while it was there, keep every
// change while it is away, not only the newest few a road nobody serves
// keeps; nothing counts as lost and no overflow is reported.
TEST(JournalRoads, ACentreThatTookOneKindKeepsTheWholeBacklogOfEveryKind)
{
    auto disk = std::make_shared<MemoryJournalDisk>();
    Life life(disk, {10, 11});
    life.Store(0, 2);
    const auto first = life.Read(1);
    ASSERT_EQ(first.size(), 1u);
    life.db.ackDigitalInput(static_cast<uint32_t>(first[0].index), life.centre);
    // Away: 60 changes of the two analog inputs (a road nobody serves keeps
    // about 5 per analog input, at least 16).
    for (uint32_t n = 0; n < 60; ++n) {
        AI r;
        r.value = static_cast<float>(n);
        r.time = kStart + pt::milliseconds(n);
        life.db.addAnalogInput(n % 2, r, true, life.field.logger);
    }
    EXPECT_EQ(life.db.getEventBufferLost(life.centre), 0u);
    AI out;
    std::vector<float> got;
    while (life.db.readAnalogInput(life.centre, out) >= 0)
        got.push_back(out.value);
    ASSERT_EQ(got.size(), 60u);
    for (uint32_t n = 0; n < 60; ++n)
        EXPECT_EQ(got[n], static_cast<float>(n)) << n;
}

// A road reads every input kind through the journal, so the tables keep no
// read state of its: the road still gets every event in order and the
// table buffer beside it its history as before; once the journal is taken
// away the road's buffer reads the tables again, from then on.
TEST(JournalRoads, ARoadKeepsNoReadStateInTheTablesAndReadsThemAgainWithoutAJournal)
{
    auto disk = std::make_shared<MemoryJournalDisk>();
    Life life(disk, {10, 11, 12});
    for (uint32_t n = 0; n < 30; ++n)
        life.Store(n, 3);
    const auto got = life.Read(100);
    ASSERT_EQ(got.size(), 30u);
    for (uint32_t n = 0; n < 30; ++n)
        EXPECT_EQ(got[n].time, Change(n, 3).time) << n;
    std::size_t local = 0;
    DI out;
    for (int i; local < 1000 && (i = life.db.readDigitalInput(life.local, out)) >= 0; ++local)
        life.db.ackDigitalInput(static_cast<uint32_t>(i), life.local);
    EXPECT_EQ(local, 30u);
    AI analog;
    EXPECT_LT(life.db.readAnalogInput(life.centre, analog), 0);

    life.db.AttachJournal(nullptr);
    EXPECT_LT(life.db.readDigitalInput(life.centre, out), 0);
    life.Store(30, 3);
    ASSERT_EQ(life.db.readDigitalInput(life.centre, out), 0);
    EXPECT_EQ(out.time, Change(30, 3).time);
    life.db.ackDigitalInput(0, life.centre);
    EXPECT_LT(life.db.readDigitalInput(life.centre, out), 0);
}

// A reader that confirms what one step sent confirms the sequences together,
// in any order: each one it had taken over leaves the road once (a sequence
// it never took, or one already confirmed, changes nothing), the others stay
// for a later confirmation or a release, and the moved marks reach the disk
// in one write, not one a sequence. After a kill the road gets exactly the
// events it had not confirmed.
TEST(JournalRoads, SequencesConfirmedTogetherLeaveTheRoadOnceWithOneWriteOfTheMarks)
{
    const std::vector<uint32_t> addresses{10, 11, 12, 13};
    auto disk = std::make_shared<MemoryJournalDisk>();
    std::shared_ptr<MemoryJournalDisk> afterKill;
    {
        Life life(disk, addresses);
        life.journal->Serve(life.journal->Road("iec104:centre/DI"));
        for (uint32_t n = 0; n < 12; ++n)
            life.Store(n, 4);
        life.db.journalTick(1);
        std::vector<uint64_t> sequences;
        for (const Got& g : life.Read(10))
            sequences.push_back(life.db.handOverInput(0, static_cast<uint32_t>(g.index), life.centre));
        ASSERT_EQ(sequences.size(), 10u);
        // The last eight of the ten, newest first, one of them twice, and a
        // sequence never handed over: the first two stay taken over.
        std::vector<uint64_t> step(sequences.rbegin(), sequences.rend() - 2);
        step.push_back(sequences[5]);
        step.push_back(sequences.back() + 1000);
        const std::size_t writes = disk->appends;
        life.db.confirmInputSequences(0, step.data(), step.size(), life.centre);
        EXPECT_EQ(disk->appends, writes + 1) << "the step's marks in one write";
        EXPECT_EQ(life.db.getEventBufferCounts(life.centre).backlog, 4u) << "two taken over, two never read";
        life.db.confirmInputSequences(0, step.data(), step.size(), life.centre);
        EXPECT_EQ(disk->appends, writes + 1) << "nothing moved: nothing written";
        life.db.confirmInputSequences(0, sequences.data(), 1, life.centre);
        EXPECT_EQ(life.db.getEventBufferCounts(life.centre).backlog, 3u);
        afterKill = Killed(*disk);
    }
    Life life(afterKill, addresses);
    const auto got = life.Read(100);
    ASSERT_EQ(got.size(), 3u) << "the one taken over and not confirmed, and the two never read";
    for (uint32_t k = 0; k < got.size(); ++k)
        EXPECT_EQ(got[k].time, Change(std::vector<uint32_t>{1, 10, 11}[k], 4).time) << k;
}

namespace {

// The mark records of that road written to the disk so far (not synced
// too), walking each file's records.
std::size_t MarkRecords(const MemoryJournalDisk& disk, const std::string& road)
{
    std::size_t marks = 0;
    for (const auto& [name, file] : disk.files) {
        const std::string& b = file.written;
        for (std::size_t at = 0; at + 24 <= b.size();) {
            const std::size_t size = static_cast<uint8_t>(b[at + 4]) | static_cast<uint8_t>(b[at + 5]) << 8;
            if (size < 24 || at + size > b.size())
                break;
            if (b[at + 6] == 2 && at + 25 <= b.size() && b.compare(at + 25, road.size(), road) == 0 &&
                static_cast<uint8_t>(b[at + 24]) == road.size())
                ++marks;
            at += size;
        }
    }
    return marks;
}

} // namespace

// A store hands its event to the OS at once, but not the marks moved since
// the last tick: those go out with the tick, one record per road, however
// many confirmations came between. A kill before that tick delivers again
// the events confirmed since the last one, each once and in order; after
// it, nothing.
TEST(JournalRoads, MarksMovedBetweenTwoTicksGoOutWithTheTickNotWithEachStore)
{
    const std::vector<uint32_t> addresses{10, 11, 12, 13};
    auto disk = std::make_shared<MemoryJournalDisk>();
    std::shared_ptr<MemoryJournalDisk> beforeTick, afterTick;
    {
        Life life(disk, addresses);
        for (uint32_t n = 0; n < 2; ++n)
            life.Store(n, 4);
        for (const Got& g : life.Read(10))
            life.db.ackDigitalInput(static_cast<uint32_t>(g.index), life.centre);
        life.db.journalTick(2);
        const std::size_t marks = MarkRecords(*disk, "iec104:centre/DI");
        const std::size_t appends = disk->appends;
        for (uint32_t n = 2; n < 6; ++n) {
            life.Store(n, 4);
            const auto got = life.Read(10);
            ASSERT_EQ(got.size(), 1u) << n;
            life.db.ackDigitalInput(static_cast<uint32_t>(got[0].index), life.centre);
        }
        EXPECT_EQ(disk->appends, appends + 4) << "each store reaches the OS before it returns";
        EXPECT_EQ(MarkRecords(*disk, "iec104:centre/DI"), marks) << "no store carries a mark";
        beforeTick = Killed(*disk);
        life.db.journalTick(4);
        EXPECT_EQ(MarkRecords(*disk, "iec104:centre/DI"), marks + 1) << "the tick writes the four as one";
        afterTick = Killed(*disk);
    }
    {
        Life life(beforeTick, addresses);
        const auto got = life.Read(100);
        ASSERT_EQ(got.size(), 4u) << "the events confirmed since the last tick come again";
        for (uint32_t k = 0; k < got.size(); ++k)
            EXPECT_EQ(got[k].time, Change(2 + k, 4).time) << k;
    }
    Life life(afterTick, addresses);
    EXPECT_EQ(life.Read(100).size(), 0u) << "every confirmation the tick wrote holds";
}

// The road reads digital inputs only: the analog events between never hold
// its mark back, so a restart delivers nothing it confirmed.
TEST(JournalRoads, KindsTheRoadDoesNotReadNeverHoldItsMarkBack)
{
    auto disk = std::make_shared<MemoryJournalDisk>();
    std::shared_ptr<MemoryJournalDisk> afterKill;
    {
        Life life(disk, {10, 11});
        life.db.setJournalRoad(life.local, "iec101:di-only", 1);
        for (uint32_t n = 0; n < 20; ++n) {
            life.Store(n, 2);
            AI a;
            a.value = float(n);
            life.db.addAnalogInput(n % 2, a, true, life.field.logger);
        }
        DI out;
        for (int i; (i = life.db.readDigitalInput(life.local, out)) >= 0;)
            life.db.ackDigitalInput(static_cast<uint32_t>(i), life.local);
        EXPECT_EQ(life.db.getEventBufferCounts(life.local).backlog, 0u);
        life.db.journalTick(1);
        afterKill = Killed(*disk);
    }
    Life life(afterKill, {10, 11});
    life.db.setJournalRoad(life.local, "iec101:di-only", 1);
    DI out;
    EXPECT_LT(life.db.readDigitalInput(life.local, out), 0);
    AI analog;
    EXPECT_LT(life.db.readAnalogInput(life.local, analog), 0);
}

// A record finds its object by the index it was stored under while the
// object there still has its identity, else by its identity alone: the
// lowest and highest identities, one between two others that no object has,
// an identity two objects share (neither takes the other's events, but a
// record stored under one of them still finds it there), a kind without
// objects or out of range, and identities set again.
TEST(JournalRoads, ARecordFindsItsObjectByIndexThenByIdentityAtTheEdges)
{
    Database::JournalRoads roads(
        std::make_shared<EventJournal>(std::make_shared<MemoryJournalDisk>(), JournalOptions(), nullptr));
    roads.SetIdentities(Database::JournalRoads::DigitalInput, {7, 5, 9, 5, 0, 0xFFFFFFFFu, 8});
    struct Case {
        uint8_t kind;
        uint32_t object, identity;
        int expected;
    };
    const Case cases[] = {
        {0, 0, 7, 0},           {0, 3, 7, 0},   {0, 100, 7, 0},          {0, 2, 9, 2},  {0, 6, 9, 2},
        {0, 4, 0, 4},           {0, 0, 0, 4},   {0, 0, 0xFFFFFFFFu, 5},  {0, 5, 0xFFFFFFFFu, 5},
        {0, 0, 8, 6},           {0, 0, 6, -1},  {0, 0, 1, -1},           {0, 6, 0xFFFFFFFEu, -1},
        {0, 1, 5, 1},           {0, 3, 5, 3},   {0, 0, 5, -1},           {0, 100, 5, -1},
        {1, 0, 7, -1},          {2, 0, 7, -1},  {3, 0, 7, -1},
    };
    for (const Case& c : cases) {
        Database::Journal::EventRecord record;
        record.kind = c.kind;
        record.object = c.object;
        record.identity = c.identity;
        EXPECT_EQ(roads.Resolve(record), c.expected) << int(c.kind) << " " << c.object << " " << c.identity;
    }
    roads.SetIdentities(Database::JournalRoads::DigitalInput, {5, 3});
    Database::Journal::EventRecord record;
    for (const auto& [object, identity, expected] :
         {std::tuple{4u, 5u, 0}, std::tuple{4u, 3u, 1}, std::tuple{4u, 7u, -1}, std::tuple{4u, 9u, -1}}) {
        record.object = object;
        record.identity = identity;
        EXPECT_EQ(roads.Resolve(record), expected) << object << " " << identity;
    }
}

// The plant changed between stop and start: object 11 went, 13 came, 12
// moved to another index. The events of 10 and 12 are kept (12's at its new
// index), 11's are dropped and counted.
TEST(JournalRoads, AChangedPlantKeepsTheEventsOfObjectsThatKeptTheirIdentity)
{
    auto disk = std::make_shared<MemoryJournalDisk>();
    std::shared_ptr<MemoryJournalDisk> afterKill;
    {
        Life life(disk, {10, 11, 12});
        for (uint32_t n = 0; n < 9; ++n)
            life.Store(n, 3);
        // Killed right after the stores: no road read, no tick.
        afterKill = Killed(*disk);
    }
    Life life(afterKill, {12, 10, 13});
    EXPECT_EQ(life.restored.objectsGone, 3u);
    const auto got = life.Read(100);
    ASSERT_EQ(got.size(), 6u);
    for (std::size_t k = 0; k < got.size(); ++k) {
        const uint32_t n = static_cast<uint32_t>(k / 2 * 3 + (k % 2 == 0 ? 0 : 2));  // objects 10 and 12 of each round
        EXPECT_EQ(got[k].time, Change(n, 3).time);
        EXPECT_EQ(got[k].index, n % 3 == 0 ? 1 : 0);
    }
    DI moved;
    life.db.getDigitalInputValue(0, moved);  // 12, now at index 0
    EXPECT_EQ(moved.time, Change(8, 3).time);
    DI fresh;
    life.db.getDigitalInputValue(2, fresh);  // 13: nothing restored
    EXPECT_TRUE(fresh.time.is_not_a_date_time());
}

// Killed in the middle of a step that changes several objects: each object's
// restored value is its own newest one in the journal.
TEST(JournalRoads, EachObjectIsRestoredToItsOwnNewestValue)
{
    auto disk = std::make_shared<MemoryJournalDisk>();
    std::shared_ptr<MemoryJournalDisk> afterKill;
    {
        Life life(disk, {10, 11, 12, 13});
        for (uint32_t n = 0; n < 8; ++n)
            life.Store(n, 4);
        life.Store(8, 4);  // object 0 only of the third round
        afterKill = Killed(*disk);
    }
    Life life(afterKill, {10, 11, 12, 13});
    const uint8_t want[4] = {Change(8, 4).value, Change(5, 4).value, Change(6, 4).value, Change(7, 4).value};
    for (uint32_t i = 0; i < 4; ++i) {
        DI current;
        life.db.getDigitalInputValue(i, current);
        EXPECT_EQ(current.value, want[i]) << i;
        EXPECT_EQ(current.time, Change(i == 0 ? 8 : 4 + i, 4).time) << i;
    }
}

// An event without a time tag is kept without one: after a restart the road
// gets it again without a time (a 101/104 centre gets the type without time
// tag, as the first time), never stamped with the time it is sent again.
TEST(JournalRoads, AnEventWithoutATimeTagComesBackWithoutOne)
{
    auto disk = std::make_shared<MemoryJournalDisk>();
    std::shared_ptr<MemoryJournalDisk> afterKill;
    {
        Life life(disk, {10, 11});
        for (uint32_t n = 0; n < 4; ++n) {
            DI r = Change(n, 2);
            r.time = pt::ptime(boost::date_time::not_a_date_time);
            life.db.addDigitalInput(n % 2, r, true, life.field.logger);
        }
        afterKill = Killed(*disk);
    }
    Life life(afterKill, {10, 11});
    const auto got = life.Read(100);
    ASSERT_EQ(got.size(), 4u);
    for (uint32_t n = 0; n < 4; ++n) {
        EXPECT_EQ(got[n].value, Change(n, 2).value) << n;
        EXPECT_TRUE(got[n].time.is_not_a_date_time()) << n;
    }
    DI current;
    life.db.getDigitalInputValue(1, current);
    EXPECT_FALSE(current.hasTime());
    EXPECT_TRUE(current.notTopical);
}

// One field value stored into the objects of merged links: a kill between
// two of them keeps none of the value (the restarted gateway stores it
// again into all), and one after the last keeps all of it; never the first
// objects' alone, which would leave the others a value behind.
TEST(JournalRoads, AValueStoredIntoSeveralObjectsIsKeptWholeOrNotAtAll)
{
    auto disk = std::make_shared<MemoryJournalDisk>();
    Life life(disk, {10, 11, 12, 13});
    life.Store(0, 1);
    const uint64_t before = life.journal->NextSequence();
    std::shared_ptr<MemoryJournalDisk> between;
    {
        CDatabaseEngine::StoreScope scope(life.db);
        for (uint32_t index = 0; index < 4; ++index) {
            DI r = Change(1, 1);
            life.db.addDigitalInput(index, r, true, life.field.logger);
            if (index == 1) {
                // The main tick writes the journal without the engine's
                // lock, so it can come in the middle of the stores.
                life.db.journalTick(5);
                between = Killed(*disk);
            }
        }
    }
    const auto after = Killed(*disk);
    // As the kill left them (a start writes to the disk it recovers).
    const auto stored = Killed(*after), half = Killed(*between);
    EXPECT_EQ(EventJournal(between, JournalOptions(), nullptr).NextSequence(), before);
    EXPECT_EQ(EventJournal(after, JournalOptions(), nullptr).NextSequence(), before + 4);

    // A kill inside the copy of the stores' block: cut after each of its
    // bytes, the start keeps the value for all four objects or for none, and
    // the segment takes appends again after what it kept.
    std::string segment;  // the file the stores' block went to
    for (const auto& [name, file] : stored->files)
        if (half->files.count(name) == 0 || half->files.at(name).written.size() != file.written.size())
            segment = name;
    ASSERT_FALSE(segment.empty());
    const std::size_t whole = stored->files.at(segment).written.size();
    const std::size_t from = half->files.count(segment) ? half->files.at(segment).written.size() : 0;
    ASSERT_GT(whole, from);
    for (std::size_t cut = from; cut < whole; ++cut) {
        auto torn = Killed(*stored);
        torn->files[segment].written.resize(cut);
        torn->files[segment].written.resize(whole, '\0');  // the reserved blocks the copy did not reach
        if (torn->files[segment].written == stored->files.at(segment).written)
            continue;  // the bytes cut were zeros: the copy is whole
        EventJournal journal(torn, JournalOptions(), nullptr);
        EXPECT_EQ(journal.NextSequence(), before) << "cut after " << cut - from << " of " << whole - from << " bytes";
        EventRecord next;
        next.kind = 0;
        EXPECT_EQ(journal.Append(next), before);
    }
}

// A side of a pair that read events while active, then followed the other
// side's journal (and took its marks), serves each road from that mark once
// it acts again: its own reads and hand-overs of before are void, a late
// confirmation of one confirms nothing, and every event from the mark on
// comes once, in order.
TEST(JournalRoads, ASideThatActsAgainServesEachRoadFromTheMarkItTook)
{
    auto disk = std::make_shared<MemoryJournalDisk>();
    Life life(disk, {10, 11, 12});
    for (uint32_t n = 0; n < 30; ++n)
        life.Store(n, 3);
    const auto before = life.Read(20);
    ASSERT_EQ(before.size(), 20u);
    for (int i = 0; i < 3; ++i)
        life.db.handOverInput(0, static_cast<uint32_t>(before[static_cast<std::size_t>(i)].index), life.centre);

    life.journal->SetFollowing(true);
    Database::Journal::RoadMark taken;
    taken.road = "iec104:centre/DI";
    taken.mark = 7;  // the other side's centre confirmed events 0 to 5
    life.journal->SetMark(taken);
    life.journal->SetFollowing(false);

    life.db.confirmInput(0, static_cast<uint32_t>(before[0].index), life.centre);
    EXPECT_EQ(life.journal->Marks()[0].mark, 7u);
    const auto after = life.Read(100);
    ASSERT_EQ(after.size(), 24u);
    for (std::size_t k = 0; k < after.size(); ++k)
        EXPECT_EQ(after[k].time, Change(uint32_t(k + 6), 3).time) << k;
}

// The standby's image follows what its journal takes from the active: each
// object's newest value, not topical (its own field has not answered), also
// after its journal was emptied and taken again.
TEST(JournalRoads, AStandbysImageFollowsTheActivesRecordsNotTopical)
{
    Life active(std::make_shared<MemoryJournalDisk>(), {10, 11, 12});
    Life standby(std::make_shared<MemoryJournalDisk>(), {10, 11, 12});
    standby.journal->SetFollowing(true);
    auto replicate = [&](uint64_t from) {
        std::vector<Database::Journal::EventRecord> records;
        active.journal->Read(from, 1000, records);
        for (const auto& r : records)
            ASSERT_TRUE(standby.journal->AppendReplica(r)) << r.sequence;
    };
    for (uint32_t n = 0; n < 7; ++n)
        active.Store(n, 3);
    replicate(1);
    for (uint32_t i = 0; i < 3; ++i) {
        DI got;
        standby.db.getDigitalInputValue(i, got);
        const DI newest = Change(6 - (6 - i) % 3, 3);
        EXPECT_EQ(got.value, newest.value) << i;
        EXPECT_EQ(got.time, newest.time) << i;
        EXPECT_TRUE(got.notTopical) << i;
    }
    standby.journal->Clear();
    active.Store(7, 3);
    replicate(1);
    DI got;
    standby.db.getDigitalInputValue(1, got);
    EXPECT_EQ(got.time, Change(7, 3).time);
}

// A standby's journal that starts again takes the active's records from the
// oldest one a centre has not confirmed, not from the first. Its image takes
// every record of that copy, also those at sequences its old journal had
// held, and what it holds of objects the copy does not reach is not topical:
// it is its own older read, perhaps older than what the partner served, so
// the field's first answer after a takeover must be an event.
TEST(JournalRoads, AStandbysImageAfterItsJournalStartedAgainKeepsNothingOfItsOwnTopical)
{
    const std::vector<uint32_t> addresses{10, 11, 12, 13};
    Life active(std::make_shared<MemoryJournalDisk>(), addresses);
    Life standby(std::make_shared<MemoryJournalDisk>(), addresses);
    // Event n of an object: its state toggles, so each is a change.
    uint32_t changes[2][4] = {};
    auto store = [&](Life& life, uint32_t object, uint32_t n) {
        DI r = Change(n, 4);
        r.value = changes[&life == &active][object]++ % 2 == 0 ? 2 : 1;
        life.db.addDigitalInput(object, r, true, life.field.logger);
        return r;
    };
    // The standby followed a journal of the partner that is not the one it
    // has now (nine records), and took one answer of its own (good).
    Life before(std::make_shared<MemoryJournalDisk>(), addresses);
    for (uint32_t n = 100; n < 109; ++n) {
        DI r = Change(n, 4);
        r.value = n % 2 == 0 ? 2 : 1;
        before.db.addDigitalInput(n % 3, r, true, before.field.logger);
    }
    standby.journal->SetFollowing(true);
    std::vector<Database::Journal::EventRecord> records;
    before.journal->Read(1, 1000, records);
    for (const auto& r : records)
        ASSERT_TRUE(standby.journal->AppendReplica(r)) << r.sequence;
    const DI own = store(standby, 3, 120);
    DI seen;
    standby.db.getDigitalInputValue(3, seen);
    ASSERT_FALSE(seen.notTopical);
    // The active's twelve: object 2's newest at sequence 7, objects 0 and 1
    // after it, object 3 never.
    const uint32_t objectOf[12] = {0, 1, 2, 0, 1, 2, 2, 0, 1, 0, 1, 0};
    DI newest[3];
    for (uint32_t n = 0; n < 12; ++n)
        newest[objectOf[n]] = store(active, objectOf[n], n);
    ASSERT_EQ(standby.journal->NextSequence(), 10u);
    ASSERT_EQ(active.journal->NextSequence(), 13u);

    standby.journal->Clear();
    records.clear();
    active.journal->Read(7, 1000, records);
    for (const auto& r : records)
        ASSERT_TRUE(standby.journal->AppendReplica(r)) << r.sequence;

    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        DI got;
        standby.db.getDigitalInputValue(i, got);
        EXPECT_EQ(got.time, newest[i].time);
        EXPECT_EQ(got.value, newest[i].value);
        EXPECT_TRUE(got.notTopical);
    }
    standby.db.getDigitalInputValue(3, seen);
    EXPECT_EQ(seen.time, own.time);
    EXPECT_TRUE(seen.notTopical);
}

// Before the gateway has heard every device once, what the field answers
// makes no event (the centres interrogate a box that starts alone). A side
// of a pair that took over is no such box: its image is its partner's,
// which the centres had, so its field's first answers are events; the
// centre that was served by the partner would miss those changes else.
TEST(JournalRoads, ASideThatTookOverMakesEventsBeforeItsFieldHasAnsweredOnce)
{
    for (const bool followed : {false, true}) {
        SCOPED_TRACE(followed ? "took over from its partner" : "alone");
        Life active(std::make_shared<MemoryJournalDisk>(), {10, 11, 12});
        Life side(std::make_shared<MemoryJournalDisk>(), {10, 11, 12});
        if (followed) {
            side.journal->SetFollowing(true);
            for (uint32_t n = 0; n < 3; ++n)
                active.Store(n, 3);
            std::vector<Database::Journal::EventRecord> records;
            active.journal->Read(1, 1000, records);
            for (const auto& r : records)
                ASSERT_TRUE(side.journal->AppendReplica(r));
            side.journal->SetFollowing(false);
        }
        const uint64_t before = side.journal->NextSequence();
        DI r = Change(3, 3);  // object 0 changes
        side.db.addDigitalInput(0, r, false, side.field.logger);
        EXPECT_EQ(side.journal->NextSequence() - before, followed ? 1u : 0u);
    }
}

// After a restart the image holds each object's journal value, not topical
// until the field answers. The field's first read equal to that value is no
// change (every road has it, or gets it again from the journal): the
// centre never sees the same state twice in a row. A different value is a
// change; so is the same value when a peer was told the restored, not
// topical, state (an interrogation, a birth), which must learn it is
// topical again. A first read in the gateway's first seconds (no event) is
// compared as any read; the image takes every read as it comes.
TEST(JournalRoads, AFirstReadEqualToTheRestoredValueIsNoChangeUnlessAPeerWasToldTheRestoredState)
{
    struct Case {
        const char* name;
        bool analog;
        float restored;  // a digital state (1, 2) or an analog value
        float read;
        bool reported;        // a peer was told the restored state first
        bool firstNoEvent;    // the first read came in the gateway's first seconds
        uint64_t events;      // what the read (the second, after a first without event) adds to the journal
    };
    const Case cases[] = {
        {"digital, same state", false, 2, 2, false, false, 0},
        {"digital, other state", false, 2, 1, false, false, 1},
        {"digital, same state, interrogated before", false, 2, 2, true, false, 1},
        {"digital, same state after a first read without event", false, 1, 1, false, true, 0},
        {"analog, same value", true, 12.5f, 12.5f, false, false, 0},
        {"analog, other value", true, 12.5f, 13.0f, false, false, 1},
        {"analog, same value, born before", true, 12.5f, 12.5f, true, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto disk = std::make_shared<MemoryJournalDisk>();
        std::shared_ptr<MemoryJournalDisk> afterKill;
        const uint32_t index = c.analog ? 0 : 1;
        auto store = [&](Life& life, float v, bool event, int ms) {
            if (c.analog) {
                AI r;
                r.value = v;
                r.time = kStart + pt::milliseconds(ms);
                life.db.addAnalogInput(index, r, event, life.field.logger);
            } else {
                DI r;
                r.value = static_cast<uint8_t>(v);
                r.time = kStart + pt::milliseconds(ms);
                life.db.addDigitalInput(index, r, event, life.field.logger);
            }
        };
        {
            Life life(disk, {10, 11});
            store(life, c.restored == 2 && !c.analog ? 1 : 0, true, 0);
            store(life, c.restored, true, 1);
            afterKill = Killed(*disk);
        }
        Life life(afterKill, {10, 11});
        if (c.reported)
            life.db.noteImageReported(c.analog ? 1 : 0, index);
        if (c.firstNoEvent)
            store(life, c.read, false, 2);
        const uint64_t before = life.journal->NextSequence();
        store(life, c.read, true, 3);
        EXPECT_EQ(life.journal->NextSequence() - before, c.events);
        // The image is the field's now, topical.
        if (c.analog) {
            AI now;
            life.db.getAnalogInputValue(index, now);
            EXPECT_FALSE(now.notTopical);
            EXPECT_EQ(now.value, c.read);
        } else {
            DI now;
            life.db.getDigitalInputValue(index, now);
            EXPECT_FALSE(now.notTopical);
            EXPECT_EQ(now.value, static_cast<uint8_t>(c.read));
        }
        // The next change is an event as ever.
        const uint64_t next = life.journal->NextSequence();
        store(life, c.analog ? c.read + 1.0f : (c.read == 2 ? 1 : 2), true, 4);
        EXPECT_EQ(life.journal->NextSequence() - next, 1u);
    }
}

// One input of each kind (digital, analog, counter) and one gateway life on
// it, for the cases every kind must meet alike.
struct EveryKind {
    static std::unique_ptr<CSetupObjects> Plant()
    {
        auto objects = std::make_unique<CSetupObjects>();
        auto di = std::make_unique<CSetupObjectDigitalInput>(false, false, 0, 0, 0, false, 0, 0);
        di->setObjectAddress(10);
        objects->addObject(std::move(di));
        auto ai = std::make_unique<CSetupObjectAnalogInput>(0.0f, 0.0f, 0.0f, false, 0, 0.0f, 0.0f, 0.0f);
        ai->setObjectAddress(500);
        objects->addObject(std::move(ai));
        auto counter = std::make_unique<CSetupObjectCounterInput>(0.0f, 0.0f, 0.0f, false);
        counter->setObjectAddress(700);
        objects->addObject(std::move(counter));
        return objects;
    }
    EveryKind() : setup(Plant()), db(*setup), field(true, "journal.field.db")
    {
        journal = std::make_shared<EventJournal>(std::make_shared<MemoryJournalDisk>(), JournalOptions(), nullptr);
        db.AttachJournal(journal);
        centre = db.registerNewEventBuffer();
        db.setJournalRoad(centre, "iec104:centre", 7);
    }
    // The field's read of the object of that kind: value v (a state, a
    // fraction, a count), good.
    void Read(int kind, int v)
    {
        if (kind == 0) {
            DI r;
            r.value = static_cast<uint8_t>(v % 2 == 0 ? 2 : 1);
            db.addDigitalInput(0, r, true, field.logger);
        } else if (kind == 1) {
            AI r;
            r.value = static_cast<float>(v) / 10.0f;
            db.addAnalogInput(0, r, true, field.logger);
        } else {
            CDatabaseEngine::SCounterInput r;
            r.value = v;
            db.addCounterInput(0, r, true, field.logger);
        }
    }
    bool NotTopical(int kind)
    {
        if (kind == 0) {
            DI r;
            db.getDigitalInputValue(0, r);
            return r.notTopical;
        }
        if (kind == 1) {
            AI r;
            db.getAnalogInputValue(0, r);
            return r.notTopical;
        }
        CDatabaseEngine::SCounterInput r;
        db.getCounterInputValue(0, r);
        return r.notTopical;
    }
    // Takes the other life's records from `from` on, following it.
    void Take(const EveryKind& other, uint64_t from)
    {
        std::vector<Database::Journal::EventRecord> records;
        other.journal->Read(from, 1000, records);
        for (const auto& r : records)
            ASSERT_TRUE(journal->AppendReplica(r)) << r.sequence;
    }

    std::unique_ptr<CSetupObjects> setup;
    CDatabaseEngine db;
    TestLogOwner field;
    std::shared_ptr<EventJournal> journal;
    uint32_t centre = 0;
};

const char* const kKindName[3] = {"digital input", "analog input", "counter"};

// A side that was active before, then followed its partner, which served a
// newer value of an object, takes over again: its field's first read of
// that object is an event even where it equals the side's own last event
// from its earlier turn. The centres have the partner's newer value; judged
// against the side's own old event, the read would make none, and the
// centres would keep the partner's value although the field says otherwise.
TEST(JournalRoads, ANewActivesFirstReadEqualToItsOwnOldEventIsAnEvent)
{
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kKindName[kind]);
        EveryKind x, y;
        // x acts and reads 4; y follows it.
        y.journal->SetFollowing(true);
        x.Read(kind, 4);
        y.Take(x, 1);
        // y takes over and reads 7; x follows it.
        x.journal->SetFollowing(true);
        y.journal->SetFollowing(false);
        y.Read(kind, 7);
        x.Take(y, x.journal->NextSequence());
        ASSERT_TRUE(x.NotTopical(kind)) << "x's image is y's value";
        // x takes over again; its field answers 4 once more.
        x.journal->SetFollowing(false);
        const uint64_t before = x.journal->NextSequence();
        x.Read(kind, 4);
        EXPECT_EQ(x.journal->NextSequence() - before, 1u) << "the first read after the takeover makes no event";
        EXPECT_FALSE(x.NotTopical(kind));
    }
}

// A standby whose journal starts again from the active's (its own records
// were not the active's) keeps nothing of its own image topical, for every
// kind of input: the copy may not reach an object, and what the image holds
// of it is the side's own older read. Once it takes over, its field's first
// read of that object is an event, also where it equals that old read.
TEST(JournalRoads, AJournalTakenAgainLeavesEveryKindOfInputNotTopical)
{
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kKindName[kind]);
        EveryKind x, other;
        x.Read(kind, 4);  // x's own read, as it acted alone
        x.journal->SetFollowing(true);
        ASSERT_FALSE(x.NotTopical(kind));
        // The active's journal is not x's: x's is emptied and taken again,
        // and the copy holds nothing of this object.
        x.journal->Clear();
        other.Read((kind + 1) % 3, 9);
        x.Take(other, 1);
        EXPECT_TRUE(x.NotTopical(kind)) << "its own older read still counts as topical";
        x.journal->SetFollowing(false);
        const uint64_t before = x.journal->NextSequence();
        x.Read(kind, 4);
        EXPECT_EQ(x.journal->NextSequence() - before, 1u) << "the first read after the takeover makes no event";
    }
}

// What the journal costs the disk at a steady 100 events a second, stored,
// read and confirmed by a centre one by one, with the 2 ms main tick, on the
// real disk's calls: no write call per event (the appends are copied into
// the segment's mapping), blocks reserved now and then, and the policy's
// fdatasync at most every 500 ms. A simulated minute on the ticks' clock.
TEST(JournalRoads, AtAHundredEventsASecondTheDiskSeesAtMostTwoWritesAndTwoSyncsASecond)
{
    TempDir tmp;
    auto files = std::make_shared<kavex::test::FaultyJournalFiles>();
    const uint32_t objects = 8;
    uint64_t delivered = 0;
    const uint64_t seconds = 60;
    {
        Life life(std::make_shared<Database::Journal::PosixJournalDisk>(tmp / "journal", files), {10, 11, 12, 13, 14, 15, 16, 17});
        life.journal->Serve(life.journal->Road("iec104:centre/DI"));
        uint32_t n = 0;
        for (uint64_t tick = 0; tick < seconds * 500; ++tick) {
            if (tick % 5 == 0) {  // every 10 ms
                life.Store(n++, objects);
                DI out;
                for (int i; (i = life.db.readDigitalInput(life.centre, out)) >= 0;) {
                    life.db.ackDigitalInput(static_cast<uint32_t>(i), life.centre);
                    ++delivered;
                }
            }
            life.db.journalTick(tick * 2);
        }
        EXPECT_EQ(life.journal->NextSequence(), n + 1u);
    }
    EXPECT_EQ(delivered, seconds * 100);
    using Files = kavex::test::FaultyJournalFiles;
    const uint64_t writes = files->Count(Files::kWrite) + files->Count(Files::kFallocate);
    const uint64_t syncs = files->Count(Files::kFdatasync);
    RecordProperty("writes", std::to_string(writes));
    RecordProperty("fdatasyncs", std::to_string(syncs));
    EXPECT_LE(writes, 2 * seconds) << "write or fallocate calls in " << seconds << " s";
    EXPECT_LE(files->Count(Files::kPwrite), syncs) << "one write of what the ring holds per sync at most";
    EXPECT_LE(syncs, 2 * seconds + 2) << "fdatasync calls in " << seconds << " s";
    EXPECT_GE(syncs, seconds) << "the policy syncs at least once a second while events come";
    // Everything comes back: the last mark and every event.
    Life after(std::make_shared<Database::Journal::PosixJournalDisk>(tmp / "journal"), {10, 11, 12, 13, 14, 15, 16, 17});
    EXPECT_EQ(after.journal->NextSequence(), seconds * 100 + 1);
    EXPECT_EQ(after.Read(10).size(), 0u) << "every event was confirmed";
}

} // namespace kavex::test::journal_roads_test
