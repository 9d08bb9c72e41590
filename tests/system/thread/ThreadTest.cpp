#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <functional>
#include <stdexcept>

#include "system/thread/Thread.h"

namespace {

// A thread whose body is given by the test.
class TestThread : public libcpp::Thread {
public:
    explicit TestThread(std::function<void(TestThread&)> body) : m_body(std::move(body)) {}
    ~TestThread() override { Join(); }

protected:
    void main() override { m_body(*this); }

private:
    std::function<void(TestThread&)> m_body;
};

void UntilStopped(TestThread& t)
{
    while (!t.IsStopRequested())
        libcpp::Thread::Sleep(1);
}

double ThreadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

} // namespace

TEST(Thread, NumbersFollowConstructionOrder)
{
    TestThread a(UntilStopped), b(UntilStopped);
    EXPECT_EQ(b.GetNumber(), a.GetNumber() + 1);
}

// Start, then Join: the body sees the stop request and ends; Join waits for
// it without spinning (the joining thread uses almost no processor time
// while the body takes 60 ms to finish).
TEST(Thread, JoinRequestsStopAndWaitsWithoutSpinning)
{
    TestThread t([](TestThread& self) {
        UntilStopped(self);
        libcpp::Thread::Sleep(60);
    });
    t.Start();
    EXPECT_TRUE(t.IsRunning());
    EXPECT_FALSE(t.IsStopRequested());
    const double cpuBefore = ThreadCpuMs();
    t.Join();
    EXPECT_LT(ThreadCpuMs() - cpuBefore, 20.0);
    EXPECT_FALSE(t.IsRunning());
    EXPECT_TRUE(t.IsStopRequested());
    t.Join();  // a second join returns at once
}

// A body that ends by itself, normally or by an exception, clears the
// running flag; Join then reaps it without asking it to stop.
TEST(Thread, BodyEndingByItself)
{
    const struct {
        const char* name;
        std::function<void(TestThread&)> body;
    } cases[] = {
        {"returns", [](TestThread&) {}},
        {"throws std::runtime_error", [](TestThread&) { throw std::runtime_error("body failed"); }},
        {"throws LockFail", [](TestThread&) { throw libcpp::Lock::LockFail("Failed to lock mutex"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestThread t(c.body);
        t.Start();
        while (t.IsRunning())
            libcpp::Thread::Yield();
        t.Join();
        EXPECT_FALSE(t.IsStopRequested());
    }
}

// An object never started stays inert: Join returns, Kill does nothing,
// RequestStop only sets the flag.
TEST(Thread, NeverStartedThreadIsInert)
{
    TestThread t(UntilStopped);
    t.Kill();
    t.Join();
    EXPECT_FALSE(t.IsRunning());
    EXPECT_FALSE(t.IsStopRequested());
    t.RequestStop();
    EXPECT_TRUE(t.IsStopRequested());
    EXPECT_FALSE(t.IsRunning());
}

// Signal 9 cannot be delivered to one thread: Kill ends the whole process,
// so it is only ever tried in a child process.
TEST(ThreadDeathTest, KillEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TestThread t(UntilStopped);
            t.Start();
            t.Kill();
            libcpp::Thread::Sleep(5000);
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "");
}

// A thread whose body ends as soon as it sees the stop request, and whose
// stop request takes a while: by the time Kill sends its signal the body has
// long seen the request. The kill must still end the process, not find a
// thread that is on its way out and do nothing.
class SlowStopThread : public TestThread {
public:
    SlowStopThread() : TestThread(UntilStopped) {}
    void RequestStop() override
    {
        TestThread::RequestStop();
        libcpp::Thread::Sleep(100);
    }
};

TEST(ThreadDeathTest, KillIsNotLostWhenTheBodyEndsAtTheStopRequest)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SlowStopThread t;
            t.Start();
            t.Kill();
            libcpp::Thread::Sleep(1000);
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "");
}

// Every started thread counts as live until it is joined; one never started
// does not count.
TEST(Thread, LiveCountFollowsStartAndJoin)
{
    const int before = libcpp::Thread::LiveCount();
    TestThread idle(UntilStopped);
    EXPECT_EQ(libcpp::Thread::LiveCount(), before);
    {
        TestThread a(UntilStopped), b([](TestThread&) {});
        a.Start();
        b.Start();
        EXPECT_EQ(libcpp::Thread::LiveCount(), before + 2);
        while (b.IsRunning())
            libcpp::Thread::Yield();
        // Ended by itself but not reaped: still live.
        EXPECT_EQ(libcpp::Thread::LiveCount(), before + 2);
        b.Join();
        EXPECT_EQ(libcpp::Thread::LiveCount(), before + 1);
    }
    EXPECT_EQ(libcpp::Thread::LiveCount(), before);
}
