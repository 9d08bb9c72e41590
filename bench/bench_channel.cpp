// Events through a channel, and the cost of an idle polling step.
//
// Events: each pass changes 32 digital inputs in the database (32 events for
// the slave's event buffer) and runs one polling step of a byte-level channel
// whose slave protocol asks for up to 32 events, encodes each as a 6-byte
// frame written to the port in the next exchange, and acknowledges it there.
// Figures are events per second, database stores included. Beside it the
// floor: the same stores, reads, frames and acknowledgements called on the
// database directly, without channel, messages or protocol. No product does
// this work the same way, so the floor is the yardstick: the distance between
// the two is what the channel's dispatch costs per event (one message copy in
// and out, the index-map and event-log calls of the protocol base). Log
// levels are off in both, so no log text is built.
//
// Idle step: one polling step of a channel with one open port with nothing
// received and one protocol with nothing to do, for CChannel and Channel2,
// beside the floor of the step's unavoidable work (channel lock, one empty
// block pop of the input buffer under its own lock, one virtual call).
// Run over 1e6 steps.
//
// Five repetitions of each unless --benchmark_repetitions says otherwise,
// ours and the floor interleaved (BenchRuns.h); the summary prints ours /
// floor per pair of runs.
//
// "bench_channel --idle-steps=N" runs N idle CChannel steps outside the
// benchmark framework, inside RunIdleSteps, for an instruction count with
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect='RunIdleSteps*'
//     build/protocol-bench/bench/bench_channel --idle-steps=100000
#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "BenchRuns.h"
#include "ProtocolTestSupport.h"
#include "database/messages/CoreToProt.h"
#include "database/messages/ProtToCore.h"
#include "port/buffer/Buffer.h"
#include "protocol/CChannel.h"
#include "protocol/Channel2.h"

using namespace kavex::test;
namespace Bytes = protocol::Event::Bytes;

namespace {

constexpr uint32_t kBurst = 32;
constexpr uint32_t kObjects = 256;
constexpr uint32_t kFrame = 6;

void EncodeFrame(uint8_t* frame, uint32_t index, uint8_t value)
{
    frame[0] = 0x68;
    Bytes::StoreU32(frame + 1, index);
    frame[5] = value;
}

// A slave in the shape of a telecontrol slave on a byte channel.
class BenchSlave : public CProtocol {
public:
    BenchSlave(CChannel* channel) : CProtocol(channel, nullptr, SetupNode()) {}

    uint32_t GetProtocolKind() const override { return KIND_IEC; }

    int ProcessData(const uint8_t*, uint32_t, uint8_t* tx, uint32_t& txLength, uint32_t txCapacity) override
    {
        // Send what the core handed over last time and acknowledge it; ask
        // for the next burst.
        const uint32_t bytes = m_count * kFrame <= txCapacity ? m_count * kFrame : txCapacity / kFrame * kFrame;
        std::memcpy(tx, m_frames, bytes);
        txLength = bytes;
        m_ackCount = m_count;
        std::memcpy(m_ackIndexes, m_indexes, sizeof(uint32_t) * m_count);
        m_count = 0;
        m_nextAck = 0;
        m_pollPending = true;
        return bytes ? 1 : 0;
    }

    uint32_t GetEvent(uint8_t* buffer, uint32_t& length, uint32_t capacity) override
    {
        if (m_nextAck < m_ackCount && capacity >= sizeof(protToCore::SEventAcknowledge)) {
            const protToCore::SEventAcknowledge ack(m_ackIndexes[m_nextAck++], protToCore::OBJECT_DIGITAL_INPUT);
            std::memcpy(buffer, ack.image(), sizeof ack);
            length = sizeof ack;
            return protToCore::EVENT_ACKNOWLEDGE;
        }
        if (m_pollPending && capacity >= sizeof(protToCore::SEventPollEvents)) {
            m_pollPending = false;
            const protToCore::SEventPollEvents poll(protToCore::OBJECT_DIGITAL_INPUT, kBurst);
            std::memcpy(buffer, poll.image(), sizeof poll);
            length = sizeof poll;
            return protToCore::POLL_EVENTS;
        }
        length = 0;
        return 0;
    }

    void PutEvent(uint32_t code, const void* data, uint32_t) override
    {
        if ((code != coreToProt::DIGITAL_INPUT && code != coreToProt::DIGITAL_INPUT_WITH_TIMETAG)
            || m_count >= kBurst)
            return;
        const auto* image = static_cast<const uint8_t*>(data);
        const uint32_t index = Bytes::LoadU32(image + 4);
        EncodeFrame(m_frames + m_count * kFrame, index, image[8] & 0x03);
        m_indexes[m_count++] = index;
        ++delivered;
    }

    uint64_t delivered = 0;

private:
    uint8_t m_frames[kBurst * kFrame];
    uint32_t m_indexes[kBurst];
    uint32_t m_count = 0;
    uint32_t m_ackIndexes[kBurst];
    uint32_t m_ackCount = 0;
    uint32_t m_nextAck = 0;
    bool m_pollPending = false;
};

FakeCore::Sizes EventSizes()
{
    FakeCore::Sizes sizes;
    sizes.di = kObjects;
    return sizes;
}

// The changes of one pass: the next 32 inputs, each to the other state.
struct Changes {
    uint32_t next = 0;
    void Store(CDatabaseEngine& database, EventLogger& logger)
    {
        for (uint32_t i = 0; i < kBurst; ++i) {
            const uint32_t index = next++ % kObjects;
            Database::SDigitalInput value;
            value.value = static_cast<uint8_t>(1 + ((next / kObjects) & 1));
            database.addDigitalInput(index, value, true, logger);
        }
    }
};

void Channel(benchmark::State& state)
{
    FakeCore core(EventSizes());
    CChannel channel(&core, nullptr, SetupNode());
    auto port = std::make_shared<MemoryPort>("bench");
    channel.AddPort(port);
    BenchSlave slave(&channel);
    core.Register(slave);
    core.initialized = true;
    Changes changes;
    uint8_t drain[4096];
    Gateway::Port::Buffer* out = port->GetIoBuffer()->GetOut();
    for (auto _ : state) {
        changes.Store(*core.database, slave.getEventLogger());
        channel.channelMain();
        out->PopBlock(drain, sizeof drain);
    }
    if (slave.delivered + kBurst < static_cast<uint64_t>(state.iterations()) * kBurst)
        state.SkipWithError("events were not delivered");
    state.SetItemsProcessed(static_cast<int64_t>(slave.delivered));
}

void Floor(benchmark::State& state)
{
    FakeCore core(EventSizes());
    CChannel channel(&core, nullptr, SetupNode());
    BenchSlave owner(&channel);  // the event log's owner only
    core.Register(owner);
    const uint32_t buffer = owner.getEventBufferId();
    CDatabaseEngine& database = *core.database;
    Changes changes;
    uint8_t frames[kBurst * kFrame];
    uint32_t pending[kBurst];
    uint32_t pendingCount = 0;
    uint64_t delivered = 0;
    for (auto _ : state) {
        changes.Store(database, owner.getEventLogger());
        for (uint32_t i = 0; i < pendingCount; ++i)
            database.ackDigitalInput(pending[i], buffer);
        pendingCount = 0;
        Database::SDigitalInput record;
        int index;
        while (pendingCount < kBurst && (index = database.readDigitalInput(buffer, record)) >= 0) {
            EncodeFrame(frames + pendingCount * kFrame, static_cast<uint32_t>(index), record.value);
            pending[pendingCount++] = static_cast<uint32_t>(index);
            ++delivered;
        }
        benchmark::DoNotOptimize(frames);
    }
    state.SetItemsProcessed(static_cast<int64_t>(delivered));
}

// A protocol with nothing to do.
class IdleProtocol : public CProtocol {
public:
    explicit IdleProtocol(CChannel* channel) : CProtocol(channel, nullptr, SetupNode()) {}
    uint32_t GetProtocolKind() const override { return KIND_IEC; }
    int ProcessData(const uint8_t*, uint32_t, uint8_t*, uint32_t& txLength, uint32_t) override
    {
        txLength = 0;
        return 0;
    }
    uint32_t GetEvent(uint8_t*, uint32_t& length, uint32_t) override
    {
        length = 0;
        return 0;
    }
    void PutEvent(uint32_t, const void*, uint32_t) override {}
};

class IdleChannel2Protocol : public Channel2Protocol {
public:
    explicit IdleChannel2Protocol(CChannel* channel) : Channel2Protocol(channel, nullptr, SetupNode()) {}
    uint32_t GetProtocolKind() const override { return KIND_MODBUS; }
    ProcessReturnValue Process() override { return PROCESS_NOTHING_COMPLETED; }
};

template <class ChannelType, class ProtocolType>
void IdleStep(benchmark::State& state)
{
    FakeCore core;
    ChannelType channel(&core, nullptr, SetupNode());
    channel.AddPort(std::make_shared<MemoryPort>("idle"));
    ProtocolType protocol(&channel);
    for (auto _ : state)
        channel.channelMain();
}

void IdleFloor(benchmark::State& state)
{
    FakeCore core;
    CChannel channel(&core, nullptr, SetupNode());
    MemoryPort port("idle");
    IdleProtocol protocol(&channel);
    std::recursive_mutex lock;
    uint8_t rx[300];
    uint8_t tx[300];
    for (auto _ : state) {
        std::lock_guard<std::recursive_mutex> hold(lock);
        const uint32_t n = port.GetIoBuffer()->GetIn()->PopBlock(rx, sizeof rx);
        uint32_t txLength = 0;
        benchmark::DoNotOptimize(protocol.ProcessData(rx, n, tx, txLength, sizeof tx));
    }
}

BENCHMARK(Channel);
BENCHMARK(Floor);
BENCHMARK(IdleStep<CChannel, IdleProtocol>)->Name("IdleStep/CChannel")->Iterations(bench::Iterations(1000000));
BENCHMARK(IdleStep<Channel2, IdleChannel2Protocol>)->Name("IdleStep/Channel2")->Iterations(bench::Iterations(1000000));
BENCHMARK(IdleFloor)->Iterations(bench::Iterations(1000000));

} // namespace

// Kept out of line so callgrind can collect exactly these steps.
__attribute__((noinline)) void RunIdleSteps(CChannel& channel, long steps)
{
    for (long i = 0; i < steps; ++i)
        channel.channelMain();
}

int main(int argc, char** argv)
{
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    const std::string idleFlag = "--idle-steps=";
    if (argc == 2 && std::string(argv[1]).rfind(idleFlag, 0) == 0) {
        const long steps = std::stol(std::string(argv[1]).substr(idleFlag.size()));
        FakeCore core;
        CChannel channel(&core, nullptr, SetupNode());
        channel.AddPort(std::make_shared<MemoryPort>("idle"));
        IdleProtocol protocol(&channel);
        RunIdleSteps(channel, steps);
        std::cout << steps << " idle steps\n";
        return 0;
    }
    bench::RunCollector collector;
    const int status = bench::RunInterleaved(argc, argv, collector);
    if (status != 0)
        return status;
    bench::PrintTimeRatioHead("Channel against its floor, time per pass or step", "floor");
    bench::PrintTimeRatio(collector, "32 events through a channel", "Channel", "Floor");
    bench::PrintTimeRatio(collector, "idle step, CChannel", "IdleStep/CChannel", "IdleFloor");
    bench::PrintTimeRatio(collector, "idle step, Channel2", "IdleStep/Channel2", "IdleFloor");
    return 0;
}
