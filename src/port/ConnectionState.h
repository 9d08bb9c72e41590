#pragma once
// The state a serial port keeps for its line. Protocols read it (IsOpen) while
// the thread that services the port changes it, so every operation takes the
// object's own recursive lock.
#include <iosfwd>
#include <mutex>

#include "object/model/Object.h"

namespace Gateway::Port {

class ConnectionState : public Object::Object {
public:
    enum State : int { Connected = 11, Retry = 12, Disconnected = 13 };

    // Starts in Retry.
    ConnectionState();
    ~ConnectionState() override;

    int GetState();
    int GetState() const;
    void SetConnected();
    void SetRetry();
    void SetDisconnected();
    bool IsConnected() const;
    // "Connected", "Retry" or "Disconnected"; nothing for another value.
    void Print(std::ostream& out) const;

private:
    // Whether the line is open changes: the gateway's service state is
    // counted again (system/ServiceStateWatch.h).
    void Set(State state);

    mutable std::recursive_mutex m_lock;
    int m_state = Retry;
};

} // namespace Gateway::Port
