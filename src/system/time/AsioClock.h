#pragma once
// A clock for asio timers that reads the process clock (Gateway::System::Now),
// so timer tasks run on absolute times of the system clock and follow a fake
// clock in tests. Real waits are cut into slices of at most kMaxRealWait, so a
// step of the clock (a real one, or a fake one in a test) is noticed within a
// slice instead of after the whole wait computed when the timer was armed.
// Include only from .cpp files: it pulls in asio.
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

    static AsioClock::duration to_wait_duration(const AsioClock::duration& d)
    {
        return d < kMaxRealWait ? d : kMaxRealWait;
    }
    static AsioClock::duration to_wait_duration(const AsioClock::time_point& t)
    {
        const AsioClock::time_point now = AsioClock::now();
        return t <= now ? AsioClock::duration::zero() : to_wait_duration(t - now);
    }
};

using AsioTimer = boost::asio::basic_waitable_timer<AsioClock, AsioWaitTraits>;

} // namespace Gateway::System
