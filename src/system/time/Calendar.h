#pragma once
// Calendar arithmetic on seconds, independent of the width of time_t.
//
// Span builders turn minutes, seconds and milliseconds into a timeval or a
// count of milliseconds (timer periods and time-outs are built with them).
// The 64-bit conversions map signed seconds since 1970-01-01 00:00:00 UTC to
// and from the broken-down record struct tm for any year (the proleptic
// Gregorian calendar is used before 1582 as well). The pivot variants widen a
// 32-bit time relative to a pivot time; the local-time variants fold far years
// into the range the system library's time-zone rules cover.
//
// Everything here is a pure computation on its arguments except the local-time
// conversions, which read the process time zone.
#include <cstdint>
#include <ctime>
#include <sys/time.h>

// {minutes * 60 + seconds + milliseconds / 1000 s, (milliseconds % 1000) * 1000 us};
// division truncates toward zero and nothing is normalised afterwards, so
// negative milliseconds give negative seconds and negative microseconds.
timeval MakeTimeval(int32_t minutes, int32_t seconds, int32_t milliseconds);

// minutes * 60000 + seconds * 1000 + milliseconds in 32-bit arithmetic,
// widened without sign (results beyond 32 bits wrap).
uint64_t MakeMilliseconds(int32_t minutes, int32_t seconds, int32_t milliseconds);

// Widens *t relative to the pivot *now (null: no pivot). A pivot at or below
// 1231499999 is replaced by 2147483647; a time more than 2^31 s before the
// pivot is taken one 2^32 cycle later.
int64_t PivotTime(const time_t* now, const int64_t* t);

// Seconds (pivoted as PivotTime does) to broken-down UTC time: writes
// tm_sec .. tm_yday, leaves tm_isdst and any other member as they were.
struct tm* SecondsToTm64(const time_t* now, const int64_t* t, struct tm* out);
// SecondsToTm64 without a pivot.
struct tm* GmTime64(const int64_t* t, struct tm* out);
// Widens a time_t with its sign and converts it with the pivot.
struct tm* pivotal_gmtime_r(const time_t* now, const time_t* t, struct tm* out);

// Broken-down time taken as UTC to seconds, without normalising the record:
// hours, minutes, seconds and day of month out of range simply add their
// amounts; a negative month counts as January, months past December carry
// into the following years.
int64_t TmToSeconds64(const struct tm* tm);

// Seconds to broken-down local time of the process time zone. Years after
// 2037 are folded down by 28-year cycles to find the zone offset, which is
// then applied to the unfolded time; tm_isdst comes from the folded date.
struct tm* LocalTime64Pivot(const time_t* now, const int64_t* t, struct tm* out);
struct tm* PivotalLocalTime(const time_t* now, const time_t* t, struct tm* out);
struct tm* LocalTime64(const int64_t* t, struct tm* out);
