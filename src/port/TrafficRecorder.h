#pragma once
// The recorder of what the ports move, for an operator who watches a line's
// traffic: each read and each write of a port, with its time, direction and
// bytes (at most kBytesPerChunk of them), in one process-wide ring of fixed
// size. It records only while armed: a viewer arms it for a few seconds with
// every look, and it disarms itself once that time has passed, so a port's
// read and write cost one relaxed load while nobody watches. The ring's
// memory is taken at the first arming and kept.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Gateway::Port {

class Port;

class TrafficRecorder {
public:
    static constexpr std::size_t kChunks = 512;
    static constexpr std::size_t kBytesPerChunk = 255;

    struct Chunk {
        uint64_t sequence = 0;        // 1 for the first chunk recorded, then counted up
        const Port* port = nullptr;
        int64_t timeUs = 0;           // wall clock, microseconds since the epoch
        bool in = false;              // read from the line (else written)
        uint32_t length = 0;          // bytes the port moved
        uint8_t stored = 0;           // of them kept in bytes
        uint8_t bytes[kBytesPerChunk];
    };

    static TrafficRecorder& Instance();

    // Records from now until seconds from now (a later arming extends it).
    void Arm(int seconds);
    bool Armed() const { return m_armed.load(std::memory_order_relaxed); }

    // Called by the ports for every read and write (nothing for none).
    void Record(const Port* port, bool in, const uint8_t* bytes, std::size_t n)
    {
        if (n != 0 && m_armed.load(std::memory_order_relaxed))
            Store(port, in, bytes, n);
    }

    // The chunks of these ports after the sequence number given, oldest
    // first, at most limit of them (the newest ones); answers the last
    // sequence number recorded so far.
    uint64_t After(const std::vector<const Port*>& ports, uint64_t sequence, std::size_t limit,
                   std::vector<Chunk>& out) const;

private:
    TrafficRecorder() = default;
    void Store(const Port* port, bool in, const uint8_t* bytes, std::size_t n);

    std::atomic<bool> m_armed{false};
    std::atomic<int64_t> m_armedUntilMs{0};
    mutable std::mutex m_lock;
    std::unique_ptr<Chunk[]> m_ring;
    uint64_t m_last = 0;
};

} // namespace Gateway::Port
