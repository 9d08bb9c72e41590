#include "system/ActingGate.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

namespace Gateway::System {

namespace {

std::atomic<bool> g_gated{false};
std::atomic<uint64_t> g_until{0};
std::atomic<uint64_t> g_leasesGranted{0};
// A lease that let the side act was set, and its end not yet told.
std::atomic<bool> g_acting{false};

std::mutex g_listenersLock;
std::map<uint64_t, std::function<void()>>& Listeners()
{
    static std::map<uint64_t, std::function<void()>> listeners;
    return listeners;
}
uint64_t g_nextListener = 1;

// Under the lock: once RemoveActingEndedListener returns, its listener
// runs no more (its owner may be destroyed next). A listener only wakes a
// thread; it never adds or removes one.
void TellActingEnded()
{
    std::lock_guard<std::mutex> hold(g_listenersLock);
    for (const auto& [id, listener] : Listeners())
        listener();
}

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
    if (untilMs > SteadyMs()) {
        g_leasesGranted.fetch_add(1, std::memory_order_acq_rel);
        g_acting.store(true, std::memory_order_release);
    } else if (g_acting.exchange(false, std::memory_order_acq_rel)) {
        TellActingEnded();
    }
}

uint64_t AddActingEndedListener(std::function<void()> listener)
{
    std::lock_guard<std::mutex> hold(g_listenersLock);
    const uint64_t id = g_nextListener++;
    Listeners().emplace(id, std::move(listener));
    return id;
}

void RemoveActingEndedListener(uint64_t id)
{
    std::lock_guard<std::mutex> hold(g_listenersLock);
    Listeners().erase(id);
}

uint64_t LeasesGranted() { return g_leasesGranted.load(std::memory_order_acquire); }

bool ActingGated() { return g_gated.load(std::memory_order_acquire); }

void ClearActingGate()
{
    g_acting.store(false, std::memory_order_release);
    g_gated.store(false, std::memory_order_release);
    g_until.store(0, std::memory_order_release);
}

} // namespace Gateway::System
