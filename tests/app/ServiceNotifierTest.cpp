// The notifier in this process, against a socket of the test: what it sends
// in which order, and what it never sends. The test that runs the whole
// gateway under a played service manager is in ServiceNotifyTest.cpp.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "NotifySocket.h"
#include "TempDir.h"
#include "app/ServiceNotifier.h"
#include "app/TickHold.h"

namespace {

using Gateway::App::ServiceNotifier;
using Gateway::App::TickHold;
using kavex::test::Message;
using kavex::test::NotifySocket;
using kavex::test::Only;
using kavex::test::ScopedEnvironment;
using std::chrono::milliseconds;

std::vector<std::string> Texts(const std::vector<Message>& messages)
{
    std::vector<std::string> texts;
    for (const Message& message : messages)
        texts.push_back(message.text);
    return texts;
}

class ServiceNotifierTest : public kavex::test::TempDirTest {
protected:
    NotifySocket manager{tmp.Path() + "/notify"};
};

// READY=1 once, with the status; a status only after it and only when it
// changes; STOPPING=1 once, and nothing of the kind after it.
TEST_F(ServiceNotifierTest, ReadyStatusAndStoppingInOrderAndOnce)
{
    ASSERT_TRUE(manager.Bound());
    ScopedEnvironment environment({{"NOTIFY_SOCKET", manager.Path()},
                                   {"WATCHDOG_USEC", std::nullopt},
                                   {"WATCHDOG_PID", std::nullopt}});
    {
        ServiceNotifier notifier;
        ASSERT_TRUE(notifier.Enabled());
        EXPECT_EQ(notifier.WatchdogInterval().count(), 0);
        notifier.Status("before ready");
        notifier.Ready("1 channel, 0 of 1 control centre connected");
        notifier.Ready("again");
        notifier.Status("1 channel, 0 of 1 control centre connected");
        notifier.Status("1 channel, 1 of 1 control centre connected");
        notifier.Status("1 channel, 1 of 1 control centre connected");
        notifier.Ticked();
        notifier.Stopping();
        notifier.Stopping();
        notifier.Status("1 channel, 0 of 1 control centre connected");
        notifier.Ready("late");
    }
    EXPECT_EQ(Texts(manager.ReceiveFor(milliseconds(200))),
              (std::vector<std::string>{"READY=1\nSTATUS=1 channel, 0 of 1 control centre connected",
                                        "STATUS=1 channel, 1 of 1 control centre connected", "STOPPING=1"}));
}

// WATCHDOG=1 only for a tick since the last one, never faster than half
// the interval, none after STOPPING=1.
TEST_F(ServiceNotifierTest, WatchdogOnlyForATickSinceTheLastMessage)
{
    ASSERT_TRUE(manager.Bound());
    ScopedEnvironment environment({{"NOTIFY_SOCKET", manager.Path()},
                                   {"WATCHDOG_USEC", "100000"},
                                   {"WATCHDOG_PID", std::to_string(getpid())}});
    ServiceNotifier notifier;
    EXPECT_EQ(notifier.WatchdogInterval(), std::chrono::microseconds(100000));
    EXPECT_TRUE(manager.ReceiveFor(milliseconds(200)).empty()) << "no tick, no message";

    // Ticks far more often than the interval: one message per half interval.
    const auto start = std::chrono::steady_clock::now();
    std::vector<Message> got;
    while (std::chrono::steady_clock::now() - start < milliseconds(500)) {
        notifier.Ticked();
        for (const Message& message : manager.ReceiveFor(milliseconds(2)))
            got.push_back(message);
    }
    const auto watchdog = Only(got, "WATCHDOG=1");
    EXPECT_EQ(watchdog.size(), got.size());
    EXPECT_GE(watchdog.size(), 4u);
    // 500 ms of ticks at one message per 50 ms: at most 11, one at each end
    // (the last read may end a little after the 500 ms on a busy machine).
    EXPECT_LE(watchdog.size(), 11u);
    for (std::size_t i = 1; i < watchdog.size(); ++i)
        EXPECT_GE(watchdog[i].at - watchdog[i - 1].at, milliseconds(45));

    // Ticks stop: what was already on its way when the loop above stopped
    // reading and the one for the last tick marked are reported, then
    // nothing, however late the sender runs on a busy machine (a sender
    // that fed without ticks would send some 30 in the 1.5 s).
    const std::vector<Message> settling = manager.ReceiveFor(milliseconds(1500));
    EXPECT_LE(Only(settling, "WATCHDOG=1").size(), 2u) << "no tick, no message";
    // A tick after STOPPING=1 is not reported.
    notifier.Stopping();
    notifier.Ticked();
    const auto stopping = manager.ReceiveUntil("STOPPING=1", milliseconds(30000));
    ASSERT_TRUE(stopping.has_value());
    std::vector<Message> rest = *stopping;
    for (const Message& message : manager.ReceiveFor(milliseconds(300)))
        rest.push_back(message);
    EXPECT_TRUE(Only(rest, "WATCHDOG=1").empty());
    EXPECT_EQ(rest.back().text, "STOPPING=1");
    EXPECT_EQ(Only(rest, "STOPPING=1").size(), 1u);
}

// Outside a service manager nothing is sent and no watchdog is read, even
// when the watchdog variables are there; a watchdog meant for another
// process is not this one's.
TEST_F(ServiceNotifierTest, NoManagerOrAnotherProcessesWatchdog)
{
    ASSERT_TRUE(manager.Bound());
    {
        ScopedEnvironment environment(
            {{"NOTIFY_SOCKET", std::nullopt}, {"WATCHDOG_USEC", "100000"}, {"WATCHDOG_PID", std::nullopt}});
        ServiceNotifier notifier;
        EXPECT_FALSE(notifier.Enabled());
        EXPECT_EQ(notifier.WatchdogInterval().count(), 0);
        notifier.Ready("x");
        notifier.Ticked();
        notifier.Stopping();
    }
    {
        ScopedEnvironment environment({{"NOTIFY_SOCKET", manager.Path()},
                                       {"WATCHDOG_USEC", "100000"},
                                       {"WATCHDOG_PID", std::to_string(getppid())}});
        ServiceNotifier notifier;
        EXPECT_TRUE(notifier.Enabled());
        EXPECT_EQ(notifier.WatchdogInterval().count(), 0);
        for (int i = 0; i < 100; ++i) {
            notifier.Ticked();
            std::this_thread::sleep_for(milliseconds(2));
        }
    }
    EXPECT_TRUE(manager.ReceiveFor(milliseconds(100)).empty());
}

// A name with a leading '@' is in the abstract namespace: no file, the '@'
// stands for the NUL byte the address starts with.
TEST_F(ServiceNotifierTest, AbstractSocketName)
{
    NotifySocket abstract("@kavex-notify-test-" + std::to_string(getpid()));
    ASSERT_TRUE(abstract.Bound());
    ScopedEnvironment environment({{"NOTIFY_SOCKET", abstract.Path()},
                                   {"WATCHDOG_USEC", std::nullopt},
                                   {"WATCHDOG_PID", std::nullopt}});
    {
        ServiceNotifier notifier;
        notifier.Ready("serving");
        notifier.Stopping();
    }
    EXPECT_EQ(Texts(abstract.ReceiveFor(milliseconds(200))),
              (std::vector<std::string>{"READY=1\nSTATUS=serving", "STOPPING=1"}));
}

// The manager watches this process only with a positive whole number of
// microseconds (all ones is its "infinity") and, when WATCHDOG_PID is set,
// only when it names this process.
TEST_F(ServiceNotifierTest, WatchdogIntervalFromTheEnvironment)
{
    const std::string self = std::to_string(getpid());
    const std::string parent = std::to_string(getppid());
    const struct {
        std::optional<std::string> usec, pid;
        long expected;
    } cases[] = {
        {"100000", std::nullopt, 100000},
        {"100000", self, 100000},
        {"3000000", self, 3000000},
        {"100000", parent, 0},
        {"100000", "", 0},
        {"100000", self + "x", 0},
        {"100000", "-" + self, 0},
        {std::nullopt, self, 0},
        {"", self, 0},
        {"0", self, 0},
        {"-100000", self, 0},
        {"100000us", self, 0},
        {"18446744073709551615", self, 0},
        {"99999999999999999999", self, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.usec.value_or("(unset)") + " / " + c.pid.value_or("(unset)"));
        ScopedEnvironment environment(
            {{"NOTIFY_SOCKET", manager.Path()}, {"WATCHDOG_USEC", c.usec}, {"WATCHDOG_PID", c.pid}});
        ServiceNotifier notifier;
        EXPECT_EQ(notifier.WatchdogInterval().count(), c.expected);
    }
}

// A message the manager's socket does not take is said on standard error
// with the reason, once however many follow.
TEST_F(ServiceNotifierTest, FailedSendSaidOnce)
{
    const struct {
        std::string socket, reason;
    } cases[] = {
        {tmp.Path() + "/absent", std::strerror(ENOENT)},
        {"relative/notify", std::strerror(EAFNOSUPPORT)},
        {"/" + std::string(200, 'x'), std::strerror(EINVAL)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.socket);
        ScopedEnvironment environment(
            {{"NOTIFY_SOCKET", c.socket}, {"WATCHDOG_USEC", std::nullopt}, {"WATCHDOG_PID", std::nullopt}});
        testing::internal::CaptureStderr();
        {
            ServiceNotifier notifier;
            notifier.Ready("serving");
            notifier.Status("still serving");
            notifier.Stopping();
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Failed to notify the service manager: " + c.reason + "\n");
    }
}

// The test seam: unarmed unless its variable holds a number of
// milliseconds; armed, the tick after the delay waits until released.
TEST(TickHold, ArmedOnlyByAWholeNumberOfMilliseconds)
{
    const struct {
        std::optional<std::string> value;
        std::optional<long> delayMs;
        bool invalid;
    } cases[] = {
        {std::nullopt, std::nullopt, false}, {"", std::nullopt, false},  {"250", 250, false},
        {"0", 0, false},                     {"-5", std::nullopt, true}, {"2s", std::nullopt, true},
        {"abc", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        ScopedEnvironment environment(TickHold::kVariable, c.value);
        TickHold hold;
        EXPECT_EQ(hold.Delay().has_value(), c.delayMs.has_value());
        if (c.delayMs && hold.Delay()) {
            EXPECT_EQ(hold.Delay()->count(), *c.delayMs);
        }
        EXPECT_EQ(hold.Invalid(), c.invalid);
        // Unarmed, or armed but not yet configured: a tick never waits.
        hold.Tick();
    }
}

TEST(TickHold, HoldsTheTickAfterTheDelayUntilReleased)
{
    ScopedEnvironment environment(TickHold::kVariable, "50");
    TickHold hold;
    hold.Configured();
    hold.Tick();  // within the delay
    std::this_thread::sleep_for(milliseconds(60));
    std::atomic<bool> through{false};
    std::thread tick([&] {
        hold.Tick();
        through = true;
    });
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(through.load());
    hold.Release();
    tick.join();
    EXPECT_TRUE(through.load());
    hold.Tick();  // released: never held again
}

} // namespace
