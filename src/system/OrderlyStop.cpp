/*
 * One process-wide atomic flag; a reader that sees it set also sees what the setting thread wrote
 * before.
 */
#include "system/OrderlyStop.h"

#include <atomic>

namespace Gateway::System {

namespace {

std::atomic<bool> g_stopping{false};

} // namespace

bool OrderlyStopBegun() { return g_stopping.load(std::memory_order_acquire); }

void BeginOrderlyStop() { g_stopping.store(true, std::memory_order_release); }

void CancelOrderlyStop() { g_stopping.store(false, std::memory_order_release); }

} // namespace Gateway::System
