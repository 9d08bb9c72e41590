/*
 * Checks the arithmetic under the clock synchronisation: which times and drifts are accepted, the
 * conversions to timeval and to the kernel's tick and frequency, and the statistics of the
 * measurement window. The conversions are plain calls with known results; only UniversalNow
 * depends on shared state, the process clock, which a fake replaces. The window tests fill a
 * GpsTimeData by hand and rely on its entry order, since the median is taken by position and the
 * smoothing runs from front to back.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "coprocessor/CoprocessorTestSupport.h"
#include "coprocessor/clock/GpsTimeData.h"
#include "coprocessor/clock/TimeConversions.h"

using namespace protocol::Qv7;
using boost::posix_time::microseconds;
using boost::posix_time::milliseconds;
using boost::posix_time::time_from_string;

namespace {

TEST(TimeConversions, PlausibleTimesAndAcceptableDrifts)
{
    // The limit is inclusive at the start of 2013, and an unset ptime is refused as well.
    EXPECT_FALSE(IsValidTime(time_from_string("2012-12-31 23:59:59.999999")));
    EXPECT_TRUE(IsValidTime(time_from_string("2013-01-01 00:00:00")));
    EXPECT_FALSE(IsValidTime(ptime()));

    // The drift must be strictly less than a minute per day in either direction.
    EXPECT_TRUE(IsDriftAcceptable(microseconds(59999999)));
    EXPECT_TRUE(IsDriftAcceptable(microseconds(-59999999)));
    EXPECT_FALSE(IsDriftAcceptable(boost::posix_time::seconds(60)));
    EXPECT_FALSE(IsDriftAcceptable(boost::posix_time::seconds(-60)));
}

TEST(TimeConversions, Timevals)
{
    const timeval half = ToTimeval(time_from_string("1970-01-01 00:00:00.5"));
    EXPECT_EQ(half.tv_sec, 0);
    EXPECT_EQ(half.tv_usec, 500000);
    const timeval t = ToTimeval(time_from_string("2023-03-15 08:05:42.000123"));
    EXPECT_EQ(t.tv_sec, 1678867542);
    EXPECT_EQ(t.tv_usec, 123);
    EXPECT_EQ(FromTimeval(t), time_from_string("2023-03-15 08:05:42.000123"));

    // Both fields take the sign: -1500 ms is -1 s and -500000 us, not -2 s and +500000 us.
    const timeval neg = DurationToTimeval(milliseconds(-1500));
    EXPECT_EQ(neg.tv_sec, -1);
    EXPECT_EQ(neg.tv_usec, -500000);
    const timeval pos = DurationToTimeval(microseconds(2000001));
    EXPECT_EQ(pos.tv_sec, 2);
    EXPECT_EQ(pos.tv_usec, 1);
}

TEST(TimeConversions, UniversalNowReadsTheProcessClock)
{
    kavex::test::FakeClock clock(1678867542);
    EXPECT_EQ(UniversalNow(), time_from_string("2023-03-15 08:05:42"));
    // Advance counts microseconds.
    clock.Advance(250);
    EXPECT_EQ(UniversalNow(), time_from_string("2023-03-15 08:05:42.000250"));
}

TEST(TimeConversions, DriftToTickAndFrequency)
{
    // A tick step is worth 8.64 s per day and is truncated toward zero; freq takes the rest in
    // 1/65536 ppm, rounded to nearest. 59.99 holds six steps (51.84), and the remaining 8.15 s per
    // day are 94.3287 ppm, giving 6181926. 1.0 stays below one step: 11.574 ppm is 758518.52, so
    // 758519.
    struct Case {
        double perDay;
        long tick;
        long freq;
    } cases[] = {
        {0.0, 10000, 0},       {1.0, 10000, 758519},    {-1.0, 10000, -758519},
        {8.64, 10001, 0},      {59.99, 10006, 6181926}, {-12.5, 9999, -2927881},
        {-8.64, 9999, 0},      {12.5, 10001, 2927881},
    };
    for (const auto& c : cases) {
        long tick = 0, freq = 0;
        DriftToTickAndFreq(c.perDay, tick, freq);
        EXPECT_EQ(tick, c.tick) << c.perDay;
        EXPECT_EQ(freq, c.freq) << c.perDay;
    }
    // The stored form: a duration per day.
    long tick = 0, freq = 0;
    DriftToTickAndFreq(microseconds(-12500000), tick, freq);
    EXPECT_EQ(tick, 9999);
    EXPECT_EQ(freq, -2927881);
    DriftToTickAndFreq(microseconds(0), tick, freq);
    EXPECT_EQ(tick, 10000);
    EXPECT_EQ(freq, 0);
}

TEST(TimeConversions, ScaleToDay)
{
    // 1 ms per hour is 24 ms per day; the result is in microseconds.
    EXPECT_DOUBLE_EQ(ScaleToDay(milliseconds(1), boost::posix_time::hours(1)), 24000.0);
}

// --- the measurement window

GpsTimeData Window(std::initializer_list<std::pair<long, long>> rttAndOffsetUs, uint32_t size = 90)
{
    // Entries keep the order given and carry no time, which none of these statistics needs.
    GpsTimeData w(size);
    for (const auto& [rtt, offset] : rttAndOffsetUs)
        w.push_back(RttAndOffset(ptime(), microseconds(rtt), microseconds(offset)));
    return w;
}

TEST(GpsTimeData, FullnessFollowsTheMaximumWithoutLosingEntries)
{
    GpsTimeData w(90);
    for (int i = 0; i < 90; ++i)
        w.push_back(RttAndOffset());
    EXPECT_TRUE(w.IsFull());
    // A larger maximum reopens a full window: the 90 entries stay and 125 more fit.
    w.SetMaxSize(215);
    EXPECT_FALSE(w.IsFull());
    EXPECT_EQ(w.size(), 90u);
    EXPECT_GE(w.capacity(), 215u);
    EXPECT_EQ(w.GetMaxSize(), 215u);
}

TEST(GpsTimeData, RoundTripFilterKeepsOrder)
{
    GpsTimeData w = Window({{10000, 1}, {20000, 2}, {30000, 3}, {40000, 4}});
    w.RemoveRttAbove(milliseconds(25));
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].offset, microseconds(1));
    EXPECT_EQ(w[1].offset, microseconds(2));
}

TEST(GpsTimeData, AveragesAndMedian)
{
    GpsTimeData one = Window({{7, -42}});
    EXPECT_EQ(one.AverageOffset(), microseconds(-42));
    EXPECT_EQ(one.MedianOffset(), microseconds(-42));
    EXPECT_EQ(one.AverageRtt(), microseconds(7));

    GpsTimeData w = Window({{0, 2}, {0, -3}, {0, 1}});
    // The median takes the middle position, so sorting has to come first: unsorted, the middle
    // entry would be -3.
    w.SortByOffset();
    EXPECT_EQ(w.MedianOffset(), microseconds(1));
    // Truncated toward zero.
    EXPECT_EQ(Window({{0, -3}, {0, -4}}).AverageOffset(), microseconds(-3));
    // An even count takes the upper middle entry.
    GpsTimeData even = Window({{0, 1}, {0, 2}, {0, 3}, {0, 4}});
    EXPECT_EQ(even.MedianOffset(), microseconds(3));
}

TEST(GpsTimeData, TheLesserUsedStatistics)
{
    // The smoothing starts from zero and takes nine tenths of the old value plus a tenth of the
    // next offset: 10, 9 + 10, 17.1 - 5. It depends on the order, so it is checked before the sort
    // by round trip.
    GpsTimeData w = Window({{3, 100}, {1, 100}, {2, -50}});
    EXPECT_EQ(w.SumOffset(), microseconds(150));
    // 10, then 19, then 12.1.
    EXPECT_EQ(w.SmoothedOffset(), microseconds(12));
    w.SortByRtt();
    EXPECT_EQ(w[0].rtt, microseconds(1));

    GpsTimeData k = Window({{0, 1}, {0, 2}, {0, 3}});
    // An odd count keeps the larger half, two of three.
    k.KeepFirstPart();
    EXPECT_EQ(k.size(), 2u);

    GpsTimeData b = Window({{0, 5}, {0, 15}, {0, -5}, {0, -15}, {0, 0}});
    b.KeepOffsetsBetween(microseconds(-10), microseconds(10));
    // Positive offsets between low and high stay; non-positive ones would
    // need high < offset < low, which no offset meets here.
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].offset, microseconds(5));
    GpsTimeData c = Window({{0, 5}, {0, 15}});
    c.KeepOffsetsBetween(microseconds(1), microseconds(10));
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].offset, microseconds(5));

    std::ostringstream out;
    // Fixes the printed form, with six decimals and the separator after the last entry too.
    Window({{1500, -2}}).Print(out);
    EXPECT_EQ(out.str(), "[ rtt: 00:00:00.001500 off: -00:00:00.000002;  ]");
}

} // namespace
