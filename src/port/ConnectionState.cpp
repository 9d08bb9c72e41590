/*
 * Keeps one line state under a recursive lock; the three public setters go through Set, which
 * notifies the service state watch only when the line enters or leaves Connected.
 */
#include "port/ConnectionState.h"

#include <ostream>

#include "system/ServiceStateWatch.h"

namespace Gateway::Port {

ConnectionState::ConnectionState() = default;

ConnectionState::~ConnectionState() = default;

void ConnectionState::Set(State state)
{
    bool changed;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        // Compares open with not open, not the raw states: Retry to Disconnected gives false,
        // Retry to Connected gives true.
        changed = (m_state == Connected) != (state == Connected);
        m_state = state;
    }
    // The block above has released this call's hold on the lock, so other threads can read the new
    // state while the notification runs.
    if (changed)
        Gateway::System::ServiceStateChanged();
}

int ConnectionState::GetState()
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_state;
}

int ConnectionState::GetState() const
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_state;
}

void ConnectionState::SetConnected()
{
    Set(Connected);
}

void ConnectionState::SetRetry()
{
    Set(Retry);
}

void ConnectionState::SetDisconnected()
{
    Set(Disconnected);
}

bool ConnectionState::IsConnected() const
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_state == Connected;
}

void ConnectionState::Print(std::ostream& out) const
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    switch (m_state) {
    case Connected:
        out << "Connected";
        break;
    case Retry:
        out << "Retry";
        break;
    case Disconnected:
        out << "Disconnected";
        break;
    default:
        break;
    }
}

} // namespace Gateway::Port
