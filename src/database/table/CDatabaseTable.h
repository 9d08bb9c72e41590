#pragma once
// All process objects of one kind: per object its configuration, its current
// value and a bounded history of its events (newest first), and for every
// event buffer (one per consuming protocol) which of those events the buffer
// has not yet taken.
//
// Each buffer has a FIFO queue of the objects that have an unread event for
// it. A read takes the object at the front and hands out its oldest unread
// event; the acknowledgement consumes that event and puts the object at the
// back of the queue when it has more. So a buffer receives every object's
// events oldest first, and objects take turns.
//
// The table has no lock of its own; its owner calls it with its lock held.
// Storing and reading allocate nothing in the steady state: histories are
// rings of fixed size, and the queues grow only while a buffer's backlog
// reaches a size not seen before.
//
// Storage: the objects (current value, configuration, history ring position)
// in one array; per buffer one array of read states, one per object. A
// history ring (depth + 1 slots) is taken from a pool the first time its
// object gets an event, so an object that never changes (most of a large
// plant, most of the time) costs no history at all; the pool grows in
// blocks of RingsPerBlock rings that never move, so a block is allocated
// once per RingsPerBlock objects that start moving, and never per event.
// A ring, once taken, stays with its object: its depth and overflow rules
// are those of a history held from the start.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace Database {

// What a table holds of a record: its fields where the record names them
// (the input records: their values without the table pointer that only
// their printing needs), else the record itself. A record goes in and out
// through its fields' base, field by field.
template <class SData, class = void>
struct StoredRecord {
    using type = SData;
};
template <class SData>
struct StoredRecord<SData, std::void_t<typename SData::Fields>> {
    using type = typename SData::Fields;
};

// FIFO queue of object indexes on a ring that grows by doubling when full.
class IndexQueue {
public:
    bool empty() const { return m_size == 0; }
    std::size_t size() const { return m_size; }
    std::uint32_t front() const { return m_ring[m_head]; }

    void reserve(std::size_t n)
    {
        if (n > m_ring.size())
            Regrow(n);
    }

    void push_back(std::uint32_t index)
    {
        if (m_size == m_ring.size())
            Regrow(m_ring.empty() ? 16 : m_ring.size() * 2);
        std::size_t slot = m_head + m_size;
        if (slot >= m_ring.size())
            slot -= m_ring.size();
        m_ring[slot] = index;
        ++m_size;
    }

    void pop_front()
    {
        if (++m_head == m_ring.size())
            m_head = 0;
        --m_size;
    }

    void push_front(std::uint32_t index)
    {
        if (m_size == m_ring.size())
            Regrow(m_ring.empty() ? 16 : m_ring.size() * 2);
        m_head = (m_head == 0 ? m_ring.size() : m_head) - 1;
        m_ring[m_head] = index;
        ++m_size;
    }

private:
    void Regrow(std::size_t capacity)
    {
        std::vector<std::uint32_t> ring(capacity);
        for (std::size_t i = 0; i < m_size; ++i)
            ring[i] = m_ring[(m_head + i) % m_ring.size()];
        m_ring.swap(ring);
        m_head = 0;
    }

    std::vector<std::uint32_t> m_ring;
    std::size_t m_head = 0;
    std::size_t m_size = 0;
};

} // namespace Database

template <class SData, class SConf>
class CDatabaseTable {
public:
    // What one event buffer has not yet consumed of one object's history.
    // Four bytes, one per object and buffer: a plant's tens of thousands of
    // objects each have one for every protocol.
    struct SReadState {
        SReadState() : unreadCount(0), readNumber(0), readPending(false), overrun(false) {}
        // The newest unreadCount history entries are unread; entry
        // unreadCount - 1 is the oldest unread one.
        std::uint8_t unreadCount;
        // Number of the read that handed out the pending event, counted per
        // buffer below ReadNumberSpan; orders pending reads when they are
        // released.
        std::uint32_t readNumber : 22;
        // The oldest unread event was handed out; its acknowledgement is awaited.
        bool readPending : 1;
        // Since the last read, the history dropped an entry the buffer had not
        // consumed.
        bool overrun : 1;
    };
    static_assert(sizeof(SReadState) == 4, "a read state takes four bytes");
    // Read numbers count up to this, then the pending reads are numbered
    // again from 0 in their order.
    static constexpr std::uint32_t ReadNumberSpan = 1u << 22;

    // An unread-count byte must hold a full history.
    static constexpr std::uint32_t MaxHistoryDepth = 254;
    // Answered by registerNewEventBuffer when the per-buffer state does not
    // line up; never a valid buffer id (those count up from 0).
    static constexpr std::uint32_t NoBufferId = 0xFFFFFFFFu;

    // The default form has no depth of its own and never receives objects.
    CDatabaseTable() = default;

    explicit CDatabaseTable(std::uint32_t historyDepth) : m_historyDepth(historyDepth)
    {
        if (historyDepth > MaxHistoryDepth)
            throw std::invalid_argument("CDatabaseTable<SData, SConf> history depth above 254");
    }

    // Room for that many objects, so adding them allocates once.
    void reserve(std::size_t objects) { m_objects.reserve(objects); }

    void addObject(const SData& initialValue, const SConf& conf)
    {
        if (m_objects.size() >= NoRing)
            throw std::length_error("CDatabaseTable<SData, SConf> holds at most 16,777,214 objects");
        m_objects.push_back(SObject{static_cast<const Stored&>(initialValue), conf, 0, NoRing << 8});
        // Objects are normally all added before any buffer; a later one starts
        // with nothing unread for every buffer.
        for (SBuffer& buffer : m_buffers)
            if (buffer.tracked)
                buffer.readStates.emplace_back();
    }

    // Returns the new buffer's id, or NoBufferId when the queues or the read
    // states do not line up with it. Events stored before are never
    // delivered to it.
    std::uint32_t registerNewEventBuffer()
    {
        const std::uint32_t id = m_nextBufferId++;
        // The queue starts empty and grows with the buffer's backlog: a
        // plant whose objects never all change at once never pays for a
        // queue of every object.
        m_activeEventIndex.emplace_back();
        m_buffers.emplace_back();
        m_buffers.back().readStates.resize(m_objects.size());
        const bool consistent = m_activeEventIndex.size() == m_nextBufferId && m_buffers.size() == m_nextBufferId;
        return consistent ? id : NoBufferId;
    }

    std::size_t size() const { return m_objects.size(); }

    // A buffer that takes this table's events from elsewhere (the event
    // journal) needs no read state per object: untracked, its read states
    // and queue are given back, and events stored meanwhile are neither
    // queued nor counted for it; it reads nothing from the table and has
    // nothing to acknowledge. Tracked again, it starts as a new buffer does,
    // with nothing unread. An unknown buffer id is ignored.
    void setBufferTracked(std::uint32_t bufferId, bool tracked)
    {
        if (bufferId >= m_buffers.size() || bufferId >= m_activeEventIndex.size()
            || m_buffers[bufferId].tracked == tracked)
            return;
        SBuffer& buffer = m_buffers[bufferId];
        buffer.tracked = tracked;
        std::vector<SReadState>().swap(buffer.readStates);
        m_activeEventIndex[bufferId] = Database::IndexQueue();
        if (tracked)
            buffer.readStates.resize(m_objects.size());
    }
    bool isBufferTracked(std::uint32_t bufferId) const
    {
        return bufferId < m_buffers.size() && m_buffers[bufferId].tracked;
    }

    void addObjectEvent(std::uint32_t index, const SData& event)
    {
        if (index >= m_objects.size())
            throw std::runtime_error("CDatabaseTable<SData, SConf>::addObjectEvent index >= m_objects.size()");
        // An object with nothing unread for a buffer joins its queue now; one
        // with unread events is queued already or has a read pending.
        for (std::uint32_t b = 0; b < m_nextBufferId && b < m_activeEventIndex.size(); ++b) {
            if ((b >= m_buffers.size() || m_buffers[b].tracked) && noPendingEvents(index, b))
                m_activeEventIndex[b].push_back(index);
        }
        addEvent(index, event);
    }

    // The index of the object whose oldest unread event was copied into out,
    // or -1 (out untouched) when the buffer has nothing to read.
    int readActiveEvent(std::uint32_t bufferId, SData& out)
    {
        if (bufferId >= m_activeEventIndex.size())
            throw std::runtime_error(
                "CDatabaseTable<SData, SConf>::readActiveEvent bufferId >= m_activeEventIndex.size()");
        Database::IndexQueue& queue = m_activeEventIndex[bufferId];
        while (!queue.empty()) {
            const std::uint32_t index = queue.front();
            queue.pop_front();
            // An entry with nothing to hand out is passed over rather than
            // answered with a stale record; the queue's rules never leave one.
            if (index < m_objects.size() && readEvent(index, bufferId, out))
                return static_cast<int>(index);
        }
        return -1;
    }

    // Takes back every event the buffer read and has not acknowledged, as
    // when its consumer lost the peer before the peer confirmed them. The
    // objects go to the front of the buffer's queue in the order they were
    // read, so the next reads hand out the same events again, oldest first,
    // before anything else; each is consumed once, by its acknowledgement.
    void releasePendingReads(std::uint32_t bufferId)
    {
        if (bufferId >= m_activeEventIndex.size())
            throw std::runtime_error(
                "CDatabaseTable<SData, SConf>::releasePendingReads bufferId >= m_activeEventIndex.size()");
        if (bufferId >= m_buffers.size())
            return;
        SBuffer& buffer = m_buffers[bufferId];
        // (reads ago, object): the read numbers wrap, their distance to the
        // next number does not.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> released;
        for (std::uint32_t index = 0; index < buffer.readStates.size(); ++index) {
            SReadState& state = buffer.readStates[index];
            if (!state.readPending)
                continue;
            state.readPending = false;
            released.emplace_back(buffer.nextReadNumber - state.readNumber, index);
        }
        // Newest read first onto the front, so the oldest ends up in front.
        std::sort(released.begin(), released.end());
        Database::IndexQueue& queue = m_activeEventIndex[bufferId];
        for (const auto& entry : released)
            queue.push_front(entry.second);
    }

    void ackObjectEvent(std::uint32_t index, std::uint32_t bufferId)
    {
        if (bufferId >= m_activeEventIndex.size())
            throw std::runtime_error(
                "CDatabaseTable<SData, SConf>::ackObjectEvent bufferId >= m_activeEventIndex.size()");
        if (index >= m_objects.size())
            throw std::runtime_error("CDatabaseTable<SData, SConf>::ackObjectEvent index >= m_objects.size()");
        if (!ack(index, bufferId))
            return;  // nothing handed out: nothing consumed, and the object's queue place stands
        if (!noPendingEvents(index, bufferId))
            m_activeEventIndex[bufferId].push_back(index);
    }

    bool hasActiveEvents(std::uint32_t bufferId) const
    {
        return bufferId < m_activeEventIndex.size() && !m_activeEventIndex[bufferId].empty();
    }

    // One step of the round-robin refill: looks at one object and queues it
    // for every buffer whose queue is empty and for which it has a readable event.
    void scanActiveEvents()
    {
        if (m_objects.empty())
            return;
        if (++m_scanIndex >= m_objects.size())
            m_scanIndex = 0;
        for (std::uint32_t b = 0; b < m_activeEventIndex.size(); ++b) {
            if (m_activeEventIndex[b].empty() && hasEvent(m_scanIndex, b))
                m_activeEventIndex[b].push_back(m_scanIndex);
        }
    }

    // Drops everything the buffer has queued. An object whose read is pending
    // is not queued and keeps its state.
    void clearAllObjectsEvents(std::uint32_t bufferId)
    {
        if (bufferId >= m_activeEventIndex.size())
            throw std::runtime_error(
                "CDatabaseTable<SData, SConf>::clearAllObjectsEvents bufferId >= m_activeEventIndex.size()");
        Database::IndexQueue& queue = m_activeEventIndex[bufferId];
        while (!queue.empty()) {
            const std::uint32_t index = queue.front();
            if (index < m_objects.size() && bufferId < m_buffers.size())
                m_buffers[bufferId].readStates[index] = SReadState();
            queue.pop_front();
        }
    }

    // Drops what the buffer has queued of one object, as clearAllObjectsEvents
    // does for all; the other objects keep their places in the queue.
    void clearObjectEvents(std::uint32_t index, std::uint32_t bufferId)
    {
        if (bufferId >= m_activeEventIndex.size())
            throw std::runtime_error(
                "CDatabaseTable<SData, SConf>::clearObjectEvents bufferId >= m_activeEventIndex.size()");
        Database::IndexQueue& queue = m_activeEventIndex[bufferId];
        bool queued = false;
        for (std::size_t n = queue.size(); n > 0; --n) {
            const std::uint32_t entry = queue.front();
            queue.pop_front();
            if (entry == index)
                queued = true;
            else
                queue.push_back(entry);
        }
        if (queued && index < m_objects.size() && bufferId < m_buffers.size())
            m_buffers[bufferId].readStates[index] = SReadState();
    }

    // How many of the object's events wait for the buffer: unread and not
    // handed out. With a read pending, the oldest unread entry is the
    // handed-out one, unless the history has already dropped it (overrun).
    // 0 for an object or buffer that does not exist or an untracked buffer.
    std::uint32_t getWaitingCount(std::uint32_t index, std::uint32_t bufferId) const
    {
        if (bufferId >= m_buffers.size() || index >= m_objects.size() || !m_buffers[bufferId].tracked)
            return 0;
        const SReadState& state = m_buffers[bufferId].readStates[index];
        const std::uint32_t handedOut = state.readPending && !state.overrun && state.unreadCount != 0 ? 1u : 0u;
        return state.unreadCount - handedOut;
    }

    // Drops the object's events the buffer has not read yet; an event handed
    // out and not yet acknowledged stays pending. The object leaves the
    // buffer's queue. Answers how many events were dropped.
    std::uint32_t dropUnread(std::uint32_t index, std::uint32_t bufferId)
    {
        const std::uint32_t dropped = getWaitingCount(index, bufferId);
        if (dropped == 0 || bufferId >= m_activeEventIndex.size())
            return 0;
        SReadState& state = m_buffers[bufferId].readStates[index];
        state.unreadCount = static_cast<std::uint8_t>(state.unreadCount - dropped);
        state.overrun = false;
        Database::IndexQueue& queue = m_activeEventIndex[bufferId];
        for (std::size_t n = queue.size(); n > 0; --n) {
            const std::uint32_t entry = queue.front();
            queue.pop_front();
            if (entry != index)
                queue.push_back(entry);
        }
        return dropped;
    }

    const SConf& getObjectConf(std::uint32_t index) const
    {
        if (index >= m_objects.size())
            throw std::runtime_error("CDatabaseTable<SData, SConf>::getObjectConf() index >= m_objects.size()");
        return m_objects[index].conf;
    }

    void getObjectCurrentValue(std::uint32_t index, SData& out) const
    {
        if (index >= m_objects.size())
            throw std::runtime_error(
                "CDatabaseTable<SData, SConf>::getObjectCurrentValue index >= m_objects.size()");
        static_cast<Stored&>(out) = m_objects[index].currentValue;
    }

    void setObjectCurrentValue(std::uint32_t index, const SData& value)
    {
        if (index >= m_objects.size())
            throw std::runtime_error("CDatabaseTable<SData, SConf>::addObjectEvent index >= m_objects.size()");
        m_objects[index].currentValue = static_cast<const Stored&>(value);
    }

    // Copies the newest history entry; false (out untouched) for an index out
    // of range or an empty history.
    bool getLastObjectEvent(std::uint32_t index, SData& out) const
    {
        if (index >= m_objects.size() || m_objects[index].historySize == 0)
            return false;
        static_cast<Stored&>(out) = historyAt(index, 0);
        return true;
    }

    // Inspection (tests, diagnostics); both throw std::out_of_range for an
    // object or buffer that does not exist.
    const SReadState& getReadState(std::uint32_t index, std::uint32_t bufferId) const
    {
        return m_buffers.at(bufferId).readStates.at(index);
    }
    std::size_t getHistorySize(std::uint32_t index) const { return m_objects.at(index).historySize; }

    // Monitoring: the events the buffer has not yet consumed (its backlog),
    // and the events it lost unread because an object's history overran;
    // 0 for a buffer that does not exist.
    std::uint64_t getUnreadCount(std::uint32_t bufferId) const
    {
        if (bufferId >= m_buffers.size())
            return 0;
        std::uint64_t unread = 0;
        for (const SReadState& state : m_buffers[bufferId].readStates)
            unread += state.unreadCount;
        return unread;
    }
    std::uint64_t getLostCount(std::uint32_t bufferId) const
    {
        return bufferId < m_buffers.size() ? m_buffers[bufferId].lost : 0;
    }
    std::uint32_t getObjectCount() const { return static_cast<std::uint32_t>(m_objects.size()); }
    // Objects that have had an event and so hold a history ring.
    std::uint32_t getRingCount() const { return m_ringCount; }

protected:  // for tests that inspect or disturb the queues
    using Stored = typename Database::StoredRecord<SData>::type;

    // A digital input's value and configuration leave 4 bytes up to the
    // next 8: the history's size and one word of its ring (the high 24 bits,
    // NoRing before the object's first event) and its newest slot (the low
    // 8), so the object takes 24 bytes (its fields 16, its configuration 3)
    // and not 32.
    struct SObject {
        Stored currentValue;
        SConf conf;
        std::uint8_t historySize;  // entries held, at most depth + 1
        std::uint32_t ringAndHead;

        std::uint32_t ring() const { return ringAndHead >> 8; }
        std::uint8_t head() const { return static_cast<std::uint8_t>(ringAndHead & 0xFF); }
        void setRing(std::uint32_t ring) { ringAndHead = ring << 8 | head(); }
        void setHead(std::uint8_t head) { ringAndHead = (ringAndHead & ~0xFFu) | head; }
    };

    static constexpr std::uint32_t NoRing = 0xFFFFFFu;
    static constexpr std::uint32_t RingsPerBlock = 64;

    struct SBuffer {
        std::vector<SReadState> readStates;  // one per object; none while untracked
        bool tracked = true;
        std::uint32_t nextReadNumber = 0;
        // Events dropped from a history before this buffer consumed them.
        std::uint64_t lost = 0;
    };

    std::size_t slots() const { return std::size_t(m_historyDepth) + 1; }

    // History entry i of the object, 0 the newest.
    const Stored& historyAt(std::uint32_t index, std::size_t i) const
    {
        std::size_t slot = m_objects[index].head() + i;  // i < slots()
        if (slot >= slots())
            slot -= slots();
        return ringSlot(m_objects[index].ring(), slot);
    }

    // Slot of a ring; the ring exists (the object has had an event).
    Stored& ringSlot(std::uint32_t ring, std::size_t slot) const
    {
        return m_ringBlocks[ring / RingsPerBlock][(ring % RingsPerBlock) * slots() + slot];
    }

    // Takes the next ring of the pool, adding a block when the last is full.
    std::uint32_t takeRing()
    {
        if (m_ringCount % RingsPerBlock == 0)
            m_ringBlocks.emplace_back(new Stored[RingsPerBlock * slots()]);
        return m_ringCount++;
    }

    // The per-object rules. A buffer id without read states is ignored: it
    // has nothing unread and nothing to acknowledge.

    // An unread event that is not handed out yet.
    bool hasEvent(std::uint32_t index, std::uint32_t bufferId) const
    {
        if (bufferId >= m_buffers.size() || !m_buffers[bufferId].tracked)
            return false;
        const SReadState& state = m_buffers[bufferId].readStates[index];
        return state.unreadCount != 0 && !state.readPending;
    }

    // Nothing unread (a pending read does not count here).
    bool noPendingEvents(std::uint32_t index, std::uint32_t bufferId) const
    {
        return bufferId >= m_buffers.size() || !m_buffers[bufferId].tracked
            || m_buffers[bufferId].readStates[index].unreadCount == 0;
    }

    // Hands out the oldest unread event; false when there is none to hand out.
    bool readEvent(std::uint32_t index, std::uint32_t bufferId, SData& out)
    {
        if (!hasEvent(index, bufferId))
            return false;
        SBuffer& buffer = m_buffers[bufferId];
        SReadState& state = buffer.readStates[index];
        state.overrun = false;
        static_cast<Stored&>(out) = historyAt(index, state.unreadCount - 1u);
        if (buffer.nextReadNumber >= ReadNumberSpan)
            renumberPendingReads(buffer);
        state.readPending = true;
        state.readNumber = buffer.nextReadNumber++ & (ReadNumberSpan - 1);
        return true;
    }

    // Numbers the buffer's pending reads 0, 1, 2 ... in the order they were
    // made, and the next read after them: read numbers then never wrap
    // while a read is pending. Runs once per ReadNumberSpan reads.
    void renumberPendingReads(SBuffer& buffer)
    {
        std::vector<std::pair<std::uint32_t, std::uint32_t>>& pending = m_renumbering;
        pending.clear();
        for (std::uint32_t index = 0; index < buffer.readStates.size(); ++index)
            if (buffer.readStates[index].readPending)
                pending.emplace_back(std::uint32_t{buffer.readStates[index].readNumber}, index);
        std::sort(pending.begin(), pending.end());
        std::uint32_t number = 0;
        for (const auto& entry : pending)
            buffer.readStates[entry.second].readNumber = number++ & (ReadNumberSpan - 1);
        buffer.nextReadNumber = number;
    }

    // Consumes the event handed out by the last read. Only a handed-out
    // event is consumed: an acknowledgement without a pending read (a
    // repeated or stray one) must not swallow an event the buffer never saw.
    // Answers whether an event was consumed.
    bool ack(std::uint32_t index, std::uint32_t bufferId)
    {
        if (bufferId >= m_buffers.size() || !m_buffers[bufferId].tracked)
            return false;
        SReadState& state = m_buffers[bufferId].readStates[index];
        if (!state.readPending)
            return false;
        state.readPending = false;
        // With overrun set the handed-out event has already left the
        // history, and the oldest remaining unread one is still to be read.
        if (state.unreadCount != 0 && !state.overrun)
            --state.unreadCount;
        return true;
    }

    void addEvent(std::uint32_t index, const SData& event)
    {
        SObject& object = m_objects[index];
        if (object.ring() == NoRing)
            object.setRing(takeRing());
        // Up to depth + 1 entries: the oldest is dropped when the history
        // holds more than depth before the new entry goes in.
        if (object.historySize > m_historyDepth)
            --object.historySize;
        object.setHead(static_cast<std::uint8_t>((object.head() == 0 ? slots() : object.head()) - 1));
        ringSlot(object.ring(), object.head()) = static_cast<const Stored&>(event);
        ++object.historySize;
        for (SBuffer& buffer : m_buffers) {
            if (!buffer.tracked)
                continue;
            SReadState& state = buffer.readStates[index];
            if (state.unreadCount < object.historySize)
                ++state.unreadCount;
            else {
                state.overrun = true;  // every entry was unread: the dropped one too
                ++buffer.lost;
            }
        }
    }

    std::vector<SObject> m_objects;
    std::uint32_t m_nextBufferId = 0;
    std::uint32_t m_historyDepth = 0;
    std::vector<Database::IndexQueue> m_activeEventIndex;
    std::uint32_t m_scanIndex = 0;
    // The history rings, RingsPerBlock rings of slots() entries a block;
    // m_ringCount of them are taken.
    std::vector<std::unique_ptr<Stored[]>> m_ringBlocks;
    std::uint32_t m_ringCount = 0;
    // Per buffer: its read states and read numbers.
    std::vector<SBuffer> m_buffers;
    // The pending reads while they are numbered again (kept for its room).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> m_renumbering;
};
