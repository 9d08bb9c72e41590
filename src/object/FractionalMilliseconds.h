#pragma once
// The millisecond part of a duration, for splitting a time of day or a time
// stamp into fields (event time tags, time-synchronisation commands).
#include <cstdint>

#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/date_time/posix_time/ptime.hpp>

// The fractional seconds of d in whole milliseconds: 789 for 12:34:56.789,
// 500 for 1.5 s, 0 for 59 s. Negative durations answer a negative part.
inline std::int64_t FractionalMilliseconds(const boost::posix_time::time_duration& d)
{
    return static_cast<std::int64_t>(d.fractional_seconds()
                                     / (boost::posix_time::time_duration::ticks_per_second() / 1000));
}

// The time with its fraction of a millisecond cut off, as a time tag of
// whole milliseconds holds it; a special value stays as it is.
inline boost::posix_time::ptime WholeMilliseconds(const boost::posix_time::ptime& time)
{
    if (time.is_special())
        return time;
    const std::int64_t micro = time.time_of_day().total_microseconds() % 1000;
    return time - boost::posix_time::microseconds(micro);
}
