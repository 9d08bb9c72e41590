#pragma once
// The state of a connection as a value with a printed name: illegal (0),
// disconnected (1), disconnecting (2), waiting for retry (3), connecting (4),
// connected (5). Ports keep their connection state in a type of their own.
#include <string>

namespace libcpp {

class ConnectionStatus {
public:
    // Any int is kept; values outside 0 to 5 print as "default status".
    explicit ConnectionStatus(int value) : m_value(value) {}

    static ConnectionStatus Disconnected() { return ConnectionStatus(1); }
    static ConnectionStatus Disconnecting() { return ConnectionStatus(2); }
    static ConnectionStatus WaitingForRetry() { return ConnectionStatus(3); }
    static ConnectionStatus Connecting() { return ConnectionStatus(4); }
    static ConnectionStatus Connected() { return ConnectionStatus(5); }

    int GetValue() const { return m_value; }
    // "illegal status", "disconnected", "disconnecting", "waiting for retry",
    // "connecting", "connected", or "default status" for any other value.
    std::string ToString() const;

    bool operator==(const ConnectionStatus& other) const { return m_value == other.m_value; }
    bool operator!=(const ConnectionStatus& other) const { return m_value != other.m_value; }

private:
    int m_value;
};

} // namespace libcpp
