#pragma once
// A laboratory for two gateways of one pair, each in a network namespace of
// its own, made and owned by the test (the machine's own network is never
// touched):
//
//   lab namespace (the test's threads)      box a             box b
//     bridge st0 10.77.0.1/24 ---- st-a --- st0 .11     st-b --- st0 .12
//       (centre front-end, witness :2405)
//     bridge fd0 10.78.0.1/24 ---- fd-a --- fd0 .11     fd-b --- fd0 .12
//       (Modbus TCP field device :502)
//                                           pl0 192.168.77.1 === pl0 192.168.77.2
//                                                   (the pair link)
//
// The test's calling thread enters the lab namespace (LabNamespace) and
// leaves it at the end; threads it starts meanwhile live there too. Each box
// namespace is held by a process of its own ("unshare --net sleep
// infinity"), so a gateway killed and started again finds its addresses.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "StampedReceive.h"
#include "Wait.h"

namespace kavex::test::pair_lab {

using Clock = std::chrono::steady_clock;

// The pieces the lab's plants are made of (each test joins those it needs,
// with its own centres' ports, and the pair key's line at the end).
// The one interface: each box's run tree names its station address for the
// servers to listen on.
const char* const kLabInterface = R"(
[xml]
timezone = "UTC0"

[[xml.interface]]
name = "eth0"
address = "0.0.0.0"
netmask = "255.255.255.0"
)";

// The field line to the Modbus TCP device of FieldAndWitness: it gives its
// device up after 3 unanswered reads of 210 ms, so a cut line is seen
// within 1 s (630 ms and the voter's step).
const char* const kLabFieldPort = R"(
[[port]]
name = "field"
type = "tcp-client"
remote-address = "10.78.0.1"
tcp-port = 502
protocol = "modbus"
role = "master"
polling-timeout = "200 ms"
delay = "10 ms"
remove-count = 3
)";

// Each side's page on its station address, with an operator (password
// "s3cret", PagePairOrder).
const char* const kLabWebPort = R"(
[[port]]
name = "web"
type = "tcp-server"
tcp-port = 80
protocol = "web-server"
role = "slave"
web-user = "operator"
web-password-ha1 = "ed8e8cfce0fc3360a3d1d80588534fb9"
)";

// The meter on the field line: its link state (address 1) and input
// register 0 served as a float (address 101: the register's fraction of its
// raw range, 0 to 1).
const char* const kLabMeter = R"(
[[device]]
name = "meter"
port = "field"
link-address = 1

  [[device.object]]
  kind = "link-state"
  address = 1

  [[device.object]]
  kind = "ai"
  address = 101
  master-address = 30001
  format = "uint16"
  raw = [0, 65535]
  slave-type = "float"
)";

// The pair's section (the drawing's addresses, the witness, side a
// preferred); the test adds what else it needs, then the key's line.
const char* const kLabPair = R"(
[pair]
link-a = "192.168.77.1"
link-b = "192.168.77.2"
station-a = "10.77.0.11"
station-b = "10.77.0.12"
witness = "10.77.0.1:2405"
preferred = "a"
)";

// The operator's force from the centre "scada" (a single command ON at a
// side's force address forces that side), for the end of kLabPair.
const char* const kLabPairForce = R"(force-address-a = 4001
force-address-b = 4002
force-centres = ["scada"]
)";
const int kForceAddress[2] = {4001, 4002};

// A centre's 104 port on each box's station address, open to the lab's
// address (10.77.0.1) only.
inline std::string LabCentrePort(const std::string& name, int tcpPort, const std::string& comment = "")
{
    return "\n[[port]]\nname = \"" + name + "\"\n" + (comment.empty() ? "" : "comment = \"" + comment + "\"\n") +
           "type = \"tcp-server\"\ntcp-port = " + std::to_string(tcpPort) +
           "\nclient-mask = \"10.77.0.1\"\nprotocol = \"iec104\"\nrole = \"slave\"\nlink-address = 1\n"
           "asdu-address = 1\nasdu-address-length = 2\nobject-address-length = 3\n";
}

// Runs a program (no shell) in the calling thread's network namespace; its
// exit code.
inline int RunProgram(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The calling thread in a new network namespace until destroyed (then back
// in the one it came from), where the lab can stand on this machine (root,
// and the program unshare for the boxes' namespaces).
class LabNamespace {
public:
    LabNamespace()
    {
        if (::geteuid() != 0) {
            m_why = "network namespaces need root";
            return;
        }
        if (::access("/usr/bin/unshare", X_OK) != 0) {
            m_why = "no /usr/bin/unshare";
            return;
        }
        m_home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (m_home < 0 || ::unshare(CLONE_NEWNET) != 0) {
            m_why = "no network namespace can be made here (unshare: " + std::string(strerror(errno)) + ")";
            return;
        }
        m_entered = true;
        if (RunProgram({"ip", "link", "set", "lo", "up"}) != 0)
            m_why = "the program ip cannot configure a network namespace";
    }
    ~LabNamespace()
    {
        if (m_entered)
            ::setns(m_home, CLONE_NEWNET);
        if (m_home >= 0)
            ::close(m_home);
    }
    LabNamespace(const LabNamespace&) = delete;
    LabNamespace& operator=(const LabNamespace&) = delete;
    // Empty when the lab stands; else why not.
    const std::string& Why() const { return m_why; }

private:
    int m_home = -1;
    bool m_entered = false;
    std::string m_why;
};

// The inode text of a process's network namespace ("net:[4026...]").
inline std::string NamespaceOf(const std::string& pid)
{
    char buffer[64] = {};
    const ssize_t n = ::readlink(("/proc/" + pid + "/ns/net").c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// A TCP listener on an address of the lab.
inline int Listen(const char* address, uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The field and the witness, on one thread of the lab:
// - a Modbus TCP device whose input register 0 (and holding register 0)
//   counts up 50 times a second; it records every value it answers, to
//   which box (by the box's field address .11 or .12) and when the request
//   reached it, so the test knows what each side took from the field and
//   when, and catches two sides polling at once;
// - the witness: accepts a connection and closes it.
class FieldAndWitness {
public:
    struct Read {
        Clock::time_point at;  // the request reached the device
        int side;  // 0: a, 1: b
        uint16_t value;
        uint16_t transaction;  // the request's MBAP transaction identifier
        // The box had closed its connection when the device answered: it
        // had given the request up (its time ran out while the device was
        // held up), so the answer never reached it.
        bool afterBoxClosed = false;
    };

    FieldAndWitness() : m_start(Clock::now())
    {
        m_device = Listen("10.78.0.1", 502);
        m_witness = Listen("10.77.0.1", 2405);
        if (m_device >= 0 && m_witness >= 0)
            m_thread = std::thread([this] { Loop(); });
    }
    ~FieldAndWitness()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (const Client& c : m_clients)
            ::close(c.fd);
        if (m_device >= 0)
            ::close(m_device);
        if (m_witness >= 0)
            ::close(m_witness);
    }
    bool Running() const { return m_thread.joinable(); }

    // While set, the device takes every request and answers none, as a
    // device gone dead on a line that stays up.
    std::atomic<bool> silent{false};
    // The requests it has answered since its start (from any address).
    std::atomic<uint64_t> answered{0};

    std::vector<Read> Reads()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_reads;
    }

private:
    struct Client {
        int fd;
        int side;
        std::string in;
        // When the kernel took in the bytes last read (the request's
        // arrival), on Clock.
        Clock::time_point arrived{};
    };

    // The bytes waiting on a client's connection, with the time the kernel
    // received them: on a loaded machine this thread may be held up and
    // then find both boxes' requests at once, so the time it serves them
    // says nothing of which came first.
    static ssize_t Receive(Client& c, char* buffer, std::size_t size)
    {
        std::optional<std::chrono::system_clock::time_point> stamp;
        const ssize_t n = kavex::test::ReceiveStamped(c.fd, buffer, size, stamp);
        const auto now = Clock::now();
        const auto wallNow = std::chrono::system_clock::now();
        c.arrived = stamp && *stamp <= wallNow
                        ? now - std::chrono::duration_cast<Clock::duration>(wallNow - *stamp)
                        : now;
        return n;
    }

    uint16_t Value() const
    {
        return static_cast<uint16_t>(
            1 + std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_start).count() / 20);
    }

    // Whether the peer has closed its end (an end of file or a reset waits
    // behind what was read).
    static bool PeerClosed(int fd)
    {
        char byte;
        const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }

    static int SideOf(const sockaddr_in& peer)
    {
        const uint32_t host = ntohl(peer.sin_addr.s_addr) & 0xff;
        return host == 11 ? 0 : host == 12 ? 1 : -1;
    }

    // Answers every whole request in the client's buffer; false: close.
    bool Serve(Client& c)
    {
        while (c.in.size() >= 8) {
            const std::size_t length = (static_cast<uint8_t>(c.in[4]) << 8) | static_cast<uint8_t>(c.in[5]);
            if (length < 2 || length > 253)
                return false;
            if (c.in.size() < 6 + length)
                return true;
            const std::string request = c.in.substr(0, 6 + length);
            c.in.erase(0, 6 + length);
            if (silent.load())
                continue;
            const uint8_t function = static_cast<uint8_t>(request[7]);
            std::string pdu;
            if ((function == 3 || function == 4) && request.size() >= 12) {
                const unsigned first = (static_cast<uint8_t>(request[8]) << 8) | static_cast<uint8_t>(request[9]);
                const unsigned count = (static_cast<uint8_t>(request[10]) << 8) | static_cast<uint8_t>(request[11]);
                if (count == 0 || count > 125)
                    return false;
                const uint16_t value = Value();
                pdu = std::string(1, static_cast<char>(function)) + static_cast<char>(2 * count);
                for (unsigned r = first; r < first + count; ++r) {
                    const uint16_t v = r == 0 ? value : 0;
                    pdu += static_cast<char>(v >> 8);
                    pdu += static_cast<char>(v & 0xff);
                }
                if (first == 0 && c.side >= 0) {
                    const bool closed = c.in.empty() && PeerClosed(c.fd);
                    std::lock_guard<std::mutex> hold(m_mutex);
                    m_reads.push_back({c.arrived, c.side, value,
                                       static_cast<uint16_t>((static_cast<uint8_t>(request[0]) << 8) |
                                                             static_cast<uint8_t>(request[1])),
                                       closed});
                }
            } else {
                pdu = std::string(1, static_cast<char>(function | 0x80)) + '\x01';
            }
            std::string reply = request.substr(0, 4);
            reply += static_cast<char>((pdu.size() + 1) >> 8);
            reply += static_cast<char>((pdu.size() + 1) & 0xff);
            reply += request[6];
            reply += pdu;
            if (::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size()))
                return false;
            ++answered;
        }
        return true;
    }

    void Loop()
    {
        while (!m_stop) {
            std::vector<pollfd> fds{{m_device, POLLIN, 0}, {m_witness, POLLIN, 0}};
            for (const Client& c : m_clients)
                fds.push_back({c.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                sockaddr_in peer{};
                socklen_t size = sizeof peer;
                const int fd = ::accept4(m_device, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
                if (fd >= 0) {
                    const int on = 1;
                    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
                    m_clients.push_back({fd, SideOf(peer), {}});
                }
            }
            if (fds[1].revents & POLLIN) {
                const int fd = ::accept4(m_witness, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    ::close(fd);
            }
            // Clients accepted above have no poll entry yet: kept as they are.
            std::vector<Client> kept;
            for (std::size_t i = 0; i < m_clients.size(); ++i) {
                Client& c = m_clients[i];
                bool keep = true;
                if (2 + i < fds.size() && fds[2 + i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    char buffer[512];
                    const ssize_t n = Receive(c, buffer, sizeof buffer);
                    keep = n > 0;
                    if (keep) {
                        c.in.append(buffer, static_cast<std::size_t>(n));
                        keep = Serve(c);
                    }
                }
                if (keep)
                    kept.push_back(std::move(c));
                else
                    ::close(c.fd);
            }
            m_clients = std::move(kept);
        }
    }

    Clock::time_point m_start;
    int m_device = -1;
    int m_witness = -1;
    std::vector<Client> m_clients;
    std::mutex m_mutex;
    std::vector<Read> m_reads;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace kavex::test::pair_lab
