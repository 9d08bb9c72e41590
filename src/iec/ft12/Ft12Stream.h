#pragma once
// Finds the FT1.2 frames in a stream of octets the way the link layers do:
// a frame at the front is taken whole, an octet that starts no valid frame
// is dropped, and an incomplete frame waits for more octets. Used where a
// whole stream is at hand (the frame-search fuzz target, the line counts of
// tests); the link layers run the same scan on their receive rings.
#include <cstdint>
#include <deque>
#include <vector>

#include "iec/ft12/Ft12.h"

namespace Iec::Ft12 {

struct FoundFrame {
    Frame frame;
    std::vector<uint8_t> octets;
};

class StreamScanner {
public:
    explicit StreamScanner(uint32_t addressLength) : m_addressLength(addressLength) {}

    // Appends the octets and takes every complete frame now at the front;
    // answers how many octets were dropped on the way.
    uint32_t Feed(const uint8_t* data, std::size_t count, std::vector<FoundFrame>& frames)
    {
        m_pending.insert(m_pending.end(), data, data + count);
        uint32_t dropped = 0;
        for (;;) {
            Frame f;
            const auto peek = [this](uint32_t i) { return m_pending[i]; };
            const Scan s = ScanFront(peek, static_cast<uint32_t>(m_pending.size()), m_addressLength, f);
            if (s == Scan::Incomplete)
                return dropped;
            if (s == Scan::Invalid) {
                m_pending.pop_front();
                ++dropped;
                continue;
            }
            frames.push_back({f, std::vector<uint8_t>(m_pending.begin(), m_pending.begin() + f.length)});
            m_pending.erase(m_pending.begin(), m_pending.begin() + f.length);
        }
    }
    // Octets kept for a frame not yet complete.
    const std::deque<uint8_t>& Pending() const { return m_pending; }

private:
    uint32_t m_addressLength;
    std::deque<uint8_t> m_pending;
};

} // namespace Iec::Ft12
