#pragma once
// Device and socket failures of the port layer. The loop that serves a port
// catches it, logs it and closes or retries the port.
#include <stdexcept>
#include <string>

namespace libcpp::Communication {

class PortError : public std::runtime_error {
public:
    // what(): "Failed to <operation>, because <reason>."
    PortError(const std::string& operation, const std::string& reason);
};

} // namespace libcpp::Communication
