// The engine's bookkeeping: source scaling, time tags, command series,
// acknowledgements, polls, refresh, delays and its configuration records.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "FakeClock.h"
#include "FormulaHarness.h"
#include "LogCapture.h"

using namespace kavex::test;
namespace pt = boost::posix_time;

namespace {

constexpr uint32_t DigitalResult = 0, AnalogResult = 1;
[[maybe_unused]] constexpr uint32_t CounterResult = 2;
constexpr uint32_t Copy = 0, And = 15, Multiply = 12;
constexpr uint32_t FromDi = 0, FromAi = 1, FromCn = 2;

class FormulaEngine : public ::testing::Test {
protected:
    // The formula's results of one step: code and first value word.
    std::vector<EngineOutput> Results(const std::vector<EngineOutput>& out)
    {
        std::vector<EngineOutput> results;
        for (const auto& m : out)
            if (m.code == 600 || m.code == 601 || m.code == 602 || m.code == 1000)
                results.push_back(m);
        return results;
    }
    std::vector<EngineOutput> Step()
    {
        clock.AdvanceMs(1);
        return engine.Step();
    }

    FakeClock clock;
    FormulaHarness engine;
};

// Analog sources with a scale are turned into the other representation:
// engineering values become fractions (clamped with INV), fractions become
// engineering values.
TEST_F(FormulaEngine, AnalogSourcesAreScaled)
{
    struct Case {
        float min, max, value;
        bool normalised;
        float expected;
        bool invalid;
    } cases[] = {
        {0, 100, 0.5f, true, 50.0f, false},  {0, 100, 150.0f, false, 1.0f, true},
        {0, 100, -150.0f, false, -1.0f, true}, {0, 100, 25.0f, false, 0.25f, false},
        {4, 20, 2.0f, false, 0.0f, true},     {4, 20, 12.0f, false, 0.5f, false},
        {5, 5, 7.0f, false, 7.0f, false},      // no scale: kept as received
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        FormulaHarness one;
        one.Formula(0, AnalogResult);
        one.Operation(Copy, FromAi, 3, c.min, c.max);
        one.Analog(3, c.value, c.normalised);
        const auto results = Results(one.Step());
        ASSERT_EQ(results.size(), 1u);
        EXPECT_FLOAT_EQ(results[0].F32(8), c.expected);
        EXPECT_EQ(bool(results[0].Byte(12) & 0x10), c.invalid);
    }
}

// Two formulas reading one analog object share its source; the first
// formula's scale wins.
TEST_F(FormulaEngine, SharedSourceKeepsTheFirstScale)
{
    engine.Formula(0, AnalogResult);
    engine.Operation(Copy, FromAi, 3, 0, 100);
    engine.Formula(1, AnalogResult);
    engine.Operation(Copy, FromAi, 3, 0, 10);
    engine.Analog(3, 50.0f);
    const auto out = Step();
    const auto results = Results(out);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FLOAT_EQ(results[0].F32(8), 0.5f);
    EXPECT_FLOAT_EQ(results[1].F32(8), 0.5f);
    EXPECT_EQ(FormulaHarness::Only(out, 50).size(), 1u);
}

// The result's time tag is the earliest of the operands updated since the
// last recalculation; untimed operands do not count.
TEST_F(FormulaEngine, ResultTakesTheEarliestOperandTime)
{
    engine.Formula(4, DigitalResult);
    engine.Operation(Copy, FromDi, 0);
    engine.Operation(And, FromDi, 1);
    engine.Operation(And, FromDi, 2);
    const pt::ptime day(boost::gregorian::date(2026, 3, 1));
    engine.DigitalAt(0, 2, day + pt::time_duration(10, 0, 1));
    engine.DigitalAt(1, 2, day + pt::time_duration(10, 0, 0));
    engine.Digital(2, 2);
    const auto results = Results(Step());
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(results[0].code, 1000u);
    protToCore::SEventDigitalInputWithTimetag message;
    ASSERT_TRUE(protocol::Event::ReadImage(results[0].bytes.data(), 32, message));
    EXPECT_EQ(message.event().getIndex(), 4u);
    EXPECT_EQ(message.event().getValue(), 2u);
    EXPECT_TRUE(message.event().isSpontaneous());
    EXPECT_EQ(message.getTime(), day + pt::time_duration(10, 0, 0));
}

// A first operation that needs a running input keeps its initial value:
// digital 0 with NT and INV, and the next operation starts from it.
TEST_F(FormulaEngine, BinaryFirstOperationKeepsItsInitialValue)
{
    engine.Formula(0, DigitalResult);
    engine.Operation(10, FromAi, 0);
    engine.Operation(100, 3, 0);
    engine.Analog(0, 3.0f);
    const auto out = Step();
    EXPECT_TRUE(Results(out).empty());  // NOT of (0, NT, INV) equals the initial result
    EXPECT_EQ(FormulaHarness::Only(out, 50).size(), 1u);
}

// A DO formula sends its command at once, after 5 s and after 10 s; a change
// of result restarts the series with the new state.
TEST_F(FormulaEngine, CommandSeriesRepeatsEveryFiveSeconds)
{
    SFormulaConfiguration record{};
    record.resultIndex = 1;
    record.hasDo = 1;
    record.commandIndex = 6;
    record.executionCount = 3;
    engine.Formula(record);
    engine.Operation(Copy, FromDi, 0);
    clock.AdvanceMs(5000);  // the repeat timer runs from the formula's creation
    engine.Digital(0, 2);
    auto commands = FormulaHarness::Only(Step(), 500);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].U32(4), 6u);
    EXPECT_EQ(commands[0].Byte(8), 2 | 0x04 | 0x08 | 0x10);  // ON, select, activation, internal select
    clock.AdvanceMs(4990);
    EXPECT_TRUE(FormulaHarness::Only(Step(), 500).empty());
    clock.AdvanceMs(10);
    EXPECT_EQ(FormulaHarness::Only(Step(), 500).size(), 1u);
    clock.AdvanceMs(2000);
    engine.Digital(0, 1);  // OFF: a new series, once the repeat timer has run out
    EXPECT_TRUE(FormulaHarness::Only(Step(), 500).empty());
    clock.AdvanceMs(3000);
    commands = FormulaHarness::Only(Step(), 500);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].Byte(8) & 3, 1);
    for (int n = 0; n < 2; ++n) {
        clock.AdvanceMs(5000);
        EXPECT_EQ(FormulaHarness::Only(Step(), 500).size(), 1u);
    }
    clock.AdvanceMs(5000);
    EXPECT_TRUE(FormulaHarness::Only(Step(), 500).empty());
}

// First control disabled leaves out the first ready command and its
// repetitions; the next result change commands normally. An invalid result
// commands nothing.
TEST_F(FormulaEngine, FirstControlDisabledAndInvalidResults)
{
    SFormulaConfiguration record{};
    record.hasDo = 1;
    record.commandIndex = 2;
    record.executionCount = 2;
    record.firstControlDisabled = 1;
    engine.Formula(record);
    engine.Operation(Copy, FromDi, 0);
    clock.AdvanceMs(5000);
    engine.Digital(0, 2);
    EXPECT_TRUE(FormulaHarness::Only(Step(), 500).empty());
    clock.AdvanceMs(5000);
    EXPECT_TRUE(FormulaHarness::Only(Step(), 500).empty());
    engine.Digital(0, 1, false, true);
    EXPECT_TRUE(FormulaHarness::Only(Step(), 500).empty());
    engine.Digital(0, 1);
    EXPECT_EQ(FormulaHarness::Only(Step(), 500).size(), 1u);
}

// Values of sources are acknowledged in arrival order; values of other
// objects and value messages of the wrong size are not.
TEST_F(FormulaEngine, AcknowledgesOnlyWhatItUsed)
{
    LogCapture log("NErrorLogger");
    engine.Formula(0, AnalogResult);
    engine.Operation(Copy, FromAi, 2);
    engine.Operation(10, FromCn, 1);
    engine.Analog(9, 1.0f);
    engine.Counter(1, 5);
    engine.Analog(2, 1.0f);
    engine.PutBytes(1001, std::vector<uint8_t>(12, 0));
    engine.PutBytes(1000, {});
    const auto acks = FormulaHarness::Only(Step(), 50);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].U32(4), 2u);  // analog values leave the queue before counters
    EXPECT_EQ(acks[0].U32(8), 1u);
    EXPECT_EQ(acks[1].U32(4), 1u);
    EXPECT_EQ(acks[1].U32(8), 2u);
    EXPECT_TRUE(log.Contains("Warning: CFormulaData::procAnalogInputEvent wrong buffer size"));
    EXPECT_TRUE(log.Contains("Warning: CFormulaData::procDigitalInputEvent wrong buffer size"));
}

// Every step polls 32 events of each input type; gateway initialised asks
// for every source's current value, digital first, each kind ascending.
TEST_F(FormulaEngine, PollsAndInitialStatusRequests)
{
    engine.Formula(0, AnalogResult);
    engine.Operation(Copy, FromCn, 4);
    engine.Operation(10, FromAi, 9);
    engine.Operation(10, FromDi, 3);
    engine.Operation(10, FromAi, 1);
    auto out = Step();
    auto polls = FormulaHarness::Only(out, 300);
    ASSERT_EQ(polls.size(), 3u);
    for (uint32_t type = 0; type < 3; ++type) {
        EXPECT_EQ(polls[type].U32(4), type);
        EXPECT_EQ(polls[type].U32(8), 32u);
    }
    EXPECT_TRUE(FormulaHarness::Only(out, 200).empty());
    engine.GatewayInitialized();
    const auto requests = FormulaHarness::Only(Step(), 200);
    std::vector<std::pair<uint32_t, uint32_t>> asked;
    for (const auto& r : requests)
        asked.emplace_back(r.U32(4), r.U32(8));
    EXPECT_EQ(asked, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 3}, {1, 1}, {1, 9}, {2, 4}}));
}

// Refresh all values recalculates every formula; unchanged results queue
// nothing.
TEST_F(FormulaEngine, RefreshRecalculatesWithoutRepeatingResults)
{
    engine.Formula(0, AnalogResult);
    engine.Operation(Copy, FromAi, 0);
    engine.Analog(0, 2.0f);
    EXPECT_EQ(Results(Step()).size(), 1u);
    engine.RefreshAll();
    EXPECT_TRUE(Results(Step()).empty());
    engine.Analog(0, 3.0f);
    EXPECT_EQ(Results(Step()).size(), 1u);
}

// A formula is recalculated once its operands have been quiet for its delay.
TEST_F(FormulaEngine, DelayRunsFromTheLastOperandUpdate)
{
    engine.Formula(0, AnalogResult, 500);
    engine.Operation(Copy, FromAi, 0);
    engine.Analog(0, 1.0f);
    EXPECT_TRUE(Results(Step()).empty());
    clock.AdvanceMs(300);
    engine.Analog(0, 2.0f);
    EXPECT_TRUE(Results(Step()).empty());
    clock.AdvanceMs(300);
    EXPECT_TRUE(Results(Step()).empty());
    clock.AdvanceMs(250);
    const auto results = Results(Step());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FLOAT_EQ(results[0].F32(8), 2.0f);
}

// A formula copying one constant publishes it once; a formula of two
// constants never runs; a time-of-day formula stays due for good.
TEST_F(FormulaEngine, ConstantAndTimeFormulas)
{
    engine.Formula(0, AnalogResult);
    engine.Constant(Copy, 4.5f);
    engine.Formula(1, AnalogResult);
    engine.Constant(Copy, 1.0f);
    engine.Constant(10, 1.0f);
    engine.Formula(2, AnalogResult);
    engine.Operation(Multiply, 5, 0);  // a current-time operand is always the time of day
    auto results = Results(Step());
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].U32(4), 0u);
    EXPECT_FLOAT_EQ(results[0].F32(8), 4.5f);
    EXPECT_EQ(results[1].U32(4), 2u);
    clock.AdvanceMs(1000);
    results = Results(Step());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].U32(4), 2u);
}

// Bad configuration records are logged and replaced; a refused formula
// record takes its operation records with it instead of handing them to the
// formula before it.
TEST_F(FormulaEngine, ConfigurationRecords)
{
    LogCapture log("NErrorLogger");
    engine.Formula(0, 9);  // illegal result type: digital
    engine.Operation(1, FromDi, 0);  // code 1 without a time source: a copy
    engine.Operation(Copy, 7, 0);    // illegal source type: the constant 0.0

    SFormulaConfiguration both{};
    both.resultIndex = 1;
    both.resultType = AnalogResult;
    both.hasDo = 1;
    both.hasAo = 1;
    both.commandIndex = 3;
    engine.Formula(both);
    engine.Operation(Copy, FromAi, 0);
    formula_configure(engine.Handle(), FORMULA_CONFIGURATION, &both, 28);
    engine.Operation(Copy, FromAi, 1);
    formula_configure(engine.Handle(), 5, &both, sizeof both);

    EXPECT_TRUE(log.Contains("Warning: formula_configure illegal result type"));
    EXPECT_TRUE(log.Contains("Warning: formula_configure invalid operation code"));
    EXPECT_TRUE(log.Contains("Warning: formula_configure invalid source type"));
    EXPECT_TRUE(log.Contains("Warning: formula_configure formula with both DO and AO target refused"));
    EXPECT_TRUE(log.Contains("Warning: formula_configure wrong formula configuration structure size"));
    EXPECT_TRUE(log.Contains("Warning: formula_configure operand of a refused formula dropped"));
    EXPECT_TRUE(log.Contains("Warning: formula_configure unknown configuration"));

    // Only the first formula exists, with its two operations: DI 0 copied,
    // then the constant 0.0 copied over it.
    engine.Digital(0, 2);
    engine.Analog(0, 1.0f);
    engine.Analog(1, 1.0f);
    const auto out = Step();
    const auto acks = FormulaHarness::Only(out, 50);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].U32(8), 0u);
    const auto results = Results(out);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].code, 600u);
    EXPECT_EQ(results[0].Byte(8) & 3, 0);
}

// A message too large for the caller's buffer is logged and lost; the
// next one follows.
TEST_F(FormulaEngine, MessageTooLargeForTheBufferIsDropped)
{
    LogCapture log("NErrorLogger");
    engine.Formula(0, AnalogResult);
    engine.Operation(Copy, FromAi, 0);
    engine.Analog(0, 1.0f);
    formula_process(engine.Handle());
    const auto out = engine.Drain(8);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log.Contains("Warning: iec_getEvent Event data buffer too small"));
    EXPECT_FALSE(engine.Drain().empty());
}

} // namespace
