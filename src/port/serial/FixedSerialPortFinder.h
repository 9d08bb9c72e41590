#pragma once
#include <string>

#include "port/serial/SerialPortFinder.h"

namespace Gateway::Port {

// A fixed device path, returned as given.
class FixedSerialPortFinder : public SerialPortFinder {
public:
    explicit FixedSerialPortFinder(const std::string& path);
    std::string Find() override;
    std::string Find() const override;

private:
    std::string m_path;
};

} // namespace Gateway::Port
