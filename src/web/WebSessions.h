#pragma once
// The web server's sessions: 200 fixed slots, each found again by the
// identifier that the browser returns as the opaque value of its digest
// credentials or as its "SESSION_ID" cookie. The table is plain data: the
// web server holds its lock around every call.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/date_time/posix_time/ptime.hpp>

namespace Gateway::Web {

struct WebSession {
    enum State { NeverUsed = 0, Pending = 1, Authenticated = 2 };

    // 32 upper-case hexadecimal digits; empty while the slot is free.
    std::array<char, 33> id{};
    // The newest form token handed to the session (at most 16 characters).
    std::array<char, 17> token{};
    int state = NeverUsed;
    boost::posix_time::ptime lastAccess;
    int failures = 0;
    // Its client's address is being blocked: a failure meanwhile blocks
    // nothing more.
    bool blocking = false;

    bool InUse() const { return id[0] != '\0'; }
    std::string_view Id() const { return id.data(); }
    std::string_view Token() const { return token.data(); }
};

class WebSessionTable {
public:
    static constexpr std::size_t kSlots = 200;
    static constexpr int kNone = -1;

    // The slot in use whose id equals the text; kNone when none does (also
    // for an empty text).
    int Find(std::string_view id) const;
    // Takes the first free slot for a new session with that id (state
    // pending, no token, no failures, last access now). When every slot is
    // in use, the least recently used session is replaced, a pending one
    // before an authenticated one, and reused is set.
    int Allocate(std::string_view id, const boost::posix_time::ptime& now, bool& reused);
    void Free(int slot);
    // The session at slot goes on under a new id (at a login); its form
    // token is dropped.
    void Renew(int slot, std::string_view id);
    void SetToken(int slot, std::string_view token);
    // The session at slot was used now: its last access. Every write of a
    // last access goes through here or Allocate.
    void Touch(int slot, const boost::posix_time::ptime& now);
    // Some slot may be in use (false only when none is).
    bool MayHaveSessions() const { return !m_oldestAccess.is_not_a_date_time(); }
    // The first time at which Expire with that limit may free a session:
    // the oldest last access plus limitSeconds and one second (a session
    // goes once it has been idle for more than limitSeconds whole seconds).
    // Not a date time while no slot is in use. Before it, Expire frees
    // nothing and does not walk the slots.
    boost::posix_time::ptime NextExpiry(long limitSeconds) const
    {
        if (!MayHaveSessions())
            return boost::posix_time::ptime();
        return m_oldestAccess + boost::posix_time::time_duration(0, 0, limitSeconds + 1);
    }
    WebSession& operator[](int slot) { return m_slots[static_cast<std::size_t>(slot)]; }
    const WebSession& operator[](int slot) const { return m_slots[static_cast<std::size_t>(slot)]; }
    std::size_t InUseCount() const;

    // Frees every session idle for more than limitSeconds, calling
    // expired(id) before each is freed. The web server asks on every step:
    // the slots are walked only when the oldest last access may be that old.
    template <class Expired>
    void Expire(const boost::posix_time::ptime& now, long limitSeconds, Expired expired)
    {
        if (!MayHaveSessions())
            return;
        // No last access lies before the oldest, so no session has been idle
        // longer than it (unless the clock went back past it).
        if (now >= m_oldestAccess && (now - m_oldestAccess).total_seconds() <= limitSeconds)
            return;
        boost::posix_time::ptime oldest;
        for (WebSession& session : m_slots) {
            if (!session.InUse())
                continue;
            if ((now - session.lastAccess).total_seconds() > limitSeconds) {
                expired(session.Id());
                session.id[0] = '\0';
            } else if (oldest.is_not_a_date_time() || session.lastAccess < oldest) {
                oldest = session.lastAccess;
            }
        }
        m_oldestAccess = oldest;
    }

private:
    std::array<WebSession, kSlots> m_slots;
    // At or before every last access of a slot in use; not a date time
    // while no slot is in use.
    boost::posix_time::ptime m_oldestAccess;
};

} // namespace Gateway::Web
