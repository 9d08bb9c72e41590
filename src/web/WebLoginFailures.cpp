/*
 * Limits the lines about failed logins by keeping, per address, the start of its minute and a
 * count not yet told. Failed does not look at an entry's age, so Due has to run first to close the
 * minutes that are over.
 */
#include "web/WebLoginFailures.h"

namespace Gateway::Web {

std::optional<std::string> WebLoginFailures::Failed(const std::string& address, int64_t now)
{
    // An address already followed keeps its own entry when the map is full; the shared entry comes
    // on top of kMaxAddresses.
    const bool room = m_addresses.size() < kMaxAddresses || m_addresses.count(address) != 0;
    const std::string& key = room ? address : std::string(kOtherAddresses);
    const auto [entry, added] = m_addresses.try_emplace(key, Address{now, 0});
    if (!added) {
        ++entry->second.counted;
        return std::nullopt;
    }
    return "Failed web login from " + key;
}

std::vector<std::string> WebLoginFailures::Due(int64_t now)
{
    std::vector<std::string> lines;
    for (auto it = m_addresses.begin(); it != m_addresses.end();) {
        Address& address = it->second;
        if (now - address.since < kIntervalSeconds) {
            ++it;
            continue;
        }
        if (address.counted == 0) {
            it = m_addresses.erase(it);
            continue;
        }
        lines.push_back("Failed web logins from " + it->first + ": " + std::to_string(address.counted) +
                        " more within a minute");
        address = Address{now, 0};
        ++it;
    }
    return lines;
}

std::optional<int64_t> WebLoginFailures::NextDue() const
{
    std::optional<int64_t> next;
    // Entries with nothing to tell set no time. Failures at 100, 110 and 130 give 160 here, when
    // Due tells of 2 more.
    for (const auto& [key, address] : m_addresses)
        if (address.counted != 0 && (!next || address.since + kIntervalSeconds < *next))
            next = address.since + kIntervalSeconds;
    return next;
}

} // namespace Gateway::Web
