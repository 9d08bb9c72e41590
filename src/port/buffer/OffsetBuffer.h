#pragma once
// Window (offset, length) onto another buffer: a received frame is read in
// place through it, position 0 of the window being position offset of the base.
#include "port/buffer/Buffer.h"

namespace Gateway::Port {

class OffsetBuffer final : public Buffer
{
public:
    // The base is not owned and must outlive the window.
    explicit OffsetBuffer(Buffer& base);

    // Sets the window. Offset and length usually come from length fields of a
    // received frame, so the window is cut to the bytes the base holds: the
    // offset to at most the base's Size, the length to what follows it.
    // Answers true when the window fitted as asked.
    bool SetWindow(uint32_t offset, uint32_t length);
    uint32_t Offset() const { return mOffset; }

    // Changes go to the base's raw entries, which only a masked buffer honours.
    void Clear() override;
    void ClearRaw() override {}
    bool PushRaw(uint8_t) override { return false; }
    uint32_t PopRaw() override;
    void EraseRaw(uint32_t) override {}
    void Erase(uint32_t n) override;
    uint32_t Size() const override { return mLength; }
    uint32_t Capacity() const override;
    // The base's byte at offset + uPos; a position past the base's bytes reads 0.
    uint32_t at(uint32_t uPos) const override;
    uint32_t at(uint32_t uPos) override;
    bool Push(uint8_t byte) override;
    uint32_t Pop() override;
    bool IsEmpty() const override { return Size() == 0; }

private:
    Buffer& mBase;
    uint32_t mOffset = 0;
    uint32_t mLength = 0;
};

} // namespace Gateway::Port
