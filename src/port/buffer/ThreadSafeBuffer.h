#pragma once
// Outermost layer of every port buffer: runs each operation of the wrapped
// buffer under one recursive mutex, and hands that mutex out to callers that
// need several operations as one step (read Size, copy with at, then Erase).
#include <memory>

#include "port/buffer/Buffer.h"

namespace libcpp::Communication {

class ThreadSafeBuffer final : public Gateway::Port::Buffer
{
public:
    // Takes ownership of the wrapped buffer.
    explicit ThreadSafeBuffer(Gateway::Port::Buffer* wrapped);
    // Deletes the wrapped buffer, then the mutex goes.
    ~ThreadSafeBuffer() override;

    void Clear() override;
    // The raw entries take no lock and never reach the wrapped buffer.
    void ClearRaw() override {}
    bool PushRaw(uint8_t) override { return false; }
    uint32_t PopRaw() override { return 0; }
    void EraseRaw(uint32_t) override {}
    void Erase(uint32_t n) override;
    uint32_t Size() const override;
    uint32_t Capacity() const override;
    uint32_t at(uint32_t uPos) const override;
    uint32_t at(uint32_t uPos) override;
    bool Push(uint8_t byte) override;
    uint32_t Pop() override;
    bool IsEmpty() const override;
    // The buffer's own mutex, not locked.
    Mutex& GetMutex() override { return mMutex; }

    bool PushBlock(const uint8_t* bytes, uint32_t n) override;
    uint32_t PopBlock(uint8_t* dest, uint32_t max) override;
    uint32_t PeekBlock(uint8_t* dest, uint32_t max) const override;

private:
    mutable Mutex mMutex;
    std::unique_ptr<Gateway::Port::Buffer> mWrapped;
};

} // namespace libcpp::Communication
