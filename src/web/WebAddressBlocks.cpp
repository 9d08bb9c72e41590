#include "web/WebAddressBlocks.h"

#include <algorithm>
#include <optional>

#include <log4cxx/logger.h>

#include "system/grants/KeptAddresses.h"

namespace Gateway::Web {

WebAddressBlocks::Outcome WebAddressBlocks::Block(const std::string& address, const void* ownPort,
                                                  const log4cxx::LoggerPtr& logger)
{
    if (!address.empty()) {
        if (const std::optional<std::string> reason = Gateway::System::KeptAddressReason(address, ownPort)) {
            bool first = false;
            {
                std::lock_guard<std::mutex> hold(m_mutex);
                if (std::find(m_keptWarned.begin(), m_keptWarned.end(), address) == m_keptWarned.end()) {
                    m_keptWarned.push_back(address);
                    first = true;
                }
            }
            const std::string line =
                "Authentication failed more that 3 times from " + address + ", not blocked: " + *reason;
            if (first)
                LOG4CXX_WARN(logger, line);
            else
                LOG4CXX_DEBUG(logger, line);
            return Outcome::Kept;
        }
    }
    LOG4CXX_INFO(logger, "Authentication failed more that 3 times, block " << address);
    if (address.empty())
        return Outcome::NoAddress;
    const std::optional<int> status = Gateway::System::BlockInPacketFilter(address);
    if (!status)
        return Outcome::NotGranted;
    if (*status != 0) {
        LOG4CXX_ERROR(logger, "Failed to block " << address << " (status " << *status << ")");
        return Outcome::Refused;
    }
    std::lock_guard<std::mutex> hold(m_mutex);
    ++m_blocked;
    return Outcome::Blocked;
}

int WebAddressBlocks::Count() const
{
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_blocked;
}

} // namespace Gateway::Web
