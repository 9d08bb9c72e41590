#pragma once
// The TCP socket service of the port layer, as the ports and the core see it.
// One thread owns every TCP socket of the system: listeners of server ports,
// the connections accepted on them and the outgoing connections of client
// ports. A TCP/IP port only registers here; the service's thread creates the
// listener or the connection and moves the bytes between the socket and the
// port's buffers.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "object/model/Object.h"

namespace Gateway::System {
class Watchdog;
}

namespace Gateway::Port {
class Port;
}

namespace Gateway::Port::Network {

// Work the socket thread runs around each pass: before the bytes of a pass
// are handed out (begin) and after the pass has let go of its lock (end).
// Set by whoever runs the steps that received bytes ask for, so such a step
// can run on the socket thread right after the pass instead of one more
// thread's wake-up away; null hooks: nothing runs.
using PassHook = void (*)();
void SetPassHooks(PassHook begin, PassHook end);

class SocketManager : public Gateway::Object::Object {
public:
    ~SocketManager() override;

    // Queues a TCP/IP port to be started by the next pass of the thread.
    virtual void Register(Gateway::Port::Port* port) = 0;
    // Withdraws a port: it is no longer started, served or retried.
    virtual void UnRegister(Gateway::Port::Port* port) = 0;
    // Closes the port's current connection, if it has one; any thread may
    // call it. The reason is logged on the port's logger.
    virtual void CloseConnection(Gateway::Port::Port* port, const std::string& reason) = 0;
    // Closes the port's connection only while it is the one named (see
    // Port::GetConnectionId): a later connection of the port stays open.
    // Here the check and the close are two steps; the implementation makes
    // them one.
    virtual void CloseConnectionIfCurrent(Gateway::Port::Port* port, uint64_t connection, const std::string& reason);
    // A client port's connection to its device is held (closed, and none
    // made) or released (made at once); see Port::HoldConnection. The
    // service sets the port's held state. Nothing in the base.
    virtual void HoldConnection(Gateway::Port::Port* port, bool held);
    // The longest wait of one pass for socket activity, in milliseconds.
    virtual void SetSelectTimeout(uint32_t milliseconds) = 0;
    // The port has a connected socket.
    virtual bool IsConnected(Gateway::Port::Port* port) = 0;
    // Not supported: throws std::logic_error.
    virtual void* GetIoService() = 0;
    // Takes over the watchdog that the thread kicks once per pass.
    virtual void SetWatchdog(std::unique_ptr<Gateway::System::Watchdog> watchdog) = 0;
    // Kicks the watchdog, if one was given.
    virtual void KickWatchdog() = 0;
    // Closes one socket descriptor; throws libcpp::Communication::PortError
    // ("close", the system's error text).
    virtual void CloseSocket(int descriptor) = 0;

    // A descriptor its owner reads and writes itself (a client library's
    // socket, served from a channel's step) joins the thread's poll set
    // until it is ready for the events (or fails): then its watch ends and
    // ready runs on the socket thread, outside the manager's lock (it
    // should only note the fact and wake the step). The owner watches again
    // after each serving; a later watch of the same owner replaces the
    // earlier one. Any thread may call both.
    virtual void WatchOnce(const void* owner, int descriptor, short events, std::function<void()> ready);
    virtual void Unwatch(const void* owner);

    // Expires when the service is being destroyed: a port that outlives the
    // service must not call it any more.
    std::weak_ptr<void> LifeToken() const { return m_life; }

protected:
    // Called first by the destructor of the implementation.
    void EndLife() { m_life.reset(); }

private:
    std::shared_ptr<int> m_life = std::make_shared<int>(0);
};

} // namespace Gateway::Port::Network
