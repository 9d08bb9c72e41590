// The processor time of an idle gateway: kavex-gw runs on the PC demo
// setup (copied from demo/ into a temporary tree, as scripts/demo does) with
// nothing connected, and after a warm-up (start-up, the binding attempts of
// the virtual ports) its threads' time on a processor is read over a fixed
// window, in percent of one core.
//
// Beside it the floor: a process that does nothing but wake every 2 ms, the
// period of the gateway's main tick, which the gateway keeps as the fallback
// for its protocols' timers and polls; no idle gateway can cost less on the
// same machine. Runs of the two alternate; the summary prints ours, the
// floor, and ours / floor per pair of runs as median [range].
//
//   bench_idle [--seconds=N] [--warmup=N] [--repetitions=N]   (kavex-gw built first)
//
// (defaults: a 10 s window after a 35 s warm-up, three runs of each).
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

namespace {

struct Options {
    int seconds = 10;
    int warmup = 35;
    int repetitions = 3;
};

Options ReadOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char* name, int& into) {
            const std::string prefix = std::string("--") + name + "=";
            if (arg.compare(0, prefix.size(), prefix) != 0)
                return false;
            into = std::atoi(arg.c_str() + prefix.size());
            return true;
        };
        if (!value("seconds", options.seconds) && !value("warmup", options.warmup) &&
            !value("repetitions", options.repetitions))
            throw std::invalid_argument("usage: bench_idle [--seconds=N] [--warmup=N] [--repetitions=N]");
    }
    return options;
}

void Copy(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    if (!in || !out)
        throw std::runtime_error("cannot copy " + from);
}

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

// The demo tree of scripts/demo below dir: the setup files fresh from demo/,
// the data directories, start counters at 0 and a plain file as watchdog.
void MakeDemoTree(const std::string& dir)
{
    const std::string run = dir + "/demo/run";
    for (const char* sub : {"root/etc", "root/usr/local/etc/kavex", "root/sys/bus/w1/devices", "var/errors",
                            "var/stats", "var/log", "var/sms", "log", "tmp", "www/svg/screens", "ssl/private",
                            "ssl/certs", "pinger"})
        std::filesystem::create_directories(run + "/" + sub);
    for (const char* file :
         {"kavex-gw.conf", "kavex-gw.user.conf", "hardware.xml", "config.xml", "log-conf.xml", "gwSetup.bin"})
        Copy(std::string(KAVEX_SOURCE_DIR) + "/demo/" + file, run + "/" + file);
    for (const auto& page : std::filesystem::directory_iterator(std::string(KAVEX_SOURCE_DIR) + "/demo/www"))
        if (page.is_regular_file())
            Copy(page.path().string(), run + "/www/" + page.path().filename().string());
    WriteText(run + "/watchdog", "");
    for (const char* counter : {"app_start_count", "app_start_count_total", "boot_count"})
        WriteText(run + "/var/stats/" + counter, "0\n");
}

// Nanoseconds on a processor of every thread of the process.
double CpuSeconds(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr)
        throw std::runtime_error("process " + std::to_string(pid) + " is gone");
    unsigned long long total = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
        unsigned long long onCpu = 0;
        if (in >> onCpu)
            total += onCpu;
    }
    closedir(dir);
    return static_cast<double>(total) / 1e9;
}

void Stop(pid_t pid)
{
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Percent of one core the process takes over the window after the warm-up.
double Measure(pid_t pid, int warmup, int seconds)
{
    std::this_thread::sleep_for(std::chrono::seconds(warmup));
    const auto start = std::chrono::steady_clock::now();
    const double before = CpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double after = CpuSeconds(pid);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Stop(pid);
    return 100.0 * (after - before) / wall;
}

pid_t StartGateway(const std::string& dir)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        std::freopen("/dev/null", "r", stdin);
        // As scripts/demo starts it: the web server's content directory by
        // its absolute name.
        const std::string www = dir + "/demo/run/www";
        execl(KAVEX_GW_BINARY, KAVEX_GW_BINARY, "--conf-path", "demo/run/kavex-gw.conf", "--conf.user.path",
              "demo/run/kavex-gw.user.conf", "--www.path", www.c_str(), static_cast<char*>(nullptr));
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

std::string Range(const std::vector<double>& v, const char* format)
{
    char text[96];
    const double low = *std::min_element(v.begin(), v.end()), high = *std::max_element(v.begin(), v.end());
    std::string f = std::string(format) + " [" + format + "-" + format + "]";
    std::snprintf(text, sizeof text, f.c_str(), bench::Median(v), low, high);
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const Options options = ReadOptions(argc, argv);
        std::vector<double> ours, floor;
        for (int run = 0; run < options.repetitions; ++run) {
            char pattern[] = "/tmp/bench_idle.XXXXXX";
            const char* dir = mkdtemp(pattern);
            if (dir == nullptr)
                throw std::runtime_error("no temporary directory");
            MakeDemoTree(dir);
            ours.push_back(Measure(StartGateway(dir), options.warmup, options.seconds));
            floor.push_back(Measure(StartFloor(), 1, options.seconds));
            std::printf("run %d: idle gateway %.2f %% of a core, 2 ms wake-up alone %.2f %%\n", run + 1, ours.back(),
                        floor.back());
            std::fflush(stdout);
            std::filesystem::remove_all(dir);
        }
        const bench::Ratio ratio = bench::RatioOf(ours, floor);
        std::printf("\nIdle demo gateway over %d s after a %d s warm-up, %% of one core, median [range] of %d runs:\n"
                    "gateway %s, 2 ms wake-up alone %s; gateway / wake-up %.2f [%.2f-%.2f]\n",
                    options.seconds, options.warmup, options.repetitions, Range(ours, "%.2f").c_str(),
                    Range(floor, "%.2f").c_str(), ratio.median, ratio.low, ratio.high);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
