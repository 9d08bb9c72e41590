#pragma once
// Byte ring of the support library with its capacity set at run time, a bulk
// push and a bounded read into the caller's array. Used by the co-processor
// link for its receive and send queues; it takes no lock (one owner thread).
#include <algorithm>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <vector>

namespace libcpp::Communication {

// Pop on an empty ring.
class BufferIsEmpty : public std::runtime_error
{
public:
    BufferIsEmpty();
};

template <typename T>
class BufferBase
{
public:
    virtual ~BufferBase() = default;
    virtual void SetCapacity(uint32_t capacity) = 0;
    virtual void Push(const T& item) = 0;
    virtual void Push(const T* items, uint32_t count) = 0;
    virtual void Erase(uint32_t n) = 0;
    virtual void Clear() = 0;
    virtual T Front() = 0;
    virtual T Pop() = 0;
    virtual uint32_t Read(T* destination, uint32_t maximum) = 0;
    virtual uint32_t Size() = 0;
    virtual uint32_t MaxSize() = 0;
    virtual uint32_t Capacity() = 0;
    virtual bool IsEmpty() = 0;
    virtual T at(uint32_t position) = 0;
};

// A push into a full ring drops the oldest items, so the ring always keeps the
// newest Capacity() items in order.
template <typename T>
class CircularBuffer : public BufferBase<T>
{
public:
    // capacity must be at least 1; the storage is allocated here only.
    explicit CircularBuffer(uint32_t capacity) { SetCapacity(capacity); }

    // Resizes the storage (new elements 0). A capacity of 0 is refused with
    // std::invalid_argument; shrinking keeps start and count inside the storage.
    void SetCapacity(uint32_t capacity) override
    {
        if (capacity == 0)
            throw std::invalid_argument("CircularBuffer capacity must be at least 1");
        mStorage.resize(capacity, T());
        mStart %= capacity;
        mCount = std::min(mCount, capacity);
    }

    void Push(const T& item) override
    {
        const uint32_t capacity = Capacity();
        mStorage[Element(mCount)] = item;
        if (mCount < capacity)
            ++mCount;
        else
            mStart = Element(1);
    }

    // Same result as pushing the items one by one: only the newest Capacity()
    // items of a longer block survive, so the rest is skipped, and the copy
    // runs in at most two pieces around the end of the storage.
    void Push(const T* items, uint32_t count) override
    {
        const uint32_t capacity = Capacity();
        const uint32_t skip = count > capacity ? count - capacity : 0;
        const uint32_t n = count - skip;
        const uint32_t first = Element(uint64_t{mCount} + skip);
        const uint32_t run = std::min(n, capacity - first);
        std::copy(items + skip, items + skip + run, mStorage.begin() + first);
        std::copy(items + skip + run, items + count, mStorage.begin());
        const uint64_t total = uint64_t{mCount} + count;
        if (total > capacity) {
            mStart = Element(total - capacity);
            mCount = capacity;
        } else {
            mCount = static_cast<uint32_t>(total);
        }
    }

    // Non-virtual: queues a packet built in a deque, front to back.
    void Push(const std::deque<T>& items)
    {
        for (const T& item : items)
            Push(item);
    }

    void Erase(uint32_t n) override
    {
        mStart = Element(n);
        mCount = mCount >= n ? mCount - n : 0;
    }

    void Clear() override
    {
        mStart = 0;
        mCount = 0;
    }

    // The element at the front, whatever the count.
    T Front() override { return mStorage[mStart]; }

    T Pop() override
    {
        if (mCount == 0)
            throw BufferIsEmpty();
        const T item = mStorage[mStart];
        Erase(1);
        return item;
    }

    // Moves the first min(maximum, Size()) items into destination.
    uint32_t Read(T* destination, uint32_t maximum) override
    {
        const uint32_t n = std::min(maximum, mCount);
        const uint32_t run = std::min(n, Capacity() - mStart);
        std::copy(mStorage.begin() + mStart, mStorage.begin() + mStart + run, destination);
        std::copy(mStorage.begin(), mStorage.begin() + (n - run), destination + run);
        Erase(n);
        return n;
    }

    uint32_t Size() override { return mCount; }
    uint32_t MaxSize() override { return 0xFFFFFFFF; }
    uint32_t Capacity() override { return static_cast<uint32_t>(mStorage.size()); }
    bool IsEmpty() override { return mCount == 0; }
    // The element at the position, whatever the count.
    T at(uint32_t position) override { return mStorage[Element(position)]; }

private:
    // Storage element of the position counted from the front.
    uint32_t Element(uint64_t position) const
    {
        return static_cast<uint32_t>((mStart + position) % mStorage.size());
    }

    std::vector<T> mStorage;
    uint32_t mStart = 0;
    uint32_t mCount = 0;
};

extern template class CircularBuffer<unsigned char>;

} // namespace libcpp::Communication
