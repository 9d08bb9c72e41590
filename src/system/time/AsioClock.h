#pragma once
// A clock for asio timers that reads the process's monotonic clock
// (Gateway::System::Monotonic), so timer tasks run on times no step of the
// wall clock moves, and follow a fake clock in tests. A real wait lasts until
// the earliest timer is due. A fake clock's time passes without the kernel
// knowing: it tells the I/O services through their watch (ClockStepWatch.h);
// only where that watch cannot be made are real waits cut into slices of at
// most kMaxRealWait.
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
    static constexpr bool is_steady = true;

    static time_point now() noexcept { return time_point(duration(Gateway::System::MonotonicUs())); }
};

struct AsioWaitTraits {
    static constexpr AsioClock::duration kMaxRealWait = std::chrono::milliseconds(10);

    // From now on real waits last kMaxRealWait at most (the I/O services
    // cannot be told when a fake clock's time passes).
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
