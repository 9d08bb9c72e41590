// The processor time and the wake-ups of an idle gateway: kavex-gw runs on
// the PC demo setup (copied from demo/ into a temporary tree, as scripts/demo
// does) with nothing connected, once with the demo's Modbus device running
// (demo/tools/modbus_demo_device on 127.0.0.1:1502, polled as the demo's
// setup says) and once with the device stopped. After a warm-up (start-up,
// the binding attempts of the virtual ports) its threads' time on a
// processor and their context switches (voluntary and not, every thread of
// the process, from /proc/PID/task/*) are read over a fixed window: percent
// of one core and wake-ups per second.
//
// Beside it the floor: a process that does nothing but wake every 2 ms, the
// period of the gateway's main tick, which the gateway keeps as the fallback
// for its protocols' timers and polls; no idle gateway can cost less on the
// same machine. Runs of the three alternate; the summary prints each and
// ours / floor per run as median [range], with the machine's load averages
// (other processes share the processors and make every wake-up dearer; the
// floor runs under the same load, the ratio is the fairer figure). The floor
// is unfair to the gateway with its device running: the gateway then also
// does the polling itself (a request and an answer every 100 ms over
// loopback TCP, a send and a receive system call each, and the values that
// change), which the floor does not.
//
// On the board there is one core: KAVEX_BENCH_CORES=1 pins this program, the
// gateway, the device and the floor to one and the same core (OneCore.h);
// the percent of a core is then the processor time a second idle costs
// there (1 % is 10 ms of processor per second).
//
//   bench_idle [--seconds=N] [--warmup=N] [--repetitions=N] [--setup=FILE]
//   (kavex-gw and modbus_demo_device built first)
//
// (defaults: a 10 s window after a 35 s warm-up, three runs of each;
// KAVEX_BENCH_SMOKE=1: a 1 s window after 1 s, once each; --setup
// replaces the demo's binary setup file, e.g. one written by kavex-setup
// from an edited copy of demo/plant.toml).
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchRuns.h"
#include "GatewayTree.h"
#include "OneCore.h"

namespace {

struct Options {
    int seconds = 10;
    int warmup = 35;
    int repetitions = 3;
    std::string setup;
};

Options ReadOptions(int argc, char** argv)
{
    Options options;
    // The smoke run of CI: every run once, briefly.
    if (bench::Smoke()) {
        options.seconds = 1;
        options.warmup = 1;
        options.repetitions = 1;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char* name, int& into) {
            const std::string prefix = std::string("--") + name + "=";
            if (arg.compare(0, prefix.size(), prefix) != 0)
                return false;
            into = std::atoi(arg.c_str() + prefix.size());
            return true;
        };
        if (arg.rfind("--setup=", 0) == 0) {
            options.setup = arg.substr(8);
            continue;
        }
        if (!value("seconds", options.seconds) && !value("warmup", options.warmup) &&
            !value("repetitions", options.repetitions))
            throw std::invalid_argument(
                "usage: bench_idle [--seconds=N] [--warmup=N] [--repetitions=N] [--setup=FILE]");
    }
    return options;
}

// What every thread of the process has used so far: seconds on a processor
// and context switches.
struct Usage {
    double cpu = 0;
    double switches = 0;
};

Usage UsageOf(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr)
        throw std::runtime_error("process " + std::to_string(pid) + " is gone");
    unsigned long long onCpu = 0, switches = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = tasks + "/" + entry->d_name;
        std::ifstream schedstat(task + "/schedstat");
        unsigned long long ns = 0;
        if (schedstat >> ns)
            onCpu += ns;
        std::ifstream status(task + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                switches += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
    }
    closedir(dir);
    return Usage{static_cast<double>(onCpu) / 1e9, static_cast<double>(switches)};
}

// Percent of one core and wake-ups per second over the window after the
// warm-up; the process is stopped afterwards.
struct Figures {
    double cpu = 0;
    double wakeUps = 0;
};

Figures Measure(pid_t pid, int warmup, int seconds)
{
    std::this_thread::sleep_for(std::chrono::seconds(warmup));
    const auto start = std::chrono::steady_clock::now();
    const Usage before = UsageOf(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Usage after = UsageOf(pid);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bench::StopProcess(pid);
    return Figures{100.0 * (after.cpu - before.cpu) / wall, (after.switches - before.switches) / wall};
}

// The demo's Modbus device on the port the demo's setup polls.
pid_t StartDevice(const std::string& dir)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string log = dir + "/modbus-device.log";
        if (!std::freopen(log.c_str(), "w", stdout) || !std::freopen(log.c_str(), "a", stderr))
            _exit(127);
        execl(KAVEX_MODBUS_DEVICE, KAVEX_MODBUS_DEVICE, "1502", "1", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// The floor: a wake-up every 2 ms and nothing else.
pid_t StartFloor()
{
    const pid_t pid = fork();
    if (pid == 0) {
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        for (;;) {
            next.tv_nsec += 2000000;
            if (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
    }
    return pid;
}

// The 1, 5 and 15 minute load averages, as uptime prints them.
std::string LoadAverages()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + ", " + five + ", " + fifteen;
}

std::string Range(const std::vector<double>& v, const char* format)
{
    char text[96];
    const double low = *std::min_element(v.begin(), v.end()), high = *std::max_element(v.begin(), v.end());
    std::string f = std::string(format) + " [" + format + "-" + format + "]";
    std::snprintf(text, sizeof text, f.c_str(), bench::Median(v), low, high);
    return text;
}

// One gateway run on a fresh demo tree, with or without the device.
Figures RunGateway(const Options& options, bool withDevice)
{
    char pattern[] = "/tmp/bench_idle.XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr)
        throw std::runtime_error("no temporary directory");
    const std::string dir = made;
    bench::MakeDemoTree(dir);
    if (!options.setup.empty())
        bench::CopyFile(options.setup, dir + "/demo/run/gwSetup.bin");
    const pid_t device = withDevice ? StartDevice(dir) : -1;
    const Figures figures = Measure(bench::StartGateway(dir), options.warmup, options.seconds);
    if (device > 0)
        bench::StopProcess(device);
    std::filesystem::remove_all(dir);
    return figures;
}

void Summary(const char* what, const std::vector<Figures>& ours, const std::vector<Figures>& floor)
{
    std::vector<double> cpu, wakeUps, floorCpu, floorWakeUps;
    for (const Figures& f : ours) {
        cpu.push_back(f.cpu);
        wakeUps.push_back(f.wakeUps);
    }
    for (const Figures& f : floor) {
        floorCpu.push_back(f.cpu);
        floorWakeUps.push_back(f.wakeUps);
    }
    const bench::Ratio cpuRatio = bench::RatioOf(cpu, floorCpu);
    const bench::Ratio wakeRatio = bench::RatioOf(wakeUps, floorWakeUps);
    std::printf("%s: %s %% of a core (/ floor %.2f [%.2f-%.2f]), %s wake-ups/s (/ floor %.2f [%.2f-%.2f])\n", what,
                Range(cpu, "%.2f").c_str(), cpuRatio.median, cpuRatio.low, cpuRatio.high,
                Range(wakeUps, "%.0f").c_str(), wakeRatio.median, wakeRatio.low, wakeRatio.high);
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const Options options = ReadOptions(argc, argv);
        // Before any child starts: they inherit the core.
        const bench::OneCore pin;
        std::printf("%s\n", pin.Label());
        // Before a child is forked with a copy of the buffer.
        std::fflush(stdout);
        std::vector<Figures> withDevice, withoutDevice, floor;
        const std::string loadBefore = LoadAverages();
        for (int run = 0; run < options.repetitions; ++run) {
            withDevice.push_back(RunGateway(options, true));
            floor.push_back(Measure(StartFloor(), 1, options.seconds));
            withoutDevice.push_back(RunGateway(options, false));
            std::printf("run %d: demo with its device %.2f %% of a core, %.0f wake-ups/s; without it %.2f %%, "
                        "%.0f/s; 2 ms wake-up alone %.2f %%, %.0f/s (load average %s)\n",
                        run + 1, withDevice.back().cpu, withDevice.back().wakeUps, withoutDevice.back().cpu,
                        withoutDevice.back().wakeUps, floor.back().cpu, floor.back().wakeUps, LoadAverages().c_str());
            std::fflush(stdout);
        }
        std::printf("\nIdle demo gateway over %d s after a %d s warm-up, median [range] of %d runs "
                    "(load average before %s, after %s):\n",
                    options.seconds, options.warmup, options.repetitions, loadBefore.c_str(), LoadAverages().c_str());
        Summary("with its Modbus device   ", withDevice, floor);
        Summary("with the device stopped  ", withoutDevice, floor);
        std::vector<double> floorCpu, floorWakeUps;
        for (const Figures& f : floor) {
            floorCpu.push_back(f.cpu);
            floorWakeUps.push_back(f.wakeUps);
        }
        std::printf("2 ms wake-up alone       : %s %% of a core, %s wake-ups/s\n", Range(floorCpu, "%.2f").c_str(),
                    Range(floorWakeUps, "%.0f").c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
