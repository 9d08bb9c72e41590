#pragma once
// The recorder of what the ports move, for an operator who watches a line's
// traffic: each read and each write of a watched port, with its time,
// direction and bytes (at most kBytesPerChunk of them), in a ring of fixed
// size of that port's own, so a busy line never overwrites a quiet one's
// frames. What a port's ring overwrote is counted, so a listing says what
// it lacks. It records only while armed: a viewer arms it for the ports of
// its line for a few seconds with every look, and it disarms itself once
// that time has passed, so a port's read and write cost one relaxed load
// while nobody watches. A port's ring is taken when it is first watched
// and kept.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <deque>
#include <mutex>
#include <unordered_map>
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

    // Records the ports from now until seconds from now (a later arming
    // extends it; the ports armed before go on being recorded).
    void Arm(const std::vector<const Port*>& ports, int seconds);
    bool Armed() const { return m_armed.load(std::memory_order_relaxed); }

    // Called by the ports for every read and write (nothing for none).
    void Record(const Port* port, bool in, const uint8_t* bytes, std::size_t n)
    {
        if (n != 0 && m_armed.load(std::memory_order_relaxed))
            Store(port, in, bytes, n);
    }

    // The chunks of these ports after the sequence number given, oldest
    // first, at most limit of them (the newest ones); answers the last
    // sequence number recorded so far. overwritten, when given, gets the
    // count of these ports' chunks after that sequence number that their
    // rings no longer hold (an upper bound only when the sequence number
    // lies before the last kOverwrittenKept of a port's overwritten chunks);
    // passedOver, when given, the count of those the rings hold that the
    // limit left out (the oldest).
    uint64_t After(const std::vector<const Port*>& ports, uint64_t sequence, std::size_t limit,
                   std::vector<Chunk>& out, uint64_t* overwritten = nullptr, uint64_t* passedOver = nullptr) const;

    // The overwritten chunks whose sequence numbers a ring keeps.
    static constexpr std::size_t kOverwrittenKept = 4096;

private:
    TrafficRecorder() = default;
    void Store(const Port* port, bool in, const uint8_t* bytes, std::size_t n);

    struct Ring {
        std::unique_ptr<Chunk[]> chunks;
        uint64_t recorded = 0;  // chunks of the port recorded
        // The sequence numbers of the newest overwritten chunks, and the
        // count and newest sequence number of those no longer kept.
        std::deque<uint64_t> overwritten;
        uint64_t forgotten = 0;
        uint64_t forgottenNewest = 0;
    };

    std::atomic<bool> m_armed{false};
    std::atomic<int64_t> m_armedUntilMs{0};
    mutable std::mutex m_lock;
    std::unordered_map<const Port*, Ring> m_rings;
    uint64_t m_last = 0;
};

} // namespace Gateway::Port
