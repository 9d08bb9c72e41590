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

// The echo under test: a server port on the socket manager. With
// viaPortWrite the answer goes through the port's Write, as a channel writes.
template <bool viaPortWrite>
class ManagerEcho {
public:
    ManagerEcho()
        : m_setup(nullptr, FreePort(), 1, IpAddress("127.0.0.1")),
          m_in(new Ring),
          m_out(new Ring),
          m_buffers(&m_in, &m_out),
          m_port(&m_manager, &m_setup, &m_buffers)
    {
        m_manager.SetListenAddress("127.0.0.1");
        m_manager.SetSelectTimeout(30);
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
    using Ring = Gateway::Port::CircularBufferTemplate<65535>;
    TcpIpServerSetup m_setup;
    libcpp::Communication::ThreadSafeBuffer m_in;
    libcpp::Communication::ThreadSafeBuffer m_out;
    Gateway::Port::IoBufferImpl m_buffers;
    SocketManagerImpl m_manager;
    TcpIpPort m_port;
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

void BM_RoundTripManager(benchmark::State& state) { RoundTrip<ManagerEcho<false>>(state); }
void BM_RoundTripManagerPortWrite(benchmark::State& state) { RoundTrip<ManagerEcho<true>>(state); }
void BM_RoundTripEpoll(benchmark::State& state) { RoundTrip<EpollEcho>(state); }
void BM_RoundTripBare(benchmark::State& state) { RoundTrip<BareEcho>(state); }
void BM_ThroughputManager(benchmark::State& state) { Throughput<ManagerEcho<false>>(state); }
void BM_ThroughputEpoll(benchmark::State& state) { Throughput<EpollEcho>(state); }
void BM_ThroughputBare(benchmark::State& state) { Throughput<BareEcho>(state); }

BENCHMARK(BM_RoundTripEpoll)->Arg(1)->Arg(256)->Arg(4096)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_RoundTripManager)->Arg(1)->Arg(256)->Arg(4096)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_RoundTripBare)->Arg(1)->Arg(256)->Arg(4096)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_RoundTripManagerPortWrite)->Arg(4096)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_ThroughputEpoll)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_ThroughputManager)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_ThroughputBare)->UseRealTime()->MinTime(0.5);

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
