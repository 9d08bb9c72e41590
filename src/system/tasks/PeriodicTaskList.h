#pragma once
// Owns the periodic tasks of a component; destroying the list destroys them.
#include <memory>
#include <utility>
#include <vector>

#include "system/tasks/PeriodicErrTask.h"

namespace Gateway {

class PeriodicTaskList {
public:
    explicit PeriodicTaskList(boost::asio::io_service& io) : m_io(io) {}
    PeriodicTaskList(const PeriodicTaskList&) = delete;
    PeriodicTaskList& operator=(const PeriodicTaskList&) = delete;

    // A new task on the list's I/O service, arguments in the task's order;
    // the list keeps it and answers its address.
    template <class F>
    PeriodicErrTask* Add(F&& handler, bool startNow, const TaskIoBase::Duration& firstDelay, bool repeat,
                         const TaskIoBase::Duration& period)
    {
        m_tasks.push_back(
            std::make_unique<PeriodicErrTask>(m_io, std::forward<F>(handler), startNow, firstDelay, repeat, period));
        return m_tasks.back().get();
    }
    // The same with the period first.
    template <class F>
    PeriodicErrTask* Add(F&& handler, const TaskIoBase::Duration& period, bool startNow,
                         const TaskIoBase::Duration& firstDelay, bool repeat)
    {
        return Add(std::forward<F>(handler), startNow, firstDelay, repeat, period);
    }

private:
    std::vector<std::unique_ptr<PeriodicErrTask>> m_tasks;
    boost::asio::io_service& m_io;
};

} // namespace Gateway
