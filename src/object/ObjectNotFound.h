#pragma once
// Raised where a process object is looked up by index or address and there is
// none (for example "Object not found").
#include <stdexcept>
#include <string>

namespace Gateway::Database {

class ObjectNotFound : public std::runtime_error {
public:
    explicit ObjectNotFound(const std::string& text) : std::runtime_error(text) {}
};

} // namespace Gateway::Database
