// The event journal replicated from the active side to the standby over a
// real pair link on 127.0.0.1: a standby that joins late catches up, new
// events follow, each road's mark follows, and the standby's journal holds
// the active's records under the active's sequences. Wide timers: what is
// checked is where the journals settle, never how fast.
#include <gtest/gtest.h>


#include <chrono>
#include <thread>

#include <log4cxx/logger.h>

#include "MemoryJournalDisk.h"
#include "database/journal/EventJournal.h"
#include "pair/JournalReplication.h"
#include "PairSockets.h"
#include "pair/PairService.h"
#include "pair/PlantChecksum.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace pair_replication_test {

namespace {

using namespace Gateway::Pair;
using Database::Journal::EventJournal;
using Database::Journal::EventRecord;

using kavex::test::pair::FreePort;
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

TEST(ReplicationTest, TheStandbysJournalFollowsTheActivesRecordsAndMarks)
{
    const uint16_t pa = FreePort(), pb = FreePort();
    const uint64_t sum = PlantChecksum("setup", Settings(Side::A, pa, pb).SharedText());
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

    PairService a(Settings(Side::A, pa, pb), sum);
    a.SetReplicationLog(std::make_shared<JournalReplication>(journalA));
    a.Start();
    ASSERT_TRUE(WaitFor([&] { return a.GetRole() == Role::Standby; }));
    PairService b(Settings(Side::B, pa, pb), sum);
    b.SetReplicationLog(std::make_shared<JournalReplication>(journalB));
    b.Start();
    ASSERT_TRUE(WaitFor([&] { return a.IsActive(); }));

    ASSERT_TRUE(WaitFor([&] { return journalB->NextSequence() == 1501; })) << journalB->NextSequence();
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

    std::vector<EventRecord> at, bt;
    journalA->Read(1, 2000, at);
    journalB->Read(1, 2000, bt);
    ASSERT_EQ(at.size(), bt.size());
    for (std::size_t i = 0; i < at.size(); ++i) {
        EXPECT_EQ(at[i].sequence, bt[i].sequence);
        EXPECT_EQ(at[i].object, bt[i].object);
        EXPECT_EQ(at[i].identity, bt[i].identity);
        EXPECT_EQ(at[i].payload, bt[i].payload);
    }
    // The standby sends nothing back: the active's journal is its own.
    EXPECT_EQ(journalA->NextSequence(), 1551u);
    a.Stop();
    b.Stop();
}

} // namespace

} // namespace pair_replication_test
