// Echo through a "TcpIpServer" port served by the socket manager, next to
// the same echo done by a minimal epoll server (the like-for-like peer: one
// thread, non-blocking sockets, one event loop, at most one transfer unit
// read per socket and wake-up, as the manager does) and by a thread with a
// blocking accepted socket, on 127.0.0.1.
//
// The manager's echo moves what arrives in the port's in buffer back into its
// out buffer (in the port's data-received notification, on the manager's
// thread) and announces it with the data-to-send notification. The client is
// the same plain blocking socket for all. Round trips are timed one by one:
// the counters p50_us and p99_us are the median and the 99th percentile.
// Throughput echoes blocks of the manager's transfer unit (16383 bytes, the
// most it moves per socket and pass), so that no server has a block split in
// two where another does not. Each benchmark runs five times, interleaved
// with the others (BenchRuns.h); the summary prints, per pair of runs, the
// median latency the manager adds over the epoll server and its throughput
// against that server's, as the median and range of the five pairs.
#include <benchmark/benchmark.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchRuns.h"
#include "LoopbackSockets.h"
#include "port/buffer/CircularBufferTemplate.h"
#include "port/buffer/IoBuffer.h"
#include "port/buffer/ThreadSafeBuffer.h"
#include "port/network/IpAddress.h"
#include "port/network/SocketManagerImpl.h"
#include "port/network/TcpIpPort.h"
#include "port/network/TcpIpServerSetup.h"

namespace {

using namespace bench;

// Bytes the socket manager moves per socket and pass at most.
constexpr std::size_t kTransferUnit = 0x3FFF;
using Gateway::Port::Network::IpAddress;
using Gateway::Port::Network::SocketManagerImpl;
using Gateway::Port::Network::TcpIpPort;
using Gateway::Port::Network::TcpIpServerSetup;

// A server port on 127.0.0.1 (a free port number, the backlog of 1 the
// gateway gives it) on a socket manager of its own; what it answers is the
// user's. The user joins the manager before its own members go.
class ManagerServer {
protected:
    explicit ManagerServer(int selectTimeoutMs)
        : m_setup(nullptr, FreePort(), 1, IpAddress("127.0.0.1")),
          m_in(new Ring),
          m_out(new Ring),
          m_buffers(&m_in, &m_out),
          m_port(&m_manager, &m_setup, &m_buffers)
    {
        m_manager.SetListenAddress("127.0.0.1");
        m_manager.SetSelectTimeout(selectTimeoutMs);
    }

    using Ring = Gateway::Port::CircularBufferTemplate<65535>;
    TcpIpServerSetup m_setup;
    libcpp::Communication::ThreadSafeBuffer m_in;
    libcpp::Communication::ThreadSafeBuffer m_out;
    Gateway::Port::IoBufferImpl m_buffers;
    SocketManagerImpl m_manager;
    TcpIpPort m_port;
};

// The echo under test: a server port on the socket manager. With
// viaPortWrite the answer goes through the port's Write, as a channel writes.
template <bool viaPortWrite>
class ManagerEcho : ManagerServer {
public:
    ManagerEcho() : ManagerServer(30)
    {
        // Block moves, so the figures are the socket manager's and not the
        // byte-by-byte cost of a writer.
        m_port.dataReceived.connect([this] {
            uint8_t chunk[4096];
            for (;;) {
                const uint32_t n = m_in.PopBlock(chunk, sizeof chunk);
                if (n == 0)
                    break;
                if (viaPortWrite)
                    m_port.Write(chunk, n);
                else
                    m_out.PushBlock(chunk, n);
            }
            if (!viaPortWrite)
                m_port.NotifyDataToSend();
        });
        m_port.Configure();
        m_manager.Start();
        m_client = ConnectClient(m_setup.GetPortNumber());
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (!m_port.IsOpen() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ManagerEcho()
    {
        close(m_client);
        m_manager.Join();
    }
    int Client() const { return m_client; }

private:
    int m_client = -1;
};

// The yardstick: a thread with a blocking accepted socket that sends back
// whatever it receives.
class BareEcho {
public:
    BareEcho()
    {
        uint16_t port = 0;
        m_listener = Listen(port);
        m_thread = std::thread([this] {
            const int fd = accept(m_listener, nullptr, nullptr);
            NoDelay(fd);
            uint8_t chunk[16384];
            for (;;) {
                const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0 || !SendAll(fd, chunk, static_cast<std::size_t>(n)))
                    break;
            }
            close(fd);
        });
        m_client = ConnectClient(port);
    }
    ~BareEcho()
    {
        shutdown(m_client, SHUT_RDWR);
        close(m_client);
        m_thread.join();
        close(m_listener);
    }
    int Client() const { return m_client; }

private:
    int m_listener = -1;
    int m_client = -1;
    std::thread m_thread;
};

// The like-for-like peer: a thread with an epoll loop over a non-blocking
// accepted socket that reads at most one transfer unit per wake-up and sends
// it back, keeping what the socket does not take for when it can write
// again. An eventfd ends the loop.
class EpollEcho {
public:
    EpollEcho()
    {
        uint16_t port = 0;
        m_listener = Listen(port);
        m_stop = eventfd(0, EFD_NONBLOCK);
        m_thread = std::thread([this] { Serve(); });
        m_client = ConnectClient(port);
    }
    ~EpollEcho()
    {
        const uint64_t one = 1;
        (void)!write(m_stop, &one, sizeof one);
        m_thread.join();
        close(m_client);
        close(m_listener);
        close(m_stop);
    }
    int Client() const { return m_client; }

private:
    void Serve()
    {
        const int fd = accept(m_listener, nullptr, nullptr);
        NoDelay(fd);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        const int poll = epoll_create1(0);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        epoll_ctl(poll, EPOLL_CTL_ADD, fd, &event);
        event.data.fd = m_stop;
        epoll_ctl(poll, EPOLL_CTL_ADD, m_stop, &event);
        std::vector<uint8_t> pending;   // received, not yet sent
        uint8_t chunk[kTransferUnit];
        for (bool running = true; running;) {
            epoll_event ready[2];
            const int n = epoll_wait(poll, ready, 2, -1);
            for (int i = 0; i < n; ++i) {
                if (ready[i].data.fd == m_stop) {
                    running = false;
                    continue;
                }
                if (ready[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                    const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
                    if (got == 0)
                        running = false;
                    if (got > 0)
                        pending.insert(pending.end(), chunk, chunk + got);
                }
                if (!pending.empty()) {
                    const ssize_t sent = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
                    if (sent > 0)
                        pending.erase(pending.begin(), pending.begin() + sent);
                }
                event.events = pending.empty() ? EPOLLIN : EPOLLIN | EPOLLOUT;
                event.data.fd = fd;
                epoll_ctl(poll, EPOLL_CTL_MOD, fd, &event);
            }
        }
        close(poll);
        close(fd);
    }

    int m_listener = -1;
    int m_client = -1;
    int m_stop = -1;
    std::thread m_thread;
};

template <typename Echo>
void RoundTrip(benchmark::State& state)
{
    Echo echo;
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    std::vector<uint8_t> message(size), reply(size);
    for (std::size_t i = 0; i < size; ++i)
        message[i] = static_cast<uint8_t>(i * 13);
    std::vector<double> micros;
    micros.reserve(1 << 16);
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!SendAll(echo.Client(), message.data(), size) || !ReadAll(echo.Client(), reply.data(), size)) {
            state.SkipWithError("echo failed");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    if (micros.empty() || reply != message) {
        state.SkipWithError("echo answered other bytes");
        return;
    }
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
}

// Blocks of one transfer unit sent and echoed with several blocks in flight;
// echo_Bps counts every byte echoed over the whole time, those in flight at
// the start and the end included.
template <typename Echo>
void Throughput(benchmark::State& state)
{
    Echo echo;
    constexpr std::size_t Block = kTransferUnit;
    // Fewer bytes in flight than the port's 64 KB rings hold.
    constexpr int InFlight = 3;
    std::vector<uint8_t> message(Block), reply(Block);
    for (std::size_t i = 0; i < Block; ++i)
        message[i] = static_cast<uint8_t>(i);
    const auto start = Clock::now();
    for (int i = 0; i < InFlight - 1; ++i)
        SendAll(echo.Client(), message.data(), Block);
    for (auto _ : state) {
        if (!SendAll(echo.Client(), message.data(), Block) || !ReadAll(echo.Client(), reply.data(), Block)) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    for (int i = 0; i < InFlight - 1; ++i)
        ReadAll(echo.Client(), reply.data(), Block);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double bytes = static_cast<double>(state.iterations() + InFlight - 1) * Block;
    state.counters["echo_Bps"] = bytes / seconds;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Block));
    if (reply != message)
        state.SkipWithError("echo answered other bytes");
}

// The listener under test for connect cycles: a server port on the socket
// manager, whose listener has the backlog of 1 the gateway gives it.
class ManagerListener : ManagerServer {
public:
    // The gateway's own select timeout.
    ManagerListener() : ManagerServer(5)
    {
        m_port.opened.connect([this] { ++m_accepted; });
        // Each connection is served: what arrives goes back at once.
        m_port.dataReceived.connect([this] {
            uint8_t chunk[256];
            for (uint32_t n; (n = m_in.PopBlock(chunk, sizeof chunk)) > 0;)
                m_out.PushBlock(chunk, n);
            m_port.NotifyDataToSend();
        });
        m_port.Configure();
        m_manager.Start();
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (m_manager.ListenerCount() == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ManagerListener() { m_manager.Join(); }
    uint16_t Port() const { return m_setup.GetPortNumber(); }
    // Connections the port was given.
    uint64_t Accepted() const { return m_accepted.load(); }

private:
    std::atomic<uint64_t> m_accepted{0};
};

// The yardstick: a thread with an epoll loop over a listener of backlog 1
// that accepts every pending connection as soon as the listener is
// readable, sends back what a connection receives and closes it when its
// peer does.
class EpollListener {
public:
    EpollListener()
    {
        m_listener = Listen(m_port);
        fcntl(m_listener, F_SETFL, fcntl(m_listener, F_GETFL) | O_NONBLOCK);
        m_stop = eventfd(0, EFD_NONBLOCK);
        m_thread = std::thread([this] { Serve(); });
    }
    ~EpollListener()
    {
        const uint64_t one = 1;
        (void)!write(m_stop, &one, sizeof one);
        m_thread.join();
        close(m_listener);
        close(m_stop);
    }
    uint16_t Port() const { return m_port; }
    uint64_t Accepted() const { return m_accepted.load(); }

private:
    void Serve()
    {
        const int poll = epoll_create1(0);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = m_listener;
        epoll_ctl(poll, EPOLL_CTL_ADD, m_listener, &event);
        event.data.fd = m_stop;
        epoll_ctl(poll, EPOLL_CTL_ADD, m_stop, &event);
        for (bool running = true; running;) {
            epoll_event ready[16];
            const int n = epoll_wait(poll, ready, 16, -1);
            for (int i = 0; i < n; ++i) {
                const int fd = ready[i].data.fd;
                if (fd == m_stop) {
                    running = false;
                } else if (fd == m_listener) {
                    for (int accepted; (accepted = accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
                        ++m_accepted;
                        event.events = EPOLLIN;
                        event.data.fd = accepted;
                        epoll_ctl(poll, EPOLL_CTL_ADD, accepted, &event);
                    }
                } else {
                    uint8_t chunk[256];
                    const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
                    if (got > 0) {
                        (void)!send(fd, chunk, static_cast<std::size_t>(got), MSG_NOSIGNAL);
                    } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                        epoll_ctl(poll, EPOLL_CTL_DEL, fd, nullptr);
                        close(fd);
                    }
                }
            }
        }
        close(poll);
    }

    uint16_t m_port = 0;
    int m_listener = -1;
    int m_stop = -1;
    std::atomic<uint64_t> m_accepted{0};
    std::thread m_thread;
};

// One connection per iteration, one after the other, as a control centre
// that reconnects at once. With an argument of -1 the client is served
// before it closes (one byte there and back: the server accepted and served
// the connection); otherwise it closes at once and connects again that many
// microseconds later, not waiting for the server at all. connect_p50_us and
// connect_p99_us are the times connect took, slow_connects those over
// 200 ms (a SYN the listener dropped waits for the kernel's retransmission,
// 1 s), cycles_per_s the rate, and not_accepted the connections the server
// had not been given a second after the last (0: every one was accepted).
//
// The listener's backlog is 1, as the gateway's: the kernel drops a SYN
// while two connections wait to be accepted. A client that connects again
// within microseconds of its close (an argument of 0) outruns any server
// that is woken for each connection, the epoll yardstick included (on the
// 8-core machine measured, 6 to 22 % of such connects waited for the SYN's
// retransmission, a run taking minutes), so that row is not among those run.
template <typename Server>
void ConnectCycles(benchmark::State& state)
{
    Server server;
    std::vector<double> micros;
    micros.reserve(4096);
    const auto start = Clock::now();
    for (auto _ : state) {
        const auto begin = Clock::now();
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = Loopback(server.Port());
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            state.SkipWithError("connect failed");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
        const timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        uint8_t byte = 0x68;
        if (state.range(0) < 0 && (!SendAll(fd, &byte, 1) || !ReadAll(fd, &byte, 1))) {
            close(fd);
            state.SkipWithError("connection not served");
            break;
        }
        close(fd);
        if (state.range(0) > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(state.range(0)));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    const auto cycles = static_cast<uint64_t>(state.iterations());
    while (server.Accepted() < cycles && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (micros.empty())
        return;
    std::sort(micros.begin(), micros.end());
    state.counters["connect_p50_us"] = micros[micros.size() / 2];
    state.counters["connect_p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.counters["slow_connects"] =
        static_cast<double>(std::count_if(micros.begin(), micros.end(), [](double us) { return us > 200000; }));
    state.counters["cycles_per_s"] = static_cast<double>(micros.size()) / seconds;
    state.counters["not_accepted"] = static_cast<double>(cycles - std::min(cycles, server.Accepted()));
}

void BM_ConnectCyclesManager(benchmark::State& state) { ConnectCycles<ManagerListener>(state); }
void BM_ConnectCyclesEpoll(benchmark::State& state) { ConnectCycles<EpollListener>(state); }

void BM_RoundTripManager(benchmark::State& state) { RoundTrip<ManagerEcho<false>>(state); }
void BM_RoundTripManagerPortWrite(benchmark::State& state) { RoundTrip<ManagerEcho<true>>(state); }
void BM_RoundTripEpoll(benchmark::State& state) { RoundTrip<EpollEcho>(state); }
void BM_RoundTripBare(benchmark::State& state) { RoundTrip<BareEcho>(state); }
void BM_ThroughputManager(benchmark::State& state) { Throughput<ManagerEcho<false>>(state); }
void BM_ThroughputEpoll(benchmark::State& state) { Throughput<EpollEcho>(state); }
void BM_ThroughputBare(benchmark::State& state) { Throughput<BareEcho>(state); }

BENCHMARK(BM_RoundTripEpoll)->Arg(1)->Arg(256)->Arg(4096)->UseRealTime()->MinTime(bench::MinTime(0.5));
BENCHMARK(BM_RoundTripManager)->Arg(1)->Arg(256)->Arg(4096)->UseRealTime()->MinTime(bench::MinTime(0.5));
BENCHMARK(BM_RoundTripBare)->Arg(1)->Arg(256)->Arg(4096)->UseRealTime()->MinTime(bench::MinTime(0.5));
BENCHMARK(BM_RoundTripManagerPortWrite)->Arg(4096)->UseRealTime()->MinTime(bench::MinTime(0.5));
BENCHMARK(BM_ThroughputEpoll)->UseRealTime()->MinTime(bench::MinTime(0.5));
BENCHMARK(BM_ThroughputManager)->UseRealTime()->MinTime(bench::MinTime(0.5));
BENCHMARK(BM_ThroughputBare)->UseRealTime()->MinTime(bench::MinTime(0.5));
// 1,000 sequential connect/close cycles per run.
BENCHMARK(BM_ConnectCyclesEpoll)->Arg(100)->Arg(-1)->Iterations(bench::Iterations(1000))->UseRealTime();
BENCHMARK(BM_ConnectCyclesManager)->Arg(100)->Arg(-1)->Iterations(bench::Iterations(1000))->UseRealTime();

void PrintSummary(const bench::RunCollector& c)
{
    auto p50 = [&](const std::string& run) { return c.Counter(run, "p50_us"); };
    auto range = [](const std::vector<double>& v, char* out, std::size_t size) {
        if (v.empty())
            std::snprintf(out, size, "-");
        else
            std::snprintf(out, size, "%.1f [%.1f-%.1f]", bench::Median(v), *std::min_element(v.begin(), v.end()),
                          *std::max_element(v.begin(), v.end()));
    };
    std::printf("\nRound trip on 127.0.0.1, median of each run's p50 (microseconds), and what the manager\n"
                "adds over the epoll server per pair of runs: median [range]\n");
    std::printf("%-6s %9s %9s %9s %9s %20s\n", "bytes", "epoll", "manager", "blocking", "mgr p99", "added over epoll");
    for (const char* size : {"1", "256", "4096"}) {
        const auto epoll = p50(std::string("BM_RoundTripEpoll/") + size);
        const auto manager = p50(std::string("BM_RoundTripManager/") + size);
        const auto bare = p50(std::string("BM_RoundTripBare/") + size);
        std::vector<double> added;
        for (std::size_t i = 0; i < std::min(epoll.size(), manager.size()); ++i)
            added.push_back(manager[i] - epoll[i]);
        char addedText[48];
        range(added, addedText, sizeof addedText);
        std::printf("%-6s %9.1f %9.1f %9.1f %9.1f %20s\n", size, bench::Median(epoll), bench::Median(manager),
                    bench::Median(bare), bench::Median(c.Counter(std::string("BM_RoundTripManager/") + size, "p99_us")),
                    addedText);
    }
    const auto written = p50("BM_RoundTripManagerPortWrite/4096");
    if (!written.empty())
        std::printf("4096 bytes answered through Port::Write (one block push): p50 %.1f\n", bench::Median(written));

    auto cycles = [&](const std::string& run, const char* name, const char* client) {
        const auto rate = c.Counter(run, "cycles_per_s");
        if (rate.empty())
            return;
        const auto seconds = c.Seconds(run);
        const auto slow = c.Counter(run, "slow_connects");
        const auto missed = c.Counter(run, "not_accepted");
        std::printf("%-8s %-22s %8.2f s %9.0f %8.0f %9.0f %6.0f %7.0f\n", name, client,
                    bench::Median(seconds) * 1000, bench::Median(rate), bench::Median(c.Counter(run, "connect_p50_us")),
                    bench::Median(c.Counter(run, "connect_p99_us")), *std::max_element(slow.begin(), slow.end()),
                    *std::max_element(missed.begin(), missed.end()));
    };
    std::printf("\n1,000 sequential connections on 127.0.0.1, listener backlog 1: median of the runs; slow:\n"
                "connects over 200 ms (a dropped SYN), missed: connections never accepted, both of the worst run\n");
    std::printf("%-8s %-22s %10s %9s %8s %9s %6s %7s\n", "server", "client", "1,000 in", "cycles/s", "p50 us",
                "p99 us", "slow", "missed");
    for (const auto& [arg, client] : {std::pair<const char*, const char*>{"100", "closes, again 100 us on"},
                                      {"-1", "served, then closes"}}) {
        cycles(std::string("BM_ConnectCyclesEpoll/") + arg, "epoll", client);
        cycles(std::string("BM_ConnectCyclesManager/") + arg, "manager", client);
    }

    const auto epoll = c.Counter("BM_ThroughputEpoll", "echo_Bps");
    const auto manager = c.Counter("BM_ThroughputManager", "echo_Bps");
    const auto bare = c.Counter("BM_ThroughputBare", "echo_Bps");
    const bench::Ratio ratio = bench::RatioOf(manager, epoll);
    if (ratio.valid)
        std::printf("\nEcho throughput, %zu-byte blocks: epoll %.0f MB/s, manager %.0f MB/s, blocking %.0f MB/s;\n"
                    "manager / epoll %.2f [%.2f-%.2f]\n",
                    kTransferUnit, bench::Median(epoll) / 1e6, bench::Median(manager) / 1e6, bench::Median(bare) / 1e6,
                    ratio.median, ratio.low, ratio.high);
}

} // namespace

int main(int argc, char** argv)
{
    // The manager's log lines are not what is measured.
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    bench::RunCollector collector;
    int status = bench::RunInterleaved(argc, argv, collector);
    if (status == 0)
        PrintSummary(collector);
    return status;
}
