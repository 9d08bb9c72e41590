/*
 * Holds event messages in one deque ordered by priority index, so the front is what leaves next.
 * An event enters through addEvent or insertEvent, which tests the capacity first and then finds
 * its place. A reader copies the front with getFirstEvent and removes it with deleteFirstEvent as
 * a separate step. The refusal count and the burst flag tie the two ends together, since a removal
 * re-arms the warning for a full queue.
 */
#include "iec/CEventQueue.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "database/messages/CoreToProt.h"
#include "database/messages/EventBase.h"
#include "object/log/NErrorLogger.h"

CEventQueue::CEvent::CEvent(uint32_t code, const void* data, uint32_t size) : eventCode(code), length(size)
{
    if (size > kInlineSize)
        large.reset(new uint8_t[size]);
    // Skipped for size 0, because memcpy must not be given a null data pointer even for no bytes.
    if (size)
        std::memcpy(large ? large.get() : small, data, size);
}

// Delegates so that a large event gets a heap block of its own and only length bytes are read from
// the source.
CEventQueue::CEvent::CEvent(const CEvent& other)
    : CEvent(other.eventCode, other.getEventDataPointer(), other.length)
{
}

CEventQueue::CEvent& CEventQueue::CEvent::operator=(const CEvent& other)
{
    // The temporary is move-assigned, so this operator does not call itself, and a failed
    // allocation leaves the target unchanged.
    if (this != &other)
        *this = CEvent(other);
    return *this;
}

int32_t CEventQueue::CEvent::getEventData(uint8_t* buffer, uint32_t bufferSize) const
{
    if (length > bufferSize) {
        NErrorLogger::logError("Warning: CEventQueue::CEvent::getEventData buffer size too small (event code " +
                               std::to_string(eventCode) + ")");
        return -1;
    }
    if (length)
        std::memcpy(buffer, getEventDataPointer(), length);
    return static_cast<int32_t>(length);
}

CEventQueue::CEventQueue(uint32_t capacity) : m_capacity(capacity)
{
}

// The image must hold at least size bytes, as that many are copied from it.
bool CEventQueue::addEvent(const protocol::Event::Base& message, uint32_t size)
{
    return insertEvent(CEvent(message.getEventCode(), message.image(), size));
}

bool CEventQueue::insertEvent(const CEvent& event)
{
    if (eventList.size() >= m_capacity) {
        ++m_dropped;
        if (!m_inBurst) {
            m_inBurst = true;
            NErrorLogger::logError("Warning: CEventQueue::insertEvent queue full, events dropped (event code " +
                                   std::to_string(event.getEventCode()) + ")");
        }
        return false;
    }
    const uint8_t p = getEventPriority(event.getEventCode());
    // The queue is kept ordered by priority, so the new event goes after the
    // last queued event of equal or higher priority. Scanning from the back
    // keeps a burst of same-priority events linear instead of quadratic.
    auto at = std::find_if(eventList.rbegin(), eventList.rend(),
                           [p](const CEvent& queued) { return getEventPriority(queued.getEventCode()) <= p; });
    // True also for an empty queue, where rbegin equals rend. Otherwise base() is the element just
    // behind the match: with indexes 1, 3, 3, 5 queued, a new 3 goes before the 5, and a new 0
    // matches nothing and goes to the front.
    if (at == eventList.rbegin())
        eventList.push_back(event);
    else
        eventList.insert(at.base(), event);
    return true;
}

bool CEventQueue::getFirstEvent(CEvent& out) const
{
    if (eventList.empty())
        return false;
    // The event stays queued. An insertion of a lower index before deleteFirstEvent would change
    // which event that call removes.
    out = eventList.front();
    return true;
}

void CEventQueue::deleteFirstEvent()
{
    if (eventList.empty()) {
        NErrorLogger::logError("Warning: CEventQueue::deleteFirstEvent eventList.empty()");
        return;
    }
    eventList.pop_front();
    m_inBurst = false;
}

bool CEventQueue::getEvent(uint32_t position, CEvent& out) const
{
    if (position >= eventList.size())
        return false;
    out = eventList[position];
    return true;
}

uint8_t CEventQueue::getEventPriority(uint32_t eventCode)
{
    return coreToProt::QueuePriority(eventCode);
}
