#pragma once
// What the pair's tests over real sockets share: a free port on 127.0.0.1,
// a wait for a condition, a witness, and the settings of two sides on
// 127.0.0.1 with wide timers (a loaded machine never makes a path look
// silent), or with a witness and the station path.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "pair/PairAuth.h"
#include "pair/PairFrame.h"
#include "pair/PairSettings.h"

namespace kavex::test::pair {

inline uint16_t FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A port held for a test from its choice until the test ends: bound on the
// wildcard address with SO_REUSEADDR and never listening, so the services
// under test (which listen with SO_REUSEADDR on 127.0.0.x) can take it, while
// no connection or listener of another program running beside gets it
// between the choice and the listen (FreePort's number is free only for the
// moment it is chosen).
class ReservedPort {
public:
    ReservedPort()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t size = sizeof a;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &size) == 0)
            m_port = ntohs(a.sin_port);
    }
    ~ReservedPort() { ::close(m_fd); }
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;
    uint16_t Port() const { return m_port; }
    operator uint16_t() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

template <class F>
bool WaitFor(F condition, int seconds = 30)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// The pair key of the tests' pairs, and its file (its owner's alone).
inline const std::string& Key()
{
    static const std::string key = "0123456789abcdef0123456789abcdef-test-pair-key";
    return key;
}

inline const std::string& KeyFile()
{
    static const kavex::test::TempDir folder;
    static const std::string path = [] {
        const std::string file = folder.Write("pair.key", Key() + "\n");
        ::chmod(file.c_str(), 0600);
        return file;
    }();
    return path;
}

inline Gateway::Pair::PairSettings Settings(Gateway::Pair::Side side, uint16_t portA, uint16_t portB)
{
    Gateway::Pair::PairSettings s;
    s.keyFile = KeyFile();
    s.side = side;
    s.link = {"127.0.0.1", "127.0.0.1"};
    s.port = {portA, portB};
    s.heartbeatMs = 50;
    s.deadMs = 5000;
    s.guardMs = 2000;
    return s;
}

// A witness on 127.0.0.1 that takes every probe and closes it.
class Witness {
public:
    explicit Witness(uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd, 16) != 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        m_thread = std::thread([this] {
            while (!m_done) {
                pollfd p{m_fd, POLLIN, 0};
                if (::poll(&p, 1, 10) > 0) {
                    const int fd = ::accept(m_fd, nullptr, nullptr);
                    if (fd >= 0)
                        ::close(fd);
                }
            }
        });
    }
    ~Witness()
    {
        m_done = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool Listening() const { return m_fd >= 0; }

private:
    int m_fd = -1;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// The settings of a side that takes over from a partner it hears on no path
// while a witness answers: the station path (127.0.0.2 at side a, 127.0.0.3
// at side b) beside the link, the witness on 127.0.0.1 at witnessPort, side
// b preferred, and the given dead-ms and guard-ms.
inline Gateway::Pair::PairSettings WitnessedSettings(Gateway::Pair::Side side, uint16_t portA, uint16_t portB,
                                                     uint16_t witnessPort, uint32_t deadMs, uint32_t guardMs)
{
    Gateway::Pair::PairSettings s = Settings(side, portA, portB);
    s.station = {"127.0.0.2", "127.0.0.3"};
    s.witness = "127.0.0.1:" + std::to_string(witnessPort);
    s.preferred = Gateway::Pair::Side::B;
    s.deadMs = deadMs;
    s.guardMs = guardMs;
    return s;
}

// One connection of a side the test plays (over a socket it made), with the
// pair's authentication: its hello goes out at once; Pump takes what the
// side under test sends and answers its hello with this side's proof; Send
// seals a frame. The frames of the side under test after its proof are
// opened and kept (Received).
class PlayedLink {
public:
    PlayedLink(int fd, Gateway::Pair::Side side, uint64_t checksum, const std::string& key = Key())
        : m_fd(fd), m_auth(key, side, Gateway::Pair::FreshNonce()), m_checksum(checksum)
    {
        std::vector<uint8_t> hello;
        Gateway::Pair::AppendHello(hello, m_auth.OwnHello(checksum));
        SendRaw(hello);
    }
    int Fd() const { return m_fd; }
    Gateway::Pair::Hello OwnHello() const { return m_auth.OwnHello(m_checksum); }
    // The proof as sent (empty before).
    const std::vector<uint8_t>& ProofSent() const { return m_proof; }
    // Takes what has arrived; false once the side under test has closed
    // the connection.
    bool Pump()
    {
        namespace pr = Gateway::Pair;
        uint8_t buffer[4096];
        bool open = true;
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                m_reader.Push(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            open = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            break;
        }
        while (auto f = m_reader.Next()) {
            if (!m_hello) {
                m_hello = f->type == static_cast<uint8_t>(pr::FrameType::Hello)
                              ? pr::DecodeHello(f->payload.data(), f->payload.size())
                              : std::nullopt;
                if (m_hello && m_hello->version == pr::kPairVersion) {
                    m_auth.TakePartnerHello(*m_hello, m_checksum);
                    std::vector<uint8_t> proof;
                    m_auth.AppendProof(proof);
                    SendRaw(proof);
                    m_proof = proof;
                    m_ready = true;
                }
                continue;
            }
            if (!m_proved) {
                m_proved = m_auth.TakeProof(*f);
                continue;
            }
            if (m_auth.Open(*f) == pr::SealFault::None)
                m_received.push_back(std::move(*f));
        }
        return open;
    }
    // This side's proof has gone out: sealed frames may follow.
    bool Ready() const { return m_ready; }
    // The side under test has proved the key to this side.
    bool Proved() const { return m_proved; }
    const std::optional<Gateway::Pair::Hello>& TheirHello() const { return m_hello; }
    std::vector<Gateway::Pair::FrameReader::Frame>& Received() { return m_received; }
    // Seals a whole frame and sends it; answers the bytes sent.
    std::vector<uint8_t> Send(std::vector<uint8_t> frame)
    {
        m_auth.Seal(frame, 0);
        SendRaw(frame);
        return frame;
    }
    void SendRaw(const std::vector<uint8_t>& bytes)
    {
        ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

private:
    int m_fd;
    Gateway::Pair::LinkAuth m_auth;
    uint64_t m_checksum;
    Gateway::Pair::FrameReader m_reader;
    std::optional<Gateway::Pair::Hello> m_hello;
    bool m_ready = false;
    bool m_proved = false;
    std::vector<Gateway::Pair::FrameReader::Frame> m_received;
    std::vector<uint8_t> m_proof;
};

} // namespace kavex::test::pair
