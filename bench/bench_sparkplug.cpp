// The Sparkplug B edge node publishing to a local mosquitto, beside the
// floor: a plain libmosquitto client loop publishing the same bytes.
//
//   Ours_Live/N:   N changes of a device of 10,000 metrics (UInt64) handed
//                  to the node, encoded into DDATA (500 metrics a message)
//                  and written to the broker, until every message is
//                  confirmed written; the store is synced each step.
//   Floor_Live/N:  the same number of ready-made DDATA payloads of the same
//                  size published with mosquitto_publish and written out:
//                  MQTT alone, no encoding, no store, no seq or alias.
//   Ours_Flush/N:  N changes stored on disk while no broker was there,
//                  published as history after the births (flush rate
//                  unbounded), from the CONNECT to the last write.
//
// Counters: changes per second and the processor time of this process per
// 1,000 changes (the broker's own processor time is not counted on either
// side). Unfair to ours where the floor skips the encoding and the store;
// unfair to the floor nowhere: it does strictly less.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "BenchRuns.h"
#include "MosquittoProcess.h"
#include "sparkplug/EdgeNode.h"
#include "sparkplug/MqttSession.h"

namespace sp = Gateway::Sparkplug;

namespace {

constexpr uint32_t kMetrics = 10000;

uint64_t NowMs()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

double CpuSeconds()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// mosquitto on a free loopback port, its configuration in a temporary
// folder, for the whole program.
struct Broker {
    std::string directory;
    std::unique_ptr<kavex::test::sparkplug::MosquittoProcess> process;
    uint16_t port = 0;
    Broker()
    {
        char name[] = "/tmp/kavex-bench-sparkplug-XXXXXX";
        directory = ::mkdtemp(name);
        process = std::make_unique<kavex::test::sparkplug::MosquittoProcess>(directory);
        process->Start();
        port = process->Port();
    }
    ~Broker()
    {
        process.reset();
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
    std::string Url() const { return process->Url(); }
};

Broker& TheBroker()
{
    static Broker broker;
    return broker;
}

std::vector<sp::DeviceModel> Model()
{
    sp::DeviceModel d{"meters", {}};
    for (uint32_t i = 0; i < kMetrics; ++i)
        d.metrics.push_back({"Energy " + std::to_string(i), sp::DataType::UInt64, "kWh", false});
    return {d};
}

struct Node {
    std::string store;
    std::unique_ptr<sp::BdSeqFile> bdSeq;
    std::unique_ptr<sp::EdgeNode> node;
    std::unique_ptr<sp::MqttSession> session;
    Node(const std::string& broker, const std::string& name)
    {
        const std::string base = TheBroker().directory + "/" + name;
        bdSeq = std::make_unique<sp::BdSeqFile>(base + ".bdseq");
        sp::NodeSettings s;
        s.group = "Bench";
        s.edgeNode = name;
        s.flushPerSecond = 100000000;
        const auto model = Model();
        node = std::make_unique<sp::EdgeNode>(
            s, model, std::make_unique<sp::ForwardStore>(200000), *bdSeq);
        sp::SessionSettings m;
        m.brokers = {broker};
        m.clientId = "bench-" + name;
        m.retryMs = 10;
        session = std::make_unique<sp::MqttSession>(m, *node, [](bool, const std::string&) {});
    }
    void Step()
    {
        // The benchmark steps no clock: its wall clock is the session's pace too.
        const uint64_t now = NowMs();
        session->Step(now, now);
        node->Step(now);
        session->Step(now, now);
    }
    bool Online()
    {
        for (int i = 0; i < 100000 && !node->Online(); ++i)
            Step();
        return node->Online();
    }
    void Drain()
    {
        while (!node->Drained())
            Step();
    }
};

void Ours_Live(benchmark::State& state)
{
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    Node node(TheBroker().Url(), "live");
    if (!node.Online()) {
        state.SkipWithError("no broker");
        return;
    }
    uint64_t value = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double start = CpuSeconds();
        for (uint64_t i = 0; i < n; ++i) {
            node.node->Change(0, static_cast<uint32_t>(i % kMetrics), sp::Value::UInt64(++value), sp::kQualityGood,
                              NowMs());
            if (i % 500 == 499)
                node.Step();
        }
        node.Drain();
        cpu += CpuSeconds() - start;
    }
    state.counters["changes_per_second"] =
        benchmark::Counter(static_cast<double>(n * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["cpu_ms_per_1000"] = cpu * 1000.0 / (static_cast<double>(n * state.iterations()) / 1000.0);
}
BENCHMARK(Ours_Live)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void Floor_Live(benchmark::State& state)
{
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    mosquitto_lib_init();
    mosquitto* m = mosquitto_new("bench-floor", true, nullptr);
    if (mosquitto_connect(m, "127.0.0.1", TheBroker().port, 30) != MOSQ_ERR_SUCCESS) {
        state.SkipWithError("no broker");
        return;
    }
    // One DDATA of 500 metrics, as ours makes them (aliases, timestamps).
    sp::Payload p;
    p.timestamp = NowMs();
    p.seq = 1;
    for (uint32_t i = 0; i < 500; ++i) {
        sp::Metric metric;
        metric.alias = i + 1;
        metric.timestamp = NowMs();
        metric.typeSent = false;
        metric.value = sp::Value::UInt64(1000000 + i);
        p.metrics.push_back(metric);
    }
    const std::string bytes = sp::Encode(p);
    double cpu = 0;
    for (auto _ : state) {
        const double start = CpuSeconds();
        for (uint64_t i = 0; i < n; i += 500) {
            mosquitto_publish(m, nullptr, "spBv1.0/Bench/DDATA/floor/meters", static_cast<int>(bytes.size()),
                              bytes.data(), 0, false);
            mosquitto_loop_misc(m);
        }
        while (mosquitto_want_write(m))
            mosquitto_loop_write(m, 64);
        cpu += CpuSeconds() - start;
    }
    mosquitto_disconnect(m);
    mosquitto_destroy(m);
    state.counters["changes_per_second"] =
        benchmark::Counter(static_cast<double>(n * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["cpu_ms_per_1000"] = cpu * 1000.0 / (static_cast<double>(n * state.iterations()) / 1000.0);
}
BENCHMARK(Floor_Live)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void Ours_Flush(benchmark::State& state)
{
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Stored before the node has reached the broker (a restarted
        // gateway hands its node the journal's unconfirmed events the same
        // way), then flushed once it is there.
        Node node(TheBroker().Url(), "flush");
        for (uint64_t i = 0; i < n; ++i)
            node.node->Change(0, static_cast<uint32_t>(i % kMetrics), sp::Value::UInt64(i), sp::kQualityGood, NowMs());
        if (node.node->Store().Size() != n) {
            state.SkipWithError("changes not stored");
            return;
        }
        state.ResumeTiming();
        const double start = CpuSeconds();
        if (!node.Online()) {
            state.SkipWithError("no broker");
            return;
        }
        node.Drain();
        cpu += CpuSeconds() - start;
    }
    state.counters["changes_per_second"] =
        benchmark::Counter(static_cast<double>(n * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["cpu_ms_per_1000"] = cpu * 1000.0 / (static_cast<double>(n * state.iterations()) / 1000.0);
}
BENCHMARK(Ours_Flush)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    TheBroker();
    bench::RunCollector collector;
    const int status = bench::RunInterleaved(argc, argv, collector, "/1000/");
    if (status == 0) {
        std::printf("\nSparkplug edge node beside the floor (a plain libmosquitto loop), medians [range]\n");
        for (const char* n : {"1000", "10000"}) {
            const auto ours = collector.Counter(std::string("Ours_Live/") + n, "changes_per_second");
            const auto floor = collector.Counter(std::string("Floor_Live/") + n, "changes_per_second");
            const auto oursCpu = collector.Counter(std::string("Ours_Live/") + n, "cpu_ms_per_1000");
            const auto floorCpu = collector.Counter(std::string("Floor_Live/") + n, "cpu_ms_per_1000");
            const bench::Ratio r = bench::RatioOf(ours, floor);
            std::printf("%6s changes: ours %.0f/s (%.3f ms cpu per 1000), floor %.0f/s (%.3f ms cpu per 1000), "
                        "ours/floor %.2f [%.2f-%.2f]\n",
                        n, bench::Median(ours), bench::Median(oursCpu), bench::Median(floor), bench::Median(floorCpu),
                        r.median, r.low, r.high);
        }
        for (const char* n : {"1000", "100000"}) {
            const std::string run = std::string("Ours_Flush/") + n;
            const std::vector<double> seconds = collector.Seconds(run);
            if (seconds.empty())
                continue;
            std::printf("%6s stored changes flushed after reconnect: %.2f s [%.2f-%.2f], %.3f ms cpu per 1000\n", n,
                        bench::Median(seconds), *std::min_element(seconds.begin(), seconds.end()),
                        *std::max_element(seconds.begin(), seconds.end()),
                        bench::Median(collector.Counter(run, "cpu_ms_per_1000")));
        }
    }
    return status;
}
