#include "port/TrafficRecorder.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace Gateway::Port {

namespace {

int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t WallUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

TrafficRecorder& TrafficRecorder::Instance()
{
    // Never destroyed: ports may record until the very end of the process.
    static TrafficRecorder* recorder = new TrafficRecorder;
    return *recorder;
}

void TrafficRecorder::Arm(int seconds)
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_ring)
            m_ring.reset(new Chunk[kChunks]);
    }
    const int64_t until = SteadyMs() + int64_t{seconds} * 1000;
    int64_t before = m_armedUntilMs.load(std::memory_order_relaxed);
    while (before < until && !m_armedUntilMs.compare_exchange_weak(before, until, std::memory_order_relaxed)) {
    }
    m_armed.store(true, std::memory_order_relaxed);
}

void TrafficRecorder::Store(const Port* port, bool in, const uint8_t* bytes, std::size_t n)
{
    if (SteadyMs() > m_armedUntilMs.load(std::memory_order_relaxed)) {
        m_armed.store(false, std::memory_order_relaxed);
        return;
    }
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_ring)
        return;
    Chunk& chunk = m_ring[m_last % kChunks];
    chunk.sequence = ++m_last;
    chunk.port = port;
    chunk.timeUs = WallUs();
    chunk.in = in;
    chunk.length = static_cast<uint32_t>(std::min<std::size_t>(n, UINT32_MAX));
    chunk.stored = static_cast<uint8_t>(std::min(n, kBytesPerChunk));
    if (bytes != nullptr)
        std::memcpy(chunk.bytes, bytes, chunk.stored);
    else
        chunk.stored = 0;
}

uint64_t TrafficRecorder::After(const std::vector<const Port*>& ports, uint64_t sequence, std::size_t limit,
                                std::vector<Chunk>& out) const
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_ring || limit == 0)
        return m_last;
    const uint64_t oldest = m_last > kChunks ? m_last - kChunks + 1 : 1;
    const std::size_t first = out.size();
    for (uint64_t s = std::max(sequence + 1, oldest); s <= m_last; ++s) {
        const Chunk& chunk = m_ring[(s - 1) % kChunks];
        if (std::find(ports.begin(), ports.end(), chunk.port) == ports.end())
            continue;
        out.push_back(chunk);
    }
    if (out.size() - first > limit)
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(first),
                  out.end() - static_cast<std::ptrdiff_t>(limit));
    return m_last;
}

} // namespace Gateway::Port
