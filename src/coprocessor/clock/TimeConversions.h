#pragma once
// Time conversions shared by the clock discipline, the co-processor link and
// the gateway core's time setting. All times are microsecond boost values:
// ptime for points in time (UTC), time_duration for spans.
#include <sys/time.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace protocol::Qv7 {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

// The current UTC time of the process clock, with microseconds.
ptime UniversalNow();
// The current UTC time of the process clock in whole seconds (the
// microseconds cut off), as the time module keeps its time.
ptime UniversalNowWholeSeconds();
// A time of the process clock as UTC.
ptime FromTimeval(const timeval& tv);

// Seconds since 1970-01-01 00:00:00 and the microseconds of that difference
// (remainder with the sign of the difference).
timeval ToTimeval(const ptime& t);
// Whole seconds and the remaining microseconds, both with the sign of d:
// -1.5 s gives {-1, -500000}.
timeval DurationToTimeval(const time_duration& d);
// A plausible time: a real time whose year is above 2012.
bool IsValidTime(const ptime& t);
// A drift per day of less than 60 s in magnitude.
bool IsDriftAcceptable(const time_duration& d);
// The kernel's tick (microseconds per 10 ms tick) and frequency offset
// (2^-16 ppm) that compensate a drift in seconds per day, positive when the
// system clock loses time. Whole multiples of 100 ppm go into the tick.
void DriftToTickAndFreq(double secondsPerDay, long& tick, long& freq);
void DriftToTickAndFreq(const time_duration& driftPerDay, long& tick, long& freq);
// a scaled from the span b to one day, in microseconds.
double ScaleToDay(const time_duration& a, const time_duration& b);

} // namespace protocol::Qv7
