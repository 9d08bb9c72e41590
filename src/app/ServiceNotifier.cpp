#include "app/ServiceNotifier.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <optional>

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace Gateway::App {

namespace {

// A whole decimal number without sign, space or anything after it.
std::optional<uint64_t> Decimal(const char* text)
{
    if (text == nullptr || *text == '\0')
        return std::nullopt;
    uint64_t value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return std::nullopt;
        const unsigned digit = static_cast<unsigned>(*c - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The manager watches this process when WATCHDOG_USEC holds its interval
// (a positive number of microseconds, not the "infinity" of all ones) and
// WATCHDOG_PID, if set, names this process: a child that inherited the
// variables is not watched.
std::chrono::microseconds WatchdogFromEnvironment()
{
    const std::optional<uint64_t> usec = Decimal(std::getenv("WATCHDOG_USEC"));
    if (!usec || *usec == 0 || *usec == std::numeric_limits<uint64_t>::max() ||
        *usec > static_cast<uint64_t>(std::numeric_limits<std::chrono::microseconds::rep>::max()))
        return std::chrono::microseconds(0);
    if (const char* pid = std::getenv("WATCHDOG_PID")) {
        const std::optional<uint64_t> watched = Decimal(pid);
        if (!watched || *watched != static_cast<uint64_t>(::getpid()))
            return std::chrono::microseconds(0);
    }
    return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(*usec));
}

} // namespace

ServiceNotifier::ServiceNotifier()
{
    const char* socket = std::getenv("NOTIFY_SOCKET");
    m_enabled = socket != nullptr && *socket != '\0';
    if (!m_enabled)
        return;
    m_socketName = socket;
    m_watchdogInterval = WatchdogFromEnvironment();
    m_sender = std::thread([this] { Run(); });
}

ServiceNotifier::~ServiceNotifier()
{
    if (!m_sender.joinable())
        return;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_end = true;
    }
    m_wake.notify_all();
    m_sender.join();
    if (m_fd >= 0)
        ::close(m_fd);
}

void ServiceNotifier::Ready(const std::string& status)
{
    if (!m_enabled)
        return;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_ready || m_stopping)
            return;
        m_ready = true;
        m_status = status;
        m_pending.push_back("READY=1\nSTATUS=" + status);
    }
    m_wake.notify_all();
}

void ServiceNotifier::Status(const std::string& status)
{
    if (!m_enabled)
        return;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Before READY=1 the status goes with it; after STOPPING=1 it
        // would say the gateway serves what it is giving up.
        if (!m_ready || m_stopping || status == m_status)
            return;
        m_status = status;
        m_pending.push_back("STATUS=" + status);
    }
    m_wake.notify_all();
}

void ServiceNotifier::Stopping()
{
    if (!m_enabled)
        return;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_stopping)
            return;
        m_stopping = true;
        m_pending.push_back("STOPPING=1");
    }
    m_wake.notify_all();
}

int ServiceNotifier::SendDatagram(const std::string& message)
{
    // NOTIFY_SOCKET names an AF_UNIX datagram socket: a path, or with a
    // leading '@' a name in the abstract namespace (where the '@' stands
    // for the NUL byte that starts the name).
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (m_socketName[0] != '/' && m_socketName[0] != '@')
        return EAFNOSUPPORT;
    if (m_socketName.size() >= sizeof address.sun_path)
        return EINVAL;
    m_socketName.copy(address.sun_path, m_socketName.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + m_socketName.size());
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0';
    else
        ++length;  // a path's address counts its terminating NUL
    if (m_fd < 0) {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return errno;
    }
    iovec data{const_cast<char*>(message.data()), message.size()};
    msghdr header{};
    header.msg_name = &address;
    header.msg_namelen = length;
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    if (::sendmsg(m_fd, &header, MSG_NOSIGNAL) < 0)
        return errno;
    return 0;
}

void ServiceNotifier::Send(const std::string& message)
{
    const int error = SendDatagram(message);
    if (error != 0 && !m_sendFailed) {
        m_sendFailed = true;
        std::cerr << "Failed to notify the service manager: " << std::strerror(error) << std::endl;
    }
}

void ServiceNotifier::Run()
{
    using Clock = std::chrono::steady_clock;
    const auto half = m_watchdogInterval / 2;
    const bool watched = half.count() > 0;
    auto next = Clock::now() + half;
    // When WATCHDOG=1 was last sent (or the sender began), and whether the
    // stall since then has been said.
    auto fed = Clock::now();
    bool stallSaid = false;
    std::vector<std::string> messages;
    for (;;) {
        bool end = false;
        bool stopping = false;
        {
            std::unique_lock<std::mutex> hold(m_lock);
            const auto woken = [this] { return m_end || !m_pending.empty(); };
            // After STOPPING=1 only queued messages and the end wake it.
            if (watched && !m_stopping)
                m_wake.wait_until(hold, next, woken);
            else
                m_wake.wait(hold, woken);
            messages.swap(m_pending);
            end = m_end;
            stopping = m_stopping;
        }
        for (const std::string& message : messages)
            Send(message);
        messages.clear();
        if (end)
            return;
        const auto now = Clock::now();
        if (watched && !stopping && now >= next) {
            // Only loops that all turned since the last message feed the
            // manager's watchdog. A loop that is late (a busy machine) is
            // looked at again soon rather than half an interval later, so
            // only a loop that stays stuck lets the manager's interval pass.
            std::string stalled;
            if (Gateway::System::Heartbeats::AllTurned(&stalled)) {
                Gateway::System::Heartbeats::Fed();
                Send("WATCHDOG=1");
                fed = now;
                stallSaid = false;
                next = now + half;
            } else {
                // A stall that has lasted three quarters of the interval is
                // about to get the service killed: the loop is named once,
                // on standard error with the journal's error priority (the
                // log itself may be what holds the loop).
                if (!stallSaid && now - fed >= m_watchdogInterval * 3 / 4) {
                    std::cerr << "<3>The watchdog is not fed: loop " << stalled
                              << " has not turned since the last notification" << std::endl;
                    stallSaid = true;
                }
                next = now + half / 10;
            }
        }
    }
}

} // namespace Gateway::App
