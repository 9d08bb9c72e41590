#pragma once
// Base of the serial port kinds: the open, retry and back-off cycle that
// every serial line goes through. A port starts closed and opens itself at
// its first service step; after a port-layer error it closes itself and
// reopens after a delay that doubles from 1000 ms up to 60000 ms and falls
// back to 500 ms at each successful open. The device work (opening the tty,
// line settings, reading and writing) belongs to the subclasses.
#include <cstdint>
#include <string>

#include "port/ConnectionState.h"
#include "port/Port.h"
#include "system/time/Timer.h"

namespace Gateway::Port {
class SerialPortSetup;
}

namespace libcpp::Communication {

class SerialPort : public Gateway::Port::Port {
public:
    // Neither pointer is owned: the factory keeps the setup and the pair.
    SerialPort(Gateway::Port::SerialPortSetup* setup, Gateway::Port::IoBuffer* buffers);
    ~SerialPort() override;

    // TypeCode::SerialPort, for every serial kind.
    int32_t GetType() const override;
    Gateway::Port::PortSetup* GetPortSetup() override;
    const Gateway::Port::PortSetup* GetPortSetup() const override;
    Gateway::Port::IoBuffer* GetIoBuffer() override { return m_buffers; }
    // The connection state is Connected; never waits for a service step.
    bool IsOpen() override;

    // The service step, called over and over by whoever serves the port
    // (the port I/O thread, or the protocol that owns a port made in
    // non-automatic mode). Connected: one read and write step. Retry: once
    // the reopen delay has passed, Configure (open the device), Connected,
    // the opened signal, then the first read and write step. A PortError of
    // these closes the port with the error's text as the reason, sets
    // Retry, emits closed when the line was open, doubles the reopen delay
    // (at most 60000 ms), starts the reopen timer, and is thrown on to the
    // caller. Other exceptions pass through untouched.
    void ReadWrite() override;

    // Retry: until the reopen delay has passed; Disconnected: for ever.
    ServiceWait GetServiceWait() override;

    // "SerialPort " and the setup's port number.
    void Print(std::ostream& out) const override;

    const Gateway::Port::ConnectionState& GetConnectionState() const { return m_state; }

protected:
    // One read and write step on an open line; throws PortError.
    virtual void ReadWriteImpl() = 0;

    Gateway::Port::SerialPortSetup* GetSerialSetup() const { return m_setup; }
    Gateway::Port::ConnectionState& GetConnectionState() { return m_state; }

private:
    static constexpr uint32_t FirstReopenDelayMs = 500;
    static constexpr uint32_t LongestReopenDelayMs = 60000;

    Gateway::Port::ConnectionState m_state;
    // Stopped, which reads as expired: a new port opens at its first step.
    libcpp::Timer m_reopenTimer;
    // Touched only by the service step.
    uint32_t m_reopenDelay = FirstReopenDelayMs;
    Gateway::Port::IoBuffer* m_buffers;
    Gateway::Port::SerialPortSetup* m_setup;
};

} // namespace libcpp::Communication
