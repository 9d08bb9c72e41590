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
// Storing and reading allocate nothing: histories are rings of fixed size and
// the queues grow only while a buffer's backlog reaches a size not seen before.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Database {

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
        m_ring[(m_head + m_size) % m_ring.size()] = index;
        ++m_size;
    }

    void pop_front()
    {
        m_head = (m_head + 1) % m_ring.size();
        --m_size;
    }

    void push_front(std::uint32_t index)
    {
        if (m_size == m_ring.size())
            Regrow(m_ring.empty() ? 16 : m_ring.size() * 2);
        m_head = (m_head + m_ring.size() - 1) % m_ring.size();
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

// Double-ended history of fixed capacity: entry 0 is the newest.
template <class SData>
class EventHistory {
public:
    explicit EventHistory(std::size_t capacity) : m_ring(capacity) {}

    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    const SData& at(std::size_t i) const { return m_ring[(m_head + i) % m_ring.size()]; }

    void pop_back() { --m_size; }

    // Callers keep size() below the capacity before pushing.
    void push_front(const SData& event)
    {
        m_head = (m_head + m_ring.size() - 1) % m_ring.size();
        m_ring[m_head] = event;
        ++m_size;
    }

private:
    std::vector<SData> m_ring;
    std::size_t m_head = 0;
    std::size_t m_size = 0;
};

} // namespace Database

template <class SData, class SConf>
class CDatabaseTable {
public:
    // What one event buffer has not yet consumed of one object's history.
    struct SReadState {
        // Number of the read that handed out the pending event, counted per
        // buffer; orders pending reads when they are released.
        std::uint32_t readNumber = 0;
        // The newest unreadCount history entries are unread; entry
        // unreadCount - 1 is the oldest unread one.
        std::uint8_t unreadCount = 0;
        // The oldest unread event was handed out; its acknowledgement is awaited.
        bool readPending = false;
        // Since the last read, the history dropped an entry the buffer had not
        // consumed.
        bool overrun = false;
    };

    struct SObject {
        std::vector<SReadState> readStates;
        SData currentValue;
        Database::EventHistory<SData> history;
        SConf conf;
        std::uint32_t historyDepth;

        SObject(const SData& initialValue, const SConf& conf_, std::uint32_t depth)
            : currentValue(initialValue), history(std::size_t(depth) + 1), conf(conf_), historyDepth(depth)
        {
        }

        std::uint32_t registerNewEventBuffer()
        {
            readStates.push_back(SReadState());
            return static_cast<std::uint32_t>(readStates.size() - 1);
        }

        // An unread event that is not handed out yet.
        bool hasEvent(std::uint32_t bufferId) const
        {
            return bufferId < readStates.size() && readStates[bufferId].unreadCount != 0
                   && !readStates[bufferId].readPending;
        }

        // Nothing unread (a pending read does not count here).
        bool noPendingEvents(std::uint32_t bufferId) const
        {
            return bufferId >= readStates.size() || readStates[bufferId].unreadCount == 0;
        }

        // Hands out the oldest unread event; false when there is none to hand out.
        bool readEvent(std::uint32_t bufferId, std::uint32_t readNumber, SData& out)
        {
            if (!hasEvent(bufferId))
                return false;
            SReadState& state = readStates[bufferId];
            state.overrun = false;
            out = history.at(state.unreadCount - 1u);
            state.readPending = true;
            state.readNumber = readNumber;
            return true;
        }

        // Forgets a handed-out event without consuming it: the next read hands
        // out the oldest unread event again. Answers whether a read was pending.
        bool releaseRead(std::uint32_t bufferId)
        {
            if (bufferId >= readStates.size() || !readStates[bufferId].readPending)
                return false;
            readStates[bufferId].readPending = false;
            return true;
        }

        // Consumes the event handed out by the last read. Only a handed-out
        // event is consumed: an acknowledgement without a pending read (a
        // repeated or stray one) must not swallow an event the buffer never saw.
        // Answers whether an event was consumed.
        bool ack(std::uint32_t bufferId)
        {
            if (bufferId >= readStates.size())
                return false;
            SReadState& state = readStates[bufferId];
            if (!state.readPending)
                return false;
            state.readPending = false;
            // With overrun set the handed-out event has already left the
            // history, and the oldest remaining unread one is still to be read.
            if (state.unreadCount != 0 && !state.overrun)
                --state.unreadCount;
            return true;
        }

        void clearEvents(std::uint32_t bufferId)
        {
            if (bufferId < readStates.size())
                readStates[bufferId] = SReadState();
        }

        void addEvent(const SData& event)
        {
            // Up to depth + 1 entries: the test is made before the new entry goes in.
            if (history.size() > historyDepth)
                history.pop_back();
            history.push_front(event);
            for (SReadState& state : readStates) {
                if (state.unreadCount < history.size())
                    ++state.unreadCount;
                else
                    state.overrun = true;  // every entry was unread: the dropped one too
            }
        }

        bool getLastEvent(SData& out) const
        {
            if (history.empty())
                return false;
            out = history.at(0);
            return true;
        }

        const SConf& getConf() const { return conf; }
        void getCurrentValue(SData& out) const { out = currentValue; }
        void setCurrentValue(const SData& value) { currentValue = value; }
    };

    // An unread-count byte must hold a full history.
    static constexpr std::uint32_t MaxHistoryDepth = 254;

    // The default form has no depth of its own and never receives objects.
    CDatabaseTable() = default;

    explicit CDatabaseTable(std::uint32_t historyDepth) : m_historyDepth(historyDepth)
    {
        if (historyDepth > MaxHistoryDepth)
            throw std::invalid_argument("CDatabaseTable<SData, SConf> history depth above 254");
    }

    void addObject(const SData& initialValue, const SConf& conf)
    {
        m_objects.emplace_back(initialValue, conf, m_historyDepth);
        // Objects are normally all added before any buffer; a later one starts
        // with nothing unread for every buffer.
        for (std::uint32_t b = 0; b < m_nextBufferId; ++b)
            m_objects.back().registerNewEventBuffer();
    }

    // Answered by registerNewEventBuffer when the per-buffer state does not
    // line up; never a valid buffer id (those count up from 0).
    static constexpr std::uint32_t NoBufferId = 0xFFFFFFFFu;

    // Returns the new buffer's id, or NoBufferId when the queues or the
    // per-object read states do not line up with it. Events stored before are
    // never delivered to it.
    std::uint32_t registerNewEventBuffer()
    {
        const std::uint32_t id = m_nextBufferId++;
        bool consistent = true;
        m_activeEventIndex.emplace_back();
        m_activeEventIndex.back().reserve(m_objects.size());
        m_readCount.push_back(0);
        if (m_activeEventIndex.size() != m_nextBufferId)
            consistent = false;
        for (SObject& object : m_objects) {
            if (object.registerNewEventBuffer() != id)
                consistent = false;
        }
        return consistent ? id : NoBufferId;
    }

    std::size_t size() const { return m_objects.size(); }

    void addObjectEvent(std::uint32_t index, const SData& event)
    {
        if (index >= m_objects.size())
            throw std::runtime_error("CDatabaseTable<SData, SConf>::addObjectEvent index >= m_objects.size()");
        SObject& object = m_objects[index];
        // An object with nothing unread for a buffer joins its queue now; one
        // with unread events is queued already or has a read pending.
        for (std::uint32_t b = 0; b < m_nextBufferId; ++b) {
            if (object.noPendingEvents(b))
                m_activeEventIndex[b].push_back(index);
        }
        object.addEvent(event);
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
            if (index < m_objects.size() && m_objects[index].readEvent(bufferId, m_readCount[bufferId], out)) {
                ++m_readCount[bufferId];
                return static_cast<int>(index);
            }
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
        // (reads ago, object): the read numbers wrap, their distance to the
        // next number does not.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> released;
        const std::uint32_t next = m_readCount[bufferId];
        for (std::uint32_t index = 0; index < m_objects.size(); ++index) {
            SObject& object = m_objects[index];
            const std::uint32_t readNumber = object.readStates[bufferId].readNumber;
            if (object.releaseRead(bufferId))
                released.emplace_back(next - readNumber, index);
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
        SObject& object = m_objects[index];
        if (!object.ack(bufferId))
            return;  // nothing handed out: nothing consumed, and the object's queue place stands
        if (!object.noPendingEvents(bufferId))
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
        const SObject& object = m_objects[m_scanIndex];
        for (std::uint32_t b = 0; b < m_activeEventIndex.size(); ++b) {
            if (m_activeEventIndex[b].empty() && object.hasEvent(b))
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
            if (index < m_objects.size())
                m_objects[index].clearEvents(bufferId);
            queue.pop_front();
        }
    }

    const SConf& getObjectConf(std::uint32_t index) const
    {
        if (index >= m_objects.size())
            throw std::runtime_error("CDatabaseTable<SData, SConf>::getObjectConf() index >= m_objects.size()");
        return m_objects[index].getConf();
    }

    void getObjectCurrentValue(std::uint32_t index, SData& out) const
    {
        if (index >= m_objects.size())
            throw std::runtime_error(
                "CDatabaseTable<SData, SConf>::getObjectCurrentValue index >= m_objects.size()");
        m_objects[index].getCurrentValue(out);
    }

    void setObjectCurrentValue(std::uint32_t index, const SData& value)
    {
        if (index >= m_objects.size())
            throw std::runtime_error("CDatabaseTable<SData, SConf>::addObjectEvent index >= m_objects.size()");
        m_objects[index].setCurrentValue(value);
    }

    // Copies the newest history entry; false (out untouched) for an index out
    // of range or an empty history.
    bool getLastObjectEvent(std::uint32_t index, SData& out) const
    {
        if (index >= m_objects.size())
            return false;
        return m_objects[index].getLastEvent(out);
    }

    // Read access for inspection (tests, diagnostics).
    const SObject& getObject(std::uint32_t index) const { return m_objects.at(index); }

protected:  // for tests that inspect or disturb the queues
    std::vector<SObject> m_objects;
    std::uint32_t m_nextBufferId = 0;
    std::uint32_t m_historyDepth = 0;
    std::vector<Database::IndexQueue> m_activeEventIndex;
    // Per buffer: the number the next read receives.
    std::vector<std::uint32_t> m_readCount;
    std::uint32_t m_scanIndex = 0;
};
