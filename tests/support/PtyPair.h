#pragma once
// A pseudo-terminal pair standing in for a serial line: the port under test
// opens the slave path, the test plays the device on the master side. The
// slave stays open on the test's side as well, so the pair lives until the
// test closes the master or the object goes.
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace kavex::test {

class PtyPair {
public:
    PtyPair()
    {
        char name[256] = {};
        if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        m_slavePath = name;
        // Raw on the test's side too: the bytes pass unchanged and nothing
        // is echoed back by the line discipline.
        termios raw{};
        ::tcgetattr(m_slave, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(m_slave, TCSANOW, &raw);
        ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    }
    ~PtyPair()
    {
        CloseMaster();
        if (m_slave >= 0)
            ::close(m_slave);
    }
    // The line's settings back to raw, as the pair starts. A peer that
    // opens the slave path after another one closed it needs this first: the
    // pty keeps the settings the last peer left, and from those it refuses
    // (EINVAL) the 8E1 settings a serial peer such as lib60870-C's sets on
    // opening, so the second peer would never have its port. A serial port
    // has no such quirk.
    void ResetSettings()
    {
        termios raw{};
        ::tcgetattr(m_slave, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(m_slave, TCSANOW, &raw);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& SlavePath() const { return m_slavePath; }
    // The test's own descriptor of the slave side, for reading its settings.
    int Slave() const { return m_slave; }
    // The device's side (non-blocking), for a test that waits on several lines.
    int Master() const { return m_master; }

    // The device sends bytes to the port.
    void Send(const std::string& bytes)
    {
        if (::write(m_master, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("pty write failed");
    }
    // What the port has sent so far, waiting up to timeoutMs for at least
    // want bytes.
    std::string Receive(std::size_t want, int timeoutMs = 2000)
    {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got.size() < want && std::chrono::steady_clock::now() < end) {
            pollfd ready{m_master, POLLIN, 0};
            if (::poll(&ready, 1, 10) <= 0)
                continue;
            char chunk[4096];
            const ssize_t n = ::read(m_master, chunk, sizeof chunk);
            if (n > 0)
                got.append(chunk, static_cast<std::size_t>(n));
        }
        return got;
    }
    // Everything the port has sent by now, without waiting.
    std::string Drain() { return Receive(~std::size_t{0}, 50); }
    // The device goes away: the slave side hangs up.
    void CloseMaster()
    {
        if (m_master >= 0)
            ::close(m_master);
        m_master = -1;
    }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_slavePath;
};

} // namespace kavex::test
