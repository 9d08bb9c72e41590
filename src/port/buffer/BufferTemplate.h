#pragma once
// Fixed-size buffer in which a protocol composes one outgoing frame on the
// stack: written with Push, read with at, emptied with Clear.
#include "port/buffer/Buffer.h"

namespace Gateway::Port {

template <uint32_t tMAX_CAPACITY, typename tDATA = uint8_t>
class BufferTemplate final : public Buffer
{
    static_assert(tMAX_CAPACITY > 0, "a fixed buffer holds at least one byte");

public:
    BufferTemplate() = default;

    // The stored bytes stay in the array; only the count goes.
    void Clear() override { mCount = 0; }
    void ClearRaw() override {}
    bool PushRaw(uint8_t) override { return false; }
    uint32_t PopRaw() override { return 0xDEADBEEF; }
    void EraseRaw(uint32_t) override {}
    // A frame is discarded whole, whatever n is.
    void Erase(uint32_t) override { mCount = 0; }
    uint32_t Size() const override { return mCount; }
    uint32_t Capacity() const override { return tMAX_CAPACITY; }
    // Bounded by the capacity, not the count: positions behind the count give
    // the byte left there by earlier content. Positions at or beyond the
    // capacity read 0 instead of leaving the array.
    uint32_t at(uint32_t uPos) const override { return uPos < tMAX_CAPACITY ? mData[uPos] : 0; }
    uint32_t at(uint32_t uPos) override { return uPos < tMAX_CAPACITY ? mData[uPos] : 0; }
    // A full buffer refuses the byte (answers false) instead of writing past
    // its array.
    bool Push(uint8_t byte) override
    {
        if (mCount >= tMAX_CAPACITY)
            return false;
        mData[mCount++] = static_cast<tDATA>(byte);
        return true;
    }
    // A fixed buffer is not read by popping: nothing is removed.
    uint32_t Pop() override { return 0; }
    bool IsEmpty() const override { return mCount == 0; }

private:
    tDATA mData[tMAX_CAPACITY];
    uint32_t mCount = 0;
};

} // namespace Gateway::Port
