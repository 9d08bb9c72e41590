#include "system/tasks/IoServiceThreads.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace Gateway {

struct IoServiceThreads::Work {
    explicit Work(boost::asio::io_context& io) : guard(io.get_executor()) {}
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
};

void IoServiceThreads::ThreadGroup::join_all()
{
    std::vector<std::thread*> threads;
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        for (auto& t : m_threads)
            threads.push_back(&t);
    }
    for (std::thread* t : threads)
        if (t->joinable() && t->get_id() != std::this_thread::get_id())
            t->join();
}

std::size_t IoServiceThreads::ThreadGroup::size() const
{
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_threads.size();
}

IoServiceThreads::IoServiceThreads()
    : m_io(std::make_unique<boost::asio::io_context>()), m_work(std::make_unique<Work>(*m_io))
{
    AddThread();
}

IoServiceThreads::~IoServiceThreads()
{
    // Normally the owner has stopped the service and joined the threads; a
    // thread left running would otherwise go on using a destroyed service.
    m_io->stop();
    m_threads.join_all();
    for (auto& t : m_threads.m_threads)
        if (t.joinable())
            t.detach();  // only a pool thread destroying its own pool gets here
    m_work.reset();
}

void IoServiceThreads::AddThreads(unsigned n)
{
    for (unsigned i = 1; i < n; ++i)
        AddThread();
}

void IoServiceThreads::AddThread()
{
    m_threads.create_thread([io = m_io.get()] { io->run(); });
}

boost::asio::io_service& IoServiceThreads::GetIoService() { return *m_io; }

IoServiceThreads::ThreadGroup& IoServiceThreads::GetThreadGroup() { return m_threads; }

} // namespace Gateway
