// CPU cost of one idle main tick of the gateway core.
//
// The core is configured from a setup of 0, 10 or 50 channels, each with one
// byte protocol that has nothing to do, on a port of its own that never
// receives (a fake port, which reports itself open). One idle pass is what
// CGateway::Process does each time its task fires, without the re-arming of
// the task: the polling pass over the channels with the watchdog kicks and
// the database's refill step. The main tick runs every 2 ms, so this cost
// times 500 is the board's idle load per second.
//
// Beside it the floor: the same channels' polling steps called in a bare
// loop, without core, watchdog or refill. No other program runs these
// channels, so the floor is the yardstick: the distance between the two is
// what the core adds per pass. The floor is unfair to the core in its
// favour: it leaves out the watchdog kicks (one per channel) and the refill
// step, which the core must do. Log levels are off, so no log text is built.
//
// Five repetitions of each unless --benchmark_repetitions says otherwise,
// ours and the floor interleaved (BenchRuns.h); the summary prints ours /
// floor per pair of runs.
//
// "bench_core --idle-passes=N --channels=K" runs N idle passes of a core with
// K channels outside the benchmark framework, inside RunIdlePasses, for an
// instruction count with
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect='RunIdlePasses*'
//     build/core-bench/bench/bench_core --idle-passes=10000 --channels=10
#include <benchmark/benchmark.h>

#include "BenchRuns.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/program_options/variables_map.hpp>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "CoreFakes.h"
#include "core/CGateway.h"
#include "database/engine/CDatabaseEngine.h"
#include "protocol/CChannel.h"
#include "protocol/ProtocolFactory.h"
#include "system/tasks/IoServiceThreads.h"

using namespace kavex::test;

namespace {

constexpr uint32_t kIdleType = 1;

// A byte protocol with nothing to send and nothing for the core.
class IdleProtocol : public CProtocol {
public:
    IdleProtocol(CChannel* channel, CSetupProtocol* setup, const SetupNode& node) : CProtocol(channel, setup, node) {}
    uint32_t GetProtocolKind() const override { return KIND_IEC; }
    int ProcessData(const uint8_t*, uint32_t, uint8_t*, uint32_t& txLength, uint32_t) override
    {
        txLength = 0;
        return 0;
    }
    uint32_t GetEvent(uint8_t*, uint32_t&, uint32_t) override { return 0; }
    void PutEvent(uint32_t, const void*, uint32_t) override {}
};

// A configured core with n idle channels on a temporary tree; the pool's
// thread is stopped, so none of the core's timer tasks runs meanwhile.
class IdleGateway {
public:
    explicit IdleGateway(uint32_t channels)
    {
        char pattern[] = "/tmp/bench_core.XXXXXX";
        const char* dir = mkdtemp(pattern);
        if (dir == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_dir = dir;
        m_settings.UseTree(m_dir);
        m_pool.GetIoService().stop();
        m_pool.GetThreadGroup().join_all();
        ProtocolFactory::Instance().Register(kIdleType, ProtocolFactory::Io::Bytes,
                                             [](CChannel* c, CSetupProtocol* s, const SetupNode& n) -> CProtocol* {
                                                 return new IdleProtocol(c, s, n);
                                             });
        auto setup = std::make_unique<FakeSetup>();
        setup->Fill = [channels](FakeSetup& s) {
            for (uint32_t i = 0; i < channels; ++i)
                s.AddChannel({kIdleType});
        };
        std::string xml;
        for (uint32_t i = 0; i < channels; ++i)
            xml += "<Channel id=\"chan_" + std::to_string(i) + "\"><Port class=\"Fake\"/><Device id=\"dev_" +
                   std::to_string(i) + "_0\"><Protocol/></Device></Channel>";
        const std::string text = SetupXml(xml);
        static boost::program_options::variables_map options;
        m_core = std::make_unique<CGateway>(false, setup.release(), nullptr, SetupNode("Hardware"),
                                            SetupNode(XMLNode::parseString(text.c_str(), "Setup")), false, &options,
                                            m_pool);
        m_core->Configure();
        if (m_core->GetChannels().size() != channels)
            throw std::runtime_error("channels not configured");
    }
    ~IdleGateway()
    {
        m_core.reset();
        ProtocolFactory::Instance().Unregister(kIdleType);
        std::filesystem::remove_all(m_dir);
    }

    // What the main tick does per pass, less the task's re-arming.
    void Pass()
    {
        m_core->PollChannels();
        m_core->GetDatabase().scanActiveEvents();
    }
    // The floor: the channels' steps alone.
    void BarePass()
    {
        for (CChannel* channel : m_core->GetChannels())
            channel->channelMain();
    }

private:
    DefaultSettings m_settings;
    std::string m_dir;
    Gateway::IoServiceThreads m_pool;
    std::unique_ptr<CGateway> m_core;
};

void QuietLogs() { log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff()); }

void BM_IdleTick(benchmark::State& state)
{
    QuietLogs();
    IdleGateway gateway(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state)
        gateway.Pass();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IdleTick)->Arg(0)->Arg(10)->Arg(50)->Unit(benchmark::kNanosecond);

void BM_IdleTickFloor(benchmark::State& state)
{
    QuietLogs();
    IdleGateway gateway(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state)
        gateway.BarePass();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IdleTickFloor)->Arg(0)->Arg(10)->Arg(50)->Unit(benchmark::kNanosecond);

} // namespace

// Outside the framework, for an instruction count (see the head comment).
extern "C" __attribute__((noinline)) void RunIdlePasses(IdleGateway* gateway, long passes)
{
    for (long i = 0; i < passes; ++i)
        gateway->Pass();
}

int main(int argc, char** argv)
{
    long passes = 0;
    uint32_t channels = 10;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--idle-passes=", 14) == 0)
            passes = std::atol(argv[i] + 14);
        else if (std::strncmp(argv[i], "--channels=", 11) == 0)
            channels = static_cast<uint32_t>(std::atol(argv[i] + 11));
    }
    if (passes > 0) {
        QuietLogs();
        IdleGateway gateway(channels);
        RunIdlePasses(&gateway, passes);
        std::cout << passes << " idle passes with " << channels << " channels" << std::endl;
        return 0;
    }
    bench::RunCollector collector;
    const int status = bench::RunInterleaved(argc, argv, collector);
    if (status != 0)
        return status;
    bench::PrintTimeRatioHead("Idle main-tick pass against its floor, time per pass", "floor");
    // With no channel the floor does nothing at all: no ratio.
    for (const char* channels : {"10", "50"})
        bench::PrintTimeRatio(collector, std::string(channels) + " channels", std::string("BM_IdleTick/") + channels,
                              std::string("BM_IdleTickFloor/") + channels);
    return 0;
}
