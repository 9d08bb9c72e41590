#pragma once
// The millisecond part of a duration, for splitting a time of day or a time
// stamp into fields (event time tags, time-synchronisation commands).
#include <cstdint>

#include <boost/date_time/posix_time/posix_time_duration.hpp>

// The fractional seconds of d in whole milliseconds: 789 for 12:34:56.789,
// 500 for 1.5 s, 0 for 59 s. Negative durations answer a negative part.
inline std::int64_t FractionalMilliseconds(const boost::posix_time::time_duration& d)
{
    return static_cast<std::int64_t>(d.fractional_seconds()
                                     / (boost::posix_time::time_duration::ticks_per_second() / 1000));
}
