#include "system/watchdog/DevWatchdog.h"

#include "system/FailedToOpenFile.h"

namespace Gateway::System {

Watchdog::~Watchdog() = default;

} // namespace Gateway::System

namespace libcpp {

DevWatchdog::DevWatchdog(const char* device) : m_device(device) {}

void DevWatchdog::Kick()
{
    if (!m_out.is_open())
        m_out.open(m_device, std::ios::out | std::ios::trunc);
    if (!m_out.is_open())
        throw Gateway::FailedToOpenFile();
    m_out.put('1');
    m_out.flush();
    if (!m_out) {
        m_out.close();
        m_out.clear();
        throw WriteFailed();
    }
}

} // namespace libcpp
