#pragma once
// A peer that is not thread-safe (lib60870-C threadless, the field
// simulators) served in a thread of its own: the step runs again and again
// under a lock, and the test reaches the peer only under the same lock
// (Do), so the two never meet inside the peer.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace kavex::test::examples {

class PeerLoop {
public:
    PeerLoop() = default;
    ~PeerLoop() { Stop(); }
    PeerLoop(const PeerLoop&) = delete;
    PeerLoop& operator=(const PeerLoop&) = delete;

    // step: one pass of the peer; it may wait a little for input itself.
    void Start(std::function<void()> step)
    {
        m_step = std::move(step);
        m_thread = std::thread([this] {
            while (!m_stop) {
                {
                    std::lock_guard<std::recursive_mutex> hold(m_mutex);
                    m_step();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    // Ends the thread; the peer may then be destroyed.
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    template <class Action>
    auto Do(Action action)
    {
        std::lock_guard<std::recursive_mutex> hold(m_mutex);
        return action();
    }

private:
    std::function<void()> m_step;
    // Recursive: a handler of the peer, called within its step, may use Do.
    std::recursive_mutex m_mutex;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace kavex::test::examples
