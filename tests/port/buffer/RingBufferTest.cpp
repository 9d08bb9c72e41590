// Port rings, masks and the thread-safe wrapper, checked against
// boost::circular_buffer as the reference ring.
#include <gtest/gtest.h>

#include <boost/circular_buffer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "port/buffer/CircularBufferTemplate.h"
#include "port/buffer/MaskedBufferTemplate.h"
#include "port/buffer/ThreadSafeBuffer.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace ring_buffer_test {

using namespace Gateway::Port;
using libcpp::Communication::ThreadSafeBuffer;

namespace {

// Checks the ring of compile-time size, the layer that masks pushed bytes, and the wrapper that
// adds a mutex. The layers stack, each owning the buffer inside it, and share the Buffer
// interface, so one test body can drive a bare ring or a whole stack. Fixed cases settle order and
// edge behaviour, a random run compares the stacks with a reference ring, and two-thread tests
// check blocking and byte order. Pattern computes the byte expected at a stream position, so
// nothing has to be stored for comparison.
std::string Printed(const Buffer& buffer)
{
    std::ostringstream os;
    os << buffer;
    return os.str();
}

uint8_t Pattern(uint32_t i)
{
    // The division term keeps the sequence from repeating every 256 bytes: position 0 gives 0 and
    // position 256 gives 1. A loss of exactly 256 bytes would therefore still be noticed.
    return static_cast<uint8_t>(i * 7 + i / 251);
}

} // namespace

TEST(CircularBufferTemplate, FullRingOverwritesItsOldestByte)
{
    auto ring = std::make_unique<CircularBufferTemplate<65535>>();
    for (uint32_t i = 0; i < 65535; ++i)
        ASSERT_TRUE(ring->Push(Pattern(i))) << i;
    // False reports the loss of the oldest byte; the new byte is stored all the same. That is why
    // the pops below start at Pattern(1) and end at Pattern(65535).
    EXPECT_FALSE(ring->Push(Pattern(65535)));
    EXPECT_EQ(ring->Size(), 65535u);
    EXPECT_EQ(Printed(*ring), "Size: 65535/65535");
    // Pops run in push order from the second byte pushed to the newest,
    // across the end of the storage.
    for (uint32_t i = 1; i <= 65535; ++i)
        ASSERT_EQ(ring->Pop(), Pattern(i)) << i;
    EXPECT_TRUE(ring->IsEmpty());
}

TEST(CircularBufferTemplate, KeepsOrderAcrossTheEndOfItsStorage)
{
    auto ring = std::make_unique<CircularBufferTemplate<65535>>();
    uint32_t pushed = 0, popped = 0;
    // Filling the ring, taking ten bytes and adding ten more makes the newest bytes reuse the
    // places of the first ten. The drain must then run over the end of the storage without a break
    // in order, up to stream position 65544.
    for (; pushed < 65535; ++pushed)
        ring->Push(Pattern(pushed));
    for (; popped < 10; ++popped)
        ASSERT_EQ(ring->Pop(), Pattern(popped));
    for (int i = 0; i < 10; ++i, ++pushed)
        ASSERT_TRUE(ring->Push(Pattern(pushed)));
    for (; popped < pushed; ++popped)
        ASSERT_EQ(ring->Pop(), Pattern(popped)) << popped;
}

TEST(CircularBufferTemplate, PositionsCountFromTheFront)
{
    CircularBufferTemplate<8> ring;
    ring.Push(1);
    ring.Push(2);
    ring.Push(3);
    ring.Pop();
    ring.Pop();
    EXPECT_EQ(ring.Size(), 1u);
    EXPECT_EQ(ring.at(0), 3u);
    ring.Clear();
    ring.Push(7);
    EXPECT_EQ(ring.at(0), 7u);
    // The raw entries mean nothing to a bare ring.
    EXPECT_FALSE(ring.PushRaw(9));
    EXPECT_EQ(ring.PopRaw(), 0u);
    ring.EraseRaw(1);
    ring.ClearRaw();
    EXPECT_EQ(ring.Size(), 1u);
    // Popping an empty ring answers 0 and leaves it empty.
    ring.Pop();
    EXPECT_EQ(ring.Pop(), 0u);
    EXPECT_EQ(ring.Size(), 0u);
    EXPECT_TRUE(ring.Push(4));
    EXPECT_EQ(ring.Size(), 1u);
}

// Random runs of single and block pushes, pops, erases and clears over small
// rings, every buffer stack compared with the reference after each step.
TEST(CircularBufferTemplate, MatchesReferenceRingUnderRandomOperations)
{
    // The factory returns a new stack owned by the caller. The mask is what the reference applies
    // to each byte before storing it, with 0xFF standing for a stack that changes nothing.
    struct Stack {
        const char* name;
        std::function<Buffer*()> make;
        uint8_t mask;
    };
    const Stack stacks[] = {
        {"ring", [] { return new CircularBufferTemplate<7>; }, 0xFF},
        {"thread-safe ring", [] { return new ThreadSafeBuffer(new CircularBufferTemplate<7>); }, 0xFF},
        {"thread-safe masked ring",
         [] { return new ThreadSafeBuffer(new MaskedBufferTemplate<63>(new CircularBufferTemplate<7>)); }, 63},
    };
    for (const Stack& stack : stacks) {
        SCOPED_TRACE(stack.name);
        std::unique_ptr<Buffer> buffer(stack.make());
        boost::circular_buffer<uint8_t> reference(7);
        std::mt19937 random(20240601);
        uint8_t next = 0;
        for (int step = 0; step < 4000; ++step) {
            const int op = random() % 7;
            const uint32_t n = random() % 17;
            if (op <= 1) {
                const uint8_t b = next++;
                // Taken before the reference is changed, since Push answers whether the ring still
                // had room when the byte came.
                const bool full = reference.full();
                reference.push_back(b & stack.mask);
                ASSERT_EQ(buffer->Push(b), !full) << "step " << step;
            } else if (op == 2) {
                std::vector<uint8_t> block(n);
                for (uint8_t& b : block)
                    b = next++;
                // A block is lossless only if all of it fits beside what is already held: 5 bytes
                // plus a block of 3 exceed 7, so PushBlock must answer false although it stores
                // the block. Blocks of up to 16 bytes also cover those longer than the ring
                // itself.
                const bool lossless = reference.size() + n <= reference.capacity();
                for (uint8_t b : block)
                    reference.push_back(b & stack.mask);
                ASSERT_EQ(buffer->PushBlock(block.data(), n), lossless) << "step " << step;
            } else if (op == 3) {
                if (!reference.empty()) {
                    ASSERT_EQ(buffer->Pop(), reference.front()) << "step " << step;
                    reference.pop_front();
                }
            } else if (op == 4) {
                // The extra element gives the marker check below a valid place even when n is 0 or
                // the whole request is met.
                std::vector<uint8_t> out(n + 1, 0xCC);
                const uint32_t got = buffer->PopBlock(out.data(), n);
                const uint32_t want = std::min<uint32_t>(n, reference.size());
                ASSERT_EQ(got, want) << "step " << step;
                ASSERT_TRUE(std::equal(out.begin(), out.begin() + got, reference.begin())) << "step " << step;
                ASSERT_EQ(out[got], 0xCC) << "PopBlock wrote past its count";
                reference.erase_begin(want);
            } else if (op == 5) {
                buffer->Erase(n);
                // The buffer accepts a count above its size, but erase_begin requires one within
                // the content, so only the reference needs the limit.
                reference.erase_begin(std::min<uint32_t>(n, reference.size()));
            } else if (random() % 8 == 0) {
                buffer->Clear();
                reference.clear();
            }
            ASSERT_EQ(buffer->Size(), reference.size()) << "step " << step;
            ASSERT_EQ(buffer->IsEmpty(), reference.empty());
            // Comparing every position after each step catches an error where it arises, not only
            // when the byte is finally popped.
            for (uint32_t i = 0; i < reference.size(); ++i)
                ASSERT_EQ(buffer->at(i), reference[i]) << "step " << step << " position " << i;
        }
    }
}

TEST(MaskedBufferTemplate, MasksOnlyWhatIsPushed)
{
    struct Case {
        // The mask is a template argument and cannot vary at run time, so each row brings a
        // function that builds its own type. The result owns the ring passed in.
        std::function<Buffer*(Buffer*)> wrap;
        uint32_t mask;
    };
    const Case cases[] = {
        {[](Buffer* b) { return new MaskedBufferTemplate<31>(b); }, 0x1F},
        {[](Buffer* b) { return new MaskedBufferTemplate<63>(b); }, 0x3F},
        {[](Buffer* b) { return new MaskedBufferTemplate<127>(b); }, 0x7F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        std::unique_ptr<Buffer> masked(c.wrap(new CircularBufferTemplate<16>));
        EXPECT_TRUE(masked->Push(0xFF));
        // The raw push goes round the mask and still stores the byte, even though a bare ring
        // ignores its own raw entries.
        EXPECT_TRUE(masked->PushRaw(0xFF));
        const uint8_t block[] = {0xC1, 0x42};
        EXPECT_TRUE(masked->PushBlock(block, 2));
        EXPECT_EQ(masked->Size(), 4u);
        EXPECT_EQ(masked->Capacity(), 16u);
        EXPECT_EQ(masked->at(0), c.mask);
        EXPECT_EQ(masked->at(1), 0xFFu);
        // A block is masked byte by byte: 0xC1 becomes 0x01 under 0x1F and 0x3F, and 0x41 under
        // 0x7F.
        EXPECT_EQ(masked->at(2), 0xC1u & c.mask);
        EXPECT_EQ(masked->Pop(), c.mask);
        EXPECT_EQ(masked->PopRaw(), 0xFFu);
        // Pop and PopRaw have taken the first two bytes, so the two block bytes remain and
        // EraseRaw(1) leaves one.
        masked->EraseRaw(1);
        EXPECT_EQ(masked->Size(), 1u);
        masked->ClearRaw();
        EXPECT_TRUE(masked->IsEmpty());
        EXPECT_THROW(masked->GetMutex(), std::logic_error);
    }
}

TEST(ThreadSafeBuffer, OwnsItsMutexAndIgnoresRawEntries)
{
    ThreadSafeBuffer buffer(new CircularBufferTemplate<131071>);
    EXPECT_EQ(Printed(buffer), "Size: 0/131071");
    // Each call must give the same mutex, or two threads locking it would not exclude each other.
    EXPECT_EQ(&buffer.GetMutex(), &buffer.GetMutex());
    EXPECT_FALSE(buffer.PushRaw(5));
    EXPECT_EQ(buffer.PopRaw(), 0u);
    EXPECT_TRUE(buffer.IsEmpty());
    buffer.Push(1);
    buffer.Push(2);
    buffer.ClearRaw();
    buffer.EraseRaw(1);
    EXPECT_EQ(buffer.Size(), 2u);
    {
        // The holder of the mutex runs several operations as one step.
        std::lock_guard<Buffer::Mutex> step(buffer.GetMutex());
        EXPECT_EQ(buffer.at(1), 2u);
        buffer.Erase(buffer.Size());
        EXPECT_TRUE(buffer.Push(3));
    }
    EXPECT_EQ(Printed(buffer), "Size: 1/131071");
}

TEST(ThreadSafeBuffer, HeldMutexBlocksAnotherThreadsPush)
{
    ThreadSafeBuffer buffer(new CircularBufferTemplate<64>);
    std::unique_lock<Buffer::Mutex> held(buffer.GetMutex());
    std::atomic<bool> started{false};
    // The async policy forces a second thread. A deferred task would run only inside get, and
    // wait_for would report deferred, not a timeout.
    auto pushed = std::async(std::launch::async, [&] {
        started = true;
        return buffer.Push(0x42);
    });
    // Waiting for the flag makes sure that the other thread is running, so the timeout below
    // measures the blocked push and not a slow thread start.
    while (!started)
        std::this_thread::yield();
    EXPECT_EQ(pushed.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    EXPECT_TRUE(buffer.IsEmpty());
    // The mutex must be released before get, which waits for the push and would otherwise never
    // return.
    held.unlock();
    EXPECT_TRUE(pushed.get());
    EXPECT_EQ(buffer.Pop(), 0x42u);
}

TEST(ThreadSafeBuffer, CarriesEveryByteInOrderBetweenThreads)
{
    ThreadSafeBuffer buffer(new CircularBufferTemplate<4096>);
    constexpr uint32_t total = 300000;
    std::thread producer([&] {
        uint8_t block[300];
        uint32_t sent = 0;
        while (sent < total) {
            // Run lengths vary between 1 and 300 and are cut at the end so that exactly `total`
            // bytes are sent. They stay far below the capacity of 4096, so the wait for room can
            // always be met once the consumer catches up.
            const uint32_t n = std::min<uint32_t>(1 + sent % 300, total - sent);
            // Only the consumer removes bytes, so room seen here stays room.
            while (buffer.Capacity() - buffer.Size() < n)
                std::this_thread::yield();
            // Odd runs go byte by byte and even ones as a block, so both ways of pushing are mixed
            // in one stream.
            if (n % 2) {
                for (uint32_t i = 0; i < n; ++i)
                    buffer.Push(Pattern(sent + i));
            } else {
                for (uint32_t i = 0; i < n; ++i)
                    block[i] = Pattern(sent + i);
                buffer.PushBlock(block, n);
            }
            sent += n;
        }
    });
    uint32_t received = 0;
    bool inOrder = true;
    uint8_t block[300];
    while (received < total && inOrder) {
        // The lock covers one round, so size, copy and erase see the same content, and its release
        // at the end of the round lets the producer in. An empty buffer gives n = 0 and the round
        // is simply repeated.
        std::lock_guard<Buffer::Mutex> step(buffer.GetMutex());
        if (received % 3) {
            const uint32_t n = buffer.PopBlock(block, sizeof block);
            // `received` is the stream position of block[0], so it may advance only after the
            // whole run has been compared.
            for (uint32_t i = 0; i < n; ++i)
                inOrder = inOrder && block[i] == Pattern(received + i);
            received += n;
        } else {
            // The channel's way: copy with at, then erase what was taken.
            const uint32_t n = std::min<uint32_t>(buffer.Size(), 300);
            for (uint32_t i = 0; i < n; ++i)
                inOrder = inOrder && buffer.at(i) == Pattern(received + i);
            buffer.Erase(n);
            received += n;
        }
    }
    producer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(received, total);
}

namespace {

// A buffer that tells when it is destroyed.
class DestroySpy final : public Buffer
{
public:
    explicit DestroySpy(bool& destroyed) : mDestroyed(destroyed) {}
    ~DestroySpy() override { mDestroyed = true; }
    void Clear() override {}
    void ClearRaw() override {}
    bool PushRaw(uint8_t) override { return false; }
    uint32_t PopRaw() override { return 0; }
    void EraseRaw(uint32_t) override {}
    void Erase(uint32_t) override {}
    uint32_t Size() const override { return 0; }
    uint32_t Capacity() const override { return 0; }
    uint32_t at(uint32_t) const override { return 0; }
    uint32_t at(uint32_t) override { return 0; }
    bool Push(uint8_t) override { return true; }
    uint32_t Pop() override { return 0; }
    bool IsEmpty() const override { return true; }

private:
    // Refers to the test's own flag, which has to outlive the spy because the destructor writes to
    // it.
    bool& mDestroyed;
};

} // namespace

TEST(ThreadSafeBuffer, DestroysTheMaskAndRingInside)
{
    // Declared outside the inner block so that it can still be read once the wrapper is gone. Only
    // the wrapper is destroyed directly; the flag is set if it deletes the mask and the mask in
    // turn deletes the spy.
    bool destroyed = false;
    { ThreadSafeBuffer buffer(new MaskedBufferTemplate<127>(new DestroySpy(destroyed))); }
    EXPECT_TRUE(destroyed);
}

} // namespace ring_buffer_test
