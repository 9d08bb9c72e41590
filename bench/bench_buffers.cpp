// Bytes carried through the port rings: each pass pushes 4096 bytes and pops
// them again, in 1-byte or 256-byte steps, with boost::circular_buffer as the
// yardstick. Every ring is called the same two ways:
// - through its concrete type (the port rings are final classes, so the
//   compiler calls them directly, as it calls boost's members);
// - through the Buffer interface, as ports and channels use the port rings;
//   boost sits behind the same interface in a thin adapter.
// In 256-byte steps every ring copies blocks: the port rings with PushBlock
// and PopBlock, boost with memcpy into and out of the two contiguous spans
// its array_one() and array_two() give. Figures are bytes per second carried
// (pushed and popped once). The summary prints, from five interleaved runs,
// each ring against boost and the cost per byte that the thread-safe
// wrapper (a lock per call) adds to the bare ring.
#include <benchmark/benchmark.h>

#include <boost/circular_buffer.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>

#include "BenchRuns.h"
#include "port/buffer/CircularBufferTemplate.h"
#include "port/buffer/ThreadSafeBuffer.h"

namespace {

using Gateway::Port::Buffer;
using Gateway::Port::CircularBufferTemplate;
using libcpp::Communication::ThreadSafeBuffer;

constexpr uint32_t kPass = 4096;
constexpr uint32_t kCapacity = 65535;
using Ring = CircularBufferTemplate<kCapacity>;
using BoostRing = boost::circular_buffer<unsigned char>;

struct Source {
    uint8_t bytes[kPass];
    Source() { std::iota(bytes, bytes + kPass, uint8_t{0}); }
};

// Block copies for boost, through the spans of its storage. The pushes here
// never exceed the capacity.
void BoostPushBlock(BoostRing& ring, const uint8_t* bytes, uint32_t n)
{
    const std::size_t old = ring.size();
    ring.resize(old + n);
    BoostRing::array_range one = ring.array_one();
    BoostRing::array_range two = ring.array_two();
    if (old < one.second) {
        const std::size_t first = std::min<std::size_t>(n, one.second - old);
        std::memcpy(one.first + old, bytes, first);
        std::memcpy(two.first, bytes + first, n - first);
    } else {
        std::memcpy(two.first + (old - one.second), bytes, n);
    }
}

uint32_t BoostPopBlock(BoostRing& ring, uint8_t* dest, uint32_t max)
{
    const uint32_t n = static_cast<uint32_t>(std::min<std::size_t>(max, ring.size()));
    BoostRing::array_range one = ring.array_one();
    const std::size_t first = std::min<std::size_t>(n, one.second);
    std::memcpy(dest, one.first, first);
    std::memcpy(dest + first, ring.array_two().first, n - first);
    ring.erase_begin(n);
    return n;
}

// boost's ring behind the Buffer interface, for the calls through it.
class BoostBuffer final : public Buffer
{
public:
    BoostBuffer() : mRing(kCapacity) {}
    void Clear() override { mRing.clear(); }
    void ClearRaw() override {}
    bool PushRaw(uint8_t) override { return false; }
    uint32_t PopRaw() override { return 0; }
    void EraseRaw(uint32_t) override {}
    void Erase(uint32_t n) override { mRing.erase_begin(std::min<std::size_t>(n, mRing.size())); }
    uint32_t Size() const override { return static_cast<uint32_t>(mRing.size()); }
    uint32_t Capacity() const override { return kCapacity; }
    uint32_t at(uint32_t i) const override { return mRing[i]; }
    uint32_t at(uint32_t i) override { return mRing[i]; }
    bool Push(uint8_t byte) override
    {
        const bool room = !mRing.full();
        mRing.push_back(byte);
        return room;
    }
    uint32_t Pop() override
    {
        if (mRing.empty())
            return 0;
        const uint32_t byte = mRing.front();
        mRing.pop_front();
        return byte;
    }
    bool IsEmpty() const override { return mRing.empty(); }
    bool PushBlock(const uint8_t* bytes, uint32_t n) override
    {
        BoostPushBlock(mRing, bytes, n);
        return true;
    }
    uint32_t PopBlock(uint8_t* dest, uint32_t max) override { return BoostPopBlock(mRing, dest, max); }

private:
    BoostRing mRing;
};

// The same calls on boost's own type.
struct BoostDirect {
    BoostRing ring{kCapacity};
    void Push(uint8_t byte) { ring.push_back(byte); }
    uint32_t Pop()
    {
        const uint32_t byte = ring.front();
        ring.pop_front();
        return byte;
    }
    void PushBlock(const uint8_t* bytes, uint32_t n) { BoostPushBlock(ring, bytes, n); }
    void PopBlock(uint8_t* dest, uint32_t n) { BoostPopBlock(ring, dest, n); }
};

// One pass after another through ring (a concrete type or Buffer&). The
// ring is first filled in part, so that its front is not at the start of its
// storage and passes cross the end of the storage now and then.
template <typename R>
void Carry(benchmark::State& state, R& ring)
{
    const uint32_t step = static_cast<uint32_t>(state.range(0));
    Source source;
    uint8_t sink[kPass];
    for (uint32_t i = 0; i < 1000; ++i)
        ring.Push(static_cast<uint8_t>(i));
    for (auto _ : state) {
        if (step == 1) {
            for (uint32_t i = 0; i < kPass; ++i)
                ring.Push(source.bytes[i]);
            for (uint32_t i = 0; i < kPass; ++i)
                sink[i] = static_cast<uint8_t>(ring.Pop());
        } else {
            for (uint32_t i = 0; i < kPass; i += step)
                ring.PushBlock(source.bytes + i, step);
            for (uint32_t i = 0; i < kPass; i += step)
                ring.PopBlock(sink + i, step);
        }
        benchmark::DoNotOptimize(sink);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kPass);
}

void Boost_Direct(benchmark::State& state)
{
    auto ring = std::make_unique<BoostDirect>();
    Carry(state, *ring);
}

void Ring_Direct(benchmark::State& state)
{
    auto ring = std::make_unique<Ring>();
    Carry(state, *ring);
}

void ThreadSafe_Direct(benchmark::State& state)
{
    ThreadSafeBuffer ring(new Ring);
    Carry(state, ring);
}

void Boost_Interface(benchmark::State& state)
{
    std::unique_ptr<Buffer> ring = std::make_unique<BoostBuffer>();
    Carry<Buffer>(state, *ring);
}

void Ring_Interface(benchmark::State& state)
{
    std::unique_ptr<Buffer> ring = std::make_unique<Ring>();
    Carry<Buffer>(state, *ring);
}

void ThreadSafe_Interface(benchmark::State& state)
{
    std::unique_ptr<Buffer> ring = std::make_unique<ThreadSafeBuffer>(new Ring);
    Carry<Buffer>(state, *ring);
}

} // namespace

BENCHMARK(Boost_Direct)->Arg(1)->Arg(256)->MinWarmUpTime(bench::MinTime(0.05));
BENCHMARK(Ring_Direct)->Arg(1)->Arg(256)->MinWarmUpTime(bench::MinTime(0.05));
BENCHMARK(ThreadSafe_Direct)->Arg(1)->Arg(256)->MinWarmUpTime(bench::MinTime(0.05));
BENCHMARK(Boost_Interface)->Arg(1)->Arg(256)->MinWarmUpTime(bench::MinTime(0.05));
BENCHMARK(Ring_Interface)->Arg(1)->Arg(256)->MinWarmUpTime(bench::MinTime(0.05));
BENCHMARK(ThreadSafe_Interface)->Arg(1)->Arg(256)->MinWarmUpTime(bench::MinTime(0.05));

namespace {

void PrintSummary(const bench::RunCollector& c)
{
    std::printf("\n%-10s %-5s %12s %12s %12s %22s %22s\n", "calls", "step", "boost MB/s", "ring MB/s",
                "locked MB/s", "ring/boost [range]", "locked/boost [range]");
    for (const char* way : {"Direct", "Interface"}) {
        for (const char* step : {"1", "256"}) {
            auto rate = [&](const char* ring) {
                return c.Counter(std::string(ring) + "_" + way + "/" + step, "bytes_per_second");
            };
            const auto boost = rate("Boost"), ring = rate("Ring"), locked = rate("ThreadSafe");
            const bench::Ratio r = bench::RatioOf(ring, boost), l = bench::RatioOf(locked, boost);
            char rs[40], ls[40];
            std::snprintf(rs, sizeof rs, "%.2f [%.2f-%.2f]", r.median, r.low, r.high);
            std::snprintf(ls, sizeof ls, "%.2f [%.2f-%.2f]", l.median, l.low, l.high);
            std::printf("%-10s %-5s %12.0f %12.0f %12.0f %22s %22s\n", way, step, bench::Median(boost) / 1e6,
                        bench::Median(ring) / 1e6, bench::Median(locked) / 1e6, rs, ls);
        }
    }
    // The lock's cost per byte carried: time per byte of the thread-safe
    // buffer less that of the bare ring, both through the interface.
    std::printf("\nThreadSafeBuffer over the bare ring, per byte pushed and popped (ns):\n");
    for (const char* step : {"1", "256"}) {
        const auto ring = c.Counter(std::string("Ring_Interface/") + step, "bytes_per_second");
        const auto locked = c.Counter(std::string("ThreadSafe_Interface/") + step, "bytes_per_second");
        std::vector<double> added;
        for (std::size_t i = 0; i < std::min(ring.size(), locked.size()); ++i)
            added.push_back(1e9 / locked[i] - 1e9 / ring[i]);
        if (added.empty())
            continue;
        std::printf("  %3s-byte steps: %.2f ns added [%.2f-%.2f] (bare ring %.2f ns)\n", step, bench::Median(added),
                    *std::min_element(added.begin(), added.end()), *std::max_element(added.begin(), added.end()),
                    1e9 / bench::Median(ring));
    }
}

} // namespace

int main(int argc, char** argv)
{
    bench::RunCollector collector;
    int status = bench::RunInterleaved(argc, argv, collector);
    if (status == 0)
        PrintSummary(collector);
    return status;
}
