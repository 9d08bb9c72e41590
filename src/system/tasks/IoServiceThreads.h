#pragma once
// The single shared I/O service of the process and the pool of threads that
// run its event loop. Every timer task and every handler posted to the
// service runs on one of these threads. Whoever stops the program calls
// stop() on GetIoService(); the threads then leave the loop after their
// current handler and GetThreadGroup().join_all() returns.
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
using io_service = io_context;
} // namespace boost::asio

namespace Gateway {

class IoServiceThreads {
public:
    // The worker threads of the pool.
    class ThreadGroup {
    public:
        // Waits for every thread to end.
        void join_all();
        std::size_t size() const;

    private:
        friend class IoServiceThreads;
        template <class F>
        void create_thread(F&& f)
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_threads.emplace_back(std::forward<F>(f));
        }
        mutable std::mutex m_mutex;
        std::vector<std::thread> m_threads;
    };

    // The service, a work guard that keeps it running while no handler is
    // queued, and one worker thread.
    IoServiceThreads();
    // Threads still running are stopped and joined here, so none outlives
    // the service it runs.
    ~IoServiceThreads();
    IoServiceThreads(const IoServiceThreads&) = delete;
    IoServiceThreads& operator=(const IoServiceThreads&) = delete;

    // n - 1 further worker threads: a fresh pool then has n (one for n = 0 or 1).
    void AddThreads(unsigned n);
    boost::asio::io_service& GetIoService();
    ThreadGroup& GetThreadGroup();

private:
    struct Work;
    void AddThread();

    std::unique_ptr<boost::asio::io_context> m_io;
    std::unique_ptr<Work> m_work;
    ThreadGroup m_threads;
};

} // namespace Gateway
