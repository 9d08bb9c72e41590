// The byte-level channel's polling step: bytes from the port to the protocol
// and back, the port and protocol rotation, and which results count as
// timeouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "FakeClock.h"
#include "HeldLoop.h"
#include "LogCapture.h"
#include "Wait.h"
#include "ProtocolTestSupport.h"
#include "protocol/CChannel.h"
#include "protocol/ChannelStepper.h"
#include "setup/model/CSetupChannel.h"

using namespace kavex::test;

namespace {

class ChannelStep : public ::testing::Test {
protected:
    FakeClock clock;
    FakeCore core;
    CChannel channel{&core, nullptr, SetupNode()};

    std::shared_ptr<MemoryPort> AddPort(const std::string& name, bool open = true)
    {
        auto port = std::make_shared<MemoryPort>(name, open);
        channel.AddPort(port);
        return port;
    }
};

std::vector<uint8_t> Pattern(std::size_t n, std::size_t start = 0)
{
    std::vector<uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>((start + i) * 7);
    return bytes;
}

} // namespace

// 450 waiting bytes reach the protocol as 300 and then 150; the reply goes to
// the port after every call.
TEST_F(ChannelStep, MovesAtMost300BytesPerStepAndWritesTheReply)
{
    auto port = AddPort("A");
    ScriptedProtocol protocol(&channel, nullptr);
    protocol.reply = {0x10, 0x20, 0x30};
    port->Receive(Pattern(450));

    channel.channelMain();
    EXPECT_EQ(port->Waiting(), 150u);
    EXPECT_EQ(port->Sent(), protocol.reply);
    channel.channelMain();

    ASSERT_EQ(protocol.calls.size(), 2u);
    EXPECT_EQ(protocol.calls[0].rx, Pattern(300));
    EXPECT_EQ(protocol.calls[1].rx, Pattern(150, 300));
    EXPECT_EQ(protocol.calls[0].txCapacity, 300u);
    EXPECT_TRUE(protocol.calls[0].portOpen);
    EXPECT_EQ(port->Waiting(), 0u);
}

// Nothing happens on a channel without protocol, not even the port move.
TEST_F(ChannelStep, NoProtocolDoesNothing)
{
    AddPort("A");
    AddPort("B");
    channel.channelMain();
    EXPECT_EQ(channel.getCurrentPortIndex(), 0u);
}

// Without a port the protocol still runs, with nothing received and the port
// closed; its timeouts are not counted and nothing is written.
TEST_F(ChannelStep, NoPortRunsTheProtocolWithoutBytes)
{
    ScriptedProtocol protocol(&channel, nullptr);
    protocol.lastResult = -1;
    channel.channelMain();
    channel.channelMain();
    ASSERT_EQ(protocol.calls.size(), 2u);
    EXPECT_TRUE(protocol.calls[1].rx.empty());
    EXPECT_EQ(protocol.calls[1].portIndex, 0u);
    EXPECT_FALSE(protocol.calls[1].portOpen);
    EXPECT_EQ(protocol.getTimeoutCounter(), 0u);
    EXPECT_EQ(channel.getCurrentPortIndex(), 0u);
}

// Two ports: the port moves on every step that does not complete an
// exchange; timeouts are not counted; a completed exchange keeps the port.
TEST_F(ChannelStep, TwoPortsRotateAndNeverCountTimeouts)
{
    AddPort("A");
    AddPort("B");
    ScriptedProtocol protocol(&channel, nullptr);
    protocol.results = {0, -1, 0, 1, 0};
    for (int i = 0; i < 5; ++i)
        channel.channelMain();
    std::vector<uint32_t> ports;
    for (const auto& call : protocol.calls)
        ports.push_back(call.portIndex);
    EXPECT_EQ(ports, (std::vector<uint32_t>{0, 1, 0, 1, 1}));
    EXPECT_EQ(protocol.getTimeoutCounter(), 0u);
}

// One port: a timeout is counted and the next protocol becomes current; the
// port index stays 0.
TEST_F(ChannelStep, OnePortCountsTimeoutAndMovesToTheNextProtocol)
{
    AddPort("A");
    ScriptedProtocol first(&channel, nullptr);
    ScriptedProtocol second(&channel, nullptr);
    first.lastResult = -1;
    channel.channelMain();
    EXPECT_EQ(first.getTimeoutCounter(), 1u);
    EXPECT_EQ(channel.getCurrentProtocol(), &second);
    EXPECT_EQ(channel.getCurrentPortIndex(), 0u);
    channel.channelMain();
    EXPECT_EQ(second.calls.size(), 1u);
}

// Other threads look at a channel's port while its step moves round the
// ports (the service status counts connected centres, a protocol asks for
// its port): what they read is always one of the channel's ports. The step
// once moved past the last port and then back to the first, so a look in
// between read beyond the port list (seen as an overflow in a sanitizer
// build of a pair under load). The window is a few instructions wide: the
// stray look is rare here, but ThreadSanitizer (scripts/test --tsan) reports
// the unguarded move on every run.
TEST_F(ChannelStep, ALookAtThePortFromAnotherThreadWhileTheStepRotatesFindsAPort)
{
    for (const int ports : {1, 2}) {
        SCOPED_TRACE(std::to_string(ports) + " port(s)");
        CChannel rotating{&core, nullptr, SetupNode()};
        std::vector<std::shared_ptr<MemoryPort>> added;
        for (int i = 0; i < ports; ++i) {
            added.push_back(std::make_shared<MemoryPort>("P" + std::to_string(i), true));
            rotating.AddPort(added.back());
        }
        ScriptedProtocol protocol(&rotating, nullptr);
        protocol.lastResult = 0;  // the step completes nothing: the ports move on
        std::atomic<bool> stop{false};
        std::thread stepper([&] {
            for (int i = 0; i < 20000; ++i) {
                rotating.channelMain();
                if (protocol.calls.size() > 64)
                    protocol.calls.clear();
            }
            stop = true;
        });
        uint64_t looks = 0, strays = 0;
        while (!stop) {
            Gateway::Port::Port* port = rotating.FindPort();
            const uint32_t index = rotating.getCurrentPortIndex();
            ++looks;
            if (index >= static_cast<uint32_t>(ports) ||
                std::none_of(added.begin(), added.end(), [&](const auto& p) { return p.get() == port; }))
                ++strays;
        }
        stepper.join();
        EXPECT_GT(looks, 0u);
        EXPECT_EQ(strays, 0u);
    }
}

// On a one-port channel a step that completes nothing (0) is no timeout:
// the counter stays, the protocol stays current and keeps its turn.
TEST_F(ChannelStep, OnePortStepThatCompletesNothingIsNoTimeout)
{
    AddPort("A");
    ScriptedProtocol first(&channel, nullptr);
    ScriptedProtocol second(&channel, nullptr);
    first.lastResult = 0;
    for (int i = 0; i < 3; ++i)
        channel.channelMain();
    EXPECT_EQ(first.getTimeoutCounter(), 0u);
    EXPECT_EQ(first.calls.size(), 3u);
    EXPECT_TRUE(second.calls.empty());
    EXPECT_EQ(channel.getCurrentProtocol(), &first);
}

// Protocols waiting out their remove time are each passed once per step;
// the step ends with the protocol it started with.
TEST_F(ChannelStep, WaitingProtocolsArePassedOncePerStep)
{
    AddPort("A");
    ScriptedProtocol first(&channel, nullptr);
    ScriptedProtocol second(&channel, nullptr);
    first.RemoveFromPolling();
    second.RemoveFromPolling();
    channel.channelMain();  // removed -> waiting, both passed
    channel.channelMain();
    EXPECT_TRUE(first.calls.empty());
    EXPECT_TRUE(second.calls.empty());
    EXPECT_EQ(channel.getCurrentProtocol(), &first);
}

// After a timeout on a closed port the protocol stays current in back-off
// and is not polled until the polling timeout has passed.
TEST_F(ChannelStep, BackOffKeepsTheProtocolCurrentWithoutPolling)
{
    AddPort("A", false);
    ScriptedProtocol protocol(&channel, nullptr);
    protocol.lastResult = -1;
    channel.channelMain();
    channel.channelMain();
    EXPECT_EQ(protocol.calls.size(), 1u);
    EXPECT_EQ(protocol.getPollingState(), CProtocol::POLLING_TIMEOUT_BACKOFF);
    EXPECT_TRUE(protocol.hasPortRetryTime());
    clock.AdvanceMs(1000);
    channel.channelMain();
    EXPECT_EQ(protocol.calls.size(), 2u);
}

// Adding a protocol makes the first protocol current again.
TEST_F(ChannelStep, AddingAProtocolResetsTheCurrentProtocol)
{
    AddPort("A");
    ScriptedProtocol first(&channel, nullptr);
    ScriptedProtocol second(&channel, nullptr);
    first.lastResult = 1;
    channel.channelMain();
    EXPECT_EQ(channel.getCurrentProtocol(), &second);
    ScriptedProtocol third(&channel, nullptr);
    EXPECT_EQ(channel.getCurrentProtocol(), &first);
}

// A protocol that goes away leaves the channel's list.
TEST_F(ChannelStep, ADestroyedProtocolLeavesTheChannel)
{
    ScriptedProtocol first(&channel, nullptr);
    {
        ScriptedProtocol second(&channel, nullptr);
        EXPECT_EQ(channel.getProtocolCount(), 2u);
    }
    EXPECT_EQ(channel.getProtocolCount(), 1u);
    channel.channelMain();
    EXPECT_EQ(first.calls.size(), 1u);
}

// The channel is initialised when every protocol is, or once the
// initialisation timeout has passed ("Channel initialization timeout!").
TEST_F(ChannelStep, InitialisationWaitsForProtocolsOrTheTimeout)
{
    CSetupChannel setup(3, 20, 10, false, -1, false);
    CChannel timed(&core, &setup, SetupNode());
    ScriptedProtocol protocol(&timed, nullptr);
    EXPECT_FALSE(timed.isChannelInitialized());
    LogCapture log("ProtocolTest");
    clock.AdvanceMs(10001);
    EXPECT_TRUE(timed.isChannelInitialized());
    EXPECT_TRUE(log.Contains("Channel initialization timeout!"));
    CChannel empty(&core, nullptr, SetupNode());
    EXPECT_TRUE(empty.isChannelInitialized());
}

// The logger name: "logger" wins over "comment", which wins over the
// setup's comment; with none of them "comment-not-set".
TEST_F(ChannelStep, LoggerName)
{
    CSetupChannel setup(3, 20, 10, false, -1, false);
    setup.setComment("setup comment");
    const struct {
        const char* xml;
        CSetupChannel* setup;
        const char* name;
        const char* comment;
    } cases[] = {
        {"<Channel logger=\"L\" comment=\"C\"/>", &setup, "L", "C"},
        {"<Channel comment=\"C\"/>", &setup, "C", "C"},
        {"<Channel/>", &setup, "setup comment", ""},
        {"<Channel/>", nullptr, "comment-not-set", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        CChannel named(&core, c.setup, SetupNode(XMLNode::parseString(c.xml, "Channel")));
        EXPECT_EQ(named.getLoggerName(), c.name);
        EXPECT_EQ(named.getComment(), c.comment);
    }
}

// On a channel that steps on receive, a step that took bytes is followed at
// once by another: a protocol that takes an answer in one step and sends its
// next request in the next (a Modbus master without delay) is not held to the
// main tick. A step that took nothing queues none.
TEST_F(ChannelStep, AStepOnReceiveThatTookBytesRunsAnotherStep)
{
    auto port = AddPort("A");
    ScriptedProtocol protocol(&channel, nullptr);
    channel.EnableStepOnReceive();
    port->Receive({0x01, 0x02});
    port->NotifyDataReceived();
    core.driver.io().restart();
    core.driver.io().poll();
    ASSERT_EQ(protocol.calls.size(), 2u);
    EXPECT_EQ(protocol.calls[0].rx, (std::vector<uint8_t>{0x01, 0x02}));
    EXPECT_TRUE(protocol.calls[1].rx.empty());

    channel.RequestStep();
    core.driver.io().restart();
    core.driver.io().poll();
    EXPECT_EQ(protocol.calls.size(), 3u) << "a step that took nothing is not repeated";
    channel.DisableStepOnReceive();
}

// The same holds for a step the main tick runs: when it takes the bytes
// before the stepper does, the step after it still follows at once.
TEST_F(ChannelStep, ATickStepThatTookBytesRunsAnotherStep)
{
    auto port = AddPort("A");
    ScriptedProtocol protocol(&channel, nullptr);
    channel.EnableStepOnReceive();
    port->Receive({0x01, 0x02});
    channel.Step();
    core.driver.io().restart();
    core.driver.io().poll();
    ASSERT_EQ(protocol.calls.size(), 2u) << "no step followed the tick's";
    EXPECT_EQ(protocol.calls[0].rx, (std::vector<uint8_t>{0x01, 0x02}));
    EXPECT_TRUE(protocol.calls[1].rx.empty());

    channel.Step();
    core.driver.io().restart();
    core.driver.io().poll();
    EXPECT_EQ(protocol.calls.size(), 3u) << "a step that took nothing is not repeated";
    channel.DisableStepOnReceive();
}

// The core's step tells each port that is held back for want of room, and
// only those, after every step, so its connection is read again at once.
TEST_F(ChannelStep, StepTellsThePortsThatAreHeldBack)
{
    auto a = AddPort("A");
    auto b = AddPort("B");
    int takenA = 0, takenB = 0;
    auto connectionA = a->dataTaken.connect([&] { ++takenA; });
    auto connectionB = b->dataTaken.connect([&] { ++takenB; });
    ScriptedProtocol protocol(&channel, nullptr);
    channel.Step();
    EXPECT_EQ(takenA + takenB, 0) << "nobody is held back";
    b->SetReceiveHeldBack(true);
    channel.Step();
    EXPECT_EQ(takenA, 0);
    EXPECT_EQ(takenB, 1);
    b->SetReceiveHeldBack(false);
    channel.Step();
    EXPECT_EQ(takenB, 1);
    connectionA.disconnect();
    connectionB.disconnect();
}

// With the channel stepper running, a channel whose port received bytes is
// stepped on the stepper's thread, not through the strand; a channel that
// goes is forgotten by the stepper first.
TEST_F(ChannelStep, TheStepperThreadStepsAChannelWhosePortReceived)
{
    auto port = AddPort("A");
    ScriptedProtocol protocol(&channel, nullptr);
    channel.EnableStepOnReceive();
    ChannelStepper::Start();
    port->Receive({0x01, 0x02, 0x03});
    port->NotifyDataReceived();
    EXPECT_TRUE(WaitUntil([&] { return port->Waiting() == 0; }));
    ChannelStepper::Stop();
    ASSERT_FALSE(protocol.calls.empty());
    EXPECT_EQ(protocol.calls[0].rx, (std::vector<uint8_t>{0x01, 0x02, 0x03}));
    // Only this thread runs the strand, and it has not yet: the bytes were
    // stepped by the stepper. The step that took them asks for one more; when
    // that request meets the stepper stopping, it falls back to the strand.
    core.driver.io().restart();
    EXPECT_LE(core.driver.io().poll(), 1u) << "at most the follow-up step went through the strand";
    channel.DisableStepOnReceive();

    // Stopped again: the strand steps.
    port->Receive({0x04});
    channel.EnableStepOnReceive();
    port->NotifyDataReceived();
    core.driver.io().restart();
    core.driver.io().poll();
    EXPECT_EQ(protocol.calls.back().rx.empty() ? protocol.calls[protocol.calls.size() - 2].rx : protocol.calls.back().rx,
              (std::vector<uint8_t>{0x04}));
    channel.DisableStepOnReceive();
}

// A step the stepper still had queued when it stopped is not lost with it:
// the channel's next request for a step goes through the strand. Here the
// stepper is held in another channel's step (its lock held by the test)
// while this channel's step waits behind it, and stops meanwhile.
TEST_F(ChannelStep, AStepQueuedWhenTheStepperStopsLeavesTheChannelSteppable)
{
    auto port = AddPort("A");
    ScriptedProtocol protocol(&channel, nullptr);
    CChannel busy{&core, nullptr, SetupNode()};
    auto busyPort = std::make_shared<MemoryPort>("B", true);
    busy.AddPort(busyPort);
    ScriptedProtocol busyProtocol(&busy, nullptr);
    channel.EnableStepOnReceive();
    busy.EnableStepOnReceive();
    ChannelStepper::Start();
    std::thread stopper;
    {
        std::unique_lock<std::recursive_mutex> holding(busy.getMutex());
        busyPort->Receive({0x09});
        busyPort->NotifyDataReceived();
        port->Receive({0x01});
        port->NotifyDataReceived();
        stopper = std::thread([] { ChannelStepper::Stop(); });
        ASSERT_TRUE(WaitUntil([] { return !ChannelStepper::IsRunning(); }));
    }
    stopper.join();
    core.driver.io().restart();
    core.driver.io().poll();
    const std::size_t before = protocol.calls.size();

    port->Receive({0x02});
    port->NotifyDataReceived();
    core.driver.io().restart();
    core.driver.io().poll();
    ASSERT_GT(protocol.calls.size(), before) << "the channel's step was lost with the stopped stepper";
    bool tookIt = false;
    for (std::size_t i = before; i < protocol.calls.size(); ++i)
        tookIt = tookIt || protocol.calls[i].rx == std::vector<uint8_t>{0x01, 0x02};
    EXPECT_TRUE(tookIt);
    channel.DisableStepOnReceive();
    busy.DisableStepOnReceive();
}

// The socket thread runs the step its own pass asked for itself, once the
// pass has ended, instead of waking the stepper for it: the bytes are taken
// on that thread, before RunDeferred returns.
TEST_F(ChannelStep, TheSocketThreadStepsWhatItsPassAskedFor)
{
    struct Recording : ScriptedProtocol {
        using ScriptedProtocol::ScriptedProtocol;
        int ProcessDataEx(const uint8_t* rx, uint32_t rxLength, uint8_t* tx, uint32_t& txLength, uint32_t txCapacity,
                          uint32_t portIndex, bool portOpen) override
        {
            if (rxLength > 0)
                takenOn = std::this_thread::get_id();
            ++steps;
            return ScriptedProtocol::ProcessDataEx(rx, rxLength, tx, txLength, txCapacity, portIndex, portOpen);
        }
        std::thread::id takenOn;
        std::atomic<int> steps{0};
    };
    auto port = AddPort("A");
    Recording protocol(&channel, nullptr);
    channel.EnableStepOnReceive();
    ChannelStepper::Start();
    // The stepper thread runs one step first and is back waiting for work:
    // a stepper that only starts once the socket thread's pass has queued
    // its step would take that step itself.
    channel.RequestStep();
    ASSERT_TRUE(WaitUntil([&] { return protocol.steps.load() > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::thread::id socketThread;
    uint32_t waitingAfter = 1;
    std::thread socket([&] {
        socketThread = std::this_thread::get_id();
        ChannelStepper::BeginDeferring();
        port->Receive({0x01, 0x02});
        port->NotifyDataReceived();
        ChannelStepper::RunDeferred();
        waitingAfter = port->Waiting();
    });
    socket.join();
    EXPECT_TRUE(WaitUntil([&] { return port->Waiting() == 0; }));
    ChannelStepper::Stop();
    channel.DisableStepOnReceive();
    EXPECT_EQ(waitingAfter, 0u);
    EXPECT_EQ(protocol.takenOn, socketThread);
}

// The stepper's steps feed the service manager's watchdog: waiting for a
// step is no stall, a step held is.
TEST_F(ChannelStep, AHeldStepOfTheStepperStopsTheWatchdogFeeding)
{
    auto port = AddPort("A");
    ScriptedProtocol protocol(&channel, nullptr);
    channel.EnableStepOnReceive();
    ChannelStepper::Start();
    ExpectAHeldLoopStopsTheFeeding("channel-stepper", [&] {
        port->Receive({0x01});
        port->NotifyDataReceived();
    });
    EXPECT_TRUE(WaitUntil([&] { return port->Waiting() == 0; }));
    ChannelStepper::Stop();
    channel.DisableStepOnReceive();
}
