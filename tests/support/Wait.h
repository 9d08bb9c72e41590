#pragma once
// Waiting for another thread in tests: every wait is bounded.
#include <chrono>
#include <thread>

namespace kavex::test {

constexpr int DefaultWaitMs = 5000;

// Polls the condition every millisecond (or every periodMs, for a
// condition that is costly to ask) until it holds or the time is up.
template <class Condition>
bool WaitUntil(Condition condition, int timeoutMs = DefaultWaitMs, int periodMs = 1)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(periodMs));
    }
    return true;
}

} // namespace kavex::test
