// The deadline a controlled station reports to the main tick, on a fake
// clock: a station nobody is connected to needs no step until a centre
// connects, the connection asks for one at once, and a step inside a span
// the station called quiet does nothing the old 2 ms tick would have done.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "FakeClock.h"
#include "Station104.h"
#include "iec/CIecDataLayer.h"
#include "iec/CIecLinkLayer.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupSlaveObjects.h"
#include "port/buffer/Buffer.h"
#include "protocol/StepSchedule.h"

namespace kavex::test::iec {
namespace {

using StepSchedule::kNow;

// The wake-ups a stretch of the main tick asked for: how many, and the
// fake-clock milliseconds of the last.
struct AskedWakeUps {
    int count = 0;
    long long last = 0;
};

// Runs the main tick as the gateway runs it for spanMs of the fake clock,
// beginning with a pass at once: after each pass (pass runs it and answers
// when the next step is due) it sleeps until that step is due, at least a
// tick period and at most the heartbeat. Every sleep shorter than the
// heartbeat is a wake-up some part asked for.
template <class Pass>
AskedWakeUps RunTick(FakeClock& clock, long long spanMs, Pass pass)
{
    AskedWakeUps asked;
    StepSchedule::Duration due = kNow;
    for (long long elapsed = 0; elapsed < spanMs;) {
        const StepSchedule::Duration sleep =
            std::min(std::max(due, StepSchedule::kTickPeriod), StepSchedule::kHeartbeat);
        clock.AdvanceMs(sleep.count());
        elapsed += sleep.count();
        if (sleep < StepSchedule::kHeartbeat) {
            ++asked.count;
            asked.last = elapsed;
        }
        due = pass();
    }
    return asked;
}

// A 101 unbalanced controlled station on its own channel, configured and
// told the gateway is initialised, on port (none: a channel without a port,
// as the core makes one for a board line the setup does not describe).
struct ControlledStation101 {
    explicit ControlledStation101(std::shared_ptr<BridgePort> port)
    {
        if (port)
            channel.AddPort(port);
        setup.addSetup(std::make_unique<CSetupGeneralConf>(1, 2, 1, 3, true, false, 0, false, 500));
        setup.addSetup(std::make_unique<CSetupSlaveObjects>(&core.objects));
        setup.addSetup(std::make_unique<CSetupMasterObjects>());
        protocol.SetSetupNode(device);
        protocol.Configure(device.GetChild("Protocol"));
        protocol.setEventBufferId(core.database->registerNewEventBuffer());
        channel.sendGatewayInitializationToProtocols();
    }
    static bool Registered()
    {
        ::Iec::RegisterLinkLayers();
        Gateway::Iec::RegisterIec101DataLayer();
        return true;
    }

    RigCore core;
    bool registered = Registered();
    CChannel channel{&core, nullptr, SetupNode()};
    CSetupProtocol setup{CSetupProtocol::IEC101_UB_SLAVE, 1, false, 0};
    const SetupNode device{XMLNode::parseString(
        "<Device><Protocol><Type isMaster=\"0\"/><TimeSync isEnabled=\"0\"/></Protocol></Device>", "Device")};
    CProtocolIec protocol{&channel, &setup, device};
};

class StepDeadline104 : public ::testing::Test {
protected:
    StepDeadline104()
    {
        station.Start();
        station.Initialise();
    }

    // Runs passes of the old tick (every 2 ms of the fake clock) and answers
    // how many began with the channel reporting no step due within the
    // tick. A pass that does anything (writes, sends, counts a timeout)
    // must have been announced: due within the tick.
    int QuietPasses(int passes)
    {
        int quiet = 0;
        for (int i = 0; i < passes; ++i) {
            const auto due = station.channel.NextStepIn();
            Gateway::Port::Buffer* out = station.port->GetIoBuffer()->GetOut();
            const uint32_t written = out->Size();
            const std::size_t sent = station.port->sent.size();
            const uint64_t timeouts = station.protocol->getTimeoutsTotal();
            const bool removed = station.protocol->isRemovedFromPolling();
            clock.AdvanceMs(2);
            station.Pump();
            const bool acted = out->Size() != written || station.port->sent.size() != sent ||
                               station.protocol->getTimeoutsTotal() != timeouts ||
                               station.protocol->isRemovedFromPolling() != removed;
            if (acted) {
                EXPECT_LE(due, StepSchedule::kTickPeriod) << "unannounced step at pass " << i;
            }
            if (due > StepSchedule::kTickPeriod)
                ++quiet;
        }
        return quiet;
    }

    // A centre connected to the station: the accepted side handed to the
    // station as the socket manager does.
    bool ConnectCentre(Tcp& listener, Tcp& centre)
    {
        centre = Tcp::Connect(listener.port);
        if (!centre.Open())
            return false;
        Tcp accepted;
        for (int i = 0; i < 1000 && !accepted.Open(); ++i)
            accepted = listener.Accept();
        return station.Connected(std::move(accepted));
    }

    // The centre starts the data transfer; the station is stepped on the
    // old 2 ms tick until the centre has six octets (the confirmation) or
    // 4 s have passed. What the centre got; with mustBeDue, every step is
    // checked to have been announced as due.
    ByteVector StartDataTransfer(Tcp& centre, bool mustBeDue)
    {
        const ByteVector startdt = Bytes("68 04 07 00 00 00");
        EXPECT_EQ(::send(centre.fd, startdt.data(), startdt.size(), MSG_NOSIGNAL), 6);
        ByteVector got;
        for (int i = 0; i < 2000 && got.size() < 6; ++i) {
            if (mustBeDue) {
                EXPECT_EQ(station.channel.NextStepIn(), kNow) << "connected station not due";
            }
            clock.AdvanceMs(2);
            station.Pump();
            uint8_t block[64];
            const ssize_t n = ::recv(centre.fd, block, sizeof block, 0);
            if (n > 0)
                got.insert(got.end(), block, block + n);
        }
        return got;
    }

    FakeClock clock;
    Station104 station{false};
};

// Unconnected for 24 s of the old tick: after the first steps (the
// gateway-initialised message) only the link's idle supervision, every
// t3 (20 s), has anything to do, and it is announced.
TEST_F(StepDeadline104, UnconnectedStationIsQuiet)
{
    EXPECT_EQ(station.channel.NextStepIn(), kNow) << "the initialised message waits for a step";
    EXPECT_GE(QuietPasses(12000), 11500);
}

// A centre connects: the opened handler asks the sleeping tick for a step
// at once and the station stays due while connected; the centre's STARTDT
// is confirmed; once the centre has gone and a step saw it, nothing is due
// again.
TEST_F(StepDeadline104, ConnectionMakesTheStationDueUntilItEnds)
{
    QuietPasses(10);
    ASSERT_GT(station.channel.NextStepIn(), StepSchedule::kTickPeriod);

    StepSchedule::Sleeper tick;
    tick.BeginPass();
    Tcp listener = Tcp::Listen();
    Tcp centre;
    const auto before = StepSchedule::Clock::now();
    ASSERT_TRUE(ConnectCentre(listener, centre));
    EXPECT_LE(tick.Reported(), StepSchedule::Clock::now()) << "the connection reported no step due";
    EXPECT_GE(tick.Reported(), before);
    EXPECT_EQ(station.channel.NextStepIn(), kNow);

    const ByteVector got = StartDataTransfer(centre, true);
    ASSERT_GE(got.size(), 6u);
    EXPECT_EQ(Hex(ByteVector(got.begin(), got.begin() + 6)), "68 04 0B 00 00 00");

    // The centre leaves: the station notices and ends the connection within
    // a few steps, then is quiet. A lost centre counts as a timeout of the
    // controlled station, which is never removed from polling: its back-off
    // after the timeout asks for no step (it asked for one on every tick
    // until the polling timeout ran out, some 250 wake-ups a disconnect).
    centre.Close();
    EXPECT_GE(QuietPasses(1000), 990);
    EXPECT_FALSE(station.port->IsOpen());
    EXPECT_GT(station.channel.NextStepIn(), StepSchedule::kTickPeriod);
}

// The main tick as the gateway runs it, after a centre that had started
// the data transfer has left: after each pass it sleeps until the
// channel's next step is due (at least a tick period, at most the
// heartbeat), or less when a step was reported due during the pass. Every
// pass before the heartbeat is a wake-up the station asked for. The end
// takes one (the pass notices it, counts it and closes its side) and then
// none for the next 10 s (its idle supervision comes later): a station
// that asked for a step on every tick until its back-off ended would ask
// for some 250, one that asked for a step when the back-off ends (which
// changes nothing a centre or the core can see) one more, half a second
// later, and a handler of the end that marks the link bad after that pass
// and asked the tick to look again one more 2 ms after it, for a pass that
// did nothing.
TEST_F(StepDeadline104, ADisconnectAsksForAFewWakeUpsThenNone)
{
    QuietPasses(10);
    Tcp listener = Tcp::Listen();
    Tcp centre;
    ASSERT_TRUE(ConnectCentre(listener, centre));
    ASSERT_EQ(Hex(StartDataTransfer(centre, false)), "68 04 0B 00 00 00");

    centre.Close();
    StepSchedule::Sleeper tick;
    // The socket manager sees the end and asks for a step at once.
    const AskedWakeUps asked = RunTick(clock, 10000, [&] {
        // The socket manager sees the end before the pass and reports it
        // (which is what woke the tick).
        station.port->Pump();
        tick.BeginPass();
        station.Pump();
        StepSchedule::Duration due = station.channel.NextStepIn();
        if (tick.Reported() != StepSchedule::Clock::time_point::max())
            due = std::min(due, std::chrono::duration_cast<StepSchedule::Duration>(
                                    std::max(tick.Reported() - StepSchedule::Clock::now(),
                                             StepSchedule::Clock::duration::zero())));
        return due;
    });
    EXPECT_FALSE(station.port->IsOpen());
    EXPECT_EQ(asked.count, 1) << "wake-ups asked after the pass that saw the end, the last at " << asked.last
                              << " ms";
    EXPECT_LE(asked.last, 100) << "a wake-up asked for long after the end";
    EXPECT_GE(station.protocol->getTimeoutsTotal(), 1u) << "the end was not counted";
}

// A 101 unbalanced controlled station on a line nobody reaches (the board's
// spare serial line is a virtual port that never binds): it does nothing on
// its own but mark its link bad once its traffic deadline has passed, and
// that step is the one it announced; after it nothing is due, though the
// gateway-initialised message waits for a centre's request.
TEST(StepDeadline101, UnreachedUnbalancedStationWaitsOnlyForItsTrafficDeadline)
{
    FakeClock clock;
    auto port = std::make_shared<BridgePort>("10.0.0.1");
    ControlledStation101 station(port);
    RigCore& core = station.core;
    CChannel& channel = station.channel;
    CProtocolIec& protocol = station.protocol;

    CIecLinkLayer* link = static_cast<CIecDataLayer*>(protocol.getEngine())->GetLinkLayer();
    // As after a centre's last request: the link counts as good until its
    // traffic deadline (30 s after the start) has passed.
    link->CommunicationOk();
    int quiet = 0;
    int wentBad = -1;
    for (int pass = 0; pass < 30000; ++pass) {
        const auto due = channel.NextStepIn();
        const bool ok = link->IsCommunicationOk();
        const uint32_t written = port->GetIoBuffer()->GetOut()->Size();
        const uint64_t timeouts = protocol.getTimeoutsTotal();
        clock.AdvanceMs(2);
        channel.channelMain();
        core.RunReady();
        const bool acted = link->IsCommunicationOk() != ok || port->GetIoBuffer()->GetOut()->Size() != written ||
                           protocol.getTimeoutsTotal() != timeouts;
        if (acted) {
            EXPECT_LE(due, StepSchedule::kTickPeriod) << "unannounced step at pass " << pass;
        }
        if (ok && !link->IsCommunicationOk())
            wentBad = pass;
        if (due > StepSchedule::kTickPeriod)
            ++quiet;
    }
    EXPECT_GT(wentBad, 0) << "the traffic deadline never passed";
    EXPECT_GE(quiet, 29990);
    EXPECT_EQ(channel.NextStepIn(), StepSchedule::kNever);
}

// The board's USB line when the setup does not describe its device: the core
// makes its channel and 101 controlled station without a port. Nothing can
// reach it, so the main tick, run as the gateway runs it, is asked for no
// wake-up in a minute beyond the first steps: a station that counted its
// missing port as a port to serve asked for a step on every tick, some 500
// wake-ups a second of a gateway with nothing connected.
TEST(StepDeadline101, StationWithoutAPortAsksForNoWakeUps)
{
    FakeClock clock;
    ControlledStation101 station(nullptr);
    ASSERT_EQ(station.channel.getPortCount(), 0u);
    const AskedWakeUps asked = RunTick(clock, 60000, [&] {
        station.channel.channelMain();
        station.core.RunReady();
        return station.channel.NextStepIn();
    });
    EXPECT_LE(asked.count, 10) << "last asked at " << asked.last << " ms";
    EXPECT_EQ(station.protocol.getTimeoutsTotal(), 0u);
}

} // namespace
} // namespace kavex::test::iec
