// The command rules every road reads: a set-point's magnitude in the
// output's own type, its refusals, and the select table of a road that
// keeps its own select.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/CommandRules.h"

namespace kavex::test {
namespace {

namespace C = Gateway::Commands;

struct SetpointCase {
    const char* what;
    C::SetpointType type;
    float rawMin, rawMax;
    double value;
    C::Refusal refusal;
    float databaseValue;
    bool normalised;
};

const SetpointCase kSetpoints[] = {
    // A normalised set-point is the fraction a centre's NVA carries: 0.5 is
    // half the output's range whatever road it came by.
    {"normalised half", C::SetpointType::Normalised, 0, 0, 0.5, C::Refusal::None, 0.5f, true},
    {"normalised ignores raw", C::SetpointType::Normalised, 0, 100, -1.0, C::Refusal::None, -1.0f, true},
    {"normalised beyond 1", C::SetpointType::Normalised, 0, 0, 1.0001, C::Refusal::OutOfRange, 0, false},
    {"normalised below -1", C::SetpointType::Normalised, 0, 0, -2, C::Refusal::OutOfRange, 0, false},
    // Scaled: a whole number of 16 bits, the value itself without a raw range.
    {"scaled itself", C::SetpointType::Scaled, 0, 0, -1234, C::Refusal::None, -1234.0f, false},
    {"scaled fraction", C::SetpointType::Scaled, 0, 0, 12.5, C::Refusal::WrongType, 0, false},
    {"scaled beyond 16 bits", C::SetpointType::Scaled, 0, 0, 32768, C::Refusal::OutOfRange, 0, false},
    {"scaled through raw", C::SetpointType::Scaled, 0, 1000, 250, C::Refusal::None, 0.25f, true},
    // Float through the raw range: from 0 symmetric, else min ... max as 0 ... 1.
    {"float itself", C::SetpointType::Float, 0, 0, 7.4, C::Refusal::None, 7.4f, false},
    {"float through raw", C::SetpointType::Float, 0, 100, 12.5, C::Refusal::None, 0.125f, true},
    {"float negative of symmetric raw", C::SetpointType::Float, 0, 100, -50, C::Refusal::None, -0.5f, true},
    {"float through offset raw", C::SetpointType::Float, 4, 20, 12, C::Refusal::None, 0.5f, true},
    // Beyond the raw range: refused, never limited.
    {"float above raw", C::SetpointType::Float, 0, 100, 100.5, C::Refusal::OutOfRange, 0, false},
    {"float below offset raw", C::SetpointType::Float, 4, 20, 3.9, C::Refusal::OutOfRange, 0, false},
    {"float beyond float", C::SetpointType::Float, 0, 0, 1e39, C::Refusal::OutOfRange, 0, false},
    {"not a number", C::SetpointType::Float, 0, 0, std::numeric_limits<double>::quiet_NaN(), C::Refusal::NotANumber,
     0, false},
    {"infinite", C::SetpointType::Normalised, 0, 0, std::numeric_limits<double>::infinity(), C::Refusal::NotANumber,
     0, false},
    // An empty or reversed raw range takes the value itself.
    {"reversed raw", C::SetpointType::Float, 10, 5, 99, C::Refusal::None, 99.0f, false},
};

TEST(CommandRules, SetpointMagnitudeIsTheCentresOnEveryRoad)
{
    for (const SetpointCase& c : kSetpoints) {
        SCOPED_TRACE(c.what);
        C::SetpointShape shape;
        shape.type = c.type;
        shape.rawMin = c.rawMin;
        shape.rawMax = c.rawMax;
        C::DatabaseSetpoint out;
        EXPECT_EQ(C::Setpoint(shape, c.value, out), c.refusal) << C::RefusalText(C::Setpoint(shape, c.value, out));
        if (c.refusal != C::Refusal::None)
            continue;
        EXPECT_FLOAT_EQ(out.value, c.databaseValue);
        EXPECT_EQ(out.normalised, c.normalised);
        // The answer in the output's type gives the value back.
        if (c.type != C::SetpointType::Normalised) {
            EXPECT_NEAR(C::SetpointValue(shape, out), c.value, 1e-4);
        }
    }
}

TEST(CommandRules, SlaveTypeCodesNameTheSetpointTypes)
{
    EXPECT_EQ(C::SetpointTypeOf(0), C::SetpointType::Normalised);
    EXPECT_EQ(C::SetpointTypeOf(1), C::SetpointType::Scaled);
    EXPECT_EQ(C::SetpointTypeOf(2), C::SetpointType::Float);
}

// The select table: an execute needs the same commander's select of the
// same command within the select time; the select is taken by it, ends with
// a cancel or the device's refusal, and another commander neither uses nor
// ends it.
TEST(CommandRules, ExecuteNeedsTheSameCommandersSelectInTime)
{
    const int64_t t0 = 1'000'000;
    const int64_t limit = int64_t{C::kSelectSeconds} * 1000;
    struct Case {
        const char* what;
        bool select;             // a select first (by "a", command 2, at t0)
        const char* commander;   // the execute's
        double command;
        int64_t atMs;
        C::Refusal refusal;
    };
    const Case cases[] = {
        {"no select", false, "a", 2, t0, C::Refusal::NoSelect},
        {"after its select", true, "a", 2, t0 + 1000, C::Refusal::None},
        {"at the select time's end", true, "a", 2, t0 + limit, C::Refusal::None},
        {"select timed out", true, "a", 2, t0 + limit + 1, C::Refusal::NoSelect},
        {"another commander", true, "b", 2, t0 + 1000, C::Refusal::NoSelect},
        {"another command", true, "a", 1, t0 + 1000, C::Refusal::NoSelect},
        {"clock went back", true, "a", 2, t0 - 1, C::Refusal::NoSelect},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        C::SelectTable table;
        if (c.select)
            table.Select(true, 7, "a", 2, t0);
        EXPECT_EQ(table.Execute(true, 7, c.commander, c.command, c.atMs), c.refusal);
    }

    C::SelectTable table;
    table.Select(true, 7, "a", 2, t0);
    EXPECT_EQ(table.Execute(false, 7, "a", 2, t0), C::Refusal::NoSelect) << "a set-point is another output";
    EXPECT_EQ(table.Execute(true, 7, "a", 2, t0 + 1), C::Refusal::None);
    EXPECT_EQ(table.Execute(true, 7, "a", 2, t0 + 2), C::Refusal::NoSelect) << "one select, one execute";

    table.Select(false, 3, "a", 0.5, t0);
    EXPECT_FALSE(table.Cancel(false, 3, "b"));
    EXPECT_TRUE(table.Cancel(false, 3, "a"));
    EXPECT_EQ(table.Execute(false, 3, "a", 0.5, t0 + 1), C::Refusal::NoSelect) << "cancelled";

    table.Select(false, 3, "a", 0.5, t0);
    table.Refused(false, 3);
    EXPECT_EQ(table.Execute(false, 3, "a", 0.5, t0 + 1), C::Refusal::NoSelect) << "the device refused the select";
    EXPECT_EQ(table.Size(), 0u);
}

// Refusals are told once per burst: the lines written when a road is asked
// for its due line every 100 ms over 3 minutes, for refusals at the times
// given.
TEST(CommandRules, RefusalsAreOneLinePerBurstWithItsCount)
{
    struct Case {
        const char* what;
        std::vector<int64_t> refusalsMs;
        std::vector<std::string> lines;
    };
    std::vector<int64_t> hundred, steady;
    for (int i = 0; i < 100; ++i)
        hundred.push_back(i * 5);
    // One every half second for 100 s: the line comes once it has lasted a minute.
    for (int64_t t = 0; t < 100000; t += 500)
        steady.push_back(t);
    const std::string first = "AO 2 execute 1.5: outside the output's range";
    const Case cases[] = {
        {"none", {}, {}},
        {"one", {0}, {"Command refused on the page: " + first}},
        {"a burst of 100", hundred, {"Commands refused on the page: 100 in a burst, the first: " + first}},
        {"two bursts, quiet between", {0, 200, 5000},
         {"Commands refused on the page: 2 in a burst, the first: " + first, "Command refused on the page: " + first}},
        {"a steady stream", steady,
         {"Commands refused on the page: 121 in a burst, the first: " + first,
          "Commands refused on the page: 79 in a burst, the first: " + first}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        C::RefusalLog log("the page");
        std::vector<std::string> lines;
        std::size_t next = 0;
        for (int64_t now = 0; now <= 180000; now += 5) {
            while (next < c.refusalsMs.size() && c.refusalsMs[next] == now) {
                log.Refused(first, now);
                ++next;
            }
            if (now % 100 == 0)
                if (auto line = log.Due(now))
                    lines.push_back(*line);
        }
        EXPECT_EQ(lines, c.lines);
        EXPECT_FALSE(log.Open());
    }

    // A clock that goes back ends the burst: its line is not held back.
    C::RefusalLog log("the 104 station scada");
    log.Refused("a", 50000);
    log.Refused("b", 50100);
    EXPECT_EQ(log.Due(50200), std::nullopt);
    EXPECT_EQ(log.NextDue(), 51100);
    EXPECT_EQ(log.Due(1000), "Commands refused on the 104 station scada: 2 in a burst, the first: a");
    EXPECT_EQ(log.NextDue(), std::nullopt);
}

} // namespace
} // namespace kavex::test
