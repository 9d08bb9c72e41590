/*
 * Forwards each operation to the record and adds a signal for its end. Several Workers may share
 * one record, but each has its own mutex and listeners, so the record must do its own locking.
 * Complete and MarkTimeout change the record first and signal afterwards, so listeners already
 * find the new status.
 */
#include "core/interrogation/Worker.h"

#include <ostream>

namespace Gateway::Interrogation {

namespace pt = boost::posix_time;

Worker::Worker() : Worker(std::make_shared<State>()) {}

// The state must not be null: the forwarding methods dereference it unchecked.
Worker::Worker(std::shared_ptr<StateBase> state) : m_state(std::move(state)) {}

Worker::~Worker() = default;

int Worker::GetStatus() const
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    return m_state->GetStatus();
}

pt::ptime Worker::GetStartTime() const
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    return m_state->GetStartTime();
}

pt::ptime Worker::GetFinishTime() const
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    return m_state->GetFinishTime();
}

void Worker::Start(const pt::ptime& t)
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    m_state->Start(t);
}

void Worker::Complete(const pt::ptime& t)
{
    {
        std::lock_guard<std::recursive_mutex> g(m_mutex);
        m_state->Complete(t);
    }
    EmitFinished();
}

// Sends no signal, even for a final status such as Canceled.
void Worker::SetStatus(int status)
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    m_state->SetStatus(status);
}

void Worker::ToStream(std::ostream& out) const
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    out << *m_state;
}

void Worker::MarkTimeout()
{
    {
        std::lock_guard<std::recursive_mutex> g(m_mutex);
        m_state->SetStatus(Timeout);
    }
    EmitFinished();
}

void Worker::Notify(std::shared_ptr<StateBase>& state)
{
    // Passes the record on without touching this Worker's own.
    m_finished(state);
}

void Worker::EmitFinished()
{
    // A copy: the listeners get a pointer they may not reseat this Worker's.
    std::shared_ptr<StateBase> state = m_state;
    m_finished(state);
}

} // namespace Gateway::Interrogation
