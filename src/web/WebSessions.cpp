#include "web/WebSessions.h"

#include <algorithm>
#include <cstring>

namespace Gateway::Web {

namespace {

template <std::size_t N>
void CopyText(std::array<char, N>& target, std::string_view text)
{
    const std::size_t n = std::min(text.size(), N - 1);
    std::memcpy(target.data(), text.data(), n);
    target[n] = '\0';
}

} // namespace

int WebSessionTable::Find(std::string_view id) const
{
    if (id.empty() || id.size() >= sizeof(WebSession::id))
        return kNone;
    for (std::size_t i = 0; i < kSlots; ++i) {
        const WebSession& session = m_slots[i];
        if (session.InUse() && session.id[id.size()] == '\0' &&
            std::memcmp(session.id.data(), id.data(), id.size()) == 0)
            return static_cast<int>(i);
    }
    return kNone;
}

int WebSessionTable::Allocate(std::string_view id, const boost::posix_time::ptime& now, bool& reused)
{
    reused = false;
    int slot = kNone;
    for (std::size_t i = 0; i < kSlots && slot == kNone; ++i)
        if (!m_slots[i].InUse())
            slot = static_cast<int>(i);
    if (slot == kNone) {
        // Every slot in use: replace the oldest pending session, else the
        // oldest authenticated one, so a flood of new requests cannot throw
        // out every signed-in user at once.
        reused = true;
        for (std::size_t i = 0; i < kSlots; ++i) {
            const WebSession& candidate = m_slots[i];
            if (slot == kNone) {
                slot = static_cast<int>(i);
                continue;
            }
            const WebSession& best = m_slots[static_cast<std::size_t>(slot)];
            const bool candidatePending = candidate.state != WebSession::Authenticated;
            const bool bestPending = best.state != WebSession::Authenticated;
            if (candidatePending != bestPending) {
                if (candidatePending)
                    slot = static_cast<int>(i);
            } else if (candidate.lastAccess < best.lastAccess) {
                slot = static_cast<int>(i);
            }
        }
    }
    WebSession& session = m_slots[static_cast<std::size_t>(slot)];
    CopyText(session.id, id);
    session.token[0] = '\0';
    session.state = WebSession::Pending;
    session.failures = 0;
    session.blocking = false;
    Touch(slot, now);
    return slot;
}

void WebSessionTable::Touch(int slot, const boost::posix_time::ptime& now)
{
    m_slots[static_cast<std::size_t>(slot)].lastAccess = now;
    if (m_oldestAccess.is_not_a_date_time() || now < m_oldestAccess)
        m_oldestAccess = now;
}

void WebSessionTable::Free(int slot)
{
    m_slots[static_cast<std::size_t>(slot)].id[0] = '\0';
}

void WebSessionTable::Renew(int slot, std::string_view id)
{
    WebSession& session = m_slots[static_cast<std::size_t>(slot)];
    CopyText(session.id, id);
    session.token[0] = '\0';
}

void WebSessionTable::SetToken(int slot, std::string_view token)
{
    CopyText(m_slots[static_cast<std::size_t>(slot)].token, token);
}

std::size_t WebSessionTable::InUseCount() const
{
    return static_cast<std::size_t>(
        std::count_if(m_slots.begin(), m_slots.end(), [](const WebSession& s) { return s.InUse(); }));
}

} // namespace Gateway::Web
