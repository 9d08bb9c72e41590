#pragma once
// The serial port on a Linux tty through the POSIX terminal interface. It
// asks its finder for the device path, opens the device non-blocking, sets
// the line into raw mode with the setup's baud rate, data bits, parity, stop
// bits and flow control, moves bytes between the device and its buffer pair
// in pieces of at most 2048 bytes, writes directly from the caller's thread
// when nothing is queued, drops the echo of its own transmissions when the
// setup asks for it, checks every 5000 ms that the device still has the same
// path, and writes back the line settings it found when it closes.
//
// Locks: the port lock guards the descriptor, the saved settings, the device
// path and the echo state, so the descriptor is used only under it (a
// descriptor closed by one thread and reused by another open never receives
// bytes meant for this line). The port lock is taken last: a writer holds
// the out buffer's mutex and then the port lock, and nothing takes a buffer's
// mutex while holding the port lock. So a channel that holds a buffer's
// mutex while it writes cannot deadlock with the service step, and two
// writes to the device never overlap.
#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <termios.h>

#include "port/serial/SerialPort.h"
#include "port/serial/SerialPortFinder.h"
#include "system/time/Timer.h"

namespace libcpp::Communication {

class PosixSerialPort : public SerialPort {
public:
    using Port::Write;

    // The port owns the finder; setup and buffers stay with the factory.
    PosixSerialPort(std::unique_ptr<Gateway::Port::SerialPortFinder> finder,
                    Gateway::Port::SerialPortSetup* setup, Gateway::Port::IoBuffer* buffers);
    // Closes the port (empty reason), then the finder goes.
    ~PosixSerialPort() override;

    // Finds, opens and sets up the device, then flushes it; logs "Opening
    // <setup> - <path> - Successful". Throws PortError ("get port name",
    // "open", "get old settings", "configure", "set new settings", "flush
    // i/o buffers" or the finder's own); a failure after the device was
    // opened closes it again first.
    void Configure() override;
    // Writes the saved settings back (only when they were read at this
    // open), closes the descriptor and logs "Close" or "Close, <reason>";
    // forgets the echo still expected; state Retry in every case. The reopen
    // timer is not touched.
    void Close(const std::string& reason) override;
    // Discards what the device received but nobody read and what was
    // written but not yet sent; the byte buffers stay as they are. Throws
    // PortError "flush i/o buffers", also when the port is closed.
    void ClearBuffers() override;
    // When the out buffer is empty, writes all bytes to the device at once;
    // what the device does not take, or everything when bytes are queued
    // already, is queued behind the earlier bytes for the service step. A
    // failed device write closes the port (no closed signal) and throws the
    // PortError "write" to the caller; the bytes of that call are dropped.
    void Write(const uint8_t* data, uint32_t length) override;
    // Open: input on the line, or the next supervision; output waiting: no
    // wait.
    ServiceWait GetServiceWait() override;
    // Received bytes the channel has not taken yet: in the in buffer, or
    // held by the device, not yet read by the service step.
    bool IsInputWaiting();
    // Held by the device, or read and not yet pushed into the in buffer.
    bool IsInputOnItsWay() override;

    // The finder, still owned by the port.
    Gateway::Port::SerialPortFinder* GetPortFinder() { return m_finder.get(); }
    // The path the port opened last.
    std::string GetDevicePath() const;
    // Milliseconds until the next supervision of the device's location is
    // due (whole milliseconds plus one; 0 when due): for an owner that
    // services the port itself and sleeps between its steps.
    int32_t GetSupervisionDueMs() { return m_supervisionTimer.GetRemaining(); }
    // GetDroppedCount: received bytes lost so far because the receive ring
    // was full (its oldest bytes overwritten). Each burst of losses is logged
    // once, when a service step loses nothing again.

protected:
    // Supervision, one read and one write of at most 2048 bytes each. Bytes
    // read are pushed into the in buffer (minus the echo still expected),
    // then dataReceived is emitted, also when all of them were echo.
    void ReadWriteImpl() override;
    // Called at the start of every read and write step; throws PortError
    // "read/write", "device location has changed" when the finder, asked at
    // most once per 5000 ms, answers another path than the one opened.
    virtual void Supervise();

    // 5000 ms, started at construction.
    libcpp::Timer& GetSupervisionTimer() { return m_supervisionTimer; }

private:
    // Writes to the open descriptor; answers the bytes written (0 when the
    // device takes nothing now); throws PortError "write". Port lock held.
    uint32_t WriteToDevice(const uint8_t* data, uint32_t length);
    // Sends up to 2048 queued bytes from the out buffer.
    void WriteQueued();

    int m_descriptor = -1;
    libcpp::Timer m_supervisionTimer;
    mutable std::recursive_mutex m_portLock;
    std::unique_ptr<Gateway::Port::SerialPortFinder> m_finder;
    termios m_savedSettings{};
    // The saved settings were read at the current open, so Close may write
    // them back.
    bool m_haveSavedSettings = false;
    std::string m_devicePath;
    // Copied from the setup at each open.
    bool m_suppressEcho = false;
    // Bytes written to the device whose echo has not come back yet; starts
    // at 0 at every open and close, so echo lost with a failed line does not
    // swallow the peer's first bytes after the reopen.
    uint32_t m_echoCount = 0;
    // Bytes the service step read and has not yet put into the in buffer.
    std::atomic<bool> m_inFlight{false};
};

} // namespace libcpp::Communication
