// Bytes carried through the port rings: each pass pushes 4096 bytes and pops
// them again, in 1-byte or 256-byte steps, next to boost::circular_buffer as
// the yardstick. Figures are bytes per second carried (pushed and popped once).
#include <benchmark/benchmark.h>

#include <boost/circular_buffer.hpp>

#include <algorithm>
#include <memory>
#include <numeric>

#include "port/buffer/CircularBufferTemplate.h"
#include "port/buffer/ThreadSafeBuffer.h"

namespace {

using Gateway::Port::Buffer;
using Gateway::Port::CircularBufferTemplate;
using libcpp::Communication::ThreadSafeBuffer;

constexpr uint32_t kPass = 4096;
constexpr uint32_t kCapacity = 65535;

struct Source {
    uint8_t bytes[kPass];
    Source() { std::iota(bytes, bytes + kPass, uint8_t{0}); }
};

// A ring that is not empty and whose front is not at the start of its
// storage, so passes cross the end of the storage now and then.
template <typename Prime>
void Offset(Prime push)
{
    for (uint32_t i = 0; i < 1000; ++i)
        push(static_cast<uint8_t>(i));
}

void Boost(benchmark::State& state)
{
    const uint32_t step = static_cast<uint32_t>(state.range(0));
    Source source;
    uint8_t sink[kPass];
    boost::circular_buffer<unsigned char> ring(kCapacity);
    Offset([&](uint8_t b) { ring.push_back(b); });
    for (auto _ : state) {
        if (step == 1) {
            for (uint32_t i = 0; i < kPass; ++i)
                ring.push_back(source.bytes[i]);
            for (uint32_t i = 0; i < kPass; ++i) {
                sink[i] = ring.front();
                ring.pop_front();
            }
        } else {
            for (uint32_t i = 0; i < kPass; i += step)
                ring.insert(ring.end(), source.bytes + i, source.bytes + i + step);
            for (uint32_t i = 0; i < kPass; i += step) {
                std::copy(ring.begin(), ring.begin() + step, sink + i);
                ring.erase_begin(step);
            }
        }
        benchmark::DoNotOptimize(sink);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kPass);
}

// Through the Buffer interface, as ports and channels use it.
void Carry(benchmark::State& state, Buffer& ring)
{
    const uint32_t step = static_cast<uint32_t>(state.range(0));
    Source source;
    uint8_t sink[kPass];
    Offset([&](uint8_t b) { ring.Push(b); });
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

void CircularBufferTemplate65535(benchmark::State& state)
{
    auto ring = std::make_unique<CircularBufferTemplate<kCapacity>>();
    Carry(state, *ring);
}

void ThreadSafeBuffer65535(benchmark::State& state)
{
    ThreadSafeBuffer ring(new CircularBufferTemplate<kCapacity>);
    Carry(state, ring);
}

} // namespace

BENCHMARK(Boost)->Arg(1)->Arg(256);
BENCHMARK(CircularBufferTemplate65535)->Arg(1)->Arg(256);
BENCHMARK(ThreadSafeBuffer65535)->Arg(1)->Arg(256);

BENCHMARK_MAIN();
