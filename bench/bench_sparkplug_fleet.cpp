// Many gateways into one broker: 50 Sparkplug edge nodes, each in a process
// of its own (the gateway's edge node and MQTT session, 1,000 metrics; not
// the whole gateway: no field devices or database behind it), publish into
// one mosquitto on loopback (data at QoS 0), while a host application (Python
// paho-mqtt, bench/fleet_host.py, reading the payloads with its own
// reader) checks every node's births, bdSeq and seq and that each of its
// changes arrives. Halfway the broker is killed and started again: the
// nodes keep changing into their stores and, once the host is back, send
// the stored changes as history after their new births.
//
// Each node makes its changes in three thirds: the first with the broker
// up (the broker is killed once the host has all of them: what a broker
// without persistence acknowledged but had not passed on dies with it),
// the second while it is down (every node waits until the broker is
// killed), the third after it is back (every node waits until it listens
// again). The run ends when the host has every change of every node.
//
// Figures per run: the time from the first change to the host's last one
// (the broker's outage and the host's one-second reconnect included), the
// changes per second over it, and the nodes' own processor time per 1,000
// changes (their getrusage; the broker's and the host's not counted). There
// is no peer beside it: a plain publisher has no births, seq or store for
// the host to check; the single-connection floor is bench_sparkplug's.
//
// KAVEX_BENCH_SMOKE=1: one run of 300 changes per node; else three runs of
// 3,000. A run the host finds anything wrong with fails the program.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "BenchRuns.h"
#include "MosquittoProcess.h"
#include "sparkplug/EdgeNode.h"
#include "sparkplug/MqttSession.h"

#ifndef KAVEX_FLEET_HOST
#error "KAVEX_FLEET_HOST names bench/fleet_host.py"
#endif

namespace sp = Gateway::Sparkplug;
using kavex::test::sparkplug::MosquittoProcess;
using kavex::test::sparkplug::SpawnProgram;

namespace {

constexpr int kNodes = 50;
constexpr uint32_t kMetrics = 1000;

uint64_t NowMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

bool Exists(const std::string& path)
{
    struct stat s;
    return ::stat(path.c_str(), &s) == 0;
}

void Touch(const std::string& path)
{
    std::ofstream(path).put('\n');
}

// Waits for a file another process makes (bounded).
bool AwaitFile(const std::string& path, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!Exists(path)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// One edge node's process: its changes in thirds, told apart by the files
// the parent makes; reports each third's end by a byte on the pipe and its
// processor time in a file at the end.
[[noreturn]] void RunNode(int index, const std::string& dir, const std::string& url, uint64_t changes, int report)
{
    char id[16];
    std::snprintf(id, sizeof id, "gw-%02d", index);
    sp::NodeSettings settings;
    settings.group = "Fleet";
    settings.edgeNode = id;
    settings.primaryHost = "fleet-host";
    settings.flushPerSecond = 1000000;
    std::vector<sp::DeviceModel> model{{"meters", {}}};
    for (uint32_t m = 0; m < kMetrics; ++m)
        model[0].metrics.push_back({"Energy " + std::to_string(m), sp::DataType::UInt64, "kWh", false});
    const std::string base = dir + "/" + id;
    sp::BdSeqFile bdSeq(base + ".bdseq");
    sp::EdgeNode node(settings, model,
                      std::make_unique<sp::ForwardStore>(changes + 1000),
                      bdSeq);
    sp::SessionSettings session;
    session.brokers = {url};
    session.clientId = std::string("fleet-") + id;
    session.retryMs = 50;
    // The session's and the node's lines, for a run that fails.
    std::ofstream log(base + ".log");
    node.SetWarn([&](const std::string& text) { log << NowMs() << " " << text << std::endl; });
    sp::MqttSession mqtt(session, node, [&](bool, const std::string& text) { log << NowMs() << " " << text << std::endl; });
    auto step = [&] {
        // The benchmark steps no clock: its wall clock is the session's pace too.
        const uint64_t now = NowMs();
        mqtt.Step(now, now);
        node.Step(now);
        mqtt.Step(now, now);
    };
    // Steps until the condition holds, waiting as the gateway's loop does
    // (on the socket, the session's deadline or the store's rate) but at
    // most 20 ms, for the parent's files.
    auto stepUntil = [&](auto condition) {
        while (!condition()) {
            step();
            const uint64_t now = NowMs();
            uint64_t due = mqtt.NextDeadlineMs(now);
            if (const auto work = node.NextWorkMs(now))
                due = std::min(due, *work);
            const int wait = static_cast<int>(std::min<uint64_t>(due > now ? due - now : 0, 20));
            pollfd p{mqtt.Socket(), static_cast<short>(POLLIN | (mqtt.WantsWrite() ? POLLOUT : 0)), 0};
            if (p.fd >= 0)
                ::poll(&p, 1, wait);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        }
    };
    stepUntil([&] { return node.Online(); });
    const char* const gates[] = {"killed", "restarted", nullptr};
    uint64_t k = 0;
    for (int third = 0; third < 3; ++third) {
        const uint64_t end = changes * static_cast<uint64_t>(third + 1) / 3;
        for (; k < end; ++k) {
            node.Change(0, static_cast<uint32_t>(k % kMetrics), sp::Value::UInt64(k), sp::kQualityGood, NowMs());
            if (k % 50 == 49)
                step();
        }
        step();
        if (gates[third] != nullptr) {
            const char byte = 1;
            [[maybe_unused]] const ssize_t n = ::write(report, &byte, 1);
            const std::string gate = dir + "/" + gates[third];
            stepUntil([&] { return Exists(gate); });
        }
    }
    stepUntil([&] { return (node.Online() && node.Drained()) || Exists(dir + "/stop"); });
    stepUntil([&] { return Exists(dir + "/stop"); });
    mqtt.Stop(NowMs());
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::ofstream(base + ".cpu") << usage.ru_utime.tv_sec * 1000.0 + usage.ru_utime.tv_usec / 1000.0 +
                                        usage.ru_stime.tv_sec * 1000.0 + usage.ru_stime.tv_usec / 1000.0;
    ::_exit(0);
}

struct RunResult {
    bool ok = false;
    double seconds = 0;
    double nodeCpuMs = 0;
    std::string host;  // the host's findings (JSON)
};

// Reads bytes from the pipe until count have come (bounded).
bool AwaitBytes(int fd, int count, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[64];
    while (count > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        const ssize_t n = ::read(fd, buffer, std::min<std::size_t>(sizeof buffer, static_cast<std::size_t>(count)));
        if (n > 0)
            count -= static_cast<int>(n);
    }
    return true;
}

RunResult RunFleet(uint64_t changes)
{
    RunResult result;
    char name[] = "/tmp/kavex-bench-fleet-XXXXXX";
    const std::string dir = ::mkdtemp(name);
    // The host may fall behind the nodes: the broker queues for it without
    // a bound rather than dropping messages.
    MosquittoProcess broker(dir, 0, "max_queued_messages 0\n");
    if (!broker.Start()) {
        std::fprintf(stderr, "mosquitto did not start\n");
        return result;
    }
    const std::string out = dir + "/host.json";
    // Debian's Python, whose paho-mqtt the package installs (not another
    // python3 on PATH).
    int host = SpawnProgram({"/usr/bin/python3", KAVEX_FLEET_HOST, "--port", std::to_string(broker.Port()), "--group", "Fleet",
                             "--host-id", "fleet-host", "--nodes", std::to_string(kNodes), "--changes",
                             std::to_string(changes), "--ready", dir + "/ready", "--out", out, "--deadline", "240", "--first", std::to_string(changes / 3), "--first-file", dir + "/first"},
                            dir + "/host.log");
    if (!AwaitFile(dir + "/ready", 30000)) {
        std::fprintf(stderr, "the host did not subscribe\n");
        kavex::test::sparkplug::KillProgram(host);
        return result;
    }
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return result;
    const auto start = std::chrono::steady_clock::now();
    std::vector<int> nodes;
    for (int i = 0; i < kNodes; ++i) {
        const int pid = ::fork();
        if (pid == 0) {
            ::close(pipeFds[0]);
            RunNode(i, dir, broker.Url(), changes, pipeFds[1]);
        }
        nodes.push_back(pid);
    }
    ::close(pipeFds[1]);
    // The broker is killed once the host has every change of the first
    // third: a broker that dies loses what it acknowledged to a node but
    // had not yet passed on (it keeps nothing on disk), which no node can
    // send again.
    bool gates = AwaitBytes(pipeFds[0], kNodes, 120000) && AwaitFile(dir + "/first", 120000);
    broker.Kill();
    Touch(dir + "/killed");
    gates = gates && AwaitBytes(pipeFds[0], kNodes, 120000);
    gates = gates && broker.Start();
    Touch(dir + "/restarted");
    int status = 0;
    ::waitpid(host, &status, 0);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Touch(dir + "/stop");
    for (const int pid : nodes)
        ::waitpid(pid, nullptr, 0);
    ::close(pipeFds[0]);
    for (int i = 0; i < kNodes; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "gw-%02d", i);
        double ms = 0;
        std::ifstream(dir + "/" + id + ".cpu") >> ms;
        result.nodeCpuMs += ms;
    }
    std::ostringstream text;
    text << std::ifstream(out).rdbuf();
    result.host = text.str();
    result.ok = gates && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!result.ok)
        std::fprintf(stderr, "host log:\n%s\n", [&] {
            std::ostringstream log;
            log << std::ifstream(dir + "/host.log").rdbuf();
            return log.str();
        }().c_str());
    broker.Kill();
    if (result.ok) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    } else {
        std::fprintf(stderr, "the run's files are kept in %s\n", dir.c_str());
    }
    return result;
}

} // namespace

int main()
{
    const bool smoke = bench::Smoke();
    const uint64_t changes = smoke ? 300 : 3000;
    const int runs = smoke ? 1 : 3;
    std::vector<double> seconds, rates, cpu;
    for (int r = 0; r < runs; ++r) {
        const RunResult result = RunFleet(changes);
        std::printf("run %d: %s\n", r + 1, result.host.c_str());
        if (!result.ok) {
            std::fprintf(stderr, "the fleet run failed\n");
            return 1;
        }
        const double total = static_cast<double>(changes) * kNodes;
        seconds.push_back(result.seconds);
        rates.push_back(total / result.seconds);
        cpu.push_back(result.nodeCpuMs / (total / 1000.0));
    }
    auto range = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        char text[96];
        std::snprintf(text, sizeof text, "%.2f [%.2f-%.2f]", v[v.size() / 2], v.front(), v.back());
        return std::string(text);
    };
    std::printf("\n%d edge nodes x %llu changes, broker restarted halfway, medians [range] of %d runs\n", kNodes,
                static_cast<unsigned long long>(changes), runs);
    std::printf("time to the host's last change: %s s\n", range(seconds).c_str());
    std::printf("changes per second (all nodes): %s\n", range(rates).c_str());
    std::printf("nodes' processor time per 1000 changes: %s ms\n", range(cpu).c_str());
    return 0;
}
