#pragma once
// The far end of a TCP test: plain blocking sockets on 127.0.0.1 that play
// the client of a server port or the server of a client port, independent of
// the socket manager under test. Every wait is bounded.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "Wait.h"

namespace kavex::test {

constexpr int PeerWaitMs = DefaultWaitMs;

inline sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A port number on 127.0.0.1 that was free a moment ago (nothing listens).
inline uint16_t FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        throw std::runtime_error("no free port");
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// A port number held for a test from its choice until the object goes,
// for a server that binds a wildcard address ("::", "0.0.0.0") or more than
// 127.0.0.1. FreePort's number is free only on 127.0.0.1 and only when it
// is chosen: a socket of a program beside the test may hold it on ::1 or
// 127.0.0.2, or take it before the server binds, and the server's bind then
// fails. This one is chosen bound on every address (the IPv6 wildcard with
// IPv4 mapped, or the IPv4 wildcard where the machine has no IPv6), so no
// socket held the port on any address; the socket stays bound, never
// listening, with SO_REUSEADDR: no other program's probe or outgoing
// connection gets the port meanwhile, while a server under test, which binds
// with SO_REUSEADDR as the socket manager and the web daemon do, binds it on
// any address beside it.
class HeldPort {
public:
    HeldPort()
    {
        m_fd = Hold(AF_INET6);
        if (m_fd < 0)
            m_fd = Hold(AF_INET);
        if (m_fd < 0)
            throw std::runtime_error("no free port");
    }
    ~HeldPort() { close(m_fd); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    uint16_t Port() const { return m_port; }
    operator uint16_t() const { return m_port; }

private:
    int Hold(int family)
    {
        const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        const int one = 1, no = 0;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage address{};
        socklen_t length;
        if (family == AF_INET6) {
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
            auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
            v6.sin6_family = AF_INET6;
            v6.sin6_addr = in6addr_any;
            length = sizeof v6;
        } else {
            auto& v4 = reinterpret_cast<sockaddr_in&>(address);
            v4.sin_family = AF_INET;
            v4.sin_addr.s_addr = htonl(INADDR_ANY);
            length = sizeof v4;
        }
        // Port 0: the kernel picks a number that no socket holds on an
        // address this one covers, which is every address.
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            close(fd);
            return -1;
        }
        m_port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                          : reinterpret_cast<sockaddr_in&>(address).sin_port);
        return fd;
    }

    int m_fd = -1;
    uint16_t m_port = 0;
};

// One connected socket.
class PeerSocket {
public:
    PeerSocket() = default;
    explicit PeerSocket(int fd) : m_fd(fd) {}
    PeerSocket(PeerSocket&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    PeerSocket& operator=(PeerSocket&& other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    ~PeerSocket() { Close(); }

    // Connects to 127.0.0.1:port, trying again until a listener answers.
    // A receiveBuffer above 0 sets the socket's receive buffer first, which
    // keeps the window that the other end may fill small. A source
    // ("127.0.0.2") connects from that loopback address: another host, as
    // the listener sees it.
    static PeerSocket Connect(uint16_t port, int timeoutMs = PeerWaitMs, int receiveBuffer = 0,
                              const std::string& source = "")
    {
        PeerSocket peer;
        WaitUntil(
            [&] {
                const int fd = socket(AF_INET, SOCK_STREAM, 0);
                if (receiveBuffer > 0)
                    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
                sockaddr_in from{};
                from.sin_family = AF_INET;
                const bool bound = source.empty() || (inet_pton(AF_INET, source.c_str(), &from.sin_addr) == 1 &&
                                                      bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0);
                sockaddr_in address = Loopback(port);
                if (bound && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                    peer = PeerSocket(fd);
                    return true;
                }
                close(fd);
                return false;
            },
            timeoutMs);
        return peer;
    }
    static PeerSocket ConnectFrom(uint16_t port, const std::string& source)
    {
        return Connect(port, PeerWaitMs, 0, source);
    }

    bool IsValid() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    void Close()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

    bool Send(const std::string& bytes) const
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Up to count bytes, as many as arrive before the time is up.
    std::string Read(std::size_t count, int timeoutMs = PeerWaitMs) const
    {
        std::string bytes;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (bytes.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd watch{m_fd, POLLIN, 0};
            if (poll(&watch, 1, static_cast<int>(left.count())) <= 0)
                break;
            char chunk[4096];
            const ssize_t n = recv(m_fd, chunk, std::min(sizeof chunk, count - bytes.size()), 0);
            if (n <= 0)
                break;
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
        return bytes;
    }

    // True when the other end closed the connection (end of stream or reset)
    // before the time is up.
    bool WaitClosed(int timeoutMs = PeerWaitMs) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd watch{m_fd, POLLIN, 0};
            if (poll(&watch, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char chunk[256];
            const ssize_t n = recv(m_fd, chunk, sizeof chunk, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET))
                return true;
        }
    }

    // The descriptor of this process that is the other end of this
    // connection (the socket the code under test accepted), or -1.
    int FindOtherEnd() const
    {
        sockaddr_in mine{}, theirs{};
        socklen_t length = sizeof mine;
        if (getsockname(m_fd, reinterpret_cast<sockaddr*>(&mine), &length) != 0)
            return -1;
        length = sizeof theirs;
        if (getpeername(m_fd, reinterpret_cast<sockaddr*>(&theirs), &length) != 0)
            return -1;
        for (int fd = 0; fd < 4096; ++fd) {
            if (fd == m_fd)
                continue;
            sockaddr_in local{}, remote{};
            socklen_t l1 = sizeof local, l2 = sizeof remote;
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l1) == 0 && local.sin_family == AF_INET &&
                local.sin_port == theirs.sin_port &&
                getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &l2) == 0 &&
                remote.sin_port == mine.sin_port)
                return fd;
        }
        return -1;
    }

private:
    int m_fd = -1;
};

// A listening socket on 127.0.0.1 and a free port, for client ports.
class PeerListener {
public:
    // On a free port, or on the one given; receiveBuffer (bytes, 0: the
    // kernel's) for the clients it accepts: a small one shuts their window
    // soon.
    explicit PeerListener(uint16_t port = 0, int receiveBuffer = 0)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (receiveBuffer > 0)
            setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address = Loopback(port);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_fd, 4) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        socklen_t length = sizeof address;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~PeerListener() { close(m_fd); }
    PeerListener(const PeerListener&) = delete;
    PeerListener& operator=(const PeerListener&) = delete;

    uint16_t Port() const { return m_port; }

    // The next client, or an invalid socket when none came in time.
    PeerSocket Accept(int timeoutMs = PeerWaitMs) const
    {
        pollfd watch{m_fd, POLLIN, 0};
        if (poll(&watch, 1, timeoutMs) <= 0)
            return PeerSocket();
        return PeerSocket(accept(m_fd, nullptr, nullptr));
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

} // namespace kavex::test
