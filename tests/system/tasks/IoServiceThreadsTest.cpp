#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "FakeClock.h"
#include "TaskDriver.h"
#include "system/tasks/ErrTaskIo.h"
#include "system/tasks/IoServiceThreads.h"
#include "system/tasks/PeriodicErrTask.h"
#include "system/time/Clock.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace io_service_threads_test {

using namespace kavex::test;
using Gateway::ErrTaskIo;
using Gateway::IoServiceThreads;
using Gateway::PeriodicErrTask;
namespace pt = boost::posix_time;

namespace {

// Tells whether two runs of the same task ever overlapped.
struct OverlapGuard {
    std::atomic<int> inRun{0};
    std::atomic<bool> overlapped{false};
    void Enter()
    {
        if (inRun.fetch_add(1) != 0)
            overlapped = true;
    }
    void Leave() { inRun.fetch_sub(1); }
};

} // namespace

// A thread count n gives n workers (at least one); joining the group returns
// only after the service was stopped. A pool destroyed without being stopped
// stops and joins its threads itself.
TEST(IoServiceThreads, SizeStopAndJoin)
{
    const struct {
        unsigned count;
        std::size_t threads;
    } cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        IoServiceThreads pool;
        pool.AddThreads(c.count);
        EXPECT_EQ(pool.GetThreadGroup().size(), c.threads);

        std::mutex m;
        std::set<std::thread::id> ids;
        std::atomic<int> arrived{0};
        for (std::size_t i = 0; i < c.threads; ++i)
            boost::asio::post(pool.GetIoService(), [&] {
                {
                    std::lock_guard<std::mutex> hold(m);
                    ids.insert(std::this_thread::get_id());
                }
                ++arrived;
                WaitFor([&] { return arrived.load() == static_cast<int>(c.threads); });
            });
        ASSERT_TRUE(WaitFor([&] { return arrived.load() == static_cast<int>(c.threads); }));
        auto joined = std::async(std::launch::async, [&] { pool.GetThreadGroup().join_all(); });
        EXPECT_EQ(joined.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
        pool.GetIoService().stop();
        joined.get();
        std::lock_guard<std::mutex> hold(m);
        EXPECT_EQ(ids.size(), c.threads);
    }
    IoServiceThreads unstopped;
    unstopped.AddThreads(2);
}

// On a two-thread pool: periodic tasks stay on their grid, two tasks due at
// the same moment run at the same time, and runs of one task never overlap,
// even under a storm of RunNow calls.
TEST(IoServiceThreads, TasksOnTwoThreadPool)
{
    FakeClock clock;
    const long long t0 = NowUs();
    IoServiceThreads pool;
    pool.AddThreads(2);
    auto& io = pool.GetIoService();

    struct Periodic {
        OverlapGuard guard;
        std::mutex m;
        std::vector<long long> expiries;
        std::atomic<int> peerWaits{0};
    } a, b;
    const std::size_t steps = 10;
    std::vector<std::atomic<int>> arrivals(steps + 1);
    auto makeHandler = [&](Periodic& p) {
        return [&](PeriodicErrTask& task) {
            p.guard.Enter();
            const long long expiry = Us(task.GetExpiry()) - t0;
            // Both tasks are due at the same instants: meet the other one there.
            std::atomic<int>& meeting = arrivals.at(static_cast<std::size_t>(expiry / 10000));
            ++meeting;
            if (WaitFor([&] { return meeting.load() == 2; }, std::chrono::seconds(2)))
                ++p.peerWaits;
            {
                std::lock_guard<std::mutex> hold(p.m);
                p.expiries.push_back(expiry);
            }
            p.guard.Leave();
        };
    };
    PeriodicErrTask taskA(io, makeHandler(a), true, pt::milliseconds(0), true, pt::milliseconds(10));
    PeriodicErrTask taskB(io, makeHandler(b), true, pt::milliseconds(0), true, pt::milliseconds(10));

    auto runs = [](Periodic& p) {
        std::lock_guard<std::mutex> hold(p.m);
        return p.expiries.size();
    };
    for (std::size_t k = 0; k <= steps; ++k) {
        if (k > 0)
            clock.AdvanceMs(10);
        KickTimers(io);
        ASSERT_TRUE(WaitFor([&] { return runs(a) == k + 1 && runs(b) == k + 1; })) << "step " << k;
    }
    taskA.ClearRepeat();
    taskB.ClearRepeat();
    std::vector<long long> grid;
    for (std::size_t k = 0; k <= steps; ++k)
        grid.push_back(static_cast<long long>(k) * 10000);
    EXPECT_EQ(a.expiries, grid);
    EXPECT_EQ(b.expiries, grid);
    EXPECT_EQ(a.peerWaits + b.peerWaits, static_cast<int>(2 * (steps + 1)));
    EXPECT_FALSE(a.guard.overlapped || b.guard.overlapped);

    OverlapGuard stormGuard;
    std::atomic<int> stormRuns{0};
    ErrTaskIo storm(io, [&](const boost::system::error_code&) {
        stormGuard.Enter();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        ++stormRuns;
        stormGuard.Leave();
    });
    for (int i = 0; i < 50; ++i)
        storm.RunNow();
    ASSERT_TRUE(WaitFor([&] { return stormRuns.load() >= 50; }));
    EXPECT_FALSE(stormGuard.overlapped);

    io.stop();
    pool.GetThreadGroup().join_all();
}

} // namespace io_service_threads_test
