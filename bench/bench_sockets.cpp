// Echo through a "TcpIpServer" port served by the socket manager, next to the
// same echo done by a bare blocking socket pair, on 127.0.0.1.
//
// The manager's echo moves what arrives in the port's in buffer back into its
// out buffer (in the port's data-received notification, on the manager's
// thread) and announces it with the data-to-send notification. The bare echo is a thread with a blocking accepted socket that
// sends back what it receives. The client is the same plain blocking socket
// for both. Round trips are timed one by one: the counters p50_us and p99_us
// are the median and the 99th percentile; throughput echoes 16 KB blocks.
// A summary with the ratios is printed after the run.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "port/buffer/CircularBufferTemplate.h"
#include "port/buffer/IoBuffer.h"
#include "port/buffer/ThreadSafeBuffer.h"
#include "port/network/IpAddress.h"
#include "port/network/SocketManagerImpl.h"
#include "port/network/TcpIpPort.h"
#include "port/network/TcpIpServerSetup.h"

namespace {

using Clock = std::chrono::steady_clock;
using Gateway::Port::Network::IpAddress;
using Gateway::Port::Network::SocketManagerImpl;
using Gateway::Port::Network::TcpIpPort;
using Gateway::Port::Network::TcpIpServerSetup;

sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void NoDelay(int fd)
{
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

uint16_t FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

int ConnectClient(uint16_t port)
{
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = Loopback(port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            NoDelay(fd);
            // A lost byte fails the run instead of hanging it.
            const timeval limit{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            return fd;
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("no listener on 127.0.0.1");
}

bool SendAll(int fd, const uint8_t* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, uint8_t* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = recv(fd, data + done, size - done, 0);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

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
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = Loopback(0);
        bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_listener, 1);
        socklen_t length = sizeof address;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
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
        m_client = ConnectClient(ntohs(address.sin_port));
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

struct Figures {
    double p50 = 0;
    double p99 = 0;
    double bytesPerSecond = 0;
};
std::map<std::string, Figures> g_figures;

template <typename Echo>
void RoundTrip(benchmark::State& state, const char* name)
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
    Figures& figures = g_figures[std::string(name) + "/" + std::to_string(size)];
    figures.p50 = micros[micros.size() / 2];
    figures.p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.counters["p50_us"] = figures.p50;
    state.counters["p99_us"] = figures.p99;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
}

// Blocks of 16 KB sent and echoed with several blocks in flight.
template <typename Echo>
void Throughput(benchmark::State& state, const char* name)
{
    Echo echo;
    constexpr std::size_t Block = 16384;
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
    g_figures[std::string(name) + "/throughput"].bytesPerSecond = bytes / seconds;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Block));
    if (reply != message)
        state.SkipWithError("echo answered other bytes");
}

void BM_RoundTripManager(benchmark::State& state) { RoundTrip<ManagerEcho<false>>(state, "manager"); }
void BM_RoundTripManagerPortWrite(benchmark::State& state)
{
    RoundTrip<ManagerEcho<true>>(state, "manager, Port::Write");
}
void BM_RoundTripBare(benchmark::State& state) { RoundTrip<BareEcho>(state, "bare"); }
void BM_ThroughputManager(benchmark::State& state) { Throughput<ManagerEcho<false>>(state, "manager"); }
void BM_ThroughputBare(benchmark::State& state) { Throughput<BareEcho>(state, "bare"); }

BENCHMARK(BM_RoundTripBare)->Arg(1)->Arg(256)->Arg(4096)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RoundTripManager)->Arg(1)->Arg(256)->Arg(4096)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RoundTripManagerPortWrite)->Arg(4096)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ThroughputBare)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ThroughputManager)->UseRealTime()->MinTime(1.0);

void PrintSummary()
{
    std::printf("\nRound trip on 127.0.0.1 (microseconds)\n");
    std::printf("%-8s %10s %10s %10s %10s %12s %12s\n", "bytes", "bare p50", "mgr p50", "bare p99", "mgr p99",
                "p50 added", "p50 ratio");
    for (const char* size : {"1", "256", "4096"}) {
        const auto bare = g_figures.find(std::string("bare/") + size);
        const auto manager = g_figures.find(std::string("manager/") + size);
        if (bare == g_figures.end() || manager == g_figures.end())
            continue;
        std::printf("%-8s %10.1f %10.1f %10.1f %10.1f %12.1f %12.2f\n", size, bare->second.p50,
                    manager->second.p50, bare->second.p99, manager->second.p99,
                    manager->second.p50 - bare->second.p50, manager->second.p50 / bare->second.p50);
    }
    const auto written = g_figures.find("manager, Port::Write/4096");
    if (written != g_figures.end())
        std::printf("4096 bytes answered through Port::Write (a push per byte): p50 %.1f, p99 %.1f\n",
                    written->second.p50, written->second.p99);
    const auto bare = g_figures.find("bare/throughput");
    const auto manager = g_figures.find("manager/throughput");
    if (bare != g_figures.end() && manager != g_figures.end())
        std::printf("\nEcho throughput, 16 KB blocks: bare %.1f MB/s, manager %.1f MB/s, ratio %.2f\n",
                    bare->second.bytesPerSecond / 1e6, manager->second.bytesPerSecond / 1e6,
                    manager->second.bytesPerSecond / bare->second.bytesPerSecond);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintSummary();
    return 0;
}
