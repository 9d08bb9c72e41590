// The deadline our IEC 60870-5-103 master reports to the main tick, on a fake
// clock, against the test's protection device on a line the test carries by
// hand: no poll, answer timeout, removal, retry or interrogation bound comes
// later than under the old 2 ms tick, and the waits in between are quiet.
#include <algorithm>
#include <deque>
#include <functional>

#include <gtest/gtest.h>

#include "Commander103.h"
#include "Device103.h"
#include "FakeClock.h"
#include "LogCapture.h"
#include "Master103Start.h"
#include "ProtocolTestSupport.h"
#include "iec/CProtocolIec.h"
#include "iec/IecStack.h"
#include "iec/LayerOwnerProtocol.h"
#include "iec/StepDeadlinePasses.h"
#include "iec/link104/LinkLayerMakers.h"
#include "iec/master103/Iec103Registration.h"
#include "protocol/ProtocolFactory.h"
#include "setup/model/CSetupChannel.h"
#include "setup/model/CSetupGeneralConf.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/model/CSetupStatusDi.h"

namespace kavex::test::iec103 {
namespace {

using kavex::test::iec::ByteVector;
using kavex::test::iec::HandCarriedPort;
using kavex::test::iec::JudgePass;
using kavex::test::iec::PassTally;
using kavex::test::iec::StationState;
using kavex::test::iec::ActTrace;
using kavex::test::iec::FirstDifference;
using kavex::test::iec::RemovalRecord;

// Our 103 master on its line to the test's device. With skipQuiet a pass
// that begins with nothing due and nothing arrived runs no step, as the
// sleeping tick runs none.
class Relay103 {
public:
    explicit Relay103(bool skipQuiet) : skipQuiet(skipQuiet)
    {
        // Link address 5, common address 5 in one octet, polling timeout 500 ms;
        // removed after 3 timeouts for 5 s.
        setup.addSetup(std::make_unique<CSetupGeneralConf>(5, 1, 5, 2, false, false, 0, false, 500));
        setup.addSetup(std::make_unique<CSetupStatusDi>(core.objects.getDigitalInput(7)));
        auto links = std::make_unique<CSetupMasterObjects>();
        links->addDigitalInput(core.objects.getDigitalInput(1), 0x10A0, 0, "FUN 160 INF 16");
        links->addDigitalOutput(core.objects.getDigitalOutput(0), 0x11A0, 0, true, false, "breaker");
        setup.addSetup(std::move(links));
        ProtocolFactory::AddMasterLinksToIndexMaps(channel, setup);
        channel.AddPort(port);
        const SetupNode deviceNode = MasterDevice();
        protocol = std::make_unique<CProtocolIec>(&channel, &setup, deviceNode);
        protocol->SetSetupNode(deviceNode);
        protocol->Configure(deviceNode.GetChild("Protocol"));
        StartRelay(*protocol, core, channel, *port);
        RunHandlers();
        device.states[{0xA0, 0x10}] = 2;
        device.states[{0xA0, 0x11}] = 1;
    }
    void RunHandlers()
    {
        core.driver.io().restart();
        core.driver.io().poll();
    }

    // Passes of the old tick; the device answers what it got answerDelayMs
    // later. Returns the tally.
    PassTally Run(int passes, const std::function<void(int)>& before = nullptr)
    {
        PassTally tally;
        for (int i = 0; i < passes; ++i, ++pass) {
            if (before)
                before(i);
            const auto due = channel.NextStepIn();
            clock.AdvanceMs(2);
            now += 2;
            bool woken = wake;
            wake = false;
            while (!inFlight.empty() && inFlight.front().first <= now) {
                port->Bring(inFlight.front().second);
                inFlight.pop_front();
                woken = true;
            }
            if (skipQuiet && !woken && due > StepSchedule::kTickPeriod) {
                ++tally.passes;
                ++tally.quiet;
                continue;
            }
            const StationState was = StationState::Of(*protocol);
            const bool notTopical = Di(1).notTopical;
            channel.channelMain();
            RunHandlers();
            core.database->scanActiveEvents();
            const ByteVector written = port->TakeWritten();
            const StationState after = StationState::Of(*protocol);
            JudgePass(tally, "103 master", due, woken, was, after, !written.empty() || Di(1).notTopical != notTopical,
                      pass);
            trace.Record(pass, written, after);
            if (Di(1).notTopical != notTopical)
                trace.acts.push_back(std::to_string(pass) + " not topical " + std::to_string(!notTopical));
            if (!written.empty()) {
                const ByteVector answer = device.Take(written);
                if (!answer.empty())
                    inFlight.emplace_back(now + answerDelayMs, answer);
            }
        }
        return tally;
    }

    Database::SDigitalInput Di(uint32_t index)
    {
        Database::SDigitalInput v;
        core.database->getDigitalInputValue(index, v);
        return v;
    }
    int Sent(uint8_t ti) const
    {
        int n = 0;
        for (const auto& asdu : device.userData)
            n += !asdu.empty() && asdu[0] == ti ? 1 : 0;
        return n;
    }

    Layers103 layers;
    FakeClock clock{1425888426};
    FakeCore core;
    CSetupChannel channelSetup{3, 5, 10, false, -1, false};
    CChannel channel{&core, &channelSetup, SetupNode()};
    CSetupProtocol setup{CSetupProtocol::IEC103_MASTER, 1, true, 0};
    std::shared_ptr<HandCarriedPort> port = std::make_shared<HandCarriedPort>();
    std::unique_ptr<CProtocolIec> protocol;
    Device103 device;
    // Answers on their way, by the test's milliseconds they arrive at.
    std::deque<std::pair<long long, ByteVector>> inFlight;
    long long now = 0;
    long long answerDelayMs = 30;
    // A command or a refresh came from outside: the next pass was asked for.
    bool wake = false;
    bool skipQuiet;
    int pass = 0;
    ActTrace trace;
};

// Runs a scenario with a step in every pass, then again with the quiet
// passes' steps left out: the master acts in the same passes with the same
// octets.
void EveryPassAndQuietLeftOut(const std::function<void(Relay103&)>& scenario)
{
    ActTrace every;
    ActTrace skipping;
    {
        Relay103 relay(false);
        scenario(relay);
        every = relay.trace;
    }
    {
        Relay103 relay(true);
        scenario(relay);
        skipping = relay.trace;
    }
    EXPECT_FALSE(every.acts.empty());
    EXPECT_EQ(FirstDifference(every, skipping), "");
}

// A device that answers every frame 30 ms later: the master resets the link,
// interrogates, polls without pause and sends a command from the core; every
// request goes out in the step it is due in, and the waits for the answers
// are quiet.
TEST(StepDeadline103, AnsweringDeviceIsPolledAndCommandedOnTime)
{
    EveryPassAndQuietLeftOut([](Relay103& r) {
        const PassTally start = r.Run(2500);
        EXPECT_EQ(start.unannounced, 0);
        EXPECT_TRUE(r.device.resetSeen);
        EXPECT_EQ(r.Sent(7), 1) << "one interrogation at start-up";
        EXPECT_EQ(r.Di(1).value, 2);
        EXPECT_FALSE(r.Di(7).notTopical);
        EXPECT_EQ(r.Di(7).value, 1) << "the device counts as connected";
        EXPECT_GE(start.quiet, start.passes * 8 / 10) << start.quiet;

        // A command of another protocol: the database asks for the step.
        Commander commander(r.core);
        const PassTally commanded = r.Run(2500, [&](int pass) {
            if (pass == 100) {
                commander.protocol.AddDigitalOutputCommand(0, 2, false, false, true, 0);
                r.wake = true;
            }
        });
        EXPECT_EQ(commanded.unannounced, 0);
        EXPECT_EQ(r.Sent(20), 1) << "the general command reached the device";
        EXPECT_TRUE(commander.Responses(1));
        EXPECT_GE(commanded.quiet, commanded.passes * 8 / 10);
        EXPECT_EQ(r.protocol->getTimeoutsTotal(), 0u);
    });
}

// A device that never answers: each request times out after the polling
// timeout, the third timeout removes the device from polling, and 5 s later
// it is polled again; each of these steps is announced, and nearly every
// pass in between is quiet.
TEST(StepDeadline103, SilentDeviceTimesOutIsRemovedAndRetriedOnTime)
{
    EveryPassAndQuietLeftOut([](Relay103& r) {
        r.device.silent = true;
        const PassTally tally = r.Run(7500);  // 15 s
        EXPECT_EQ(tally.unannounced, 0);
        // Three timeouts, 5 s out of polling, one more, 5 s out, one more.
        EXPECT_EQ(r.protocol->getTimeoutsTotal(), 5u);
        EXPECT_GE(r.protocol->getRetriesTotal(), 2u) << "polled again after each remove time";
        EXPECT_TRUE(r.Di(7).value == 2) << "the device counts as lost";
        EXPECT_GE(tally.quiet, tally.passes * 98 / 100) << tally.quiet;
    });
}

// An interrogation the device confirms and never answers: its bound ends it
// (its objects go not topical) in the step it is due in.
TEST(StepDeadline103, InterrogationBoundEndsOnTime)
{
    EveryPassAndQuietLeftOut([](Relay103& r) {
        EXPECT_EQ(r.Run(1000).unannounced, 0);
        ASSERT_FALSE(r.Di(1).notTopical);
        LogCapture log;
        r.device.interrogationsIgnored = 1;
        r.protocol->RefreshAllValues();
        r.wake = true;
        const PassTally tally = r.Run(2000);
        EXPECT_EQ(tally.unannounced, 0);
        EXPECT_EQ(r.Sent(7), 2);
        EXPECT_TRUE(log.ContainsFragment("GI brought no answer within 1500 ms"));
        EXPECT_TRUE(r.Di(1).notTopical);
    });
}

// What `remove-count` and `remove-time` count on a 103 line, at the figures
// the plant keys give: each request (the link reset first) is sent once; one
// unanswered for the polling timeout (500 ms) is one failed exchange; three
// in a row (remove-count 3) remove the device at 1.5 s; remove-time (5 s)
// later one request tries it again, and its failure removes it again.
TEST(RemovalFigures103, RemoveCountRequestsEachTriedOnceThenRemoveTime)
{
    // Each exchange may end a few 2 ms passes after its time.
    const long long kSlack = 40;
    Relay103 r(false);
    r.device.silent = true;
    RemovalRecord record;
    r.Run(4000, [&](int) { record.Observe(*r.protocol, r.trace, r.now); });  // 8 s
    const std::vector<long long>& requestsAt = record.requestsAt;
    const std::vector<long long>& removedAt = record.removedAt;
    const std::vector<long long>& timeoutsAt = record.timeoutsAt;
    const std::vector<long long>& waitsAt = record.waitsAt;
    ASSERT_EQ(removedAt.size(), 1u);
    ASSERT_EQ(timeoutsAt.size(), 4u);
    ASSERT_EQ(waitsAt.size(), 2u);
    EXPECT_NEAR(removedAt[0], 1500, kSlack);
    ASSERT_EQ(requestsAt.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(requestsAt[i], static_cast<long long>(i) * 500, kSlack) << "request " << i;
        EXPECT_NEAR(timeoutsAt[i], static_cast<long long>(i + 1) * 500, kSlack) << "timeout " << i;
    }
    EXPECT_NEAR(waitsAt[0], removedAt[0], kSlack);
    EXPECT_NEAR(requestsAt[3], waitsAt[0] + 5000, kSlack);
    EXPECT_NEAR(timeoutsAt[3], waitsAt[0] + 5500, kSlack);
    EXPECT_NEAR(waitsAt[1], timeoutsAt[3], kSlack);
    EXPECT_EQ(r.protocol->getTimeoutsTotal(), 4u);
}

} // namespace
} // namespace kavex::test::iec103
