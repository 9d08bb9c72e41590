// The deadline our IEC 60870-5-101 stations report to the main tick, on a
// fake clock: two whole stations of ours (adapter, FT1.2 link layer,
// application layer, channel, database) on a serial line the test carries by
// hand with a delay each way, or one station on a line nobody answers. No
// poll, answer timeout, repetition, link test, removal, retry or reply comes
// later than under the old 2 ms tick, and the waits in between are quiet.
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "FakeClock.h"
#include "LogCapture.h"
#include "iec/LayerOwnerProtocol.h"
#include "iec/StepDeadlinePasses.h"
#include "iec/serial101/SerialLine.h"
#include "iec/serial101/SerialStation.h"

namespace kavex::test::iec {
namespace {

// One station of ours on its end of the line.
class LineEnd {
public:
    // removeTimeS: how long a controlling station leaves its station out of
    // polling after its last timeout.
    LineEnd(CSetupProtocol::EProtocol type, bool master, const SerialLink& link = SerialLink(),
            uint32_t removeTimeS = 20)
        : channelSetup(link.removeCount, removeTimeS, 60, false, -1, false), setup(type, 1, master, 0)
    {
        ::Iec::RegisterLinkLayers();
        Gateway::Iec::RegisterIec101DataLayer();
        setup.addSetup(std::make_unique<CSetupGeneralConf>(link.address, 2, 1, 3, master, false,
                                                           link.communicationDelayMs, false, link.pollingTimeoutMs));
        slaveObjects = setup.addSetup(std::make_unique<CSetupSlaveObjects>(&core.objects));
        masterObjects = setup.addSetup(std::make_unique<CSetupMasterObjects>());
        channel.AddPort(port);
        const std::string text = std::string("<Device><Protocol><Type isMaster=\"") + (master ? "1" : "0") +
                                 "\"/><TimeSync isEnabled=\"0\"/><Address><LinkAddress>" +
                                 std::to_string(link.address) +
                                 "</LinkAddress><LinkAddressLength>1</LinkAddressLength>"
                                 "<CauseOfTransmissionLength>2</CauseOfTransmissionLength></Address></Protocol>"
                                 "</Device>";
        deviceNode = SetupNode(XMLNode::parseString(text.c_str(), "Device"));
    }
    ~LineEnd() { protocol.reset(); }

    // portOpen false: the line is not open yet (the port thread opens it
    // later).
    void Start(bool portOpen = true)
    {
        ProtocolFactory::AddMasterLinksToIndexMaps(channel, setup);
        protocol = std::make_unique<CProtocolIec>(&channel, &setup, deviceNode);
        protocol->SetSetupNode(deviceNode);
        protocol->Configure(deviceNode.GetChild("Protocol"));
        protocol->setId("station");
        protocol->setEventBufferId(core.database->registerNewEventBuffer());
        core.protocols.push_back(protocol.get());
        channel.sendGatewayInitializationToProtocols();
        port->open = portOpen;
        if (portOpen)
            port->PortIsOpen();
        RunHandlers();
    }
    void RunHandlers()
    {
        core.RunReady();
    }
    // One pass of the old tick for this end: judged against the deadline its
    // channel reported before the pass. With skipQuiet a pass with nothing
    // due and nothing arrived runs no step, as the sleeping tick runs none.
    ByteVector Pass(std::chrono::milliseconds due, bool woken, int pass, const char* who)
    {
        if (skipQuiet && !woken && due > StepSchedule::kTickPeriod) {
            ++tally.passes;
            ++tally.quiet;
            return ByteVector();
        }
        const StationState was = StationState::Of(*protocol);
        channel.channelMain();
        RunHandlers();
        core.database->scanActiveEvents();
        ByteVector written = port->TakeWritten();
        const StationState after = StationState::Of(*protocol);
        JudgePass(tally, who, due, woken, was, after, !written.empty(), pass);
        trace.Record(pass, written, after);
        return written;
    }

    SerialCore core;
    CSetupChannel channelSetup;
    std::shared_ptr<HandCarriedPort> port = std::make_shared<HandCarriedPort>();
    CChannel channel{&core, &channelSetup, SetupNode()};
    CSetupProtocol setup;
    CSetupSlaveObjects* slaveObjects = nullptr;
    CSetupMasterObjects* masterObjects = nullptr;
    SetupNode deviceNode;
    std::unique_ptr<CProtocolIec> protocol;
    PassTally tally;
    ActTrace trace;
    bool skipQuiet = false;
    // Something from outside (an event, a command) asked for a step.
    bool wake = false;
};

// An input of the station changes, with an event time tagged by the fake
// clock (so that two runs send the same octets).
void SetDi(LineEnd& end, uint32_t index, bool on)
{
    Database::SDigitalInput value;
    value.value = on ? 2 : 1;
    value.single = true;
    const timeval now = Gateway::System::Now();
    value.time = boost::posix_time::from_time_t(now.tv_sec) + boost::posix_time::microseconds(now.tv_usec);
    end.core.database->addDigitalInput(index, value, true, end.protocol->getEventLogger());
}

// A centre that polls one digital input (address 100) of the station, both
// started, each stepped in every pass or only when due.
void StartWithOneInput(LineEnd& centre, LineEnd& station, bool skipQuiet)
{
    centre.masterObjects->addDigitalInput(centre.core.objects.getDigitalInput(0), 100, 0, "");
    station.slaveObjects->addDigitalInput(station.core.objects.getDigitalInput(0), 100, 1);
    centre.Start();
    station.Start();
    centre.skipQuiet = station.skipQuiet = skipQuiet;
}

// Octets on their way along the line, by the millisecond they arrive.
using InFlight = std::deque<std::pair<long long, ByteVector>>;

class Line {
public:
    Line(LineEnd& a, LineEnd* b) : m_a(a), m_b(b) {}

    // Passes of the old tick for both ends; octets take delayMs each way,
    // and reach nobody while the far end is absent or cut off.
    void Run(int passes, const std::function<void(int)>& before = nullptr)
    {
        for (int i = 0; i < passes; ++i, ++m_pass) {
            if (before)
                before(i);
            const auto dueA = m_a.channel.NextStepIn();
            const auto dueB = m_b ? m_b->channel.NextStepIn() : StepSchedule::kNever;
            clock.AdvanceMs(2);
            now += 2;
            const bool wokenA = Arrive(toA, m_a) || std::exchange(m_a.wake, false);
            const ByteVector fromA = m_a.Pass(dueA, wokenA, m_pass, "station A");
            if (m_b != nullptr) {
                const bool wokenB = Arrive(toB, *m_b) || std::exchange(m_b->wake, false);
                const ByteVector fromB = m_b->Pass(dueB, wokenB, m_pass, "station B");
                if (!fromB.empty() && !cut) {
                    ByteVector octets = fromB;
                    if (alterFromB)
                        alterFromB(octets);
                    toA.emplace_back(now + delayMs, octets);
                }
                if (!fromA.empty() && !cut)
                    toB.emplace_back(now + delayMs, fromA);
            }
        }
    }

    FakeClock clock{1767225600};
    long long now = 0;
    long long delayMs = 10;
    bool cut = false;
    // Changes what B sends on its way to A (a frame at a time).
    std::function<void(ByteVector&)> alterFromB;

private:
    bool Arrive(InFlight& queue, LineEnd& end)
    {
        bool any = false;
        while (!queue.empty() && queue.front().first <= now) {
            end.port->Bring(queue.front().second);
            queue.pop_front();
            any = true;
        }
        return any;
    }

    LineEnd& m_a;
    LineEnd* m_b;
    InFlight toA;
    InFlight toB;
    int m_pass = 0;
};

// Runs a scenario with a step in every pass, then again with the quiet
// passes' steps left out: both ends act in the same passes with the same
// octets.
void EveryPassAndQuietLeftOut(const std::function<void(bool, ActTrace&, ActTrace&)>& scenario)
{
    ActTrace centreEvery, stationEvery, centreSkipping, stationSkipping;
    scenario(false, centreEvery, stationEvery);
    scenario(true, centreSkipping, stationSkipping);
    EXPECT_FALSE(centreEvery.acts.empty());
    EXPECT_EQ(FirstDifference(centreEvery, centreSkipping), "") << "station A";
    EXPECT_EQ(FirstDifference(stationEvery, stationSkipping), "") << "station B";
}

// Our controlling station (A) polls our controlled station (B) over a line
// with 10 ms each way: the link status and reset, the interrogation, the
// class 2 polls, an event of B's as class 1 data, a command of A's for B and
// a clock synchronisation.
// Each end acts only in steps it announced or that octets, an event or a
// command asked for; both wait quietly for the other.
void PolledStationAnswersAndEveryRequestIsOnTime(bool skipQuiet, ActTrace& centreTrace, ActTrace& stationTrace)
{
    Line* line = nullptr;
    LineEnd centre(CSetupProtocol::IEC101_UB_MASTER, true);
    LineEnd station(CSetupProtocol::IEC101_UB_SLAVE, false);
    for (uint32_t i = 0; i < 4; ++i) {
        centre.masterObjects->addDigitalInput(centre.core.objects.getDigitalInput(i), 100 + i, 0, "");
        station.slaveObjects->addDigitalInput(station.core.objects.getDigitalInput(i), 100 + i, 1);
    }
    centre.masterObjects->addDigitalOutput(centre.core.objects.getDigitalOutput(0), 5000, 0, false, false, "");
    station.slaveObjects->addDigitalOutput(station.core.objects.getDigitalOutput(0), 5000, 0, false);
    centre.Start();
    station.Start();
    centre.skipQuiet = station.skipQuiet = skipQuiet;
    // The station's input before the centre asks; a protocol of the centre's
    // gateway that commands the station's output.
    SetDi(station, 2, true);
    CChannel commanderChannel{&centre.core, nullptr, SetupNode()};
    LayerOwnerProtocol commander{&commanderChannel, nullptr};
    commander.setEventBufferId(centre.core.database->registerNewEventBuffer());
    centre.core.protocols.push_back(&commander);
    Line run(centre, &station);
    line = &run;

    line->Run(2500);  // 5 s
    EXPECT_EQ(centre.tally.unannounced, 0);
    EXPECT_EQ(station.tally.unannounced, 0);
    EXPECT_EQ(centre.core.Di(2), 2) << "the interrogation brought the station's inputs";
    EXPECT_EQ(centre.protocol->getTimeoutsTotal(), 0u);

    // An input of the station changes (the database asks for its step) and a
    // command of the centre goes out (the database asks for the centre's).
    PassTally before = centre.tally;
    line->Run(2500, [&](int pass) {
        if (pass == 200) {
            SetDi(station, 3, true);
            station.wake = true;
        }
        if (pass == 900) {
            commander.AddDigitalOutputCommand(0, 2, false, true, false, 0);
            centre.wake = true;
        }
        // The core's clock synchronisation (the request asks for a step).
        if (pass == 1500)
            centre.protocol->requestTimeSync();
    });
    EXPECT_EQ(centre.tally.unannounced, 0);
    EXPECT_EQ(station.tally.unannounced, 0);
    EXPECT_EQ(centre.core.Di(3), 2) << "the event reached the centre";
    Database::SDigitalOutputResponse response;
    EXPECT_GE(commander.GetDigitalOutputResponse(response), 0) << "the station answered the command";
    int clockSyncs = 0;
    for (const std::string& act : centre.trace.acts)
        clockSyncs += act.find(" 03 67") != std::string::npos;  // address 3, type 103
    EXPECT_EQ(clockSyncs, 1) << "the clock synchronisation went to the station";
    // A request every 20 ms or so: the centre waits for most passes, the
    // station for nearly all.
    EXPECT_GE(centre.tally.quiet - before.quiet, 2500 * 7 / 10) << centre.tally.quiet - before.quiet;
    EXPECT_GE(station.tally.quiet, station.tally.passes * 7 / 10) << station.tally.quiet;
    centreTrace = centre.trace;
    stationTrace = station.trace;
}

TEST(StepDeadlineUnbalanced101, PolledStationAnswersAndEveryRequestIsOnTime)
{
    EveryPassAndQuietLeftOut(PolledStationAnswersAndEveryRequestIsOnTime);
}

// The line is cut after the centre has polled for a while: the centre's
// requests time out, the third timeout removes the station from polling and
// the remove time (5 s) later it asks again; the station counts its link bad
// once no request came for its traffic deadline. Every one of these steps is
// announced, and nearly every pass of the 15 s is quiet at both ends.
void CutLineTimesOutRemovesAndRetriesOnTime(bool skipQuiet, ActTrace& centreTrace, ActTrace& stationTrace)
{
    LineEnd centre(CSetupProtocol::IEC101_UB_MASTER, true, SerialLink(), 5);
    LineEnd station(CSetupProtocol::IEC101_UB_SLAVE, false);
    StartWithOneInput(centre, station, skipQuiet);
    Line line(centre, &station);
    line.Run(500);
    ASSERT_TRUE(station.protocol->getEngine() != nullptr);
    CIecLinkLayer* stationLink = static_cast<CIecDataLayer*>(station.protocol->getEngine())->GetLinkLayer();
    ASSERT_TRUE(stationLink->IsCommunicationOk());
    ASSERT_EQ(centre.protocol->getTimeoutsTotal(), 0u);

    line.cut = true;
    const PassTally centreBefore = centre.tally;
    const PassTally stationBefore = station.tally;
    line.Run(7500);  // 15 s
    EXPECT_EQ(centre.tally.unannounced, 0);
    EXPECT_EQ(station.tally.unannounced, 0);
    EXPECT_FALSE(stationLink->IsCommunicationOk()) << "the traffic deadline passed";
    // Three timeouts, 5 s out of polling, one more, 5 s out, one more.
    EXPECT_EQ(centre.protocol->getTimeoutsTotal(), 5u);
    EXPECT_TRUE(centre.protocol->isRemovedFromPolling());
    EXPECT_GE(centre.tally.quiet - centreBefore.quiet, 7500 * 98 / 100);
    EXPECT_GE(station.tally.quiet - stationBefore.quiet, 7500 * 99 / 100);
    EXPECT_EQ(station.channel.NextStepIn(), StepSchedule::kNever);
    centreTrace = centre.trace;
    stationTrace = station.trace;
}

TEST(StepDeadlineUnbalanced101, CutLineTimesOutRemovesAndRetriesOnTime)
{
    EveryPassAndQuietLeftOut(CutLineTimesOutRemovesAndRetriesOnTime);
}

// A centre with a communication delay of 50 ms pauses between the answer and
// its next request: the pause ends in the step it announced.
void CommunicationDelayEndsOnTime(bool skipQuiet, ActTrace& centreTrace, ActTrace& stationTrace)
{
    SerialLink delayed;
    delayed.communicationDelayMs = 50;
    LineEnd centre(CSetupProtocol::IEC101_UB_MASTER, true, delayed);
    LineEnd station(CSetupProtocol::IEC101_UB_SLAVE, false);
    StartWithOneInput(centre, station, skipQuiet);
    SetDi(station, 0, true);
    Line line(centre, &station);
    line.Run(2500);
    EXPECT_EQ(centre.tally.unannounced, 0);
    EXPECT_EQ(station.tally.unannounced, 0);
    EXPECT_EQ(centre.core.Di(0), 2);
    // About 30 exchanges in 5 s, each a 20 ms round trip and a 50 ms pause.
    EXPECT_GE(centre.tally.acted, 50);
    EXPECT_GE(centre.tally.quiet, centre.tally.passes * 9 / 10);
    centreTrace = centre.trace;
    stationTrace = station.trace;
}

TEST(StepDeadlineUnbalanced101, CommunicationDelayEndsOnTime)
{
    EveryPassAndQuietLeftOut(CommunicationDelayEndsOnTime);
}

// Both ends of a balanced line are ours (A the controlling end): they reset
// each other's link, A interrogates B, an event of each goes to the other;
// for a second B's answers signal data flow control (DFC) (the confirmation
// of A's next event is the first), so A holds its event after that back and asks for B's link status at its pace until B's status
// clears it; then over 12 s of silence each tests the link once its
// idle time (5 s) has passed. Every frame goes in a step that was announced
// or that octets or an event asked for, and the silence is quiet at both
// ends.
void BalancedEndsExchangeAndTestTheLinkOnTime(bool skipQuiet, ActTrace& aTrace, ActTrace& bTrace)
{
    LineEnd a(CSetupProtocol::IEC101_BALANCED, true, SerialLink(), 5);
    LineEnd b(CSetupProtocol::IEC101_BALANCED, false, SerialLink(), 5);
    for (uint32_t i = 0; i < 4; ++i) {
        a.masterObjects->addDigitalInput(a.core.objects.getDigitalInput(i), 100 + i, 0, "");
        b.slaveObjects->addDigitalInput(b.core.objects.getDigitalInput(i), 100 + i, 1);
        a.slaveObjects->addDigitalInput(a.core.objects.getDigitalInput(10 + i), 300 + i, 1);
        b.masterObjects->addDigitalInput(b.core.objects.getDigitalInput(10 + i), 300 + i, 0, "");
    }
    a.Start();
    b.Start();
    a.skipQuiet = b.skipQuiet = skipQuiet;
    SetDi(b, 1, true);
    Line line(a, &b);
    bool dfc = false;
    bool heldBack = false;
    line.alterFromB = [&](ByteVector& octets) {
        // B's fixed secondary frames (ACK, status) with DFC set.
        if (dfc && octets.size() == 5 && octets[0] == 0x10 && (octets[1] & 0x40) == 0)
            SetControl(octets, static_cast<uint8_t>(octets[1] | 0x10));
    };
    line.Run(2500, [&](int pass) {
        if (pass == 1000) {
            SetDi(b, 2, true);
            b.wake = true;
        }
        if (pass == 1200) {
            SetDi(a, 12, true);
            a.wake = true;
        }
        dfc = pass >= 1300 && pass < 1800;
        if (pass == 1350) {
            SetDi(a, 11, true);
            a.wake = true;
        }
        if (pass == 1500) {
            SetDi(a, 13, true);
            a.wake = true;
        }
        if (pass == 1799)
            heldBack = b.core.Di(13) != 2;
    });
    EXPECT_EQ(a.core.Di(1), 2) << "the interrogation brought B's inputs";
    EXPECT_EQ(a.core.Di(2), 2) << "B's event reached A";
    EXPECT_EQ(b.core.Di(12), 2) << "A's event reached B";
    EXPECT_TRUE(heldBack) << "A's event waited while B signalled DFC";
    EXPECT_EQ(b.core.Di(13), 2) << "A's event reached B once B's status cleared DFC";
    // A asked for B's status at its pace (the polling timeout) while DFC held.
    int statusRequests = 0;
    for (const std::string& act : a.trace.acts)
        statusRequests += std::stoi(act) >= 1300 && std::stoi(act) < 2000 &&
                          act.find("octets 10 C9 03") != std::string::npos;
    EXPECT_GE(statusRequests, 2);
    const PassTally aBefore = a.tally;
    const PassTally bBefore = b.tally;
    const std::size_t aActs = a.trace.acts.size();
    line.Run(6000);  // 12 s
    EXPECT_EQ(a.tally.unannounced, 0);
    EXPECT_EQ(b.tally.unannounced, 0);
    EXPECT_EQ(a.protocol->getTimeoutsTotal(), 0u);
    EXPECT_EQ(b.protocol->getTimeoutsTotal(), 0u);
    EXPECT_GT(a.trace.acts.size(), aActs) << "A tested the silent link";
    EXPECT_GE(a.tally.quiet - aBefore.quiet, 6000 * 99 / 100);
    EXPECT_GE(b.tally.quiet - bBefore.quiet, 6000 * 99 / 100);
    aTrace = a.trace;
    bTrace = b.trace;
}

TEST(StepDeadlineBalanced101, BalancedEndsExchangeAndTestTheLinkOnTime)
{
    EveryPassAndQuietLeftOut(BalancedEndsExchangeAndTestTheLinkOnTime);
}

// A balanced station whose other end never answers: it asks for the link's
// status again each answer timeout and counts the timeouts, in the steps it
// announced. Without an end of initialisation to send it is quiet while it
// waits; with one, the message waits for the link as it would for a frame's
// confirmation.
void SilentPeer(bool withEndOfInitialisation, bool skipQuiet, ActTrace& aTrace)
{
    LineEnd a(CSetupProtocol::IEC101_BALANCED, true);
    a.masterObjects->addDigitalInput(a.core.objects.getDigitalInput(0), 100, 0, "");
    if (withEndOfInitialisation)
        a.slaveObjects->addDigitalInput(a.core.objects.getDigitalInput(10), 300, 1);
    a.Start();
    a.skipQuiet = skipQuiet;
    Line line(a, nullptr);
    line.Run(5000);  // 10 s
    EXPECT_EQ(a.tally.unannounced, 0);
    EXPECT_GE(a.protocol->getTimeoutsTotal(), 10u);
    if (!withEndOfInitialisation) {
        EXPECT_GE(a.tally.quiet, a.tally.passes * 9 / 10);
    }
    aTrace = a.trace;
}

TEST(StepDeadlineBalanced101, StationWithSilentPeerRetriesOnTime)
{
    EveryPassAndQuietLeftOut([](bool skip, ActTrace& a, ActTrace&) { SilentPeer(false, skip, a); });
}

TEST(StepDeadlineBalanced101, StationWithSilentPeerAndAMessageRetriesOnTime)
{
    EveryPassAndQuietLeftOut([](bool skip, ActTrace& a, ActTrace&) { SilentPeer(true, skip, a); });
}

// A controlled station with a communication delay of 30 ms holds each reply
// back until the clock's whole seconds have passed the reply time (up to a
// second; the centre waits 2.5 s for an answer); each reply goes in the step
// it announced.
void ControlledStationDelaysItsRepliesOnTime(bool skipQuiet, ActTrace& centreTrace, ActTrace& stationTrace)
{
    SerialLink delayed;
    delayed.communicationDelayMs = 30;
    SerialLink patient;
    patient.pollingTimeoutMs = 2500;
    LineEnd centre(CSetupProtocol::IEC101_UB_MASTER, true, patient);
    LineEnd station(CSetupProtocol::IEC101_UB_SLAVE, false, delayed);
    StartWithOneInput(centre, station, skipQuiet);
    SetDi(station, 0, true);
    Line line(centre, &station);
    line.Run(5000);  // 10 s
    EXPECT_EQ(centre.tally.unannounced, 0);
    EXPECT_EQ(station.tally.unannounced, 0);
    EXPECT_EQ(centre.core.Di(0), 2);
    EXPECT_EQ(centre.protocol->getTimeoutsTotal(), 0u);
    EXPECT_GE(station.tally.acted, 5);
    EXPECT_GE(station.tally.quiet, station.tally.passes * 9 / 10);
    EXPECT_GE(centre.tally.quiet, centre.tally.passes * 9 / 10);
    centreTrace = centre.trace;
    stationTrace = station.trace;
}

TEST(StepDeadlineUnbalanced101, ControlledStationDelaysItsRepliesOnTime)
{
    EveryPassAndQuietLeftOut(ControlledStationDelaysItsRepliesOnTime);
}

// Our controlled station on an open line no centre talks on: nothing is due
// after its first steps, and it never acts.
void ControlledStationOnASilentLine(bool skipQuiet, ActTrace& stationTrace, ActTrace&)
{
    LineEnd station(CSetupProtocol::IEC101_UB_SLAVE, false);
    station.slaveObjects->addDigitalInput(station.core.objects.getDigitalInput(0), 100, 1);
    station.Start();
    station.skipQuiet = skipQuiet;
    Line line(station, nullptr);
    line.Run(5000);  // 10 s
    EXPECT_EQ(station.tally.unannounced, 0);
    EXPECT_GE(station.tally.quiet, 5000 - 5);
    EXPECT_EQ(station.channel.NextStepIn(), StepSchedule::kNever);
    // Its first step took the gateway-initialised notice, nothing went out.
    station.trace.acts.push_back("end");
    stationTrace = station.trace;
}

TEST(StepDeadlineUnbalanced101, ControlledStationOnASilentLine)
{
    EveryPassAndQuietLeftOut(ControlledStationOnASilentLine);
}

// What `remove-count` and `remove-time` count on an unbalanced line, at the
// figures the plant keys give: each request is sent once; one unanswered
// for the polling timeout (500 ms) after the communication delay is one
// failed exchange; three in a row (remove-count 3) remove the station, at
// 3 x (polling timeout + delay); remove-time (5 s) later one request tries
// it again, and its failure removes it again at once.
TEST(RemovalFigures101, RemoveCountRequestsEachTriedOnceThenRemoveTime)
{
    // Each exchange may end a few 2 ms passes after its time.
    const long long kSlack = 40;
    for (const uint32_t delayMs : {0u, 100u}) {
        SCOPED_TRACE("delay " + std::to_string(delayMs) + " ms");
        SerialLink link;
        link.communicationDelayMs = delayMs;
        LineEnd centre(CSetupProtocol::IEC101_UB_MASTER, true, link, 5);
        centre.masterObjects->addDigitalInput(centre.core.objects.getDigitalInput(0), 100, 0, "");
        centre.Start();
        Line line(centre, nullptr);
        RemovalRecord r;
        line.Run(4000, [&](int) { r.Observe(*centre.protocol, centre.trace, line.now); });  // 8 s
        const std::vector<long long>& requestsAt = r.requestsAt;
        const std::vector<long long>& removedAt = r.removedAt;
        const std::vector<long long>& timeoutsAt = r.timeoutsAt;
        const std::vector<long long>& waitsAt = r.waitsAt;
        const long long exchange = 500 + delayMs;
        ASSERT_EQ(removedAt.size(), 1u);
        ASSERT_EQ(timeoutsAt.size(), 4u);
        ASSERT_EQ(waitsAt.size(), 2u);
        EXPECT_NEAR(removedAt[0], 3 * exchange, kSlack);
        ASSERT_EQ(requestsAt.size(), 4u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(requestsAt[i], delayMs + static_cast<long long>(i) * exchange, kSlack) << "request " << i;
            EXPECT_NEAR(timeoutsAt[i], static_cast<long long>(i + 1) * exchange, kSlack) << "timeout " << i;
        }
        // Tried again with one request after remove-time, and out for
        // remove-time again once it fails.
        EXPECT_NEAR(waitsAt[0], removedAt[0], kSlack);
        EXPECT_NEAR(requestsAt[3], waitsAt[0] + 5000 + delayMs, kSlack);
        EXPECT_NEAR(timeoutsAt[3], waitsAt[0] + 5000 + exchange, kSlack);
        EXPECT_NEAR(waitsAt[1], timeoutsAt[3], kSlack);
        EXPECT_EQ(centre.protocol->getTimeoutsTotal(), 4u);
    }
}

// The master's serial line opens only after its channel's first steps, as
// the port thread opens it on a loaded machine: that is no failed exchange
// (no timeout, no warning, the link state never failed), and the first
// request goes out when it opens. A line that never opens still fails once
// every polling timeout, and the station is removed after remove-count of
// them, as a station that does not answer.
TEST(FirstOpening101, ALateFirstOpeningIsNoFailedExchange)
{
    {
        SCOPED_TRACE("opens 40 ms late");
        LogCapture log;
        LineEnd centre(CSetupProtocol::IEC101_UB_MASTER, true);
        LineEnd station(CSetupProtocol::IEC101_UB_SLAVE, false);
        centre.masterObjects->addDigitalInput(centre.core.objects.getDigitalInput(0), 100, 0, "");
        station.slaveObjects->addDigitalInput(station.core.objects.getDigitalInput(0), 100, 1);
        centre.Start(false);
        station.Start();
        SetDi(station, 0, true);
        Line line(centre, &station);
        line.Run(20);
        EXPECT_TRUE(centre.trace.acts.empty() || centre.trace.acts[0].find(" wrote ") == std::string::npos)
            << "a request on a closed line";
        centre.port->open = true;
        centre.port->PortIsOpen();
        centre.RunHandlers();
        line.Run(1000);
        EXPECT_EQ(centre.protocol->getTimeoutsTotal(), 0u);
        for (const auto& l : log.Lines())
            EXPECT_FALSE(l.level == "WARN" || l.level == "ERROR") << l.message;
        EXPECT_EQ(centre.core.Di(0), 2) << "the station was interrogated once the line opened";
    }
    {
        SCOPED_TRACE("never opens");
        LineEnd centre(CSetupProtocol::IEC101_UB_MASTER, true, SerialLink(), 5);
        centre.masterObjects->addDigitalInput(centre.core.objects.getDigitalInput(0), 100, 0, "");
        centre.Start(false);
        Line line(centre, nullptr);
        long long removedAt = 0;
        line.Run(1000, [&](int) {
            if (removedAt == 0 && centre.protocol->isRemovedFromPolling())
                removedAt = line.now;
        });
        EXPECT_EQ(centre.protocol->getTimeoutsTotal(), 3u);
        EXPECT_NEAR(removedAt, 1500, 40);
        EXPECT_TRUE(centre.port->TakeWritten().empty());
    }
}

} // namespace
} // namespace kavex::test::iec
