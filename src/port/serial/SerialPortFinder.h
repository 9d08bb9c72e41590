#pragma once
// Source of a serial port's device path. The port asks its finder every time
// it opens (and, on a POSIX tty, periodically while open), so a device whose
// name the kernel chooses at plug-in time is found again after it moves.
#include <string>

namespace Gateway::Port {

class SerialPortFinder {
public:
    virtual ~SerialPortFinder() = default;
    // The device path to open. Both forms behave alike in every kind.
    virtual std::string Find() = 0;
    virtual std::string Find() const = 0;
};

} // namespace Gateway::Port
