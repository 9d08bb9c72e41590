/*
 * Holds the status and times of one record, with every access under the record's own mutex. Start
 * and Complete change a time and the status under one lock, so no reader sees one without the
 * other. No transition checks the status before it.
 */
#include "core/interrogation/State.h"

#include <ostream>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace Gateway::Interrogation {

namespace pt = boost::posix_time;

State::State() : State(Uninitialized) {}

State::State(int status) : m_status(status) {}

int State::GetStatus() const
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    return m_status;
}

pt::ptime State::GetStartTime() const
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    return m_start;
}

pt::ptime State::GetFinishTime() const
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    return m_finish;
}

void State::Start(const pt::ptime& t)
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    // The finish time of an earlier run stays until the next Complete.
    m_start = t;
    m_status = InProgress;
}

void State::Complete(const pt::ptime& t)
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    m_finish = t;
    // Also overwrites Timeout or Canceled.
    m_status = Successful;
}

void State::SetStatus(int status)
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    m_status = status;
}

void State::ToStream(std::ostream& out) const
{
    // Held across the whole output so that status and times belong together; the getters lock
    // again, which needs the recursive mutex.
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    const pt::ptime start = GetStartTime();
    const pt::ptime finish = GetFinishTime();
    switch (m_status) {
    case Uninitialized:
        out << "Uninitialized";
        break;
    case InProgress:
        out << "In progress, started @ " << start;
        break;
    case Timeout:
        // SetStatus records no time, so finish is unset here if Complete never ran.
        out << "Timeout, started @ " << start << " finished @ " << finish;
        break;
    case Successful: {
        const pt::time_duration took = finish - start;
        out << "Successful, took ";
        // An unset time makes the span special; it has no seconds to print.
        if (took.is_special())
            out << took;
        else
            out << took.total_seconds();
        out << " sec @ " << finish;
        break;
    }
    case Canceled:
        out << "Canceled, started @ " << start << " finished @ " << finish;
        break;
    default:
        break;
    }
}

} // namespace Gateway::Interrogation
