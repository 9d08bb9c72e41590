#pragma once
// A "Port" or "Interfaces" setup element holds a value that cannot be used
// (a malformed address, a port number out of range). The setup is refused as
// a whole: no port setup is made from it.
#include <stdexcept>
#include <string>

namespace Gateway::Port {

class PortSetupError : public std::runtime_error {
public:
    explicit PortSetupError(const std::string& text) : std::runtime_error(text) {}
};

// Logs the text at error level on "Gateway.Port.Setup", then throws it as a
// PortSetupError.
[[noreturn]] void RaiseSetupError(const std::string& text);

} // namespace Gateway::Port
