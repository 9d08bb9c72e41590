/*
 * Builds the whole message at construction: "open" and "busy" give "Failed to open, because busy."
 */
#include "port/serial/PortError.h"

namespace libcpp::Communication {

PortError::PortError(const std::string& operation, const std::string& reason)
    : std::runtime_error("Failed to " + operation + ", because " + reason + ".")
{
}

} // namespace libcpp::Communication
