#include "port/ConnectionState.h"

#include <ostream>

namespace Gateway::Port {

ConnectionState::ConnectionState() = default;

ConnectionState::~ConnectionState() = default;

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
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_state = Connected;
}

void ConnectionState::SetRetry()
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_state = Retry;
}

void ConnectionState::SetDisconnected()
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_state = Disconnected;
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
