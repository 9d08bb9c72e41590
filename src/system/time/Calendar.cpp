#include "system/time/Calendar.h"

namespace {

// Row 0: common years, row 1: leap years; the thirteenth entry closes the row.
const int kDaysInMonth[2][13] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 0},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 0},
};
const int kDaysBeforeMonth[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

const int64_t kPivotThreshold = 1231499999;   // 2009-01-09 11:19:59 UTC
const int64_t kReplacementPivot = 2147483647;
const int64_t kHalfRange = 2147483648LL;      // 2^31
const int64_t kFullRange = 4294967296LL;      // 2^32

// The year after 2037 that the system library's zone rules still cover.
const int kLastFoldedTmYear = 137;
const int kYearsPerCycle = 28;

inline int IsLeap(int64_t year)
{
    return (year % 400 == 0 || (year % 4 == 0 && year % 100 != 0)) ? 1 : 0;
}

inline int YearLength(int64_t year)
{
    return kDaysBeforeMonth[IsLeap(year)][12];
}

} // namespace

timeval MakeTimeval(int32_t minutes, int32_t seconds, int32_t milliseconds)
{
    timeval tv;
    tv.tv_sec = static_cast<time_t>(minutes) * 60 + seconds + milliseconds / 1000;
    tv.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
    return tv;
}

uint64_t MakeMilliseconds(int32_t minutes, int32_t seconds, int32_t milliseconds)
{
    // Unsigned 32-bit arithmetic wraps exactly as the signed sum would on
    // two's complement, without undefined overflow.
    const uint32_t ms = static_cast<uint32_t>(minutes) * 60000u +
                        static_cast<uint32_t>(seconds) * 1000u +
                        static_cast<uint32_t>(milliseconds);
    return ms;
}

int64_t PivotTime(const time_t* now, const int64_t* t)
{
    int64_t r = *t;
    if (now != nullptr) {
        int64_t pivot = *now;
        if (pivot <= kPivotThreshold)
            pivot = kReplacementPivot;
        if (pivot > r + kHalfRange)
            r += kFullRange;
    }
    return r;
}

struct tm* SecondsToTm64(const time_t* now, const int64_t* t, struct tm* out)
{
    int64_t v = PivotTime(now, t);

    int second = static_cast<int>(v % 60);
    v /= 60;
    int minute = static_cast<int>(v % 60);
    v /= 60;
    int hour = static_cast<int>(v % 24);
    v /= 24;
    int32_t days = static_cast<int32_t>(v);

    if (second < 0) {
        minute -= 1;
        second += 60;
    }
    if (minute < 0) {
        hour -= 1;
        minute += 60;
    }
    if (hour < 0) {
        days -= 1;
        hour += 24;
    }

    int weekday = (days + 4) % 7;  // 1970-01-01 was a Thursday
    if (weekday < 0)
        weekday += 7;

    int64_t year;
    int month;
    if (days >= 0) {
        year = 1970;
        while (days >= YearLength(year)) {
            days -= YearLength(year);
            ++year;
        }
        month = 0;
        while (days >= kDaysInMonth[IsLeap(year)][month]) {
            days -= kDaysInMonth[IsLeap(year)][month];
            ++month;
        }
    } else {
        year = 1969;
        while (days < -YearLength(year)) {
            days += YearLength(year);
            --year;
        }
        month = 11;
        while (days < -kDaysInMonth[IsLeap(year)][month]) {
            days += kDaysInMonth[IsLeap(year)][month];
            --month;
        }
        days += kDaysInMonth[IsLeap(year)][month];
    }

    out->tm_mday = days + 1;
    out->tm_yday = kDaysBeforeMonth[IsLeap(year)][month] + days;
    out->tm_year = static_cast<int>(year - 1900);
    out->tm_mon = month;
    out->tm_sec = second;
    out->tm_min = minute;
    out->tm_hour = hour;
    out->tm_wday = weekday;
    return out;
}

struct tm* GmTime64(const int64_t* t, struct tm* out)
{
    return SecondsToTm64(nullptr, t, out);
}

struct tm* pivotal_gmtime_r(const time_t* now, const time_t* t, struct tm* out)
{
    const int64_t wide = *t;
    return SecondsToTm64(now, &wide, out);
}

int64_t TmToSeconds64(const struct tm* tm)
{
    int64_t days = 0;
    int64_t year = 1900 + static_cast<int64_t>(tm->tm_year);

    if (tm->tm_year <= 69) {
        for (int64_t y = 1969; y >= year; --y)
            days -= YearLength(y);
    } else {
        for (int64_t y = 1970; y < year; ++y)
            days += YearLength(y);
    }

    // Months past December carry into the next years, so a record with an
    // out-of-range month never reads outside the tables.
    for (int m = 0; m < tm->tm_mon; ++m) {
        const int inYear = m % 12;
        days += kDaysInMonth[IsLeap(year)][inYear];
        if (inYear == 11)
            ++year;
    }

    days += tm->tm_mday - 1;

    return days * 86400 + static_cast<int64_t>(tm->tm_hour) * 3600 +
           static_cast<int64_t>(tm->tm_min) * 60 + tm->tm_sec;
}

struct tm* LocalTime64Pivot(const time_t* now, const int64_t* t, struct tm* out)
{
    struct tm folded = {};
    SecondsToTm64(now, t, &folded);
    while (folded.tm_year > kLastFoldedTmYear)
        folded.tm_year -= kYearsPerCycle;

    const time_t probe = static_cast<time_t>(TmToSeconds64(&folded));
    struct tm local = {};
    struct tm utc = {};
    localtime_r(&probe, &local);
    gmtime_r(&probe, &utc);

    const int64_t adjusted = *t + (TmToSeconds64(&local) - TmToSeconds64(&utc));
    SecondsToTm64(now, &adjusted, out);
    out->tm_isdst = local.tm_isdst;
    return out;
}

struct tm* PivotalLocalTime(const time_t* now, const time_t* t, struct tm* out)
{
    const int64_t wide = *t;
    return LocalTime64Pivot(now, &wide, out);
}

struct tm* LocalTime64(const int64_t* t, struct tm* out)
{
    return LocalTime64Pivot(nullptr, t, out);
}
