/*
 * Keeps the newest traffic of each watched port and lists it for a viewer. Arm gives every port a
 * ring and extends one shared deadline; Store, reached from Record while the armed flag is set,
 * fills the rings and clears the flag once the deadline has passed; After merges the rings by
 * sequence number. One mutex guards rings and counter, while flag and deadline are atomics.
 */
#include "port/TrafficRecorder.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace Gateway::Port {

namespace {

// Steady time for the deadline, so setting the system clock neither prolongs nor cuts short a
// recording.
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

void TrafficRecorder::Arm(const std::vector<const Port*>& ports, int seconds)
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        for (const Port* port : ports) {
            Ring& ring = m_rings[port];
            if (!ring.chunks)
                ring.chunks.reset(new Chunk[kChunks]);
        }
    }
    const int64_t until = SteadyMs() + int64_t{seconds} * 1000;
    int64_t before = m_armedUntilMs.load(std::memory_order_relaxed);
    // Raises the deadline but never lowers it: a failed exchange reloads before, and the loop ends
    // once the stored deadline is at least as late.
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
    const auto found = m_rings.find(port);
    if (found == m_rings.end())
        return;
    Ring& ring = found->second;
    Chunk& chunk = ring.chunks[ring.recorded % kChunks];
    // The slot to be reused, slot 0 for the 513th chunk, still holds the oldest one, whose number
    // must be saved before the fields below change.
    if (ring.recorded >= kChunks) {
        // The port's oldest chunk goes: counted by its sequence number.
        ring.overwritten.push_back(chunk.sequence);
        if (ring.overwritten.size() > kOverwrittenKept) {
            ++ring.forgotten;
            ring.forgottenNewest = ring.overwritten.front();
            ring.overwritten.pop_front();
        }
    }
    ++ring.recorded;
    chunk.sequence = ++m_last;
    chunk.port = port;
    chunk.timeUs = WallUs();
    chunk.in = in;
    // A 300-byte read gives length 300 and stored 255, which just fits its uint8_t.
    chunk.length = static_cast<uint32_t>(std::min<std::size_t>(n, UINT32_MAX));
    chunk.stored = static_cast<uint8_t>(std::min(n, kBytesPerChunk));
    if (bytes != nullptr)
        std::memcpy(chunk.bytes, bytes, chunk.stored);
    else
        chunk.stored = 0;
}

uint64_t TrafficRecorder::After(const std::vector<const Port*>& ports, uint64_t sequence, std::size_t limit,
                                std::vector<Chunk>& out, uint64_t* overwritten, uint64_t* passedOver) const
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (overwritten != nullptr)
        *overwritten = 0;
    if (passedOver != nullptr)
        *passedOver = 0;
    // A limit of 0 lists nothing and leaves both counts at 0.
    if (limit == 0)
        return m_last;
    const std::size_t first = out.size();
    for (std::size_t i = 0; i < ports.size(); ++i) {
        // A port named twice is listed once.
        const auto found = m_rings.find(ports[i]);
        const auto before = ports.begin() + static_cast<std::ptrdiff_t>(i);
        if (found == m_rings.end() || std::find(ports.begin(), before, ports[i]) != before)
            continue;
        const Ring& ring = found->second;
        const uint64_t held = std::min<uint64_t>(ring.recorded, kChunks);
        // After 513 chunks k runs from 1 to 512, so slots 1 to 511 and then 0.
        for (uint64_t k = ring.recorded - held; k < ring.recorded; ++k) {
            const Chunk& chunk = ring.chunks[k % kChunks];
            if (chunk.sequence > sequence)
                out.push_back(chunk);
        }
        if (overwritten != nullptr) {
            *overwritten += static_cast<uint64_t>(std::count_if(ring.overwritten.begin(), ring.overwritten.end(),
                                                                [sequence](uint64_t s) { return s > sequence; }));
            // With forgotten numbers 1 to 10 and sequence 4 this adds 10, though only 6 are later.
            if (sequence < ring.forgottenNewest)
                *overwritten += ring.forgotten;
        }
    }
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
              [](const Chunk& a, const Chunk& b) { return a.sequence < b.sequence; });
    // Chunks already in out before the call stay and do not count. With 130 found and a limit of
    // 100, the oldest 30 are erased.
    if (out.size() - first > limit) {
        if (passedOver != nullptr)
            *passedOver = out.size() - first - limit;
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(first),
                  out.end() - static_cast<std::ptrdiff_t>(limit));
    }
    return m_last;
}

} // namespace Gateway::Port
