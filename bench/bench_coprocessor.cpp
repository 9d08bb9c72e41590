// The co-processor link: frames encoded and decoded per second, and the CPU
// of one send cycle.
//
// Encode: a poll (4 bytes) and a 250-byte tunnelled-port request written as
// the link writes them, byte by byte into its send ring (GwPacket::Emit).
// Beside it the floor: a hand-written encoder that copies the header and
// data into a flat array and sums them. The floor does less than ours (no
// ring, no deque walk, no packet object), so the comparison is unfair in
// the floor's favour; it shows what the frame layout itself costs.
//
// Decode: a received stream of alternating acknowledgements (4 bytes) and
// analog answers (30 bytes) pushed into the link's receive ring and taken
// apart frame by frame (GwFrameCollector, then GwPacket's decoding, which
// copies the data). Beside it the floor: a pointer walk over the same bytes
// in one flat array that checks start byte, length and sum and reads the
// header in place, copying nothing (unfair in the floor's favour again).
//
// Send cycle: one exchange of a configured link on a memory port, in the
// polling steps the system channel runs: the step that writes a poll
// (send cycle, tunnelled port check, event check, frame into the port), the
// co-processor's acknowledgement put into the port, the step that takes and
// processes it. Idle step: a step while waiting with nothing received. No
// other program does this work, so these have no peer; the figures are set
// against the line: at 115200 baud (11520 bytes per second) a poll and its
// acknowledgement (8 bytes) can be exchanged at most 1440 times a second,
// and the main tick runs at most 500 steps a second.
//
// Five repetitions of each unless --benchmark_repetitions says otherwise,
// ours and the floor interleaved (BenchRuns.h); the summary prints ours /
// floor per pair of runs.
#include <benchmark/benchmark.h>

#include "BenchRuns.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/program_options/variables_map.hpp>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include "FakeClock.h"
#include "StandInCore.h"
#include "coprocessor/GwFrameCollector.h"
#include "coprocessor/GwModule.h"
#include "coprocessor/GwPacket.h"
#include "database/engine/CDatabaseEngine.h"
#include "object/settings/Settings.h"
#include "port/Port.h"
#include "port/buffer/CircularBufferTemplate.h"
#include "port/buffer/IoBuffer.h"
#include "port/buffer/ThreadSafeBuffer.h"
#include "port/serial/PortError.h"
#include "protocol/Channel2.h"

namespace {

// ---------------------------------------------------------------- encode

GwPacket BenchPacket(bool large)
{
    GwPacket packet = large ? GwPacket(1, GwPacket::FCODE_DATA) : GwPacket(GwPacket::PACKET_POLL);
    if (large) {
        packet.Data().push_back(1);
        packet.Data().push_back(248);
        for (int i = 0; i < 248; ++i)
            packet.Data().push_back(static_cast<uint8_t>(i));
    }
    packet.SetDirectionBit(1);
    packet.SetToggleBit(1);
    return packet;
}

void Encode(benchmark::State& state)
{
    const GwPacket packet = BenchPacket(state.range(0) != 0);
    GwRing ring(4095);
    std::size_t bytes = 0;
    for (auto _ : state) {
        ring.Clear();
        packet.Emit([&ring](uint8_t b) { ring.Push(b); });
        bytes += ring.Size();
        benchmark::DoNotOptimize(ring.Front());
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void EncodeFloor(benchmark::State& state)
{
    const bool large = state.range(0) != 0;
    uint8_t data[250];
    for (int i = 0; i < 250; ++i)
        data[i] = static_cast<uint8_t>(i);
    const uint8_t address = large ? 0x10 : 0x00;
    const uint8_t control = large ? 0x09 : 0x49;
    const std::size_t n = large ? 250 : 0;
    uint8_t out[260];
    std::size_t bytes = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(data);
        std::size_t k = 0;
        out[k++] = 0xAB;
        out[k++] = address;
        out[k++] = control;
        if (large) {
            out[k++] = static_cast<uint8_t>(n);
            std::memcpy(out + k, data, n);
            k += n;
        }
        uint8_t sum = 0;
        for (std::size_t i = 0; i < k; ++i)
            sum = static_cast<uint8_t>(sum + out[i]);
        out[k++] = sum;
        bytes += k;
        benchmark::DoNotOptimize(out);
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// ---------------------------------------------------------------- decode

constexpr int kStreamFrames = 100;

std::vector<uint8_t> Stream()
{
    std::vector<uint8_t> stream;
    for (int i = 0; i < kStreamFrames; ++i) {
        GwPacket answer = i % 2 == 0 ? GwPacket(0, GwPacket::FCODE_ACK) : GwPacket(6, GwPacket::FCODE_DATA);
        if (i % 2 == 1) {
            answer.Data().push_back(0x02);
            for (int k = 0; k < 24; ++k)
                answer.Data().push_back(static_cast<uint8_t>(k * 7));
        }
        answer.Emit([&stream](uint8_t b) { stream.push_back(b); });
    }
    return stream;
}

void Decode(benchmark::State& state)
{
    const std::vector<uint8_t> stream = Stream();
    GwRing ring(4095);
    GwFrameCollector collector;
    int64_t frames = 0;
    for (auto _ : state) {
        ring.Push(stream.data(), static_cast<uint32_t>(stream.size()));
        while (collector.Extract(ring) == 1) {
            const GwPacket packet(collector.Frame());
            benchmark::DoNotOptimize(packet.GetFunction());
            collector.Clear();
            ++frames;
        }
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

void DecodeFloor(benchmark::State& state)
{
    const std::vector<uint8_t> stream = Stream();
    int64_t frames = 0;
    for (auto _ : state) {
        const uint8_t* p = stream.data();
        const uint8_t* end = p + stream.size();
        while (end - p >= 4) {
            if (p[0] != 0xAB) {
                ++p;
                continue;
            }
            const std::size_t length = (p[2] >> 4) == 0 ? p[3] + 5u : 4u;
            if (static_cast<std::size_t>(end - p) < length)
                break;
            uint8_t sum = 0;
            for (std::size_t i = 0; i + 1 < length; ++i)
                sum = static_cast<uint8_t>(sum + p[i]);
            if (sum != p[length - 1]) {
                ++p;
                continue;
            }
            benchmark::DoNotOptimize(p[2] >> 4);
            p += length;
            ++frames;
        }
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

// ---------------------------------------------------------------- send cycle

std::unique_ptr<Gateway::Port::Buffer> Ring()
{
    return std::make_unique<libcpp::Communication::ThreadSafeBuffer>(new Gateway::Port::CircularBufferTemplate<4096>());
}

class MemoryPort : public Gateway::Port::Port {
public:
    MemoryPort() : m_in(Ring()), m_out(Ring()), m_pair(m_in.get(), m_out.get()) {}
    Gateway::Port::PortSetup* GetPortSetup() override { return nullptr; }
    const Gateway::Port::PortSetup* GetPortSetup() const override { return nullptr; }
    Gateway::Port::IoBuffer* GetIoBuffer() override { return &m_pair; }
    bool IsOpen() override { return true; }
    void ClearBuffers() override {}
    void Close(const std::string&) override {}
    void ReadWrite() override {}

private:
    std::unique_ptr<Gateway::Port::Buffer> m_in;
    std::unique_ptr<Gateway::Port::Buffer> m_out;
    Gateway::Port::IoBufferImpl m_pair;
};

class BenchCore : public kavex::test::StandInCore {
public:
    BenchCore() : StandInCore("Gateway")
    {
        for (uint32_t number = 1; number <= 4; ++number)
            ports[number] = std::make_shared<MemoryPort>();
    }
    CDatabaseEngine& GetDatabase() override { return database; }
    Gateway::Port::Port& GetPort(uint32_t number) override
    {
        const auto found = ports.find(number);
        if (found == ports.end())
            throw libcpp::Communication::PortError("get port", "none");
        return *found->second;
    }
    void TimeSync(const boost::posix_time::ptime&, const boost::posix_time::time_duration&, CProtocol*,
                  const std::string&, bool) override
    {
    }
    void Configure() override
    {
        link->ConfigureSecond(SetupNode(XMLNode::parseString("<Protocol><Type isMaster=\"1\"/></Protocol>", "Protocol")));
        link->ConfigureFinished();
    }

    CDatabaseEngine database;
    std::map<uint32_t, std::shared_ptr<Gateway::Port::Port>> ports;
    GwModule* link = nullptr;
};

// A configured link on a memory port and the co-processor's side of it.
struct LinkBench {
    LinkBench() : channel(&core, nullptr, SetupNode())
    {
        channel.AddPort(line);
        link = std::make_unique<GwModule>(&channel, nullptr, SetupNode());
        for (uint32_t port = 1; port <= 4; ++port)
            link->AddVirtualPort(port, port - 1);
        core.link = link.get();
        link->setEventBufferId(core.database.registerNewEventBuffer());
        link->ConfigureFromSetup();
        // Start-up and configuration, answered as a co-processor would.
        for (int i = 0; i < 1000 && !(link->IsCoreConfigured() && link->GetQueue().empty()); ++i)
            Exchange();
    }
    // What the co-processor answers to the request the link has written.
    void Answer()
    {
        Gateway::Port::Buffer& out = *line->GetIoBuffer()->GetOut();
        uint8_t request[300];
        const uint32_t n = out.PopBlock(request, sizeof request);
        GwPacket answer(0, GwPacket::FCODE_ACK);
        if (n > 4 && (request[2] >> 4) == 0 && (request[1] >> 4) == 0) {
            answer = GwPacket(0, GwPacket::FCODE_DATA);
            if (request[4] == 0x03)
                answer.Data() = {0x02, 0x00};
            else if (request[4] == 0x05)
                answer.Data() = {0x06, 0x10, 0xA4, 0x05, 0x08, 0x0F, 0x03, 0x17, 0x01};
        }
        uint8_t frame[300];
        uint32_t k = 0;
        answer.Emit([&](uint8_t b) { frame[k++] = b; });
        line->GetIoBuffer()->GetIn()->PushBlock(frame, k);
    }
    void Exchange()
    {
        link->Process();  // writes the next request
        Answer();
        link->Process();  // takes the answer
    }

    kavex::test::FakeClock clock{1678867542};
    BenchCore core;
    Channel2 channel;
    std::shared_ptr<MemoryPort> line = std::make_shared<MemoryPort>();
    std::unique_ptr<GwModule> link;
};

void SendCycle(benchmark::State& state)
{
    LinkBench bench;
    if (!bench.link->IsCoreConfigured()) {
        state.SkipWithError("link not configured");
        return;
    }
    const uint32_t before = bench.link->GetRxCount();
    for (auto _ : state)
        bench.Exchange();
    if (bench.link->GetRxCount() - before != state.iterations())
        state.SkipWithError("an exchange did not complete");
    state.counters["exchanges/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void IdleStep(benchmark::State& state)
{
    LinkBench bench;
    bench.link->Process();  // a request is out; nothing comes back
    for (auto _ : state)
        benchmark::DoNotOptimize(bench.link->Process());
    state.counters["steps/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(Encode)->Arg(0)->Arg(1);
BENCHMARK(EncodeFloor)->Arg(0)->Arg(1);
BENCHMARK(Decode);
BENCHMARK(DecodeFloor);
BENCHMARK(SendCycle);
BENCHMARK(IdleStep);

// A private data directory and system root, so nothing under /var or /usr
// is touched.
struct Paths {
    Paths()
    {
        char pattern[] = "/tmp/bench_coprocessor.XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr)
            std::abort();
        dir = made;
        std::filesystem::create_directories(dir + "/data/errors");
        std::filesystem::create_directories(dir + "/data/stats");
        auto& settings = Gateway::System::Settings::Instance();
        settings.insert({"var.kavex.path", boost::program_options::variable_value(std::filesystem::path(dir + "/data"), false)});
        settings.insert({"path.root", boost::program_options::variable_value(std::filesystem::path(dir + "/root"), false)});
    }
    ~Paths() { std::filesystem::remove_all(dir); }
    std::string dir;
};

} // namespace

int main(int argc, char** argv)
{
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    Paths paths;
    // The clock discipline's start gives its drift to the kernel: only ever
    // to a fake clock here.
    kavex::test::FakeClock clock(1678867542);
    bench::RunCollector collector;
    const int status = bench::RunInterleaved(argc, argv, collector);
    if (status != 0)
        return status;
    bench::PrintTimeRatioHead("Co-processor frames against their floor, time per frame", "floor");
    bench::PrintTimeRatio(collector, "encode a poll", "Encode/0", "EncodeFloor/0");
    bench::PrintTimeRatio(collector, "encode a 250-byte port request", "Encode/1", "EncodeFloor/1");
    bench::PrintTimeRatio(collector, "decode", "Decode", "DecodeFloor");
    return 0;
}
