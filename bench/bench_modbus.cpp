// Modbus TCP polling on 127.0.0.1 against libmodbus slaves (our test device,
// tests/field/modbus/LibmodbusSlave, in a process of their own as devices
// elsewhere would be), side by side with a libmodbus client
// doing the same reads (modbus_read_registers of 10 holding registers in a
// loop).
//
// Ours: one Modbus master per device on its own Channel2 with a TCP client
// port served by the socket manager, communication delay 0, the whole road
// of a value (framing, decoding, scaling, the database store). Its channels
// are stepped in two ways:
//   Tick     every 2 ms, as the core's main tick steps every channel (one
//            step sends, a later one takes the answer);
//   Receive  as the gateway runs them: a channel whose port has received
//            bytes is stepped by the channel stepper (on the socket thread
//            right after its pass, or on the stepper's own thread), so an
//            answer taken is followed at once by the next request, and the
//            2 ms tick steps every channel as the fallback.
// libmodbus: one blocking client per device, each in a thread of its own
// (with 16 devices, 16 threads), and, for 16 devices, also one client loop
// that reads the 16 devices in turn from one thread (as one poll loop would);
// it waits for nothing but its socket. From outside: the same client loop for
// one device as a process of its own (forked), counted at its device, as
// bench_process and a hand-run libmodbus loop count; it must agree with the
// libmodbus client row.
//
// Figures: completed polls per second (one device; 16 devices on 16
// channels), processor time per poll (cpu_us_per_poll: this process's, which
// holds no device; for the outside loop the child's own), and the time from a register change at the
// slave to the new value in the database (for libmodbus: to the client's read
// that returns it), p50 and p99 over the changes of a run. With
// KAVEX_BENCH_CORES=1 masters, clients and devices share one core, as on the
// board (OneCore.h). Each benchmark runs five times, interleaved
// (BenchRuns.h); the summary pairs the n-th runs and prints the ratio ours /
// libmodbus as median [range].
//
// Unfair either way: libmodbus stores nothing, ours passes the database and
// its locks per value; ours steps all channels from one thread (as the core
// does), libmodbus gets a thread per device. On one core the devices take
// their share of the one core: the more processor a master leaves them, the
// faster they answer.
#include <benchmark/benchmark.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <modbus/modbus.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "BenchRuns.h"
#include "OneCore.h"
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
#include "protocol/ChannelStepper.h"
#include "system/ActingGate.h"

namespace {

using Clock = std::chrono::steady_clock;
using kavex::test::modbus::LibmodbusSlave;
using kavex::test::modbus::MasterBench;
using kavex::test::modbus::MasterOptions;
using Ring = Gateway::Port::CircularBufferTemplate<65535>;

constexpr int kRegisters = 10;
constexpr auto kWindow = std::chrono::milliseconds(300);

enum class Drive { Tick, Receive };

// The whole block through read or write on a pipe; false when it ended.
template <class Transfer, class Byte>
bool WholeBlock(Transfer transfer, int fd, Byte* bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = transfer(fd, bytes, size);
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteBlock(int fd, const void* data, std::size_t size)
{
    return WholeBlock(::write, fd, static_cast<const uint8_t*>(data), size);
}

bool ReadBlock(int fd, void* data, std::size_t size)
{
    return WholeBlock(::read, fd, static_cast<uint8_t*>(data), size);
}

// The devices as a process of their own, as devices elsewhere are to the
// gateway and to a libmodbus client: forked at the start of a run, each a
// LibmodbusSlave (unit 1) on a free port of 127.0.0.1. The run asks them
// over a pipe for the requests they have answered and to set a register.
// (Devices in the measuring process would make every exchange a switch
// between threads of one process, cheaper than the switch between
// processes that every real exchange costs on one core.)
class Devices {
public:
    explicit Devices(int count) : m_ports(static_cast<std::size_t>(count))
    {
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipe for the devices");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            Serve(count, toChild[0], fromChild[1]);
            ::_exit(0);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        m_toChild = toChild[1];
        m_fromChild = fromChild[0];
        if (m_pid < 0 || !ReadBlock(m_fromChild, m_ports.data(), m_ports.size() * sizeof(uint16_t)))
            throw std::runtime_error("the devices did not start");
    }
    ~Devices()
    {
        const Command quit{'q', 0, 0};
        WriteBlock(m_toChild, &quit, sizeof quit);
        ::close(m_toChild);
        ::close(m_fromChild);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    uint16_t Port(int device) const { return m_ports[static_cast<std::size_t>(device)]; }
    // The requests all devices have received so far.
    std::size_t Requests()
    {
        const Command count{'n', 0, 0};
        uint64_t n = 0;
        if (!WriteBlock(m_toChild, &count, sizeof count) || !ReadBlock(m_fromChild, &n, sizeof n))
            throw std::runtime_error("the devices do not answer");
        return static_cast<std::size_t>(n);
    }
    // Holding register 0 of the first device.
    void SetFirstRegister(uint16_t value)
    {
        const Command set{'s', value, 0};
        uint8_t done = 0;
        if (!WriteBlock(m_toChild, &set, sizeof set) || !ReadBlock(m_fromChild, &done, sizeof done))
            throw std::runtime_error("the devices do not answer");
    }

private:
    struct Command {
        char op;
        uint16_t value;
        uint8_t spare;
    };
    static void Serve(int count, int in, int out)
    {
        std::vector<std::unique_ptr<LibmodbusSlave>> slaves;
        std::vector<uint16_t> ports;
        for (int d = 0; d < count; ++d) {
            slaves.push_back(LibmodbusSlave::Tcp(1));
            slaves.back()->SetRecording(false);
            ports.push_back(slaves.back()->Port());
        }
        WriteBlock(out, ports.data(), ports.size() * sizeof(uint16_t));
        Command command{};
        while (ReadBlock(in, &command, sizeof command) && command.op != 'q') {
            if (command.op == 'n') {
                uint64_t n = 0;
                for (auto& slave : slaves)
                    n += slave->RequestCount();
                WriteBlock(out, &n, sizeof n);
            } else if (command.op == 's') {
                slaves.front()->SetHoldingRegister(0, command.value);
                const uint8_t done = 1;
                WriteBlock(out, &done, sizeof done);
            }
        }
        slaves.clear();
    }
    std::vector<uint16_t> m_ports;
    pid_t m_pid = -1;
    int m_toChild = -1;
    int m_fromChild = -1;
};

// One device and the master that polls it.
struct Line {
    libcpp::Communication::ThreadSafeBuffer in{new Ring};
    libcpp::Communication::ThreadSafeBuffer out{new Ring};
    Gateway::Port::IoBufferImpl buffers{&in, &out};
    std::unique_ptr<Gateway::Port::Network::TcpIpClientSetup> setup;
    std::shared_ptr<Gateway::Port::Network::TcpIpPort> port;
    std::unique_ptr<MasterBench> bench;
    uint32_t first = 0;  // database index of the AI at holding register 0
};

// A port that keeps its connection to the device whatever the side's
// acting: every side's port did before the standby of a pair held none.
class KeptPort : public Gateway::Port::Network::TcpIpPort {
public:
    using TcpIpPort::TcpIpPort;
    void HoldConnection(bool) override {}
};

class Ours {
public:
    // kept: the ports keep their connections while the side may not act.
    Ours(int devices, Drive drive, bool kept = false) : m_drive(drive), m_devices(devices)
    {
        m_sockets.SetSelectTimeout(5);
        for (int d = 0; d < devices; ++d) {
            auto line = std::make_unique<Line>();
            line->setup = std::make_unique<Gateway::Port::Network::TcpIpClientSetup>(
                nullptr, Gateway::Port::Network::IpAddress("127.0.0.1"), m_devices.Port(d));
            if (kept)
                line->port = std::make_shared<KeptPort>(&m_sockets, line->setup.get(), &line->buffers);
            else
                line->port = std::make_shared<Gateway::Port::Network::TcpIpPort>(&m_sockets, line->setup.get(),
                                                                                 &line->buffers);
            line->bench = std::make_unique<MasterBench>(line->port, false);
            if (m_drive == Drive::Receive)
                line->bench->channel.EnableStepOnReceive();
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
        for (auto& line : m_lines)
            line->bench->channel.DisableStepOnReceive();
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

    // One 2 ms tick of the stepping thread (the core's main tick); with
    // Receive the channel stepper steps the channels on received bytes
    // meanwhile.
    void Round()
    {
        m_nextTick += std::chrono::milliseconds(2);
        const auto now = Clock::now();
        if (m_nextTick < now)
            m_nextTick = now;
        std::this_thread::sleep_until(m_nextTick);
        for (auto& line : m_lines)
            line->bench->channel.Step();
    }

    // Steps the channels when the tick is due; answers at once otherwise.
    void TickIfDue()
    {
        const auto now = Clock::now();
        if (now < m_nextTick + std::chrono::milliseconds(2))
            return;
        m_nextTick = now;
        for (auto& line : m_lines)
            line->bench->channel.Step();
    }

    std::size_t Requests() { return m_devices.Requests(); }
    Devices& GetDevices() { return m_devices; }
    Line& First() { return *m_lines.front(); }

private:

    Drive m_drive;
    Devices m_devices;
    Gateway::Port::Network::SocketManagerImpl m_sockets;
    std::vector<std::unique_ptr<Line>> m_lines;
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
    double cpu = 0;
    for (auto _ : state) {
        const std::size_t before = ours.Requests();
        const double cpuStart = bench::SelfCpuSeconds();
        const auto start = Clock::now();
        while (Clock::now() - start < kWindow)
            ours.Round();
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        cpu += bench::SelfCpuSeconds() - cpuStart;
        polls += static_cast<double>(ours.Requests() - before);
    }
    state.counters["polls_per_s"] = polls / seconds;
    if (polls > 0)
        state.counters["cpu_us_per_poll"] = cpu * 1e6 / polls;
}

// state.range(1): 0 one thread per device, 1 one loop over all devices.
void BM_PollsLibmodbus(benchmark::State& state)
{
    const int devices = static_cast<int>(state.range(0));
    const bool oneLoop = state.range(1) != 0;
    Devices slaves(devices);
    std::vector<modbus_t*> clients;
    for (int d = 0; d < devices; ++d) {
        modbus_t* client = modbus_new_tcp("127.0.0.1", slaves.Port(d));
        modbus_set_slave(client, 1);
        if (modbus_connect(client) != 0) {
            state.SkipWithError("no connection");
            return;
        }
        clients.push_back(client);
    }
    double polls = 0;
    double seconds = 0;
    double cpu = 0;
    for (auto _ : state) {
        std::atomic<long> done{0};
        const double cpuStart = bench::SelfCpuSeconds();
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
        cpu += bench::SelfCpuSeconds() - cpuStart;
        polls += static_cast<double>(done.load());
    }
    state.counters["polls_per_s"] = polls / seconds;
    if (polls > 0)
        state.counters["cpu_us_per_poll"] = cpu * 1e6 / polls;
    for (modbus_t* client : clients) {
        modbus_close(client);
        modbus_free(client);
    }
}

// The libmodbus client loop as a process of its own, as one runs it by hand:
// forked, it reads a device for the window and ends; the
// polls are counted at the device, the processor time is the child's.
void BM_PollsOutside(benchmark::State& state)
{
    Devices slave(1);
    double polls = 0;
    double seconds = 0;
    double cpu = 0;
    for (auto _ : state) {
        const std::size_t before = slave.Requests();
        const auto start = Clock::now();
        const pid_t child = ::fork();
        if (child == 0) {
            modbus_t* client = modbus_new_tcp("127.0.0.1", slave.Port(0));
            modbus_set_slave(client, 1);
            if (modbus_connect(client) != 0)
                ::_exit(1);
            uint16_t values[kRegisters];
            while (Clock::now() - start < kWindow)
                modbus_read_registers(client, 0, kRegisters, values);
            ::_exit(0);
        }
        rusage usage{};
        int status = 0;
        ::wait4(child, &status, 0, &usage);
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        polls += static_cast<double>(slave.Requests() - before);
        cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the outside loop did not connect");
            return;
        }
    }
    state.counters["polls_per_s"] = polls / seconds;
    if (polls > 0)
        state.counters["cpu_us_per_poll"] = cpu * 1e6 / polls;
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
        ours.GetDevices().SetFirstRegister(value);
        const auto start = Clock::now();
        const float expected = value / 65535.0f;
        // Looked at every 50 us, so the figure is not the tick's grain.
        while (line.bench->core.Ai(line.first).value != expected) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            ours.TickIfDue();
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    Percentiles(state, latencies);
}

void BM_ChangeLibmodbus(benchmark::State& state)
{
    Devices slave(1);
    modbus_t* client = modbus_new_tcp("127.0.0.1", slave.Port(0));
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
        slave.SetFirstRegister(value);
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

// ---------------------------------------------------------------- takeover

// The side becomes active (its lease granted) after a spell as the standby
// of a pair: the time to the device's current value in the database. Held
// (0): the standby held no connection, so the new active first connects;
// kept (1): the connection stayed open, as before the standby held none.
// The device's register changed while the side stood by. Stepped on
// receive, with the 2 ms tick as the fallback.
void BM_TakeoverOurs(benchmark::State& state)
{
    const bool kept = state.range(0) != 0;
    Ours ours(1, Drive::Receive, kept);
    if (!ours.AllOpen()) {
        state.SkipWithError("no connection");
        return;
    }
    Line& line = ours.First();
    std::vector<double> latencies;
    uint16_t value = 1;
    for (auto _ : state) {
        Gateway::System::SetActingLease(0);
        // Standby until no request is out (one whose answer or time-out
        // the side still waits for: it decided to poll as its lease lapsed)
        // and, held, its connection is gone.
        const auto settle = Clock::now() + std::chrono::milliseconds(20);
        while (Clock::now() < settle || line.bench->Master().AwaitsAnswer() || (!kept && line.port->IsOpen()))
            ours.Round();
        value = static_cast<uint16_t>(value % 60000 + 1);
        ours.GetDevices().SetFirstRegister(value);
        const float expected = value / 65535.0f;
        const auto start = Clock::now();
        Gateway::System::SetActingLease(Gateway::System::SteadyMs() + 3600 * 1000);
        while (line.bench->core.Ai(line.first).value != expected) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            ours.TickIfDue();
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    Gateway::System::ClearActingGate();
    Percentiles(state, latencies);
}

BENCHMARK(BM_PollsOurs)->Args({1, 0})->Args({1, 1})->Args({16, 0})->Args({16, 1})->Iterations(bench::Iterations(2))->UseRealTime();
BENCHMARK(BM_PollsLibmodbus)->Args({1, 0})->Args({16, 0})->Args({16, 1})->Iterations(bench::Iterations(2))->UseRealTime();
BENCHMARK(BM_PollsOutside)->Iterations(bench::Iterations(2))->UseRealTime();
BENCHMARK(BM_ChangeOurs)->Arg(0)->Arg(1)->Iterations(bench::Iterations(200))->UseRealTime();
BENCHMARK(BM_ChangeLibmodbus)->Iterations(bench::Iterations(200))->UseRealTime();
BENCHMARK(BM_TakeoverOurs)->Arg(0)->Arg(1)->Iterations(bench::Iterations(100))->UseRealTime();

void PrintSummary(const bench::RunCollector& c, const bench::OneCore& pin)
{
    auto polls = [&](const std::string& run) { return c.Counter(run, "polls_per_s"); };
    auto cpu = [&](const std::string& run) { return c.Counter(run, "cpu_us_per_poll"); };
    std::printf("\nCompleted polls per second (10 registers each) and processor time per poll, %s; median of the "
                "runs; ours / libmodbus per pair of runs: median [range]\n",
                pin.Label());
    struct Pair {
        const char* devices;
        const char* peer;
        const char* peerName;
    };
    for (const Pair& p : {Pair{"1", "1/0", "client"}, Pair{"16", "16/0", "16 threads"}, Pair{"16", "16/1", "one loop"}}) {
        const std::string peer = std::string("BM_PollsLibmodbus/") + p.peer;
        for (const char* drive : {"0", "1"}) {
            const std::string ours = std::string("BM_PollsOurs/") + p.devices + "/" + drive;
            const bench::Ratio r = bench::RatioOf(polls(ours), polls(peer));
            const bench::Ratio rc = bench::RatioOf(cpu(ours), cpu(peer));
            std::printf("%2s device(s), ours stepped on %-8s %9.0f  libmodbus %-10s %9.0f  ratio %.3f [%.3f-%.3f]; "
                        "processor %.1f vs %.1f us/poll, ratio %.2f [%.2f-%.2f]\n",
                        p.devices, drive[0] == '0' ? "tick" : "receive", bench::Median(polls(ours)), p.peerName,
                        bench::Median(polls(peer)), r.median, r.low, r.high, bench::Median(cpu(ours)),
                        bench::Median(cpu(peer)), rc.median, rc.low, rc.high);
        }
    }
    const bench::Ratio outside = bench::RatioOf(polls("BM_PollsLibmodbus/1/0"), polls("BM_PollsOutside"));
    if (outside.valid) {
        const auto in = polls("BM_PollsLibmodbus/1/0");
        const auto out = polls("BM_PollsOutside");
        std::printf("libmodbus client here %.0f [%.0f-%.0f], as a process of its own %.0f [%.0f-%.0f] polls/s "
                    "(%.1f vs %.1f us/poll); here / outside %.3f [%.3f-%.3f]\n",
                    bench::Median(in), *std::min_element(in.begin(), in.end()),
                    *std::max_element(in.begin(), in.end()), bench::Median(out),
                    *std::min_element(out.begin(), out.end()), *std::max_element(out.begin(), out.end()),
                    bench::Median(cpu("BM_PollsLibmodbus/1/0")), bench::Median(cpu("BM_PollsOutside")),
                    outside.median, outside.low, outside.high);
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
    std::printf("\nA pair's standby becomes active: its lease granted to the device's current value in the "
                "database, microseconds, median of the runs\n");
    for (const char* kept : {"0", "1"}) {
        const std::string run = std::string("BM_TakeoverOurs/") + kept;
        std::printf("%-44s p50 %8.0f  p99 %8.0f\n",
                    kept[0] == '0' ? "no connection held: connects first" : "connection kept open while standby",
                    bench::Median(c.Counter(run, "p50_us")), bench::Median(c.Counter(run, "p99_us")));
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Log lines are not what is measured.
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    // The one-core mode pins this process, its threads and the outside loop.
    const bench::OneCore pin;
    // Channels whose ports received bytes are stepped as in the gateway.
    ChannelStepper::Start();
    bench::RunCollector collector;
    const int status = bench::RunInterleaved(argc, argv, collector);
    ChannelStepper::Stop();
    if (status == 0)
        PrintSummary(collector, pin);
    return status;
}
