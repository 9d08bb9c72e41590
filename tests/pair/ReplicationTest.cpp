// The event journal replicated from the active side to the standby over a
// real pair link on 127.0.0.1: a standby that joins late catches up, new
// events follow, each road's mark follows, and the standby's journal holds
// the active's records under the active's sequences. Wide timers: what is
// checked is where the journals settle, never how fast.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <log4cxx/logger.h>

#include "MemoryJournalDisk.h"
#include "database/journal/EventJournal.h"
#include "pair/JournalReplication.h"
#include "pair/PairService.h"
#include "pair/PlantChecksum.h"

namespace {

using namespace Gateway::Pair;
using Database::Journal::EventJournal;
using Database::Journal::EventRecord;

uint16_t FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    ::close(fd);
    return ntohs(a.sin_port);
}

template <class F>
bool WaitFor(F condition, int seconds = 30)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

PairSettings Settings(Side side, uint16_t portA, uint16_t portB)
{
    PairSettings s;
    s.side = side;
    s.link = {"127.0.0.1", "127.0.0.1"};
    s.port = {portA, portB};
    s.heartbeatMs = 50;
    s.deadMs = 5000;
    s.guardMs = 2000;
    return s;
}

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
