#pragma once
// A clock for asio timers that reads the process clock (Gateway::System::Now),
// so timer tasks run on absolute times of the system clock and follow a fake
// clock in tests. A real wait lasts until the earliest timer is due: a step of
// the clock is reported to the I/O service by its clock-step watch
// (ClockStepWatch.h), so an idle service sleeps. Only where steps cannot be
// watched are real waits cut into slices of at most kMaxRealWait, so a step is
// noticed within a slice.
// Include only from .cpp files: it pulls in asio.
#include <atomic>
#include <chrono>

#include <boost/asio/basic_waitable_timer.hpp>

#include "system/time/Clock.h"

namespace Gateway::System {

struct AsioClock {
    using duration = std::chrono::microseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<AsioClock, duration>;
    static constexpr bool is_steady = false;

    static time_point now() noexcept
    {
        const timeval tv = Gateway::System::Now();
        return time_point(duration(static_cast<rep>(tv.tv_sec) * 1000000 + tv.tv_usec));
    }
};

struct AsioWaitTraits {
    static constexpr AsioClock::duration kMaxRealWait = std::chrono::milliseconds(10);

    // From now on real waits last kMaxRealWait at most (steps of the clock
    // cannot be watched).
    static void SliceRealWaits() { s_sliced.store(true, std::memory_order_relaxed); }
    static bool RealWaitsSliced() { return s_sliced.load(std::memory_order_relaxed); }

    static AsioClock::duration to_wait_duration(const AsioClock::duration& d)
    {
        return d > kMaxRealWait && RealWaitsSliced() ? kMaxRealWait : d;
    }
    static AsioClock::duration to_wait_duration(const AsioClock::time_point& t)
    {
        const AsioClock::time_point now = AsioClock::now();
        return t <= now ? AsioClock::duration::zero() : to_wait_duration(t - now);
    }

private:
    static inline std::atomic<bool> s_sliced{false};
};

using AsioTimer = boost::asio::basic_waitable_timer<AsioClock, AsioWaitTraits>;

} // namespace Gateway::System
