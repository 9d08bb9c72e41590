#pragma once
// The web server's connections as slow clients see them. A connection
// waits for its request from the moment it is opened and again after each
// answer (an idle keep-alive connection); the request (head and form body)
// must arrive whole within a bound, else the connection is closed. When a
// client address, or the server, holds as many connections as it may, a new
// client takes the place of the connection of that address (or of any, for
// the server's limit) that has waited longest for a request; only when none
// waits is it refused. So clients that open connections and send nothing,
// or a byte now and then, hold no place a correct client needs.
//
// Plain data on the time given: the web server holds its lock around every
// call, and closes (shuts down) the connections it is told to under that
// same lock, before the daemon can close their descriptors.
#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Gateway::Web {

class WebConnectionGuard {
public:
    using Time = std::chrono::steady_clock::time_point;
    using Handle = const void*;

    struct Limits {
        std::size_t perAddress;
        std::size_t total;
        std::chrono::milliseconds requestBound;
    };

    explicit WebConnectionGuard(Limits limits) : m_limits(limits) {}

    // A new client from address: whether it may have a connection. closing
    // gets the waiting connections that make room for it (taken out of the
    // counts at once; the caller closes them).
    bool Admit(const std::string& address, std::vector<Handle>& closing);
    // A connection the daemon opened (descriptor fd); it waits for its
    // request from now.
    void Opened(Handle connection, const std::string& address, int fd, Time now);
    // Its request arrived whole: it no longer waits (nor yields) until it
    // is answered.
    void Received(Handle connection);
    // Its request was answered: it waits for the next one from now.
    void Answered(Handle connection, Time now);
    // The daemon closed it.
    void Closed(Handle connection);
    // The connections that have waited longer than the bound for a request,
    // taken out of the counts (the caller closes them).
    std::vector<Handle> Overdue(Time now);
    // When the next connection becomes overdue; Time::max() while none waits.
    Time NextDue();

    // The descriptor of a connection; -1 for one not known.
    int Descriptor(Handle connection) const;
    // Connections counted (open and not being closed), of an address or of all.
    std::size_t Count(const std::string& address) const;
    std::size_t Count() const { return m_total; }
    // Connections closed for want of room, and for their wait.
    unsigned long Yielded() const { return m_yielded; }
    unsigned long TimedOut() const { return m_timedOut; }
    const Limits& GetLimits() const { return m_limits; }

private:
    struct Entry {
        std::string address;
        int fd = -1;
        bool waiting = true;
        bool closing = false;
        Time since;
    };
    // Whether a queued wait is still the entry's wait.
    bool Current(const std::pair<Time, Handle>& wait) const;
    // The connection that has waited longest, of the address (or of any,
    // when address is null); null when none waits.
    Handle OldestWaiting(const std::string* address);
    void StartClosing(Handle connection);

    Limits m_limits;
    std::unordered_map<Handle, Entry> m_entries;
    std::unordered_map<std::string, std::size_t> m_perAddress;
    std::size_t m_total = 0;
    // Waits in the order they started (each connection's since); a wait
    // that ended stays until it reaches the front.
    std::deque<std::pair<Time, Handle>> m_waits;
    unsigned long m_yielded = 0;
    unsigned long m_timedOut = 0;
};

} // namespace Gateway::Web
