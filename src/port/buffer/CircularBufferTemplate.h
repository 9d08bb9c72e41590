#pragma once
// Ring of fixed capacity that never refuses a byte: a push into a full ring
// overwrites the oldest byte. The storage lives inside the object, so pushing
// and popping never allocate.
#include <algorithm>
#include <cstring>

#include "port/buffer/Buffer.h"

namespace Gateway::Port {

template <uint32_t tMAX_CAPACITY, typename tDATA = uint8_t>
class CircularBufferTemplate final : public Buffer
{
    static_assert(tMAX_CAPACITY > 0, "a ring holds at least one byte");
    static_assert(sizeof(tDATA) == 1, "the ring holds bytes");
    static_assert(tMAX_CAPACITY <= 0x80000000u, "start + count must fit in 32 bits");

public:
    CircularBufferTemplate() = default;

    // The front stays where it is.
    void Clear() override { mCount = 0; }
    void ClearRaw() override {}
    bool PushRaw(uint8_t) override { return false; }
    uint32_t PopRaw() override { return 0; }
    void EraseRaw(uint32_t) override {}
    void Erase(uint32_t n) override
    {
        MoveFront(n);
        if (mCount > n)
            mCount -= n;
        else
            Clear();
    }
    uint32_t Size() const override { return mCount; }
    uint32_t Capacity() const override { return tMAX_CAPACITY; }
    // Bounded by the capacity, not the count: positions behind the count give
    // whatever the ring element holds.
    uint32_t at(uint32_t uPos) const override { return mData[(mStart + uPos) % tMAX_CAPACITY]; }
    uint32_t at(uint32_t uPos) override { return mData[(mStart + uPos) % tMAX_CAPACITY]; }
    bool Push(uint8_t byte) override
    {
        mData[Wrap(mStart + mCount)] = static_cast<tDATA>(byte);
        if (mCount < tMAX_CAPACITY) {
            ++mCount;
            return true;
        }
        mStart = Wrap(mStart + 1);
        return false;
    }
    // An empty ring answers 0 and stays as it is.
    uint32_t Pop() override
    {
        if (mCount == 0)
            return 0;
        const uint32_t byte = mData[mStart];
        mStart = Wrap(mStart + 1);
        --mCount;
        return byte;
    }
    bool IsEmpty() const override { return mCount == 0; }

    // Same result as pushing the bytes one by one, copied in at most two runs
    // around the end of the storage. Only the newest tMAX_CAPACITY bytes of a
    // longer block can survive, so the rest is skipped.
    bool PushBlock(const uint8_t* bytes, uint32_t n) override
    {
        if (n == 0)
            return true;
        const uint64_t total = uint64_t{mCount} + n;
        uint32_t skip = 0;
        if (n > tMAX_CAPACITY)
            skip = n - tMAX_CAPACITY;
        CopyIn(static_cast<uint32_t>((uint64_t{mStart} + mCount + skip) % tMAX_CAPACITY), bytes + skip, n - skip);
        if (total <= tMAX_CAPACITY) {
            mCount = static_cast<uint32_t>(total);
            return true;
        }
        mStart = static_cast<uint32_t>((uint64_t{mStart} + total - tMAX_CAPACITY) % tMAX_CAPACITY);
        mCount = tMAX_CAPACITY;
        return false;
    }
    uint32_t PopBlock(uint8_t* dest, uint32_t max) override
    {
        const uint32_t n = PeekBlock(dest, max);
        mStart = Wrap(mStart + n);
        mCount -= n;
        return n;
    }
    uint32_t PeekBlock(uint8_t* dest, uint32_t max) const override
    {
        const uint32_t n = std::min(max, mCount);
        if (n == 0)
            return 0;
        const uint32_t first = std::min(n, tMAX_CAPACITY - mStart);
        std::memcpy(dest, mData + mStart, first);
        std::memcpy(dest + first, mData, n - first);
        return n;
    }

private:
    // Element of a position below twice the capacity.
    static uint32_t Wrap(uint32_t element)
    {
        return element >= tMAX_CAPACITY ? element - tMAX_CAPACITY : element;
    }
    // start = (start + n) mod capacity on unsigned 32-bit values.
    void MoveFront(uint32_t n) { mStart = static_cast<uint32_t>(mStart + n) % tMAX_CAPACITY; }
    // n (at most the capacity) bytes from element first on, wrapping once.
    void CopyIn(uint32_t first, const uint8_t* bytes, uint32_t n)
    {
        const uint32_t run = std::min(n, tMAX_CAPACITY - first);
        std::memcpy(mData + first, bytes, run);
        std::memcpy(mData, bytes + run, n - run);
    }

    tDATA mData[tMAX_CAPACITY];
    uint32_t mCount = 0;
    uint32_t mStart = 0;
};

} // namespace Gateway::Port
