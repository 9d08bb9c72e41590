// What the database's log lines at INFO cost the whole gateway per change,
// against WARN: two kavex-gw processes, built by kavex-setup from one plant
// (a Modbus TCP master polling a device of 100 analog inputs, each with a
// comment, and a Sparkplug B edge node publishing every change to a local
// mosquitto), one with the run tree's own logging configuration (INFO into
// kavex-gw.log, events.csv), the other with every level of it raised to
// WARN. Each polls a libmodbus device of its own (the tests'
// LibmodbusSlave), which changes all 100 registers after every request the
// gateway made (so each poll brings 100 changes: the master's line and the
// edge node's line of each at INFO). A libmosquitto subscriber checks that
// both edge nodes publish DDATA.
//
// The gateways take turns, round by round (the other stopped with SIGSTOP):
// a round is N changes (20,000; KAVEX_BENCH_SMOKE: 1,000) and the time
// until the gateway is quiet again (its log writer done); the figure is
// the processor time of the gateway process (every thread, from its
// processor clock) per 1,000 changes, and INFO / WARN per pair of rounds;
// the goal is INFO at most 1.5 times WARN. KAVEX_BENCH_CORES=1 pins this
// program, both gateways and the broker to one core (bench/OneCore.h).
//
// Unfair to WARN: the Modbus exchanges and the idle cost of the gateway
// (its main tick, its timers) over a round count at both levels, and a
// round at INFO lasts as long as one at WARN. Unfair to INFO: every poll
// changes every register (a plant's device changes few of them), so the
// lines weigh more against the polling here than they would there.
//
//   bench_database_log_gateway [--rounds=N] [--changes=N] [--keep]
//   (kavex-gw and kavex-setup built first; defaults: 7 rounds of 20,000;
//   --keep leaves the gateways' folders with their log files in /tmp)
#include <mosquitto.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchRuns.h"
#include "GatewayTree.h"
#include "MosquittoProcess.h"
#include "OneCore.h"
#include "ProcessMeter.h"
#include "modbus/LibmodbusSlave.h"

namespace kavex::bench_database_log_gateway {

using Clock = std::chrono::steady_clock;
using kavex::test::modbus::LibmodbusSlave;

constexpr int kRegisters = 100;

using bench::RunProgram;

template <class Condition>
bool WaitFor(Condition condition, std::chrono::seconds limit)
{
    const auto until = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string Plant(uint16_t devicePort, uint16_t brokerPort, const std::string& node)
{
    std::string text = "[general]\nconfiguration-version = 4\nip-address = \"127.0.0.1/8\"\n"
                       "default-gateway = \"0.0.0.0\"\ninitialization-timeout = \"1 s\"\n"
                       "[xml]\ntimezone = \"UTC0\"\n"
                       "interface = [{ name = \"lo\", address = \"127.0.0.1\", netmask = \"255.0.0.0\" }]\n"
                       "[[port]]\nname = \"field\"\ntype = \"tcp-client\"\nremote-address = \"127.0.0.1\"\n"
                       "interface = \"lo\"\ntcp-port = " +
                       std::to_string(devicePort) +
                       "\nprotocol = \"modbus\"\nrole = \"master\"\npolling-timeout = \"1000 ms\"\n"
                       "remove-time = \"5 s\"\ndelay = \"10 ms\"\n"
                       "[[port]]\nname = \"broker\"\ntype = \"mqtt\"\nprotocol = \"sparkplug\"\nrole = \"slave\"\n"
                       "mqtt-brokers = [\"mqtt://127.0.0.1:" +
                       std::to_string(brokerPort) + "\"]\nsparkplug-group = \"Bench\"\nsparkplug-edge-node = \"" +
                       node + "\"\n[[device]]\nname = \"meter\"\nport = \"field\"\nlink-address = 1\n";
    for (int r = 0; r < kRegisters; ++r)
        text += "[[device.object]]\nkind = \"ai\"\naddress = " + std::to_string(101 + r) +
                "\nmaster-address = " + std::to_string(40001 + r) + "\nformat = \"uint16\"\ncomment = \"Feeder " +
                std::to_string(r) + " current\"\n";
    return text;
}

// Every level of a log configuration raised to WARN.
std::string AtWarn(std::string config)
{
    for (const char* tag : {"<level value=\"info\"", "<priority value=\"info\""}) {
        const std::string from(tag);
        std::string to = from;
        to.replace(to.find("info"), 4, "warn");
        for (std::size_t at; (at = config.find(from)) != std::string::npos;)
            config.replace(at, from.size(), to);
    }
    return config;
}

// A gateway on a run tree of its own, with its own device.
class Gateway {
public:
    Gateway(const std::string& node, uint16_t brokerPort, bool warn)
        : name(node), device(LibmodbusSlave::Tcp(1))
    {
        device->SetRecording(false);
        char pattern[] = "/tmp/bench_database_log_gateway.XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr)
            throw std::runtime_error("no temporary directory");
        m_dir = made;
        bench::WriteText(m_dir + "/plant.toml", Plant(device->Port(), brokerPort, node));
        if (RunProgram({KAVEX_SETUP_TOOL, "build", m_dir + "/plant.toml", "--run-dir", m_dir + "/run", "--listen",
                        "127.0.0.1", "--log-only"}) != 0)
            throw std::runtime_error("kavex-setup build failed");
        if (warn) {
            const std::string conf = m_dir + "/run/log-conf.xml";
            bench::WriteText(conf, AtWarn(bench::ReadText(conf)));
        }
        pid = bench::StartGatewayWith(m_dir, {"-c", m_dir + "/run/kavex-gw.conf"});
    }
    ~Gateway()
    {
        Continue();
        bench::StopProcess(pid);
        std::error_code ignored;
        if (keep)
            std::printf("  the gateway's folder is kept: %s\n", m_dir.c_str());
        else
            std::filesystem::remove_all(m_dir, ignored);
    }
    void Stop() { kill(pid, SIGSTOP); }
    void Continue() { kill(pid, SIGCONT); }
    // The bytes of its log files so far.
    std::uintmax_t LogBytes() const
    {
        std::error_code error;
        std::uintmax_t bytes = 0;
        for (const auto& file : std::filesystem::directory_iterator(m_dir + "/run/var/log", error))
            if (file.is_regular_file(error))
                bytes += file.file_size(error);
        return bytes;
    }

    std::string name;
    std::unique_ptr<LibmodbusSlave> device;
    pid_t pid = -1;
    // The folder (run tree, log files) stays when the gateway ends.
    static inline bool keep = false;

private:
    std::string m_dir;
};

// Changes every register of the device after each request the gateway
// made, until `changes` changes are made; a request counted after the
// registers were set reads them all (the device counts a request before it
// answers it).
void Change(LibmodbusSlave& device, long changes, uint16_t& value)
{
    for (long made = 0; made < changes; made += kRegisters) {
        ++value;
        for (int r = 0; r < kRegisters; ++r)
            device.SetHoldingRegister(static_cast<uint32_t>(r), static_cast<uint16_t>(value + r));
        const std::size_t seen = device.RequestCount();
        if (!WaitFor([&] { return device.RequestCount() > seen; }, std::chrono::seconds(10)))
            throw std::runtime_error("the gateway does not poll its device");
    }
}

// DDATA messages of each edge node at the broker.
class Subscriber {
public:
    explicit Subscriber(uint16_t port)
    {
        mosquitto_lib_init();
        m_client = mosquitto_new("bench-subscriber", true, this);
        mosquitto_message_callback_set(m_client, [](mosquitto*, void* self, const mosquitto_message* message) {
            const char* topic = message->topic;
            auto* me = static_cast<Subscriber*>(self);
            (std::strstr(topic, "/info/") != nullptr ? me->info : me->warn) += 1;
        });
        mosquitto_connect_callback_set(m_client, [](mosquitto* client, void*, int) {
            mosquitto_subscribe(client, nullptr, "spBv1.0/Bench/DDATA/#", 0);
        });
        if (mosquitto_connect(m_client, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(m_client) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("the subscriber cannot connect to the broker");
    }
    ~Subscriber()
    {
        mosquitto_disconnect(m_client);
        mosquitto_loop_stop(m_client, false);
        mosquitto_destroy(m_client);
        mosquitto_lib_cleanup();
    }
    std::atomic<long> info{0};
    std::atomic<long> warn{0};

private:
    mosquitto* m_client = nullptr;
};

struct Options {
    int rounds = bench::Smoke() ? 1 : 7;
    long changes = bench::Smoke() ? 1000 : 20000;
};

Options ReadOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--rounds=", 0) == 0)
            options.rounds = std::max(1, std::atoi(arg.c_str() + 9));
        else if (arg.rfind("--changes=", 0) == 0)
            options.changes = std::max<long>(kRegisters, std::atol(arg.c_str() + 10));
        else if (arg == "--keep")
            Gateway::keep = true;
        else
            throw std::runtime_error("usage: bench_database_log_gateway [--rounds=N] [--changes=N] [--keep]");
    }
    return options;
}

// Processor milliseconds of the gateway per 1,000 changes over one round;
// the other gateway stays stopped meanwhile.
double Round(Gateway& gateway, long changes, uint16_t& value)
{
    gateway.Continue();
    bench::WaitUntilQuiet(gateway.pid);
    const double before = bench::ProcessClockSeconds(gateway.pid);
    Change(*gateway.device, changes, value);
    bench::WaitUntilQuiet(gateway.pid);
    const double after = bench::ProcessClockSeconds(gateway.pid);
    gateway.Stop();
    if (before < 0 || after < 0)
        throw std::runtime_error("the gateway " + gateway.name + " ended");
    return (after - before) * 1e3 / (static_cast<double>(changes) / 1000.0);
}

std::string LoadAverage()
{
    std::string text = bench::ReadText("/proc/loadavg");
    return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

std::string Range(const std::vector<double>& v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.2f [%.2f-%.2f]", bench::Median(v), *std::min_element(v.begin(), v.end()),
                  *std::max_element(v.begin(), v.end()));
    return text;
}

int Run(int argc, char** argv)
{
    const Options options = ReadOptions(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    const bench::OneCore pin;
    char pattern[] = "/tmp/bench_database_log_broker.XXXXXX";
    const char* folder = mkdtemp(pattern);
    if (folder == nullptr)
        throw std::runtime_error("no temporary directory");
    const std::string brokerDir = folder;
    int status = 0;
    {
        kavex::test::sparkplug::MosquittoProcess broker(brokerDir);
        if (!broker.Start())
            throw std::runtime_error("mosquitto does not start");
        Subscriber subscriber(broker.Port());
        Gateway info("info", broker.Port(), false), warn("warn", broker.Port(), true);
        for (Gateway* g : {&info, &warn})
            if (!WaitFor([&] { return g->device->RequestCount() > 10; }, std::chrono::seconds(60)))
                throw std::runtime_error("the gateway " + g->name + " does not poll its device");
        // Past the start-up phase (an unbound virtual port of the board
        // retries its bind every 10 ms for 30 s), both at once.
        if (!bench::Smoke())
            bench::WaitPastStartUp(info.pid);
        // Changes until each edge node has published its births and the
        // changes arrive as DDATA (the gateway ends its initialisation
        // first).
        uint16_t value = 0;
        for (Gateway* g : {&info, &warn}) {
            const std::atomic<long>& published = g == &info ? subscriber.info : subscriber.warn;
            g->Continue();
            if (!WaitFor(
                    [&] {
                        Change(*g->device, kRegisters, value);
                        return published > 0;
                    },
                    std::chrono::seconds(60)))
                throw std::runtime_error("the edge node " + g->name + " publishes no DDATA");
            g->Stop();
        }
        const std::uintmax_t logBefore = info.LogBytes();
        std::printf("%s, load average %s; rounds of %ld changes of %d analog inputs, INFO and WARN in turn:\n",
                    pin.Label(), LoadAverage().c_str(), options.changes, kRegisters);
        std::fflush(stdout);
        std::vector<double> atInfo, atWarn;
        for (int round = 0; round < options.rounds; ++round) {
            // Which goes first alternates.
            if (round % 2 == 0) {
                atInfo.push_back(Round(info, options.changes, value));
                atWarn.push_back(Round(warn, options.changes, value));
            } else {
                atWarn.push_back(Round(warn, options.changes, value));
                atInfo.push_back(Round(info, options.changes, value));
            }
            std::printf("  round %d: INFO %.3f ms, WARN %.3f ms per 1,000 changes\n", round + 1, atInfo.back(),
                        atWarn.back());
            std::fflush(stdout);
        }
        const bench::Ratio ratio = bench::RatioOf(atInfo, atWarn);
        const double linesPerChange =
            static_cast<double>(info.LogBytes() - logBefore) / (static_cast<double>(options.changes) * options.rounds);
        std::printf("Processor time of the gateway per 1,000 changes, median [range] of %d rounds:\n"
                    "  INFO %s ms, WARN %s ms; INFO / WARN per pair of rounds %.2f [%.2f-%.2f] (goal: at most 1.5);\n"
                    "  %.0f bytes of log per change at INFO (a rolled-over file not counted); load average %s\n",
                    options.rounds, Range(atInfo).c_str(), Range(atWarn).c_str(), ratio.median, ratio.low, ratio.high,
                    linesPerChange, LoadAverage().c_str());
        if (linesPerChange <= 0)
            status = 1;
        std::fflush(stdout);
    }
    std::error_code ignored;
    std::filesystem::remove_all(brokerDir, ignored);
    return status;
}

} // namespace kavex::bench_database_log_gateway

int main(int argc, char** argv)
{
    try {
        return kavex::bench_database_log_gateway::Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
