/*
 * Converts between ptime, timeval and the kernel's pair of tick and frequency, and reads the
 * current time from the process clock. A drift in seconds per day is first scaled to frequency
 * units and then split by SplitFreq, which both overloads of DriftToTickAndFreq share.
 */
#include "coprocessor/clock/TimeConversions.h"

#include <cmath>

#include "system/time/Clock.h"

namespace protocol::Qv7 {
namespace {

const ptime Epoch(boost::gregorian::date(1970, 1, 1));
constexpr long NominalTick = 10000;
constexpr long FreqPer100Ppm = 6553600;
// 100 ppm of one day.
constexpr double SecondsPerDayAt100Ppm = 8.64;

// Moves whole steps of 100 ppm into the tick, where one unit of 10000 is worth just that, and
// leaves the rest as frequency. 9830400 (150 ppm) gives tick 10001 and frequency 3276800; the
// negative value gives 9999 and -3276800, since the division truncates towards zero.
void SplitFreq(long freq, long& tick, long& outFreq)
{
    const long k = freq / FreqPer100Ppm;
    outFreq = freq - k * FreqPer100Ppm;
    tick = NominalTick + k;
}

} // namespace

ptime FromTimeval(const timeval& tv)
{
    return Epoch + boost::posix_time::seconds(tv.tv_sec) + boost::posix_time::microseconds(tv.tv_usec);
}

ptime UniversalNow() { return FromTimeval(Gateway::System::Now()); }

ptime UniversalNowWholeSeconds()
{
    timeval now = Gateway::System::Now();
    now.tv_usec = 0;
    return FromTimeval(now);
}

timeval ToTimeval(const ptime& t)
{
    const long long us = (t - Epoch).total_microseconds();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return tv;
}

// Both fields carry the sign of a negative duration: -1.5 s becomes -1 s and -500000 us.
timeval DurationToTimeval(const time_duration& d)
{
    const long long us = d.total_microseconds();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return tv;
}

bool IsValidTime(const ptime& t)
{
    if (t.is_special())
        return false;
    return t.date().year() > 2012;
}

bool IsDriftAcceptable(const time_duration& d)
{
    if (d.is_special())
        return false;
    // Fractions are cut off towards zero, so 59.9 s still passes and 60 s does not.
    const long long s = d.total_microseconds() / 1000000;
    return s >= -59 && s <= 59;
}

void DriftToTickAndFreq(double secondsPerDay, long& tick, long& freq)
{
    // 8.64 s/day gives 6553600, which splits into tick 10001 and frequency 0.
    const long f = std::lround(secondsPerDay * static_cast<double>(FreqPer100Ppm) / SecondsPerDayAt100Ppm);
    SplitFreq(f, tick, freq);
}

void DriftToTickAndFreq(const time_duration& driftPerDay, long& tick, long& freq)
{
    // Seconds held in single precision and scaled in single precision before
    // the division, as the stored drift has always been converted.
    const float seconds = static_cast<float>(static_cast<double>(driftPerDay.total_microseconds()) / 1000000.0);
    const float scaled = seconds * static_cast<float>(FreqPer100Ppm);
    const long f = std::lround(static_cast<double>(scaled) / SecondsPerDayAt100Ppm);
    SplitFreq(f, tick, freq);
}

// Answers in microseconds how much a would be if b lasted 24 hours: 1 ms over 1 minute gives
// 1440000. A zero b yields infinity or NaN, not an exception.
double ScaleToDay(const time_duration& a, const time_duration& b)
{
    const double day = static_cast<double>(boost::posix_time::hours(24).total_microseconds());
    return static_cast<double>(a.total_microseconds()) * day / static_cast<double>(b.total_microseconds());
}

} // namespace protocol::Qv7
