#pragma once
// Clears the unused high bits of every byte pushed, for serial lines with 5, 6
// or 7 data bits (masks 31, 63, 127). The mask applies on the way in only, so
// reads give the bytes as stored. Always used inside a thread-safe buffer.
#include <algorithm>
#include <memory>

#include "port/buffer/Buffer.h"

namespace Gateway::Port {

template <unsigned char M>
class MaskedBufferTemplate final : public Buffer
{
public:
    // Takes ownership of the wrapped buffer.
    explicit MaskedBufferTemplate(Buffer* wrapped) : mWrapped(wrapped) {}

    void Clear() override { mWrapped->Clear(); }
    void ClearRaw() override { mWrapped->Clear(); }
    // Pushes the byte unmasked.
    bool PushRaw(uint8_t byte) override { return mWrapped->Push(byte); }
    uint32_t PopRaw() override { return mWrapped->Pop(); }
    void EraseRaw(uint32_t n) override { mWrapped->Erase(n); }
    void Erase(uint32_t n) override { mWrapped->Erase(n); }
    uint32_t Size() const override { return mWrapped->Size(); }
    uint32_t Capacity() const override { return mWrapped->Capacity(); }
    uint32_t at(uint32_t uPos) const override { return mWrapped->at(uPos); }
    uint32_t at(uint32_t uPos) override { return mWrapped->at(uPos); }
    bool Push(uint8_t byte) override { return mWrapped->Push(static_cast<uint8_t>(byte & M)); }
    uint32_t Pop() override { return mWrapped->Pop(); }
    bool IsEmpty() const override { return mWrapped->IsEmpty(); }
    // GetMutex is not forwarded: the thread-safe buffer outside answers it.

    bool PushBlock(const uint8_t* bytes, uint32_t n) override
    {
        // Masked in stack-sized chunks so the wrapped ring still copies in bulk.
        uint8_t chunk[256];
        bool noLoss = true;
        while (n > 0) {
            const uint32_t run = std::min<uint32_t>(n, sizeof chunk);
            for (uint32_t i = 0; i < run; ++i)
                chunk[i] = static_cast<uint8_t>(bytes[i] & M);
            noLoss = mWrapped->PushBlock(chunk, run) && noLoss;
            bytes += run;
            n -= run;
        }
        return noLoss;
    }
    uint32_t PopBlock(uint8_t* dest, uint32_t max) override { return mWrapped->PopBlock(dest, max); }

private:
    std::unique_ptr<Buffer> mWrapped;
};

} // namespace Gateway::Port
