// The co-processor link's byte ring with run-time capacity.
#include <gtest/gtest.h>

#include <boost/circular_buffer.hpp>

#include <deque>
#include <random>
#include <vector>

#include "port/buffer/CircularBuffer.h"

using libcpp::Communication::BufferIsEmpty;
using libcpp::Communication::CircularBuffer;

namespace {

// Checks the byte ring whose capacity is a constructor argument, first with small cases worked by
// hand and then with random operations compared with boost::circular_buffer. Drain empties a ring
// through Pop, so one comparison of its result covers both content and order. The random run
// reaches mixes of wrapping, overflow and emptying that the fixed cases do not list.
std::vector<uint8_t> Drain(CircularBuffer<unsigned char>& ring)
{
    std::vector<uint8_t> out;
    while (!ring.IsEmpty())
        out.push_back(ring.Pop());
    return out;
}

} // namespace

TEST(CircularBuffer, FullRingDropsItsOldestBytes)
{
    CircularBuffer<unsigned char> ring(4);
    for (uint8_t b : {1, 2, 3, 4, 5})
        ring.Push(b);
    EXPECT_EQ(ring.Size(), 4u);
    EXPECT_EQ(Drain(ring), (std::vector<uint8_t>{2, 3, 4, 5}));
    // Drain has just emptied the ring, so this Pop must throw. Catching the base class and casting
    // down checks two things: that callers can handle the error as std::runtime_error, and that
    // the object really is a BufferIsEmpty.
    try {
        ring.Pop();
        FAIL() << "Pop on an empty ring did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(dynamic_cast<const BufferIsEmpty*>(&e), nullptr);
        EXPECT_STREQ(e.what(), "Buffer is empty");
    }
    EXPECT_EQ(ring.Size(), 0u);
    // MaxSize is the largest uint32_t value whatever the ring holds; the limit of this ring is its
    // Capacity of 4.
    EXPECT_EQ(ring.MaxSize(), 4294967295u);
    EXPECT_EQ(ring.Capacity(), 4u);
}

TEST(CircularBuffer, BulkPushKeepsTheNewestBytesInOrder)
{
    struct Case {
        std::vector<uint8_t> before, block, after;
    };
    // With room for 4, the bytes 1, 2 followed by 3, 4, 5 make five, so only the 1 drops out. A
    // block longer than the ring pushes out everything before it and keeps only its own last four
    // bytes.
    const Case cases[] = {
        {{1, 2}, {3, 4, 5, 6, 7, 8}, {5, 6, 7, 8}},
        {{1, 2}, {3}, {1, 2, 3}},
        {{1, 2}, {3, 4, 5}, {2, 3, 4, 5}},
        {{}, {9, 8, 7, 6, 5, 4, 3, 2, 1}, {4, 3, 2, 1}},
        {{1}, {}, {1}},
    };
    for (const Case& c : cases) {
        CircularBuffer<unsigned char> ring(4);
        for (uint8_t b : c.before)
            ring.Push(b);
        ring.Push(c.block.data(), static_cast<uint32_t>(c.block.size()));
        EXPECT_EQ(Drain(ring), c.after);

        // The deque overload gets a fresh ring with the same earlier bytes and is held to the same
        // result as the pointer overload.
        CircularBuffer<unsigned char> viaDeque(4);
        for (uint8_t b : c.before)
            viaDeque.Push(b);
        viaDeque.Push(std::deque<uint8_t>(c.block.begin(), c.block.end()));
        EXPECT_EQ(Drain(viaDeque), c.after);
    }
}

TEST(CircularBuffer, ReadEraseAndClearEmptyTheRing)
{
    CircularBuffer<unsigned char> ring(4095);
    const uint8_t bytes[] = {0xAB, 0x01, 0x02};
    uint8_t out[10] = {};
    ring.Push(bytes, 3);
    // A read of zero bytes must take nothing. The read of 10 below returns only the 3 bytes held
    // and removes them.
    EXPECT_EQ(ring.Read(out, 0), 0u);
    EXPECT_EQ(ring.Size(), 3u);
    EXPECT_EQ(ring.Read(out, 10), 3u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 3), std::vector<uint8_t>(bytes, bytes + 3));
    EXPECT_TRUE(ring.IsEmpty());
    EXPECT_EQ(ring.Read(out, 10), 0u);

    ring.Push(bytes, 3);
    ring.Erase(10);
    EXPECT_TRUE(ring.IsEmpty());

    ring.Push(bytes, 3);
    ring.Clear();
    EXPECT_TRUE(ring.IsEmpty());
    EXPECT_EQ(ring.Size(), 0u);
}

TEST(CircularBuffer, PositionsFollowTheFrontAcrossTheStorageEnd)
{
    CircularBuffer<unsigned char> ring(5);
    // Seven bytes pass through five places. Erasing three leaves the 4 at the front, and the later
    // bytes have to reuse places already freed, so positions must be counted from the front and
    // not from the start of the storage.
    for (uint8_t b : {1, 2, 3, 4})
        ring.Push(b);
    ring.Erase(3);
    for (uint8_t b : {5, 6, 7})
        ring.Push(b);
    EXPECT_EQ(ring.Size(), 4u);
    EXPECT_EQ(ring.Front(), 4u);
    EXPECT_EQ(ring.at(0), 4u);
    EXPECT_EQ(ring.at(ring.Size() - 1), 7u);
    uint8_t out[4];
    EXPECT_EQ(ring.Read(out, 4), 4u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{4, 5, 6, 7}));
}

TEST(CircularBuffer, MatchesReferenceRingUnderRandomOperations)
{
    CircularBuffer<unsigned char> ring(6);
    boost::circular_buffer<uint8_t> reference(6);
    std::mt19937 random(4095);
    uint8_t next = 0;
    for (int step = 0; step < 4000; ++step) {
        // Counts run from 0 to 14 over a ring of 6, which covers empty, partial and more than
        // twice oversized requests.
        const uint32_t n = random() % 15;
        switch (random() % 5) {
        case 0:
            reference.push_back(next);
            ring.Push(next++);
            break;
        case 1: {
            std::vector<uint8_t> block(n);
            for (uint8_t& b : block) {
                b = next++;
                reference.push_back(b);
            }
            ring.Push(block.data(), n);
            break;
        }
        case 2: {
            // One extra marker byte follows the largest possible result, so out[got] exists even
            // for n = 0 and shows a write past the returned count.
            std::vector<uint8_t> out(n + 1, 0xCC);
            const uint32_t got = ring.Read(out.data(), n);
            ASSERT_EQ(got, std::min<uint32_t>(n, reference.size()));
            ASSERT_TRUE(std::equal(out.begin(), out.begin() + got, reference.begin())) << "step " << step;
            ASSERT_EQ(out[got], 0xCC);
            reference.erase_begin(got);
            break;
        }
        case 3:
            ring.Erase(n);
            reference.erase_begin(std::min<uint32_t>(n, reference.size()));
            break;
        default:
            // Pop throws on an empty ring, so it is called only when the reference holds a byte.
            if (!reference.empty()) {
                ASSERT_EQ(ring.Pop(), reference.front());
                reference.pop_front();
            }
        }
        ASSERT_EQ(ring.Size(), reference.size()) << "step " << step;
        for (uint32_t i = 0; i < reference.size(); ++i)
            ASSERT_EQ(ring.at(i), reference[i]) << "step " << step << " position " << i;
    }
}

TEST(CircularBuffer, RefusesAZeroCapacity)
{
    EXPECT_THROW(CircularBuffer<unsigned char>(0), std::invalid_argument);
}
