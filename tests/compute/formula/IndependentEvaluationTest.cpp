// Every operation and operand kind, judged against a plain evaluation of the
// rules written here without the engine: each row is a formula of two
// operations (a copy of operand A, then the operation with operand B) whose
// result message must match the plain evaluation.
#include <cmath>
#include <cctype>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "FakeClock.h"
#include "FormulaHarness.h"

using namespace kavex::test;

namespace {

// Each row is computed twice and the two answers are compared. On one side Configure and Feed
// drive the engine through the harness, and Step yields its messages. On the other, ValueOf turns
// the same operands into Plain values, Apply combines them, and AsFloat, AsState or AsCount
// converts the outcome to the row's result type. The two sides share only the row and the fake
// clock, so a rule changed in the engine must be changed here by hand too.
enum Kind { DI, AI, CN, CONST, TIME, EARLIER };

// One operand as the row gives it.
struct Operand {
    Kind kind;
    // Digital states are 0 intermediate, 1 OFF, 2 ON and 3 faulty. Analog values and constants are
    // narrowed to float on both sides, so engine and plain evaluation start from the same bits.
    // TIME and EARLIER ignore this field.
    double number = 0;  // state, float or count
    bool nt = false;
    bool inv = false;
};

// A value of the plain evaluation.
struct Plain {
    // Selects the live member: f for analog, u for digital and counter.
    int type = 0;  // 0 digital, 1 analog, 2 counter
    float f = 0;
    uint32_t u = 0;  // state or count
    bool nt = false, inv = false;
};

Operand Di(int state, bool nt = false, bool inv = false) { return {DI, double(state), nt, inv}; }
Operand Ai(double v, bool nt = false, bool inv = false) { return {AI, v, nt, inv}; }
Operand Cn(double v, bool nt = false, bool inv = false) { return {CN, v, nt, inv}; }
Operand K(double v) { return {CONST, v}; }
Operand Now() { return {TIME}; }
Operand Earlier() { return {EARLIER}; }

// The rules, written out plainly.
float AsFloat(const Plain& x)
{
    // Faulty counts as 1 just like ON, so faulty DI * 6 gives 6; intermediate and OFF give 0.
    if (x.type == 0)
        return (x.u == 2 || x.u == 3) ? 1.0f : 0.0f;
    if (x.type == 1)
        return x.f;
    return float(x.u);
}

int AsState(const Plain& x)
{
    if (x.type == 0)
        return int(x.u);
    // A counter is OFF at zero and ON otherwise; it can't become intermediate or faulty.
    if (x.type == 2)
        return x.u == 0 ? 1 : 2;
    const float v = x.f;
    // Half-open windows around each whole number: 1.2 + 0.5 = 1.7 reads as 2, while 3.7 lies
    // beyond the last window and falls back to 0. NaN fails every comparison and also ends at 0.
    if (v >= -0.5f && v < 0.5f) return 0;
    if (v >= 0.5f && v < 1.5f) return 1;
    if (v >= 1.5f && v < 2.5f) return 2;
    if (v >= 2.5f && v < 3.5f) return 3;
    return 0;
}

// The count of a value; negative and too large counts saturate with overflow.
uint32_t AsCount(const Plain& x, bool& overflow)
{
    overflow = false;
    if (x.type != 1)
        return x.u;
    // Rounds by adding a half and cutting toward zero: 2.2 + 0.3 = 2.5 becomes 3. For -0.7 the sum
    // is -0.2, which truncates to negative zero and passes the next test as a plain 0, whereas
    // -3.7 gives -3 and overflows.
    const double t = std::trunc(double(x.f) + 0.5);
    // Written as a negation so that NaN is caught here as well as negative counts.
    if (!(t >= 0.0)) {
        overflow = true;
        return 0;
    }
    // Must come before the cast, because converting a double outside the uint32_t range is
    // undefined. Both 1e10 and infinity end here.
    if (t > 4294967295.0) {
        overflow = true;
        return 4294967295u;
    }
    return uint32_t(t);
}

Plain Analog(float v, bool nt, bool inv)
{
    Plain p;
    p.type = 1;
    p.f = v;
    p.nt = nt;
    p.inv = inv;
    return p;
}

Plain Digital(int state, bool nt, bool inv)
{
    Plain p;
    p.type = 0;
    p.u = uint32_t(state);
    p.nt = nt;
    p.inv = inv;
    return p;
}

// The result depends on the time zone of the process. It stays below 2^24, so the later conversion
// to float is exact.
int SecondsOfLocalDay(time_t t)
{
    tm local{};
    localtime_r(&t, &local);
    return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

// The earlier argument matters only for EARLIER. The test passes an empty Plain for operand A,
// which has no operation before it, so EARLIER is meaningful only as operand B.
Plain ValueOf(const Operand& o, const Plain& earlier, time_t now)
{
    switch (o.kind) {
    case DI: return Digital(int(o.number), o.nt, o.inv);
    case AI: return Analog(float(o.number), o.nt, o.inv);
    case CN: {
        Plain p;
        p.type = 2;
        p.u = uint32_t(o.number);
        p.nt = o.nt;
        p.inv = o.inv;
        return p;
    }
    case CONST: return Analog(float(o.number), false, false);
    case TIME: return Analog(float(SecondsOfLocalDay(now)), false, false);
    case EARLIER: return earlier;
    }
    return Plain();
}

// p is the copied operand A and s is operand B. By default a flag on either one marks the result;
// codes from 100 up read s alone. Sums and products are done in float and the library functions in
// double, then narrowed, since the test compares analog results bit by bit.
Plain Apply(int code, const Plain& p, const Plain& s)
{
    const bool nt = p.nt || s.nt, inv = p.inv || s.inv;
    const float a = AsFloat(p), b = AsFloat(s);
    const int x = AsState(p), y = AsState(s);
    switch (code) {
    case 10: return Analog(a + b, nt, inv);
    case 11: return Analog(a - b, nt, inv);
    case 12: return Analog(a * b, nt, inv);
    case 13: {
        // A zero divisor gives positive infinity marked invalid whatever the dividend, even 0 /
        // OFF, because OFF converts to 0. The NaN test also covers infinity divided by infinity.
        if (b == 0.0f || std::isnan(a / b))
            return Analog(INFINITY, nt, true);
        return Analog(a / b, nt, inv);
    }
    // A negative base with a fractional exponent, such as -8 to the 0.5, yields NaN without
    // setting inv; the test has its own branch for that.
    case 14: return Analog(float(std::pow(double(a), double(b))), nt, inv);
    case 15: {
        // One OFF decides the AND, ON needs both, and all else is intermediate: analog 2.2 and
        // counter 5 both read as ON, so the result is 2.
        Plain r = Digital(x == 1 || y == 1 ? 1 : (x == 2 && y == 2 ? 2 : 0), nt, inv);
        // An OFF operand settles the AND by itself, so a flag it doesn't carry is dropped from the
        // result even if the other operand has it. Valid OFF with invalid ON gives a valid OFF.
        // Each flag is judged separately.
        if (x == 1 && !p.nt) r.nt = false;
        if (x == 1 && !p.inv) r.inv = false;
        if (y == 1 && !s.nt) r.nt = false;
        if (y == 1 && !s.inv) r.inv = false;
        return r;
    }
    case 16: {
        // The mirror image of AND: ON decides, and an ON operand without a flag clears that flag.
        // Faulty with OFF stays intermediate.
        Plain r = Digital(x == 2 || y == 2 ? 2 : (x == 1 && y == 1 ? 1 : 0), nt, inv);
        if (x == 2 && !p.nt) r.nt = false;
        if (x == 2 && !p.inv) r.inv = false;
        if (y == 2 && !s.nt) r.nt = false;
        if (y == 2 && !s.inv) r.inv = false;
        return r;
    }
    case 17: {
        // Stays 0 when either side is intermediate or faulty. Neither operand can decide an XOR
        // alone, so no flag is cleared here.
        int v = 0;
        if ((x == 1 && y == 2) || (x == 2 && y == 1)) v = 2;
        else if ((x == 1 && y == 1) || (x == 2 && y == 2)) v = 1;
        return Digital(v, nt, inv);
    }
    // Strict comparison: equal values, such as 2 and 2, give OFF.
    case 18: return Digital(a < b ? 2 : 1, nt, inv);
    case 19: return Digital(a > b ? 2 : 1, nt, inv);
    // Builds a double point from two bits, operand A the high one: ON OFF gives 2, OFF ON gives 1,
    // ON ON gives 3. Anything but ON counts as a zero bit.
    case 20: return Digital((x == 2 ? 2 : 0) + (y == 2 ? 1 : 0), nt, inv);
    // Swaps OFF and ON; intermediate and faulty both become intermediate.
    case 100: return Digital(y == 2 ? 1 : (y == 1 ? 2 : 0), s.nt, s.inv);
    case 101: return Analog(b * b, s.nt, s.inv);
    // Outside the domain the result is 0 marked invalid, not NaN; the arc functions below follow
    // the same pattern.
    case 102: return b >= 0 ? Analog(float(std::sqrt(double(b))), s.nt, s.inv) : Analog(0, s.nt, true);
    case 103: return Analog(float(std::sin(double(b))), s.nt, s.inv);
    case 104: return Analog(float(std::cos(double(b))), s.nt, s.inv);
    case 105: return Analog(float(std::tan(double(b))), s.nt, s.inv);
    case 106:
        return (b >= -1 && b <= 1) ? Analog(float(std::asin(double(b))), s.nt, s.inv) : Analog(0, s.nt, true);
    case 107:
        return (b >= -1 && b <= 1) ? Analog(float(std::acos(double(b))), s.nt, s.inv) : Analog(0, s.nt, true);
    case 108:
        // The interval is open, so the float 1.5707964 itself is already refused, as is 2.0, while
        // 1 is accepted.
        return (b > -1.5707964f && b < 1.5707964f) ? Analog(float(std::atan(double(b))), s.nt, s.inv)
                                                   : Analog(0, s.nt, true);
    }
    return Plain();
}

// The result type may differ from what the operation yields, which exercises the conversions.
// One-operand rows still need an operand a, since the copy operation is always configured.
struct Row {
    const char* name;
    int code;
    Operand a;
    Operand b;
    uint32_t resultType;  // 0 digital, 1 analog, 2 counter
};

// Configure asks only for DI, AI and CN; for EARLIER and TIME it passes the same 3 and 5 directly.
uint32_t SourceType(Kind kind)
{
    switch (kind) {
    case DI: return 0;
    case AI: return 1;
    case CN: return 2;
    case CONST: return 4;
    case TIME: return 5;
    case EARLIER: return 3;
    }
    return 4;
}

// Configures operand o for operation `code` as the object of index `index`.
void Configure(FormulaHarness& engine, uint32_t code, const Operand& o, uint32_t index)
{
    switch (o.kind) {
    case CONST: engine.Constant(code, float(o.number)); break;
    case EARLIER: engine.Operation(code, 3, 0); break;
    case TIME: engine.Operation(code, 5, 0); break;
    default: engine.Operation(code, SourceType(o.kind), index); break;
    }
}

// Needs the index that Configure was given for this operand. Constants, the time and the earlier
// result have no input to feed.
void Feed(FormulaHarness& engine, const Operand& o, uint32_t index)
{
    switch (o.kind) {
    case DI: engine.Digital(index, uint8_t(o.number), o.nt, o.inv); break;
    case AI: engine.Analog(index, float(o.number), false, o.nt, o.inv); break;
    case CN: engine.Counter(index, uint32_t(o.number), o.nt, o.inv); break;
    default: break;
    }
}

const Row kRows[] = {
    // Arithmetic over every operand kind.
    {"add AI + constant", 10, Ai(1.5), K(2.25), 1},
    {"add first AI + second AI", 10, Ai(-7.5), Ai(0.25), 1},
    {"subtract CN - AI", 11, Cn(10), Ai(2.5), 1},
    {"multiply DI ON * constant", 12, Di(2), K(4), 1},
    {"multiply faulty DI * AI", 12, Di(3), Ai(6), 1},
    {"multiply with the earlier operation", 12, Ai(3), Earlier(), 1},
    {"divide AI / CN", 13, Ai(7), Cn(2), 1},
    {"divide by constant zero", 13, Ai(5), K(0), 1},
    {"divide zero by DI OFF", 13, Cn(0), Di(1), 1},
    {"divide carries NT", 13, Ai(1, true), K(4), 1},
    {"power", 14, Ai(2), K(10), 1},
    {"power of a negative base to a fraction", 14, Ai(-8), K(0.5), 1},
    {"large product overflows to infinity", 12, Ai(3e38), K(10), 1},
    // Digital logic and comparisons.
    {"AND OFF valid with ON invalid", 15, Di(1), Di(2, false, true), 0},
    {"AND ON valid with ON invalid", 15, Di(2), Di(2, false, true), 0},
    {"AND ON not topical with OFF valid", 15, Di(2, true), Di(1), 0},
    {"AND intermediate with ON", 15, Di(0), Di(2), 0},
    {"AND analog 2.2 with counter 5", 15, Ai(2.2), Cn(5), 0},
    {"OR OFF invalid with ON valid", 16, Di(1, false, true), Di(2), 0},
    {"OR OFF valid with OFF not topical", 16, Di(1), Di(1, true), 0},
    {"OR faulty with OFF", 16, Di(3), Di(1), 0},
    {"XOR OFF ON", 17, Di(1), Di(2), 0},
    {"XOR ON ON", 17, Di(2), Di(2, true), 0},
    {"XOR faulty ON", 17, Di(3), Di(2), 0},
    {"less AI < constant", 18, Ai(1), K(2), 0},
    {"less equal is OFF", 18, Cn(2), K(2), 0},
    {"greater CN > AI", 19, Cn(5), Ai(7, false, true), 0},
    {"greater DI ON > constant 0.5", 19, Di(2), K(0.5), 0},
    {"two single points ON OFF", 20, Di(2), Di(1), 0},
    {"two single points OFF ON", 20, Di(1), Cn(9), 0},
    {"two single points ON ON", 20, Di(2), Ai(2.0), 0},
    // One-operand operations read only their operand.
    {"NOT ON", 100, K(0), Di(2, true), 0},
    {"NOT analog 1.2", 100, K(0), Ai(1.2), 0},
    {"NOT faulty", 100, K(0), Di(3), 0},
    {"square", 101, K(0), Ai(-3), 1},
    {"square root", 102, K(0), Cn(16), 1},
    {"square root of a negative value", 102, K(0), Ai(-4), 1},
    {"sine", 103, K(0), Ai(0.5), 1},
    {"cosine of a constant", 104, Ai(9), K(0.5), 1},
    {"tangent", 105, K(0), Ai(1.0, false, true), 1},
    {"arc sine inside", 106, K(0), Ai(0.5), 1},
    {"arc sine outside", 106, K(0), Ai(2), 1},
    {"arc cosine at the edge", 107, K(0), Ai(-1), 1},
    {"arc cosine outside", 107, K(0), Cn(2), 1},
    {"arc tangent inside", 108, K(0), Ai(1), 1},
    {"arc tangent of 2.0", 108, K(0), Ai(2), 1},
    {"arc tangent at the float bound", 108, K(0), Ai(1.5707964f), 1},
    // The current time.
    {"time of day in hours", 13, Now(), K(3600), 1},
    {"time of day compared", 19, Now(), K(0), 0},
    // Results of another kind than the operations give.
    {"analog to counter rounds", 10, Ai(2.2), K(0.3), 2},
    {"negative analog to counter saturates at 0", 10, Ai(-3.7), K(0), 2},
    {"small negative analog to counter is 0", 10, Ai(-0.7), K(0), 2},
    {"huge analog to counter saturates", 12, Ai(1e10), K(1), 2},
    {"infinite quotient to counter", 13, Ai(1), K(0), 2},
    {"digital to counter", 18, Ai(1), K(2), 2},
    {"analog to digital", 10, Ai(1.2), K(0.5), 0},
    {"analog 3.7 to digital", 10, Ai(3.5), K(0.2), 0},
};

class IndependentEvaluation : public ::testing::TestWithParam<Row> {
protected:
    FakeClock clock{1767268862};  // 2026-01-01 11:21:02 UTC
};

TEST_P(IndependentEvaluation, ResultMatchesThePlainEvaluation)
{
    const Row& row = GetParam();
    FormulaHarness engine;
    engine.Formula(7, row.resultType);
    Configure(engine, 0, row.a, 0);
    // Operands of the same kind need separate objects, or feeding B would overwrite A: two analog
    // operands use indexes 0 and 1. Different kinds can both use index 0.
    Configure(engine, uint32_t(row.code), row.b, row.a.kind == row.b.kind ? 1 : 0);
    Feed(engine, row.a, 0);
    Feed(engine, row.b, row.a.kind == row.b.kind ? 1 : 0);
    clock.AdvanceMs(1);
    const auto out = engine.Step();

    // Read without advancing the clock after Step, so the plain side sees the same time of day as
    // the engine.
    const time_t now = time_t(clock.Now().tv_sec);
    const Plain p = ValueOf(row.a, Plain(), now);
    // p goes in twice: as the first operand and as the earlier result, so 3 multiplied by EARLIER
    // expects 9.
    const Plain r = Apply(row.code, p, ValueOf(row.b, p, now));

    const uint32_t code = row.resultType == 0 ? 600 : row.resultType == 1 ? 601 : 602;
    const auto results = FormulaHarness::Only(out, code);
    ASSERT_EQ(results.size(), 1u);
    const EngineOutput& m = results[0];
    EXPECT_EQ(m.U32(4), 7u);
    if (row.resultType == 0) {
        // The flag layout differs by message: nt and inv are 0x04 and 0x08 here, 0x08 and 0x10 for
        // analog, 0x02 and 0x01 for counters.
        const uint8_t flags = m.Byte(8);
        EXPECT_EQ(flags & 3, AsState(r));
        EXPECT_EQ(bool(flags & 4), r.nt);
        EXPECT_EQ(bool(flags & 8), r.inv);
        EXPECT_TRUE(flags & 0x20);
    } else if (row.resultType == 1) {
        const float expected = AsFloat(r);
        // NaN has many bit patterns, so only its being NaN is checked; other values must match to
        // the last bit, which also tells 0 from -0.
        if (std::isnan(expected))
            EXPECT_TRUE(std::isnan(m.F32(8)));
        else
            EXPECT_EQ(FloatBits(m.F32(8)), FloatBits(expected)) << m.F32(8) << " vs " << expected;
        const uint8_t flags = m.Byte(12);
        EXPECT_EQ(bool(flags & 0x08), r.nt);
        EXPECT_EQ(bool(flags & 0x10), r.inv);
        EXPECT_EQ(flags & 0x07, 0);
        EXPECT_TRUE(flags & 0x20);
    } else {
        bool overflow = false;
        // AsCount also fills in overflow, which the flag check below relies on.
        EXPECT_EQ(m.U32(8), AsCount(r, overflow));
        const uint8_t flags = m.Byte(12);
        EXPECT_EQ(bool(flags & 0x01), r.inv);
        EXPECT_EQ(bool(flags & 0x02), r.nt);
        EXPECT_EQ(bool(flags & 0x04), overflow);
        EXPECT_TRUE(flags & 0x10);
    }
}

// GoogleTest accepts only letters, digits and underscores in these names and requires them to be
// unique, so two rows must not differ in punctuation alone.
std::string RowName(const ::testing::TestParamInfo<Row>& info)
{
    std::string name;
    for (const char* c = info.param.name; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, IndependentEvaluation, ::testing::ValuesIn(kRows), RowName);

} // namespace
