#include "system/tasks/PeriodicErrTask.h"

#include <boost/asio/error.hpp>

#include "system/time/TimerRegistry.h"

namespace Gateway {

PeriodicErrTask::StepWatch::StepWatch() { System::Time::TimerRegistry::Add(this); }

PeriodicErrTask::StepWatch::~StepWatch() { System::Time::TimerRegistry::Remove(this); }

void PeriodicErrTask::StepWatch::OnTimeChange(const timeval& delta, bool forward)
{
    const long long us = static_cast<long long>(delta.tv_sec) * 1000000 + delta.tv_usec;
    netStepUs += forward ? us : -us;
}

PeriodicErrTask::~PeriodicErrTask() = default;

void PeriodicErrTask::OnTimer(const boost::system::error_code& ec)
{
    if (ec == boost::asio::error::operation_aborted)
        return;
    try {
        m_slot(*this, ec);
    } catch (...) {
        if (m_repeat)
            Reschedule();
        throw;
    }
    if (m_repeat)
        Reschedule();
}

void PeriodicErrTask::Reschedule()
{
    // A forward step larger than one period (the first time sync after a
    // boot with a 1970 clock) would otherwise make the task run once for
    // every period skipped, back to back.
    const long long step = m_stepWatch.netStepUs.load() != 0 ? m_stepWatch.netStepUs.exchange(0) : 0;
    const bool skipMissed = step > m_period.total_microseconds();
    std::lock_guard<std::mutex> state(StateMutex());
    AdvanceLocked(m_period, skipMissed);
    ArmLocked();
}

} // namespace Gateway
