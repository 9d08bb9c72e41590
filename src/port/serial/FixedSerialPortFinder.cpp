/*
 * Answers every search with the path stored at construction, without checking that such a device
 * exists.
 */
#include "port/serial/FixedSerialPortFinder.h"

namespace Gateway::Port {

FixedSerialPortFinder::FixedSerialPortFinder(const std::string& path)
    : m_path(path)
{
}

std::string FixedSerialPortFinder::Find() { return m_path; }

std::string FixedSerialPortFinder::Find() const { return m_path; }

} // namespace Gateway::Port
