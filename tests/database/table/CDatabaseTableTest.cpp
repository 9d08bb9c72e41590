#include "database/table/CDatabaseTable.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <gtest/gtest.h>

#include "database/table/DatabaseRecords.h"

namespace {

// A record that names its event, so a test can tell which one it got.
struct Ev {
    int id = 0;
};
struct Conf {
    int tag = 0;
};
using Table = CDatabaseTable<Ev, Conf>;

Table MakeTable(std::uint32_t depth, std::uint32_t objects, std::uint32_t buffers)
{
    Table table(depth);
    for (std::uint32_t i = 0; i < objects; ++i)
        table.addObject(Ev{-1}, Conf{int(i)});
    for (std::uint32_t b = 0; b < buffers; ++b)
        EXPECT_EQ(b, table.registerNewEventBuffer());
    return table;
}

// Reads and acknowledges everything the buffer has, as (object, event) pairs;
// stops after far more reads than any test stores, so a fault cannot hang it.
std::vector<std::pair<int, int>> Drain(Table& table, std::uint32_t buffer)
{
    std::vector<std::pair<int, int>> got;
    Ev out;
    for (int index; got.size() < 100000 && (index = table.readActiveEvent(buffer, out)) >= 0;) {
        got.emplace_back(index, out.id);
        table.ackObjectEvent(std::uint32_t(index), buffer);
    }
    return got;
}

const Table::SReadState& State(const Table& table, std::uint32_t index, std::uint32_t buffer)
{
    return table.getReadState(index, buffer);
}

TEST(DatabaseTable, HistoryKeepsDepthPlusOneAndMarksTheLoss)
{
    Table table = MakeTable(20, 1, 1);
    for (int e = 1; e <= 25; ++e)
        table.addObjectEvent(0, Ev{e});
    EXPECT_EQ(21u, table.getHistorySize(0));
    EXPECT_EQ(21, State(table, 0, 0).unreadCount);
    EXPECT_TRUE(State(table, 0, 0).overrun);

    Ev out;
    ASSERT_EQ(0, table.readActiveEvent(0, out));
    EXPECT_EQ(5, out.id);  // the 21st newest
    EXPECT_FALSE(State(table, 0, 0).overrun);
    EXPECT_TRUE(State(table, 0, 0).readPending);
    table.ackObjectEvent(0, 0);
    std::vector<std::pair<int, int>> rest = Drain(table, 0);
    ASSERT_EQ(20u, rest.size());
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(6 + i, rest[i].second);
}

// The pending event leaves the history before its acknowledgement, or before
// a link loss releases it: either way the oldest event still held comes next.
TEST(DatabaseTable, EventDroppedWhileItsReadIsPending)
{
    for (bool release : {false, true}) {
        SCOPED_TRACE(release ? "released" : "acknowledged");
        Table table = MakeTable(2, 1, 1);
        for (int e = 1; e <= 3; ++e)
            table.addObjectEvent(0, Ev{e});
        Ev out;
        ASSERT_EQ(0, table.readActiveEvent(0, out));
        EXPECT_EQ(1, out.id);

        table.addObjectEvent(0, Ev{4});  // drops e1, the pending one
        EXPECT_TRUE(State(table, 0, 0).overrun);
        EXPECT_EQ(3, State(table, 0, 0).unreadCount);
        if (release)
            table.releasePendingReads(0);
        else
            table.ackObjectEvent(0, 0);
        EXPECT_EQ(3, State(table, 0, 0).unreadCount);
        EXPECT_FALSE(State(table, 0, 0).readPending);

        ASSERT_EQ(0, table.readActiveEvent(0, out));
        EXPECT_EQ(2, out.id);
        EXPECT_FALSE(State(table, 0, 0).overrun);
        table.ackObjectEvent(0, 0);
        EXPECT_EQ(2, State(table, 0, 0).unreadCount);
        EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 3}, {0, 4}}), Drain(table, 0));
    }
}

TEST(DatabaseTable, ObjectsTakeTurnsOldestFirst)
{
    Table table = MakeTable(5, 2, 1);
    table.addObjectEvent(0, Ev{1});
    table.addObjectEvent(1, Ev{2});
    table.addObjectEvent(0, Ev{3});
    table.addObjectEvent(1, Ev{4});
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 1}, {1, 2}, {0, 3}, {1, 4}}), Drain(table, 0));
    EXPECT_FALSE(table.hasActiveEvents(0));
}

TEST(DatabaseTable, ReadingWithoutAckMovesToTheNextObject)
{
    Table table = MakeTable(5, 2, 1);
    table.addObjectEvent(0, Ev{1});
    table.addObjectEvent(0, Ev{2});
    table.addObjectEvent(1, Ev{3});

    Ev out{77};
    EXPECT_EQ(0, table.readActiveEvent(0, out));
    EXPECT_EQ(1, out.id);
    EXPECT_EQ(1, table.readActiveEvent(0, out));
    EXPECT_EQ(3, out.id);
    out.id = 77;
    EXPECT_EQ(-1, table.readActiveEvent(0, out));  // object 0 waits for its acknowledgement
    EXPECT_EQ(77, out.id);

    table.ackObjectEvent(0, 0);
    EXPECT_EQ(0, table.readActiveEvent(0, out));
    EXPECT_EQ(2, out.id);
}

// An acknowledgement that follows no read (repeated, or for an object never
// handed out) consumes nothing: every stored event still reaches the buffer.
TEST(DatabaseTable, StrayAcknowledgementLosesNoEvent)
{
    Table table = MakeTable(5, 2, 1);
    table.addObjectEvent(0, Ev{1});
    table.addObjectEvent(0, Ev{2});
    table.addObjectEvent(1, Ev{3});

    table.ackObjectEvent(0, 0);  // nothing read yet
    table.ackObjectEvent(1, 0);
    EXPECT_EQ(2, State(table, 0, 0).unreadCount);

    Ev out;
    ASSERT_EQ(0, table.readActiveEvent(0, out));
    EXPECT_EQ(1, out.id);
    table.ackObjectEvent(0, 0);
    table.ackObjectEvent(0, 0);  // the same confirmation twice
    EXPECT_EQ(1, State(table, 0, 0).unreadCount);

    EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 3}, {0, 2}}), Drain(table, 0));
}

TEST(DatabaseTable, EmptyBufferLeavesTheRecordAlone)
{
    Table table = MakeTable(2, 3, 2);
    Ev out{42};
    EXPECT_EQ(-1, table.readActiveEvent(1, out));
    EXPECT_EQ(42, out.id);
    EXPECT_FALSE(table.hasActiveEvents(1));
}

TEST(DatabaseTable, BadIdsAndIndexesThrowTheirTextsAndChangeNothing)
{
    Table table = MakeTable(2, 2, 2);
    table.addObjectEvent(0, Ev{1});
    Ev out;
    struct Case {
        std::function<void()> call;
        const char* text;
    };
    const Case cases[] = {
        {[&] { table.readActiveEvent(2, out); },
         "CDatabaseTable<SData, SConf>::readActiveEvent bufferId >= m_activeEventIndex.size()"},
        {[&] { table.ackObjectEvent(0, 2); },
         "CDatabaseTable<SData, SConf>::ackObjectEvent bufferId >= m_activeEventIndex.size()"},
        {[&] { table.ackObjectEvent(2, 2); },  // the buffer is tested first
         "CDatabaseTable<SData, SConf>::ackObjectEvent bufferId >= m_activeEventIndex.size()"},
        {[&] { table.ackObjectEvent(2, 0); }, "CDatabaseTable<SData, SConf>::ackObjectEvent index >= m_objects.size()"},
        {[&] { table.clearAllObjectsEvents(2); },
         "CDatabaseTable<SData, SConf>::clearAllObjectsEvents bufferId >= m_activeEventIndex.size()"},
        {[&] { table.getObjectConf(2); }, "CDatabaseTable<SData, SConf>::getObjectConf() index >= m_objects.size()"},
        {[&] { table.getObjectCurrentValue(2, out); },
         "CDatabaseTable<SData, SConf>::getObjectCurrentValue index >= m_objects.size()"},
        {[&] { table.addObjectEvent(2, Ev{9}); },
         "CDatabaseTable<SData, SConf>::addObjectEvent index >= m_objects.size()"},
        {[&] { table.setObjectCurrentValue(2, Ev{9}); },
         "CDatabaseTable<SData, SConf>::addObjectEvent index >= m_objects.size()"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no throw for " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(c.text, e.what());
        }
    }
    EXPECT_FALSE(table.hasActiveEvents(2));
    EXPECT_FALSE(table.getLastObjectEvent(2, out));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 1}}), Drain(table, 0));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 1}}), Drain(table, 1));
}

TEST(DatabaseTable, LateBufferSeesOnlyLaterEvents)
{
    Table table = MakeTable(5, 2, 1);
    table.addObjectEvent(0, Ev{1});
    EXPECT_EQ(1u, table.registerNewEventBuffer());
    EXPECT_FALSE(table.hasActiveEvents(1));
    table.addObjectEvent(1, Ev{2});
    table.addObjectEvent(0, Ev{3});
    EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 2}, {0, 3}}), Drain(table, 1));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 1}, {1, 2}, {0, 3}}), Drain(table, 0));
}

// A registration whose read states do not line up answers a value that no
// buffer can have; 0 would be taken for the first buffer.
TEST(DatabaseTable, MisalignedRegistrationAnswersNoValidId)
{
    struct Skewed : Table {
        using Table::Table;
        void SkewBuffers() { m_buffers.emplace_back(); }  // read states for a buffer never registered
    };
    Skewed table(5);
    table.addObject(Ev{-1}, Conf{});
    table.addObject(Ev{-1}, Conf{});
    table.SkewBuffers();
    EXPECT_EQ(Table::NoBufferId, table.registerNewEventBuffer());
    EXPECT_EQ(Table::NoBufferId, table.registerNewEventBuffer());
    EXPECT_NE(0u, Table::NoBufferId);
}

TEST(DatabaseTable, ObjectAddedAfterABufferStartsWithNothingUnread)
{
    Table table = MakeTable(5, 1, 2);
    table.addObject(Ev{-1}, Conf{});
    EXPECT_EQ(0, table.getReadState(1, 1).unreadCount);
    table.addObjectEvent(1, Ev{5});
    EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 5}}), Drain(table, 1));
}

// Gives a test the queues, to take entries away as a lost entry would.
struct Probe : Table {
    using Table::Table;
    std::vector<std::uint32_t> Queue(std::uint32_t b)
    {
        std::vector<std::uint32_t> entries;
        Database::IndexQueue copy = m_activeEventIndex.at(b);
        for (; !copy.empty(); copy.pop_front())
            entries.push_back(copy.front());
        return entries;
    }
    void Empty(std::uint32_t b) { m_activeEventIndex.at(b) = Database::IndexQueue(); }
};

TEST(DatabaseTable, ScanPutsBackOneReadableObjectPerCall)
{
    Probe table(5);
    for (int i = 0; i < 3; ++i)
        table.addObject(Ev{-1}, Conf{});
    table.registerNewEventBuffer();
    table.registerNewEventBuffer();
    table.addObjectEvent(0, Ev{1});
    table.addObjectEvent(2, Ev{2});
    Ev out;
    ASSERT_EQ(0, table.readActiveEvent(1, out));  // object 0 pending for buffer 1
    table.Empty(0);
    table.Empty(1);

    // The scan looks at objects 1, 2, 0, 1, 2: only empty queues are filled,
    // and never with an object whose read is pending.
    const std::vector<std::vector<std::uint32_t>> expected[] = {
        {{}, {}},    // object 1 has nothing
        {{2}, {2}},  // object 2 readable for both
        {{2}, {2}},  // object 0: both queues hold something now
    };
    for (const auto& queues : expected) {
        table.scanActiveEvents();
        EXPECT_EQ(queues[0], table.Queue(0));
        EXPECT_EQ(queues[1], table.Queue(1));
    }
    table.Empty(0);
    table.Empty(1);
    table.scanActiveEvents();  // object 1
    table.scanActiveEvents();  // object 2
    table.Empty(0);
    table.Empty(1);
    table.scanActiveEvents();  // object 0: readable for buffer 0 only
    EXPECT_EQ(std::vector<std::uint32_t>{0}, table.Queue(0));
    EXPECT_TRUE(table.Queue(1).empty());

    Probe single(5);  // a table of one object looks at object 0 every time
    single.addObject(Ev{-1}, Conf{});
    single.registerNewEventBuffer();
    single.addObjectEvent(0, Ev{1});
    single.Empty(0);
    single.scanActiveEvents();
    EXPECT_EQ(std::vector<std::uint32_t>{0}, single.Queue(0));
}

TEST(DatabaseTable, ClearDropsTheBuffersQueueOnly)
{
    Table table = MakeTable(5, 3, 2);
    table.addObjectEvent(0, Ev{1});
    table.addObjectEvent(1, Ev{2});
    table.addObjectEvent(2, Ev{3});
    Ev out;
    ASSERT_EQ(0, table.readActiveEvent(0, out));  // object 0 pending for buffer 0

    table.clearAllObjectsEvents(0);
    EXPECT_FALSE(table.hasActiveEvents(0));
    EXPECT_EQ(0, State(table, 1, 0).unreadCount);
    EXPECT_EQ(0, State(table, 2, 0).unreadCount);
    EXPECT_TRUE(State(table, 0, 0).readPending);  // not queued, so kept

    table.ackObjectEvent(0, 0);
    EXPECT_FALSE(table.hasActiveEvents(0));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 1}, {1, 2}, {2, 3}}), Drain(table, 1));
}

// Withdrawing an object's events from one buffer: what the buffer has not
// taken is gone (answered as a count), the event it holds pending is
// consumed by its acknowledgement as ever, the other objects keep their
// places, other buffers keep everything, and later events come as usual.
TEST(DatabaseTable, DropUnreadWithdrawsOnlyWhatTheBufferHasNotTaken)
{
    const struct {
        const char* what;
        int stored;  // events of object 0, ids 1...
        bool readFirst;  // the buffer has the oldest pending
        int storedWhilePending;  // then more, on a history of depth 2
        std::uint32_t dropped;
    } cases[] = {
        {"nothing taken", 3, false, 0, 3},
        {"the oldest pending", 3, true, 0, 2},
        {"the pending one already left the history", 2, true, 2, 3},
        {"nothing to drop", 0, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Table table = MakeTable(2, 2, 2);
        int id = 0;
        for (int e = 0; e < c.stored; ++e)
            table.addObjectEvent(0, Ev{++id});
        table.addObjectEvent(1, Ev{100});
        Ev out;
        if (c.readFirst) {
            ASSERT_EQ(0, table.readActiveEvent(0, out));
            EXPECT_EQ(1, out.id);
        }
        for (int e = 0; e < c.storedWhilePending; ++e)
            table.addObjectEvent(0, Ev{++id});

        EXPECT_EQ(c.dropped, table.dropUnread(0, 0));
        EXPECT_EQ(0u, table.dropUnread(0, 0)) << "dropped once";
        if (c.readFirst)
            table.ackObjectEvent(0, 0);
        EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 100}}), Drain(table, 0));
        table.addObjectEvent(0, Ev{50});
        EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 50}}), Drain(table, 0));
        // The other buffer lost nothing of object 0 but what its history
        // dropped (depth 2: the three newest).
        std::vector<std::pair<int, int>> other = Drain(table, 1);
        ASSERT_FALSE(other.empty());
        EXPECT_EQ(std::make_pair(0, 50), other.back());
        EXPECT_EQ(static_cast<std::size_t>(std::min(id, 2) + 2), other.size());
    }
}

TEST(DatabaseTable, CurrentValueConfigurationAndLastEvent)
{
    Table table = MakeTable(2, 2, 1);
    Ev out{0};
    table.getObjectCurrentValue(1, out);
    EXPECT_EQ(-1, out.id);
    EXPECT_EQ(1, table.getObjectConf(1).tag);
    EXPECT_FALSE(table.getLastObjectEvent(1, out));

    table.setObjectCurrentValue(1, Ev{8});
    table.getObjectCurrentValue(1, out);
    EXPECT_EQ(8, out.id);
    EXPECT_FALSE(table.hasActiveEvents(0));  // a current value is no event

    table.addObjectEvent(1, Ev{4});
    table.addObjectEvent(1, Ev{5});
    ASSERT_TRUE(table.getLastObjectEvent(1, out));
    EXPECT_EQ(5, out.id);
}

TEST(DatabaseTable, DepthBeyondTheUnreadCounterIsRefused)
{
    EXPECT_THROW(Table(255), std::invalid_argument);
    EXPECT_NO_THROW(Table(254));
}

// Many buffers reading at their own pace, with refills, while events keep
// arriving: as long as no history overflows, every buffer receives every
// event exactly once, each object's events in the order stored.
TEST(DatabaseTable, EveryBufferGetsEveryEventOnceAndInOrder)
{
    const std::uint32_t objects = 7, buffers = 3, depth = 20;
    Table table = MakeTable(depth, objects, buffers);
    std::mt19937 random(12345);
    std::vector<std::vector<int>> stored(objects);
    std::vector<std::map<int, std::vector<int>>> received(buffers);
    std::vector<int> pending(buffers, -1);
    int next = 1;

    auto unreadMax = [&] {
        int most = 0;
        for (std::uint32_t o = 0; o < objects; ++o)
            for (std::uint32_t b = 0; b < buffers; ++b)
                most = std::max(most, int(State(table, o, b).unreadCount));
        return most;
    };
    for (int step = 0; step < 20000; ++step) {
        const std::uint32_t choice = random() % 10;
        if (choice < 4) {
            if (unreadMax() >= int(depth))  // keep clear of overflow
                continue;
            const std::uint32_t o = random() % objects;
            stored[o].push_back(next);
            table.addObjectEvent(o, Ev{next++});
        } else if (choice < 9) {
            const std::uint32_t b = random() % buffers;
            if (pending[b] >= 0) {
                table.ackObjectEvent(std::uint32_t(pending[b]), b);
                pending[b] = -1;
            } else {
                Ev out;
                const int index = table.readActiveEvent(b, out);
                if (index >= 0) {
                    received[b][index].push_back(out.id);
                    pending[b] = index;
                }
            }
        } else {
            table.scanActiveEvents();
        }
    }
    for (std::uint32_t b = 0; b < buffers; ++b) {
        if (pending[b] >= 0)
            table.ackObjectEvent(std::uint32_t(pending[b]), b);
        for (auto [index, id] : Drain(table, b))
            received[b][index].push_back(id);
        for (std::uint32_t o = 0; o < objects; ++o)
            EXPECT_EQ(stored[o], received[b][int(o)]) << "buffer " << b << " object " << o;
    }
}

// A history is taken the first time its object has an event: objects that
// never change hold none. Objects that start moving in another order than
// their indexes, over more than one block of rings, each keep a whole
// history of their own (depth + 1 entries, the oldest dropped and the loss
// marked), and the current value stays apart from it.
TEST(DatabaseTable, OnlyMovingObjectsHoldAHistory)
{
    const std::uint32_t objects = 300, depth = 5;
    Table table = MakeTable(depth, objects, 1);
    EXPECT_EQ(0u, table.getRingCount());
    Ev last;
    EXPECT_FALSE(table.getLastObjectEvent(7, last));

    // Objects 299, 297, ..., 1 start moving, newest index first: 150 rings,
    // three blocks.
    std::vector<std::uint32_t> moving;
    for (std::uint32_t o = objects - 1; o < objects; o -= 2)
        moving.push_back(o);
    const int perObject = int(depth) + 3;  // two more than a history holds
    for (int e = 0; e < perObject; ++e)
        for (std::uint32_t o : moving)
            table.addObjectEvent(o, Ev{int(o) * 100 + e});
    EXPECT_EQ(moving.size(), table.getRingCount());
    for (std::uint32_t o = 0; o < objects; ++o) {
        const bool moved = o % 2 == 1;
        EXPECT_EQ(moved ? depth + 1 : 0u, table.getHistorySize(o)) << o;
        EXPECT_EQ(moved, table.getLastObjectEvent(o, last)) << o;
        if (moved) {
            EXPECT_EQ(int(o) * 100 + perObject - 1, last.id);
        }
        Ev current;
        table.getObjectCurrentValue(o, current);
        EXPECT_EQ(-1, current.id);
    }
    std::map<int, std::vector<int>> got;
    for (auto [index, id] : Drain(table, 0))
        got[index].push_back(id);
    ASSERT_EQ(moving.size(), got.size());
    for (std::uint32_t o : moving) {
        std::vector<int> expected;
        for (int e = perObject - int(depth) - 1; e < perObject; ++e)
            expected.push_back(int(o) * 100 + e);
        EXPECT_EQ(expected, got[int(o)]) << o;
    }
    EXPECT_EQ(moving.size() * 2, table.getLostCount(0));

    // A quiet object that moves later takes one ring more, nothing else.
    table.addObjectEvent(0, Ev{42});
    EXPECT_EQ(moving.size() + 1, table.getRingCount());
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 42}}), Drain(table, 0));
}

// The seven instantiations the database uses compile and keep their records.
TEST(DatabaseTable, HoldsTheDatabaseRecords)
{
    CDatabaseTable<Database::SDigitalInput, Database::SDigitalInputConf> table(20);
    Database::SDigitalInputConf conf;
    conf.inverted = true;
    Database::SDigitalInput initial;
    initial.value = 1;
    table.addObject(initial, conf);
    table.registerNewEventBuffer();
    Database::SDigitalInput event;
    event.value = 2;
    event.invalid = true;
    table.addObjectEvent(0, event);
    Database::SDigitalInput out;
    ASSERT_EQ(0, table.readActiveEvent(0, out));
    EXPECT_EQ(2, out.value);
    EXPECT_TRUE(out.invalid);
    EXPECT_TRUE(table.getObjectConf(0).inverted);

    CDatabaseTable<Database::SAnalogOutputResponse, Database::SAnalogOutputConf> responses(2);
    responses.addObject(Database::SAnalogOutputResponse(), Database::SAnalogOutputConf());
    EXPECT_EQ(1u, responses.size());
}

// A digital input takes 24 bytes: its fields without the record's table
// pointer, and its ring's number and newest slot share a word. Rings
// numbered past one byte, a history at the deepest depth that wraps many
// times, and objects without events keep each their own.
using DiTable = CDatabaseTable<Database::SDigitalInput, Database::SDigitalInputConf>;
struct SizedDiTable : DiTable {
    static constexpr std::size_t kObject = sizeof(SObject);
};
static_assert(sizeof(void*) != 8 || SizedDiTable::kObject == 24, "a digital input's table entry grew");

// Every field of an input record comes back as it went in, through each
// way a table holds it: the first value, the current value set, an event's
// history read by a buffer and the newest history entry. Each record sets
// every field away from its default; a second one sets them back, so a
// field the table dropped or left stale shows in one of the two.
Database::Time TableTestTime(int second)
{
    return Database::Time(boost::gregorian::date(2026, 12, 15), boost::posix_time::seconds(second));
}

Database::SDigitalInput DiFull(bool on)
{
    Database::SDigitalInput r;
    r.value = on ? 3 : 1;
    r.invalid = r.notTopical = r.single = r.timeInvalid = r.substituted = r.blocked = on;
    r.time = on ? TableTestTime(7) : Database::Time();
    return r;
}
Database::SAnalogInput AiFull(bool on)
{
    Database::SAnalogInput r;
    r.value = on ? -1.5e7f : 0.25f;
    r.normalized = r.overflow = r.step = r.invalid = r.notTopical = r.timeInvalid = r.substituted = r.blocked = on;
    r.time = on ? TableTestTime(8) : Database::Time();
    return r;
}
Database::SCounterInput CiFull(bool on)
{
    Database::SCounterInput r;
    r.value = on ? -2147483647 - 1 : 5;
    r.invalid = r.notTopical = r.overflow = r.adjusted = r.timeInvalid = on;
    r.sequence = on ? 31 : 0;
    r.time = on ? TableTestTime(9) : Database::Time();
    return r;
}
bool SameFields(const Database::SDigitalInput& a, const Database::SDigitalInput& b)
{
    return a.value == b.value && a.invalid == b.invalid && a.notTopical == b.notTopical && a.single == b.single
        && a.timeInvalid == b.timeInvalid && a.substituted == b.substituted && a.blocked == b.blocked
        && a.time == b.time;
}
bool SameFields(const Database::SAnalogInput& a, const Database::SAnalogInput& b)
{
    return a.value == b.value && a.normalized == b.normalized && a.overflow == b.overflow && a.step == b.step
        && a.invalid == b.invalid && a.notTopical == b.notTopical && a.timeInvalid == b.timeInvalid
        && a.substituted == b.substituted && a.blocked == b.blocked && a.time == b.time;
}
bool SameFields(const Database::SCounterInput& a, const Database::SCounterInput& b)
{
    return a.value == b.value && a.invalid == b.invalid && a.notTopical == b.notTopical && a.overflow == b.overflow
        && a.adjusted == b.adjusted && a.timeInvalid == b.timeInvalid && a.sequence == b.sequence
        && a.time == b.time;
}

template <class Record, class Conf>
void ExpectEveryFieldKept(Record (*make)(bool))
{
    for (const bool first : {true, false}) {
        const Record in = make(first), other = make(!first);
        CDatabaseTable<Record, Conf> table(3);
        table.addObject(in, Conf());
        ASSERT_EQ(0u, table.registerNewEventBuffer());
        Record out = other;
        table.getObjectCurrentValue(0, out);
        EXPECT_TRUE(SameFields(out, in)) << "first value " << first;
        table.setObjectCurrentValue(0, other);
        out = in;
        table.getObjectCurrentValue(0, out);
        EXPECT_TRUE(SameFields(out, other)) << "current value " << first;
        table.addObjectEvent(0, in);
        table.addObjectEvent(0, other);
        out = other;
        ASSERT_EQ(0, table.readActiveEvent(0, out));
        EXPECT_TRUE(SameFields(out, in)) << "history read " << first;
        table.ackObjectEvent(0, 0);
        out = in;
        ASSERT_EQ(0, table.readActiveEvent(0, out));
        EXPECT_TRUE(SameFields(out, other)) << "history read " << first;
        out = in;
        ASSERT_TRUE(table.getLastObjectEvent(0, out));
        EXPECT_TRUE(SameFields(out, other)) << "newest entry " << first;
    }
}

TEST(DatabaseTable, EveryFieldOfAnInputRecordComesBackThroughValueAndHistory)
{
    ExpectEveryFieldKept<Database::SDigitalInput, Database::SDigitalInputConf>(&DiFull);
    ExpectEveryFieldKept<Database::SAnalogInput, Database::SAnalogInputConf>(&AiFull);
    ExpectEveryFieldKept<Database::SCounterInput, Database::SCounterInputConf>(&CiFull);
}

TEST(DatabaseTable, ADigitalInputsHistorySharesAWordWithItsRingAndKeepsItsOwnEvents)
{
    DiTable table(DiTable::MaxHistoryDepth);
    constexpr std::uint32_t kObjects = 1000;  // 334 rings
    for (std::uint32_t i = 0; i < kObjects; ++i)
        table.addObject(Database::SDigitalInput(), Database::SDigitalInputConf());
    // Every third object moves, in reverse order, so rings and objects are
    // numbered differently; object 3 moves 600 times.
    for (std::uint32_t i = kObjects; i-- > 0;)
        if (i % 3 == 0) {
            Database::SDigitalInput event;
            event.value = static_cast<std::uint8_t>(1 + i % 2);
            event.invalid = i % 5 == 0;
            table.addObjectEvent(i, event);
        }
    for (int n = 0; n < 600; ++n) {
        Database::SDigitalInput event;
        event.value = static_cast<std::uint8_t>(n % 2 == 0 ? 1 : 2);
        table.addObjectEvent(3, event);
    }
    EXPECT_EQ(table.getHistorySize(3), DiTable::MaxHistoryDepth + 1u);
    for (std::uint32_t i = 0; i < kObjects; ++i) {
        Database::SDigitalInput last;
        const bool moved = table.getLastObjectEvent(i, last);
        ASSERT_EQ(moved, i % 3 == 0) << i;
        if (!moved || i == 3)
            continue;
        EXPECT_EQ(last.value, 1 + i % 2) << i;
        EXPECT_EQ(last.invalid, i % 5 == 0) << i;
        EXPECT_EQ(table.getHistorySize(i), 1u) << i;
    }
    Database::SDigitalInput last;
    ASSERT_TRUE(table.getLastObjectEvent(3, last));
    EXPECT_EQ(last.value, 2);  // the 600th change
}

// A buffer that reads its events elsewhere (the event journal) keeps no
// read state in the table: untracked, it has none (the inspection throws,
// also for an object added later), nothing is queued, counted, read,
// acknowledged or dropped for it, while a tracked buffer beside it gets
// every event as before. Tracked again it starts with nothing unread and
// gets the events stored from then on; unknown buffers change nothing.
TEST(DatabaseTable, AnUntrackedBufferHoldsNoReadStateAndTheOthersReadAsBefore)
{
    Table table = MakeTable(3, 2, 2);
    table.setBufferTracked(1, false);
    table.setBufferTracked(7, false);
    EXPECT_FALSE(table.isBufferTracked(1));
    EXPECT_TRUE(table.isBufferTracked(0));
    EXPECT_FALSE(table.isBufferTracked(7));
    table.addObject(Ev{-1}, Conf{2});
    for (std::uint32_t index : {0u, 1u, 2u})
        EXPECT_THROW(table.getReadState(index, 1), std::out_of_range) << index;
    table.addObjectEvent(0, Ev{1});
    table.addObjectEvent(2, Ev{2});
    table.addObjectEvent(0, Ev{3});
    Ev out{-5};
    EXPECT_EQ(table.readActiveEvent(1, out), -1);
    EXPECT_EQ(out.id, -5);
    EXPECT_FALSE(table.hasActiveEvents(1));
    for (int n = 0; n < 10; ++n)
        table.scanActiveEvents();
    EXPECT_FALSE(table.hasActiveEvents(1));
    table.ackObjectEvent(0, 1);
    table.releasePendingReads(1);
    table.clearAllObjectsEvents(1);
    table.clearObjectEvents(2, 1);
    EXPECT_EQ(table.dropUnread(0, 1), 0u);
    EXPECT_EQ(table.getUnreadCount(1), 0u);
    EXPECT_EQ(table.getLostCount(1), 0u);
    EXPECT_EQ(Drain(table, 0), (std::vector<std::pair<int, int>>{{0, 1}, {2, 2}, {0, 3}}));

    table.setBufferTracked(1, true);
    table.setBufferTracked(1, true);
    for (std::uint32_t index : {0u, 1u, 2u})
        EXPECT_EQ(table.getReadState(index, 1).unreadCount, 0u) << index;
    EXPECT_EQ(table.readActiveEvent(1, out), -1);
    table.addObjectEvent(1, Ev{4});
    EXPECT_EQ(Drain(table, 1), (std::vector<std::pair<int, int>>{{1, 4}}));
    EXPECT_EQ(Drain(table, 0), (std::vector<std::pair<int, int>>{{1, 4}}));
}

// A consumer that loses its peer releases what it read and never had
// confirmed. Objects are stored out of index order, so the test tells read
// order from index order; a second buffer reads nothing meanwhile.
template <class Pair>
class ReleaseOnLinkLoss : public ::testing::Test {};

template <class SData, class SConf>
struct TablePair {
    using Data = SData;
    using Conf = SConf;
};
using SevenTables = ::testing::Types<
    TablePair<Database::SDigitalInput, Database::SDigitalInputConf>,
    TablePair<Database::SAnalogInput, Database::SAnalogInputConf>,
    TablePair<Database::SCounterInput, Database::SCounterInputConf>,
    TablePair<Database::SDigitalOutputCommand, Database::SDigitalOutputCommandConf>,
    TablePair<Database::SDigitalOutputResponse, Database::SDigitalOutputResponseConf>,
    TablePair<Database::SAnalogOutputCommand, Database::SAnalogOutputConf>,
    TablePair<Database::SAnalogOutputResponse, Database::SAnalogOutputConf>>;
TYPED_TEST_SUITE(ReleaseOnLinkLoss, SevenTables);

TYPED_TEST(ReleaseOnLinkLoss, UnconfirmedReadsComeBackFirstInReadOrderAndNothingTwice)
{
    using SData = typename TypeParam::Data;
    using SConf = typename TypeParam::Conf;
    struct Case {
        const char* name;
        std::vector<int> ackedBeforeLoss;  // positions among the three reads
        std::vector<int> expectedFirst;     // events read first after the release
    };
    const Case cases[] = {
        {"none confirmed", {}, {1, 2, 3}},
        {"first confirmed", {0}, {2, 3}},
        {"middle confirmed", {1}, {1, 3}},
        {"all confirmed", {0, 1, 2}, {}},
    };
    // Event e goes to object objectOf[e - 1]: reads take objects 2, 0, 1 first.
    const std::uint32_t objectOf[] = {2, 0, 1, 2, 3};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CDatabaseTable<SData, SConf> table(2);  // the shallowest depth the database uses
        for (int i = 0; i < 4; ++i)
            table.addObject(SData(), SConf());
        const std::uint32_t other = table.registerNewEventBuffer();
        const std::uint32_t lost = table.registerNewEventBuffer();
        for (int e = 1; e <= 5; ++e) {
            SData event;
            event.value = e;
            table.addObjectEvent(objectOf[e - 1], event);
        }
        std::vector<int> readIndex;
        SData out;
        for (int n = 0; n < 3; ++n) {
            readIndex.push_back(table.readActiveEvent(lost, out));
            EXPECT_EQ(n + 1, int(out.value));
        }
        for (int position : c.ackedBeforeLoss)
            table.ackObjectEvent(std::uint32_t(readIndex[position]), lost);
        SData late;  // arrives while the link is down
        late.value = 6;
        table.addObjectEvent(0, late);

        table.releasePendingReads(lost);
        table.releasePendingReads(lost);  // a second loss without reads changes nothing

        std::vector<int> values;
        std::map<std::uint32_t, std::vector<int>> perObject;
        for (int index; values.size() < 20 && (index = table.readActiveEvent(lost, out)) >= 0;) {
            values.push_back(int(out.value));
            perObject[std::uint32_t(index)].push_back(int(out.value));
            table.ackObjectEvent(std::uint32_t(index), lost);
        }
        ASSERT_GE(values.size(), c.expectedFirst.size());
        EXPECT_EQ(c.expectedFirst, std::vector<int>(values.begin(), values.begin() + c.expectedFirst.size()));
        // Everything not confirmed before the loss, each once, per object in order.
        std::vector<int> expectedAll = {1, 2, 3, 4, 5, 6};
        for (int position : c.ackedBeforeLoss)
            expectedAll.erase(std::find(expectedAll.begin(), expectedAll.end(), position + 1));
        std::vector<int> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(expectedAll, sorted);
        for (auto& [index, list] : perObject)
            EXPECT_TRUE(std::is_sorted(list.begin(), list.end())) << "object " << index;
        EXPECT_EQ(-1, table.readActiveEvent(lost, out));

        // The other buffer is untouched: all six, once.
        std::vector<int> otherValues;
        for (int index; otherValues.size() < 20 && (index = table.readActiveEvent(other, out)) >= 0;) {
            otherValues.push_back(int(out.value));
            table.ackObjectEvent(std::uint32_t(index), other);
        }
        std::sort(otherValues.begin(), otherValues.end());
        EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6}), otherValues);
    }
}

TYPED_TEST(ReleaseOnLinkLoss, BadBufferIdThrowsAndNothingPendingIsANoOp)
{
    CDatabaseTable<typename TypeParam::Data, typename TypeParam::Conf> table(2);
    table.addObject(typename TypeParam::Data(), typename TypeParam::Conf());
    EXPECT_THROW(table.releasePendingReads(0), std::runtime_error);
    table.registerNewEventBuffer();
    EXPECT_NO_THROW(table.releasePendingReads(0));
    EXPECT_FALSE(table.hasActiveEvents(0));
}

// The per-buffer read numbers run out (a read state keeps 22 bits of its
// number); the release order does not care, whether the count runs out
// between reads still pending or long before them.
TEST(DatabaseTable, ReleaseOrderHoldsAcrossTheReadNumberWrap)
{
    struct WrapTable : Table {
        explicit WrapTable(std::uint32_t depth) : Table(depth) {}
        void SetReadCount(std::uint32_t buffer, std::uint32_t n) { m_buffers.at(buffer).nextReadNumber = n; }
    };
    for (const std::uint32_t start : {Table::ReadNumberSpan - 2, Table::ReadNumberSpan - 1, 0xFFFFFFFEu}) {
        SCOPED_TRACE(start);
        WrapTable table(5);
        for (int i = 0; i < 4; ++i)
            table.addObject(Ev{-1}, Conf{i});
        table.registerNewEventBuffer();
        table.SetReadCount(0, start);
        for (std::uint32_t o : {3u, 1u, 2u, 0u})
            table.addObjectEvent(o, Ev{int(o) + 10});
        Ev out;
        for (int n = 0; n < 4; ++n)
            ASSERT_GE(table.readActiveEvent(0, out), 0);  // the count runs out among these reads
        table.releasePendingReads(0);
        EXPECT_EQ((std::vector<std::pair<int, int>>{{3, 13}, {1, 11}, {2, 12}, {0, 10}}), Drain(table, 0));
    }
}

} // namespace
