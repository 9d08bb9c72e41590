#pragma once
// The queue of messages between the formula engine and its channel, one per
// direction. Messages leave by a fixed priority of their event code (the
// same table for both directions) and in arrival order within one priority.
//
// Every message of this road is small (36 bytes at most), so each slot keeps
// its bytes inline: once the rings have grown to the traffic of a step,
// queuing and taking a message allocates nothing. A message longer than a
// slot keeps its code and its true length but no bytes (Truncated()); the
// engine drops such a message, as it drops any message of the wrong size.
#include <array>
#include <cstdint>
#include <vector>

namespace Gateway::Compute {

class FormulaEventQueue {
public:
    static constexpr uint32_t SlotBytes = 48;

    struct Event {
        uint32_t code = 0;
        uint32_t length = 0;  // the length the producer gave
        uint8_t data[SlotBytes];
        // More bytes were given than a slot holds; none were kept.
        bool Truncated() const { return length > SlotBytes; }
        const uint8_t* Data() const { return data; }
    };

    FormulaEventQueue();

    // Queues a copy of the bytes behind every message of the same or a
    // smaller priority index.
    void Insert(uint32_t code, const void* data, uint32_t length);
    // The next message, or null when the queue is empty; valid until the
    // next Insert or DeleteFirst.
    const Event* First() const;
    // Removes the next message; on an empty queue logs "Warning:
    // CEventQueue::deleteFirstEvent eventList.empty()" and does nothing.
    void DeleteFirst();
    // Hands every message to visit(event), in the order First and
    // DeleteFirst would, and empties the queue. visit must not queue into
    // this queue.
    template <class Visit>
    void Drain(Visit visit)
    {
        while (m_nonEmpty != 0) {
            const unsigned level = static_cast<unsigned>(__builtin_ctz(m_nonEmpty));
            Ring& ring = m_rings[level];
            for (uint32_t n = 0; n < ring.count; ++n)
                visit(static_cast<const Event&>(ring.slots[(ring.head + n) & ring.mask]));
            ring.head = 0;
            ring.count = 0;
            m_nonEmpty &= ~(1u << level);
        }
        m_size = 0;
    }
    uint32_t Size() const { return m_size; }
    bool Empty() const { return m_size == 0; }

    // The priority index of a code: 0 for 50 up to 13 for 602, 255 for a
    // code not in the table.
    static uint8_t Priority(uint32_t code);

private:
    // One ring of slots per priority level, in priority order.
    struct Ring {
        std::vector<Event> slots;
        uint32_t mask = 0;  // slots.size() - 1; the size is a power of two
        uint32_t head = 0;
        uint32_t count = 0;
    };
    static constexpr unsigned Levels = 15;
    static unsigned Level(uint32_t code);

    std::array<Ring, Levels> m_rings;
    uint32_t m_nonEmpty = 0;  // bit n: ring n holds a message
    uint32_t m_size = 0;
};

} // namespace Gateway::Compute
