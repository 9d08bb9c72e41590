#pragma once
// A multi-drop serial line (RS-485) made of pseudo-terminals: the gateway's
// serial port opens one device, each station on the line opens a device of
// its own, and a thread passes every byte the gateway sends to every
// station and every byte a station sends to the gateway, as the wires of a
// bus do. Stations answer only when addressed, so they take turns.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kavex::test::examples {

class SerialBus {
public:
    explicit SerialBus(int stations)
    {
        m_ends.resize(static_cast<std::size_t>(stations) + 1);
        for (End& end : m_ends)
            Open(end);
        m_thread = std::thread([this] { Pass(); });
    }
    ~SerialBus()
    {
        m_stop = true;
        m_thread.join();
        for (End& end : m_ends) {
            ::close(end.master);
            ::close(end.slave);
        }
    }
    SerialBus(const SerialBus&) = delete;
    SerialBus& operator=(const SerialBus&) = delete;

    // The device the gateway's port opens.
    const std::string& GatewayDevice() const { return m_ends[0].path; }
    // The device station n (from 0) opens.
    const std::string& StationDevice(int n) const { return m_ends.at(static_cast<std::size_t>(n) + 1).path; }

private:
    struct End {
        int master = -1;
        int slave = -1;  // kept open: the line lives while a side reopens
        std::string path;
    };

    static void Open(End& end)
    {
        char name[256] = {};
        if (::openpty(&end.master, &end.slave, name, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        end.path = name;
        termios raw{};
        ::tcgetattr(end.slave, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(end.slave, TCSANOW, &raw);
        ::fcntl(end.master, F_SETFL, ::fcntl(end.master, F_GETFL) | O_NONBLOCK);
    }
    static void Put(int fd, const char* bytes, std::size_t size)
    {
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = ::write(fd, bytes + done, size - done);
            if (n <= 0)
                return;  // the station does not read: the bytes are lost, as on a wire
            done += static_cast<std::size_t>(n);
        }
    }
    void Pass()
    {
        std::vector<pollfd> fds(m_ends.size());
        for (std::size_t i = 0; i < m_ends.size(); ++i)
            fds[i] = pollfd{m_ends[i].master, POLLIN, 0};
        char block[4096];
        while (!m_stop) {
            if (::poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if ((fds[i].revents & POLLIN) == 0)
                    continue;
                const ssize_t n = ::read(fds[i].fd, block, sizeof block);
                if (n <= 0)
                    continue;
                if (i == 0) {
                    for (std::size_t to = 1; to < m_ends.size(); ++to)
                        Put(m_ends[to].master, block, static_cast<std::size_t>(n));
                } else {
                    Put(m_ends[0].master, block, static_cast<std::size_t>(n));
                }
            }
        }
    }

    std::vector<End> m_ends;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace kavex::test::examples
