// The SPA-Bus master's reply parsing beside a plain-loop floor, and its
// polling over a pseudo-terminal beside the bare round trip to the same
// relay simulator.
//
// Parse: a chunk of four replies as a relay sends them (a value reply of
// fifteen values, an event reply, an acknowledgement and a refusal, 245
// bytes) through the receiver, which finds each reply and checks its
// checksum, and cuts head and data of the first, the one that answers (the
// three behind it are dropped, as replies behind an answer are). Floor: the XOR checksum over the same bytes in a
// plain loop, which the compiler vectorises: the least any parser must do
// with them. Compared: replies per second (four per chunk on both sides).
// ParseFloorByteWide is the same checksum with a byte-wide accumulator,
// which vectorises four times wider: the stricter floor, printed beside.
// The parser also finds the line ends, copies the text into its reply
// buffer and cuts head and data, so the floor is the stricter side.
//
// Polls: the master polls one relay over a pseudo-terminal (a value read of
// one object and the event read of every cycle), the test support's relay
// simulator answering from a thread of its own; a poll is one answered
// request. Floor: the same port writes a read request and waits for the
// simulator's reply, with no protocol between: the simulator's answer time
// on this line. Ptys ignore the baud rate, so the figures hold for the
// machine, not for a 9600-baud line.
//
// Each benchmark runs five times, interleaved (BenchRuns.h); the summary
// prints the median and range of the paired ratios.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "FieldBench.h"
#include "PtyPair.h"
#include "StandInCore.h"
#include "database/engine/CDatabaseEngine.h"
#include "field/spabus/FieldTestSupport.h"
#include "field/spabus/RelaySimulator.h"
#include "field/spabus/SpaBusFrames.h"
#include "field/spabus/SpaBusMasterProtocol.h"
#include "protocol/Channel2.h"
#include "protocol/ProtocolFactory.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupProtocol.h"

namespace {

using namespace Gateway::Protocol::SpaBus;
using kavex::test::spabus::RelayReply;

const std::string& Chunk()
{
    static const std::string chunk = RelayReply("<5D:1/0/1/1/0/1/0/0/1/1/123/4711/42.5/0/1:") +
                                     RelayReply("<5D:12.345 1E1/12.360 0E50/13.000 4E2:") + RelayReply("<5A:") +
                                     RelayReply("<5N:");
    return chunk;
}

void Parse(benchmark::State& state)
{
    SpaBusFrames frames;
    const std::string& chunk = Chunk();
    char out[FrameSize];
    std::size_t outLength = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(frames.Wait(chunk.data(), chunk.size(), out, outLength));
    // The first reply answers (no request is expected, so any does); the
    // three behind it are checked and dropped.
    if (frames.LastResult() != SPABUS_DATA || std::strcmp(frames.ReplyHead(), "5") != 0)
        state.SkipWithError("the replies were not recognised");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
    state.counters["replies/s"] = benchmark::Counter(4.0 * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}

void ParseFloor(benchmark::State& state)
{
    const std::string& chunk = Chunk();
    for (auto _ : state) {
        unsigned x = 0;
        for (char c : chunk)
            x ^= static_cast<unsigned>(c) & 0x7Fu;
        benchmark::DoNotOptimize(x);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
    state.counters["replies/s"] = benchmark::Counter(4.0 * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}

// The same checksum with a byte-wide accumulator (the low 7 bits of the XOR
// are the XOR of the low 7 bits), which the compiler vectorises sixteen
// bytes to an instruction rather than four: the stricter floor.
void ParseFloorByteWide(benchmark::State& state)
{
    const std::string& chunk = Chunk();
    for (auto _ : state) {
        unsigned char x = 0;
        for (char c : chunk)
            x = static_cast<unsigned char>(x ^ static_cast<unsigned char>(c));
        x &= 0x7F;
        benchmark::DoNotOptimize(x);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
    state.counters["replies/s"] = benchmark::Counter(4.0 * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}

void Polls(benchmark::State& state)
{
    kavex::test::PtyPair pty;
    kavex::test::field::PtyLine line(pty);
    kavex::test::field::FieldCore core;
    auto object = std::make_unique<CSetupObjectDigitalInput>(false, false, 0, 0, 0, false, 64, 64);
    object->setObjectAddress(1);
    object->setSubType('I');
    auto links = std::make_unique<CSetupMasterObjects>();
    links->addDigitalInput(object.get(), 1, 0, "");
    core.objects.addObject(std::move(object));
    core.Build();
    CSetupProtocol setup(CSetupProtocol::SPABUS_MASTER, 0, true, 0);
    setup.addSetup(std::make_unique<CSetupGeneralConf>(5, 0, 0, 0, false, false, 0, false, 1000));
    setup.addSetup(std::move(links));
    Channel2 channel(&core, nullptr, SetupNode());
    channel.AddPort(line.port);
    ProtocolFactory::AddMasterLinksToIndexMaps(channel, setup);
    SpaBusMasterProtocol master(&channel, &setup,
                                kavex::test::field::Xml("<Device><Protocol/><Objects><Object Type='DI'><Address onEvent='64' "
                                                        "offEvent='64' medEvent='64' errorEvent='64'/></Object></Objects></Device>",
                                                        "Device"));
    core.Register(master);
    try {
        line.port->ReadWrite();
    } catch (const std::exception&) {
    }
    bench::SimulatorThread<kavex::test::spabus::RelaySimulator> relay(pty, "5");
    relay.Get().items = {{"1I1", "1"}};
    auto waiting = [&] {
        const int state = master.GetSlave().state;
        return state == SpaBusMasterProtocol::SPA_WAIT_VALUES || state == SpaBusMasterProtocol::SPA_WAIT_EVENTS;
    };
    for (auto _ : state) {
        // One poll: the relay answers one more request and the master takes
        // the answer.
        const long target = relay.answered + 1;
        do {
            line.port->ReadWrite();
            master.Process();
        } while (relay.answered < target || waiting());
    }
    state.counters["polls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void PollsFloor(benchmark::State& state)
{
    kavex::test::PtyPair pty;
    kavex::test::field::PtyLine line(pty);
    try {
        line.port->ReadWrite();
    } catch (const std::exception&) {
    }
    bench::SimulatorThread<kavex::test::spabus::RelaySimulator> relay(pty, "5");
    relay.Get().items = {{"1I1", "1"}};
    const std::string request = ">5R1I1:" + kavex::test::spabus::RelaySum(">5R1I1:") + "\r";
    for (auto _ : state) {
        line.port->Write(reinterpret_cast<const uint8_t*>(request.data()), static_cast<uint32_t>(request.size()));
        // The reply ends with CR LF.
        while (line.in->Size() < 2 || line.in->at(line.in->Size() - 1) != '\n')
            line.port->ReadWrite();
        line.in->Clear();
    }
    state.counters["polls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(Parse);
BENCHMARK(ParseFloor);
BENCHMARK(ParseFloorByteWide);
BENCHMARK(Polls)->UseRealTime();
BENCHMARK(PollsFloor)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return bench::FieldBenchMain(argc, argv,
                                 {{"replies parsed per second", "Parse", "ParseFloor", "replies/s"},
                                  {"replies parsed per second, byte-wide floor", "Parse", "ParseFloorByteWide",
                                   "replies/s"},
                                  {"polls per second", "Polls", "PollsFloor", "polls/s"}});
}
