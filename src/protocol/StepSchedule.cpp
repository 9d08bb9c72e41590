#include "protocol/StepSchedule.h"

#include <algorithm>
#include <vector>

namespace StepSchedule {

namespace {

struct Registry {
    std::mutex lock;
    std::vector<Sleeper*> sleepers;
};

Registry& TheRegistry()
{
    // Never destroyed: a port's thread reporting during the exit finds it whole.
    static Registry* registry = new Registry;
    return *registry;
}

} // namespace

void DueIn(Duration in)
{
    const Clock::time_point now = Clock::now();
    // A wait longer than the clock can add is as good as none.
    const Clock::time_point when =
        in >= kNever || in > std::chrono::duration_cast<Duration>(Clock::time_point::max() - now)
            ? Clock::time_point::max()
            : now + std::max(in, kNow);
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    for (Sleeper* sleeper : r.sleepers)
        sleeper->Report(when);
}

Sleeper::Sleeper()
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    r.sleepers.push_back(this);
}

Sleeper::~Sleeper()
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    r.sleepers.erase(std::remove(r.sleepers.begin(), r.sleepers.end(), this), r.sleepers.end());
}

void Sleeper::BeginPass()
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_reported = Clock::time_point::max();
}

void Sleeper::Report(Clock::time_point when)
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (when >= m_reported)
        return;
    m_reported = when;
    // A report that cannot move the wake-up (before the earliest allowed
    // one, which is already the target) wakes no one.
    if (m_sleeping && when < m_target && m_target > m_notBefore)
        m_wake.notify_one();
}

Clock::time_point Sleeper::Reported() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_reported;
}

bool Sleeper::SleepUntil(Clock::time_point until, Clock::time_point notBefore)
{
    std::unique_lock<std::mutex> hold(m_lock);
    m_sleeping = true;
    m_notBefore = notBefore;
    for (;;) {
        m_target = std::max(std::min(until, m_reported), notBefore);
        if (m_interrupted || Clock::now() >= m_target)
            break;
        m_wake.wait_until(hold, m_target);
    }
    m_sleeping = false;
    m_target = Clock::time_point::max();
    return !m_interrupted;
}

void Sleeper::Interrupt()
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_interrupted = true;
    m_wake.notify_all();
}

} // namespace StepSchedule
