/*
 * Builds the default block operations from a buffer's single-byte virtual calls, and moves
 * integers of several bytes in and out of a buffer in a chosen byte order. The writers all go
 * through PushBytes and so through PushBlock; the readers use at and leave the bytes in place.
 */
#include "port/buffer/Buffer.h"

#include <algorithm>
#include <ostream>
#include <stdexcept>

namespace Gateway::Port {

namespace {

// Byte i (counted from the least significant) of value; 0 past the value's
// width, so a byte count above 4 cannot shift by the full width.
uint8_t ByteOf(uint32_t value, uint32_t i)
{
    return i < 4 ? static_cast<uint8_t>(value >> (8 * i)) : 0;
}

// Pushes byteAt(0) .. byteAt(n - 1) in blocks: one call, and one lock of a
// thread-safe buffer, per block rather than per byte.
template <typename ByteAt>
void PushBytes(Buffer& buffer, uint32_t n, ByteAt byteAt)
{
    // 2500 bytes go as blocks of 1024, 1024 and 452; another thread can push between blocks unless
    // the caller holds the buffer's mutex.
    uint8_t block[1024];
    for (uint32_t done = 0; done < n;) {
        const uint32_t k = std::min<uint32_t>(n - done, sizeof block);
        for (uint32_t i = 0; i < k; ++i)
            block[i] = byteAt(done + i);
        buffer.PushBlock(block, k);
        done += k;
    }
}

} // namespace

Buffer::Mutex& Buffer::GetMutex()
{
    ThrowNoMutex();
}

void Buffer::ThrowNoMutex()
{
    throw std::logic_error("Circularbuffer cannot be used without ThreadSafeBuffer");
}

void Buffer::ToStream(std::ostream& os) const
{
    os << "Size: " << Size() << "/" << Capacity();
}

bool Buffer::PushBlock(const uint8_t* bytes, uint32_t n)
{
    bool noLoss = true;
    // Push stands before the && so that the remaining bytes are still pushed after one was lost.
    for (uint32_t i = 0; i < n; ++i)
        noLoss = Push(bytes[i]) && noLoss;
    return noLoss;
}

uint32_t Buffer::PopBlock(uint8_t* dest, uint32_t max)
{
    // Size is read once, before the pops shrink it.
    const uint32_t n = std::min(max, Size());
    for (uint32_t i = 0; i < n; ++i)
        dest[i] = static_cast<uint8_t>(Pop());
    return n;
}

uint32_t Buffer::PeekBlock(uint8_t* dest, uint32_t max) const
{
    const uint32_t n = std::min(max, Size());
    for (uint32_t i = 0; i < n; ++i)
        dest[i] = static_cast<uint8_t>(at(i));
    return n;
}

void WriteBigEndian(Buffer& buffer, uint32_t value, uint32_t byteCount)
{
    // 0x1234 in two bytes goes out as 0x12, 0x34; with a count of 6, two zero bytes come first.
    PushBytes(buffer, byteCount, [&](uint32_t k) { return ByteOf(value, byteCount - 1 - k); });
}

void WriteLittleEndian(Buffer& buffer, uint32_t value, uint32_t byteCount)
{
    PushBytes(buffer, byteCount, [&](uint32_t k) { return ByteOf(value, k); });
}

uint32_t ReadBigEndian(const Buffer& buffer, uint32_t position, uint32_t byteCount)
{
    uint32_t result = 0;
    // A count of 0 gives 0; above 4, the earliest bytes are shifted out of the result.
    for (uint32_t i = 0; i < byteCount; ++i)
        result = (result << 8) | buffer.at(position + i);
    return result;
}

uint32_t ReadLittleEndian(const Buffer& buffer, uint32_t position, uint32_t byteCount)
{
    uint32_t result = 0;
    // Walks from the last byte down, so the first ends up lowest: 0x34, 0x12 gives 0x1234.
    for (uint32_t i = byteCount; i-- > 0;)
        result = (result << 8) | buffer.at(position + i);
    return result;
}

uint64_t ReadBigEndian64(const Buffer& buffer, uint32_t position, uint32_t byteCount)
{
    uint64_t result = 0;
    for (uint32_t i = 0; i < byteCount; ++i)
        result = (result << 8) | buffer.at(position + i);
    return result;
}

uint32_t ReadWordSwapped32(const Buffer& buffer, uint32_t position)
{
    const uint32_t b0 = buffer.at(position), b1 = buffer.at(position + 1);
    const uint32_t b2 = buffer.at(position + 2), b3 = buffer.at(position + 3);
    // Bytes 0x56, 0x78, 0x12, 0x34 give 0x12345678.
    return (b2 << 24) | (b3 << 16) | (b0 << 8) | b1;
}

uint32_t ReadByteSwapped32(const Buffer& buffer, uint32_t position)
{
    const uint32_t b0 = buffer.at(position), b1 = buffer.at(position + 1);
    const uint32_t b2 = buffer.at(position + 2), b3 = buffer.at(position + 3);
    // Bytes 0x34, 0x12, 0x78, 0x56 give 0x12345678.
    return (b1 << 24) | (b0 << 16) | (b3 << 8) | b2;
}

void AppendBuffer(Buffer& destination, const Buffer& source)
{
    // The source keeps its bytes, and an empty source pushes nothing.
    PushBytes(destination, source.Size(), [&](uint32_t k) { return static_cast<uint8_t>(source.at(k)); });
}

} // namespace Gateway::Port
