// The engine's message queue: priority order of the codes, arrival order
// within one priority, growth, oversized messages and an empty queue.
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "compute/formula/FormulaEventQueue.h"

using Gateway::Compute::FormulaEventQueue;
using namespace kavex::test;

namespace {

// Reads First and then removes it until First returns null, so the returned codes are in the order
// of leaving. With firstBytes, one byte per message is appended in the same order, which lets a
// test tell messages of equal code apart.
std::vector<uint32_t> TakeAll(FormulaEventQueue& queue, std::vector<uint8_t>* firstBytes = nullptr)
{
    std::vector<uint32_t> codes;
    while (const FormulaEventQueue::Event* event = queue.First()) {
        codes.push_back(event->code);
        // A message without data is recorded as 0, so firstBytes grows in step with the codes.
        if (firstBytes != nullptr)
            firstBytes->push_back(event->length > 0 ? event->data[0] : 0);
        queue.DeleteFirst();
    }
    return codes;
}

TEST(FormulaEventQueue, LeavesByPriorityThenByArrival)
{
    FormulaEventQueue queue;
    const uint32_t in[] = {300, 602, 1000, 50, 601, 1100, 200, 600, 102, 500, 1002, 1101, 1001, 1102, 501, 101, 50};
    uint8_t n = 0;
    for (uint32_t code : in) {
        // The payload is the insertion position, counted from 0: the two 50s go in at positions 3
        // and 16, 300 at 0 and 200 at 6.
        queue.Insert(code, &n, 1);
        ++n;
    }
    std::vector<uint8_t> order;
    EXPECT_EQ(TakeAll(queue, &order), (std::vector<uint32_t>{50, 50, 101, 102, 500, 501, 1100, 1000, 600, 1101, 1001,
                                                             601, 1102, 1002, 602, 300, 200}));
    EXPECT_EQ(order.front(), 3);   // the first 50 before the second
    EXPECT_EQ(order[1], 16);
    EXPECT_EQ(order[15], 0);       // codes outside the table keep their arrival order
    EXPECT_EQ(order[16], 6);
}

TEST(FormulaEventQueue, GrowsWithoutReordering)
{
    FormulaEventQueue queue;
    for (uint8_t n = 0; n < 20; ++n)
        queue.Insert(600, &n, 1);
    for (int n = 0; n < 5; ++n)
        queue.DeleteFirst();
    for (uint8_t n = 20; n < 60; ++n)  // wraps round, then grows
        queue.Insert(600, &n, 1);
    std::vector<uint8_t> order;
    TakeAll(queue, &order);
    ASSERT_EQ(order.size(), 55u);
    // 20 in, 5 out and 40 more leave 55 messages, numbered 5 to 59, so position n must hold n + 5.
    for (std::size_t n = 0; n < order.size(); ++n)
        EXPECT_EQ(order[n], n + 5);
}

TEST(FormulaEventQueue, OversizedMessagesKeepCodeAndLengthOnly)
{
    FormulaEventQueue queue;
    std::vector<uint8_t> big(100, 7);
    queue.Insert(1001, big.data(), 100);
    queue.Insert(1001, nullptr, 16);
    const FormulaEventQueue::Event* event = queue.First();
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(event->Truncated());
    EXPECT_EQ(event->length, 100u);
    // Both messages share code 1001, so the second becomes first only once the truncated one is
    // gone.
    queue.DeleteFirst();
    EXPECT_EQ(queue.First()->length, 0u);  // no bytes given: none kept
}

TEST(FormulaEventQueue, DeletingFromAnEmptyQueueIsReported)
{
    LogCapture log("NErrorLogger");
    FormulaEventQueue queue;
    queue.DeleteFirst();
    EXPECT_TRUE(log.Contains("Warning: CEventQueue::deleteFirstEvent eventList.empty()"));
    // The refused delete must leave the unsigned size at 0 rather than wrap it round.
    EXPECT_EQ(queue.Size(), 0u);
}

} // namespace
