/*
 * Sorts messages into one growing ring per priority level and marks the levels in use in a bit
 * mask, so the next message is found by a bit scan instead of a search. The code alone picks the
 * ring. Nothing here locks, so calls on one queue must not overlap.
 */
#include "compute/formula/FormulaEventQueue.h"

#include <cstring>

#include "database/messages/CoreToProt.h"
#include "object/log/NErrorLogger.h"

namespace Gateway::Compute {

FormulaEventQueue::FormulaEventQueue() = default;

uint8_t FormulaEventQueue::Priority(uint32_t code)
{
    return coreToProt::QueuePriority(code);
}

unsigned FormulaEventQueue::Level(uint32_t code)
{
    const uint8_t priority = Priority(code);
    // A code without a priority goes to ring 14, behind the table's last index, 13.
    return priority == 255 ? Levels - 1 : priority;
}

void FormulaEventQueue::Insert(uint32_t code, const void* data, uint32_t length)
{
    const unsigned level = Level(code);
    Ring& ring = m_rings[level];
    // A ring without slots has mask 0 and count 0, which the second test alone would take for one
    // free slot.
    if (ring.slots.empty() || ring.count == ring.mask + 1) {
        // Grow: unroll the ring into one twice as large (rare; the rings keep
        // their size afterwards, always a power of two).
        std::vector<Event> grown(ring.slots.empty() ? 8 : ring.slots.size() * 2);
        // With 8 full slots and head 6, n = 3 reads slot (6 + 3) & 7 = 1; the oldest message lands
        // at index 0.
        for (uint32_t n = 0; n < ring.count; ++n)
            grown[n] = ring.slots[(ring.head + n) & ring.mask];
        ring.slots.swap(grown);
        ring.mask = static_cast<uint32_t>(ring.slots.size() - 1);
        ring.head = 0;
    }
    Event& slot = ring.slots[(ring.head + ring.count) & ring.mask];
    slot.code = code;
    slot.length = length;
    if (data == nullptr && length <= SlotBytes)
        slot.length = 0;
    else if (length == 12)  // the sizes of this road's messages, copied inline
        std::memcpy(slot.data, data, 12);
    else if (length == 16)
        std::memcpy(slot.data, data, 16);
    else if (length <= SlotBytes && length > 0)
        std::memcpy(slot.data, data, length);
    ++ring.count;
    ++m_size;
    m_nonEmpty |= 1u << level;
}

const FormulaEventQueue::Event* FormulaEventQueue::First() const
{
    if (m_nonEmpty == 0)
        return nullptr;
    // The lowest set bit is the most urgent level: mask 0b10100 gives ring 2. The builtin is
    // undefined for 0, hence the test above.
    const Ring& ring = m_rings[__builtin_ctz(m_nonEmpty)];
    return &ring.slots[ring.head];
}

void FormulaEventQueue::DeleteFirst()
{
    if (m_nonEmpty == 0) {
        NErrorLogger::logError("Warning: CEventQueue::deleteFirstEvent eventList.empty()");
        return;
    }
    const unsigned level = __builtin_ctz(m_nonEmpty);
    Ring& ring = m_rings[level];
    ring.head = (ring.head + 1) & ring.mask;
    if (--ring.count == 0) {
        ring.head = 0;
        m_nonEmpty &= ~(1u << level);
    }
    --m_size;
}

} // namespace Gateway::Compute
