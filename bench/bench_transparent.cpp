// Bytes through the transparent channel between two TCP server ports of the
// socket manager, next to a minimal epoll relay between two sockets (the
// like-for-like peer: one thread, non-blocking sockets, one event loop, reads
// of at most one transfer unit that are written on at once), both on
// 127.0.0.1 with the same blocking clients.
//
// Ours runs as in the gateway: the socket manager's thread, the channel's
// steps on received bytes run by the channel stepper (on the socket thread
// right after its pass, or on the stepper's own thread), and the 2 ms main
// tick as fallback on a thread of its own.
//
// Round trip: a client on the first port sends one byte, an echo client on
// the second port sends it back, the first client reads it; timed one by one,
// p50_us and p99_us are the median and 99th percentile. Throughput: 4 MB
// sent into the first port and read whole at the second, in MB/s; the bytes
// are compared, so a lost or reordered byte fails the run.
//
// Processor time: the whole process's, less the clients' own threads (they
// stand in for the devices at both ends), per MB moved (cpu_ms_per_MB) and
// per round trip (cpu_us_per_trip): what the relay itself spends. With
// KAVEX_BENCH_CORES=1 everything runs on one core, as on the board
// (OneCore.h); then the relay's processor time is what limits it.
//
// Each benchmark runs five times unless --benchmark_repetitions says
// otherwise, interleaved with the others (BenchRuns.h); the summary prints,
// per pair of runs, ours against the relay: median [range] of the pairs.
// Unfair to ours: the relay is one thread that moves bytes from socket to
// socket; ours hands them through two rings (a copy into each) and a channel
// step, and takes the locks of the rings and of the socket manager.
#include <benchmark/benchmark.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "BenchRuns.h"
#include "LoopbackSockets.h"
#include "OneCore.h"
#include "StandInCore.h"
#include "port/buffer/CircularBufferTemplate.h"
#include "port/buffer/IoBuffer.h"
#include "port/buffer/ThreadSafeBuffer.h"
#include "port/network/IpAddress.h"
#include "port/network/SocketManagerImpl.h"
#include "port/network/TcpIpPort.h"
#include "port/network/TcpIpServerSetup.h"
#include "protocol/ChannelStepper.h"
#include "protocol/TransparentChannel.h"

namespace {

using namespace bench;

constexpr std::size_t kTransferUnit = 0x3FFF;
constexpr std::size_t kThroughputBytes = 4u << 20;

// The processor time of the clients' threads, added up as each ends its part.
class ClientCpu {
public:
    // Run by a client thread when its part is done: adds what it spent on
    // that thread since start (ThreadCpuSeconds).
    void Add(double start) { Add(start, ThreadCpuSeconds()); }
    void Add(double start, double end)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_seconds += end - start;
    }
    double Seconds()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_seconds;
    }

private:
    std::mutex m_lock;
    double m_seconds = 0;
};

// The two ends every relay offers: clients connect to a and b.
class Relay {
public:
    virtual ~Relay() = default;
    uint16_t a = 0;
    uint16_t b = 0;
    // Both connections are taken and bytes can flow.
    virtual bool Ready() = 0;
};

class Core : public kavex::test::StandInCore {
public:
    Core() : StandInCore("BenchTransparent") {}
    CDatabaseEngine& GetDatabase() override { throw std::logic_error("no database"); }
    void TimeSync(const boost::posix_time::ptime&, const boost::posix_time::time_duration&, CProtocol*,
                  const std::string&, bool) override
    {
    }
};

// One TCP server port as the factory makes it: 64 KB rings.
struct ServerPort {
    using Ring = Gateway::Port::CircularBufferTemplate<65535>;
    ServerPort(Gateway::Port::Network::SocketManager* manager, uint16_t number)
        : setup(nullptr, number, 1, Gateway::Port::Network::IpAddress("0.0.0.0")),
          in(new Ring),
          out(new Ring),
          buffers(&in, &out),
          port(std::make_shared<Gateway::Port::Network::TcpIpPort>(manager, &setup, &buffers))
    {
    }
    Gateway::Port::Network::TcpIpServerSetup setup;
    libcpp::Communication::ThreadSafeBuffer in;
    libcpp::Communication::ThreadSafeBuffer out;
    Gateway::Port::IoBufferImpl buffers;
    std::shared_ptr<Gateway::Port::Network::TcpIpPort> port;
};

// Ours: the transparent channel over two server ports.
class ChannelRelay : public Relay {
public:
    ChannelRelay() : m_first(&m_manager, FreePort()), m_second(&m_manager, FreePort())
    {
        a = m_first.setup.GetPortNumber();
        b = m_second.setup.GetPortNumber();
        m_manager.SetListenAddress("127.0.0.1");
        m_manager.SetSelectTimeout(30);
        m_channel = std::make_unique<TransparentChannel>(&m_core, nullptr, SetupNode());
        m_channel->AddPort(m_first.port);
        m_channel->AddPort(m_second.port);
        m_channel->EnableStepOnReceive();
        m_manager.Start();
        m_first.port->Configure();
        m_second.port->Configure();
        m_service = std::thread([this] { m_core.GetIoService().run(); });
        m_tick = std::thread([this] {
            while (m_ticking) {
                m_channel->channelMain();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~ChannelRelay() override
    {
        m_ticking = false;
        m_tick.join();
        m_channel->DisableStepOnReceive();
        m_work.reset();
        m_core.GetIoService().stop();
        m_service.join();
        m_channel.reset();
        m_manager.RequestStop();
        m_manager.Join();
    }
    bool Ready() override { return m_first.port->IsOpen() && m_second.port->IsOpen(); }

private:
    Core m_core;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work{m_core.GetIoService().get_executor()};
    Gateway::Port::Network::SocketManagerImpl m_manager;
    ServerPort m_first;
    ServerPort m_second;
    std::unique_ptr<TransparentChannel> m_channel;
    std::atomic<bool> m_ticking{true};
    std::thread m_service;
    std::thread m_tick;
};

// The peer: one epoll thread that accepts one client on each listener and
// writes what one side sends to the other.
class EpollRelay : public Relay {
public:
    EpollRelay()
    {
        m_listeners[0] = Listen(a);
        m_listeners[1] = Listen(b);
        m_epoll = epoll_create1(0);
        m_stop = eventfd(0, EFD_NONBLOCK);
        Watch(m_stop);
        Watch(m_listeners[0]);
        Watch(m_listeners[1]);
        m_thread = std::thread([this] { Run(); });
    }
    ~EpollRelay() override
    {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(m_stop, &one, sizeof one);
        m_thread.join();
        for (int fd : {m_listeners[0], m_listeners[1], m_sides[0], m_sides[1], m_epoll, m_stop})
            if (fd >= 0)
                close(fd);
    }
    bool Ready() override { return m_ready; }

private:
    void Watch(int fd)
    {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
    }
    void Run()
    {
        std::vector<uint8_t> buffer(kTransferUnit);
        epoll_event events[4];
        for (;;) {
            const int n = epoll_wait(m_epoll, events, 4, -1);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == m_stop)
                    return;
                if (fd == m_listeners[0] || fd == m_listeners[1]) {
                    const int side = fd == m_listeners[0] ? 0 : 1;
                    m_sides[side] = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
                    NoDelay(m_sides[side]);
                    Watch(m_sides[side]);
                    m_ready = m_sides[0] >= 0 && m_sides[1] >= 0;
                    continue;
                }
                const int to = fd == m_sides[0] ? m_sides[1] : m_sides[0];
                const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
                if (got > 0 && to >= 0)
                    WriteAll(to, buffer.data(), static_cast<std::size_t>(got));
            }
        }
    }
    // The receiving client always reads, so a full socket buffer only waits.
    static void WriteAll(int fd, const uint8_t* data, std::size_t size)
    {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return;
        }
    }

    int m_listeners[2] = {-1, -1};
    int m_sides[2] = {-1, -1};
    int m_epoll = -1;
    int m_stop = -1;
    std::atomic<bool> m_ready{false};
    std::thread m_thread;
};

// The two clients of a relay, connected once it takes them.
struct Clients {
    explicit Clients(Relay& relay) : a(ConnectClient(relay.a)), b(ConnectClient(relay.b))
    {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (!relay.Ready() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ready = relay.Ready();
    }
    // False, with the run marked failed, when the relay did not take both.
    bool Ready(benchmark::State& state) const
    {
        if (!ready)
            state.SkipWithError("relay did not take both clients");
        return ready;
    }
    ~Clients()
    {
        close(a);
        close(b);
    }
    int a;
    int b;
    bool ready = false;
};

template <class R>
void BM_RoundTrip(benchmark::State& state)
{
    R relay;
    Clients clients(relay);
    if (!clients.Ready(state))
        return;
    ClientCpu clientCpu;
    std::atomic<bool> echoing{true};
    std::thread echo([&] {
        const double start = ThreadCpuSeconds();
        uint8_t byte = 0;
        while (echoing && recv(clients.b, &byte, 1, 0) == 1)
            SendAll(clients.b, &byte, 1);
        clientCpu.Add(start);
    });
    std::vector<double> micros;
    uint8_t byte = 0x5A;
    const double mainStart = ThreadCpuSeconds();
    const double processStart = SelfCpuSeconds();
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!SendAll(clients.a, &byte, 1) || !ReadAll(clients.a, &byte, 1)) {
            state.SkipWithError("byte lost");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        ++byte;
    }
    const double mainEnd = ThreadCpuSeconds();
    echoing = false;
    shutdown(clients.b, SHUT_RDWR);
    echo.join();
    // The echo's own wake-up at the shutdown is a client's, as it is counted.
    const double processEnd = SelfCpuSeconds();
    clientCpu.Add(mainStart, mainEnd);
    if (!micros.empty()) {
        state.counters["cpu_us_per_trip"] =
            (processEnd - processStart - clientCpu.Seconds()) * 1e6 / static_cast<double>(micros.size());
        std::sort(micros.begin(), micros.end());
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    }
}

template <class R>
void BM_Throughput(benchmark::State& state)
{
    R relay;
    Clients clients(relay);
    if (!clients.Ready(state))
        return;
    std::vector<uint8_t> sent(kThroughputBytes);
    for (std::size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<uint8_t>(i * 7 + i / 251);
    std::vector<uint8_t> received(kThroughputBytes);
    double seconds = 0;
    double relayCpu = 0;
    for (auto _ : state) {
        ClientCpu clientCpu;
        const double processStart = SelfCpuSeconds();
        const double readerStart = ThreadCpuSeconds();
        const auto start = Clock::now();
        std::thread sender([&] {
            const double senderStart = ThreadCpuSeconds();
            SendAll(clients.a, sent.data(), sent.size());
            clientCpu.Add(senderStart);
        });
        const bool whole = ReadAll(clients.b, received.data(), received.size());
        clientCpu.Add(readerStart);
        sender.join();
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        relayCpu += SelfCpuSeconds() - processStart - clientCpu.Seconds();
        if (!whole || received != sent) {
            state.SkipWithError("bytes lost or changed");
            break;
        }
    }
    if (seconds > 0) {
        const double megabytes = static_cast<double>(state.iterations() * kThroughputBytes) / 1e6;
        state.counters["MBps"] = megabytes / seconds;
        state.counters["cpu_ms_per_MB"] = relayCpu * 1e3 / megabytes;
    }
}

BENCHMARK(BM_RoundTrip<ChannelRelay>)->Name("RoundTrip/channel")->UseRealTime()->MinTime(bench::MinTime(0.5));
BENCHMARK(BM_RoundTrip<EpollRelay>)->Name("RoundTrip/epoll")->UseRealTime()->MinTime(bench::MinTime(0.5));
BENCHMARK(BM_Throughput<ChannelRelay>)->Name("Throughput/channel")->UseRealTime()->MinTime(bench::MinTime(0.5));
BENCHMARK(BM_Throughput<EpollRelay>)->Name("Throughput/epoll")->UseRealTime()->MinTime(bench::MinTime(0.5));

void PrintPair(const RunCollector& c, const char* what, const std::string& ours, const std::string& peer,
               const char* counter, const char* unit, const char* goal)
{
    const auto a = c.Counter(ours, counter);
    const auto b = c.Counter(peer, counter);
    const Ratio r = RatioOf(a, b);
    if (r.valid)
        std::printf("%-34s channel %9.2f  relay %9.2f %-8s channel / relay %.3f [%.3f-%.3f]%s\n", what, Median(a),
                    Median(b), unit, r.median, r.low, r.high, goal);
}

void PrintSummary(const RunCollector& c, const OneCore& pin)
{
    std::printf("\nTransparent channel between two TCP ports against an epoll relay, 127.0.0.1, %s\n",
                pin.Label());
    PrintPair(c, "one-byte round trip p50", "RoundTrip/channel", "RoundTrip/epoll", "p50_us", "us",
              " (goal: at most 2)");
    PrintPair(c, "  processor per round trip", "RoundTrip/channel", "RoundTrip/epoll", "cpu_us_per_trip", "us", "");
    PrintPair(c, "throughput of 4 MB, whole, in order", "Throughput/channel", "Throughput/epoll", "MBps", "MB/s",
              " (goal: at least 0.3)");
    PrintPair(c, "  processor per MB", "Throughput/channel", "Throughput/epoll", "cpu_ms_per_MB", "ms", "");
}

} // namespace

int main(int argc, char** argv)
{
    // The log lines of ports and channels are not what is measured.
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    // The one-core mode pins this process, and so every thread it starts.
    const OneCore pin;
    // Channels whose ports received bytes are stepped as in the gateway.
    ChannelStepper::Start();
    RunCollector collector;
    const int status = RunInterleaved(argc, argv, collector);
    ChannelStepper::Stop();
    if (status == 0)
        PrintSummary(collector, pin);
    return status;
}
