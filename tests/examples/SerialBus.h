#pragma once
// A multi-drop serial line (RS-485) made of pseudo-terminals: the gateway's
// serial port opens one device, each station on the line opens a device of
// its own, and a thread passes every byte the gateway sends to every
// station and every byte a station sends to the gateway, as the wires of a
// bus do. Stations answer only when addressed, so they take turns.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PtyPair.h"

namespace kavex::test::examples {

class SerialBus {
public:
    explicit SerialBus(int stations)
    {
        for (int i = 0; i <= stations; ++i)
            m_ends.push_back(std::make_unique<PtyPair>());
        m_thread = std::thread([this] { Pass(); });
    }
    ~SerialBus()
    {
        m_stop = true;
        m_thread.join();
    }
    SerialBus(const SerialBus&) = delete;
    SerialBus& operator=(const SerialBus&) = delete;

    // The device the gateway's port opens.
    const std::string& GatewayDevice() const { return m_ends[0]->SlavePath(); }
    // The device station n (from 0) opens.
    const std::string& StationDevice(int n) const { return m_ends.at(static_cast<std::size_t>(n) + 1)->SlavePath(); }

    // Before a station's device is opened again (a peer restarted on the
    // line): its settings back to raw (see PtyPair::ResetSettings).
    void ResetStation(int n) { m_ends.at(static_cast<std::size_t>(n) + 1)->ResetSettings(); }

    // While set, the line is cut: what either side sends is lost.
    std::atomic<bool> cut{false};

    // Every byte the gateway has sent on the line so far.
    std::string FromGateway() const
    {
        std::lock_guard<std::mutex> lock(m_sentLock);
        return m_sent;
    }

private:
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
        std::vector<pollfd> fds;
        for (const auto& end : m_ends)
            fds.push_back(pollfd{end->Master(), POLLIN, 0});
        char block[4096];
        while (!m_stop) {
            if (::poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if ((fds[i].revents & POLLIN) == 0)
                    continue;
                const ssize_t n = ::read(fds[i].fd, block, sizeof block);
                if (n <= 0 || cut)
                    continue;
                if (i == 0) {
                    {
                        std::lock_guard<std::mutex> lock(m_sentLock);
                        m_sent.append(block, static_cast<std::size_t>(n));
                    }
                    for (std::size_t to = 1; to < fds.size(); ++to)
                        Put(fds[to].fd, block, static_cast<std::size_t>(n));
                } else {
                    Put(fds[0].fd, block, static_cast<std::size_t>(n));
                }
            }
        }
    }

    std::vector<std::unique_ptr<PtyPair>> m_ends;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_sentLock;
    std::string m_sent;
    std::thread m_thread;
};

} // namespace kavex::test::examples
