// When the main tick next has to step a channel: the channel's answer from
// its ports and its protocols' deadlines and polling states, checked on a
// fake clock against what the old 2 ms tick would have done; and the tick's
// sleeper, woken by what other threads report.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "FakeClock.h"
#include "MasterLine.h"
#include "ProtocolTestSupport.h"
#include "protocol/CChannel.h"
#include "protocol/StepSchedule.h"
#include "protocol/TransparentChannel.h"
#include "setup/model/CSetupChannel.h"

using namespace kavex::test;
using StepSchedule::kNever;
using StepSchedule::kNow;
using std::chrono::milliseconds;

namespace {

// A protocol that reports the deadline the test gives it.
class PlannedProtocol : public ScriptedProtocol {
public:
    using ScriptedProtocol::ScriptedProtocol;
    milliseconds NextDeadline() override { return deadline; }
    milliseconds deadline = kNever;
};

class ChannelDeadline : public ::testing::Test, protected MasterLine {
protected:
    std::shared_ptr<MemoryPort> Add(const std::string& name, bool open = true)
    {
        auto port = std::make_shared<MemoryPort>(name, open);
        channel.AddPort(port);
        return port;
    }

    // Steps the channel as the old tick did, every 2 ms of the fake clock,
    // until the protocol is called or the limit passes; answers the fake
    // milliseconds that passed.
    long long MsUntilCalled(ScriptedProtocol& protocol, long long limitMs)
    {
        const std::size_t calls = protocol.calls.size();
        long long elapsed = 0;
        while (protocol.calls.size() == calls && elapsed < limitMs) {
            clock.AdvanceMs(2);
            elapsed += 2;
            channel.channelMain();
        }
        return elapsed;
    }
};

} // namespace

// What the channel itself knows: no protocol, nothing due; its protocols'
// earliest deadline otherwise; due now while a port holds received bytes,
// and on a channel that serves several ports in turn.
TEST_F(ChannelDeadline, PortsAndProtocolsDecide)
{
    EXPECT_EQ(channel.NextStepIn(), kNever);
    auto port = Add("A");
    PlannedProtocol first(&channel, &protocolSetup);
    PlannedProtocol second(&channel, &protocolSetup);
    EXPECT_EQ(channel.NextStepIn(), kNever);
    first.deadline = milliseconds(700);
    second.deadline = milliseconds(300);
    EXPECT_EQ(channel.NextStepIn(), milliseconds(300));
    port->Receive({0x10});
    EXPECT_EQ(channel.NextStepIn(), kNow);
    channel.channelMain();
    EXPECT_EQ(channel.NextStepIn(), milliseconds(300));
    Add("B");
    EXPECT_EQ(channel.NextStepIn(), kNow);
}

// A protocol that keeps the default deadline is stepped on every tick, as
// before.
TEST_F(ChannelDeadline, DefaultIsEveryTick)
{
    Add("A");
    ScriptedProtocol protocol(&channel, &protocolSetup);
    EXPECT_EQ(protocol.NextDeadline(), kNow);
    EXPECT_EQ(channel.NextStepIn(), kNow);
}

// A master out of polling waits its remove time: the channel reports it,
// the old tick's steps before it do not poll, and the poll comes within a
// tick of the reported instant. The same for the back-off after a timeout
// on a closed port; on an open port the retry is due at once.
TEST_F(ChannelDeadline, PollingStateTimersAreReported)
{
    auto port = Add("A");
    PlannedProtocol protocol(&channel, &protocolSetup);
    core.Register(protocol);
    protocol.lastResult = -1;
    for (int i = 0; i < 6; ++i)
        channel.channelMain();
    ASSERT_TRUE(protocol.isRemovedFromPolling());
    ASSERT_EQ(protocol.getPollingState(), CProtocol::POLLING_WAIT_REMOVE_TIME);
    const milliseconds due = channel.NextStepIn();
    EXPECT_GT(due, milliseconds(19990));
    EXPECT_LE(due, milliseconds(20001));
    protocol.lastResult = 1;
    const long long elapsed = MsUntilCalled(protocol, 30000);
    EXPECT_GE(elapsed, due.count()) << "polled before the reported deadline";
    EXPECT_LE(elapsed, due.count() + 2) << "polled later than the tick would have";

    // Back-off after one timeout: the polling timeout (500 ms by default)
    // while the port is closed.
    ASSERT_EQ(protocol.getPollingState(), CProtocol::POLLING_ACTIVE);
    protocol.lastResult = -1;
    port->open = false;
    channel.channelMain();
    ASSERT_EQ(protocol.getPollingState(), CProtocol::POLLING_TIMEOUT_BACKOFF);
    const milliseconds backOff = channel.NextStepIn();
    EXPECT_GT(backOff, milliseconds(490));
    EXPECT_LE(backOff, milliseconds(501));
    const long long retried = MsUntilCalled(protocol, 2000);
    EXPECT_GE(retried, backOff.count());
    EXPECT_LE(retried, backOff.count() + 2);

    channel.channelMain();
    ASSERT_EQ(protocol.getPollingState(), CProtocol::POLLING_TIMEOUT_BACKOFF);
    port->open = true;
    EXPECT_EQ(channel.NextStepIn(), kNow);
}

// A transparent channel is due only while an open port holds bytes that
// a full receiver left there.
TEST(TransparentDeadline, DueOnlyWithBytesLeft)
{
    FakeCore core;
    TransparentChannel channel{&core, nullptr, SetupNode(XMLNode::parseString("<Channel comment=\"T\"/>", "Channel"))};
    auto a = std::make_shared<MemoryPort>("A");
    auto b = std::make_shared<MemoryPort>("B");
    channel.AddPort(a);
    channel.AddPort(b);
    EXPECT_EQ(channel.NextStepIn(), kNever);
    a->Receive({1, 2, 3});
    EXPECT_EQ(channel.NextStepIn(), kNow);
    channel.channelMain();
    EXPECT_EQ(b->Sent(), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(channel.NextStepIn(), kNever);
    // Bytes of a closed port are not copied: nothing to wait for.
    b->open = false;
    b->Receive({4});
    EXPECT_EQ(channel.NextStepIn(), kNever);
}

// The tick's sleeper: a report sooner than its wake-up ends the sleep, but
// never before the earliest allowed time; an interrupt ends it for good; a
// handler run through a channel's strand reports a step due.
TEST(TickSleeper, WokenByReportsInterruptedByStop)
{
    using Clock = StepSchedule::Clock;
    StepSchedule::Sleeper sleeper;

    sleeper.BeginPass();
    const auto start = Clock::now();
    std::thread reporter([] {
        std::this_thread::sleep_for(milliseconds(20));
        StepSchedule::DueNow();
    });
    EXPECT_TRUE(sleeper.SleepUntil(start + std::chrono::seconds(60), start));
    reporter.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30)) << "a report did not wake the sleeper";

    // Reported before the sleep: counted, but not before notBefore.
    sleeper.BeginPass();
    StepSchedule::DueNow();
    const auto again = Clock::now();
    EXPECT_TRUE(sleeper.SleepUntil(again + std::chrono::seconds(60), again + milliseconds(30)));
    EXPECT_GE(Clock::now() - again, milliseconds(30));
    EXPECT_LT(Clock::now() - again, std::chrono::seconds(30));

    // A report of nothing due (or of a far deadline) moves nothing and does
    // not overflow.
    sleeper.BeginPass();
    StepSchedule::DueIn(kNever);
    StepSchedule::DueIn(milliseconds(3600000));
    EXPECT_GT(sleeper.Reported(), Clock::now() + std::chrono::minutes(59));

    // A strand handler (a timer task, the port-opened handling) reports.
    FakeCore core;
    CChannel channel{&core, nullptr, SetupNode()};
    sleeper.BeginPass();
    bool ran = false;
    channel.getStrand().Post([&ran] { ran = true; });
    core.driver.io().restart();
    core.driver.io().poll();
    ASSERT_TRUE(ran);
    EXPECT_LE(sleeper.Reported(), Clock::now());

    std::thread stopper([&sleeper] {
        std::this_thread::sleep_for(milliseconds(20));
        sleeper.Interrupt();
    });
    sleeper.BeginPass();
    const auto third = Clock::now();
    EXPECT_FALSE(sleeper.SleepUntil(third + std::chrono::seconds(60), third));
    stopper.join();
    EXPECT_FALSE(sleeper.SleepUntil(Clock::now() + std::chrono::seconds(60), Clock::now()));
}
