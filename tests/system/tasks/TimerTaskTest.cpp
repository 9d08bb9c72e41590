#include <gtest/gtest.h>

#include <log4cxx/logger.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <vector>

#include "FakeClock.h"
#include "FullDiskAppender.h"
#include "LogCapture.h"
#include "TaskDriver.h"
#include "system/tasks/ErrTaskIo.h"
#include "system/tasks/PeriodicErrTask.h"
#include "system/tasks/PeriodicTaskList.h"
#include "system/time/Clock.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace timer_task_test {

using namespace kavex::test;
using Gateway::ErrTaskIo;
using Gateway::PeriodicErrTask;
using Gateway::TaskIoBase;
namespace pt = boost::posix_time;

namespace {

// A handler that counts its runs and throws.
std::function<void(PeriodicErrTask&)> CountAndThrow(int& runs)
{
    return [&runs](PeriodicErrTask&) {
        ++runs;
        throw std::runtime_error("handler failed");
    };
}

struct TaskTest : ::testing::Test {
    FakeClock clock;
    TaskDriver driver;
    long long t0 = NowUs();
};

} // namespace

// Runs stay on the grid first expiry + k * period: a repeating task started
// at once with period 1 s runs at 0, 1 s, 2 s; runs that end late follow
// back to back on the grid until the schedule is ahead again.
TEST_F(TaskTest, PeriodicTaskKeepsItsGrid)
{
    std::vector<long long> runAt;
    PeriodicErrTask task(driver.io(), [&](PeriodicErrTask&) { runAt.push_back(NowUs() - t0); }, true,
                         pt::milliseconds(0), true, pt::seconds(1));
    EXPECT_EQ(driver.Settle(), 1u);
    clock.AdvanceMs(999);
    driver.Settle();
    EXPECT_EQ(runAt.size(), 1u);
    clock.AdvanceMs(1);
    driver.Settle();
    clock.AdvanceMs(1000);
    driver.Settle();
    EXPECT_EQ(runAt, (std::vector<long long>{0, 1000000, 2000000}));

    // A handler that takes 250 ms on a 100 ms period (three times).
    std::vector<long long> expiries;
    const long long s0 = NowUs();
    PeriodicErrTask slow(driver.io(),
                         [&](PeriodicErrTask& t) {
                             expiries.push_back(Us(t.GetExpiry()) - s0);
                             if (expiries.size() <= 3)
                                 clock.AdvanceMs(250);
                         },
                         true, pt::milliseconds(0), true, pt::milliseconds(100));
    driver.Settle();
    // All expiries up to 700 ms were due once the third run ended at 750 ms.
    EXPECT_EQ(expiries, (std::vector<long long>{0, 100000, 200000, 300000, 400000, 500000, 600000, 700000}));
    EXPECT_EQ(Us(slow.GetExpiry()) - s0, 800000);
}

// A step of the wall clock, of any size and either way (the first time
// sync after a boot with a 1970 clock, an hour, half a period), neither runs
// a periodic task nor delays it: its grid is one of the monotonic clock, and
// its expiry reads as far ahead of the wall clock as before the step. Lag
// that is real time (runs late) is caught up run by run.
TEST_F(TaskTest, WallClockStepNeitherRunsNorDelaysAPeriodicTask)
{
    struct Case {
        const char* name;
        long long startSeconds;
        long long stepUs;
        bool timePasses;
        std::size_t expectedRuns;
    } cases[] = {
        {"boot in 1970, then time sync", 0, 1767225600250000LL, false, 0},
        {"one hour forward", 1767225600, 3600250000LL, false, 0},
        {"one hour back", 1767225600, -3600250000LL, false, 0},
        {"half a period forward", 1767225600, 500000, false, 0},
        {"lag of five periods", 1767225600, 5000000, true, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock local(c.startSeconds);
        TaskDriver d;
        const long long startMono = local.MonotonicUs();
        int runs = 0;
        PeriodicErrTask task(d.io(), [&](PeriodicErrTask&) { ++runs; }, true, pt::milliseconds(0), true,
                             pt::seconds(1));
        d.Settle();
        runs = 0;
        local.AdvanceMs(500);
        if (c.timePasses)
            local.Advance(c.stepUs);
        else
            local.Step(c.stepUs);
        d.Settle(20);
        EXPECT_EQ(static_cast<std::size_t>(runs), c.expectedRuns);
        // The next expiry is the first point of the grid after now.
        const long long left = Us(task.GetExpiry()) - NowUs();
        EXPECT_GT(left, 0);
        EXPECT_LE(left, 1000000);
        EXPECT_EQ((local.MonotonicUs() + left - startMono) % 1000000, 0);
    }
}

// An exception from the handler is logged to "IoTask" and the task goes on
// at its period; an empty handler is reported the same way.
TEST_F(TaskTest, ThrowingHandlerIsLoggedAndTaskGoesOn)
{
    LogCapture log("IoTask");
    int runs = 0;
    PeriodicErrTask task(driver.io(), CountAndThrow(runs), true, pt::milliseconds(0), true, pt::seconds(1));
    driver.Settle();
    clock.AdvanceMs(1000);
    driver.Settle();
    EXPECT_EQ(runs, 2);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, "ERROR");
    EXPECT_EQ(lines[0].message, "handler failed");

    log.Clear();
    ErrTaskIo empty(driver.io());
    empty.RunNow();
    driver.Settle();
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"bad_function_call"});
}

// A handler's exception whose log line cannot be written (the log's disk is
// full, and nothing guards the appender) ends neither the run nor the task.
TEST_F(TaskTest, ThrowingHandlerWhoseLogCannotBeWrittenEndsNothing)
{
    FullDiskAppender disk;
    const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("IoTask");
    logger->addAppender(disk.Appender());
    disk.SetFull(true);
    int runs = 0;
    PeriodicErrTask task(driver.io(), CountAndThrow(runs), true, pt::milliseconds(0), true, pt::seconds(1));
    EXPECT_NO_THROW(driver.Settle());
    clock.AdvanceMs(1000);
    EXPECT_NO_THROW(driver.Settle());
    EXPECT_EQ(runs, 2);
    disk.SetFull(false);
    clock.AdvanceMs(1000);
    driver.Settle();
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(disk.Written(), "ERROR IoTask - handler failed\n");
    logger->removeAppender(disk.Appender());
}

// What RunNow does to the schedule: a plain task armed for 10 s still runs at
// 10 s; a repeating one armed for E runs now in place of E, then at E + period.
TEST_F(TaskTest, RunNowAndTheSchedule)
{
    std::vector<long long> plainRuns, periodicRuns;
    ErrTaskIo plain(driver.io(), [&](const boost::system::error_code& ec) {
        EXPECT_FALSE(ec);
        plainRuns.push_back(NowUs() - t0);
    });
    PeriodicErrTask periodic(driver.io(), [&](PeriodicErrTask&) { periodicRuns.push_back(NowUs() - t0); }, true,
                             pt::seconds(5), true, pt::seconds(5));
    plain.StartFromNow(pt::seconds(10));
    clock.AdvanceMs(1000);
    plain.RunNow();
    periodic.RunNow();
    driver.Settle();
    for (int i = 0; i < 12; ++i) {
        clock.AdvanceMs(1000);
        driver.Settle();
    }
    EXPECT_EQ(plainRuns, (std::vector<long long>{1000000, 10000000}));
    EXPECT_EQ(periodicRuns, (std::vector<long long>{1000000, 10000000}));
}

// RunNow asks for one run. Asked during a run of a task that does not re-arm
// itself, it adds exactly one run right after; an expiry the running handler
// armed stays where it was (a doubled time sync or interrogation, or a lost
// one, would be a fault on a board).
TEST_F(TaskTest, RunNowDuringARunAddsExactlyOneRun)
{
    const struct {
        const char* name;
        bool armInFirstRun;  // the first run also arms the task for 10 s
        std::vector<long long> runs;
    } cases[] = {
        {"handler that never arms", false, {0, 0}},
        {"handler that arms 10 s ahead", true, {0, 0, 10000000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const long long start = NowUs();
        std::vector<long long> runs;
        ErrTaskIo* self = nullptr;
        ErrTaskIo task(driver.io(), [&](const boost::system::error_code&) {
            runs.push_back(NowUs() - start);
            if (runs.size() == 1) {
                if (c.armInFirstRun)
                    self->StartFromNow(pt::seconds(10));
                self->RunNow();
            }
        });
        self = &task;
        task.RunNow();
        driver.Settle();
        for (int i = 0; i < 12; ++i) {
            clock.AdvanceMs(1000);
            driver.Settle();
        }
        EXPECT_EQ(runs, c.runs);
    }
}

// A task whose expiry changed after arming, one never started, and one
// destroyed while armed: none runs, and destruction is quiet.
TEST_F(TaskTest, IdleAndCancelledTasksDoNotRun)
{
    int runs = 0;
    auto count = [&](const boost::system::error_code&) { ++runs; };
    ErrTaskIo moved(driver.io(), count), never(driver.io(), count);
    auto destroyed = std::make_unique<ErrTaskIo>(driver.io(), count);
    moved.StartFromNow(pt::seconds(1));
    EXPECT_EQ(moved.ExpiresFromNow(pt::seconds(2)), 1u);
    destroyed->StartFromNow(pt::seconds(1));
    destroyed.reset();
    clock.AdvanceMs(5000);
    driver.Settle();
    EXPECT_EQ(runs, 0);
}

// A handler that re-arms its own task 2 ms from its end (the main tick) runs
// again no earlier than 2 ms later; RunNow during a run adds exactly one run.
TEST_F(TaskTest, SelfRearmingTask)
{
    std::vector<long long> runAt;
    Gateway::PeriodicTaskList list(driver.io());
    list.Add(
        [&](PeriodicErrTask& t) {
            runAt.push_back(NowUs() - t0);
            if (runAt.size() == 1)
                t.RunNow();
            clock.Advance(300);  // the pass takes 0.3 ms
            t.StartFromNow(pt::milliseconds(2));
        },
        pt::seconds(1), true, pt::milliseconds(1), false);
    clock.AdvanceMs(1);
    driver.Settle();
    EXPECT_EQ(runAt, (std::vector<long long>{1000, 1300}));
    clock.Advance(1999);
    driver.Settle();
    EXPECT_EQ(runAt.size(), 2u);
    clock.Advance(1);
    driver.Settle();
    EXPECT_EQ(runAt, (std::vector<long long>{1000, 1300, 3600}));
}

} // namespace timer_task_test
