#include "port/buffer/ThreadSafeBuffer.h"

namespace libcpp::Communication {

using Guard = std::lock_guard<Gateway::Port::Buffer::Mutex>;

ThreadSafeBuffer::ThreadSafeBuffer(Gateway::Port::Buffer* wrapped) : mWrapped(wrapped) {}

ThreadSafeBuffer::~ThreadSafeBuffer() = default;

void ThreadSafeBuffer::Clear()
{
    Guard lock(mMutex);
    mWrapped->Clear();
}

void ThreadSafeBuffer::Erase(uint32_t n)
{
    Guard lock(mMutex);
    mWrapped->Erase(n);
}

uint32_t ThreadSafeBuffer::Size() const
{
    Guard lock(mMutex);
    return mWrapped->Size();
}

uint32_t ThreadSafeBuffer::Capacity() const
{
    Guard lock(mMutex);
    return mWrapped->Capacity();
}

uint32_t ThreadSafeBuffer::at(uint32_t uPos) const
{
    Guard lock(mMutex);
    return mWrapped->at(uPos);
}

uint32_t ThreadSafeBuffer::at(uint32_t uPos)
{
    Guard lock(mMutex);
    return mWrapped->at(uPos);
}

bool ThreadSafeBuffer::Push(uint8_t byte)
{
    Guard lock(mMutex);
    return mWrapped->Push(byte);
}

uint32_t ThreadSafeBuffer::Pop()
{
    Guard lock(mMutex);
    return mWrapped->Pop();
}

bool ThreadSafeBuffer::IsEmpty() const
{
    Guard lock(mMutex);
    return mWrapped->IsEmpty();
}

bool ThreadSafeBuffer::PushBlock(const uint8_t* bytes, uint32_t n)
{
    Guard lock(mMutex);
    return mWrapped->PushBlock(bytes, n);
}

uint32_t ThreadSafeBuffer::PopBlock(uint8_t* dest, uint32_t max)
{
    Guard lock(mMutex);
    return mWrapped->PopBlock(dest, max);
}

uint32_t ThreadSafeBuffer::PeekBlock(uint8_t* dest, uint32_t max) const
{
    Guard lock(mMutex);
    return mWrapped->PeekBlock(dest, max);
}

} // namespace libcpp::Communication
