#pragma once
// Waiting for another thread in tests: every wait is bounded.
#include <chrono>
#include <thread>

namespace kavex::test {

constexpr int DefaultWaitMs = 5000;

// Polls the condition every millisecond until it holds or the time is up.
template <class Condition>
bool WaitUntil(Condition condition, int timeoutMs = DefaultWaitMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace kavex::test
