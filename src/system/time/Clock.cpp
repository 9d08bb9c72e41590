#include "system/time/Clock.h"

#include <atomic>
#include <unistd.h>
#include <sys/timex.h>

namespace Gateway::System {
namespace {

class SystemClock final : public Clock {
public:
    timeval Now() const override
    {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        return tv;
    }
    timespec Monotonic() const override
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts;
    }
    int SetTime(const timeval& tv) override { return settimeofday(&tv, nullptr); }
    int AdjTime(const timeval* delta, timeval* oldDelta) override { return adjtime(delta, oldDelta); }
    int AdjTimex(struct timex* tx) override { return adjtimex(tx); }
    void Sync() override { sync(); }
};

SystemClock g_systemClock;
std::atomic<Clock*> g_clock{&g_systemClock};

} // namespace

Clock::~Clock() = default;

Clock& GetClock() { return *g_clock.load(); }

Clock* SetClock(Clock* clock)
{
    return g_clock.exchange(clock ? clock : &g_systemClock);
}

timeval Now() { return GetClock().Now(); }

timespec Monotonic() { return GetClock().Monotonic(); }

int64_t MonotonicUs()
{
    const timespec ts = Monotonic();
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

timeval MonotonicTv()
{
    const timespec ts = Monotonic();
    return timeval{ts.tv_sec, static_cast<suseconds_t>(ts.tv_nsec / 1000)};
}

} // namespace Gateway::System
