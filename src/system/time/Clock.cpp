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

} // namespace Gateway::System
