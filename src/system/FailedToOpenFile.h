#pragma once
// Thrown where a file or device that the program needs cannot be opened.
#include <stdexcept>

namespace Gateway {

class FailedToOpenFile : public std::runtime_error {
public:
    FailedToOpenFile() : std::runtime_error("Failed to open file") {}
};

} // namespace Gateway
