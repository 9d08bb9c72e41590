#pragma once
#include <string>

#include "port/serial/SerialPortFinder.h"

// The tty that a USB device currently provides: the first entry named
// "tty..." of the device's directory, as a device below "/dev/".
class VoipacSerialPortFinder : public Gateway::Port::SerialPortFinder {
public:
    explicit VoipacSerialPortFinder(const std::string& directory);
    // "/dev/" (resolved below "path.root") followed by the first entry of the
    // directory, in directory order, whose name begins with "tty". Throws
    // libcpp::Communication::PortError "find serial port( <directory> )",
    // "device doesn't exist" when the directory cannot be read or has none.
    std::string Find() override;
    std::string Find() const override;
    const std::string& GetPath() const;

private:
    std::string m_directory;
};
