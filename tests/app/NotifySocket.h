#pragma once
// The service manager's end of the notification socket, for tests: a
// datagram socket the test binds and names in NOTIFY_SOCKET, and the
// environment variables set for the time of a test.
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "StampedReceive.h"

namespace kavex::test {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Sets environment variables (a gateway started as a child takes the
// test's environment) and puts the old values back at the end.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(std::vector<std::pair<std::string, std::optional<std::string>>> values)
    {
        for (auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            m_old.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            Set(name, value);
        }
    }
    ScopedEnvironment(const std::string& name, std::optional<std::string> value)
        : ScopedEnvironment(std::vector<std::pair<std::string, std::optional<std::string>>>{{name, std::move(value)}})
    {
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment()
    {
        for (auto& [name, value] : m_old)
            Set(name, value);
    }

private:
    static void Set(const std::string& name, const std::optional<std::string>& value)
    {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> m_old;
};

struct Message {
    std::string text;
    // When the kernel queued it on the socket (not when the test read it:
    // a busy test may read several at once).
    std::chrono::system_clock::time_point at;
};

// The service manager's end: a datagram socket bound to a path, or with a
// leading '@' to that name in the abstract namespace.
class NotifySocket {
public:
    explicit NotifySocket(std::string path) : m_path(std::move(path))
    {
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        m_path.copy(address.sun_path, sizeof address.sun_path - 1);
        socklen_t length = sizeof address;
        if (Abstract()) {
            address.sun_path[0] = '\0';
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + m_path.size());
        }
        m_bound = m_fd >= 0 && !m_path.empty() && m_path.size() < sizeof address.sun_path &&
                  bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    }
    ~NotifySocket()
    {
        if (m_fd >= 0)
            close(m_fd);
        if (!Abstract())
            unlink(m_path.c_str());
    }
    bool Bound() const { return m_bound; }
    const std::string& Path() const { return m_path; }

    // The next message, when one comes within the time.
    std::optional<Message> Receive(milliseconds timeout)
    {
        pollfd entry{m_fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(timeout.count())) <= 0)
            return std::nullopt;
        char buffer[4096];
        std::optional<std::chrono::system_clock::time_point> stamp;
        const ssize_t length = ReceiveStamped(m_fd, buffer, sizeof buffer, stamp);
        if (length < 0)
            return std::nullopt;
        return Message{std::string(buffer, static_cast<std::size_t>(length)),
                       stamp.value_or(std::chrono::system_clock::now())};
    }
    // Every message until the time is up.
    std::vector<Message> ReceiveFor(milliseconds span)
    {
        std::vector<Message> all;
        const auto end = Clock::now() + span;
        for (auto now = Clock::now(); now < end; now = Clock::now())
            if (auto message = Receive(std::chrono::duration_cast<milliseconds>(end - now)))
                all.push_back(*message);
        return all;
    }
    // Messages until one that starts with the text (included), or nothing
    // when none comes in time.
    std::optional<std::vector<Message>> ReceiveUntil(const std::string& start, milliseconds timeout)
    {
        std::vector<Message> all;
        const auto end = Clock::now() + timeout;
        for (auto now = Clock::now(); now < end; now = Clock::now()) {
            auto message = Receive(std::chrono::duration_cast<milliseconds>(end - now));
            if (!message)
                break;
            all.push_back(*message);
            if (message->text.rfind(start, 0) == 0)
                return all;
        }
        return std::nullopt;
    }

private:
    bool Abstract() const { return !m_path.empty() && m_path[0] == '@'; }

    std::string m_path;
    int m_fd = -1;
    bool m_bound = false;
};

inline std::vector<Message> Only(const std::vector<Message>& messages, const std::string& text)
{
    std::vector<Message> found;
    for (const Message& message : messages)
        if (message.text == text)
            found.push_back(message);
    return found;
}

} // namespace kavex::test
