#include "port/buffer/OffsetBuffer.h"

#include <algorithm>

namespace Gateway::Port {

OffsetBuffer::OffsetBuffer(Buffer& base) : mBase(base) {}

bool OffsetBuffer::SetWindow(uint32_t offset, uint32_t length)
{
    const uint32_t size = mBase.Size();
    mOffset = std::min(offset, size);
    mLength = std::min(length, size - mOffset);
    return mOffset == offset && mLength == length;
}

void OffsetBuffer::Clear()
{
    mBase.ClearRaw();
}

uint32_t OffsetBuffer::PopRaw()
{
    return mBase.PopRaw();
}

void OffsetBuffer::Erase(uint32_t n)
{
    mBase.EraseRaw(n);
}

uint32_t OffsetBuffer::Capacity() const
{
    return mBase.Capacity();
}

uint32_t OffsetBuffer::at(uint32_t uPos) const
{
    // Reading behind the window (a trailing checksum) stays allowed, but never
    // past the bytes the base holds: stale bytes there would pass for data.
    const Buffer& base = mBase;
    const uint64_t position = uint64_t{mOffset} + uPos;
    return position < base.Size() ? base.at(static_cast<uint32_t>(position)) : 0;
}

uint32_t OffsetBuffer::at(uint32_t uPos)
{
    return static_cast<const OffsetBuffer&>(*this).at(uPos);
}

bool OffsetBuffer::Push(uint8_t byte)
{
    return mBase.PushRaw(byte);
}

uint32_t OffsetBuffer::Pop()
{
    return mBase.PopRaw();
}

} // namespace Gateway::Port
