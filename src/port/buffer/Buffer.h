#pragma once
// Byte container through which ports, channels and protocols move bytes.
// Positions count from the front (the oldest byte) and start at 0; bytes go in
// as uint8_t and come out widened to uint32_t (0 to 255).
#include <cstdint>
#include <iosfwd>
#include <mutex>

#include "object/model/Object.h"
#include "object/model/Streamable.h"

namespace Gateway::Port {

class Buffer : public Object::Object, public Object::Streamable
{
public:
    // Only the thread-safe buffer owns one; callers lock it with a scoped lock
    // to run several operations as one step.
    using Mutex = std::recursive_mutex;

    ~Buffer() override = default;

    // Removes every byte.
    virtual void Clear() = 0;
    // The raw entries bypass the buffer's own transformation; only the masked
    // buffer gives them a meaning, every other kind ignores them.
    virtual void ClearRaw() = 0;
    virtual bool PushRaw(uint8_t byte) = 0;
    virtual uint32_t PopRaw() = 0;
    virtual void EraseRaw(uint32_t n) = 0;
    // Removes n bytes from the front.
    virtual void Erase(uint32_t n) = 0;
    virtual uint32_t Size() const = 0;
    // Largest number of bytes the buffer holds.
    virtual uint32_t Capacity() const = 0;
    virtual uint32_t at(uint32_t uPos) const = 0;
    virtual uint32_t at(uint32_t uPos) = 0;
    // Appends a byte at the back; true when the buffer took it without loss.
    virtual bool Push(uint8_t byte) = 0;
    // Removes and returns the front byte.
    virtual uint32_t Pop() = 0;
    virtual bool IsEmpty() const = 0;
    // The recursive mutex of a thread-safe buffer; every other kind throws
    // std::logic_error.
    virtual Mutex& GetMutex();

    // Writes "Size: <Size>/<Capacity>"; one form for every kind, read through
    // the interface so a wrapper prints the figures of what it wraps.
    void ToStream(std::ostream& os) const override;

    // Bulk forms of Push and Pop for the paths that carry a port's bytes: one
    // call (and one lock on a thread-safe buffer) per block instead of per byte.
    // PushBlock has the effect of pushing the bytes one by one and answers true
    // when no byte was lost; PopBlock has the effect of min(max, Size()) Pops,
    // stores the popped bytes in dest and answers their number.
    virtual bool PushBlock(const uint8_t* bytes, uint32_t n);
    virtual uint32_t PopBlock(uint8_t* dest, uint32_t max);
    // The first min(max, Size()) bytes copied into dest without removing
    // them (the effect of that many at() calls); answers their number.
    virtual uint32_t PeekBlock(uint8_t* dest, uint32_t max) const;

protected:
    // Throws the std::logic_error that GetMutex raises on a buffer without mutex.
    [[noreturn]] static void ThrowNoMutex();
};

// Pushes the low byteCount bytes of value, most significant first.
void WriteBigEndian(Buffer& buffer, uint32_t value, uint32_t byteCount);
// Pushes byteCount bytes of value, least significant first.
void WriteLittleEndian(Buffer& buffer, uint32_t value, uint32_t byteCount);
// Reads byteCount bytes from position, the first one most significant.
uint32_t ReadBigEndian(const Buffer& buffer, uint32_t position, uint32_t byteCount);
// Reads byteCount bytes from position, the first one least significant.
uint32_t ReadLittleEndian(const Buffer& buffer, uint32_t position, uint32_t byteCount);
// ReadBigEndian with a 64-bit result (byteCount up to 8).
uint64_t ReadBigEndian64(const Buffer& buffer, uint32_t position, uint32_t byteCount);
// Four bytes b0..b3 as two big-endian 16-bit words, the less significant word
// first: (b2 << 24) | (b3 << 16) | (b0 << 8) | b1.
uint32_t ReadWordSwapped32(const Buffer& buffer, uint32_t position);
// Four bytes b0..b3 as two little-endian 16-bit words, the more significant
// word first: (b1 << 24) | (b0 << 16) | (b3 << 8) | b2.
uint32_t ReadByteSwapped32(const Buffer& buffer, uint32_t position);
// Pushes every byte of source (its Size read once) into destination.
void AppendBuffer(Buffer& destination, const Buffer& source);

} // namespace Gateway::Port
