#include "web/WebConnectionGuard.h"

namespace Gateway::Web {

bool WebConnectionGuard::Admit(const std::string& address, std::vector<Handle>& closing)
{
    closing.clear();
    if (Count(address) >= m_limits.perAddress) {
        const Handle oldest = OldestWaiting(&address);
        if (oldest == nullptr)
            return false;
        StartClosing(oldest);
        closing.push_back(oldest);
        ++m_yielded;
    }
    if (m_total >= m_limits.total) {
        const Handle oldest = OldestWaiting(nullptr);
        if (oldest == nullptr)
            return false;
        StartClosing(oldest);
        closing.push_back(oldest);
        ++m_yielded;
    }
    return true;
}

void WebConnectionGuard::Opened(Handle connection, const std::string& address, int fd, Time now)
{
    auto [at, made] = m_entries.try_emplace(connection);
    if (!made && !at->second.closing) {
        // The daemon reuses a connection it closed without telling: the
        // old one is gone.
        --m_perAddress[at->second.address];
        --m_total;
    }
    Entry& entry = at->second;
    entry = Entry{address, fd, true, false, now};
    ++m_perAddress[address];
    ++m_total;
    m_waits.emplace_back(now, connection);
}

void WebConnectionGuard::Received(Handle connection)
{
    const auto at = m_entries.find(connection);
    if (at != m_entries.end())
        at->second.waiting = false;
}

void WebConnectionGuard::Answered(Handle connection, Time now)
{
    const auto at = m_entries.find(connection);
    if (at == m_entries.end() || at->second.closing)
        return;
    at->second.waiting = true;
    at->second.since = now;
    m_waits.emplace_back(now, connection);
}

void WebConnectionGuard::Closed(Handle connection)
{
    const auto at = m_entries.find(connection);
    if (at == m_entries.end())
        return;
    if (!at->second.closing) {
        const auto count = m_perAddress.find(at->second.address);
        if (count != m_perAddress.end() && --count->second == 0)
            m_perAddress.erase(count);
        --m_total;
    }
    m_entries.erase(at);
    if (m_entries.empty())
        m_waits.clear();
}

bool WebConnectionGuard::Current(const std::pair<Time, Handle>& wait) const
{
    const auto at = m_entries.find(wait.second);
    return at != m_entries.end() && at->second.waiting && !at->second.closing && at->second.since == wait.first;
}

std::vector<WebConnectionGuard::Handle> WebConnectionGuard::Overdue(Time now)
{
    std::vector<Handle> overdue;
    while (!m_waits.empty()) {
        const auto wait = m_waits.front();
        if (Current(wait)) {
            if (now - wait.first < m_limits.requestBound)
                break;
            StartClosing(wait.second);
            overdue.push_back(wait.second);
            ++m_timedOut;
        }
        m_waits.pop_front();
    }
    return overdue;
}

WebConnectionGuard::Time WebConnectionGuard::NextDue()
{
    while (!m_waits.empty() && !Current(m_waits.front()))
        m_waits.pop_front();
    if (m_waits.empty())
        return Time::max();
    return m_waits.front().first + m_limits.requestBound;
}

int WebConnectionGuard::Descriptor(Handle connection) const
{
    const auto at = m_entries.find(connection);
    return at != m_entries.end() ? at->second.fd : -1;
}

std::size_t WebConnectionGuard::Count(const std::string& address) const
{
    const auto at = m_perAddress.find(address);
    return at != m_perAddress.end() ? at->second : 0;
}

WebConnectionGuard::Handle WebConnectionGuard::OldestWaiting(const std::string* address)
{
    for (const auto& wait : m_waits)
        if (Current(wait) && (address == nullptr || m_entries.find(wait.second)->second.address == *address))
            return wait.second;
    return nullptr;
}

void WebConnectionGuard::StartClosing(Handle connection)
{
    Entry& entry = m_entries.find(connection)->second;
    entry.closing = true;
    const auto count = m_perAddress.find(entry.address);
    if (count != m_perAddress.end() && --count->second == 0)
        m_perAddress.erase(count);
    --m_total;
}

} // namespace Gateway::Web
