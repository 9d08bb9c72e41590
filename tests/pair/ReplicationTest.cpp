// The event journal replicated from the active side to the standby over a
// real pair link on 127.0.0.1: a standby that joins late catches up, new
// events follow, each road's mark follows, and the standby's journal holds
// the active's records under the active's sequences. Wide timers: what is
// checked is where the journals settle, never how fast.
#include <gtest/gtest.h>


#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <log4cxx/logger.h>

#include "FaultyJournalFiles.h"
#include "Invariant.h"
#include "LogCapture.h"
#include "MemoryJournalDisk.h"
#include "TempDir.h"
#include "database/journal/EventJournal.h"
#include "database/journal/JournalSyncer.h"
#include "pair/JournalReplication.h"
#include "pair/PairFrame.h"
#include "PairSockets.h"
#include "pair/PairService.h"
#include "pair/PlantChecksum.h"
#include "pair/Voter.h"
#include "system/ActingGate.h"
#include "system/PairOrders.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace pair_replication_test {

namespace {

using namespace Gateway::Pair;
using Database::Journal::EventJournal;
using Database::Journal::EventRecord;

using kavex::test::pair::ReservedPort;
using kavex::test::pair::Witness;
using kavex::test::pair::WitnessedSettings;
using kavex::test::pair::Settings;
using kavex::test::pair::WaitFor;

std::shared_ptr<EventJournal> Journal()
{
    return std::make_shared<EventJournal>(std::make_shared<kavex::test::MemoryJournalDisk>(),
                                          Database::Journal::JournalOptions{}, log4cxx::Logger::getLogger("test.journal"));
}

EventRecord Event(uint32_t object, uint8_t value)
{
    EventRecord r;
    r.kind = 0;
    r.object = object;
    r.identity = 1000 + object;
    r.payloadLength = 2;
    r.payload[0] = value;
    r.payload[1] = 0x5A;
    return r;
}

// The standby's journal holds the active's records from its first on,
// record by record: the same sequences, objects, identities and payloads.
void ExpectSameRecords(const EventJournal& active, const EventJournal& standby)
{
    std::vector<EventRecord> at, bt;
    active.Read(standby.FirstSequence(), 4000, at);
    standby.Read(0, 4000, bt);
    KAVEX_INVARIANT(ASSERT_EQ(at.size(), bt.size()));
    for (std::size_t i = 0; i < at.size(); ++i) {
        SCOPED_TRACE(i);
        KAVEX_INVARIANT(EXPECT_EQ(at[i].sequence, bt[i].sequence));
        KAVEX_INVARIANT(EXPECT_EQ(at[i].object, bt[i].object));
        KAVEX_INVARIANT(EXPECT_EQ(at[i].identity, bt[i].identity));
        KAVEX_INVARIANT(EXPECT_EQ(at[i].payload, bt[i].payload));
    }
}

// Side a on the active's log and side b on the standby's, over a real pair
// link: a starts alone (standby), b joins, a becomes active.
class TwoSides {
public:
    explicit TwoSides(PairHooks hooksB = {})
        : a(Settings(Side::A, m_pa, m_pb), PlantChecksum("setup", Settings(Side::A, m_pa, m_pb).SharedText())),
          b(Settings(Side::B, m_pa, m_pb), PlantChecksum("setup", Settings(Side::A, m_pa, m_pb).SharedText()),
            std::move(hooksB))
    {
    }
    bool Start(std::shared_ptr<ReplicationLog> logA, std::shared_ptr<ReplicationLog> logB)
    {
        a.SetReplicationLog(std::move(logA));
        a.Start();
        if (!WaitFor([&] { return a.GetRole() == Role::Standby; }))
            return false;
        b.SetReplicationLog(std::move(logB));
        b.Start();
        return WaitFor([&] { return a.IsActive(); });
    }

private:
    const ReservedPort m_pa, m_pb;

public:
    PairService a, b;
};

TEST(ReplicationTest, TheStandbysJournalFollowsTheActivesRecordsAndMarks)
{
    auto journalA = Journal(), journalB = Journal();
    const auto road = journalA->Road("104:centre");
    // Events the active took before the standby came.
    for (uint32_t i = 0; i < 1500; ++i) {
        EventRecord r = Event(i % 7, static_cast<uint8_t>(i));
        journalA->Append(r);
    }
    for (uint64_t s = 1; s <= 600; ++s)
        journalA->Confirm(road, s);
    journalA->Confirm(road, 700);  // out of order: ahead of the mark

    TwoSides pair;
    ASSERT_TRUE(
        pair.Start(std::make_shared<JournalReplication>(journalA), std::make_shared<JournalReplication>(journalB)));

    // It takes the backlog from the oldest record the centre has not
    // confirmed: the older ones no centre needs again.
    ASSERT_TRUE(WaitFor([&] { return journalB->NextSequence() == 1501; })) << journalB->NextSequence();
    EXPECT_EQ(journalB->FirstSequence(), 601u);
    // New events while both run.
    for (uint32_t i = 0; i < 50; ++i) {
        EventRecord r = Event(3, static_cast<uint8_t>(i));
        journalA->Append(r);
    }
    journalA->Confirm(road, 601);
    ASSERT_TRUE(WaitFor([&] { return journalB->NextSequence() == 1551; })) << journalB->NextSequence();
    ASSERT_TRUE(WaitFor([&] {
        const auto marks = journalB->Marks();
        return marks.size() == 1 && marks[0].mark == 602;
    }));
    const auto mark = journalB->Marks()[0];
    EXPECT_EQ(mark.road, "104:centre");
    EXPECT_EQ(mark.ahead, std::vector<uint64_t>{700});
    // A centre has served the road: the standby, once active, keeps its
    // whole backlog as the active does.
    EXPECT_TRUE(mark.served);

    ExpectSameRecords(*journalA, *journalB);
    // The standby sends nothing back: the active's journal is its own.
    EXPECT_EQ(journalA->NextSequence(), 1551u);
    pair.a.Stop();
    pair.b.Stop();
}

// A standby whose journal is not a copy of the active's (it was active
// before, or it missed what the active has dropped since) is emptied and
// takes the active's journal again from the oldest record a road has not
// confirmed; one in step only takes what it lacks. Either way it ends
// holding the active's records and marks, never one of its own. A copy from
// the active's first record would hold the centres back (they get only what
// the standby holds) for as long as it runs, and a takeover meanwhile would
// drop all they were held back from.
struct Divergence {
    const char* name;
    std::function<void(EventJournal& active, EventJournal& standby)> fill;
    bool restarts;
    uint64_t confirmed = 0;  // the active's oldest records its centre confirmed
};

TEST(ReplicationTest, AStandbysJournalThatIsNotTheActivesStartsAgainFromTheActives)
{
    auto same = [](EventJournal& j, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            EventRecord r = Event(i % 7, static_cast<uint8_t>(i));
            j.Append(r);
        }
    };
    auto own = [](EventJournal& j, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            EventRecord r = Event(9, static_cast<uint8_t>(200 + i));
            j.Append(r);
        }
    };
    const Divergence cases[] = {
        {"in step, behind", [&](EventJournal& a, EventJournal& b) { same(a, 120); same(b, 100); }, false},
        {"ahead: it was active after the common part",
         [&](EventJournal& a, EventJournal& b) { same(a, 100); same(b, 100); own(b, 30); }, true},
        {"its newest records differ",
         [&](EventJournal& a, EventJournal& b) { same(a, 120); same(b, 90); own(b, 10); }, true},
        {"it lacks what the active no longer holds",
         [&](EventJournal& a, EventJournal& b) {
             for (uint32_t i = 0; i < 50; ++i) {
                 EventRecord r = Event(i % 7, static_cast<uint8_t>(i));
                 r.sequence = 500 + i;
                 a.AppendReplica(r);
             }
             same(b, 100);
         },
         true},
        {"its newest records differ, the centre confirmed all but the newest",
         [&](EventJournal& a, EventJournal& b) { same(a, 3000); same(b, 2990); own(b, 10); }, true, 2980},
    };
    for (const Divergence& c : cases) {
        SCOPED_TRACE(c.name);
        auto journalA = Journal(), journalB = Journal();
        const auto roadA = journalA->Road("104:centre");
        journalB->Road("104:centre");
        c.fill(*journalA, *journalB);
        for (uint64_t s = 0; s < c.confirmed; ++s)
            journalA->Confirm(roadA, journalA->FirstSequence() + s);
        journalA->Confirm(roadA, journalA->FirstSequence() + c.confirmed + 3);
        const uint64_t appendedB = journalB->Counters().appended;
        const uint64_t heldA = journalA->NextSequence() - journalA->FirstSequence();
        const uint64_t heldB = journalB->NextSequence() - journalB->FirstSequence();

        TwoSides pair;
        ASSERT_TRUE(pair.Start(std::make_shared<JournalReplication>(journalA),
                               std::make_shared<JournalReplication>(journalB)));
        const uint64_t firstB = c.restarts ? journalA->FirstSequence() + c.confirmed : journalB->FirstSequence();
        ASSERT_TRUE(WaitFor([&] {
            return journalB->FirstSequence() == firstB && journalB->NextSequence() == journalA->NextSequence() &&
                   journalB->Marks().size() == 1 && journalB->Marks()[0].ahead == journalA->Marks()[0].ahead;
        })) << journalB->FirstSequence() << ".." << journalB->NextSequence();
        ExpectSameRecords(*journalA, *journalB);
        // Emptied and taken from the oldest unconfirmed record, or only
        // what it lacked.
        EXPECT_EQ(journalB->Counters().appended - appendedB, c.restarts ? heldA - c.confirmed : heldA - heldB);
        pair.a.Stop();
        pair.b.Stop();
    }
}

// The active side's journal is made by its configuration, which may end
// after it has become active and heard its standby's reports: the standby's
// journal is still compared with its own once it is there. A standby holding
// records of its own starts again from the active's first record.
TEST(ReplicationTest, AnActiveWhoseJournalComesLateComparesTheStandbysFirst)
{
    auto journalA = Journal(), journalB = Journal();
    const auto roadA = journalA->Road("104:centre");
    journalB->Road("104:centre");
    for (uint32_t i = 0; i < 100; ++i) {
        EventRecord r = Event(i % 7, static_cast<uint8_t>(i));
        journalA->Append(r);
    }
    for (uint32_t i = 0; i < 30; ++i) {
        EventRecord r = Event(9, static_cast<uint8_t>(200 + i));
        journalB->Append(r);
    }
    journalA->Confirm(roadA, 4);

    TwoSides pair;
    pair.b.SetReplicationLog(std::make_shared<JournalReplication>(journalB));
    pair.a.Start();
    ASSERT_TRUE(WaitFor([&] { return pair.a.GetRole() == Role::Standby; }));
    pair.b.Start();
    ASSERT_TRUE(WaitFor([&] { return pair.a.IsActive(); }));
    // A few of the standby's reports reach the active before its journal.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pair.a.SetReplicationLog(std::make_shared<JournalReplication>(journalA));

    ASSERT_TRUE(WaitFor([&] {
        return journalB->FirstSequence() == journalA->FirstSequence() &&
               journalB->NextSequence() == journalA->NextSequence() && journalB->Marks().size() == 1 &&
               journalB->Marks()[0].mark == journalA->Marks()[0].mark;
    })) << journalB->FirstSequence() << ".." << journalB->NextSequence();
    ExpectSameRecords(*journalA, *journalB);
    pair.a.Stop();
    pair.b.Stop();
}

// While following, the journal takes only the active's records: a standby's
// own appends (its formulas, its system objects) are dropped, so its
// sequences stay the active's.
TEST(ReplicationTest, AFollowingJournalDropsItsOwnAppends)
{
    auto journal = Journal();
    journal->SetFollowing(true);
    EventRecord own = Event(1, 1);
    EXPECT_EQ(journal->Append(own), 0u);
    EventRecord replica = Event(1, 2);
    replica.sequence = 40;
    EXPECT_TRUE(journal->AppendReplica(replica));
    journal->SetFollowing(false);
    EventRecord next = Event(1, 3);
    EXPECT_EQ(journal->Append(next), 41u);
    std::vector<EventRecord> held;
    journal->Read(0, 10, held);
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].payload[0], 2);
    EXPECT_EQ(held[1].payload[0], 3);
}

// The standby's log taking records only up to a cap (a slow disk, a standby
// that lags), the rest refused as if they did not follow on.
class CappedLog : public JournalReplication {
public:
    using JournalReplication::JournalReplication;
    std::size_t AppendReplicas(const std::vector<ReplicaRecord>& records) override
    {
        const uint64_t below = cap.load();
        std::vector<ReplicaRecord> taken;
        for (const ReplicaRecord& r : records)
            if (r.sequence < below)
                taken.push_back(r);
        return JournalReplication::AppendReplicas(taken);
    }
    std::atomic<uint64_t> cap{0};
};

// A standby that takes each record slowly (a slow disk, a loaded machine).
class SlowLog : public JournalReplication {
public:
    using JournalReplication::JournalReplication;
    std::size_t AppendReplicas(const std::vector<ReplicaRecord>& records) override
    {
        if (slow.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(records.size()));
        return JournalReplication::AppendReplicas(records);
    }
    std::atomic<bool> slow{true};
};

// A standby still taking the active's backlog already holds the centres'
// marks: were the active to die before the backlog is through, the standby
// would serve on from what the centre confirmed, not from its first record.
TEST(ReplicationTest, AStandbyTakingABacklogHoldsTheMarksFromTheStart)
{
    auto journalA = Journal(), journalB = Journal();
    const auto road = journalA->Road("104:centre");
    for (uint32_t i = 0; i < 3000; ++i) {
        EventRecord r = Event(i % 7, static_cast<uint8_t>(i));
        journalA->Append(r);
    }
    for (uint64_t s = 1; s <= 2000; ++s)
        journalA->Confirm(road, s);
    auto slow = std::make_shared<SlowLog>(journalB);
    TwoSides pair;
    ASSERT_TRUE(pair.Start(std::make_shared<JournalReplication>(journalA), slow));
    ASSERT_TRUE(WaitFor([&] { return journalB->NextSequence() > 100; })) << journalB->NextSequence();
    const auto marks = journalB->Marks();
    const uint64_t held = journalB->NextSequence();
    EXPECT_LT(held, 3001u) << "the backlog was through before it was looked at";
    ASSERT_EQ(marks.size(), 1u) << "no mark with " << held << " records of the backlog";
    EXPECT_EQ(marks[0].mark, 2001u);
    slow->slow = false;
    ASSERT_TRUE(WaitFor([&] { return journalB->NextSequence() == 3001; })) << journalB->NextSequence();
    EXPECT_EQ(journalB->Marks()[0].mark, 2001u);
    pair.a.Stop();
    pair.b.Stop();
}

// A standby whose partner sends faster than it appends (a long backlog; a
// disk or a loaded machine that makes each append slow) still steps between
// the partner's frames, and never takes the partner, whose frames wait in
// its socket, for silent: the thread does not stay taking frames until the
// backlog is through. Appends are slow enough (1 ms every 4th) that the whole
// backlog waits in the standby's socket, and each costs 5 ms of the
// standby's own clock: the backlog takes 15 s of that clock, far beyond
// dead-ms (5 s); two frames of records 2 s.
TEST(ReplicationTest, AStandbyTakingABacklogFasterThanItAppendsStepsAndHearsThePartner)
{
    auto journalA = Journal(), journalB = Journal();
    constexpr uint32_t kBacklog = 3000;
    for (uint32_t i = 0; i < kBacklog; ++i) {
        EventRecord r = Event(i % 7, static_cast<uint8_t>(i));
        journalA->Append(r);
    }
    std::atomic<uint64_t> spent{0};
    class CostlyLog : public JournalReplication {
    public:
        CostlyLog(std::shared_ptr<EventJournal> journal, std::atomic<uint64_t>& spent)
            : JournalReplication(std::move(journal)), m_spent(spent)
        {
        }
        std::size_t AppendReplicas(const std::vector<ReplicaRecord>& records) override
        {
            for (const ReplicaRecord& record : records) {
                if (record.sequence % 4 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                m_spent += 5;
            }
            return JournalReplication::AppendReplicas(records);
        }

    private:
        std::atomic<uint64_t>& m_spent;
    };
    // The most records b took between two of its steps.
    uint64_t atLastStep = 1, mostBetweenSteps = 0;
    PairHooks hooks;
    hooks.now = [&] { return Gateway::System::SteadyMs() + spent.load(); };
    hooks.lease = [&](uint64_t) {
        const uint64_t next = journalB->NextSequence();
        mostBetweenSteps = std::max(mostBetweenSteps, next - atLastStep);
        atLastStep = next;
    };
    kavex::test::LogCapture log("Pair");
    TwoSides pair(hooks);
    ASSERT_TRUE(pair.Start(std::make_shared<JournalReplication>(journalA), std::make_shared<CostlyLog>(journalB, spent)));
    ASSERT_TRUE(WaitFor([&] { return journalB->NextSequence() == kBacklog + 1; }, 120)) << journalB->NextSequence();
    const std::vector<std::string> lines = log.Messages();
    pair.b.Stop();
    pair.a.Stop();
    for (const std::string& line : lines)
        EXPECT_NE(line.rfind("Pair: pair link lost", 0), 0u) << line;
    // A pass takes frames for 20 ms of the thread's time (at least one
    // frame, here one each time it looks at the socket, twice) before it steps.
    EXPECT_LE(mostBetweenSteps, 2 * kMaxRecordsPerFrame);
}

// Roles flap while a standby takes the active's journal anew: the marks come
// ahead of the records, so the side holds its centre's confirmations up to
// records it has not got yet. Made active then (an operator's order), its
// journal ends below those marks; the events it takes next get the
// sequences the centre had confirmed in the other journal, and its road
// must still send them (not count them as confirmed), once its partner,
// taking its journal anew in turn, holds them.
TEST(ReplicationTest, ASideMadeActiveWithAPartCopySendsItsNewEvents)
{
    auto journalA = Journal(), journalB = Journal();
    const auto roadA = journalA->Road("104:centre");
    // A second centre has confirmed nothing yet: the journal is taken anew
    // from its first record.
    journalA->Road("104:late");
    for (uint32_t i = 0; i < 3000; ++i) {
        EventRecord r = Event(i % 7, static_cast<uint8_t>(i));
        journalA->Append(r);
    }
    for (uint64_t s = 1; s <= 2900; ++s)
        journalA->Confirm(roadA, s);
    journalA->Confirm(roadA, 2950);
    // Side b was active after the first 100: its newest records are its own.
    for (uint32_t i = 0; i < 140; ++i) {
        EventRecord r = i < 100 ? Event(i % 7, static_cast<uint8_t>(i)) : Event(9, static_cast<uint8_t>(i));
        journalB->Append(r);
    }
    // It takes the first 1000 of a's records, the rest not yet.
    auto capped = std::make_shared<CappedLog>(journalB);
    capped->cap = 1001;
    TwoSides pair;
    ASSERT_TRUE(pair.Start(std::make_shared<JournalReplication>(journalA), capped));
    ASSERT_TRUE(WaitFor([&] {
        const auto marks = journalB->Marks();
        return journalB->NextSequence() == 1001 && journalB->FirstSequence() == 1 && marks.size() == 2 &&
               std::any_of(marks.begin(), marks.end(),
                           [](const auto& m) { return m.road == "104:centre" && m.mark == 2901; });
    })) << journalB->NextSequence();

    pair.b.Force(Side::B);
    ASSERT_TRUE(WaitFor([&] { return pair.b.IsActive() && pair.a.GetRole() == Role::Standby; }));
    const auto roadB = journalB->Road("104:centre");
    EXPECT_EQ(journalB->MarkOf(roadB).mark, 1001u);
    EXPECT_TRUE(journalB->MarkOf(roadB).ahead.empty());
    EXPECT_EQ(journalB->Unconfirmed(roadB), 0u);
    for (uint32_t i = 0; i < 5; ++i) {
        EventRecord r = Event(4, static_cast<uint8_t>(50 + i));
        ASSERT_EQ(journalB->Append(r), 1001u + i);
    }
    // Side a takes b's journal anew; b's centre then gets the five.
    ASSERT_TRUE(WaitFor([&] { return journalA->NextSequence() == 1006 && journalB->ServeEnd() == 1006; }))
        << journalA->NextSequence() << " " << journalB->ServeEnd();
    EXPECT_EQ(journalB->Unconfirmed(roadB), 5u);
    std::vector<EventRecord> unsent;
    journalB->Read(journalB->MarkOf(roadB).mark, 10, unsent);
    ASSERT_EQ(unsent.size(), 5u);
    EXPECT_EQ(unsent[0].sequence, 1001u);
    EXPECT_EQ(unsent[0].payload[0], 50u);
    ExpectSameRecords(*journalB, *journalA);
    pair.a.Stop();
    pair.b.Stop();
}

// The active's log handing out its first frames only, then nothing more:
// the active dies (killed, frozen, cut off) after them. A read of a frame's
// length (the replication's, TryRead) counts as a frame; the pair's looks at
// one record pass through.
class FramesCutLog : public JournalReplication {
public:
    using JournalReplication::JournalReplication;
    std::optional<std::size_t> TryRead(uint64_t from, std::size_t max, std::vector<ReplicaRecord>& out) const override
    {
        if (max < kMaxRecordsPerFrame)
            return JournalReplication::TryRead(from, max, out);
        std::size_t n = 0;
        if (sent.load() < frames) {
            const std::optional<std::size_t> read = JournalReplication::TryRead(from, max, out);
            if (!read)
                return read;
            n = *read;
            if (n > 0) {
                end = out.back().sequence + 1;
                ++sent;
            }
        }
        ++reads;
        return n;
    }
    std::size_t frames = SIZE_MAX;
    mutable std::atomic<std::size_t> sent{0};
    mutable std::atomic<uint64_t> end{0};
    mutable std::atomic<uint64_t> reads{0};  // frame reads done, whatever they found
};

// The active's journal: lead single events, then values each stored into
// objects objects (one group each), sequences lead + 1 to lead + objects
// the first.
constexpr uint32_t kObjectsOfAValue = 9;

void StoreValues(EventJournal& journal, uint32_t lead, uint32_t values, uint32_t objects = kObjectsOfAValue)
{
    for (uint32_t i = 0; i < lead; ++i) {
        EventRecord r = Event(100 + i, static_cast<uint8_t>(i));
        journal.Append(r);
    }
    for (uint32_t v = 0; v < values; ++v) {
        journal.BeginGroup();
        for (uint32_t k = 0; k < objects; ++k) {
            EventRecord r = Event(k, static_cast<uint8_t>(v));
            journal.Append(r);
        }
        journal.EndGroup();
    }
}

// Whether a journal ending before next holds each value for all of its
// objects or for none.
bool HoldsWholeValues(uint64_t next, uint32_t lead, uint32_t objects)
{
    return next <= lead + 1 || (next - 1 - lead) % objects == 0;
}

// One value stored into several objects reaches the standby whole or not
// at all, however the active's frames fall: the active dies after any frame
// of a backlog (each frame of 200 records would end inside a value, or a
// value holds more records than a frame is read for), and the standby,
// which then takes over, holds every value it has for all of its objects. Its own journal keeps that on its disk: a kill or a power
// cut inside the write of what it took keeps whole values only.
TEST(ReplicationTest, AValueStoredIntoSeveralObjectsReachesTheStandbyWholeOrNotAtAll)
{
    struct Cut {
        const char* name;
        uint32_t lead;
        std::size_t frames;
        uint32_t objects = kObjectsOfAValue;
    };
    const Cut cuts[] = {
        {"after the first frame", 0, 1},
        {"after the second frame", 0, 2},
        {"after the third frame", 0, 3},
        {"after the first frame, the values shifted", 5, 1},
        {"after the second frame, the values shifted", 5, 2},
        {"after the first frame, a value of more objects than a frame's read", 0, 1, 250},
        {"after the second frame, a value of more objects than a frame's read", 3, 2, 250},
    };
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.name);
        auto journalA = Journal();
        StoreValues(*journalA, cut.lead, 720 / cut.objects, cut.objects);
        auto diskB = std::make_shared<kavex::test::MemoryJournalDisk>();
        auto journalB = std::make_shared<EventJournal>(diskB, Database::Journal::JournalOptions{},
                                                       log4cxx::Logger::getLogger("test.journal"));
        auto cutLog = std::make_shared<FramesCutLog>(journalA);
        cutLog->frames = cut.frames;
        TwoSides pair;
        ASSERT_TRUE(pair.Start(cutLog, std::make_shared<JournalReplication>(journalB)));
        ASSERT_TRUE(WaitFor([&] {
            return cutLog->sent.load() == cut.frames && journalB->NextSequence() == cutLog->end.load();
        })) << journalB->NextSequence();
        pair.a.Stop();
        pair.b.Stop();
        const uint64_t held = journalB->NextSequence();
        EXPECT_GT(held - 1, cut.frames * (kMaxRecordsPerFrame - std::min<std::size_t>(kMaxRecordsPerFrame, cut.objects)));
        EXPECT_TRUE(HoldsWholeValues(held, cut.lead, cut.objects)) << "the standby holds up to " << held - 1;

        // What it took, written in one piece and torn inside it (a cut in
        // every record: none is shorter than 24 bytes).
        journalB->Flush();
        const std::size_t written = diskB->Unsynced();
        ASSERT_GT(written, 0u);
        for (std::size_t keep = 0; keep <= written; keep += 23) {
            auto torn = std::make_shared<kavex::test::MemoryJournalDisk>(diskB->Tear(keep));
            EventJournal restarted(torn, Database::Journal::JournalOptions{}, log4cxx::Logger::getLogger("test.torn"));
            if (!HoldsWholeValues(restarted.NextSequence(), cut.lead, cut.objects)) {
                ADD_FAILURE() << "torn after " << keep << " of " << written << " bytes: holds up to "
                              << restarted.NextSequence() - 1;
                break;
            }
        }
    }
}

// A value the active is still storing (its first objects stored, the
// others not yet) is not sent: were the active to die before the last
// object, the standby would hold the value for the first ones alone. Once
// stored it goes whole.
TEST(ReplicationTest, AValueStillBeingStoredStaysWithTheActive)
{
    auto journalA = Journal(), journalB = Journal();
    StoreValues(*journalA, 3, 4);
    auto cutLog = std::make_shared<FramesCutLog>(journalA);
    TwoSides pair;
    ASSERT_TRUE(pair.Start(cutLog, std::make_shared<JournalReplication>(journalB)));
    const uint64_t first = journalA->NextSequence();
    ASSERT_TRUE(WaitFor([&] { return journalB->NextSequence() == first; })) << journalB->NextSequence();

    journalA->BeginGroup();
    for (uint32_t k = 0; k < 3; ++k) {
        EventRecord r = Event(k, 77);
        journalA->Append(r);
    }
    // Two whole reads after the stores: the frame of the first one, had it
    // held records, was sent before the second began.
    const uint64_t reads = cutLog->reads.load();
    ASSERT_TRUE(WaitFor([&] { return cutLog->reads.load() >= reads + 2; }));
    WaitFor([&] { return journalB->NextSequence() != first; }, 1);
    EXPECT_EQ(journalB->NextSequence(), first) << "the standby holds the first objects of a value still being stored";

    for (uint32_t k = 3; k < kObjectsOfAValue; ++k) {
        EventRecord r = Event(k, 77);
        journalA->Append(r);
    }
    journalA->EndGroup();
    ASSERT_TRUE(WaitFor([&] { return journalB->NextSequence() == first + kObjectsOfAValue; }))
        << journalB->NextSequence();
    ExpectSameRecords(*journalA, *journalB);
    pair.a.Stop();
    pair.b.Stop();
}

// The active's centres read only what the standby's journal holds: a
// lagging standby holds them back to its own end, and a standby gone (or
// never there) holds nothing back. The active's monitoring view counts the
// records the standby lacks, by its latest report (none once it is gone);
// the standby's view counts none.
TEST(ReplicationTest, TheActivesCentresGetOnlyWhatTheStandbyHolds)
{
    auto journalA = Journal(), journalB = Journal();
    for (uint32_t i = 0; i < 300; ++i) {
        EventRecord r = Event(i % 7, static_cast<uint8_t>(i));
        journalA->Append(r);
    }
    auto capped = std::make_shared<CappedLog>(journalB);
    capped->cap = 101;
    TwoSides pair;
    ASSERT_TRUE(pair.Start(std::make_shared<JournalReplication>(journalA), capped));
    pair.a.OpenOrderDesk();
    const auto lag = [] {
        const auto view = Gateway::System::GetPairView();
        return view && view->replicationLag ? static_cast<int64_t>(*view->replicationLag) : -1;
    };
    ASSERT_TRUE(WaitFor([&] { return journalB->NextSequence() == 101 && journalA->ServeEnd() == 101; }))
        << journalB->NextSequence() << " " << journalA->ServeEnd();
    ASSERT_TRUE(WaitFor([&] { return lag() == 200; })) << lag();
    capped->cap = 251;
    ASSERT_TRUE(WaitFor([&] { return journalA->ServeEnd() == 251; })) << journalA->ServeEnd();
    EXPECT_EQ(journalB->NextSequence(), 251u);
    ASSERT_TRUE(WaitFor([&] { return lag() == 50; })) << lag();
    pair.b.OpenOrderDesk();
    const auto atB = Gateway::System::GetPairView();
    ASSERT_TRUE(atB.has_value());
    EXPECT_EQ(atB->role, "standby");
    EXPECT_FALSE(atB->replicationLag.has_value());
    pair.a.OpenOrderDesk();
    pair.b.Stop();
    ASSERT_TRUE(WaitFor([&] { return journalA->ServeEnd() == 301; })) << journalA->ServeEnd();
    EXPECT_TRUE(WaitFor([&] { return lag() == -1; })) << lag();
    pair.a.Stop();
}

// The pair link between the sides through a forwarder the test can cut:
// side a connects to `listen`, the forwarder connects on from `from` to
// `to`, and moves bytes both ways until Cut closes both connections and
// stops listening (the link is then refused, as a cable pulled).
class CuttableLink {
public:
    CuttableLink(const char* listen, const char* from, const char* to, uint16_t port)
        : m_from(from), m_to(to), m_port(port)
    {
        m_listener = Socket(nullptr, listen);
        m_thread = std::thread([this] { Run(); });
    }
    ~CuttableLink()
    {
        Cut();
        m_thread.join();
    }
    bool Listening() const { return m_listener >= 0; }
    bool Joined() const { return m_joined; }
    void Cut() { m_cut = true; }

private:
    int Socket(const char* from, const char* to) const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(m_port);
        if (from == nullptr) {
            const int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            inet_pton(AF_INET, to, &a.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0)
                return fd;
        } else {
            sockaddr_in own{};
            own.sin_family = AF_INET;
            inet_pton(AF_INET, from, &own.sin_addr);
            inet_pton(AF_INET, to, &a.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) == 0 &&
                ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                return fd;
        }
        ::close(fd);
        return -1;
    }
    void Run()
    {
        int ends[2] = {-1, -1};  // side a's connection, the one on to side b
        while (!m_cut && m_listener >= 0) {
            std::vector<pollfd> fds{{m_listener, POLLIN, 0}};
            for (int fd : ends)
                if (fd >= 0)
                    fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 10) <= 0)
                continue;
            if (fds[0].revents != 0 && ends[0] < 0) {
                ends[0] = ::accept(m_listener, nullptr, nullptr);
                ends[1] = ends[0] >= 0 ? Socket(m_from, m_to) : -1;
                if (ends[1] < 0 && ends[0] >= 0) {
                    // Side b is not there yet: refused, as it would be.
                    ::close(ends[0]);
                    ends[0] = -1;
                }
                m_joined = ends[1] >= 0;
                continue;
            }
            for (int i = 0; i < 2; ++i) {
                if (ends[i] < 0)
                    continue;
                uint8_t buffer[4096];
                const ssize_t n = ::recv(ends[i], buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) {
                    ::send(ends[1 - i], buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
                } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    // One side closed: so does the other.
                    for (int& fd : ends) {
                        ::close(fd);
                        fd = -1;
                    }
                    break;
                }
            }
        }
        for (int fd : ends)
            if (fd >= 0)
                ::close(fd);
        if (m_listener >= 0)
            ::close(m_listener);
    }

    const char* m_from;
    const char* m_to;
    uint16_t m_port;
    int m_listener = -1;
    std::atomic<bool> m_cut{false}, m_joined{false};
    std::thread m_thread;
};

// The active's log that notes the highest serve limit the pair set.
class LimitNotingLog : public JournalReplication {
public:
    using JournalReplication::JournalReplication;
    void SetServeLimit(uint64_t limit) override
    {
        highest = std::max(highest.load(), limit);
        JournalReplication::SetServeLimit(limit);
    }
    std::atomic<uint64_t> highest{0};
};

// The pair link is lost while the standby, heard on the station path too,
// lags: its thread is held up (a loaded machine), so no report of it says
// where its journal stands on the station path before the active has judged
// the link lost. The active's centres stay held at the standby's end all the
// while (the standby still takes the records, now over the station path),
// never served what the standby lacks; replication goes on over the station
// path once the standby reports there.
TEST(ReplicationTest, TheCentresStayHeldWhileTheReplicationMovesToTheStationPath)
{
    auto journalA = Journal(), journalB = Journal();
    for (uint32_t i = 0; i < 300; ++i) {
        EventRecord r = Event(i % 7, static_cast<uint8_t>(i));
        journalA->Append(r);
    }
    const ReservedPort pa, pb;
    // Side a reaches side b's pair link address through the forwarder
    // (127.0.0.5), which connects on from a's own address to b's (127.0.0.4).
    PairSettings sa = Settings(Side::A, pa, pb), sb = Settings(Side::B, pa, pb);
    sa.link = {"127.0.0.1", "127.0.0.5"};
    sb.link = {"127.0.0.1", "127.0.0.4"};
    sa.station = sb.station = {"127.0.0.2", "127.0.0.3"};
    const uint64_t sum = PlantChecksum("setup", sb.SharedText());
    kavex::test::LogCapture log("Pair");
    CuttableLink link("127.0.0.5", "127.0.0.1", "127.0.0.4", pb);
    ASSERT_TRUE(link.Listening());
    std::atomic<bool> hold{false}, held{false};
    PairHooks hooks;
    hooks.waited = [&] {
        if (hold.exchange(false)) {
            held = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            held = false;
        }
    };
    auto capped = std::make_shared<CappedLog>(journalB);
    capped->cap = 101;
    auto noting = std::make_shared<LimitNotingLog>(journalA);
    PairService a(sa, sum), b(sb, sum, hooks);
    a.SetReplicationLog(noting);
    a.Start();
    ASSERT_TRUE(WaitFor([&] { return a.GetRole() == Role::Standby; }));
    b.SetReplicationLog(capped);
    b.Start();
    ASSERT_TRUE(WaitFor([&] {
        return a.IsActive() && link.Joined() && journalA->ServeEnd() == 101 &&
               log.ContainsFragment("Pair: pair link up") && log.ContainsFragment("Pair: station path up");
    })) << journalA->ServeEnd();
    // Both paths carry b's reports before the link goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    noting->highest = 0;
    hold = true;
    ASSERT_TRUE(WaitFor([&] { return held.load(); }));
    link.Cut();
    // Side a judges the link lost while side b is still held up.
    EXPECT_TRUE(WaitFor([&] { return log.ContainsFragment("Pair: pair link lost") || !held.load(); }));
    EXPECT_TRUE(held.load()) << "the link was judged lost only after side b woke";
    ASSERT_TRUE(WaitFor([&] { return !held.load(); }));
    EXPECT_LE(noting->highest.load(), 101u) << "served what the standby lacks";
    EXPECT_EQ(journalA->ServeEnd(), 101u);

    capped->cap = 251;
    ASSERT_TRUE(WaitFor([&] { return journalA->ServeEnd() == 251; })) << journalA->ServeEnd();
    EXPECT_EQ(journalB->NextSequence(), 251u);
    EXPECT_LE(noting->highest.load(), 251u);
    b.Stop();
    a.Stop();
}

// A standby's log whose reports tell the active nothing of where it stands
// while `hidden` (the active compares nothing and sends nothing, as one that
// dies before it has read them), and that counts the partner's reports that
// it acts.
class UnreportedLog : public JournalReplication {
public:
    using JournalReplication::JournalReplication;
    uint64_t NextSequence() const override { return hidden ? 0 : JournalReplication::NextSequence(); }
    End Tail() const override { return hidden ? End{0, std::nullopt} : JournalReplication::Tail(); }
    void PartnerActs() override
    {
        ++partnerActs;
        JournalReplication::PartnerActs();
    }
    std::atomic<bool> hidden{true};
    std::atomic<int> partnerActs{0};
};

// Side b, active, holds records its standby a lacks (held back from the
// centre for it), and stops: killed and restarted with its journal on disk,
// or its pair thread held up past its lease (a loaded machine). Side a takes
// over, serves newer values and its centre confirms them. Side b comes back
// and hears a act; a dies before it has compared the two journals. Side b
// takes over: its roads start at its journal's end, so the centre gets none
// of b's records from before a acted (older than what a served); they stay
// in the journal, and b's own new events go out. A restarted gateway's
// pair starts before its configuration makes its journal: where b heard a
// act only before that, and a died before the journal came, the journal
// learns it all the same.
TEST(ReplicationTest, ASideBackWithRecordsItsPartnerNeverGotDoesNotServeThemAfterThePartnerActed)
{
    enum class Back { Restarted, JournalAfterTheStart, HeldUp };
    for (const Back back : {Back::Restarted, Back::JournalAfterTheStart, Back::HeldUp}) {
        const bool restarted = back != Back::HeldUp;
        SCOPED_TRACE(back == Back::Restarted             ? "killed and restarted with its journal"
                     : back == Back::JournalAfterTheStart ? "restarted, its journal made after it heard the partner act"
                                                         : "held up past its lease");
        const ReservedPort pa, pb, pw;
        const Witness witness(pw);
        ASSERT_TRUE(witness.Listening());
        const auto settings = [&](Side side) { return WitnessedSettings(side, pa, pb, pw, 1000, 500); };
        const uint64_t sum = PlantChecksum("setup", settings(Side::A).SharedText());
        kavex::test::LogCapture journalLog("test.journal");
        auto diskB = std::make_shared<kavex::test::MemoryJournalDisk>();
        auto journalA = Journal();
        auto journalB = std::make_shared<EventJournal>(diskB, Database::Journal::JournalOptions{},
                                                       log4cxx::Logger::getLogger("test.journal"));
        const auto roadA = journalA->Road("104:centre");
        const auto roadB = journalB->Road("104:centre");
        auto cappedA = std::make_shared<CappedLog>(journalA);
        cappedA->cap = 101;
        auto logB = std::make_shared<UnreportedLog>(journalB);
        logB->hidden = false;
        // Side b's pair thread, held up after a wait for its sockets while
        // `hold` stands (at most 20 s).
        std::atomic<bool> hold{false}, held{false};
        PairHooks hooks;
        hooks.waited = [&] {
            for (int i = 0; hold && i < 4000; ++i) {
                held = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        };

        PairService a(settings(Side::A), sum);
        auto b = std::make_unique<PairService>(settings(Side::B), sum, hooks);
        a.SetReplicationLog(cappedA);
        b->SetReplicationLog(logB);
        a.Start();
        b->Start();
        ASSERT_TRUE(WaitFor([&] { return b->IsActive() && a.GetRole() == Role::Standby; }));
        // Side b's events: a takes the first 100, refuses the rest (it lags).
        for (uint32_t i = 0; i < 120; ++i) {
            EventRecord r = Event(i % 5, static_cast<uint8_t>(i));
            journalB->Append(r);
        }
        for (uint64_t s = 1; s <= 80; ++s)
            journalB->Confirm(roadB, s);
        ASSERT_TRUE(WaitFor([&] {
            return journalA->NextSequence() == 101 && journalA->MarkOf(roadA).mark == 81 &&
                   journalB->ServeEnd() == 101;
        })) << journalA->NextSequence() << " " << journalA->MarkOf(roadA).mark << " " << journalB->ServeEnd();

        // Side b stops; side a takes over, reads newer values, and its
        // centre confirms some. From now on b's reports say nothing of its
        // journal until a is gone: a compares nothing, as one that dies
        // before it has read them.
        logB->hidden = true;
        if (restarted) {
            b.reset();
            logB.reset();
            journalB.reset();
        } else {
            hold = true;
            ASSERT_TRUE(WaitFor([&] { return held.load(); }));
        }
        ASSERT_TRUE(WaitFor([&] { return a.IsActive(); }));
        for (uint32_t i = 0; i < 10; ++i) {
            EventRecord r = Event(i % 5, static_cast<uint8_t>(200 + i));
            journalA->Append(r);
        }
        for (uint64_t s = 81; s <= 105; ++s)
            journalA->Confirm(roadA, s);

        // Side b comes back with its journal and hears a act.
        if (restarted) {
            journalB = std::make_shared<EventJournal>(diskB, Database::Journal::JournalOptions{},
                                                      log4cxx::Logger::getLogger("test.journal"));
            ASSERT_EQ(journalB->NextSequence(), 121u);
            ASSERT_EQ(journalB->MarkOf(journalB->Road("104:centre")).mark, 81u);
            logB = std::make_shared<UnreportedLog>(journalB);
            b = std::make_unique<PairService>(settings(Side::B), sum);
            if (back == Back::Restarted)
                b->SetReplicationLog(logB);
            b->Start();
        } else {
            hold = false;
        }
        if (back == Back::JournalAfterTheStart) {
            // Side b hears a act, a dies, and only then is b's journal made.
            ASSERT_TRUE(WaitFor([&] { return b->PartnerHeard(); }));
            EXPECT_EQ(b->GetRole(), Role::Standby);
            a.Stop();
            b->SetReplicationLog(logB);
            EXPECT_GT(logB->partnerActs.load(), 0) << "the journal never learnt that the partner acted";
        } else {
            ASSERT_TRUE(WaitFor([&] { return logB->partnerActs > 0; }));
            EXPECT_EQ(b->GetRole(), Role::Standby);
            // Side a dies before the two journals were compared.
            a.Stop();
        }
        logB->hidden = false;
        ASSERT_EQ(journalB->NextSequence(), 121u) << "the journals were compared before side a stopped";

        ASSERT_TRUE(WaitFor([&] { return b->IsActive(); }));
        const auto road = journalB->Road("104:centre");
        EXPECT_EQ(journalB->MarkOf(road).mark, 121u);
        EXPECT_EQ(journalB->Unconfirmed(road), 0u) << "side b's records from before a acted are still to send";
        EXPECT_TRUE(journalLog.ContainsFragment("40 record(s) from sequence 81 are not sent"))
            << ::testing::PrintToString(journalLog.Messages());
        EXPECT_EQ(journalB->FirstSequence(), 1u);
        // Its own new events go out.
        EventRecord fresh = Event(1, 77);
        EXPECT_EQ(journalB->Append(fresh), 121u);
        EXPECT_EQ(journalB->Unconfirmed(road), 1u);
        b->Stop();
    }
}

// Side b, active, holds records its standby a lacks (held back from the
// centre for it). Side a is restarted, and while its gateway is still
// starting (no journal yet: its configuration makes it) b's pair thread is
// held up past its lease on a loaded machine: a takes over on b's silence,
// b hears a active, and a, which cannot serve, yields the work back. Side a
// acted without a journal: it served no centre and read no device, so b's
// records are still the pair's newest and go to b's centre when b acts
// again; none is set aside as older than what a served.
TEST(ReplicationTest, APartnerThatActedBeforeItHadAJournalSupersedesNothing)
{
    const ReservedPort pa, pb, pw;
    const Witness witness(pw);
    ASSERT_TRUE(witness.Listening());
    const auto settings = [&](Side side) { return WitnessedSettings(side, pa, pb, pw, 400, 300); };
    const uint64_t sum = PlantChecksum("setup", settings(Side::A).SharedText());
    kavex::test::LogCapture journalLog("test.journal");
    auto journalA = Journal();
    auto journalB = Journal();
    const auto roadA = journalA->Road("104:centre");
    const auto roadB = journalB->Road("104:centre");
    auto cappedA = std::make_shared<CappedLog>(journalA);
    cappedA->cap = 101;
    auto logB = std::make_shared<UnreportedLog>(journalB);
    logB->hidden = false;
    std::atomic<bool> hold{false}, held{false};
    PairHooks hooksB;
    hooksB.waited = [&] {
        for (int i = 0; hold && i < 4000; ++i) {
            held = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    auto a = std::make_unique<PairService>(settings(Side::A), sum);
    PairService b(settings(Side::B), sum, hooksB);
    a->SetReplicationLog(cappedA);
    b.SetReplicationLog(logB);
    a->Start();
    b.Start();
    ASSERT_TRUE(WaitFor([&] { return b.IsActive() && a->GetRole() == Role::Standby; }));
    for (uint32_t i = 0; i < 120; ++i) {
        EventRecord r = Event(i % 5, static_cast<uint8_t>(i));
        journalB->Append(r);
    }
    for (uint64_t s = 1; s <= 80; ++s)
        journalB->Confirm(roadB, s);
    ASSERT_TRUE(WaitFor([&] {
        return journalA->NextSequence() == 101 && journalA->MarkOf(roadA).mark == 81 && journalB->ServeEnd() == 101;
    }));

    // Side a restarts; its gateway has no journal yet and cannot serve (it
    // counts lost field devices). Side b is held up until a has taken over.
    a.reset();
    hold = true;
    ASSERT_TRUE(WaitFor([&] { return held.load(); }));
    PairHooks hooksA;
    hooksA.faults = [] { return static_cast<uint8_t>(FieldLost); };
    a = std::make_unique<PairService>(settings(Side::A), sum, hooksA);
    a->Start();
    ASSERT_TRUE(WaitFor([&] { return a->IsActive(); }));
    hold = false;
    // Side b hears a act, a yields the work back, b acts again.
    ASSERT_TRUE(WaitFor([&] { return b.IsActive() && a->GetRole() == Role::Standby; }));
    EXPECT_EQ(logB->partnerActs.load(), 0) << "a partner without a journal counted as acting on it";
    EXPECT_EQ(journalB->MarkOf(roadB).mark, 81u);
    EXPECT_EQ(journalB->Unconfirmed(roadB), 40u) << "b's records unconfirmed by its centre were set aside";
    EXPECT_FALSE(journalLog.ContainsFragment("are not sent")) << ::testing::PrintToString(journalLog.Messages());
    a->Stop();
    b.Stop();
}

// Side b, active, holds records its standby a lacks, and is held up past
// its lease (a frozen or starved process). Side a takes over, and is held up
// in turn before a single report of its new role has gone out (a loaded
// machine), having served newer values. Side b comes back, never hears a
// act, and takes over on a's silence: b was away, so it takes it that a
// may have acted meanwhile, and none of its records from before its
// absence goes to the centre after what a served.
TEST(ReplicationTest, ASideBackFromAnAbsenceTakesItThatThePartnerActed)
{
    const ReservedPort pa, pb, pw;
    const Witness witness(pw);
    ASSERT_TRUE(witness.Listening());
    const auto settings = [&](Side side) { return WitnessedSettings(side, pa, pb, pw, 400, 300); };
    const uint64_t sum = PlantChecksum("setup", settings(Side::A).SharedText());
    kavex::test::LogCapture journalLog("test.journal");
    auto journalA = Journal();
    auto journalB = Journal();
    const auto roadB = journalB->Road("104:centre");
    auto cappedA = std::make_shared<CappedLog>(journalA);
    cappedA->cap = 101;
    // Each side's pair thread is held up while its flag stands (at most
    // 20 s): b after a wait for its sockets, a as it becomes active (before
    // its reports say so).
    std::atomic<bool> holdA{false}, holdB{false}, heldA{false}, heldB{false};
    const auto holdWhile = [](std::atomic<bool>& hold, std::atomic<bool>& held) {
        for (int i = 0; hold && i < 4000; ++i) {
            held = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    PairHooks hooksA, hooksB;
    hooksA.roleChanged = [&](Role role, const std::string&) {
        if (role == Role::Active)
            holdWhile(holdA, heldA);
    };
    hooksB.waited = [&] { holdWhile(holdB, heldB); };
    PairService a(settings(Side::A), sum, hooksA);
    PairService b(settings(Side::B), sum, hooksB);
    a.SetReplicationLog(cappedA);
    b.SetReplicationLog(std::make_shared<JournalReplication>(journalB));
    a.Start();
    b.Start();
    ASSERT_TRUE(WaitFor([&] { return b.IsActive() && a.GetRole() == Role::Standby; }));
    for (uint32_t i = 0; i < 120; ++i) {
        EventRecord r = Event(i % 5, static_cast<uint8_t>(i));
        journalB->Append(r);
    }
    for (uint64_t s = 1; s <= 80; ++s)
        journalB->Confirm(roadB, s);
    ASSERT_TRUE(WaitFor([&] { return journalA->NextSequence() == 101 && journalB->ServeEnd() == 101; }));

    // Side b is held up; a takes over and is held up as it does.
    holdA = true;
    holdB = true;
    ASSERT_TRUE(WaitFor([&] { return heldB.load(); }));
    ASSERT_TRUE(WaitFor([&] { return heldA.load(); }));
    for (uint32_t i = 0; i < 10; ++i) {
        EventRecord r = Event(i % 5, static_cast<uint8_t>(200 + i));
        journalA->Append(r);
    }
    // Side b comes back and takes over on a's silence.
    holdB = false;
    ASSERT_TRUE(WaitFor([&] { return b.IsActive(); }));
    EXPECT_EQ(journalB->MarkOf(roadB).mark, 121u);
    EXPECT_EQ(journalB->Unconfirmed(roadB), 0u) << "side b's records from before its absence are still to send";
    EXPECT_TRUE(journalLog.ContainsFragment("40 record(s) from sequence 81 are not sent"))
        << ::testing::PrintToString(journalLog.Messages());
    holdA = false;
    a.Stop();
    b.Stop();
}

// Side b starts again with a journal of its earlier run: 120 records, its
// centre's mark at 81. Side a, alive meanwhile, may have taken over and
// served newer values. Where a connection of a proves the key to b and a
// dies before any report of it reaches b (a loaded machine held a's thread
// up, then a was killed), b takes over on a's silence and takes it that a
// acted: its records from before the start are not sent after what a may
// have served. Where b met no partner since its start (both boxes were
// down), it serves its backlog on.
TEST(ReplicationTest, ASideStartedAgainThatMetItsPartnerTakesItThatThePartnerActed)
{
    for (const bool met : {true, false}) {
        SCOPED_TRACE(met ? "the partner met, no report of it heard" : "no partner met");
        const ReservedPort pa, pb, pw;
        const Witness witness(pw);
        ASSERT_TRUE(witness.Listening());
        const PairSettings settings = WitnessedSettings(Side::B, pa, pb, pw, 400, 300);
        const uint64_t sum = PlantChecksum("setup", settings.SharedText());
        kavex::test::LogCapture journalLog("test.journal");
        kavex::test::LogCapture pairLog("Pair");
        auto journal = Journal();
        const auto road = journal->Road("104:centre");
        for (uint32_t i = 0; i < 120; ++i) {
            EventRecord r = Event(i % 5, static_cast<uint8_t>(i));
            journal->Append(r);
        }
        for (uint64_t s = 1; s <= 80; ++s)
            journal->Confirm(road, s);

        PairService b(settings, sum);
        b.SetReplicationLog(std::make_shared<JournalReplication>(journal));
        b.Start();
        if (met) {
            // Side a's pair link: it proves the key, sends no report, and
            // is gone.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(pb);
            inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
            ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << strerror(errno);
            {
                kavex::test::pair::PlayedLink a(fd, Side::A, sum);
                EXPECT_TRUE(WaitFor([&] {
                    a.Pump();
                    return pairLog.ContainsFragment("Pair: pair link up, partner side a");
                })) << ::testing::PrintToString(pairLog.Messages());
            }
            ::close(fd);
        }
        ASSERT_TRUE(WaitFor([&] { return b.IsActive(); }));
        if (met) {
            EXPECT_EQ(journal->MarkOf(road).mark, 121u);
            EXPECT_EQ(journal->Unconfirmed(road), 0u) << "records from before the start are still to send";
            EXPECT_TRUE(journalLog.ContainsFragment("40 record(s) from sequence 81 are not sent"))
                << ::testing::PrintToString(journalLog.Messages());
        } else {
            EXPECT_EQ(journal->MarkOf(road).mark, 81u);
            EXPECT_EQ(journal->Unconfirmed(road), 40u) << "the backlog of a box that met no partner was set aside";
        }
        // Its own new events go out.
        EventRecord fresh = Event(1, 77);
        EXPECT_EQ(journal->Append(fresh), 121u);
        EXPECT_EQ(journal->Unconfirmed(road), met ? 1u : 41u);
        b.Stop();
    }
}

// The active's log sending only records below a bound (a replication lag:
// what it read last is not sent yet).
class LaggingLog : public JournalReplication {
public:
    using JournalReplication::JournalReplication;
    std::optional<std::size_t> TryRead(uint64_t from, std::size_t max, std::vector<ReplicaRecord>& out) const override
    {
        const uint64_t below = sendBelow.load();
        if (from >= below)
            return 0;
        return JournalReplication::TryRead(from, std::min<std::size_t>(max, below - from), out);
    }
    std::atomic<uint64_t> sendBelow{UINT64_MAX};
};

// Side a active, both journals holding the same 200 records, then a's last
// three reads (201 to 203) in a's journal and held back from side b (the
// replication's lag). Side b has the hooks given.
struct LastReadsHeldBack {
    explicit LastReadsHeldBack(const PairHooks& hooksB)
        : a(Settings(Side::A, pa, pb), Sum()), b(Settings(Side::B, pa, pb), Sum(), hooksB)
    {
        for (uint32_t i = 0; i < 200; ++i) {
            EventRecord r = Event(i % 7, static_cast<uint8_t>(i));
            journalA->Append(r);
        }
        a.SetReplicationLog(lagging);
        b.SetReplicationLog(std::make_shared<JournalReplication>(journalB));
    }
    uint64_t Sum() const { return PlantChecksum("setup", Settings(Side::A, pa, pb).SharedText()); }
    // Starts both sides and makes a's last reads once b holds the rest.
    ::testing::AssertionResult Start()
    {
        a.Start();
        b.Start();
        if (!WaitFor([&] { return a.IsActive() && journalB->NextSequence() == 201; }))
            return ::testing::AssertionFailure() << "side b holds " << journalB->NextSequence() - 1 << " records";
        lagging->sendBelow = 201;
        for (uint32_t i = 0; i < 3; ++i) {
            EventRecord r = Event(3, static_cast<uint8_t>(100 + i));
            journalA->Append(r);
        }
        return ::testing::AssertionSuccess();
    }

    std::shared_ptr<EventJournal> journalA = Journal(), journalB = Journal();
    std::shared_ptr<LaggingLog> lagging = std::make_shared<LaggingLog>(journalA);
    const ReservedPort pa, pb;
    PairService a, b;
};

// An operator's order moves the work while the active side holds records
// its standby lacks (read in its last replication lag, held back from its
// centre). The side that yields acknowledges the claim only once the
// partner's journal holds them: the new active starts with them, and the
// yielding side's journal stays a copy of the new active's (never emptied
// and taken again). A partner that never gets them is acknowledged at the
// handover's bound, with one WARN naming the records it lacks.
TEST(ReplicationTest, ASideThatYieldsAcknowledgesTheClaimOnlyOnceThePartnerHoldsItsJournal)
{
    struct Case {
        const char* name;
        bool released;  // the lag ends while the claim waits
    };
    // A machine so loaded that the pair link fell silent meanwhile (the
    // partner silent ends a handover: the journals are compared afresh)
    // proves nothing here: that attempt is made again, at most three times.
    for (int attempt = 1, caseIndex = 0; caseIndex < 2; ++attempt) {
    const Case c = caseIndex == 0 ? Case{"the lag ends", true} : Case{"the lag never ends", false};
    {
        SCOPED_TRACE(std::string(c.name) + ", attempt " + std::to_string(attempt));
        kavex::test::LogCapture log("Pair");
        const auto linkLost = [&] { return attempt < 3 && log.ContainsFragment("pair link lost"); };
        // Where b's journal stood the moment b became active.
        std::atomic<uint64_t> heldAtTakeover{0};
        std::shared_ptr<EventJournal> journalOfB;
        PairHooks hooks;
        hooks.roleChanged = [&](Role role, const std::string&) {
            if (role == Role::Active)
                heldAtTakeover = journalOfB->NextSequence();
        };
        LastReadsHeldBack pair(hooks);
        journalOfB = pair.journalB;
        const auto& journalA = pair.journalA;
        const auto& journalB = pair.journalB;
        const auto& lagging = pair.lagging;
        PairService& a = pair.a;
        PairService& b = pair.b;
        // a's last reads: in its journal, not yet sent to b.
        ASSERT_TRUE(pair.Start());
        ASSERT_EQ(journalA->NextSequence(), 204u);
        ASSERT_FALSE(a.Order(true, Side::B, "the test's centre"));
        ASSERT_TRUE(WaitFor([&] { return a.GetRole() == Role::Standby && b.GetRole() == Role::Claiming; }))
            << RoleName(a.GetRole()) << " " << RoleName(b.GetRole());
        // The claim waits while b lacks a's last records.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const Role waiting = b.GetRole();
        const uint64_t heldWaiting = journalB->NextSequence();
        if (c.released)
            lagging->sendBelow = UINT64_MAX;
        // The role is seen before the hook that notes the journal's end has
        // run: wait for the hook too.
        ASSERT_TRUE(WaitFor([&] { return b.IsActive() && heldAtTakeover.load() != 0; }));
        if (linkLost())
            continue;
        EXPECT_EQ(waiting, Role::Claiming) << "acknowledged while the partner lacks records";
        EXPECT_EQ(heldWaiting, 201u);
        if (c.released) {
            EXPECT_EQ(heldAtTakeover.load(), 204u) << "side b became active without side a's last records";
            std::vector<EventRecord> last;
            journalB->Read(201, 10, last);
            ASSERT_EQ(last.size(), 3u);
            for (std::size_t i = 0; i < last.size(); ++i)
                EXPECT_EQ(last[i].payload[0], 100 + i);
            EXPECT_FALSE(log.ContainsFragment("are dropped")) << ::testing::PrintToString(log.Messages());
        } else {
            EXPECT_EQ(heldAtTakeover.load(), 201u);
            EXPECT_TRUE(log.ContainsFragment("side b's claim acknowledged after"))
                << ::testing::PrintToString(log.Messages());
            EXPECT_TRUE(log.ContainsFragment("though its journal lacks records 201 to 203 of this side's: they are dropped"))
                << ::testing::PrintToString(log.Messages());
        }
        // b's new records reach a, whose journal follows b's.
        lagging->sendBelow = UINT64_MAX;
        for (uint32_t i = 0; i < 5; ++i) {
            EventRecord r = Event(2, static_cast<uint8_t>(150 + i));
            journalB->Append(r);
        }
        const uint64_t end = journalB->NextSequence();
        ASSERT_TRUE(WaitFor([&] { return journalA->NextSequence() == end; }))
            << journalA->NextSequence() << " " << end;
        ExpectSameRecords(*journalB, *journalA);
        const bool emptied = log.ContainsFragment("is not the active's: emptied");
        EXPECT_EQ(emptied, !c.released) << ::testing::PrintToString(log.Messages());
        a.Stop();
        b.Stop();
    }
    ++caseIndex;
    attempt = 0;
    }
}

// The active side is stopped while its partner is slow to hear of it (its
// pair thread held up for 1.5 s) and its journal holds records the partner
// lacks. The partner's claim comes late, 1.5 s after the signal, and waits
// for those records; they go 1.2 s after the claim, past the 2.5 s the stop
// waits from the signal. The stop waits on while the claim still has its
// handover's time: it goes on once the partner is active with every record,
// never while the partner still claims and lacks them (the partner would
// then take over on silence without them).
TEST(ReplicationTest, AStopWaitsForAClaimThatCameLateToHaveTheJournal)
{
    kavex::test::LogCapture log("Pair");
    // Side b's thread stops after its wait for its sockets while `held`.
    std::mutex gate;
    std::condition_variable gateChanged;
    bool held = false, holding = false;
    PairHooks hb;
    hb.waited = [&] {
        std::unique_lock<std::mutex> lock(gate);
        holding = held;
        gateChanged.notify_all();
        gateChanged.wait(lock, [&] { return !held; });
        holding = false;
    };
    const auto hold = [&](bool on) {
        std::unique_lock<std::mutex> lock(gate);
        held = on;
        gateChanged.notify_all();
        if (on)
            gateChanged.wait(lock, [&] { return holding; });
    };
    // What the stop saw when it went on.
    std::mutex outcome;
    bool goesOn = false, bActive = false;
    uint64_t bHeld = 0;
    std::chrono::steady_clock::time_point signalled;
    std::chrono::steady_clock::duration goneOnAfter{};
    LastReadsHeldBack pair(hb);
    // Side b's thread runs freely again before the sides stop.
    struct Release {
        const std::function<void(bool)> hold;
        ~Release() { hold(false); }
    } release{hold};
    const auto& journalB = pair.journalB;
    PairService& a = pair.a;
    PairService& b = pair.b;
    ASSERT_TRUE(pair.Start());
    hold(true);
    signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(a.HandOverBeforeStop([&] {
        std::lock_guard<std::mutex> lock(outcome);
        goneOnAfter = std::chrono::steady_clock::now() - signalled;
        bActive = b.IsActive();
        bHeld = journalB->NextSequence();
        goesOn = true;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    hold(false);
    ASSERT_TRUE(WaitFor([&] { return b.GetRole() == Role::Claiming; })) << RoleName(b.GetRole());
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    {
        std::lock_guard<std::mutex> lock(outcome);
        ASSERT_GE(std::chrono::steady_clock::now() - signalled, std::chrono::milliseconds(2500));
        EXPECT_FALSE(goesOn) << "the stop went on while the partner's claim waited for the journal, after "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(goneOnAfter).count()
                             << " ms: " << ::testing::PrintToString(log.Messages());
    }
    pair.lagging->sendBelow = UINT64_MAX;
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(outcome);
        return goesOn;
    }));
    std::lock_guard<std::mutex> lock(outcome);
    EXPECT_TRUE(bActive) << "the stop went on before the partner was active";
    EXPECT_EQ(bHeld, 204u) << "the partner became active without the stopped side's last records";
    EXPECT_TRUE(log.ContainsFragment("Pair: stopping: side b took the work over in "))
        << ::testing::PrintToString(log.Messages());
    EXPECT_FALSE(log.ContainsFragment("are dropped")) << ::testing::PrintToString(log.Messages());
}

// Side b acts and its centre has confirmed most of its journal. Side a
// starts again with a journal of its own, which b's is not: a's is emptied
// and takes b's anew, the marks first. Side b stops after its marks and the
// first of its records reached a (killed or frozen between the two), and a
// takes over a moment after its own start. Its roads start at its journal's
// end, never past it: every record a takes from then on goes to its centre,
// and a road no centre has served anywhere sends a everything it holds.
TEST(ReplicationTest, ASideThatTakesOverBeforeThePartnersRecordsCameServesEveryRecordItTakes)
{
    const ReservedPort pa, pb, pw;
    const Witness witness(pw);
    ASSERT_TRUE(witness.Listening());
    const auto settings = [&](Side side) { return WitnessedSettings(side, pa, pb, pw, 1000, 500); };
    const uint64_t sum = PlantChecksum("setup", settings(Side::A).SharedText());
    auto journalA = Journal(), journalB = Journal();
    const auto servedB = journalB->Road("104:centre");
    journalB->Road("104:idle");
    // Side a's own records from its earlier stint, which side b's journal
    // does not hold.
    for (uint32_t i = 0; i < 40; ++i) {
        EventRecord r = Event(9, static_cast<uint8_t>(200 + i));
        journalA->Append(r);
    }
    const auto servedA = journalA->Road("104:centre");
    const auto idleA = journalA->Road("104:idle");

    PairService b(settings(Side::B), sum);
    b.SetReplicationLog(std::make_shared<JournalReplication>(journalB));
    b.Start();
    ASSERT_TRUE(WaitFor([&] { return b.IsActive(); }));
    for (uint32_t i = 0; i < 300; ++i) {
        EventRecord r = Event(i % 5, static_cast<uint8_t>(i));
        journalB->Append(r);
    }
    for (uint64_t s = 1; s <= 250; ++s)
        journalB->Confirm(servedB, s);
    journalB->Confirm(servedB, 260);

    // Side a takes b's marks and only its first 50 records: the rest never
    // come, as from a side stopped between the two.
    auto logA = std::make_shared<CappedLog>(journalA);
    logA->cap = 51;
    PairService a(settings(Side::A), sum);
    a.SetReplicationLog(logA);
    a.Start();
    ASSERT_TRUE(WaitFor([&] {
        return journalA->NextSequence() == 51 && journalA->FirstSequence() == 1 &&
               journalA->MarkOf(servedA).mark == 251;
    })) << journalA->FirstSequence() << ".." << journalA->NextSequence() << " mark "
        << journalA->MarkOf(servedA).mark;
    EXPECT_EQ(a.GetRole(), Role::Standby);
    b.Stop();

    ASSERT_TRUE(WaitFor([&] { return a.IsActive(); }));
    EXPECT_EQ(journalA->MarkOf(servedA).mark, 51u);
    EXPECT_TRUE(journalA->MarkOf(servedA).ahead.empty());
    EXPECT_TRUE(journalA->MarkOf(servedA).served);
    EXPECT_EQ(journalA->MarkOf(idleA).mark, 1u);
    // Side a's reads once it acts.
    for (uint32_t i = 0; i < 30; ++i) {
        EventRecord r = Event(i % 5, static_cast<uint8_t>(100 + i));
        EXPECT_EQ(journalA->Append(r), 51u + i);
    }
    EXPECT_EQ(journalA->ServeEnd(), 81u);
    EXPECT_EQ(journalA->Unconfirmed(servedA), 30u) << "side a's own reads count as confirmed by b's centre";
    for (uint64_t s = 51; s <= 80; ++s)
        EXPECT_FALSE(journalA->Confirmed(servedA, s)) << s;
    EXPECT_EQ(journalA->Unconfirmed(idleA), 80u);
    a.Stop();
}

// A standby's log whose reports say it ends at reportNext (while that is
// not 0) though it holds more: as a report sent while the active's records
// still waited for the log (its disk held a store up).
class BehindReportLog : public JournalReplication {
public:
    using JournalReplication::JournalReplication;
    End Tail() const override
    {
        const uint64_t next = reportNext.load();
        if (next == 0)
            return JournalReplication::Tail();
        End end;
        end.next = next;
        std::vector<ReplicaRecord> tail;
        if (next > 1 && Read(next - 1, 1, tail) > 0)
            end.newest = tail.front();
        return end;
    }
    std::atomic<uint64_t> reportNext{0};
};

// The active's log that notes whether the replication read a frame from
// below a sequence (sent again).
class ReadsBelowLog : public JournalReplication {
public:
    using JournalReplication::JournalReplication;
    std::optional<std::size_t> TryRead(uint64_t from, std::size_t max, std::vector<ReplicaRecord>& out) const override
    {
        if (max == kMaxRecordsPerFrame && from < below.load())
            readBelow = true;
        return JournalReplication::TryRead(from, max, out);
    }
    std::atomic<uint64_t> below{0};
    mutable std::atomic<bool> readBelow{false};
};

// The active sends its records again from where a report of the standby's
// says the standby's journal ends, though the journal holds more (the report
// was sent while records still waited for it). What the journal holds of
// them is passed over, without a word; the rest follows on, none doubled.
TEST(ReplicationTest, RecordsSentAgainThatTheStandbyHoldsArePassedOver)
{
    auto journalA = Journal(), journalB = Journal();
    for (uint32_t i = 0; i < 300; ++i) {
        EventRecord r = Event(i % 7, static_cast<uint8_t>(i));
        journalA->Append(r);
    }
    kavex::test::LogCapture log("Pair");
    auto standby = std::make_shared<BehindReportLog>(journalB);
    auto active = std::make_shared<ReadsBelowLog>(journalA);
    TwoSides pair;
    ASSERT_TRUE(pair.Start(active, standby));
    ASSERT_TRUE(WaitFor([&] { return journalB->NextSequence() == 301; })) << journalB->NextSequence();
    const std::size_t before = log.Messages().size();
    active->below = 301;
    standby->reportNext = 101;
    // The active sends from 101 again, once a report after its last records
    // says so.
    EXPECT_TRUE(WaitFor([&] { return active->readBelow.load(); })) << "nothing was sent again";
    for (uint32_t i = 0; i < 20; ++i) {
        EventRecord r = Event(3, static_cast<uint8_t>(i));
        journalA->Append(r);
    }
    standby->reportNext = 0;
    ASSERT_TRUE(WaitFor([&] { return journalB->NextSequence() == 321; })) << journalB->NextSequence();
    const std::vector<std::string> lines = log.Messages();
    for (std::size_t i = before; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].find("does not follow"), std::string::npos) << lines[i];
    ExpectSameRecords(*journalA, *journalB);
    pair.b.Stop();
    pair.a.Stop();
}

// A box whose disk is held up (the kernel throttling writes on a busy or
// worn medium, a stalled card) is alive: its process runs and its centres
// are served. Its pair thread must go on with the heartbeats meanwhile, or
// the partner takes it for dead and takes over (two actives, or a needless
// switchover). Each side runs as a gateway does: its journal on a real
// directory with its syncer, and a station thread that ticks it and, on the
// active, stores events without pause (single values and values stored into
// several objects). One kind of the held side's disk calls waits for three
// times dead-ms. Neither side may hear the other silent, no role may change,
// and once the disk goes on every event reaches the standby once, in order.
struct HeldDisk {
    const char* name;
    bool activeHeld;  // else the standby's disk is held
    kavex::test::FaultyJournalFiles::Kind call;
    // Events the active stores at once as soon as a call is held (0: none):
    // enough fill the held side's append ring with bytes no write took.
    uint32_t burst = 0;
    // The journals' segment size and the disks' reservation step (0: the
    // defaults): small ones bring a new segment, or a reservation, while
    // the call is held.
    uint64_t segmentBytes = 0;
    uint64_t reserveBytes = 0;
};

void RunHeldDisk(const HeldDisk& c)
{
    using Files = kavex::test::FaultyJournalFiles;
    const uint32_t deadMs = 600, guardMs = 300;
    SCOPED_TRACE(c.name);
    kavex::test::LogCapture log("Pair");
    const kavex::test::TempDir dir;
    const ReservedPort pa, pb, pw;
    const Witness witness(pw);
    ASSERT_TRUE(witness.Listening());
    // Side b is preferred: it acts, side a stands by.
    const auto settings = [&](Side side) { return WitnessedSettings(side, pa, pb, pw, deadMs, guardMs); };
    const uint64_t sum = PlantChecksum("setup", settings(Side::A).SharedText());

    Database::Journal::JournalOptions options;
    if (c.segmentBytes != 0)
        options.segmentBytes = c.segmentBytes;
    std::shared_ptr<Files> files[2];
    std::shared_ptr<EventJournal> journals[2];
    std::unique_ptr<Database::Journal::JournalSyncer> syncers[2];
    for (int i = 0; i < 2; ++i) {
        files[i] = std::make_shared<Files>();
        files[i]->realSyncs = true;
        journals[i] = std::make_shared<EventJournal>(
            std::make_shared<Database::Journal::PosixJournalDisk>(
                dir / (i == 0 ? "a" : "b"), files[i],
                c.reserveBytes != 0 ? c.reserveBytes : Database::Journal::PosixJournalDisk::kPrealloc),
            options, log4cxx::Logger::getLogger("test.journal"));
        syncers[i] = std::make_unique<Database::Journal::JournalSyncer>(journals[i]);
    }
    EventJournal& active = *journals[1];
    EventJournal& standby = *journals[0];

    std::mutex mutex;
    std::vector<std::string> roleChanges;
    const auto hooksOf = [&](const char* side) {
        PairHooks h;
        h.roleChanged = [&, side](Role role, const std::string& reason) {
            std::lock_guard<std::mutex> lock(mutex);
            roleChanges.push_back(std::string(side) + " " + RoleName(role) + ": " + reason);
        };
        return h;
    };
    PairService a(settings(Side::A), sum, hooksOf("a")), b(settings(Side::B), sum, hooksOf("b"));
    a.SetReplicationLog(std::make_shared<JournalReplication>(journals[0]));
    b.SetReplicationLog(std::make_shared<JournalReplication>(journals[1]));
    b.Start();
    a.Start();
    ASSERT_TRUE(WaitFor([&] { return b.IsActive() && a.GetRole() == Role::Standby && a.PartnerHeard(); }));

    // The stations, one a side as each box has its own: every 5 ms a store
    // on the active (every fourth one value into three objects) and every
    // 10 ms a tick of each journal; a burst asked for is stored at once.
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> stored{0};
    std::atomic<uint32_t> burst{0};
    const auto start = std::chrono::steady_clock::now();
    const auto nowMs = [&] {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    };
    std::thread stations([&] {
        uint32_t value = 0;
        const auto store = [&] {
            const bool group = value % 4 == 3;
            if (group)
                active.BeginGroup();
            for (uint32_t k = 0; k < (group ? 3u : 1u); ++k) {
                EventRecord r = Event(k, static_cast<uint8_t>(value));
                if (active.Append(r) != 0)
                    ++stored;
            }
            if (group)
                active.EndGroup();
            active.FlushAppends();
            ++value;
        };
        while (!stop) {
            for (uint32_t n = burst.exchange(0); n > 0 && !stop; --n)
                store();
            store();
            if (value % 2 == 0)
                active.Tick(nowMs());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::thread standbyStation([&] {
        while (!stop) {
            standby.Tick(nowMs());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const auto settled = [&] { return stored > 0 && standby.NextSequence() == active.NextSequence(); };
    EXPECT_TRUE(WaitFor(settled, 10));
    {
        std::lock_guard<std::mutex> lock(mutex);
        roleChanges.clear();
    }
    const std::size_t linesBefore = log.Messages().size();

    Files& held = *files[c.activeHeld ? 1 : 0];
    held.Hold(c.call);
    const bool took = WaitFor([&] { return held.Held() > 0; }, 10);
    burst = c.burst;
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * deadMs));
    held.Release();
    EXPECT_TRUE(took) << "no " << Files::Name(c.call) << " came to be held";

    // Some time stored on after the release, then the stations stop and
    // the standby takes the rest.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
    stations.join();
    standbyStation.join();
    EXPECT_TRUE(WaitFor(settled, 10)) << "the standby's journal ends at " << standby.NextSequence()
                                      << ", the active's at " << active.NextSequence();

    const std::vector<std::string> lines = log.Messages();
    const std::vector<std::string> since(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore), lines.end());
    for (const std::string& line : since)
        EXPECT_EQ(line.find("silent for"), std::string::npos) << line;
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(roleChanges.empty()) << ::testing::PrintToString(roleChanges);
    }
    EXPECT_TRUE(b.IsActive());
    EXPECT_EQ(a.GetRole(), Role::Standby);

    // Every stored event, once, in order, on both sides.
    EXPECT_EQ(active.NextSequence(), stored + 1);
    std::vector<EventRecord> records;
    standby.Read(0, 1000000, records);
    EXPECT_EQ(records.size(), stored.load());
    for (std::size_t i = 0; i < records.size(); ++i)
        if (records[i].sequence != i + 1) {
            ADD_FAILURE() << "the standby's record " << i << " has sequence " << records[i].sequence;
            break;
        }
    ExpectSameRecords(active, standby);
    a.Stop();
    b.Stop();
}

// The call is held outside the journal's lock: the sync's write and its
// fdatasync, as the syncer makes them.
TEST(ReplicationTest, ABoxWhoseDiskIsHeldUpKeepsThePairsHeartbeatsGoing)
{
    using Files = kavex::test::FaultyJournalFiles;
    const HeldDisk cases[] = {
        {"the active's writes held", true, Files::kPwrite},
        {"the standby's writes held", false, Files::kPwrite},
        {"the active's syncs held", true, Files::kFdatasync},
        {"the standby's syncs held", false, Files::kFdatasync},
    };
    for (const HeldDisk& c : cases)
        RunHeldDisk(c);
}

// The call is held while a store, or a tick, holds the journal's lock (the
// append ring full of bytes the held write has not taken, a reservation of
// blocks the file system stalls), or on the syncing thread while new
// segments begin (the old segment's sync).
TEST(ReplicationTest, ABoxWhoseDiskHoldsUpAStoreKeepsThePairsHeartbeatsGoing)
{
    using Files = kavex::test::FaultyJournalFiles;
    const HeldDisk cases[] = {
        {"the active's ring full behind a held write", true, Files::kPwrite, 8000},
        {"the standby's ring full behind a held write", false, Files::kPwrite, 8000},
        {"the active's new segment behind a held sync", true, Files::kFdatasync, 0, 4096},
        {"the standby's new segment behind a held sync", false, Files::kFdatasync, 0, 4096},
        {"the active's reservation held", true, Files::kFallocate, 0, 0, 4096},
        {"the standby's reservation held", false, Files::kFallocate, 0, 0, 4096},
    };
    for (const HeldDisk& c : cases)
        RunHeldDisk(c);
}

} // namespace

} // namespace pair_replication_test
