#include "system/time/TimerRegistry.h"

#include <algorithm>
#include <deque>

#include "system/lock/Lock.h"
#include "system/time/TimerArith.h"

namespace Gateway::System::Time {
namespace {

struct Registry {
    std::deque<TimerBase*> timers;
    libcpp::Lock lock;
};

// Built on first use, so a timer made during static initialisation finds it,
// and destroyed after every object that registered before it was built.
Registry& Instance()
{
    static Registry registry;
    return registry;
}

} // namespace

void TimerRegistry::Add(TimerBase* timer)
{
    Registry& r = Instance();
    libcpp::Lock hold(r.lock);
    r.timers.push_back(timer);
}

void TimerRegistry::Remove(TimerBase* timer)
{
    Registry& r = Instance();
    libcpp::Lock hold(r.lock);
    const auto it = std::find(r.timers.begin(), r.timers.end(), timer);
    if (it != r.timers.end())
        r.timers.erase(it);
}

void TimerRegistry::ShiftAll(const timeval& delta, bool forward)
{
    Registry& r = Instance();
    libcpp::Lock hold(r.lock);
    for (TimerBase* timer : r.timers)
        timer->OnTimeChange(delta, forward);
}

bool TimerRegistry::ShiftBetween(const timeval& oldTime, const timeval& newTime, timeval& delta)
{
    const bool forward = libcpp::timer_arith::Before(oldTime, newTime);
    delta = forward ? libcpp::timer_arith::Diff(newTime, oldTime) : libcpp::timer_arith::Diff(oldTime, newTime);
    return forward;
}

} // namespace Gateway::System::Time
