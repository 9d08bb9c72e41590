#include "system/ServiceStateWatch.h"

#include <atomic>

namespace Gateway::System {

namespace {

std::atomic<uint64_t> g_changes{0};
std::atomic<void (*)()> g_waker{nullptr};

} // namespace

void ServiceStateChanged()
{
    // Release: a counter that reads the new count (acquire) sees the change
    // the caller made before.
    g_changes.fetch_add(1, std::memory_order_release);
    if (void (*waker)() = g_waker.load(std::memory_order_acquire))
        waker();
}

uint64_t ServiceStateChanges()
{
    return g_changes.load(std::memory_order_acquire);
}

void SetServiceStateWaker(void (*waker)())
{
    g_waker.store(waker, std::memory_order_release);
}

} // namespace Gateway::System
