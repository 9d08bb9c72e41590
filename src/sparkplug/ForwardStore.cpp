/*
 * A queue that fills at the back and empties at the front, where m_sent splits published changes
 * from unsent ones.
 */
#include "sparkplug/ForwardStore.h"

#include <algorithm>

namespace Gateway::Sparkplug {

ForwardStore::ForwardStore(uint64_t capacity) : m_capacity(capacity == 0 ? 1 : capacity) {}

void ForwardStore::Append(const StoredChange& change)
{
    if (m_changes.size() >= m_capacity) {
        const StoredChange oldest = m_changes.front();
        m_changes.pop_front();
        // Positions shift by one: with 3 kept and 2 sent, m_sent becomes 1 and still points at the
        // same unsent change.
        if (m_sent > 0)
            --m_sent;
        ++m_dropped;
        if (m_leaving)
            m_leaving(oldest, true);
    }
    m_changes.push_back(change);
}

std::size_t ForwardStore::TakeUnsent(std::size_t max, std::vector<StoredChange>& out)
{
    const std::size_t n = std::min<std::size_t>(max, m_changes.size() - m_sent);
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(m_changes[m_sent + i]);
    m_sent += n;
    return n;
}

void ForwardStore::Confirm(uint64_t count)
{
    count = std::min<uint64_t>(count, m_sent);
    for (uint64_t i = 0; i < count; ++i) {
        // Copied because pop_front destroys it, and m_leaving runs only once the queue and m_sent
        // agree again.
        const StoredChange change = m_changes.front();
        m_changes.pop_front();
        --m_sent;
        if (m_leaving)
            m_leaving(change, false);
    }
}

} // namespace Gateway::Sparkplug
