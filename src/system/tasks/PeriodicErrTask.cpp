#include "system/tasks/PeriodicErrTask.h"

#include <boost/asio/error.hpp>

namespace Gateway {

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
    // On the monotonic clock only runs that end late lag behind the grid;
    // they are caught up run by run.
    std::lock_guard<std::mutex> state(StateMutex());
    AdvanceLocked(m_period, false);
    ArmLocked();
}

} // namespace Gateway
