/*
 * Blocks the thread that calls Tick once the delay read at construction has run out since
 * Configured, until Release lets it go.
 */
#include "app/TickHold.h"

#include <cstdlib>

namespace Gateway::App {

std::optional<std::chrono::milliseconds> TestMilliseconds(const char* variable, bool& invalid)
{
    invalid = false;
    const char* text = std::getenv(variable);
    if (text == nullptr || *text == '\0')
        return std::nullopt;
    char* end = nullptr;
    const long long ms = std::strtoll(text, &end, 10);
    // Text left after the digits makes the value invalid: "250ms" stops at the m.
    if (*end != '\0' || ms < 0) {
        invalid = true;
        return std::nullopt;
    }
    return std::chrono::milliseconds(ms);
}

TickHold::TickHold()
{
    m_delay = TestMilliseconds(kVariable, m_invalid);
}

void TickHold::Configured()
{
    if (m_delay)
        m_holdAt = std::chrono::steady_clock::now() + *m_delay;
}

void TickHold::Tick()
{
    if (!m_holdAt || std::chrono::steady_clock::now() < *m_holdAt)
        return;
    std::unique_lock<std::mutex> hold(m_lock);
    // The predicate lets a Release that came first end the wait at once.
    m_released.wait(hold, [this] { return m_release; });
    // Cleared so that later ticks return early.
    m_holdAt.reset();
}

void TickHold::Release()
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_release = true;
    }
    m_released.notify_all();
}

} // namespace Gateway::App
