// The Sparkplug road's cost with the event journal on, at INFO and at WARN,
// beside a plain libmosquitto publisher sending the same messages' worth of
// bytes to the same broker.
//
//   info / warn: 1,000 analog changes stored by a master's event log into
//     the gateway's database (one step of its channel: its INFO lines
//     queued together), appended to the event journal (a temporary folder,
//     synced as a plant has it), taken by the Sparkplug node from its
//     journal road, encoded into DDATA and written to mosquitto, each
//     confirmed in the journal once written (QoS 0), until the node is
//     drained and the log writer has written every line. Logging: the
//     demo's configuration (kavex-gw.log and events.csv, rolling at 2 MB)
//     at INFO, or with every level raised to WARN.
//   floor: as many messages of the same size as the node wrote in the run
//     before, published with mosquitto_publish at QoS 0 and written out:
//     MQTT alone, no database, journal, encoding, seq or alias.
//
// The figure is the processor time of the whole process (every thread:
// the journal's and the log writer's count) per 1,000 changes; the node's
// own part (its steps, from the first to the drained node) is counted
// apart. The broker's processor time is counted on neither side. Unfair to
// ours: it also stores the changes in the database and the journal, which
// a plain publisher has no counterpart of; unfair to the floor nowhere.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <log4cxx/logger.h>
#include <log4cxx/xml/domconfigurator.h>
#include <mosquitto.h>

#include "BenchRuns.h"
#include "DemoLogging.h"
#include "MosquittoProcess.h"
#include "ProtocolTestSupport.h"
#include "SettingsOverride.h"
#include "database/engine/CDatabaseEngine.h"
#include "database/journal/EventJournal.h"
#include "object/log/DeferredLog.h"
#include "object/log/LogWriteGuard.h"
#include "object/xml/XMLNode.h"
#include "protocol/Channel2.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/model/ObjectComment.h"
#include "sparkplug/Payload.h"
#include "sparkplug/SparkplugProtocol.h"

namespace {

constexpr uint32_t kChanges = 1000;

double CpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A protocol's setup with a comment for every analog input, as a plant's
// setup files them: its event log writes a line for each change.
std::unique_ptr<CSetupProtocol> SetupWithComments(CSetupProtocol::EProtocol type, bool master)
{
    auto setup = std::make_unique<CSetupProtocol>(type, 1, master, 0);
    for (uint32_t i = 0; i < kChanges; ++i)
        setup->getObjectComments().add(i, EventLogger::KindAnalogInput,
                                       ObjectComment(std::to_string(30001 + i),
                                                     master ? "M_" + std::to_string(1000 + i) : "AI " + std::to_string(i),
                                                     "Transformer " + std::to_string(i) + " current"));
    return setup;
}

// The field device's master: its event log stores the changes.
class Master : public Channel2Protocol {
public:
    Master(CChannel* channel, CSetupProtocol* setup) : Channel2Protocol(channel, setup, SetupNode())
    {
        Configure(SetupNode(XMLNode::parseString(
            "<Protocol><Type isMaster=\"1\"/><PollingTimeout>500</PollingTimeout></Protocol>", "Protocol")));
    }
    uint32_t GetProtocolKind() const override { return KIND_MODBUS; }
    ProcessReturnValue Process() override { return PROCESS_NOTHING_COMPLETED; }
};

struct Folder {
    std::string path;
    Folder()
    {
        char name[] = "/tmp/kavex-bench-spjournal-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~Folder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// The broker, the gateway's database with its journal, the master and the
// node, for the whole program.
struct Plant {
    Folder folder;
    kavex::test::sparkplug::MosquittoProcess broker{folder.path};
    kavex::test::SettingsOverride settings;
    kavex::test::FakeCore core{kavex::test::FakeCore::Sizes{0, kChanges, 0, 0, 0}};
    Channel2 channel{&core, nullptr, SetupNode()};
    std::unique_ptr<CSetupProtocol> masterSetup = SetupWithComments(CSetupProtocol::MODBUS_MASTER, true);
    std::unique_ptr<CSetupProtocol> nodeSetup = SetupWithComments(CSetupProtocol::SPARKPLUG, false);
    Master master{&channel, masterSetup.get()};
    std::shared_ptr<kavex::test::MemoryPort> port = std::make_shared<kavex::test::MemoryPort>("mqtt");
    std::unique_ptr<Gateway::Sparkplug::SparkplugProtocol> node;
    std::shared_ptr<Database::Journal::EventJournal> journal;
    uint64_t round = 0;
    bool ready = false;
    // What the node wrote in its last round, for the floor.
    uint64_t messages = 0, bytes = 0;

    Plant()
    {
        Bench::ConfigureDemoLogging(folder.path, false);
        Gateway::Object::DeferredLog::Start();
        if (!broker.Start())
            return;
        settings.SetPath("var.kavex.path", folder.path);
        channel.AddPort(port);
        namespace journal_ = Database::Journal;
        journal = std::make_shared<journal_::EventJournal>(
            std::make_shared<journal_::PosixJournalDisk>(folder.path + "/journal"), journal_::JournalOptions{},
            log4cxx::Logger::getLogger("journal"));
        core.database->AttachJournal(journal);
        core.Register(master);
        node = std::make_unique<Gateway::Sparkplug::SparkplugProtocol>(&channel, nodeSetup.get(), SetupNode());
        const std::string xml = "<Protocol><Type isMaster=\"0\"/><Broker>" + broker.Url() +
                                "</Broker><GroupId>Bench</GroupId><EdgeNodeId>gw</EdgeNodeId></Protocol>";
        node->Configure(SetupNode(XMLNode::parseString(xml.c_str(), "Protocol")));
        core.Register(*node);
        core.database->setJournalRoad(node->getEventBufferId(), "gw", node->EventJournalKinds());
        core.initialized = true;
        for (int i = 0; i < 200000 && !(node->Node() && node->Node()->Online() && node->Node()->Drained()); ++i)
            node->Process();
        ready = node->Node() && node->Node()->Online();
        // Rounds before the figures: the files and the journal's segments
        // exist, and the floor knows the node's messages whichever runs first.
        double ignored = 0;
        for (int i = 0; ready && i < 5; ++i)
            Round(ignored);
    }
    ~Plant()
    {
        node.reset();
        core.database->AttachJournal(nullptr);
    }

    // One round: the changes stored, taken, published and confirmed; the
    // node's share of the processor time in nodeSeconds.
    void Round(double& nodeSeconds)
    {
        ++round;
        const auto stamp = boost::posix_time::ptime(boost::gregorian::date(2026, 12, 15)) +
                           boost::posix_time::milliseconds(static_cast<int64_t>(round % 86400000));
        {
            Gateway::Object::DeferredLog::Batch step;
            for (uint32_t i = 0; i < kChanges; ++i) {
                Database::SAnalogInput a;
                a.value = static_cast<float>(round % 2 ? 10.0 + i * 1e-3 : 20.0 + i * 1e-3);
                a.time = stamp;
                core.database->addAnalogInput(i, a, true, master.getEventLogger());
            }
        }
        const auto before = port->GetTraffic();
        const double start = CpuSeconds();
        // The first step takes every change (fewer than a step's share);
        // the node is drained once each has left and been confirmed.
        node->Process();
        for (int i = 0; i < 1000000 && !node->Node()->Drained(); ++i)
            node->Process();
        nodeSeconds += CpuSeconds() - start;
        const auto after = port->GetTraffic();
        messages = after.framesOut - before.framesOut;
        bytes = after.bytesOut - before.bytesOut;
    }
    // Every change of the round confirmed in the journal (a count over the
    // journal: outside the time taken).
    bool Confirmed() { return core.database->getEventBufferCounts(node->getEventBufferId()).backlog == 0; }
};

Plant& ThePlant()
{
    static Plant plant;
    return plant;
}

void Road(benchmark::State& state, bool info)
{
    Plant& plant = ThePlant();
    if (!plant.ready) {
        state.SkipWithError("no broker or node not online");
        return;
    }
    Bench::SetDemoLevels(info);
    double node = 0;
    for (auto _ : state) {
        const double before = CpuSeconds();
        plant.Round(node);
        // Every line written before the time is taken.
        Gateway::Object::DeferredLog::Stop();
        state.SetIterationTime(CpuSeconds() - before);
        Gateway::Object::DeferredLog::Start();
        if (!plant.Confirmed()) {
            state.SkipWithError("a change left unconfirmed in the journal");
            break;
        }
    }
    state.counters["node_ms_per_1000"] = node * 1000.0 / static_cast<double>(state.iterations());
    state.counters["messages"] = static_cast<double>(plant.messages);
    state.counters["bytes"] = static_cast<double>(plant.bytes);
}

// each: one message per change (a DDATA of one metric), as a plain
// publisher that sends every change as it comes does; otherwise the node's
// messages, as many and as large as in its round before.
void Floor(benchmark::State& state, bool each)
{
    Plant& plant = ThePlant();
    if (!plant.ready || plant.messages == 0) {
        state.SkipWithError("no broker or no round of ours yet");
        return;
    }
    mosquitto_lib_init();
    mosquitto* m = mosquitto_new("bench-spjournal-floor", true, nullptr);
    if (m == nullptr || mosquitto_connect(m, "127.0.0.1", plant.broker.Port(), 30) != MOSQ_ERR_SUCCESS) {
        state.SkipWithError("no broker");
        return;
    }
    // The node's messages carry its MQTT header too: the payload is what
    // is left of each message's bytes after the floor's topic and header.
    const std::string topic = "spBv1.0/Bench/DDATA/gw/Gateway";
    std::string payload;
    uint64_t messages = plant.messages;
    if (each) {
        Gateway::Sparkplug::Payload p;
        p.timestamp = 1765800000000;
        p.seq = 1;
        Gateway::Sparkplug::Metric metric;
        metric.alias = 1;
        metric.timestamp = p.timestamp;
        metric.typeSent = false;
        metric.value = Gateway::Sparkplug::Value::Float(10.5f);
        p.metrics.push_back(metric);
        payload = Gateway::Sparkplug::Encode(p);
        messages = kChanges;
    } else {
        const uint64_t size = plant.bytes / plant.messages;
        payload.assign(size > topic.size() + 4 ? size - topic.size() - 4 : 1, 'x');
    }
    for (auto _ : state) {
        const double before = CpuSeconds();
        for (uint64_t i = 0; i < messages; ++i) {
            mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
            mosquitto_loop_misc(m);
        }
        while (mosquitto_want_write(m))
            mosquitto_loop_write(m, 64);
        state.SetIterationTime(CpuSeconds() - before);
    }
    mosquitto_disconnect(m);
    mosquitto_destroy(m);
    state.counters["messages"] = static_cast<double>(messages);
}

} // namespace

int main(int argc, char** argv)
{
    ThePlant();
    // A fixed number of rounds a repetition: the repetitions run interleaved,
    // and their statistics need the same count in each.
    for (const auto& [label, info] : {std::pair<const char*, bool>{"info", true}, {"warn", false}})
        benchmark::RegisterBenchmark(label, Road, info)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(bench::Iterations(200));
    for (const auto& [label, each] : {std::pair<const char*, bool>{"floor_same_messages", false}, {"floor_each_change", true}})
        benchmark::RegisterBenchmark(label, Floor, each)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(bench::Iterations(each ? 100 : 20000));
    bench::RunCollector collector;
    const int status = bench::RunInterleaved(argc, argv, collector);
    Gateway::Object::DeferredLog::Stop();
    if (status == 0) {
        const std::vector<double> info = collector.Seconds("info"), warn = collector.Seconds("warn"),
                                  floor = collector.Seconds("floor_same_messages"),
                                  floorEach = collector.Seconds("floor_each_change");
        const bench::Ratio ratio = bench::RatioOf(info, warn);
        const bench::Ratio toFloor = bench::RatioOf(warn, floor);
        const bench::Ratio toFloorEach = bench::RatioOf(warn, floorEach);
        std::printf("\nProcessor time of the process (every thread) per 1,000 Sparkplug changes with the journal on, "
                    "median of %zu runs:\n"
                    "  INFO %.3f ms (node %.3f), WARN %.3f ms (node %.3f); plain libmosquitto publisher: the node's "
                    "messages %.3f ms, a message per change %.3f ms\n"
                    "  INFO / WARN %.2f [%.2f-%.2f] (goal: at most 1.5); WARN / publisher: the node's messages %.2f "
                    "[%.2f-%.2f], a message per change %.2f [%.2f-%.2f] (goal: at most 1)\n",
                    info.size(), bench::Median(info) * 1e3, bench::Median(collector.Counter("info", "node_ms_per_1000")),
                    bench::Median(warn) * 1e3, bench::Median(collector.Counter("warn", "node_ms_per_1000")),
                    bench::Median(floor) * 1e3, bench::Median(floorEach) * 1e3, ratio.median, ratio.low, ratio.high,
                    toFloor.median, toFloor.low, toFloor.high, toFloorEach.median, toFloorEach.low, toFloorEach.high);
    }
    // Ended without the static destructors (the plant's broker is stopped by
    // hand): the logging library destroys its rolling file appenders through
    // a base class of another size.
    ThePlant().node.reset();
    ThePlant().broker.Kill();
    std::error_code ignored;
    std::filesystem::remove_all(ThePlant().folder.path, ignored);
    std::fflush(stdout);
    std::_Exit(status);
}
