#pragma once
// The hardware watchdog device: each kick writes the character "1" to it. The
// device is opened (for writing, truncated) at the first kick and stays open
// until the object is destroyed.
#include <fstream>
#include <stdexcept>
#include <string>

#include "system/watchdog/Watchdog.h"

namespace libcpp {

class DevWatchdog : public Gateway::System::Watchdog {
public:
    // A kick whose write to the device failed: the device was not kicked.
    class WriteFailed : public std::runtime_error {
    public:
        WriteFailed() : std::runtime_error("Failed to write watchdog file") {}
    };

    // Keeps the path; the device stays closed until the first kick.
    explicit DevWatchdog(const char* device);

    // Opens the device if it is not open and writes "1". Throws
    // Gateway::FailedToOpenFile when the device cannot be opened, and
    // WriteFailed when the write fails; the device is then closed, so the next
    // kick opens it again.
    void Kick() override;
    // The device reports nothing back.
    bool IsOk() const override { return true; }

private:
    std::string m_device;
    std::ofstream m_out;
};

} // namespace libcpp
