#pragma once
// The serial port on the board's USB device-side serial line, through which a
// PC connected by USB talks to the gateway. It works like the POSIX serial
// port with two differences: every open queues one zero byte for sending,
// and instead of watching the device path it reopens the device when
// neither direction has had data for 5000 ms.
#include <memory>

#include "port/serial/PosixSerialPort.h"

namespace libcpp::Communication {

class LinuxGadgetSerialPort : public PosixSerialPort {
public:
    // Same arguments and ownership as the POSIX serial port; logs
    // "LinuxGadgetSerialPort()" at debug level.
    LinuxGadgetSerialPort(std::unique_ptr<Gateway::Port::SerialPortFinder> finder,
                          Gateway::Port::SerialPortSetup* setup, Gateway::Port::IoBuffer* buffers);
    ~LinuxGadgetSerialPort() override;

    // The POSIX open, then one byte 0x00 queued for the next step to send.
    void Configure() override;

protected:
    // Bytes waiting in the in or the out buffer at the start of a step
    // restart the 5000 ms quiet-line timer; once it has run out, throws
    // PortError "read/write", "no data detected", which closes the port and
    // reopens it after the back-off delay.
    void Supervise() override;
};

} // namespace libcpp::Communication
