// Timer tasks on a running pool sleep until they are due; time a fake clock
// lets pass makes every I/O service look at its timers at once, and a step of
// the wall clock, reported or not, runs nothing.
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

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

// A fake clock that counts its readings (of either clock) and whose wall
// time can be moved behind the I/O services' backs (a step nobody reports).
class CountingClock : public FakeClock {
public:
    timeval Now() const override
    {
        ++m_reads;
        timeval tv = FakeClock::Now();
        tv.tv_sec += m_silentSeconds.load();
        return tv;
    }
    timespec Monotonic() const override
    {
        ++m_reads;
        return FakeClock::Monotonic();
    }
    int Reads() const { return m_reads.load(); }
    void StepSilently(long seconds) { m_silentSeconds += seconds; }

private:
    mutable std::atomic<int> m_reads{0};
    std::atomic<long> m_silentSeconds{0};
};

// Stands in for the kernel's real-time timer that is cancelled when the
// clock is set: each watch made while it is installed gets an event
// descriptor, and ReportStep makes each read as the kernel's timer reads
// after a step (ECANCELED).
class KernelStepStandIn {
public:
    KernelStepStandIn() { m_previous = Gateway::SetClockStepTimer({Open, Read, Rearm}); }
    ~KernelStepStandIn()
    {
        Gateway::SetClockStepTimer(m_previous);
        std::lock_guard<std::mutex> hold(Lock());
        Descriptors().clear();
    }

    void ReportStep()
    {
        std::lock_guard<std::mutex> hold(Lock());
        for (const int fd : Descriptors()) {
            const std::uint64_t one = 1;
            ASSERT_EQ(::write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
        }
    }
    int Rearms() const { return s_rearms.load(); }

private:
    static std::mutex& Lock()
    {
        static std::mutex lock;
        return lock;
    }
    static std::vector<int>& Descriptors()
    {
        static std::vector<int> descriptors;
        return descriptors;
    }
    static int Open()
    {
        const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        std::lock_guard<std::mutex> hold(Lock());
        Descriptors().push_back(fd);
        return fd;
    }
    static ssize_t Read(int fd, void* buffer, std::size_t length)
    {
        const ssize_t n = ::read(fd, buffer, length);
        if (n < 0)
            return n;
        errno = ECANCELED;
        return -1;
    }
    static bool Rearm(int)
    {
        ++s_rearms;
        return true;
    }

    Gateway::ClockStepTimer m_previous{};
    static inline std::atomic<int> s_rearms{0};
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

// A step of the wall clock past a task's expiry runs nothing, reported or
// not; time a fake clock lets pass runs the task at once on every I/O
// service (the clock itself reports it).
TEST(ClockStepWatch, WallStepRunsNothingAndPassingTimeRunsDueTasks)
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
    clock.Step(3600LL * 1000000);
    RoundTrip(first);
    RoundTrip(second);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(runs.load(), 0);

    clock.AdvanceMs(30 * 60 * 1000);
    EXPECT_TRUE(WaitFor([&] { return runs.load() == 2; }));

    for (IoServiceThreads* pool : {&first, &second}) {
        pool->GetIoService().stop();
        pool->GetThreadGroup().join_all();
    }
}

// A step the kernel reports (the real-time timer's read fails with
// ECANCELED) makes the I/O service look at its timers, and runs nothing: the
// tasks wait on the monotonic clock. The timer is armed again, and the next
// step is heard too.
TEST(ClockStepWatch, KernelReportedStepRunsNothing)
{
    KernelStepStandIn kernel;
    CountingClock clock;
    IoServiceThreads pool;
    pool.AddThreads(2);
    std::atomic<int> runs{0};
    PeriodicErrTask task(pool.GetIoService(), [&runs](PeriodicErrTask&) { ++runs; }, true, pt::minutes(30), true,
                         pt::hours(1));
    RoundTrip(pool);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(runs.load(), 0);

    for (int step = 1; step <= 2; ++step) {
        SCOPED_TRACE(step);
        clock.StepSilently(3600);
        kernel.ReportStep();
        EXPECT_TRUE(WaitFor([&] { return kernel.Rearms() == step; })) << kernel.Rearms();
        RoundTrip(pool);
        EXPECT_EQ(runs.load(), 0);
    }
    clock.AdvanceMs(30 * 60 * 1000);
    EXPECT_TRUE(WaitFor([&] { return runs.load() == 1; }));
    pool.GetIoService().stop();
    pool.GetThreadGroup().join_all();
}
