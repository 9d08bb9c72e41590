#pragma once
// Arithmetic on normalised {seconds, microseconds} pairs (microseconds
// 0..999999), as timers and stopwatches keep their absolute times.
#include <sys/time.h>

namespace libcpp::timer_arith {

// a + b with at most one carry into the seconds.
inline timeval Sum(const timeval& a, const timeval& b)
{
    timeval r{a.tv_sec + b.tv_sec, a.tv_usec + b.tv_usec};
    if (r.tv_usec > 999999) {
        r.tv_usec -= 1000000;
        ++r.tv_sec;
    }
    return r;
}

// a - b with at most one borrow from the seconds.
inline timeval Diff(const timeval& a, const timeval& b)
{
    timeval r{a.tv_sec - b.tv_sec, a.tv_usec - b.tv_usec};
    if (r.tv_usec < 0) {
        r.tv_usec += 1000000;
        --r.tv_sec;
    }
    return r;
}

// a lies strictly before b.
inline bool Before(const timeval& a, const timeval& b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_usec < b.tv_usec;
}

inline bool IsZero(const timeval& a) { return a.tv_sec == 0 && a.tv_usec == 0; }

} // namespace libcpp::timer_arith
