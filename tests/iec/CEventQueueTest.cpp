// The priority event queue: order by the code's priority and by arrival,
// copies of the bytes, and a full queue that refuses, counts and logs once
// per burst instead of growing without end.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "iec/CEventQueue.h"

namespace {

using kavex::test::LogCapture;

// Checks the queue by inserting events and listing their codes by index, which removes nothing and
// ends when getEvent returns false. An event goes behind those of equal or more urgent priority,
// and the priority comes from its code alone. Taking an event needs two steps: getFirstEvent
// copies it out and deleteFirstEvent removes it.
std::vector<uint32_t> Codes(const CEventQueue& q)
{
    std::vector<uint32_t> codes;
    CEventQueue::CEvent e;
    for (uint32_t i = 0; q.getEvent(i, e); ++i)
        codes.push_back(e.getEventCode());
    return codes;
}

void Put(CEventQueue& q, std::initializer_list<uint32_t> codes)
{
    for (uint32_t code : codes) {
        uint8_t byte = static_cast<uint8_t>(code);
        // The payload octet lives for one turn of the loop, so the event must own a copy of it.
        q.insertEvent(CEventQueue::CEvent(code, &byte, 1));
    }
}

TEST(CEventQueue, OrdersByPriorityThenArrival)
{
    CEventQueue q;
    Put(q, {600, 600, 50, 1100});
    EXPECT_EQ((std::vector<uint32_t>{50, 1100, 600, 600}), Codes(q));

    CEventQueue r;
    Put(r, {1001, 61, 602, 5000, 600, 300, 500, 500});
    // 600 moves ahead of four events that came before it, while the two 500 pass them all.
    EXPECT_EQ((std::vector<uint32_t>{500, 500, 600, 1001, 602, 61, 5000, 300}), Codes(r));
    EXPECT_EQ(255, CEventQueue::getEventPriority(12345));
}

TEST(CEventQueue, TakingAndCopyingEvents)
{
    LogCapture log("NErrorLogger");
    CEventQueue q;
    CEventQueue::CEvent out(7, "x", 1);
    EXPECT_FALSE(q.getFirstEvent(out));
    // A failed read leaves the caller's event alone, so it still has code 7.
    EXPECT_EQ(7u, out.getEventCode());
    EXPECT_EQ(0u, q.getNumberOfEvents());

    std::vector<uint8_t> big(200);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i);
    q.insertEvent(CEventQueue::CEvent(1001, big.data(), 200));
    q.insertEvent(CEventQueue::CEvent(102, nullptr, 0));
    ASSERT_TRUE(q.getFirstEvent(out));
    EXPECT_EQ(102u, out.getEventCode());
    uint8_t buffer[200];
    EXPECT_EQ(0, out.getEventData(buffer, 0));
    q.deleteFirstEvent();
    ASSERT_TRUE(q.getFirstEvent(out));
    EXPECT_EQ(200, out.getEventData(buffer, 200));
    EXPECT_EQ(big, std::vector<uint8_t>(buffer, buffer + 200));
    // A buffer one octet short gets -1 and a warning instead of a truncated payload.
    EXPECT_EQ(-1, out.getEventData(buffer, 199));
    EXPECT_TRUE(log.Contains("Warning: CEventQueue::CEvent::getEventData buffer size too small (event code 1001)"));
    CEventQueue::CEvent copy = out;
    EXPECT_EQ(0, std::memcmp(copy.getEventDataPointer(), big.data(), 200));
    q.deleteFirstEvent();
    // The queue is already empty here; the extra call only logs.
    q.deleteFirstEvent();
    EXPECT_TRUE(log.Contains("Warning: CEventQueue::deleteFirstEvent eventList.empty()"));
}

TEST(CEventQueue, AFullQueueRefusesCountsAndLogsOncePerBurst)
{
    LogCapture log("NErrorLogger");
    CEventQueue q(3);
    Put(q, {600, 600, 600});
    Put(q, {50, 600});  // both refused: the queued events keep their places
    EXPECT_EQ((std::vector<uint32_t>{600, 600, 600}), Codes(q));
    EXPECT_EQ(2u, q.getDroppedCount());
    ASSERT_EQ(1u, log.Lines().size());
    EXPECT_EQ("Warning: CEventQueue::insertEvent queue full, events dropped (event code 50)", log.Messages()[0]);
    q.deleteFirstEvent();
    Put(q, {601, 602});  // one fits, the next starts a new burst
    // After the deletion 601 takes the free place and 602 is refused, so the total goes from 2 to
    // 3. The successful insert ended the first burst, hence a second log line.
    EXPECT_EQ(3u, q.getDroppedCount());
    EXPECT_EQ(2u, log.Lines().size());
}

} // namespace
