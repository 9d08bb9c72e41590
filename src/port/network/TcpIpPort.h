#pragma once
#include <atomic>
#include <memory>
// The port of one TCP connection: the connection accepted on a listening
// socket (a TcpIpServerSetup) or the outgoing connection to a remote server
// (a TcpIpClientSetup). The port owns no socket: the socket manager's thread
// accepts or connects, fills the in buffer, sends the out buffer and calls
// back when the connection opens or closes. The port keeps the open flag,
// forwards close requests to the socket manager and, when a connection
// opens, may first send the device identification text of its setup.
#include <mutex>
#include <string>

#include "port/Port.h"

namespace Gateway::Port::Network {

class SocketManager;

class TcpIpPort : public Gateway::Port::Port {
public:
    // None of the pointers is owned: the socket manager belongs to the port
    // manager, the setup and the buffer pair to the factory. SetClosed is
    // connected to the closed and then to the connect-failed signal.
    TcpIpPort(SocketManager* socketManager, PortSetup* setup, IoBuffer* buffers);
    // Does not unregister: the socket manager's thread is stopped before the
    // ports are destroyed.
    ~TcpIpPort() override;

    int32_t GetType() const override;
    PortSetup* GetPortSetup() override { return m_setup; }
    const PortSetup* GetPortSetup() const override { return m_setup; }
    IoBuffer* GetIoBuffer() override { return m_buffers; }
    // A connection is established.
    bool IsOpen() override;
    // Clears the in buffer, then the out buffer.
    void ClearBuffers() override;
    // Asks the socket manager to close the connection, if there is one.
    void Close(const std::string& reason) override;
    // Asks the socket manager to close the connection if it is still the
    // port's current one.
    void CloseConnection(uint64_t connection, const std::string& reason) override;
    // Registers the port with the socket manager, which then listens or
    // connects for it.
    void Configure() override;
    // A client port asks the socket manager to close its connection and
    // make none (held) or to make it at once (released), when that changes;
    // a server port makes no connection of its own: nothing.
    void HoldConnection(bool held) override;
    // Does nothing: the socket manager's thread moves the bytes.
    void ReadWrite() override;
    // Never a step to wait for: WaitForever.
    ServiceWait GetServiceWait() override;
    // The socket manager sends what is queued.
    bool IsOutputServiced() const override { return false; }
    // Marks the port open and begins a new connection with both buffers
    // emptied; when the setup's "GprsDeviceIdentification" child has
    // inUse="1" logs "Send GPRS TDC connect ID" and, when it holds a CDATA
    // text, clears the buffers and writes that text; then emits opened.
    void PortIsOpen() override;
    // The setup's text: "<client IP mask>:<port>" or "<address>:<port>".
    void Print(std::ostream& out) const override;

    void SetOpen();
    void SetClosed();
    void SetOpenState(bool open);
    // Bytes the connection's socket holds that the socket manager's thread
    // has not read yet.
    bool IsInputOnItsWay() override;
    // The socket of the connection, set by the socket manager while the
    // connection is its (-1: none).
    void SetDescriptor(int descriptor) { m_descriptor.store(descriptor); }

private:
    void SendIdentification();

    SocketManager* m_socketManager;
    std::weak_ptr<void> m_socketManagerLife;
    PortSetup* m_setup;
    // The setup is a client's: the port makes its own connection.
    bool m_makesConnection;
    IoBuffer* m_buffers;
    bool m_open = false;
    // Read without the socket manager's lock: a pass that holds it (its
    // thread held up) is what the question is about.
    std::atomic<int> m_descriptor{-1};
    std::recursive_mutex m_openLock;
};

} // namespace Gateway::Port::Network
