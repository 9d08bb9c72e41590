// What the database's log lines cost a change at INFO against WARN: ours
// beside ours, the same changes with the demo's logging configuration at
// its levels (INFO: every change logged) and with every level at WARN (the
// levels are asked, nothing is written).
//
// One iteration is 1,000 changes through the gateway's database as a master
// protocol stores them and a consumer (a centre's station, the Sparkplug
// node) reads them: 500 digital inputs with a time tag (the master's line,
// its events.csv line, the consumer's line) and 500 analog inputs without
// one (the master's line, the consumer's line), each stored by the master's
// event log (the 1,000 in one step of its channel, whose lines are queued
// together), read by the consumer's and acknowledged (its DEBUG line asked
// for). The log files are the demo's: kavex-gw.log and events.csv, rolling
// files of 2 MB with the demo's patterns in a temporary folder, behind the
// full-disk guard, with the deferred-log writer running as in the gateway.
// An iteration ends when the writer has written every line (it is stopped,
// which writes what waits, and started again; at WARN too).
//
// The figure is the processor time of the whole process per 1,000 changes
// (every thread: the writer's formatting and writes count), and INFO / WARN
// per pair of interleaved runs; the goal is INFO at most 1.5 times WARN.
// Unfair to INFO: the changes do nothing else a gateway does with them (no
// protocol step, no encoding, no network), so the lines weigh more here
// than in a gateway; unfair to WARN nowhere.
#include <time.h>

#include <boost/date_time/posix_time/posix_time.hpp>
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

#include "BenchRuns.h"
#include "DemoLogging.h"
#include "database/engine/CDatabaseEngine.h"
#include "database/engine/EventLogger.h"
#include "object/log/DeferredLog.h"
#include "object/log/LogWriteGuard.h"
#include "setup/model/CSetupObjectBase.h"
#include "setup/model/CSetupObjects.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/model/ObjectComment.h"

namespace {

constexpr uint32_t kObjects = 500;  // of each kind
constexpr uint32_t kChanges = 2 * kObjects;

using DI = CDatabaseEngine::SDigitalInput;
using AI = CDatabaseEngine::SAnalogInput;

double CpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A protocol's event log with a comment for every object, as a plant's
// setup files them.
class Protocol : public EventLogger::Owner {
public:
    Protocol(bool master, const std::string& logger)
        : m_setup(master ? CSetupProtocol::MODBUS_MASTER : CSetupProtocol::IEC104_SLAVE, 1, master, 0),
          log(this)
    {
        for (uint32_t kind : {0u, 1u})
            for (uint32_t i = 0; i < kObjects; ++i)
                m_setup.getObjectComments().add(
                    i, kind,
                    ObjectComment(std::to_string(40001 + i), (master ? "M_" : "IOA ") + std::to_string(1000 + i),
                                  (kind == 0 ? "Feeder " : "Transformer ") + std::to_string(i) + " position"));
        log.setLogger(log4cxx::Logger::getLogger(logger));
    }
    const CSetupProtocol* GetEventLogSetup() const override { return &m_setup; }
    Database::TimeZonePtr GetEventLogTimeZone() const override { return {}; }

private:
    CSetupProtocol m_setup;

public:
    EventLogger log;
};

std::unique_ptr<CSetupObjects> MakeSetup()
{
    auto objects = std::make_unique<CSetupObjects>();
    for (uint32_t i = 0; i < kObjects; ++i) {
        objects->addObject(std::make_unique<CSetupObjectDigitalInput>(false, false, 0, 0, 0, false, 0, 0));
        objects->addObject(
            std::make_unique<CSetupObjectAnalogInput>(1.0f, 0.0f, 0.0f, false, 0, 0.0f, 0.0f, 0.0f));
    }
    return objects;
}

struct Plant {
    std::unique_ptr<CSetupObjects> setup = MakeSetup();
    CDatabaseEngine database{*setup};
    Protocol master{true, "Gateway.Channel1.ModbusMaster.db"};
    Protocol consumer{false, "Gateway.Channel2.Iec104Slave.db"};
    uint32_t buffer = database.registerNewEventBuffer();
};

// 1,000 changes stored, read and acknowledged; every value an event.
void Changes(Plant& plant, uint64_t round)
{
    const Database::Time stamp = boost::posix_time::ptime(boost::gregorian::date(2026, 12, 15)) +
                                 boost::posix_time::milliseconds(static_cast<int64_t>(round % 86400000));
    {
        // The master's changes come from one step of its channel, whose
        // lines are queued together (as the channel's dispatch does).
        Gateway::Object::DeferredLog::Batch step;
        for (uint32_t i = 0; i < kObjects; ++i) {
            DI d;
            d.value = round % 2 ? 2 : 1;
            d.setTime(stamp);
            plant.database.addDigitalInput(i, d, true, plant.master.log);
            AI a(round % 2 ? 0.5f + float(i) * 1e-4f : 0.25f, true, false, false, false, false);
            plant.database.addAnalogInput(i, a, true, plant.master.log);
        }
    }
    plant.database.scanActiveEvents();
    DI di;
    for (int index; (index = plant.database.readDigitalInput(plant.buffer, di)) >= 0;) {
        plant.consumer.log(Database::EVENT, uint32_t(index), di);
        plant.database.ackDigitalInput(uint32_t(index), plant.buffer);
        plant.consumer.log.PrintAck(uint32_t(index), EventLogger::KindDigitalInput);
    }
    AI ai;
    for (int index; (index = plant.database.readAnalogInput(plant.buffer, ai)) >= 0;) {
        plant.consumer.log(Database::EVENT, uint32_t(index), ai);
        plant.database.ackAnalogInput(uint32_t(index), plant.buffer);
        plant.consumer.log.PrintAck(uint32_t(index), EventLogger::KindAnalogInput);
    }
}

void BM_Changes(benchmark::State& state, bool info)
{
    static Plant plant;
    static uint64_t round = 0;
    Bench::SetDemoLevels(info);
    for (auto _ : state) {
        const double before = CpuSeconds();
        Changes(plant, ++round);
        // Every line written before the time is taken.
        Gateway::Object::DeferredLog::Stop();
        state.SetIterationTime(CpuSeconds() - before);
        Gateway::Object::DeferredLog::Start();
    }
    state.counters["changes"] = kChanges;
}

} // namespace

int main(int argc, char** argv)
{
    char name[] = "/tmp/kavex-bench-dblog-XXXXXX";
    const char* folder = ::mkdtemp(name);
    if (folder == nullptr)
        return 1;
    Bench::ConfigureDemoLogging(folder, true);
    Gateway::Object::DeferredLog::Start();
    for (const auto& [label, info] : {std::pair<const char*, bool>{"info", true}, {"warn", false}})
        benchmark::RegisterBenchmark(label, BM_Changes, info)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->MinWarmUpTime(bench::MinTime(0.2))
            ->MinTime(bench::MinTime(1.0));
    bench::RunCollector collector;
    const int status = bench::RunInterleaved(argc, argv, collector);
    Gateway::Object::DeferredLog::Stop();
    if (status == 0) {
        const std::vector<double> info = collector.Seconds("info"), warn = collector.Seconds("warn");
        const bench::Ratio ratio = bench::RatioOf(info, warn);
        std::printf("\nProcessor time of the process (every thread) per 1,000 changes, median of %zu runs:\n"
                    "  INFO %.3f ms, WARN %.3f ms; INFO / WARN per pair of runs %.2f [%.2f-%.2f] (goal: at most "
                    "1.5)\n",
                    info.size(), bench::Median(info) * 1e3, bench::Median(warn) * 1e3, ratio.median, ratio.low,
                    ratio.high);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    // Ended without the static destructors: the logging library destroys
    // its rolling file appenders through a base class of another size
    // (harmless, but AddressSanitizer stops on it).
    std::fflush(stdout);
    std::_Exit(status);
}
