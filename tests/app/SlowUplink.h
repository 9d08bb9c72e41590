#pragma once
// A centre behind a slow uplink: a relay on 127.0.0.1 that passes what the
// gateway sends to its client at once, and what the client sends to the
// gateway only after a delay (a centre whose acknowledgements cross a slow
// line). One connection at a time: a new client ends the one before; the
// gateway's end of a connection ends the client's, and the client's end
// reaches the gateway once what it sent before has.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

#include "port/network/LoopbackPeer.h"

namespace kavex::test {

class SlowUplink {
public:
    SlowUplink(uint16_t gatewayPort, int delayMs) : m_gatewayPort(gatewayPort), m_delay(delayMs)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = Loopback(0);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(m_listener, 4) == 0 &&
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~SlowUplink()
    {
        m_stop = true;
        m_thread.join();
        EndConnection();
        ::close(m_listener);
    }
    SlowUplink(const SlowUplink&) = delete;
    SlowUplink& operator=(const SlowUplink&) = delete;

    // Where the client connects.
    uint16_t Port() const { return m_port; }

private:
    using Clock = std::chrono::steady_clock;
    struct Held {
        Clock::time_point due;
        std::vector<uint8_t> bytes;
    };

    static bool WriteAll(int fd, const uint8_t* bytes, std::size_t n)
    {
        while (n > 0) {
            const ssize_t written = ::send(fd, bytes, n, MSG_NOSIGNAL);
            if (written <= 0)
                return false;
            bytes += written;
            n -= static_cast<std::size_t>(written);
        }
        return true;
    }
    void EndConnection()
    {
        for (int* fd : {&m_client, &m_gateway})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        m_held.clear();
        m_clientEnded = false;
    }
    void Run()
    {
        uint8_t buffer[4096];
        while (!m_stop) {
            // What is due goes to the gateway; the client's end follows what
            // it sent before.
            const auto now = Clock::now();
            while (!m_held.empty() && m_held.front().due <= now) {
                if (!WriteAll(m_gateway, m_held.front().bytes.data(), m_held.front().bytes.size()))
                    EndConnection();
                else
                    m_held.pop_front();
            }
            if (m_clientEnded && m_held.empty())
                EndConnection();
            pollfd fds[3] = {{m_listener, POLLIN, 0}, {m_client, POLLIN, 0}, {m_gateway, POLLIN, 0}};
            if (m_clientEnded)
                fds[1].fd = -1;
            int waitMs = 5;
            if (!m_held.empty())
                waitMs = static_cast<int>(std::max<long long>(
                    0, std::min<long long>(waitMs, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       m_held.front().due - now)
                                                       .count())));
            if (::poll(fds, 3, waitMs) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                const int client = ::accept(m_listener, nullptr, nullptr);
                EndConnection();
                const int gateway = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in address = Loopback(m_gatewayPort);
                if (::connect(gateway, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                    m_client = client;
                    m_gateway = gateway;
                } else {
                    ::close(gateway);
                    ::close(client);
                }
                continue;
            }
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(m_client, buffer, sizeof buffer, 0);
                if (n <= 0)
                    m_clientEnded = true;
                else
                    m_held.push_back(Held{Clock::now() + m_delay, std::vector<uint8_t>(buffer, buffer + n)});
            }
            if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(m_gateway, buffer, sizeof buffer, 0);
                if (n <= 0 || !WriteAll(m_client, buffer, static_cast<std::size_t>(n)))
                    EndConnection();
            }
        }
    }

    const uint16_t m_gatewayPort;
    const std::chrono::milliseconds m_delay;
    int m_listener = -1;
    uint16_t m_port = 0;
    int m_client = -1;
    int m_gateway = -1;
    bool m_clientEnded = false;
    std::deque<Held> m_held;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace kavex::test
