#pragma once
// A process-wide handler with a production form and a test form: the
// kernel's way of doing something that acts on the machine's network state,
// replaced by tests with one of their own (NeighbourQueue.h, TcpReset.h).
#include <mutex>
#include <utility>

namespace Gateway::System {

template <typename Handler>
class ProcessSeam {
public:
    explicit ProcessSeam(Handler real) : m_real(real), m_current(std::move(real)) {}
    // Replaces the handler; an empty one restores the real one. Answers the
    // one installed before.
    Handler Set(Handler handler)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        Handler before = m_current;
        m_current = handler ? std::move(handler) : m_real;
        return before;
    }
    // A copy of the current handler, called outside the lock.
    Handler Get() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_current;
    }

private:
    const Handler m_real;
    mutable std::mutex m_lock;
    Handler m_current;
};

} // namespace Gateway::System
