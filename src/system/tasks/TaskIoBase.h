#pragma once
// A timer task couples one timer of the shared I/O service with one handler.
// Whatever pool thread delivers the expiry:
//  - runs of one task never overlap, even on a pool of several threads;
//  - a task may re-arm itself from its own handler; the new wait starts
//    only after the handler has returned;
//  - an exception from the handler is logged to "IoTask" and ends neither
//    the task nor the pool thread.
// Waits run on the monotonic clock, so no step of the wall clock fires,
// delays or stretches them. The calls that take or give an absolute time
// speak UTC times of the wall clock and convert them at the call: an expiry
// set for a UTC time lies as far ahead on the monotonic clock as that time
// lay ahead of the wall clock then, and keeps its distance through steps.
// The owner keeps a task alive until no run of it is queued or in progress.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>

namespace boost::asio {
class io_context;
using io_service = io_context;
} // namespace boost::asio

namespace Gateway {

class TaskIoBaseBase {
public:
    virtual void Run(const boost::system::error_code& ec) = 0;
    virtual ~TaskIoBaseBase() = default;
};

class TaskIoBase : public TaskIoBaseBase {
public:
    using Duration = boost::posix_time::time_duration;
    using Time = boost::posix_time::ptime;

    explicit TaskIoBase(boost::asio::io_service& io);
    // Cancels the pending wait.
    ~TaskIoBase() override;
    TaskIoBase(const TaskIoBase&) = delete;
    TaskIoBase& operator=(const TaskIoBase&) = delete;

    // Change the expiry without arming; a pending wait is cancelled and the
    // task stays idle until armed again. Answer the number of waits cancelled.
    // Each holds the state mutex, so a change never races the arming at the
    // end of a run on another thread.
    std::size_t ExpiresFromNow(const Duration& d);
    std::size_t ExpiresAt(const Time& t);
    std::size_t ExpiresAfterLast(const Duration& d);  // expiry + d
    // The current expiry as a UTC time of the wall clock now (the last one
    // when none is pending; before the first, a time long past).
    Time GetExpiry() const;
    Duration GetTimeLeft() const;

    // Change the expiry and arm in the same call.
    std::size_t StartFromNow(const Duration& d);
    std::size_t StartAt(const Time& t);
    std::size_t StartAfterLast(const Duration& d);

    // Runs the task once as soon as a pool thread is free, independently of
    // its timer; a run in progress is followed by exactly one more. The
    // timer is left alone: a pending wait, or one the running handler arms,
    // keeps its expiry (a repeating periodic task moves its own expiry on in
    // the extra run). Answers 0.
    unsigned RunNow();
    std::function<unsigned()> GetRunNowFunction();

    // Starts the one wait; while a run is in progress the wait starts right
    // after it.
    void Arm();

    // The completion of every wait and every posted run.
    void CallBack(const boost::system::error_code& ec);

protected:
    // For a caller that holds the state mutex: Arm(), and expiry + step.
    // With skipMissed, an expiry that would still lie in the past moves on
    // by further whole steps to the first one after now (a step of 0 gives now).
    void ArmLocked();
    std::size_t AdvanceLocked(const Duration& step, bool skipMissed);
    std::mutex& StateMutex() { return m_stateMutex; }

private:
    struct Timer;
    void OnWait(const boost::system::error_code& ec, unsigned generation);

    boost::asio::io_service& m_io;
    std::unique_ptr<Timer> m_timer;
    mutable std::mutex m_stateMutex;
    std::mutex m_runMutex;
    bool m_armPending = false;
    bool m_running = false;
    // Counts armings and changes of the expiry; a wait that completes after
    // a later arming or change of expiry is dropped like a cancelled one.
    std::atomic<unsigned> m_generation{0};
};

} // namespace Gateway
