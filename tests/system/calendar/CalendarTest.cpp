#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "system/datetime/ScopedTimeZone.h"
#include "system/time/Calendar.h"

namespace {

// The folder of this file in the source tree: ctest passes the source root in
// KAVEX_TEST_SOURCE_DIR; a binary run by hand falls back to the compiled path.
std::string DataFile(const std::string& name)
{
    const char* root = std::getenv("KAVEX_TEST_SOURCE_DIR");
    if (root != nullptr && *root != '\0')
        return std::string(root) + "/tests/system/calendar/" + name;
    std::string here = __FILE__;
    return here.substr(0, here.find_last_of('/') + 1) + name;
}

std::vector<std::vector<long long>> ReadCsv(const std::string& name)
{
    std::ifstream in(DataFile(name));
    std::vector<std::vector<long long>> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<long long> row;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, ','))
            row.push_back(std::stoll(field));
        rows.push_back(row);
    }
    return rows;
}

struct tm Broken(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

int64_t Seconds(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    const struct tm t = Broken(year, month, day, hour, minute, second);
    return TmToSeconds64(&t);
}

} // namespace

TEST(Calendar, MakeTimevalAndMilliseconds)
{
    struct Case {
        int32_t minutes, seconds, milliseconds;
        long sec, usec;
    };
    const Case cases[] = {
        {0, 0, 1500, 1, 500000},
        {1, 30, 250, 90, 250000},
        {0, 0, -1500, -1, -500000},  // truncation toward zero, no normalising
        {0, 0, 999, 0, 999000},
    };
    for (const Case& c : cases) {
        const timeval tv = MakeTimeval(c.minutes, c.seconds, c.milliseconds);
        EXPECT_EQ(tv.tv_sec, c.sec) << c.milliseconds;
        EXPECT_EQ(tv.tv_usec, c.usec) << c.milliseconds;
    }
    EXPECT_EQ(MakeMilliseconds(1, 2, 3), 62003u);
    EXPECT_EQ(MakeMilliseconds(0, 0, -1), 4294967295u);  // widened without sign
}

// Python's datetime judges both directions for every year from 1 to 2100.
TEST(Calendar, AgreesWithIndependentVectorsForYearsOneTo2100)
{
    const auto rows = ReadCsv("calendar_vectors.csv");
    ASSERT_EQ(rows.size(), 2100u * 3);
    for (const auto& r : rows) {
        ASSERT_EQ(r.size(), 9u);
        const struct tm in = Broken(r[0], r[1], r[2], r[3], r[4], r[5]);
        const int64_t seconds = r[6];
        ASSERT_EQ(TmToSeconds64(&in), seconds) << r[0] << "-" << r[1] << "-" << r[2];

        struct tm out = {};
        out.tm_isdst = 77;  // must be left alone
        ASSERT_EQ(GmTime64(&seconds, &out), &out);
        EXPECT_EQ(out.tm_year, in.tm_year);
        EXPECT_EQ(out.tm_mon, in.tm_mon);
        EXPECT_EQ(out.tm_mday, in.tm_mday);
        EXPECT_EQ(out.tm_hour, in.tm_hour);
        EXPECT_EQ(out.tm_min, in.tm_min);
        EXPECT_EQ(out.tm_sec, in.tm_sec);
        EXPECT_EQ(out.tm_wday, r[7]);
        ASSERT_EQ(out.tm_yday, r[8]) << seconds;
        EXPECT_EQ(out.tm_isdst, 77);
    }
}

TEST(Calendar, EpochNeighbourhood)
{
    struct Case {
        int64_t seconds;
        int year, month, day, hour, minute, second, wday, yday;
    };
    const Case cases[] = {
        {0, 1970, 1, 1, 0, 0, 0, 4, 0},
        {-1, 1969, 12, 31, 23, 59, 59, 3, 364},
        {86400, 1970, 1, 2, 0, 0, 0, 5, 1},
        {-731LL * 86400, 1968, 1, 1, 0, 0, 0, 1, 0},
    };
    for (const Case& c : cases) {
        const struct tm in = Broken(c.year, c.month, c.day, c.hour, c.minute, c.second);
        EXPECT_EQ(TmToSeconds64(&in), c.seconds);
        struct tm out = {};
        GmTime64(&c.seconds, &out);
        EXPECT_EQ(out.tm_year + 1900, c.year) << c.seconds;
        EXPECT_EQ(out.tm_mday, c.day) << c.seconds;
        EXPECT_EQ(out.tm_wday, c.wday) << c.seconds;
        EXPECT_EQ(out.tm_yday, c.yday) << c.seconds;
    }
}

TEST(Calendar, TmToSecondsAddsOutOfRangeFieldsWithoutNormalising)
{
    EXPECT_EQ(Seconds(2016, 2, 28, 25, 61, 61), Seconds(2016, 2, 28) + 25 * 3600 + 61 * 60 + 61);
    EXPECT_EQ(Seconds(2016, 2, 30), Seconds(2016, 3, 1));  // a leap year
    EXPECT_EQ(Seconds(2016, 0, 1), Seconds(2016, 1, 1));   // month 0 counts as January
    EXPECT_EQ(Seconds(2016, 13, 1), Seconds(2017, 1, 1));  // carries into the next year
    EXPECT_EQ(Seconds(2016, 256, 1), Seconds(2037, 4, 1));
}

TEST(Calendar, PivotWidensTimesBeforeThePivot)
{
    const int64_t minusTwo = -2, minusOne = -1, zero = 0, farBack = -500000000;
    const time_t oldPivot = 1231499999, pivot = 2000000000;
    EXPECT_EQ(PivotTime(&oldPivot, &minusTwo), 4294967294LL);
    EXPECT_EQ(PivotTime(&oldPivot, &minusOne), -1);
    EXPECT_EQ(PivotTime(&pivot, &farBack), 4294967296LL - 500000000);
    EXPECT_EQ(PivotTime(&pivot, &zero), 0);
    EXPECT_EQ(PivotTime(nullptr, &minusTwo), -2);

    // The pivoted gmtime reads -2 as 2^32 - 2 s: 2106-02-07 06:28:14 UTC.
    const time_t t = -2;
    struct tm out = {};
    pivotal_gmtime_r(&oldPivot, &t, &out);
    EXPECT_EQ(out.tm_year + 1900, 2106);
    EXPECT_EQ(out.tm_mon, 1);
    EXPECT_EQ(out.tm_mday, 7);
    EXPECT_EQ(out.tm_hour, 6);
    EXPECT_EQ(out.tm_min, 28);
    EXPECT_EQ(out.tm_sec, 14);
}

TEST(Calendar, LocalTimeFoldsFarYearsOntoTheZoneRules)
{
    {
        kavex::test::ScopedTimeZone zone("UTC0");
        const int64_t t = 4102444800LL + 12345;  // 2100-01-01 03:25:45 UTC
        struct tm local = {}, utc = {};
        LocalTime64(&t, &local);
        GmTime64(&t, &utc);
        EXPECT_EQ(local.tm_year, utc.tm_year);
        EXPECT_EQ(local.tm_yday, utc.tm_yday);
        EXPECT_EQ(local.tm_hour, utc.tm_hour);
        EXPECT_EQ(local.tm_isdst, 0);
    }
    {
        // Dates after 2037 take the offset of the same date 28 years (or a
        // multiple) earlier, which has the same weekdays and so the same
        // switch days: summer and winter time stay right far ahead.
        kavex::test::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
        struct Case {
            int64_t utc;
            int year, month, day, hour, isdst;
        };
        const Case cases[] = {
            {Seconds(2040, 7, 1, 10), 2040, 7, 1, 12, 1},
            {Seconds(2040, 1, 1, 10), 2040, 1, 1, 11, 0},
            {Seconds(2040, 3, 25, 0, 59, 59), 2040, 3, 25, 1, 0},  // last Sunday of March 2040
            {Seconds(2040, 3, 25, 1), 2040, 3, 25, 3, 1},
            {Seconds(2100, 12, 31, 23), 2101, 1, 1, 0, 0},
            {Seconds(2012, 7, 1, 10), 2012, 7, 1, 12, 1},
        };
        for (const Case& c : cases) {
            struct tm local = {};
            LocalTime64(&c.utc, &local);
            EXPECT_EQ(local.tm_year + 1900, c.year) << c.utc;
            EXPECT_EQ(local.tm_mon + 1, c.month) << c.utc;
            EXPECT_EQ(local.tm_mday, c.day) << c.utc;
            EXPECT_EQ(local.tm_hour, c.hour) << c.utc;
            EXPECT_EQ(local.tm_isdst, c.isdst) << c.utc;
        }
    }
}
