#include "system/ActingGate.h"

#include <atomic>
#include <chrono>

namespace Gateway::System {

namespace {

std::atomic<bool> g_gated{false};
std::atomic<uint64_t> g_until{0};
std::atomic<uint64_t> g_leasesGranted{0};

} // namespace

uint64_t SteadyMs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

bool MayAct()
{
    if (!g_gated.load(std::memory_order_acquire))
        return true;
    return SteadyMs() < g_until.load(std::memory_order_acquire);
}

void SetActingLease(uint64_t untilMs)
{
    g_until.store(untilMs, std::memory_order_release);
    g_gated.store(true, std::memory_order_release);
    if (untilMs > SteadyMs())
        g_leasesGranted.fetch_add(1, std::memory_order_acq_rel);
}

uint64_t LeasesGranted() { return g_leasesGranted.load(std::memory_order_acquire); }

bool ActingGated() { return g_gated.load(std::memory_order_acquire); }

void ClearActingGate()
{
    g_gated.store(false, std::memory_order_release);
    g_until.store(0, std::memory_order_release);
}

} // namespace Gateway::System
