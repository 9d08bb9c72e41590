#pragma once
// Queue of event messages (an event code and the byte image of one message)
// between a protocol engine and the core, ordered by a fixed priority of the
// code and by arrival within one priority. Two per IEC stack instance, one
// per direction; no lock (the owners call it from one polling step at a
// time).
//
// The queue holds at most a capacity of events. A full queue refuses a new
// event: it counts it, and logs one warning for each burst of refusals (the
// burst ends when an event is taken out). Nothing is dropped silently.
#include <cstdint>
#include <deque>
#include <memory>

namespace protocol::Event {
class Base;
}

class CEventQueue {
public:
    // One queued message: a code and its bytes, kept inline up to
    // kInlineSize bytes (every event message of the system fits), on the heap
    // beyond that.
    class CEvent {
    public:
        static constexpr uint32_t kInlineSize = 64;

        CEvent() = default;
        CEvent(uint32_t eventCode, const void* data, uint32_t length);
        CEvent(const CEvent& other);
        CEvent& operator=(const CEvent& other);
        CEvent(CEvent&&) noexcept = default;
        CEvent& operator=(CEvent&&) noexcept = default;

        uint32_t getEventCode() const { return eventCode; }
        uint32_t getEventSize() const { return length; }
        // Copies the bytes into buffer when they fit (answers their count);
        // otherwise writes nothing, logs a warning and answers -1.
        int32_t getEventData(uint8_t* buffer, uint32_t bufferSize) const;
        // The first byte, for reading a message in place; valid while this
        // event lives unchanged. Never null (an empty event points to its
        // inline storage).
        const uint8_t* getEventDataPointer() const { return large ? large.get() : small; }

    private:
        uint32_t eventCode = 0;
        uint32_t length = 0;
        // Only the first length bytes are ever read or copied: left
        // uninitialised, as every event is copied at least twice.
        alignas(8) uint8_t small[kInlineSize];
        std::unique_ptr<uint8_t[]> large;
    };

    // Room for this many events; the IEC stack's queues use it. Far above
    // what one polling pass moves, so it is reached only when the other side
    // stops taking events.
    static constexpr uint32_t kDefaultCapacity = 100000;

    explicit CEventQueue(uint32_t capacity = kDefaultCapacity);

    // The message's own code and the first size bytes of its image.
    bool addEvent(const protocol::Event::Base& message, uint32_t size);
    // Inserts a copy behind every queued event of the same or a smaller
    // priority index. false when the queue is full (counted, logged once per
    // burst).
    bool insertEvent(const CEvent& event);
    bool getFirstEvent(CEvent& out) const;
    // The front event in place, or null; valid until the queue changes.
    const CEvent* peekFirstEvent() const { return eventList.empty() ? nullptr : &eventList.front(); }
    void deleteFirstEvent();
    uint32_t getNumberOfEvents() const { return static_cast<uint32_t>(eventList.size()); }
    bool getEvent(uint32_t position, CEvent& out) const;
    // Events refused because the queue was full, since construction.
    uint64_t getDroppedCount() const { return m_dropped; }
    uint32_t getCapacity() const { return m_capacity; }

    // The priority index of a code: a lower index leaves earlier; 255 for a
    // code not in the table.
    static uint8_t getEventPriority(uint32_t eventCode);

private:
    std::deque<CEvent> eventList;
    uint32_t m_capacity;
    uint64_t m_dropped = 0;
    bool m_inBurst = false;
};
