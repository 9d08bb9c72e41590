#pragma once
// A seam for tests of the service manager's watchdog: it holds the main tick
// on purpose, as a tick stuck in a fault would be held, so a test sees the
// WATCHDOG=1 messages stop.
//
// Armed only by the environment variable KAVEX_TEST_HOLD_TICK_MS (a number
// of milliseconds): that long after the gateway is configured, the tick's
// thread waits inside the tick until the program stops. Unset, as in every
// production start, it does nothing; when set, the program says so in its
// log at start.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace Gateway::App {

// A test seam's variable read as a whole number of milliseconds: none when
// it is unset or empty, and none with invalid set when it holds anything
// else.
std::optional<std::chrono::milliseconds> TestMilliseconds(const char* variable, bool& invalid);

class TickHold {
public:
    static constexpr const char* kVariable = "KAVEX_TEST_HOLD_TICK_MS";

    // Reads the variable; a value that is not a whole number of
    // milliseconds leaves the seam unarmed.
    TickHold();
    TickHold(const TickHold&) = delete;
    TickHold& operator=(const TickHold&) = delete;

    // The delay after configuration, when armed.
    std::optional<std::chrono::milliseconds> Delay() const { return m_delay; }
    // The variable was set but not to a number of milliseconds.
    bool Invalid() const { return m_invalid; }
    // The gateway is configured: the delay starts.
    void Configured();
    // Called by every main tick: once the delay has passed, waits until
    // Release. Unarmed, it returns at once.
    void Tick();
    // The program stops: a held tick goes on, none is held again.
    void Release();

private:
    std::optional<std::chrono::milliseconds> m_delay;
    bool m_invalid = false;
    // Tick thread only.
    std::optional<std::chrono::steady_clock::time_point> m_holdAt;
    std::mutex m_lock;
    std::condition_variable m_released;
    bool m_release = false;
};

} // namespace Gateway::App
