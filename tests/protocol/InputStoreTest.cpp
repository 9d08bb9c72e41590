// The protocol's input-store face: a master marks the quality of the
// database objects its object number stands for, and a consumer asks whether
// its event buffer holds input events and commands, without reaching for the
// core's database or the channel's maps.
#include <gtest/gtest.h>

#include "ProtocolTestSupport.h"
#include "protocol/CChannel.h"
#include "protocol/ObjectRefresh.h"

using namespace kavex::test;

namespace {

class InputStore : public ::testing::Test {
protected:
    InputStore()
    {
        // Object 5 of the master stands for database objects 1 and 3 of
        // each kind.
        for (uint32_t index : {1u, 3u}) {
            channel.AddIndexToDiMap(5, index);
            channel.AddIndexToAiMap(5, index);
            channel.AddIndexToCnMap(5, index);
        }
        core.Register(master);
        core.Register(consumer);
        core.initialized = true;
    }

    FakeCore core;
    CChannel channel{&core, nullptr, SetupNode()};
    CChannel consumerChannel{&core, nullptr, SetupNode()};
    ScriptedProtocol master{&channel, nullptr};
    ScriptedProtocol consumer{&consumerChannel, nullptr, SetupNode(), false};
};

} // namespace

// Each kind: the flags land on every object the number stands for, the
// values and the other flags stay, another object is untouched, a number
// that stands for nothing changes nothing; each mark is an event for a
// consumer.
TEST_F(InputStore, MarkSetsTheFlagsOfEveryObjectTheNumberStandsFor)
{
    CDatabaseEngine& db = *core.database;
    for (uint32_t index : {1u, 2u, 3u}) {
        Database::SDigitalInput di;
        di.value = 2;
        db.addDigitalInput(index, di, false, master.getEventLogger());
        Database::SAnalogInput ai(42.5f, false, false, false, true, false);
        db.addAnalogInput(index, ai, false, master.getEventLogger());
        Database::SCounterInput cn;
        cn.value = 77;
        cn.adjusted = true;
        db.addCounterInput(index, cn, false, master.getEventLogger());
    }
    const uint32_t buffer = consumer.getEventBufferId();
    master.MarkInput(CProtocol::InputDigital, 5, false, true);
    master.MarkInput(CProtocol::InputAnalog, 5, true, false);
    ObjectRefresh::Mark(master, ObjectRefresh::CounterInput, 5, true, true); // the refresh's road is the same
    master.MarkInput(CProtocol::InputDigital, 6, true, true);                // stands for nothing

    for (uint32_t index : {1u, 2u, 3u}) {
        SCOPED_TRACE(index);
        const bool marked = index != 2;
        Database::SDigitalInput di;
        db.getDigitalInputValue(index, di);
        EXPECT_EQ(di.value, 2);
        EXPECT_EQ(di.notTopical, marked);
        EXPECT_FALSE(di.invalid);
        Database::SAnalogInput ai;
        db.getAnalogInputValue(index, ai);
        EXPECT_EQ(ai.value, 42.5f);
        EXPECT_TRUE(ai.overflow);
        EXPECT_EQ(ai.invalid, marked);
        EXPECT_FALSE(ai.notTopical);
        Database::SCounterInput cn;
        db.getCounterInputValue(index, cn);
        EXPECT_EQ(cn.value, 77);
        EXPECT_TRUE(cn.adjusted);
        EXPECT_EQ(cn.invalid, marked);
        EXPECT_EQ(cn.notTopical, marked);
    }
    EXPECT_TRUE(consumer.HasBufferedInputEvents(CProtocol::InputDigital));
    EXPECT_TRUE(consumer.HasBufferedInputEvents(CProtocol::InputAnalog));
    EXPECT_TRUE(consumer.HasBufferedInputEvents(CProtocol::InputCounter));
    EXPECT_EQ(db.getEventBufferCounts(buffer).backlog, 6u);
}

// A consumer's questions are asked of its own buffer, even though its
// channel maps no object of its own; a protocol without a buffer has none.
TEST_F(InputStore, TheBufferAnswersForItsOwnConsumer)
{
    CDatabaseEngine& db = *core.database;
    EXPECT_FALSE(consumer.HasBufferedInputEvents(CProtocol::InputAnalog));
    EXPECT_FALSE(consumer.HasBufferedCommands(true));
    Database::SAnalogInput ai(1.0f, false, false, false, false, false);
    db.addAnalogInput(0, ai, true, master.getEventLogger());
    EXPECT_FALSE(consumer.HasBufferedInputEvents(CProtocol::InputDigital));
    EXPECT_TRUE(consumer.HasBufferedInputEvents(CProtocol::InputAnalog));
    Database::SAnalogInput read;
    const int32_t index = consumer.GetAnalogInputEvent(read);
    ASSERT_EQ(index, 0);
    EXPECT_FALSE(consumer.HasBufferedInputEvents(CProtocol::InputAnalog)); // handed out, awaiting its ack
    consumer.AckAnalogInputEvent(static_cast<uint32_t>(index));
    EXPECT_FALSE(consumer.HasBufferedInputEvents(CProtocol::InputAnalog));

    master.AddDigitalOutputCommand(1, 2, false, true, false, 0);
    EXPECT_TRUE(consumer.HasBufferedCommands(true));
    EXPECT_FALSE(consumer.HasBufferedCommands(false));

    CChannel lone{&core, nullptr, SetupNode()};
    ScriptedProtocol unregistered{&lone, nullptr, SetupNode(), false};
    EXPECT_FALSE(unregistered.HasBufferedInputEvents(CProtocol::InputAnalog));
    EXPECT_FALSE(unregistered.HasBufferedCommands(true));
}

// A received value of each kind lands on every object its number stands for
// with its value, quality and time tag as given (the IEC masters cut their
// tags to whole milliseconds before they store), and is an event for a
// consumer; a value without a time tag keeps none. A protocol
// without a core stores nothing and throws nothing.
TEST_F(InputStore, StoreSetsEveryObjectTheNumberStandsFor)
{
    namespace pt = boost::posix_time;
    const pt::ptime tagged = pt::ptime(boost::gregorian::date(2026, 3, 1), pt::time_duration(10, 20, 30)) +
                             pt::microseconds(456789);
    CProtocol::InputValue digital;
    digital.number = 5;
    digital.state = 2;
    digital.single = true;
    digital.notTopical = true;
    digital.time = tagged;
    digital.timeInvalid = true;
    digital.spontaneous = true;
    digital.substituted = true;
    CProtocol::InputValue analog;
    analog.kind = CProtocol::InputAnalog;
    analog.number = 5;
    analog.value = 0.25f;
    analog.normalized = true;
    analog.overflow = true;
    analog.invalid = true;
    analog.blocked = true;
    CProtocol::InputValue counter;
    counter.kind = CProtocol::InputCounter;
    counter.number = 5;
    counter.count = -7;
    counter.adjusted = true;
    counter.sequence = 0x25;  // the sequence number is five bits
    counter.time = tagged;
    for (const CProtocol::InputValue* value : {&digital, &analog, &counter})
        master.StoreInput(*value);

    CDatabaseEngine& db = *core.database;
    for (uint32_t index : {1u, 3u}) {
        SCOPED_TRACE(index);
        Database::SDigitalInput di;
        db.getDigitalInputValue(index, di);
        EXPECT_EQ(di.value, 2);
        EXPECT_TRUE(di.single && di.notTopical && di.timeInvalid && di.substituted);
        EXPECT_FALSE(di.invalid || di.blocked);
        EXPECT_EQ(di.time, tagged);
        Database::SAnalogInput ai;
        db.getAnalogInputValue(index, ai);
        EXPECT_EQ(ai.value, 0.25f);
        EXPECT_TRUE(ai.normalized && ai.overflow && ai.invalid && ai.blocked);
        EXPECT_FALSE(ai.notTopical || ai.step || ai.substituted);
        EXPECT_TRUE(ai.time.is_not_a_date_time());
        Database::SCounterInput cn;
        db.getCounterInputValue(index, cn);
        EXPECT_EQ(cn.value, -7);
        EXPECT_TRUE(cn.adjusted);
        EXPECT_EQ(cn.sequence, 5);
        EXPECT_FALSE(cn.overflow || cn.invalid || cn.notTopical || cn.timeInvalid);
        EXPECT_EQ(cn.time, tagged);
    }
    EXPECT_TRUE(consumer.HasBufferedInputEvents(CProtocol::InputDigital));
    EXPECT_TRUE(consumer.HasBufferedInputEvents(CProtocol::InputAnalog));
    EXPECT_TRUE(consumer.HasBufferedInputEvents(CProtocol::InputCounter));

    CChannel alone{nullptr, nullptr, SetupNode()};
    ScriptedProtocol withoutCore{&alone, nullptr};
    EXPECT_NO_THROW(withoutCore.StoreInput(digital));
}
