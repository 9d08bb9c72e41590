// The deadline a connected 104 station (controlled and controlling) reports
// to the main tick, on a fake clock, against a peer written in bytes that
// behaves as real ones do: it confirms I frames only every w frames or after
// its own t2, answers test frames when told to, and (as a substation)
// answers interrogations. Each pass of the old 2 ms tick that does anything
// (writes, closes, counts a timeout or a retry, changes the link or the
// polling state) must have been announced due within the tick, so a tick
// that sleeps until the announced time acts no later; and the spans in which
// only a timer runs must be announced quiet.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <tuple>

#include <netinet/tcp.h>
#include <sys/socket.h>

#include "FakeClock.h"
#include "LogCapture.h"
#include "Station104.h"
#include "iec/CIecDataLayer.h"
#include "iec/CIecLinkLayer.h"
#include "object/log/DeferredLog.h"
#include "port/buffer/Buffer.h"
#include "protocol/ProtocolFactory.h"
#include "protocol/ChannelStepper.h"
#include "protocol/StepSchedule.h"

namespace kavex::test::iec {
namespace {

using StepSchedule::kTickPeriod;

constexpr uint8_t kStartDtAct = 0x07, kStartDtCon = 0x0B, kTestFrAct = 0x43, kTestFrCon = 0x83;

// A 104 peer in bytes on the test's fake time (milliseconds).
class Peer {
public:
    // Each frame leaves at once (no coalescing wait for the station's
    // acknowledgement, which takes real time).
    Peer(Tcp s, bool substation) : socket(std::move(s)), m_substation(substation)
    {
        const int on = 1;
        ::setsockopt(socket.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }

    void Send(const ByteVector& bytes) { ::send(socket.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // An I frame with the current numbers; it confirms what arrived.
    void SendI(const ByteVector& asdu)
    {
        ByteVector frame{0x68, static_cast<uint8_t>(asdu.size() + 4), static_cast<uint8_t>(m_sent << 1),
                         static_cast<uint8_t>(m_sent >> 7), static_cast<uint8_t>(received << 1),
                         static_cast<uint8_t>(received >> 7)};
        frame.insert(frame.end(), asdu.begin(), asdu.end());
        ++m_sent;
        Send(frame);
        confirmed = received;
    }
    void SendU(uint8_t function) { Send({0x68, 0x04, function, 0x00, 0x00, 0x00}); }
    void ReleaseStartDt()
    {
        startDtHeld = false;
        SendU(kStartDtCon);
        started = true;
    }
    void Confirm()
    {
        Send({0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>(received << 1), static_cast<uint8_t>(received >> 7)});
        confirmed = received;
    }

    // Takes what arrived and answers it; confirms I frames every w or t2
    // after the oldest one unconfirmed.
    void Poll(int64_t nowMs)
    {
        if (!reads)
            return;
        uint8_t block[4096];
        for (;;) {
            const ssize_t n = ::recv(socket.fd, block, sizeof block, 0);
            if (n == 0)
                closedByStation = true;
            if (n <= 0)
                break;
            m_in.insert(m_in.end(), block, block + n);
        }
        while (m_in.size() >= 2 && m_in.size() >= m_in[1] + 2u) {
            const std::size_t length = m_in[1] + 2u;
            const ByteVector frame(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(length));
            m_in.erase(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(length));
            Take(frame, nowMs);
        }
        if (confirms && received != confirmed &&
            (received - confirmed >= w || nowMs - m_oldestUnconfirmedMs >= t2Ms))
            Confirm();
    }

    Tcp socket;
    uint16_t w = 8;
    int64_t t2Ms = 10000;
    bool answerTests = true;
    // A peer that does not read takes nothing, answers nothing and confirms
    // nothing: what the station sends stays on its way.
    bool reads = true;
    bool confirms = true;
    // As a substation: interrogations are confirmed, never answered.
    bool confirmOnly = false;
    bool started = false;
    // A STARTDT act is taken and its confirmation held back until
    // ReleaseStartDt.
    bool holdStartDt = false;
    bool startDtHeld = false;
    bool closedByStation = false;
    uint16_t received = 0;
    uint16_t confirmed = 0;
    std::vector<ByteVector> asdus;
    // When each S frame and TESTFR act of the station arrived, and the
    // N(R) of each S frame.
    std::vector<int64_t> sFrameAt, testAt, iFrameAt;
    std::vector<uint16_t> sFrameNr;
    int interrogations = 0;

private:
    void Take(const ByteVector& frame, int64_t nowMs)
    {
        if ((frame[2] & 0x01) == 0) {
            if (received == confirmed)
                m_oldestUnconfirmedMs = nowMs;
            ++received;
            iFrameAt.push_back(nowMs);
            const ByteVector asdu(frame.begin() + 6, frame.end());
            asdus.push_back(asdu);
            if (m_substation && asdu.size() >= 10 && asdu[0] == 100 && (asdu[2] & 0x3F) == 6)
                AnswerInterrogation(asdu, !confirmOnly);
            return;
        }
        if (frame[2] == 0x01) {
            sFrameAt.push_back(nowMs);
            sFrameNr.push_back(static_cast<uint16_t>((frame[4] | frame[5] << 8) >> 1));
            return;
        }
        switch (frame[2]) {
        case kStartDtAct:
            if (holdStartDt) {
                // Confirmed when the test says (ReleaseStartDt).
                startDtHeld = true;
                break;
            }
            SendU(kStartDtCon);
            started = true;
            break;
        case kStartDtCon:
            started = true;
            break;
        case kTestFrAct:
            testAt.push_back(nowMs);
            if (answerTests)
                SendU(kTestFrCon);
            break;
        default:
            break;
        }
    }
    // Confirmation, eight single points (addresses 100 on), termination.
    void AnswerInterrogation(const ByteVector& request, bool answer)
    {
        ++interrogations;
        ByteVector confirmation = request;
        confirmation[2] = 7;
        SendI(confirmation);
        if (!answer)
            return;
        ByteVector values{1, 8, 20, 0, request[4], request[5]};
        for (uint8_t i = 0; i < 8; ++i) {
            const ByteVector object{static_cast<uint8_t>(100 + i), 0, 0, static_cast<uint8_t>(i % 2)};
            values.insert(values.end(), object.begin(), object.end());
        }
        SendI(values);
        ByteVector termination = request;
        termination[2] = 10;
        SendI(termination);
    }

    bool m_substation;
    ByteVector m_in;
    uint16_t m_sent = 0;
    int64_t m_oldestUnconfirmedMs = 0;
};

// The object addresses of the single points in ASDUs [from, to), in order.
std::vector<int> PointsOf(const std::vector<ByteVector>& asdus, std::size_t from = 0,
                          std::size_t to = static_cast<std::size_t>(-1))
{
    std::vector<int> points;
    for (std::size_t i = from; i < asdus.size() && i < to; ++i) {
        const ByteVector& asdu = asdus[i];
        if (asdu[0] != 1 && asdu[0] != 30)
            continue;
        const std::size_t element = asdu[0] == 30 ? 8 : 1;
        for (std::size_t at = 6; at + 3 + element <= asdu.size(); at += 3 + element)
            points.push_back(asdu[at] | asdu[at + 1] << 8 | asdu[at + 2] << 16);
    }
    return points;
}

class StepDeadline104Link : public ::testing::Test {
protected:
    // A controlled station with `points` single points (addresses 100 on),
    // or a controlling station with 8 of them.
    void Build(bool master, uint32_t points = 8, uint32_t portCount = 1)
    {
        core = std::make_unique<RigCore>(points);
        station = std::make_unique<Station104>(master, "10.0.0.1", core.get());
        ports.push_back(station->port);
        while (ports.size() < portCount) {
            ports.push_back(std::make_shared<BridgePort>("10.0.0.1"));
            station->channel.AddPort(ports.back());
        }
        for (uint32_t i = 0; i < points; ++i) {
            if (master)
                station->masterObjects->addDigitalInput(core->objects.getDigitalInput(i), 100 + i, 0, "");
            else
                station->slaveObjects->addDigitalInput(core->objects.getDigitalInput(i), 100 + i, 1);
        }
        if (master)
            ProtocolFactory::AddMasterLinksToIndexMaps(station->channel, station->setup);
        station->Start();
        station->Initialise();
    }
    // A peer connects; the station's port of that index takes the
    // connection (as the socket manager does: empty buffers, the opened
    // handler on the channel's strand).
    Peer& Connect(bool substation, std::size_t portIndex = 0)
    {
        Tcp listener = Tcp::Listen();
        Tcp mine = Tcp::Connect(listener.port);
        EXPECT_TRUE(mine.Open());
        Tcp accepted;
        for (int i = 0; i < 1000 && !accepted.Open(); ++i)
            accepted = listener.Accept();
        EXPECT_TRUE(accepted.Open());
        peers.push_back(std::make_unique<Peer>(std::move(mine), substation));
        BridgePort& port = *ports[portIndex];
        port.socket = std::move(accepted);
        port.ClearBuffers();
        port.PortIsOpen();
        station->RunHandlers();
        if (portIndex == 0)
            peer = peers.back().get();
        return *peers.back();
    }
    CIecLinkLayer& Link() { return *static_cast<CIecDataLayer*>(station->protocol->getEngine())->GetLinkLayer(); }
    // A change of a controlled station's point to ON.
    void Change(uint32_t index)
    {
        Database::SDigitalInput value;
        value.value = 2;
        value.single = true;
        core->database->addDigitalInput(index, value, true, station->protocol->getEventLogger());
    }

    // One pass of the old tick: the peer acts, what it sent reaches the
    // port (the socket manager's part, which asks for a step itself), the
    // channel tells when it is due, 2 ms pass, the step runs. Answers
    // whether the pass was announced quiet.
    bool Pass()
    {
        for (auto& p : peers)
            p->Poll(nowMs);
        for (auto& port : ports)
            port->Pump();
        const auto due = station->channel.NextStepIn();
        CProtocolIec& protocol = *station->protocol;
        auto written = [&] {
            uint32_t n = 0;
            for (auto& port : ports)
                n += port->GetIoBuffer()->GetOut()->Size();
            return n;
        };
        auto open = [&] {
            uint32_t n = 0;
            for (std::size_t i = 0; i < ports.size(); ++i)
                n |= (ports[i]->IsOpen() ? 1u : 0u) << i;
            return n;
        };
        const uint32_t writtenBefore = written();
        const uint32_t openBefore = open();
        const uint64_t timeouts = protocol.getTimeoutsTotal();
        const uint64_t retries = protocol.getRetriesTotal();
        const auto polling = protocol.getPollingState();
        const bool linkOk = Link().IsCommunicationOk();
        const uint32_t image = Image();
        const uint32_t observed = observe ? observe() : 0;
        clock.AdvanceMs(2);
        nowMs += 2;
        station->channel.channelMain();
        station->RunHandlers();
        core->database->scanActiveEvents();
        const bool acted = written() != writtenBefore || open() != openBefore ||
                           protocol.getTimeoutsTotal() != timeouts || protocol.getRetriesTotal() != retries ||
                           protocol.getPollingState() != polling || Link().IsCommunicationOk() != linkOk || Image() != image ||
                           (observe && observe() != observed);
        if (acted) {
            ++acting;
            EXPECT_LE(due, kTickPeriod) << "unannounced step at " << nowMs << " ms";
        }
        return due > kTickPeriod;
    }
    // The quality flags of the first eight points in the database: what a
    // controlling station marks when its interrogation brings no answer.
    uint32_t Image()
    {
        uint32_t flags = 0;
        for (uint32_t i = 0; i < 8; ++i) {
            Database::SDigitalInput value;
            core->database->getDigitalInputValue(i, value);
            flags |= (value.notTopical ? 1u : 0u) << (2 * i);
            flags |= (value.invalid ? 2u : 0u) << (2 * i);
        }
        return flags;
    }
    // A station interrogation's termination is among the ASDUs the peer
    // received from the one at from on.
    bool Terminated(std::size_t from) const
    {
        for (std::size_t i = from; i < peer->asdus.size(); ++i)
            if (peer->asdus[i][0] == 100 && (peer->asdus[i][2] & 0x3F) == 10)
                return true;
        return false;
    }
    // Runs passes for a span of fake time; answers how many were quiet.
    int Run(int64_t ms)
    {
        int quiet = 0;
        for (int64_t end = nowMs + ms; nowMs < end;)
            quiet += Pass() ? 1 : 0;
        return quiet;
    }
    bool RunUntil(const std::function<bool()>& done, int64_t ms)
    {
        for (int64_t end = nowMs + ms; nowMs < end;) {
            Pass();
            if (done())
                return true;
        }
        return false;
    }

    FakeClock clock;
    LogCapture log;
    // What else a pass may change that a test watches.
    std::function<uint32_t()> observe;
    int64_t nowMs = 0;
    int acting = 0;
    std::unique_ptr<RigCore> core;
    std::unique_ptr<Station104> station;
    std::vector<std::shared_ptr<BridgePort>> ports;
    std::vector<std::unique_ptr<Peer>> peers;
    Peer* peer = nullptr;
};

// A centre that started data transfer sends one I frame the station does
// not answer with one of its own (a single point for another common
// address, the centre's mistake): the station confirms it with an S frame
// t2 (10 s) later. Then nothing happens: the station tests the silent
// connection with TESTFR after t3 (20 s); once the centre stops answering,
// the station closes the connection at its t1. Every step of it comes when
// announced, and the waits between are announced quiet.
TEST_F(StepDeadline104Link, IdleCentreGetsItsAcknowledgementAndTestFramesInTime)
{
    Build(false);
    Connect(false);
    peer->SendU(kStartDtAct);
    ASSERT_TRUE(RunUntil([&] { return peer->started; }, 1000));

    peer->SendI({1, 1, 3, 0, 99, 0, 100, 0, 0, 1});
    const int64_t sentAt = nowMs;
    EXPECT_GE(Run(15000), 7000) << "waiting for t2 was not announced quiet";
    ASSERT_EQ(peer->sFrameAt.size(), 1u) << "no S frame within t2";
    EXPECT_EQ(peer->sFrameNr[0], 1);
    EXPECT_GE(peer->sFrameAt[0] - sentAt, 10000);
    EXPECT_LE(peer->sFrameAt[0] - sentAt, 11010) << "the S frame came later than the 2 ms tick would send it";
    EXPECT_TRUE(peer->testAt.empty());

    // w frames at once are confirmed once the link has taken them, one a
    // step, each step following the last at once.
    for (int i = 0; i < 8; ++i)
        peer->SendI({1, 1, 3, 0, 99, 0, 100, 0, 0, 1});
    const int64_t burstAt = nowMs;
    ASSERT_TRUE(RunUntil([&] { return peer->sFrameAt.size() == 2; }, 100));
    EXPECT_LE(peer->sFrameAt[1] - burstAt, 2 * (8 + 2));
    EXPECT_EQ(peer->sFrameNr[1], 9);

    // Silence: the test frame after t3, answered.
    EXPECT_GE(Run(25000), 12000);
    ASSERT_EQ(peer->testAt.size(), 1u);
    EXPECT_GE(peer->testAt[0] - peer->sFrameAt[1], 20000);
    EXPECT_LE(peer->testAt[0] - peer->sFrameAt[1], 20010);
    EXPECT_TRUE(station->port->IsOpen());

    // A centre that no longer answers: the link ends (a timeout of the
    // protocol) when the TESTFR's t1 (20 s) has run out, no later than the
    // old tick would end it.
    peer->answerTests = false;
    const uint64_t timeouts = station->protocol->getTimeoutsTotal();
    ASSERT_TRUE(RunUntil([&] { return station->protocol->getTimeoutsTotal() != timeouts; }, 45000));
    ASSERT_EQ(peer->testAt.size(), 2u);
    EXPECT_GE(nowMs - peer->testAt.back(), 20000);
    EXPECT_LE(nowMs - peer->testAt.back(), 20010);
    EXPECT_TRUE(log.ContainsFragment("Request disconnect, receive message timeout"));
    EXPECT_GT(acting, 0);
}

// A burst of 1,000 changes to a centre that confirms only after its own t2
// (2 s): the station fills its window (k = 12) at once, waits for the
// confirmation, and sends the rest when it comes; every change arrives
// once, and the wait for the centre is announced quiet.
TEST_F(StepDeadline104Link, BurstOfEventsToACentreThatConfirmsLate)
{
    Build(false, 1000);
    Connect(false);
    peer->w = 1000;
    peer->t2Ms = 2000;
    peer->SendU(kStartDtAct);
    ASSERT_TRUE(RunUntil([&] { return peer->started; }, 1000));
    Run(100);

    for (uint32_t i = 0; i < 1000; ++i)
        Change(i);
    const int quiet = Run(8000);
    const std::vector<int> arrived = PointsOf(peer->asdus);
    const std::set<int> points(arrived.begin(), arrived.end());
    EXPECT_EQ(points.size(), 1000u);
    EXPECT_EQ(arrived.size(), 1000u) << "a change arrived twice";
    EXPECT_GT(peer->asdus.size(), 12u) << "the burst did not outgrow the window";
    EXPECT_GE(quiet, 3000) << "the waits for the centre's confirmation were not announced quiet";
}

// A station interrogation of 3,000 points (50 frames, the window of 12
// filled four times) by a centre that confirms late (at its t2 of 200 ms,
// w beyond the window): every point arrives once, then the termination.
// While k frames wait for the centre's confirmation the station asks for no
// step: the interrogation's next values wait for the confirmation's bytes,
// which step the channel, and no tick steps it meanwhile to find nothing it
// may send.
TEST_F(StepDeadline104Link, InterrogationWaitsQuietlyForTheCentresConfirmation)
{
    Build(false, 3000);
    Connect(false);
    peer->w = 1000;
    peer->t2Ms = 200;
    peer->SendU(kStartDtAct);
    ASSERT_TRUE(RunUntil([&] { return peer->started; }, 1000));
    Run(100);

    const std::size_t before = peer->asdus.size();
    peer->SendI({100, 1, 6, 0, 1, 0, 0, 0, 0, 20});
    auto terminated = [&] { return Terminated(before); };
    // Passes announced due that then sent nothing and changed nothing the
    // test sees: wake-ups for nothing.
    int idle = 0;
    for (int64_t end = nowMs + 20000; nowMs < end && !terminated();) {
        const int actedBefore = acting;
        if (!Pass() && acting == actedBefore)
            ++idle;
    }
    ASSERT_TRUE(terminated());
    const std::vector<int> arrived = PointsOf(peer->asdus, before);
    EXPECT_EQ(std::set<int>(arrived.begin(), arrived.end()).size(), 3000u);
    EXPECT_EQ(arrived.size(), 3000u) << "a point arrived twice";
    EXPECT_LE(idle, 1) << "steps announced due while the window waited for the centre's confirmation";
}

// A station interrogation over points whose settings change along the list
// (single points, double points, points whose value says which): each point
// arrives once, in the list's order, in an ASDU of its own type with its own
// value and cause 20; a run of one type fills its ASDU before the next ASDU
// begins, and a change of type ends the ASDU.
TEST_F(StepDeadline104Link, InterrogationKeepsEachPointsTypeAndOrderAcrossRunsOfTheList)
{
    constexpr uint32_t kPoints = 100;
    // 0-69 single, 70-79 double, 80-89 as the value says, 90-99 single.
    auto setting = [](uint32_t i) -> uint32_t { return i < 70 ? 1 : i < 80 ? 2 : i < 90 ? 0 : 1; };
    core = std::make_unique<RigCore>(kPoints);
    station = std::make_unique<Station104>(false, "10.0.0.1", core.get());
    ports.push_back(station->port);
    for (uint32_t i = 0; i < kPoints; ++i)
        station->slaveObjects->addDigitalInput(core->objects.getDigitalInput(i), 100 + i, setting(i));
    station->Start();
    station->Initialise();
    // Every third point OFF, the others ON; the even ones from a
    // single-point source.
    for (uint32_t i = 0; i < kPoints; ++i) {
        Database::SDigitalInput value;
        value.value = i % 3 == 0 ? 1 : 2;
        value.single = i % 2 == 0;
        core->database->addDigitalInput(i, value, false, station->protocol->getEventLogger());
    }
    Connect(false);
    peer->SendU(kStartDtAct);
    ASSERT_TRUE(RunUntil([&] { return peer->started; }, 1000));
    Run(100);

    const std::size_t before = peer->asdus.size();
    peer->SendI({100, 1, 6, 0, 1, 0, 0, 0, 0, 20});
    ASSERT_TRUE(RunUntil([&] { return Terminated(before); }, 5000));
    // (address, type, value octet) of each point in the order it arrived,
    // and the objects of each ASDU.
    std::vector<std::tuple<int, int, int>> arrived;
    std::vector<int> perAsdu;
    for (std::size_t a = before; a < peer->asdus.size(); ++a) {
        const ByteVector& asdu = peer->asdus[a];
        if (asdu[0] != 1 && asdu[0] != 3)
            continue;
        EXPECT_EQ(asdu[2] & 0x3F, 20) << "ASDU " << a;
        const int count = asdu[1] & 0x7F;
        perAsdu.push_back(count);
        ASSERT_EQ(asdu.size(), 6u + 4u * static_cast<std::size_t>(count));
        for (int k = 0; k < count; ++k) {
            const std::size_t at = 6 + 4 * static_cast<std::size_t>(k);
            arrived.emplace_back(asdu[at] | asdu[at + 1] << 8 | asdu[at + 2] << 16, asdu[0], asdu[at + 3]);
        }
    }
    ASSERT_EQ(arrived.size(), kPoints);
    for (uint32_t i = 0; i < kPoints; ++i) {
        const bool single = setting(i) == 1 || (setting(i) == 0 && i % 2 == 0);
        const bool on = i % 3 != 0;
        const auto expected = single ? std::make_tuple(static_cast<int>(100 + i), 1, on ? 1 : 0)
                                     : std::make_tuple(static_cast<int>(100 + i), 3, on ? 2 : 1);
        EXPECT_EQ(arrived[i], expected) << "point " << i;
    }
    EXPECT_EQ(perAsdu, (std::vector<int>{60, 10, 10, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 10}));
}

// With the log writer running, as in the gateway, an interrogation's own
// INFO lines (the request, its confirmation, its termination) are queued for
// the writer as its objects' status lines are: the step that answers the
// centre never waits for the log file, which the writer holds while it
// writes a block, and the log shows the lines in the order of the steps:
// the request and the confirmation before the first object's line, the
// termination after the last.
TEST_F(StepDeadline104Link, InterrogationLinesQueueForTheLogWriterInTheOrderOfTheSteps)
{
    constexpr uint32_t kPoints = 3000;
    Build(false, kPoints);
    Connect(false);
    peer->SendU(kStartDtAct);
    ASSERT_TRUE(RunUntil([&] { return peer->started; }, 1000));
    Run(100);
    Gateway::Object::DeferredLog::Start();
    struct StopWriter {
        ~StopWriter() { Gateway::Object::DeferredLog::Stop(); }
    } stopWriter;
    log.Clear();
    const std::size_t before = peer->asdus.size();
    peer->SendI({100, 1, 6, 0, 1, 0, 0, 0, 0, 20});
    ASSERT_TRUE(RunUntil([&] { return Terminated(before); }, 5000));
    // Every line still queued is written.
    Gateway::Object::DeferredLog::Stop();
    std::vector<std::string> order;
    std::size_t objects = 0;
    for (const std::string& message : log.Messages()) {
        if (message.rfind("snd sts DI", 0) == 0) {
            ++objects;
            if (order.empty() || order.back() != "objects")
                order.push_back("objects");
        } else if (message == "Received GI request" || message.rfind("Interrogation type 20", 0) == 0) {
            order.push_back(message);
        }
    }
    EXPECT_EQ(objects, kPoints);
    EXPECT_EQ(order, (std::vector<std::string>{"Received GI request", "Interrogation type 20 activation confirmation",
                                               "objects", "Interrogation type 20 activation termination"}));
}

// Station interrogations back to back, each sent the moment the last one's
// termination arrives, by a centre confirming every w = 8 frames at once (as
// lib60870's client does): the station runs each on the steps that its
// received frames ask for (the socket thread's steps) and on the steps it
// asks for itself once the values it read are in; no step of the main tick
// runs here. The activation's confirmation, every window of values and the
// termination go out without the tick: a step it had to take would leave
// the centre waiting up to a tick (2 ms) each time.
TEST_F(StepDeadline104Link, BackToBackInterrogationsRunOnTheStepsTheirFramesAskFor)
{
    Build(false, 3000);
    Connect(false);
    peer->SendU(kStartDtAct);
    ASSERT_TRUE(RunUntil([&] { return peer->started; }, 1000));
    Run(100);
    station->channel.EnableStepOnReceive();
    // Steps asked for go to the stepper, and those asked for during a pass
    // of the socket thread (here: the test's) run after it on that thread.
    ChannelStepper::Start();
    struct StopStepper {
        ~StopStepper() { ChannelStepper::Stop(); }
    } stopStepper;

    // The main tick's side: how often it was told a step is due at once.
    StepSchedule::Sleeper tick;
    int tickWoken = 0;
    BridgePort& port = *station->port;
    for (int round = 0; round < 2; ++round) {
        const std::size_t before = peer->asdus.size();
        // The confirmation of what arrived and the next activation in one
        // segment, as lib60870's client sends them.
        peer->Confirm();
        peer->SendI({100, 1, 6, 0, 1, 0, 0, 0, 0, 20});
        auto terminated = [&] { return Terminated(before); };
        // Only the socket manager's part: bytes in, a step asked for each
        // time some arrived, the steps asked for run, their bytes out. (A
        // step the stepper thread took runs in real time: the bound is real
        // time too.)
        const auto until = StepSchedule::Clock::now() + std::chrono::seconds(20);
        while (!terminated() && StepSchedule::Clock::now() < until) {
            peer->Poll(nowMs);
            ChannelStepper::BeginDeferring();
            port.Pump();
            if (port.GetIoBuffer()->GetIn()->Size() != 0)
                port.NotifyDataReceived();
            ChannelStepper::RunDeferred();
            station->RunHandlers();
            if (tick.Reported() <= StepSchedule::Clock::now())
                ++tickWoken;
            tick.BeginPass();
        }
        // A step asked for carries on; the tick, told a step is due at once
        // while one is on its way, would wake for nothing and take the
        // channel's lock from it.
        EXPECT_EQ(tickWoken, 0) << "round " << round << ": the main tick was told a step was due at once";
        ASSERT_TRUE(terminated()) << "round " << round << ": the interrogation waited for the main tick";
        const std::vector<int> arrived = PointsOf(peer->asdus, before);
        EXPECT_EQ(std::set<int>(arrived.begin(), arrived.end()).size(), 3000u);
        EXPECT_EQ(arrived.size(), 3000u) << "a point arrived twice";
        EXPECT_EQ(peer->asdus[before][0], 100);
        EXPECT_EQ(peer->asdus[before][2] & 0x3F, 7) << "the confirmation came first";
    }
}

// A centre that stops confirming while changes trickle in, one every 2 s:
// the station closes the connection when its oldest unconfirmed frame has
// waited T (20 s), not T after the latest one, in the step it announced
// (not at a later heartbeat).
TEST_F(StepDeadline104Link, CentreThatStopsConfirmingIsClosedTAfterTheOldestUnconfirmedFrame)
{
    Build(false, 20);
    Connect(false);
    peer->SendU(kStartDtAct);
    ASSERT_TRUE(RunUntil([&] { return peer->started; }, 1000));
    Run(500);
    peer->Confirm();
    peer->confirms = false;
    // Its last frame long before: the station's test of the silent
    // connection (t3 after it) comes well before T of the frames.
    Run(5000);
    const std::size_t earlier = peer->iFrameAt.size();
    Change(0);
    ASSERT_TRUE(RunUntil([&] { return peer->iFrameAt.size() > earlier; }, 100));
    const int64_t firstAt = peer->iFrameAt[earlier];
    for (uint32_t n = 1; n < 10; ++n) {
        ASSERT_TRUE(RunUntil([&] { return nowMs >= firstAt + 2000 * n; }, 3000));
        Change(n);
    }
    const uint64_t timeouts = station->protocol->getTimeoutsTotal();
    ASSERT_TRUE(RunUntil([&] { return station->protocol->getTimeoutsTotal() != timeouts; }, 30000))
        << "never closed";
    EXPECT_EQ(peer->iFrameAt.size() - earlier, 10u);
    EXPECT_GE(nowMs - firstAt, 20000 - 4);
    EXPECT_LE(nowMs - firstAt, 20000 + 10) << "closed later than T after the oldest unconfirmed frame";
    EXPECT_TRUE(log.ContainsFragment("Request disconnect, acknowledge timeout"));
}

// The centre moves data transfer to its standby front-end while the main
// one holds frames it has not confirmed: it confirms every w frames or t2
// (10 s) after the oldest, and the last three changes are still on their
// way to it. A burst of changes comes with the STARTDT, then a trickle.
// The standby gets at once (not after the main front-end's t2), before
// anything newer, every change from the first one the main front-end had
// not confirmed, each once and in order; whether the main front-end then
// confirms late, never, or closes. Every step comes when announced.
TEST_F(StepDeadline104Link, TakeoverFromAFrontEndHoldingUnconfirmedFrames)
{
    enum class Main { ConfirmsLate, NeverConfirms, Closes };
    const uint32_t changes = 80;
    for (uint16_t w : {1, 8, 11}) {
        for (Main then : {Main::ConfirmsLate, Main::NeverConfirms, Main::Closes}) {
            SCOPED_TRACE("main front-end w " + std::to_string(w) + ", then " + std::to_string(static_cast<int>(then)));
            peers.clear();
            ports.clear();
            station.reset();
            core.reset();
            Build(false, changes, 2);
            Peer& main = Connect(false, 0);
            Peer& standby = Connect(false, 1);
            main.w = w;
            main.SendU(kStartDtAct);
            ASSERT_TRUE(RunUntil([&] { return main.started; }, 1000));
            uint32_t made = 0;
            for (; made < 30; ++made) {
                Change(made);
                Run(50);
            }
            main.reads = false;
            for (; made < 33; ++made) {
                Change(made);
                Run(4);
            }
            // The first change the main front-end has not confirmed.
            const std::vector<int> confirmedPoints = PointsOf(main.asdus, 0, main.confirmed);
            const int firstOpen = confirmedPoints.empty() ? 100 : confirmedPoints.back() + 1;
            ASSERT_LT(firstOpen, 100 + 33) << "nothing left unconfirmed";

            // Changes made before the station takes the STARTDT may still go
            // to the main front-end.
            standby.SendU(kStartDtAct);
            const int64_t startedAt = nowMs;
            for (int i = 0; i < 20; ++i, ++made)
                Change(made);
            ASSERT_TRUE(RunUntil([&] { return standby.started; }, 100));
            const std::size_t sentToMain = ports[0]->sent.size();
            ASSERT_TRUE(RunUntil([&] { return !standby.iFrameAt.empty(); }, 1000));
            EXPECT_LE(standby.iFrameAt[0] - startedAt, 20) << "the standby waited for the main front-end";
            switch (then) {
            case Main::ConfirmsLate: main.reads = true; break;
            case Main::NeverConfirms: main.reads = true; main.confirms = false; break;
            case Main::Closes: main.socket.Close(); break;
            }
            for (; made < changes; ++made) {
                Change(made);
                Run(100);
            }
            // Beyond the main front-end's t2, and for one that never
            // confirms beyond the station's T.
            Run(then == Main::NeverConfirms ? 21000 : then == Main::ConfirmsLate ? 11000 : 1000);

            const std::vector<int> got = PointsOf(standby.asdus);
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.front(), firstOpen);
            for (std::size_t i = 0; i < got.size(); ++i)
                ASSERT_EQ(got[i], firstOpen + static_cast<int>(i)) << "at " << i;
            EXPECT_EQ(got.back(), static_cast<int>(100 + changes - 1));
            const std::vector<int> before = PointsOf(main.asdus);
            for (std::size_t i = 0; i < before.size(); ++i)
                ASSERT_EQ(before[i], 100 + static_cast<int>(i)) << "at " << i;
            // No I frame on the main connection once the STARTDT con went out.
            const ByteVector& out = ports[0]->sent;
            for (std::size_t at = 0; at + 2 < out.size(); at += out[at + 1] + 2u)
                EXPECT_FALSE(at >= sentToMain && (out[at + 2] & 0x01) == 0) << "an I frame on the stopped connection";
            EXPECT_TRUE(ports[1]->IsOpen());
            if (then == Main::NeverConfirms) {
                EXPECT_TRUE(ports[0]->IsOpen()) << "the stopped connection owes nothing";
            }
        }
    }
}

// The main front-end asks for a station interrogation larger than the
// window and confirms nothing; the centre then starts its standby. The
// interrogation belongs to the front-end that asked: neither its values nor
// its termination go to the standby, which gets the changes made since.
TEST_F(StepDeadline104Link, TakeoverLeavesTheStoppedFrontEndsInterrogationBehind)
{
    Build(false, 1000, 2);
    Peer& main = Connect(false, 0);
    Peer& standby = Connect(false, 1);
    main.SendU(kStartDtAct);
    ASSERT_TRUE(RunUntil([&] { return main.started; }, 1000));
    Run(200);
    main.Confirm();
    main.confirms = false;
    main.SendI({100, 1, 6, 0, 1, 0, 0, 0, 0, 20});
    ASSERT_TRUE(RunUntil([&] { return main.received >= main.confirmed + 12; }, 2000)) << "the window never filled";
    for (const ByteVector& asdu : main.asdus)
        ASSERT_FALSE(asdu[0] == 100 && (asdu[2] & 0x3F) == 10) << "the interrogation ended within the window";

    standby.SendU(kStartDtAct);
    ASSERT_TRUE(RunUntil([&] { return standby.started; }, 1000));
    Change(3);
    ASSERT_TRUE(RunUntil([&] { return !standby.asdus.empty(); }, 1000));
    Run(3000);
    for (const ByteVector& asdu : standby.asdus) {
        EXPECT_NE(asdu[0], 100) << "the interrogation's confirmation or termination";
        EXPECT_NE(asdu[2] & 0x3F, 20) << "an interrogated value";
    }
    EXPECT_EQ(PointsOf(standby.asdus), std::vector<int>{103});
}

// Our controlling station on a connected substation: it starts data
// transfer, interrogates, confirms the substation's frames t2 (10 s) later,
// and tests the silent connection every t3 (20 s); each when announced.
TEST_F(StepDeadline104Link, ConnectedControllingStationIsQuietBetweenItsTimers)
{
    Build(true);
    Connect(true);
    ASSERT_TRUE(RunUntil([&] { return peer->interrogations == 1 && peer->received >= 1; }, 2000))
        << "no STARTDT and interrogation";
    const int64_t answeredAt = nowMs;
    const int quiet = Run(45000);
    EXPECT_EQ(peer->interrogations, 1);
    ASSERT_FALSE(peer->sFrameAt.empty()) << "the interrogation's answers were never confirmed";
    EXPECT_EQ(peer->sFrameNr[0], 3);
    EXPECT_LE(peer->sFrameAt[0] - answeredAt, 11010);
    ASSERT_FALSE(peer->testAt.empty()) << "no test frame on the silent connection";
    EXPECT_LE(peer->testAt[0] - peer->sFrameAt[0], 20010);
    EXPECT_TRUE(station->port->IsOpen());
    EXPECT_GE(quiet, 20000);
}

// A substation that answered our first interrogation confirms the next one
// (a refresh of all values) and never answers it: the interrogation's bound
// (three polling timeouts, 1.5 s) ends it with its points not topical, in
// the step it announced.
TEST_F(StepDeadline104Link, UnansweredInterrogationEndsAtItsBound)
{
    Build(true);
    Connect(true);
    ASSERT_TRUE(RunUntil([&] { return peer->interrogations == 1; }, 2000));
    Run(200);
    const uint32_t before = Image();
    ASSERT_NE(before, 0xFFFFu) << "the first interrogation's values did not arrive";
    peer->confirmOnly = true;
    station->protocol->RefreshAllValues();
    ASSERT_TRUE(RunUntil([&] { return peer->interrogations == 2; }, 2000));
    const int64_t askedAt = nowMs;
    ASSERT_TRUE(RunUntil([&] { return log.ContainsFragment("GI brought no answer within 1500 ms"); }, 5000))
        << "the interrogation never ended";
    // The peer saw the request a pass after it went out.
    EXPECT_GE(nowMs - askedAt, 1500 - 4);
    EXPECT_LE(nowMs - askedAt, 1500 + 10);
    EXPECT_NE(Image(), before) << "no point marked";
}

// A command sent to the substation, which never confirms it, when the
// substation's connection is lost: the station refuses it to the core (a
// negative confirmation) in the step it announced.
TEST_F(StepDeadline104Link, CommandOfALostLinkIsRefusedInTime)
{
    core = std::make_unique<RigCore>(8);
    station = std::make_unique<Station104>(true, "10.0.0.1", core.get());
    ports.push_back(station->port);
    for (uint32_t i = 0; i < 8; ++i)
        station->masterObjects->addDigitalInput(core->objects.getDigitalInput(i), 100 + i, 0, "");
    station->masterObjects->addDigitalOutput(core->objects.getDigitalOutput(0), 2000, 0, false, false, "");
    ProtocolFactory::AddMasterLinksToIndexMaps(station->channel, station->setup);
    station->Start();
    station->Initialise();
    CChannel commanderChannel{core.get(), nullptr, SetupNode()};
    RigProtocol commander{&commanderChannel, nullptr};
    const uint32_t buffer = core->database->registerNewEventBuffer();
    commander.setEventBufferId(buffer);
    core->protocols.push_back(&commander);
    observe = [&] { return core->database->hasDigitalOutputResponses(buffer) ? 1u : 0u; };

    Connect(true);
    ASSERT_TRUE(RunUntil([&] { return peer->interrogations == 1; }, 2000));
    Run(200);
    commander.AddDigitalOutputCommand(0, 2, false, true, false, 0);
    ASSERT_TRUE(RunUntil(
        [&] {
            for (const ByteVector& asdu : peer->asdus)
                if (asdu[0] == 45)
                    return true;
            return false;
        },
        1000))
        << "no command sent";
    EXPECT_GE(Run(3000), 1000);
    EXPECT_FALSE(core->database->hasDigitalOutputResponses(buffer));

    peer->socket.Close();
    ASSERT_TRUE(RunUntil([&] { return core->database->hasDigitalOutputResponses(buffer); }, 1000))
        << "the command was not refused";
    Database::SDigitalOutputResponse response;
    ASSERT_GE(commander.GetDigitalOutputResponse(response), 0);
    EXPECT_TRUE(response.responseType == Database::ResponseExecNack || response.responseType == Database::ResponseSelectNack);
}

// Our controlling station whose substation is never reached: it leaves
// polling, waits out its remove time and retries, again and again; each of
// these steps comes when announced, and the waits are quiet.
TEST_F(StepDeadline104Link, UnreachedSubstationIsRetriedInTime)
{
    Build(true);
    const int quiet = Run(90000);
    EXPECT_TRUE(station->protocol->isRemovedFromPolling());
    EXPECT_GE(station->protocol->getRetriesTotal(), 2u) << "no retry after the remove time";
    EXPECT_GE(quiet, 44000);
}

} // namespace
} // namespace kavex::test::iec

namespace kavex::test::iec {
namespace {

// Our controlling station with two addresses of its substation (two ports
// of its channel): data transfer runs on the first, the second stands by
// and is tested every t3; when the first is lost, STARTDT goes out on the
// second at once and the station is interrogated there. Each step when
// announced, and the standby's supervision quiet between its test frames.
TEST_F(StepDeadline104Link, StandbyAddressIsSupervisedAndTakesOverInTime)
{
    Build(true, 8, 2);
    Peer& main = Connect(true, 0);
    Peer& standby = Connect(true, 1);
    ASSERT_TRUE(RunUntil([&] { return main.interrogations == 1; }, 2000)) << "no interrogation on the main address";
    EXPECT_GE(Run(45000), 20000);
    EXPECT_FALSE(standby.started);
    EXPECT_EQ(standby.interrogations, 0);
    ASSERT_GE(standby.testAt.size(), 2u) << "the standby connection was not supervised";
    EXPECT_LE(standby.testAt[1] - standby.testAt[0], 20010);

    // The main address is lost: the standby takes over at once.
    main.socket.Close();
    const int64_t lostAt = nowMs;
    ASSERT_TRUE(RunUntil([&] { return standby.interrogations == 1; }, 2000));
    EXPECT_TRUE(standby.started);
    EXPECT_LE(nowMs - lostAt, 100);
    EXPECT_FALSE(station->protocol->isRemovedFromPolling());
    EXPECT_GE(Run(30000), 12000);
}

// A controlling station on two addresses of its substation (T = 20 s: t1,
// and t3 of each connection). Data transfer runs on the first; the first
// closes late in its test period, and the second address's peer holds its
// STARTDT con back for almost t1. Meanwhile the closed address's test period
// runs out: the station stays in polling (the other address is connected),
// and its link is good again, interrogated there, once the STARTDT con
// comes.
TEST_F(StepDeadline104Link, AClosedAddressLeavesTheStationInPollingWhileTheOtherAwaitsItsStartDtCon)
{
    Build(true, 8, 2);
    Peer& first = Connect(true, 0);
    Peer& second = Connect(true, 1);
    second.holdStartDt = true;
    ASSERT_TRUE(RunUntil([&] { return first.interrogations == 1 && Link().IsCommunicationOk(); }, 2000));
    const int64_t lastFrameAt = nowMs;
    // Both are tested after t3, and both answer.
    Run(19000);
    ASSERT_FALSE(second.startDtHeld);

    first.socket.Close();
    ASSERT_TRUE(RunUntil([&] { return second.startDtHeld; }, 1000)) << "no STARTDT on the other address";
    const int64_t startDtAt = nowMs;
    // The first address's test period (t3 after its last frame) runs out
    // while the STARTDT con is held.
    ASSERT_LT(startDtAt, lastFrameAt + 20000 + 2000);
    while (nowMs < startDtAt + 19000) {
        Pass();
        ASSERT_FALSE(station->protocol->isRemovedFromPolling())
            << "out of polling " << nowMs - startDtAt << " ms into the wait for the STARTDT con";
    }
    second.ReleaseStartDt();
    ASSERT_TRUE(RunUntil([&] { return second.interrogations == 1 && Link().IsCommunicationOk(); }, 1000));
    EXPECT_FALSE(station->protocol->isRemovedFromPolling());
    Database::SDigitalInput value;
    core->database->getDigitalInputValue(1, value);
    EXPECT_EQ(value.value, 2) << "the interrogation on the other address brought the value";
    EXPECT_FALSE(value.notTopical);
    EXPECT_FALSE(log.ContainsFragment("Remove from polling"));
}

// The same station, serving on the first address; the second, standing by,
// is given up by the link itself: its test frame unanswered for t1, or a
// frame of an impossible length. The first serves on: the link stays good, the station
// in polling and not interrogated again, and its values stay topical.
TEST_F(StepDeadline104Link, AStandbyAddressTheLinkGivesUpLeavesTheServingOneGood)
{
    for (const bool silent : {true, false}) {
        SCOPED_TRACE(silent ? "test frame unanswered" : "bad bytes");
        ports.clear();
        peers.clear();
        station.reset();
        Build(true, 8, 2);
        Peer& first = Connect(true, 0);
        Peer& second = Connect(true, 1);
        ASSERT_TRUE(RunUntil([&] { return first.interrogations == 1 && Link().IsCommunicationOk(); }, 2000));
        bool wentBad = false;
        observe = [&] {
            wentBad = wentBad || !Link().IsCommunicationOk();
            return 0u;
        };
        if (silent)
            second.answerTests = false;
        else
            second.Send({0x68, 0x02, 0x00, 0x00});
        const std::string reason = silent ? "Request disconnect, receive message timeout"
                                          : "Request disconnect, invalid message length";
        ASSERT_TRUE(RunUntil([&] { return log.ContainsFragment(reason); }, 45000)) << "the standby was not given up";
        // (The channel closes the TCP connection the link gave up; this
        // rig's port is no TCP port of the channel's, so its peer does.)
        second.socket.Close();
        Run(2000);
        ASSERT_FALSE(ports[1]->IsOpen());
        observe = nullptr;
        EXPECT_FALSE(wentBad) << "the link state went bad with the standby";
        EXPECT_TRUE(Link().IsCommunicationOk());
        EXPECT_FALSE(station->protocol->isRemovedFromPolling());
        EXPECT_EQ(first.interrogations, 1) << "interrogated again as if its link had been lost";
        EXPECT_EQ(station->protocol->getTimeoutsTotal(), 0u);
        Database::SDigitalInput value;
        core->database->getDigitalInputValue(1, value);
        EXPECT_FALSE(value.notTopical);
    }
}

// What `remove-count` and `remove-time` (T = 20 s) count on a 104 link with
// one address, at the figures the plant keys give: frames are not repeated
// (TCP carries them); a lost connection counts one failed exchange; a
// station with no connection left is removed when its test period (t3 = T
// after the last frame received from it) runs out, whatever the count, and
// is tried again every T.
TEST_F(StepDeadline104Link, RemovedWhenTheTestPeriodFindsNoConnectionAndTriedAgainEveryRemoveTime)
{
    Build(true);
    Connect(true);
    ASSERT_TRUE(RunUntil([&] { return peer->interrogations == 1 && Link().IsCommunicationOk(); }, 2000));
    // The station's last frame: its answer to the test frame t3 later.
    ASSERT_TRUE(RunUntil([&] { return peer->testAt.size() == 1; }, 25000));
    const int64_t lastFrameAt = peer->testAt[0];
    Run(100);
    peer->socket.Close();
    std::vector<int64_t> removedAt;
    bool removed = false;
    while (nowMs < lastFrameAt + 70000) {
        Pass();
        if (station->protocol->isRemovedFromPolling() != removed) {
            removed = !removed;
            if (removed)
                removedAt.push_back(nowMs);
        }
        if (removedAt.empty()) {
            ASSERT_LE(station->protocol->getTimeoutsTotal(), 1u) << "more than the lost connection counted";
        }
    }
    ASSERT_GE(removedAt.size(), 1u);
    EXPECT_NEAR(static_cast<double>(removedAt[0] - lastFrameAt), 20000, 10);
    EXPECT_TRUE(log.ContainsFragment("Remove from polling"));
    // Out of polling and tried again every T while no connection is back.
    EXPECT_GE(station->protocol->getRetriesTotal(), 1u);
    EXPECT_TRUE(removed);
}

} // namespace
} // namespace kavex::test::iec
