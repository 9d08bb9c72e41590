// Modbus TCP polling on 127.0.0.1 against libmodbus slaves (our test device,
// tests/field/modbus/LibmodbusSlave), side by side with a libmodbus client
// doing the same reads (modbus_read_registers of 10 holding registers in a
// loop).
//
// Ours: one Modbus master per device on its own Channel2 with a TCP client
// port served by the socket manager, communication delay 0, the whole road
// of a value (framing, decoding, scaling, the database store). Its channels
// are stepped in two ways:
//   Tick     every 2 ms, as the core's main tick steps every channel on this
//            branch (one step sends, a later one takes the answer);
//   Receive  when a port has received bytes (the socket manager's
//            data-received signal wakes the stepping thread), and at the
//            latest after 2 ms; a wake steps every channel twice, so an
//            answer taken is followed at once by the next request. This is
//            how the channel steps once it runs on received bytes.
// libmodbus: one blocking client per device, each in a thread of its own
// (with 16 devices, 16 threads), and, for 16 devices, also one client loop
// that reads the 16 devices in turn from one thread (as one poll loop would);
// it waits for nothing but its socket.
//
// Figures: completed polls per second (one device; 16 devices on 16
// channels), and the time from a register change at the slave to the new
// value in the database (for libmodbus: to the client's read that returns
// it), p50 and p99 over the changes of a run. Each benchmark runs five times,
// interleaved (BenchRuns.h); the summary pairs the n-th runs and prints the
// ratio ours / libmodbus as median [range].
//
// Unfair either way: libmodbus stores nothing, ours passes the database and
// its locks per value; ours steps all channels from one thread (as the core
// does), libmodbus gets a thread per device.
#include <benchmark/benchmark.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <modbus/modbus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "BenchRuns.h"
#include "FakeClock.h"
#include "modbus/LibmodbusSlave.h"
#include "modbus/ModbusTestSupport.h"
#include "port/buffer/CircularBufferTemplate.h"
#include "port/buffer/IoBuffer.h"
#include "port/buffer/ThreadSafeBuffer.h"
#include "port/network/IpAddress.h"
#include "port/network/SocketManagerImpl.h"
#include "port/network/TcpIpClientSetup.h"
#include "port/network/TcpIpPort.h"

namespace {

using Clock = std::chrono::steady_clock;
using kavex::test::modbus::LibmodbusSlave;
using kavex::test::modbus::MasterBench;
using kavex::test::modbus::MasterOptions;
using Ring = Gateway::Port::CircularBufferTemplate<65535>;

constexpr int kRegisters = 10;
constexpr auto kWindow = std::chrono::milliseconds(300);

enum class Drive { Tick, Receive };

// One device and the master that polls it.
struct Line {
    std::unique_ptr<LibmodbusSlave> slave;
    libcpp::Communication::ThreadSafeBuffer in{new Ring};
    libcpp::Communication::ThreadSafeBuffer out{new Ring};
    Gateway::Port::IoBufferImpl buffers{&in, &out};
    std::unique_ptr<Gateway::Port::Network::TcpIpClientSetup> setup;
    std::shared_ptr<Gateway::Port::Network::TcpIpPort> port;
    std::unique_ptr<MasterBench> bench;
    uint32_t first = 0;  // database index of the AI at holding register 0
};

class Ours {
public:
    Ours(int devices, Drive drive) : m_drive(drive)
    {
        m_sockets.SetSelectTimeout(5);
        for (int d = 0; d < devices; ++d) {
            auto line = std::make_unique<Line>();
            line->slave = LibmodbusSlave::Tcp(1);
            line->slave->SetRecording(false);
            line->setup = std::make_unique<Gateway::Port::Network::TcpIpClientSetup>(
                nullptr, Gateway::Port::Network::IpAddress("127.0.0.1"), line->slave->Port());
            line->port = std::make_shared<Gateway::Port::Network::TcpIpPort>(&m_sockets, line->setup.get(),
                                                                             &line->buffers);
            line->port->dataReceived.connect([this] { Wake(); });
            line->bench = std::make_unique<MasterBench>(line->port, false);
            for (int r = 0; r < kRegisters; ++r) {
                const uint32_t index = line->bench->objects.Ai(40001 + r, 7);
                if (r == 0)
                    line->first = index;
            }
            MasterOptions options(0, 1, 0, 1000, "");
            line->bench->Start(options);
            line->port->Configure();
            m_lines.push_back(std::move(line));
        }
        m_sockets.Start();
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < deadline && !AllOpen())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Ours()
    {
        m_sockets.RequestStop();
        m_sockets.Join();
        for (auto& line : m_lines) {
            line->bench.reset();
            line->port.reset();
        }
    }

    bool AllOpen()
    {
        for (auto& line : m_lines)
            if (!line->port->IsOpen())
                return false;
        return true;
    }

    // One round of the stepping thread.
    void Round()
    {
        if (m_drive == Drive::Tick) {
            m_nextTick += std::chrono::milliseconds(2);
            const auto now = Clock::now();
            if (m_nextTick < now)
                m_nextTick = now;
            std::this_thread::sleep_until(m_nextTick);
            StepAll();
            return;
        }
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_woken.wait_for(lock, std::chrono::milliseconds(2), [this] { return m_pending; });
            m_pending = false;
        }
        StepAll();
        StepAll();
    }

    std::size_t Requests()
    {
        std::size_t n = 0;
        for (auto& line : m_lines)
            n += line->slave->RequestCount();
        return n;
    }
    Line& First() { return *m_lines.front(); }

private:
    void Wake()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_pending = true;
        }
        m_woken.notify_one();
    }
    void StepAll()
    {
        for (auto& line : m_lines)
            line->bench->channel.channelMain();
    }

    Drive m_drive;
    Gateway::Port::Network::SocketManagerImpl m_sockets;
    std::vector<std::unique_ptr<Line>> m_lines;
    std::mutex m_mutex;
    std::condition_variable m_woken;
    bool m_pending = false;
    Clock::time_point m_nextTick = Clock::now();
};

void Percentiles(benchmark::State& state, std::vector<double> us)
{
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// ---------------------------------------------------------------- polls per second

void BM_PollsOurs(benchmark::State& state)
{
    Ours ours(static_cast<int>(state.range(0)), state.range(1) ? Drive::Receive : Drive::Tick);
    if (!ours.AllOpen()) {
        state.SkipWithError("no connection");
        return;
    }
    double polls = 0;
    double seconds = 0;
    for (auto _ : state) {
        const std::size_t before = ours.Requests();
        const auto start = Clock::now();
        while (Clock::now() - start < kWindow)
            ours.Round();
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        polls += static_cast<double>(ours.Requests() - before);
    }
    state.counters["polls_per_s"] = polls / seconds;
}

// state.range(1): 0 one thread per device, 1 one loop over all devices.
void BM_PollsLibmodbus(benchmark::State& state)
{
    const int devices = static_cast<int>(state.range(0));
    const bool oneLoop = state.range(1) != 0;
    std::vector<std::unique_ptr<LibmodbusSlave>> slaves;
    std::vector<modbus_t*> clients;
    for (int d = 0; d < devices; ++d) {
        slaves.push_back(LibmodbusSlave::Tcp(1));
        slaves.back()->SetRecording(false);
        modbus_t* client = modbus_new_tcp("127.0.0.1", slaves.back()->Port());
        modbus_set_slave(client, 1);
        if (modbus_connect(client) != 0) {
            state.SkipWithError("no connection");
            return;
        }
        clients.push_back(client);
    }
    double polls = 0;
    double seconds = 0;
    for (auto _ : state) {
        std::atomic<long> done{0};
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        if (oneLoop) {
            uint16_t values[kRegisters];
            while (Clock::now() - start < kWindow)
                for (modbus_t* client : clients)
                    if (modbus_read_registers(client, 0, kRegisters, values) == kRegisters)
                        ++done;
        } else {
            for (modbus_t* client : clients)
                threads.emplace_back([&, client] {
                    uint16_t values[kRegisters];
                    while (Clock::now() - start < kWindow)
                        if (modbus_read_registers(client, 0, kRegisters, values) == kRegisters)
                            ++done;
                });
        }
        for (auto& thread : threads)
            thread.join();
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        polls += static_cast<double>(done.load());
    }
    state.counters["polls_per_s"] = polls / seconds;
    for (modbus_t* client : clients) {
        modbus_close(client);
        modbus_free(client);
    }
}

// ---------------------------------------------------------------- change to database

void BM_ChangeOurs(benchmark::State& state)
{
    Ours ours(1, state.range(0) ? Drive::Receive : Drive::Tick);
    if (!ours.AllOpen()) {
        state.SkipWithError("no connection");
        return;
    }
    Line& line = ours.First();
    std::mt19937 random(7);
    std::vector<double> latencies;
    uint16_t value = 1;
    for (auto _ : state) {
        // The change lands at a random moment of the poll cycle.
        const auto settle = Clock::now() + std::chrono::microseconds(random() % 3000);
        while (Clock::now() < settle)
            ours.Round();
        value = static_cast<uint16_t>(value % 60000 + 1);
        line.slave->SetHoldingRegister(0, value);
        const auto start = Clock::now();
        const float expected = value / 65535.0f;
        while (line.bench->core.Ai(line.first).value != expected)
            ours.Round();
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    Percentiles(state, latencies);
}

void BM_ChangeLibmodbus(benchmark::State& state)
{
    auto slave = LibmodbusSlave::Tcp(1);
    slave->SetRecording(false);
    modbus_t* client = modbus_new_tcp("127.0.0.1", slave->Port());
    modbus_set_slave(client, 1);
    if (modbus_connect(client) != 0) {
        state.SkipWithError("no connection");
        return;
    }
    std::mt19937 random(7);
    std::vector<double> latencies;
    uint16_t value = 1;
    uint16_t values[kRegisters];
    for (auto _ : state) {
        const auto settle = Clock::now() + std::chrono::microseconds(random() % 3000);
        while (Clock::now() < settle)
            modbus_read_registers(client, 0, kRegisters, values);
        value = static_cast<uint16_t>(value % 60000 + 1);
        slave->SetHoldingRegister(0, value);
        const auto start = Clock::now();
        do {
            modbus_read_registers(client, 0, kRegisters, values);
        } while (values[0] != value);
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    Percentiles(state, latencies);
    modbus_close(client);
    modbus_free(client);
}

BENCHMARK(BM_PollsOurs)->Args({1, 0})->Args({1, 1})->Args({16, 0})->Args({16, 1})->Iterations(2)->UseRealTime();
BENCHMARK(BM_PollsLibmodbus)->Args({1, 0})->Args({16, 0})->Args({16, 1})->Iterations(2)->UseRealTime();
BENCHMARK(BM_ChangeOurs)->Arg(0)->Arg(1)->Iterations(200)->UseRealTime();
BENCHMARK(BM_ChangeLibmodbus)->Iterations(200)->UseRealTime();

void PrintSummary(const bench::RunCollector& c)
{
    auto polls = [&](const std::string& run) { return c.Counter(run, "polls_per_s"); };
    std::printf("\nCompleted polls per second (10 registers each), median of the runs; ours / libmodbus per pair of "
                "runs: median [range]\n");
    struct Pair {
        const char* devices;
        const char* peer;
        const char* peerName;
    };
    for (const Pair& p : {Pair{"1", "1/0", "client"}, Pair{"16", "16/0", "16 threads"}, Pair{"16", "16/1", "one loop"}}) {
        const auto peer = polls(std::string("BM_PollsLibmodbus/") + p.peer);
        for (const char* drive : {"0", "1"}) {
            const auto ours = polls(std::string("BM_PollsOurs/") + p.devices + "/" + drive);
            const bench::Ratio r = bench::RatioOf(ours, peer);
            std::printf("%2s device(s), ours stepped on %-8s %9.0f  libmodbus %-10s %9.0f  ratio %.3f [%.3f-%.3f]\n",
                        p.devices, drive[0] == '0' ? "tick" : "receive", bench::Median(ours), p.peerName,
                        bench::Median(peer), r.median, r.low, r.high);
        }
    }
    std::printf("\nRegister change at the slave to the new value read (database for ours), microseconds, median of "
                "the runs\n");
    const std::string peer = "BM_ChangeLibmodbus";
    std::printf("libmodbus client          p50 %8.0f  p99 %8.0f\n", bench::Median(c.Counter(peer, "p50_us")),
                bench::Median(c.Counter(peer, "p99_us")));
    for (const char* drive : {"0", "1"}) {
        const std::string run = std::string("BM_ChangeOurs/") + drive;
        std::printf("ours stepped on %-8s  p50 %8.0f  p99 %8.0f\n", drive[0] == '0' ? "tick" : "receive",
                    bench::Median(c.Counter(run, "p50_us")), bench::Median(c.Counter(run, "p99_us")));
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Log lines are not what is measured.
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    bench::RunCollector collector;
    const int status = bench::RunInterleaved(argc, argv, collector);
    if (status == 0)
        PrintSummary(collector);
    return status;
}
