// Timer tasks on a running pool sleep until they are due, and a step of the
// clock makes every I/O service look at its timers at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/post.hpp>

#include "FakeClock.h"
#include "TaskDriver.h"
#include "system/tasks/ClockStepWatch.h"
#include "system/tasks/IoServiceThreads.h"
#include "system/tasks/PeriodicErrTask.h"

using namespace kavex::test;
using Gateway::IoServiceThreads;
using Gateway::PeriodicErrTask;
namespace pt = boost::posix_time;

namespace {

// A fake clock that counts its readings and can be moved behind the I/O
// services' backs (a step nobody reports).
class CountingClock : public FakeClock {
public:
    timeval Now() const override
    {
        ++m_reads;
        timeval tv = FakeClock::Now();
        tv.tv_sec += m_silentSeconds.load();
        return tv;
    }
    int Reads() const { return m_reads.load(); }
    void StepSilently(long seconds) { m_silentSeconds += seconds; }

private:
    mutable std::atomic<int> m_reads{0};
    std::atomic<long> m_silentSeconds{0};
};

// Waits until every handler queued so far on the pool has run.
void RoundTrip(IoServiceThreads& pool)
{
    std::atomic<bool> done{false};
    boost::asio::post(pool.GetIoService(), [&done] { done = true; });
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
}

} // namespace

// With its only task an hour away, a running pool neither wakes nor reads the
// clock: nothing polls the time while nothing is due.
TEST(ClockStepWatch, TaskNotDueWakesNobody)
{
    CountingClock clock;
    IoServiceThreads pool;
    pool.AddThreads(2);
    std::atomic<int> runs{0};
    PeriodicErrTask task(pool.GetIoService(), [&runs](PeriodicErrTask&) { ++runs; }, true, pt::hours(1), false,
                         pt::hours(1));
    RoundTrip(pool);
    const int reads = clock.Reads();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(clock.Reads(), reads);
    EXPECT_EQ(runs.load(), 0);
    pool.GetIoService().stop();
    pool.GetThreadGroup().join_all();
}

// A step of the clock past a task's expiry runs the task at once once it is
// reported, on every I/O service; a fake clock's steps are reported by the
// clock itself.
TEST(ClockStepWatch, ReportedStepRunsOverdueTasks)
{
    CountingClock clock;
    IoServiceThreads first, second;
    std::atomic<int> runs{0};
    auto count = [&runs](PeriodicErrTask&) { ++runs; };
    PeriodicErrTask a(first.GetIoService(), count, true, pt::minutes(30), false, pt::hours(1));
    PeriodicErrTask b(second.GetIoService(), count, true, pt::minutes(30), false, pt::hours(1));
    RoundTrip(first);
    RoundTrip(second);

    clock.StepSilently(3600);
    Gateway::NotifyClockStepped();
    EXPECT_TRUE(WaitFor([&] { return runs.load() == 2; }));

    PeriodicErrTask c(first.GetIoService(), count, true, pt::minutes(30), false, pt::hours(1));
    RoundTrip(first);
    clock.AdvanceMs(30 * 60 * 1000);
    EXPECT_TRUE(WaitFor([&] { return runs.load() == 3; }));

    for (IoServiceThreads* pool : {&first, &second}) {
        pool->GetIoService().stop();
        pool->GetThreadGroup().join_all();
    }
}
