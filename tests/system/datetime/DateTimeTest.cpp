#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeClock.h"
#include "LogCapture.h"
#include "system/datetime/ScopedTimeZone.h"
#include "system/time/Calendar.h"
#include "system/time/DateTime.h"
#include "system/time/Timer.h"

using kavex::test::FakeClock;
using kavex::test::LogCapture;
using kavex::test::ScopedTimeZone;

namespace {

// Central European zone in the POSIX form, so no zone files are needed.
const char* const kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

std::string Printed(const Gateway::Object::Streamable& value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

long long UtcSeconds(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return TmToSeconds64(&t);
}

std::string Fields(const Gateway::Value::DateTime::DateTimeBase& v)
{
    return libcpp::DateTime(v).ToString();
}

} // namespace

TEST(DateTime, PrintedForms)
{
    const libcpp::DateTime dt(2016, 4, 28, 12, 50, 11, 7);
    const libcpp::Date d(2016, 4, 28);
    const libcpp::Time t(9, 5, 3, 42);
    struct Case {
        const Gateway::Object::Streamable& value;
        std::string toString;
        const char* expected;
    };
    const Case cases[] = {
        {dt, dt.ToString(), "2016-04-28 12:50:11.007"},
        {d, d.ToString(), "2016-04-28"},
        {t, t.ToString(), "09:05:03.042"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Printed(c.value), c.expected);
        EXPECT_EQ(c.toString, c.expected);
    }
    // Wider values are printed in full, negative years with their sign.
    EXPECT_EQ(libcpp::DateTime(-44, 3, 15, 7, 8, 9, 1234).ToString(), "-44-03-15 07:08:09.1234");
    EXPECT_EQ(libcpp::Time(300, 61, 99, 5).ToString(), "44:61:99.005");  // hour kept in 8 bits
    // The time of day also prints through Print; the other two do not.
    std::ostringstream viaPrint;
    t.Print(viaPrint);
    d.Print(viaPrint);
    dt.Print(viaPrint);
    EXPECT_EQ(viaPrint.str(), "09:05:03.042");
    // A time of day seen through the date-and-time kind lies on 0000-01-01.
    EXPECT_EQ(Fields(t), "0-01-01 09:05:03.042");
    EXPECT_EQ(Fields(d), "2016-04-28 00:00:00.000");
}

TEST(DateTime, KindsIgnoreTheFieldsTheyDoNotCarry)
{
    libcpp::Date d(2016, 4, 28);
    d.SetHour(5).SetMinute(6).SetSecond(7).SetMillisecond(8);
    EXPECT_EQ(Fields(d), "2016-04-28 00:00:00.000");
    libcpp::Time t(true);
    t.SetYear(2016).SetMonth(4).SetDay(28);
    t.SetHour(1).SetMinute(2).SetSecond(3).SetMillisecond(4);
    EXPECT_EQ(Fields(t), "0-01-01 01:02:03.004");
    EXPECT_EQ(libcpp::DateTime(true).ToString(), "0-00-00 00:00:00.000");
}

TEST(DateTime, IsValid)
{
    struct Case {
        libcpp::DateTime value;
        bool valid;
    };
    const Case cases[] = {
        {{2010, 12, 31, 23, 59, 59, 999}, false},
        {{2011, 1, 1, 0, 0, 0, 0}, true},
        {{2016, 4, 28, 24, 0, 0, 0}, false},
        {{2016, 4, 28, 0, 60, 0, 0}, false},
        {{2016, 4, 28, 0, 0, 60, 0}, false},
        {{2016, 4, 28, 0, 0, 0, 1000}, false},
        {{2016, 4, 32, 0, 0, 0, 0}, false},
        {{2016, 13, 1, 0, 0, 0, 0}, false},
        {{2016, 0, 0, 0, 0, 0, 0}, true},    // no lower bound on month and day
        {{2013, 2, 31, 0, 0, 0, 0}, true},   // nor a check of the month's length
        {{-2016, 4, 28, 0, 0, 0, 0}, false},  // compared as a signed year
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.value.IsValid(), c.valid) << c.value.ToString();
}

TEST(DateTime, AddSpan)
{
    struct Case {
        libcpp::DateTime start;
        timeval span;
        const char* expected;
    };
    const Case cases[] = {
        {{2016, 12, 31, 23, 59, 59, 500}, {0, 600000}, "2017-01-01 00:00:00.100"},
        {{2016, 2, 28, 12, 0, 0, 0}, {86400, 0}, "2016-02-29 12:00:00.000"},
        {{2100, 2, 28, 12, 0, 0, 0}, {86400, 0}, "2100-03-01 12:00:00.000"},
        {{2016, 3, 1, 0, 0, 0, 0}, {-1, 0}, "2016-02-29 23:59:59.000"},
        // A negative span from negative milliseconds borrows a whole second.
        {{2016, 4, 28, 12, 0, 0, 0}, MakeTimeval(0, 0, -1500), "2016-04-28 11:59:58.500"},
        {{2016, 4, 28, 12, 0, 0, 700}, MakeTimeval(0, 0, -200), "2016-04-28 12:00:00.500"},
    };
    for (const Case& c : cases) {
        libcpp::DateTime v = c.start;
        v.Add(c.span);
        EXPECT_EQ(v.ToString(), c.expected) << c.start.ToString();
    }

    libcpp::Date d(2016, 4, 28);
    d.Add(MakeTimeval(0, 3600, 0));
    EXPECT_EQ(d.ToString(), "2016-04-28");
    d.Add(MakeTimeval(0, 86400, 0));
    EXPECT_EQ(d.ToString(), "2016-04-29");
    libcpp::Time t(23, 59, 59, 900);
    t.Add(MakeTimeval(0, 0, 200));  // wraps to the next day, which the time drops
    EXPECT_EQ(t.ToString(), "00:00:00.100");
}

TEST(DateTime, OrderingAndComparisons)
{
    const libcpp::DateTime a(2016, 1, 1, 0, 0, 0, 1);
    const libcpp::DateTime b(2016, 1, 1, 0, 0, 0, 2);
    EXPECT_FALSE(a.IsEarlier(a));
    EXPECT_TRUE(a.IsEarlier(b));
    EXPECT_FALSE(b.IsEarlier(a));
    EXPECT_TRUE(IsEarlier(libcpp::Date(1969, 12, 31), a));
    // Only the date-and-time kind orders itself.
    EXPECT_FALSE(libcpp::Date(2016, 1, 1).IsEarlier(b));

    const libcpp::Date d1(2016, 12, 31), d2(2017, 1, 1);
    EXPECT_TRUE(d1 < d2);
    EXPECT_FALSE(d2 < d1);
    EXPECT_TRUE(d2 > d1);
    EXPECT_TRUE(d1 != d2);
    EXPECT_TRUE(d1 == libcpp::Date(2016, 12, 31));
    const libcpp::Time t1(9, 5, 3, 42), t2(9, 5, 3, 43);
    EXPECT_TRUE(t1 < t2);
    EXPECT_TRUE(t2 > t1);
    EXPECT_FALSE(t1 == t2);
    EXPECT_TRUE(t1 == libcpp::Time(9, 5, 3, 42));

    const timeval tv = DateTimeToTimeval(libcpp::DateTime(2016, 4, 28, 12, 50, 11, 7));
    EXPECT_EQ(tv.tv_sec, UtcSeconds(2016, 4, 28, 12, 50, 11));
    EXPECT_EQ(tv.tv_usec, 7000);
}

TEST(DateTime, TmRoundTripStartsFromAClearedRecord)
{
    const struct tm r = ToTm(libcpp::DateTime(2016, 4, 28, 12, 50, 11, 7));
    EXPECT_EQ(r.tm_year, 116);
    EXPECT_EQ(r.tm_mon, 3);
    EXPECT_EQ(r.tm_mday, 28);
    EXPECT_EQ(r.tm_hour, 12);
    EXPECT_EQ(r.tm_min, 50);
    EXPECT_EQ(r.tm_sec, 11);
    EXPECT_EQ(r.tm_isdst, -1);  // unknown: the zone rules decide
    EXPECT_EQ(r.tm_wday, 0);
    EXPECT_EQ(r.tm_yday, 0);
    EXPECT_EQ(r.tm_gmtoff, 0);
    EXPECT_EQ(libcpp::DateTime(r, 7).ToString(), "2016-04-28 12:50:11.007");
}

// Python's calendar module gave the last Sundays of March and October for
// every year from 1 to 2100; the switch hours follow from them.
TEST(DateTime, LastSundaysAndSummerTimeSwitchAgreeWithIndependentVectors)
{
    const char* root = std::getenv("KAVEX_TEST_SOURCE_DIR");
    std::string path = root != nullptr && *root != '\0'
                           ? std::string(root) + "/tests/system/calendar/last_sundays.csv"
                           : std::string(__FILE__).substr(0, std::string(__FILE__).find_last_of('/')) +
                                 "/../calendar/last_sundays.csv";
    std::ifstream in(path);
    std::string line;
    int years = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        int year = 0, march = 0, october = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d,%d,%d", &year, &march, &october), 3);
        ++years;
        const int16_t y = static_cast<int16_t>(year);
        ASSERT_EQ(LastSundayOfMonth(libcpp::Date(y, 3, 1)), march) << year;
        ASSERT_EQ(LastSundayOfMonth(libcpp::Date(y, 10, 17)), october) << year;
        using DT = libcpp::DateTime;
        EXPECT_FALSE(IsDaylightSavingTime(DT(y, 3, march, 2, 59, 59, 999))) << year;
        EXPECT_TRUE(IsDaylightSavingTime(DT(y, 3, march, 3, 0, 0, 0))) << year;
        EXPECT_TRUE(IsDaylightSavingTime(DT(y, 10, october, 2, 59, 59, 999))) << year;
        EXPECT_FALSE(IsDaylightSavingTime(DT(y, 10, october, 3, 0, 0, 0))) << year;
    }
    EXPECT_EQ(years, 2100);
}

TEST(DateTime, SummerTimeRule)
{
    struct Case {
        int month, day, hour, minute;
        bool summer;
    };
    const Case cases[] = {
        {3, 27, 2, 59, false}, {3, 27, 3, 0, true},   // 27 March 2016: last Sunday
        {10, 30, 2, 59, true}, {10, 30, 3, 0, false}, // 30 October 2016: last Sunday
        {3, 26, 23, 0, false}, {3, 28, 0, 0, true},
        {10, 29, 23, 0, true}, {10, 31, 0, 0, false},
        {4, 1, 0, 0, true},    {9, 30, 23, 59, true},
        {1, 15, 12, 0, false}, {2, 29, 12, 0, false},
        {11, 1, 0, 0, false},  {12, 31, 23, 59, false},
        {0, 1, 0, 0, false},   {13, 1, 0, 0, false},
    };
    for (const Case& c : cases) {
        const libcpp::DateTime v(2016, c.month, c.day, c.hour, c.minute, 0, 0);
        EXPECT_EQ(IsDaylightSavingTime(v), c.summer) << v.ToString();
    }
    EXPECT_EQ(LastSundayOfMonth(libcpp::Date(2016, 3, 5)), 27);
    EXPECT_EQ(LastSundayOfMonth(libcpp::Date(2016, 10, 5)), 30);
}

// The system library's own zone rules judge the rule hour by hour: every local
// hour of 2011 to 2037 in Central Europe, except the repeated October hour,
// which the rule counts as summer time.
TEST(DateTime, SummerTimeRuleMatchesTheSystemZoneRules)
{
    ScopedTimeZone zone(kCentralEurope);
    int mismatches = 0;
    for (long long t = UtcSeconds(2011, 1, 1); t < UtcSeconds(2038, 1, 1); t += 3600) {
        const time_t s = static_cast<time_t>(t);
        struct tm local = {};
        localtime_r(&s, &local);
        if (local.tm_mon == 9 && local.tm_hour == 2 && local.tm_isdst == 0)
            continue;
        const libcpp::DateTime v(local, 0);
        if (IsDaylightSavingTime(v) != (local.tm_isdst > 0) && ++mismatches < 5)
            ADD_FAILURE() << v.ToString();
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(DateTime, CurrentLocalTimeComesFromTheProcessClock)
{
    ScopedTimeZone zone(kCentralEurope);
    FakeClock clock(UtcSeconds(2016, 4, 28, 10, 50, 11));  // 12:50:11 summer time
    clock.Advance(7999);
    EXPECT_EQ(libcpp::DateTime(false).ToString(), "2016-04-28 12:50:11.007");
    EXPECT_EQ(libcpp::DateTime::Now().ToString(), "2016-04-28 12:50:11.007");
    EXPECT_EQ(libcpp::Date::Today().ToString(), "2016-04-28");
    EXPECT_EQ(libcpp::Time::Now().ToString(), "12:50:11.007");

    uint8_t y, mo, d, h, mi, s;
    uint16_t ms;
    GetLocalTimeFields(&y, &mo, &d, &h, &mi, &s, &ms);
    EXPECT_EQ(y, 16);
    EXPECT_EQ(mo, 4);
    EXPECT_EQ(d, 28);
    EXPECT_EQ(h, 12);
    EXPECT_EQ(mi, 50);
    EXPECT_EQ(s, 11);
    EXPECT_EQ(ms, 7);

    clock.Set({static_cast<time_t>(UtcSeconds(2000, 6, 1)), 0});
    int8_t sy, smo, sd, sh, smi, ss;
    int16_t sms;
    GetLocalTimeFields(&sy, &smo, &sd, &sh, &smi, &ss, &sms);
    EXPECT_EQ(sy, 0);
    EXPECT_EQ(smo, 6);
    EXPECT_EQ(sh, 2);
}

// The clock is set; a timer running meanwhile keeps its remaining time
// (timers run on the monotonic clock, which the step does not move).
TEST(DateTime, UpdateSystemTimeSetsTheClockAndLeavesTimersAlone)
{
    FakeClock clock(UtcSeconds(2016, 4, 28, 12, 0, 0));
    libcpp::Timer timer(5000);
    LogCapture log("libcpp.DateTime");

    // Forwards, as UTC.
    EXPECT_TRUE(libcpp::DateTime(2016, 4, 28, 13, 0, 0, 250).UpdateSystemTime(true));
    ASSERT_EQ(clock.SetTimeCalls().size(), 1u);
    EXPECT_EQ(clock.SetTimeCalls()[0].tv_sec, UtcSeconds(2016, 4, 28, 13, 0, 0));
    EXPECT_EQ(clock.SetTimeCalls()[0].tv_usec, 250000);
    EXPECT_EQ(Gateway::System::Now().tv_sec, UtcSeconds(2016, 4, 28, 13, 0, 0));
    EXPECT_EQ(timer.GetRemaining(), 5001);
    const std::string base = std::to_string(UtcSeconds(2016, 4, 28, 12, 0, 0));
    const std::string later = std::to_string(UtcSeconds(2016, 4, 28, 13, 0, 0));
    EXPECT_TRUE(log.Contains("UpdateSystemTime() " + base + ".000000 + 3600.250000 = " + later + ".250000"))
        << (log.Messages().empty() ? "" : log.Messages()[0]);

    // Backwards with a borrow: 13:00:00.250 to 12:59:59.500.
    EXPECT_TRUE(libcpp::DateTime(2016, 4, 28, 12, 59, 59, 500).UpdateSystemTime(true));
    ASSERT_EQ(clock.SetTimeCalls().size(), 2u);
    EXPECT_EQ(clock.SetTimeCalls()[1].tv_sec, UtcSeconds(2016, 4, 28, 12, 59, 59));
    EXPECT_EQ(clock.SetTimeCalls()[1].tv_usec, 500000);
    EXPECT_EQ(timer.GetRemaining(), 5001);

    // The same time to the microsecond counts as backwards by zero.
    EXPECT_TRUE(libcpp::DateTime(2016, 4, 28, 12, 59, 59, 500).UpdateSystemTime(true));
    EXPECT_EQ(clock.SetTimeCalls().size(), 3u);

    // An invalid value changes nothing and logs nothing.
    log.Clear();
    EXPECT_FALSE(libcpp::DateTime(2010, 4, 28, 12, 0, 0, 0).UpdateSystemTime(true));
    EXPECT_EQ(clock.SetTimeCalls().size(), 3u);
    EXPECT_TRUE(log.Messages().empty());
}

// Local time is converted with the zone's own summer-time rule: 12:50 on
// 28 April is summer time in Central Europe, 10:50 UTC.
TEST(DateTime, SetSystemTimeFieldsTakesLocalTimeWithTheZonesSummerTime)
{
    ScopedTimeZone zone(kCentralEurope);
    FakeClock clock(UtcSeconds(2016, 1, 1));
    EXPECT_TRUE(SetSystemTimeFields(16, 4, 28, 12, 50, 11, 7));
    EXPECT_TRUE(SetSystemTimeFields(16, 12, 24, 18, 0, 0, 0));
    EXPECT_FALSE(SetSystemTimeFields(-1, 1, 1, 0, 0, 0, 0));  // 1999 is not a valid year
    const auto calls = clock.SetTimeCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].tv_sec, UtcSeconds(2016, 4, 28, 10, 50, 11));
    EXPECT_EQ(calls[0].tv_usec, 7000);
    EXPECT_EQ(calls[1].tv_sec, UtcSeconds(2016, 12, 24, 17, 0, 0));
}
