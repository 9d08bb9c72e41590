// The 104 link procedure against a raw peer of the tests' own: frames are
// written in hex into a connection's receive ring and what the link sent is
// read back from its send ring, on a fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

#include "FakeClock.h"
#include "LogCapture.h"
#include "iec/link104/Apci.h"
#include "iec/link104/Iec104Link.h"
#include "iec/link104/TestLink.h"
#include "system/ActingGate.h"
#include "system/OrderlyStop.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace iec104_link_test {

using Iec::Iec104Link;
using Iec::LinkResult;
using kavex::test::FakeClock;
using kavex::test::LogCapture;
using kavex::test::iec::Bytes;
using kavex::test::iec::Hex;
using kavex::test::iec::RecordingHost;
using kavex::test::iec::RingConnection;

namespace {

std::string Seq(uint16_t n)
{
    uint8_t b[2];
    Iec::Apci::PutSequence(b, n);
    return Hex(std::vector<uint8_t>{b[0], b[1]});
}

// Frames of the raw peer.
std::string IFrame(uint16_t ns, uint16_t nr, const std::string& asdu)
{
    const auto a = Bytes(asdu);
    char len[4];
    std::snprintf(len, sizeof len, "%02X", static_cast<unsigned>(a.size() + 4));
    return std::string("68 ") + len + " " + Seq(ns) + " " + Seq(nr) + " " + asdu;
}
std::string SFrame(uint16_t nr) { return "68 04 01 00 " + Seq(nr); }
const char* kStartAct = "68 04 07 00 00 00";
const char* kStartCon = "68 04 0B 00 00 00";
const char* kStopAct = "68 04 13 00 00 00";
const char* kStopCon = "68 04 23 00 00 00";
const char* kTestAct = "68 04 43 00 00 00";
const char* kTestCon = "68 04 83 00 00 00";

const std::string kAsdu = "01 01 03 00 01 00 64 00 00 01";

class Link104 : public ::testing::Test {
protected:
    void Make(bool controlling, Iec::Apci::Parameters p, int connections = 1)
    {
        for (int i = 0; i < connections; ++i)
            conns.push_back(std::make_unique<RingConnection>(500, p.t == 0 ? 30 : p.t));
        link = std::make_unique<Iec104Link>(host, controlling, p);
        link->SetFrameOutcome([this](uint64_t tag, bool confirmed) { outcomes.emplace_back(tag, confirmed); });
        for (auto& c : conns)
            link->AddConnection(*c);
    }
    LinkResult Step(const std::string& asdu = "", bool retain = true)
    {
        const auto tx = Bytes(asdu);
        rxLength = 0;
        const LinkResult r = link->Step(rx, &rxLength, 252, tx.data(), static_cast<uint32_t>(tx.size()), retain);
        received = Hex(std::vector<uint8_t>(rx, rx + rxLength));
        return r;
    }
    // Steps until the offered ASDU went out (result ConfirmedPositive).
    void Send(const std::string& asdu, bool retain = true)
    {
        for (int i = 0; i < 5; ++i)
            if (Step(asdu, retain) == LinkResult::ConfirmedPositive)
                return;
        FAIL() << "ASDU not sent";
    }
    RingConnection& c(int i = 0) { return *conns[static_cast<std::size_t>(i)]; }
    void Started(int i = 0)
    {
        c(i).Receive(kStartAct);
        Step();
        ASSERT_EQ(c(i).Sent(), kStartCon);
    }

    FakeClock clock;
    LogCapture log{"test.link"};
    RecordingHost host;
    std::vector<std::unique_ptr<RingConnection>> conns;
    std::unique_ptr<Iec104Link> link;
    std::vector<std::pair<uint64_t, bool>> outcomes;
    uint8_t rx[256] = {};
    uint32_t rxLength = 0;
    std::string received;
};

TEST(Apci, SequenceNumbersCountModulo32768)
{
    struct Case {
        uint16_t n;
        const char* octets;
    } cases[] = {{0, "00 00"}, {1, "02 00"}, {127, "FE 00"}, {128, "00 01"}, {32767, "FE FF"}};
    for (const auto& k : cases) {
        EXPECT_EQ(Seq(k.n), k.octets) << k.n;
        const auto b = Bytes(k.octets);
        EXPECT_EQ(Iec::Apci::GetSequence(b[0], b[1]), k.n);
    }
    EXPECT_EQ(Iec::Apci::Next(32767), 0);
    EXPECT_EQ(Iec::Apci::Distance(32766, 1), 3);
    // Acknowledgements: between the last one and V(S), across the wrap.
    EXPECT_TRUE(Iec::Apci::IsValidAck(32766, 0, 1));
    EXPECT_TRUE(Iec::Apci::IsValidAck(32766, 1, 1));
    EXPECT_FALSE(Iec::Apci::IsValidAck(32766, 2, 1));
    EXPECT_FALSE(Iec::Apci::IsValidAck(32766, 32765, 1));
}

TEST(Apci, UnusableParametersAreRefusedWithDefaults)
{
    struct Case {
        uint32_t k, w, t;
        uint32_t ek, ew, et;
        bool refused;
    } cases[] = {
        {100, 1, 20, 100, 1, 20, false}, {12, 8, 15, 12, 8, 15, false}, {1, 1, 20, 1, 1, 20, false},
        {0, 1, 20, 12, 1, 20, true},     {12, 12, 20, 12, 8, 20, true}, {12, 0, 20, 12, 8, 20, true},
        {5, 9, 20, 5, 4, 20, true},      {32768, 8, 20, 12, 8, 20, true}, {12, 8, 0, 12, 8, 20, true},
        {12, 8, 256, 12, 8, 20, true},
    };
    for (const auto& k : cases) {
        std::string messages;
        const auto p = Iec::Apci::CheckParameters({k.k, k.w, k.t}, messages);
        EXPECT_EQ(p.k, k.ek) << k.k << "/" << k.w << "/" << k.t;
        EXPECT_EQ(p.w, k.ew) << k.k << "/" << k.w << "/" << k.t;
        EXPECT_EQ(p.t, k.et) << k.k << "/" << k.w << "/" << k.t;
        EXPECT_EQ(!messages.empty(), k.refused) << messages;
    }
}

TEST_F(Link104, RefusedParametersAreLoggedAtConstruction)
{
    Make(false, {12, 12, 0});
    EXPECT_EQ(link->GetParameters().w, 8u);
    EXPECT_EQ(link->GetParameters().t, 20u);
    EXPECT_TRUE(log.Contains("Invalid 104 link parameter: w 12 outside 1..11 (below k 12), using 8"));
    EXPECT_TRUE(log.Contains("Invalid 104 link parameter: T 0 s outside 1..255 s, using 20 s"));
}

TEST_F(Link104, ControlledStationExchangesIAndSFrames)
{
    Make(false, {12, 2, 20});
    EXPECT_EQ(Step(kAsdu), LinkResult::NoEvent);  // no data transfer yet: held
    EXPECT_EQ(c().Sent(), "");
    EXPECT_TRUE(link->IsTransmitPending());
    // STARTDT: confirmed, and the held ASDU goes out in the same step.
    c().Receive(kStartAct);
    EXPECT_EQ(Step(), LinkResult::ConfirmedPositive);
    EXPECT_EQ(c().Sent(), std::string(kStartCon) + " 68 0E 00 00 00 00 " + kAsdu);
    EXPECT_FALSE(link->IsTransmitPending());
    Send(kAsdu);
    EXPECT_EQ(c().Sent(), "68 0E 02 00 00 00 " + kAsdu);

    // The peer's I frames: the ASDU is handed up; the second one (w = 2)
    // is acknowledged by an S frame, which also carries the first.
    c().Receive(IFrame(0, 1, "AA BB"));
    EXPECT_EQ(Step(), LinkResult::AsduReceived);
    EXPECT_EQ(received, "AA BB");
    EXPECT_EQ(Step(), LinkResult::NoEvent);
    EXPECT_EQ(c().Sent(), "");
    c().Receive(IFrame(1, 2, "CC"));
    EXPECT_EQ(Step(), LinkResult::AsduReceived);
    Step();
    EXPECT_EQ(c().Sent(), SFrame(2));
    EXPECT_EQ(link->GetUnconfirmedCount(), 0u);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0], std::make_pair(uint64_t{1}, true));
    EXPECT_EQ(outcomes[1], std::make_pair(uint64_t{2}, true));
    EXPECT_TRUE(host.communicationOk);
}

// The standby of a pair of gateways: a centre's STARTDT stays unconfirmed
// (TESTFR is still answered, so the centre keeps the connection as its
// standby one) until the side becomes active, which confirms it at once; a
// side that becomes the standby again ends the data transfer it served, and
// confirms a STARTDT again only once it is active again. An ASDU offered
// while the side may not act is handed back, not kept for later: its events
// go out again from the journal's marks once the side acts.
TEST_F(Link104, TheStandbyOfAPairServesNoDataTransfer)
{
    struct Restore {
        ~Restore() { Gateway::System::ClearActingGate(); }
    } restore;
    Make(false, {12, 2, 20});
    Gateway::System::SetActingLease(0);
    c().Receive(kStartAct);
    Step(kAsdu);
    EXPECT_EQ(c().Sent(), "");
    EXPECT_EQ(outcomes, (std::vector<std::pair<uint64_t, bool>>{{1, false}}));
    EXPECT_FALSE(link->IsReadyForData());
    EXPECT_TRUE(log.Contains("STARTDT not confirmed: this gateway is the standby of its pair"));
    c().Receive(kTestAct);
    Step();
    EXPECT_EQ(c().Sent(), kTestCon);

    Gateway::System::SetActingLease(Gateway::System::SteadyMs() + 3600 * 1000);
    Step(kAsdu);
    EXPECT_EQ(c().Sent(), std::string(kStartCon) + " 68 0E 00 00 00 00 " + kAsdu)
        << "the STARTDT held is confirmed without another";
    EXPECT_TRUE(link->IsReadyForData());
    EXPECT_TRUE(log.Contains("STARTDT confirmed: this gateway became the active side of its pair"));

    Gateway::System::SetActingLease(0);
    Step();
    EXPECT_FALSE(link->IsReadyForData());
    EXPECT_FALSE(host.communicationOk);
    c().Receive(kStartAct);
    Step();
    EXPECT_EQ(c().Sent(), "");
}

TEST_F(Link104, SequenceNumbersWrapAt32768)
{
    Make(false, {12, 8, 20});
    Started();
    c().vs = 32767;
    c().ack = 32767;
    c().vr = 32767;
    c().ackSent = 32767;
    Send(kAsdu);
    EXPECT_EQ(c().Sent(), "68 0E FE FF FE FF " + kAsdu);
    EXPECT_EQ(c().vs, 0);
    // N(R) 0 confirms the frame numbered 32767; N(S) 32767 is the one due.
    c().Receive(IFrame(32767, 0, "AA"));
    EXPECT_EQ(Step(), LinkResult::AsduReceived);
    EXPECT_EQ(c().vr, 0);
    EXPECT_EQ(link->GetUnconfirmedCount(), 0u);
    // An acknowledgement of a frame never sent closes the connection.
    c().Receive(SFrame(1));
    EXPECT_EQ(Step(), LinkResult::ConnectionClosed);
}

// A connection that lives long enough wraps both its numbers while frames
// are in flight: frames sent on either side of the wrap stay in the window
// and are confirmed in their order, a part at a time; the peer's frames
// across the wrap are taken and acknowledged after w of them.
TEST_F(Link104, FramesInFlightAcrossTheWrapAreConfirmedInOrder)
{
    Make(false, {12, 8, 20});
    Started();
    c().vs = c().ack = 32765;
    c().vr = c().ackSent = 32765;
    std::string sent;
    for (const uint16_t ns : {32765, 32766, 32767, 0, 1}) {
        Send(kAsdu);
        sent += (sent.empty() ? "" : " ") + IFrame(ns, 32765, kAsdu);
    }
    EXPECT_EQ(c().Sent(), sent);
    EXPECT_EQ(link->GetUnconfirmedCount(), 5u);
    // N(R) 32767 confirms the two frames before it.
    c().Receive(SFrame(32767));
    Step();
    EXPECT_EQ(link->GetUnconfirmedCount(), 3u);
    ASSERT_EQ(outcomes.size(), 2u);
    // N(R) 2 confirms the rest, across the wrap.
    c().Receive(SFrame(2));
    Step();
    EXPECT_EQ(link->GetUnconfirmedCount(), 0u);
    ASSERT_EQ(outcomes.size(), 5u);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        EXPECT_TRUE(outcomes[i].second) << i;
        if (i > 0) {
            EXPECT_LT(outcomes[i - 1].first, outcomes[i].first) << i;
        }
    }
    // Eight frames of the peer from N(S) 32765 on: every one is taken, the
    // eighth is acknowledged with N(R) 5.
    for (uint16_t i = 0; i < 8; ++i) {
        c().Receive(IFrame(static_cast<uint16_t>((32765 + i) % 32768), 2, "AA"));
        EXPECT_EQ(Step(), LinkResult::AsduReceived) << i;
    }
    Step();
    EXPECT_EQ(c().Sent(), SFrame(5));
    EXPECT_EQ(c().vr, 5);
    EXPECT_TRUE(host.communicationOk);
}

TEST_F(Link104, StartDtKeepsTheSequenceNumbersOfTheConnection)
{
    Make(false, {12, 1, 20});
    Started();
    Send(kAsdu);
    c().Sent();
    c().Receive(IFrame(0, 1, "AA"));
    Step();
    Step();  // w = 1: S frame
    EXPECT_EQ(c().Sent(), SFrame(1));
    c().Receive(kStopAct);
    Step();
    EXPECT_EQ(c().Sent(), kStopCon);
    Started();
    Send(kAsdu);
    // Numbering goes on: N(S) 1, N(R) 1.
    EXPECT_EQ(c().Sent(), "68 0E 02 00 02 00 " + kAsdu);
}

TEST_F(Link104, ConfirmationsWeSendWaitForNothing)
{
    Make(false, {12, 8, 20});
    Started();
    // Silence well beyond the receive timeout after STARTDT con and TESTFR
    // con: the connection stays.
    clock.AdvanceMs(5000);
    EXPECT_EQ(Step(), LinkResult::NoEvent);
    c().Receive(kTestAct);
    Step();
    EXPECT_EQ(c().Sent(), kTestCon);
    clock.AdvanceMs(5000);
    EXPECT_EQ(Step(), LinkResult::NoEvent);
    EXPECT_FALSE(log.ContainsFragment("Request disconnect"));
}

TEST_F(Link104, ControllingStationStartsDataTransferAndWaitsT1ForTheConfirmation)
{
    LogCapture portLog("test.link.port");
    Make(true, {12, 8, 10});
    EXPECT_EQ(Step(), LinkResult::NoEvent);
    EXPECT_EQ(c().Sent(), kStartAct);
    // Not sent again while it waits.
    EXPECT_EQ(Step(), LinkResult::NoEvent);
    EXPECT_EQ(c().Sent(), "");
    c().Receive(kStartCon);
    Step();
    EXPECT_EQ(link->GetActiveConnection(), &c());
    Send(kAsdu);
    EXPECT_EQ(c().Sent(), "68 0E 00 00 00 00 " + kAsdu);

    // A second try after the connection is made again: unconfirmed within
    // T it is closed. (The station's STOPDT is confirmed once our frame is.)
    c().Receive(kStopAct);
    Step();
    EXPECT_EQ(c().Sent(), "");
    c().Receive(SFrame(1));
    Step();
    EXPECT_EQ(c().Sent(), kStopCon);
    clock.AdvanceMs(10001);
    Step();
    EXPECT_EQ(c().Sent(), kStartAct);
    clock.AdvanceMs(9000);
    EXPECT_EQ(Step(), LinkResult::NoEvent);
    clock.AdvanceMs(1001);
    EXPECT_EQ(Step(), LinkResult::ConnectionClosed);
    EXPECT_TRUE(portLog.Contains("Request disconnect, receive message timeout"));
}

TEST_F(Link104, IdleConnectionIsTestedThenClosed)
{
    LogCapture portLog("test.link.port");
    Make(false, {12, 8, 10});
    Started();
    clock.AdvanceMs(10001);
    Step();
    EXPECT_EQ(c().Sent(), kTestAct);
    c().Receive(kTestCon);
    EXPECT_EQ(Step(), LinkResult::ConfirmedPositive);
    clock.AdvanceMs(10001);
    Step();
    EXPECT_EQ(c().Sent(), kTestAct);
    clock.AdvanceMs(10001);
    EXPECT_EQ(Step(), LinkResult::ConnectionClosed);
    EXPECT_EQ(portLog.Lines().size(), 1u);
    EXPECT_FALSE(c().connected);
    EXPECT_EQ(link->GetActiveConnection(), nullptr);
    EXPECT_FALSE(host.communicationOk);
}

TEST_F(Link104, WindowKLimitsUnconfirmedFrames)
{
    Make(false, {3, 2, 20});
    Started();
    for (int i = 0; i < 3; ++i)
        Send(kAsdu);
    c().Sent();
    EXPECT_EQ(link->GetUnconfirmedCount(), 3u);
    EXPECT_EQ(Step(kAsdu), LinkResult::NoEvent);  // taken, held: window full
    EXPECT_EQ(c().Sent(), "");
    EXPECT_TRUE(link->IsTransmitPending());
    EXPECT_FALSE(link->IsReadyForData());
    // Two confirmed: the held frame goes out in the same step.
    c().Receive(SFrame(2));
    EXPECT_EQ(Step(), LinkResult::ConfirmedPositive);
    EXPECT_EQ(c().Sent(), "68 0E 06 00 00 00 " + kAsdu);
    EXPECT_EQ(link->GetUnconfirmedCount(), 2u);
    EXPECT_EQ(outcomes.size(), 2u);
}

// Data for the link only while data transfer is started: before STARTDT,
// after STOPDT and once the connection is closed, nothing is to be read for
// it (what would be read would wait in a frame while the database takes the
// reads back for the lost peer).
TEST_F(Link104, ReadyForDataOnlyWhileDataTransferIsStarted)
{
    Make(false, {12, 8, 20});
    EXPECT_FALSE(link->IsReadyForData()) << "before STARTDT";
    Started();
    EXPECT_TRUE(link->IsReadyForData());
    c().Receive(kStopAct);
    Step();
    EXPECT_EQ(c().Sent(), kStopCon);
    EXPECT_FALSE(link->IsReadyForData()) << "after STOPDT";
    Started();
    EXPECT_TRUE(link->IsReadyForData());
    c().portOpen = false;
    Step();
    EXPECT_FALSE(link->IsReadyForData()) << "connection closed";
}

TEST_F(Link104, AcknowledgementAfterT2WhenFewerThanWFramesCame)
{
    Make(false, {12, 8, 10});
    Started();
    c().Receive(IFrame(0, 0, "AA"));
    EXPECT_EQ(Step(), LinkResult::AsduReceived);
    clock.AdvanceMs(4000);
    Step();
    EXPECT_EQ(c().Sent(), "");
    clock.AdvanceMs(2000);  // later than T / 2 = 5 s
    Step();
    EXPECT_EQ(c().Sent(), SFrame(1));
    clock.AdvanceMs(3000);
    Step();
    EXPECT_EQ(c().Sent(), "");

    // An I frame carries the acknowledgement: the wait starts anew with the
    // next frame received, not from the stale deadline.
    c().Receive(IFrame(1, 0, "BB"));
    Step();
    Send(kAsdu);
    EXPECT_EQ(c().Sent(), "68 0E 00 00 04 00 " + kAsdu);
    clock.AdvanceMs(6000);
    c().Receive(IFrame(2, 1, "CC"));
    Step();
    Step();
    EXPECT_EQ(c().Sent(), "");
    clock.AdvanceMs(6000);
    Step();
    EXPECT_EQ(c().Sent(), SFrame(3));
}

// A side of a pair that stops acting keeps none of its events' frames for
// a later peer: the new active side serves the events from the marks it
// took, and a frame kept here would reach a centre when this side acts
// again, older than what the centre got from the other side meanwhile.
// Every frame of the time it acted, sent and unconfirmed or waiting for the
// window, is handed back (not confirmed), and the next data transfer starts
// with none.
TEST_F(Link104, ASideThatStopsActingKeepsNoFrameForALaterPeer)
{
    struct Restore {
        ~Restore() { Gateway::System::ClearActingGate(); }
    } restore;
    Make(false, {2, 1, 20});
    Gateway::System::SetActingLease(Gateway::System::SteadyMs() + 3600 * 1000);
    Started();
    Send("01 01 03 00 01 00 64 00 00 01", true);
    Send("01 01 03 00 01 00 65 00 00 01", true);
    Step("01 01 03 00 01 00 66 00 00 01", true);  // the window (k = 2) is full: it waits
    c().Sent();
    ASSERT_TRUE(outcomes.empty());

    Gateway::System::SetActingLease(0);
    Step();
    EXPECT_EQ(outcomes, (std::vector<std::pair<uint64_t, bool>>{{1, false}, {2, false}, {3, false}}));

    // Active again, the centre starts data transfer anew: nothing of before.
    Gateway::System::SetActingLease(Gateway::System::SteadyMs() + 3600 * 1000);
    c().connected = true;
    c().PortConnected();
    c().Sent();
    Started();
    Step();
    Step();
    EXPECT_EQ(c().Sent(), "");
    Send("01 01 03 00 01 00 67 00 00 01", true);
    EXPECT_EQ(c().Sent(), "68 0E 00 00 00 00 01 01 03 00 01 00 67 00 00 01");
}

// A centre's frame that reached the side before it stopped acting (in the
// connection's receive ring when the lease ran out) is taken and handed up
// before the data transfer ends, so the command it carries gets its answer
// on that connection; the peer is not blamed for a frame on a connection the
// side had ended unread.
TEST_F(Link104, AFrameReceivedBeforeTheSideStoppedActingIsTakenBeforeTheDataTransferEnds)
{
    struct Restore {
        ~Restore() { Gateway::System::ClearActingGate(); }
    } restore;
    Make(false, {12, 8, 20});
    Gateway::System::SetActingLease(Gateway::System::SteadyMs() + 3600 * 1000);
    Started();
    c().Receive(IFrame(0, 0, "2D 01 06 00 01 00 A2 0F 00 01"));
    Gateway::System::SetActingLease(0);
    EXPECT_EQ(Step(), LinkResult::AsduReceived);
    EXPECT_EQ(received, "2D 01 06 00 01 00 A2 0F 00 01");
    // Nothing more owed: the next step ends the data transfer.
    EXPECT_EQ(Step(), LinkResult::ConnectionClosed);
    EXPECT_FALSE(c().connected);
    EXPECT_FALSE(log.Contains("non-active port"));
}

// The centre's order to force the other side makes this side yield; the
// centre sends a command a few ms behind the order, which arrives only after
// the order's confirmation and termination have left. The side still holds
// the connection for it: the command is taken (the application layer
// refuses it) and its answer goes out. The data transfer ends 200 ms after
// the last answer, when nothing more has come.
TEST_F(Link104, ARequestRightBehindTheOrderThatMadeTheSideYieldIsTakenAndAnswered)
{
    struct Restore {
        ~Restore() { Gateway::System::ClearActingGate(); }
    } restore;
    Make(false, {12, 8, 20});
    Gateway::System::SetActingLease(Gateway::System::SteadyMs() + 3600 * 1000);
    Started();
    const std::string order = "2D 01 06 00 01 00 A2 0F 00 81";
    c().Receive(IFrame(0, 0, order));
    EXPECT_EQ(Step(), LinkResult::AsduReceived);
    Gateway::System::SetActingLease(0);
    const auto answer = [&](const std::string& asdu) {
        host.answerWaiting = host.answerOffered = true;
        Send(asdu, false);
        host.answerWaiting = host.answerOffered = false;
    };
    answer("2D 01 07 00 01 00 A2 0F 00 81");
    answer("2D 01 0A 00 01 00 A2 0F 00 81");
    c().Sent();
    clock.AdvanceMs(20);
    EXPECT_EQ(Step(), LinkResult::NoEvent);
    ASSERT_TRUE(c().connected);
    // The command behind the order.
    c().Receive(IFrame(1, 2, "2D 01 06 00 01 00 D0 07 00 81"));
    EXPECT_EQ(Step(), LinkResult::AsduReceived);
    EXPECT_EQ(received, "2D 01 06 00 01 00 D0 07 00 81");
    answer("2D 01 47 00 01 00 D0 07 00 81");
    EXPECT_EQ(c().Sent(), "68 0E 04 00 04 00 2D 01 47 00 01 00 D0 07 00 81");
    clock.AdvanceMs(199);
    EXPECT_EQ(Step(), LinkResult::NoEvent);
    clock.AdvanceMs(2);
    EXPECT_EQ(Step(), LinkResult::ConnectionClosed);
    EXPECT_FALSE(c().connected);
}

// A controlled station whose program has begun its orderly stop sends no
// new I frame: the event frame waiting for the window, and one offered
// later, go back unconfirmed (their events stay for the next start); an
// answer owed still goes out; the centre's acknowledgements of what was
// sent are still taken, so they are confirmed.
TEST_F(Link104, AStationThatIsStoppingSendsNothingNewAndTakesTheAcknowledgements)
{
    struct Restore {
        ~Restore() { Gateway::System::CancelOrderlyStop(); }
    } restore;
    Make(false, {2, 1, 20});
    Started();
    Send("01 01 03 00 01 00 64 00 00 01");
    Send("01 01 03 00 01 00 65 00 00 01");
    Step("01 01 03 00 01 00 66 00 00 01");  // the window (k = 2) is full: it waits
    c().Sent();
    Gateway::System::BeginOrderlyStop();
    Step();
    EXPECT_EQ(outcomes, (std::vector<std::pair<uint64_t, bool>>{{3, false}}));
    c().Receive(SFrame(1));
    Step();
    EXPECT_EQ(outcomes, (std::vector<std::pair<uint64_t, bool>>{{3, false}, {1, true}}));
    Step("01 01 03 00 01 00 67 00 00 01");
    Step();
    EXPECT_EQ(c().Sent(), "");
    EXPECT_EQ(outcomes.back(), std::make_pair(uint64_t{4}, false));
    host.answerOffered = true;
    Send("2D 01 07 00 01 00 D0 07 00 81", false);
    EXPECT_EQ(c().Sent(), "68 0E 04 00 00 00 2D 01 07 00 01 00 D0 07 00 81");
    c().Receive(SFrame(3));
    Step();
    EXPECT_EQ(outcomes, (std::vector<std::pair<uint64_t, bool>>{{3, false}, {1, true}, {4, false}, {2, true}, {5, true}}));
}

TEST_F(Link104, UnconfirmedFramesAfterT1CloseTheConnectionAndAreHandedBackOrSentAgain)
{
    LogCapture portLog("test.link.port");
    Make(false, {12, 8, 10});
    Started();
    Send("01 01 03 00 01 00 64 00 00 01", true);
    EXPECT_EQ(link->SentTag(), 1u);
    Send("64 01 07 00 01 00 00 00 00 14", false);  // an interrogation: not retained
    Send("1E 01 03 00 01 00 65 00 00 01", true);
    c().Sent();
    clock.AdvanceMs(10001);
    EXPECT_EQ(Step(), LinkResult::ConnectionClosed);
    EXPECT_TRUE(portLog.Contains("Request disconnect, acknowledge timeout"));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0], std::make_pair(uint64_t{2}, false));

    // The port is connected again: the retained frames go out first, one
    // per step, numbered anew.
    c().connected = true;
    c().PortConnected();
    c().Sent();
    Started();
    Step();
    EXPECT_EQ(c().Sent(), "68 0E 00 00 00 00 01 01 03 00 01 00 64 00 00 01");
    Step();
    EXPECT_EQ(c().Sent(), "68 0E 02 00 00 00 1E 01 03 00 01 00 65 00 00 01");
    c().Receive(SFrame(2));
    Step();
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[1], std::make_pair(uint64_t{1}, true));
    EXPECT_EQ(outcomes[2], std::make_pair(uint64_t{3}, true));
}

TEST_F(Link104, AcknowledgementDuringResendingConfirmsOnlyFramesSentAgain)
{
    Make(false, {12, 8, 10});
    Started();
    for (const char* ioa : {"01", "02", "03"})
        Send(std::string("01 01 03 00 01 00 ") + ioa + " 00 00 01");
    clock.AdvanceMs(10001);
    EXPECT_EQ(Step(), LinkResult::ConnectionClosed);
    c().connected = true;
    c().PortConnected();
    c().Sent();
    Started();
    Step();  // the first frame again, N(S) 0
    // The new connection's peer confirms it while two still wait to go out
    // again: only the frame it has seen is confirmed.
    c().Receive(SFrame(1));
    Step();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0], std::make_pair(uint64_t{1}, true));
    Step();
    Step();
    c().Receive(SFrame(3));
    Step();
    EXPECT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(c().Sent(), "68 0E 00 00 00 00 01 01 03 00 01 00 01 00 00 01 "
                          "68 0E 02 00 00 00 01 01 03 00 01 00 02 00 00 01 "
                          "68 0E 04 00 00 00 01 01 03 00 01 00 03 00 00 01");
}

TEST_F(Link104, ProtocolErrorsCloseTheConnection)
{
    struct Case {
        std::string frame;
        const char* reason;
    } cases[] = {
        {IFrame(1, 0, "AA"), "received invalid message send count"},
        {IFrame(0, 2, "AA"), "received invalid message receive count"},
        {SFrame(2), "invalid message counter"},
        {"68 02 01 00", "invalid message length"},
        {"68 FE 00 00 00 00", "invalid message length"},
        {"68 04 00 00 00 00", "invalid message length"},  // an I frame without ASDU
        {"68 05 01 00 00 00 00", "too long S-format message"},
        {"68 05 43 00 00 00 00", "too long U-format message"},
        {"16 68 04 01 00 00 00", "invalid message start symbol"},
    };
    for (const auto& k : cases) {
        conns.clear();
        outcomes.clear();
        link.reset();
        LogCapture portLog("test.link.port");
        Make(false, {12, 8, 20});
        Started();
        Send(kAsdu);  // one frame out: N(R) 1 is valid, 2 is not
        c().Sent();
        c().Receive(k.frame);
        EXPECT_EQ(Step(), LinkResult::ConnectionClosed) << k.frame;
        EXPECT_TRUE(portLog.Contains(std::string("Request disconnect, ") + k.reason)) << k.frame;
        EXPECT_EQ(c().GetReceivedCount(), 0u);
        EXPECT_EQ(received, "");
    }
}

TEST_F(Link104, FramesSplitAndJoinedAreTakenOneAStep)
{
    LogCapture portLog("test.link.port");
    Make(false, {12, 8, 20});
    Started();
    const auto i0 = Bytes(IFrame(0, 0, "AA BB CC"));
    c().Receive(std::vector<uint8_t>(i0.begin(), i0.begin() + 1));
    EXPECT_EQ(Step(), LinkResult::NoEvent);
    c().Receive(std::vector<uint8_t>(i0.begin() + 1, i0.begin() + 7));
    EXPECT_EQ(Step(), LinkResult::NoEvent);
    c().Receive(std::vector<uint8_t>(i0.begin() + 7, i0.end()));
    c().Receive(IFrame(1, 0, "DD") + " " + kTestAct);
    EXPECT_EQ(Step(), LinkResult::AsduReceived);
    EXPECT_EQ(received, "AA BB CC");
    EXPECT_EQ(Step(), LinkResult::AsduReceived);
    EXPECT_EQ(received, "DD");
    Step();
    EXPECT_EQ(c().Sent(), kTestCon);

    // A frame left incomplete beyond the receive timeout closes it.
    c().Receive("68 0E 04 00");
    Step();
    clock.AdvanceMs(501);
    EXPECT_EQ(Step(), LinkResult::ConnectionClosed);
    EXPECT_TRUE(portLog.Contains("Request disconnect, receive message timeout"));
}

TEST_F(Link104, SFrameAfterStopDtIsAccepted)
{
    LogCapture portLog("test.link.port");
    Make(false, {12, 8, 20});
    Started();
    Send(kAsdu);
    Send(kAsdu);
    c().Receive(IFrame(0, 0, "AA"));
    Step();
    c().Sent();
    c().Receive(kStopAct);
    Step();
    // The frame received is acknowledged at once; the STOPDT con waits
    // until the peer has confirmed the frames sent before it.
    EXPECT_EQ(c().Sent(), SFrame(1));
    EXPECT_EQ(link->GetActiveConnection(), nullptr);
    c().Receive(SFrame(1));
    Step();
    EXPECT_EQ(c().Sent(), "");
    c().Receive(SFrame(2));
    Step();
    EXPECT_EQ(c().Sent(), kStopCon);
    EXPECT_FALSE(portLog.ContainsFragment("Request disconnect"));
    EXPECT_EQ(link->GetUnconfirmedCount(), 0u);
    EXPECT_EQ(outcomes.size(), 2u);
    // Held while stopped; sent after the next STARTDT.
    EXPECT_EQ(Step(kAsdu), LinkResult::NoEvent);
    EXPECT_EQ(c().Sent(), "");
    c().Receive(kStartAct);
    EXPECT_EQ(Step(), LinkResult::ConfirmedPositive);
    EXPECT_EQ(c().Sent(), std::string(kStartCon) + " 68 0E 04 00 02 00 " + kAsdu);
}

// A STOPDT stops data transfer in order: its confirmation goes out once the
// peer has confirmed the frames sent before it. A peer that stays silent for
// T gets it then, with a warning, and the frames go out again after the next
// STARTDT (here on its front-end's other connection), before anything newer;
// the connection is not closed for it.
TEST_F(Link104, StopDtIsConfirmedOnceTheFramesSentBeforeItAre)
{
    struct Case {
        const char* name;
        bool confirms;  // the peer confirms both frames after its STOPDT
    };
    const std::string a1 = "01 01 03 00 01 00 01 00 00 01", a2 = "01 01 03 00 01 00 02 00 00 01",
                      fresh = "01 01 03 00 01 00 09 00 00 01";
    for (const Case& k : {Case{"confirmed", true}, Case{"left unconfirmed for T", false}}) {
        SCOPED_TRACE(k.name);
        LogCapture portLog("test.link.port");
        conns.clear();
        outcomes.clear();
        Make(false, {12, 8, 20}, 2);
        Started(0);
        Send(a1);
        Send(a2);
        c(0).Sent();
        c(0).Receive(kStopAct);
        Step();
        EXPECT_EQ(c(0).Sent(), "") << "STOPDT con before the frames are confirmed";
        clock.AdvanceMs(10000);
        Step(fresh);
        EXPECT_EQ(c(0).Sent(), "");
        if (k.confirms) {
            c(0).Receive(SFrame(2));
            Step();
            EXPECT_EQ(c(0).Sent(), kStopCon);
        } else {
            clock.AdvanceMs(10001);
            Step();
            // (Silent for t3 = T, the connection is tested too.)
            EXPECT_EQ(c(0).Sent(), std::string(kTestAct) + " " + kStopCon);
            EXPECT_TRUE(log.Contains("2 frames not confirmed within T after STOPDT: sent again after the next STARTDT"));
        }
        EXPECT_FALSE(portLog.ContainsFragment("Request disconnect"));
        c(1).Sent();
        c(1).Receive(kStartAct);
        for (int i = 0; i < 4; ++i)
            Step();
        const std::string expected = k.confirms ? IFrame(0, 0, fresh)
                                                : IFrame(0, 0, a1) + " " + IFrame(1, 0, a2) + " " + IFrame(2, 0, fresh);
        EXPECT_EQ(c(1).Sent(), std::string(kStartCon) + " " + expected);
        c(1).Receive(SFrame(k.confirms ? 1 : 3));
        Step();
        // Each frame is told once, confirmed.
        EXPECT_EQ(outcomes.size(), 3u);
        for (const auto& o : outcomes)
            EXPECT_TRUE(o.second);
    }
}

// A controlling station with two connections to its station (its two
// addresses): data transfer starts on one, the other is kept up and tested
// after t3; when the started one is lost (closed, or silent to a test frame
// for T) the other is started at once, and the station leaves polling only
// when no connection is left.
TEST_F(Link104, ControllingStationSwitchesToItsOtherConnectionAndLeavesPollingWhenNoneIsLeft)
{
    struct Case {
        const char* name;
        bool closes;  // the started connection closes, else it stops answering
        const char* why;  // in the log line of the switch
    };
    for (const Case& k : {Case{"closed", true, "the station closed the connection"},
                          Case{"silent to its test frame", false, "receive message timeout"}}) {
        SCOPED_TRACE(k.name);
        conns.clear();
        host = RecordingHost();
        Make(true, {12, 8, 10}, 2);
        Step();
        EXPECT_EQ(c(0).Sent(), kStartAct);
        EXPECT_EQ(c(1).Sent(), "");
        c(0).Receive(kStartCon);
        Step();
        EXPECT_EQ(link->GetActiveConnection(), &c(0));
        EXPECT_TRUE(host.communicationOk);
        // Both are supervised.
        clock.AdvanceMs(10001);
        Step();
        EXPECT_EQ(c(0).Sent(), kTestAct);
        EXPECT_EQ(c(1).Sent(), kTestAct);
        c(1).Receive(kTestCon);
        Step();
        if (k.closes) {
            c(0).Receive(kTestCon);
            Step();
            c(0).portOpen = false;
        } else {
            // (The other's peer tests it meanwhile: it is not idle.)
            clock.AdvanceMs(5000);
            c(1).Receive(kTestAct);
            Step();
            EXPECT_EQ(c(1).Sent(), kTestCon);
            clock.AdvanceMs(5001);
        }
        EXPECT_EQ(Step(), LinkResult::ConnectionClosed);
        // (The channel closes what the link gave up.)
        c(0).portOpen = false;
        EXPECT_FALSE(host.communicationOk);
        EXPECT_EQ(c(1).Sent(), kStartAct) << "the other connection is started at once";
        EXPECT_TRUE(log.Contains(std::string("Data transfer lost (") + k.why +
                                 "): STARTDT on another connection to the station"))
            << k.why;
        EXPECT_EQ(host.removedFromPolling, 0);
        c(1).Receive(kStartCon);
        Step();
        EXPECT_EQ(link->GetActiveConnection(), &c(1));
        EXPECT_TRUE(host.communicationOk);
        // The first address stays away while the second serves: its port
        // warned once when it went; no ERROR every supervision period.
        {
            LogCapture portLog("test.link.port");
            for (int period = 0; period < 3; ++period) {
                clock.AdvanceMs(10001);
                Step();
                c(1).Receive(kTestCon);
                Step();
            }
            c(1).Sent();
            for (const auto& line : portLog.Lines())
                EXPECT_NE(line.level, "ERROR") << line.message;
            EXPECT_TRUE(host.communicationOk);
            EXPECT_EQ(host.removedFromPolling, 0);
        }
        Send(kAsdu, false);
        EXPECT_EQ(c(1).Sent(), IFrame(0, 0, kAsdu));
        EXPECT_EQ(c(0).Sent().find("68 0E"), std::string::npos);

        // The second goes too, with the first still down: the station's link
        // is down.
        c(0).portOpen = false;
        c(1).portOpen = false;
        EXPECT_EQ(Step(), LinkResult::ConnectionClosed);
        Step();
        EXPECT_GE(host.removedFromPolling, 1);
    }
}

// A station that sends its last frames and resets the connection: the port
// may hand the link bytes it read before the reset after the link has seen
// the connection end. They are dropped quietly (nothing of them was
// acknowledged; the station answers for them), not refused as the
// station's mistake with a WARN, and the other address takes over.
TEST_F(Link104, BytesLeftByAnEndedConnectionAreDroppedQuietly)
{
    Make(true, {12, 8, 10}, 2);
    Step();
    c(0).Sent();
    c(0).Receive(kStartCon);
    Step();
    ASSERT_EQ(link->GetActiveConnection(), &c(0));
    c(0).portOpen = false;
    EXPECT_EQ(Step(), LinkResult::ConnectionClosed);
    ASSERT_FALSE(c(0).connected);
    c(0).Receive(IFrame(0, 0, "AA BB") + " " + IFrame(1, 0, "CC"));
    LogCapture portLog("test.link.port");
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(Step(), LinkResult::AsduReceived);
    EXPECT_EQ(c(0).rx.size(), 0u);
    EXPECT_EQ(c(0).Sent(), "");
    for (const auto& line : portLog.Lines())
        EXPECT_NE(line.level, "WARN") << line.message;
    EXPECT_NE(c(1).Sent().find(kStartAct), std::string::npos) << "the other address is started";
}

// The race of a switch to the other address: the station's peer there holds
// its STARTDT con back for almost t1 while the address that was lost stays
// closed and its supervision runs out. The station is not out of polling
// while a connection to it waits for its STARTDT con; once that connection
// is lost too, it is.
TEST_F(Link104, ControllingStationStaysInPollingWhileItsOtherAddressAwaitsTheStartDtCon)
{
    Make(true, {12, 8, 10}, 2);
    Step();
    c(0).Receive(kStartCon);
    Step();
    ASSERT_EQ(link->GetActiveConnection(), &c(0));
    c(0).Sent();
    // The serving address closes late in its supervision period (t3 = 10 s
    // from its STARTDT con), so that period runs out within the t1 the
    // other address's STARTDT con may take.
    clock.AdvanceMs(9000);
    Step();
    c(0).portOpen = false;
    EXPECT_EQ(Step(), LinkResult::ConnectionClosed);
    EXPECT_EQ(c(1).Sent(), kStartAct);
    for (int ms = 0; ms < 9500; ms += 250) {
        clock.AdvanceMs(250);
        Step();
        ASSERT_EQ(host.removedFromPolling, 0)
            << "out of polling " << ms << " ms into the wait for the other address's STARTDT con";
    }
    c(1).Receive(kStartCon);
    Step();
    EXPECT_EQ(link->GetActiveConnection(), &c(1));
    EXPECT_TRUE(host.communicationOk);
    EXPECT_EQ(host.removedFromPolling, 0);

    // The same wait, and the waiting connection is lost too: now no address
    // is left.
    c(0).Sent();
    clock.AdvanceMs(10001);
    Step();
    c(1).Sent();
    c(1).Receive(kTestCon);
    Step();
    c(1).portOpen = false;
    EXPECT_EQ(Step(), LinkResult::ConnectionClosed);
    clock.AdvanceMs(10001);
    Step();
    Step();
    EXPECT_GE(host.removedFromPolling, 1);
}

// A standby address that the link itself gives up (its test frame
// unanswered for t1, bytes that are no frame) is closed; the address that
// serves goes on, and the station's link stays good and in polling.
TEST_F(Link104, AStandbyConnectionTheLinkDropsLeavesTheServingOneGood)
{
    struct Case {
        const char* name;
        bool silent;  // silent to its test frame, else bad bytes
        const char* reason;
    };
    for (const Case& k : {Case{"test frame unanswered", true, "Request disconnect, receive message timeout"},
                          Case{"bad bytes", false, "Request disconnect, invalid message start symbol"}}) {
        SCOPED_TRACE(k.name);
        LogCapture portLog("test.link.port");
        conns.clear();
        host = RecordingHost();
        Make(true, {12, 8, 10}, 2);
        Step();
        c(0).Receive(kStartCon);
        Step();
        ASSERT_EQ(link->GetActiveConnection(), &c(0));
        ASSERT_TRUE(host.communicationOk);
        const int bad = host.badCalls;
        c(0).Sent();
        if (k.silent) {
            clock.AdvanceMs(10001);
            Step();
            EXPECT_EQ(c(1).Sent(), kTestAct);
            c(0).Sent();
            c(0).Receive(kTestCon);
            Step();
            clock.AdvanceMs(10001);
            c(0).Receive(kTestAct);
        } else {
            c(1).Receive("16 05 00 00");
        }
        LinkResult r = LinkResult::NoEvent;
        for (int i = 0; i < 4 && r != LinkResult::ConnectionClosed; ++i)
            r = Step();
        EXPECT_EQ(r, LinkResult::ConnectionClosed);
        EXPECT_TRUE(portLog.Contains(k.reason));
        // (The channel closes what the link gave up.)
        c(1).portOpen = false;
        Step();
        EXPECT_EQ(link->GetActiveConnection(), &c(0));
        EXPECT_TRUE(host.communicationOk);
        EXPECT_EQ(host.badCalls, bad);
        EXPECT_EQ(host.removedFromPolling, 0);
        // Data goes on on the serving address.
        c(0).Sent();
        Send(kAsdu, false);
        EXPECT_EQ(c(0).Sent(), IFrame(0, 0, kAsdu));
        c(0).Receive(IFrame(0, 1, kAsdu));
        EXPECT_EQ(Step(), LinkResult::AsduReceived);
        EXPECT_TRUE(host.communicationOk);
    }
}

TEST_F(Link104, StartDtOnASecondConnectionMovesDataTransferVisibly)
{
    LogCapture portLog("test.link.port");
    Make(false, {12, 8, 20}, 2);
    Started(0);
    Send(kAsdu);
    EXPECT_EQ(c(0).Sent(), "68 0E 00 00 00 00 " + kAsdu);

    // STOPDT on the connection that stands by leaves data transfer alone.
    c(1).Receive(kStopAct);
    Step();
    EXPECT_EQ(c(1).Sent(), kStopCon);
    EXPECT_EQ(link->GetActiveConnection(), &c(0));

    // The frame the first connection never confirmed goes out on the second
    // at once.
    c(1).Receive(kStartAct);
    Step();
    Step();
    EXPECT_EQ(c(1).Sent(), std::string(kStartCon) + " 68 0E 00 00 00 00 " + kAsdu);
    EXPECT_EQ(link->GetActiveConnection(), &c(1));
    EXPECT_TRUE(log.Contains(
        "STARTDT on another connection: data transfer moves there, the connection that had it stands by"));
    EXPECT_TRUE(log.Contains("1 frames not confirmed on the stopped connection are sent again on the started one"));
    c(1).Receive(SFrame(1));
    Step();
    EXPECT_EQ(outcomes.size(), 1u);
    // The first connection stays open in stand-by: tests pass, its late
    // acknowledgement confirms nothing, I frames there are a protocol error.
    c(0).Receive(kTestAct);
    Step();
    EXPECT_EQ(c(0).Sent(), kTestCon);
    c(0).Receive(SFrame(1));
    Step();
    EXPECT_EQ(outcomes.size(), 1u);
    c(0).Receive(IFrame(0, 1, "AA"));
    EXPECT_EQ(Step(), LinkResult::ConnectionClosed);
    EXPECT_TRUE(portLog.Contains("Request disconnect, received I-format message on non-active port"));
    EXPECT_EQ(link->GetActiveConnection(), &c(1));
}

namespace {

// A front-end of a centre in bytes on one connection: it takes what the
// station sent there (the number of each event, its object address), answers
// test frames, and confirms I frames every w of them while it confirms at
// all. The I frames it got are kept per data transfer period, each period
// beginning at a STARTDT con.
struct FrontEnd {
    FrontEnd(RingConnection& connection, uint16_t window) : c(connection), w(window) {}
    RingConnection& c;
    uint16_t w;
    bool reads = true;
    bool confirms = true;
    uint16_t received = 0, confirmed = 0;
    struct Period {
        int first;  // the event the period must begin with
        std::vector<int> events;
    };
    std::vector<Period> periods;
    int nextFirst = 1;

    void Poll()
    {
        if (!reads)
            return;
        std::vector<uint8_t>& tx = c.tx;
        std::size_t at = 0;
        while (at + 2 <= tx.size() && at + tx[at + 1] + 2u <= tx.size()) {
            const uint8_t* f = &tx[at];
            if ((f[2] & 0x01) == 0) {
                if (periods.empty())
                    periods.push_back(Period{nextFirst, {}});
                periods.back().events.push_back(f[12] | f[13] << 8 | f[14] << 16);
                ++received;
            } else if (f[2] == 0x0B) {
                periods.push_back(Period{nextFirst, {}});
            } else if (f[2] == 0x43) {
                c.Receive(kTestCon);
            }
            at += f[1] + 2u;
        }
        tx.erase(tx.begin(), tx.begin() + static_cast<std::ptrdiff_t>(at));
        if (confirms && Iec::Apci::Distance(confirmed, received) >= w)
            Confirm();
    }
    void Confirm()
    {
        c.Receive(SFrame(received));
        confirmed = received;
    }
};

std::string Event(int n)
{
    char ioa[16];
    std::snprintf(ioa, sizeof ioa, "%02X %02X 00", n & 0xFF, (n >> 8) & 0xFF);
    return std::string("01 01 03 00 01 00 ") + ioa + " 01";
}

} // namespace

// The centre moves data transfer to its other front-end while the first
// holds frames it has not confirmed (it confirms every w frames, and some
// are still on their way to it): the frames unconfirmed at that moment go
// out on the started connection at once (without waiting for the first
// front-end's acknowledgement delay), in order and before the changes that
// keep coming; whatever the first front-end does afterwards (confirms late,
// never, closes, or is started again after the second is lost mid-way), no
// change is lost, none comes twice or out of order on a connection while it
// has data transfer, and each frame is confirmed once.
TEST_F(Link104, TakeoverSendsTheFramesLeftUnconfirmedOnceAndInOrder)
{
    enum class Then { ConfirmsLate, ConfirmedJustBefore, NeverConfirms, Closes, BackAfterTheSecondIsLost };
    struct Case {
        uint16_t w;
        int inFlight;  // frames sent that the first front-end has not read at the STARTDT
        Then then;
    };
    std::vector<Case> cases;
    for (uint16_t w : {1, 8, 11})
        for (Then then : {Then::ConfirmsLate, Then::ConfirmedJustBefore, Then::NeverConfirms, Then::Closes,
                          Then::BackAfterTheSecondIsLost})
            cases.push_back(Case{w, w == 11 ? 1 : 3, then});
    const int total = 90;
    for (const Case& k : cases) {
        SCOPED_TRACE("w " + std::to_string(k.w) + ", then " + std::to_string(static_cast<int>(k.then)));
        LogCapture portLog("test.link.port");
        conns.clear();
        outcomes.clear();
        Make(false, {12, 8, 20}, 2);
        FrontEnd first{c(0), k.w}, second{c(1), 8};
        int next = 1;
        // One step: the next change is offered while the link can take it,
        // and the front-ends read and confirm.
        auto once = [&](int upTo) {
            const bool offer = next <= upTo && !link->IsTransmitPending();
            const LinkResult r = Step(offer ? Event(next) : "");
            if (offer)
                ++next;
            first.Poll();
            second.Poll();
            return r;
        };
        auto start = [&](FrontEnd& f) {
            // The period begins with the first change not confirmed by the
            // end of the step that takes the STARTDT.
            f.c.Receive(kStartAct);
            f.nextFirst = -1;
            once(total);
            f.nextFirst = static_cast<int>(outcomes.size()) + 1;
            for (auto& p : f.periods)
                if (p.first == -1)
                    p.first = f.nextFirst;
        };
        start(first);
        for (int i = 0; i < 60; ++i)
            once(30);
        // What the first front-end has not read yet.
        first.reads = false;
        for (int i = 0; i < k.inFlight; ++i)
            once(30 + k.inFlight);
        ASSERT_GT(link->GetUnconfirmedCount(), 0u);
        if (k.then == Then::ConfirmedJustBefore) {
            // Its confirmation of everything is taken in the step of the
            // other's STARTDT, before it.
            first.reads = true;
            first.Poll();
            first.Confirm();
        }
        start(second);
        EXPECT_EQ(link->GetActiveConnection(), &c(1));
        // No time passes: the started front-end is served at once, and the
        // changes keep coming.
        for (int i = 0; i < 4; ++i)
            once(total);
        switch (k.then) {
        case Then::ConfirmsLate:
            first.reads = true;
            first.Poll();
            first.Confirm();
            break;
        case Then::Closes:
            c(0).connected = false;
            c(0).portOpen = false;
            break;
        case Then::BackAfterTheSecondIsLost:
            c(1).connected = false;
            c(1).portOpen = false;
            once(total);
            first.reads = true;
            first.Poll();
            start(first);
            break;
        default:
            break;
        }
        for (int i = 0; i < 400 && next <= total; ++i)
            once(total);
        for (int i = 0; i < 20; ++i)
            once(total);
        if (k.then == Then::NeverConfirms) {
            second.Confirm();
            // Well beyond T: the stopped connection owes nothing and stays.
            for (int s = 0; s < 25; ++s) {
                clock.AdvanceMs(1000);
                once(total);
            }
            EXPECT_TRUE(c(0).connected);
            EXPECT_FALSE(portLog.ContainsFragment("acknowledge timeout"));
        }
        FrontEnd& last = k.then == Then::BackAfterTheSecondIsLost ? first : second;
        last.Confirm();
        once(total);
        once(total);

        // Each period: consecutive changes from the first one open when it
        // began; together they leave no change out.
        std::vector<std::pair<int, int>> spans;  // (first, last) of each period
        for (FrontEnd* f : {&first, &second}) {
            for (const auto& p : f->periods) {
                for (std::size_t i = 0; i < p.events.size(); ++i)
                    ASSERT_EQ(p.events[i], p.first + static_cast<int>(i)) << "at " << i;
                if (!p.events.empty())
                    spans.emplace_back(p.first, p.events.back());
            }
        }
        std::sort(spans.begin(), spans.end());
        int reached = 0;
        for (const auto& [from, to] : spans) {
            EXPECT_LE(from, reached + 1) << "changes " << reached + 1 << " to " << from - 1 << " never sent";
            reached = std::max(reached, to);
        }
        EXPECT_EQ(reached, total);
        if (k.then != Then::ConfirmedJustBefore) {
            EXPECT_LE(second.periods.front().first, 30 + k.inFlight) << "nothing was sent again";
        }
        // Every frame told once, confirmed, in order.
        ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(total));
        for (std::size_t i = 0; i < outcomes.size(); ++i)
            EXPECT_EQ(outcomes[i], std::make_pair(uint64_t(i + 1), true));
    }
}

// An interrogation's answers belong to the connection that asked: after a
// switchover they are dropped, not sent to the new connection's peer.
TEST_F(Link104, SwitchoverDropsTheStoppedConnectionsAnswers)
{
    Make(false, {12, 8, 20}, 2);
    Started(0);
    Send("64 01 07 00 01 00 00 00 00 14", false);
    Send(kAsdu, true);
    c(0).Sent();
    c(1).Receive(kStartAct);
    Step();
    Step();
    EXPECT_EQ(c(1).Sent(), std::string(kStartCon) + " 68 0E 00 00 00 00 " + kAsdu);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0], std::make_pair(uint64_t{1}, false));
}

TEST_F(Link104, AsduTooLongForAnApduIsRefusedWithoutStalling)
{
    Make(false, {12, 8, 20});
    Started();
    const std::string longAsdu = [] {
        std::string s = "01";
        for (int i = 1; i < 250; ++i)
            s += " 00";
        return s;
    }();
    EXPECT_EQ(Step(longAsdu), LinkResult::Idle);
    EXPECT_FALSE(link->IsTransmitPending());
    EXPECT_TRUE(log.Contains("ASDU of 250 octets refused: an APDU carries at most 249"));
    EXPECT_EQ(c().Sent(), "");
    Send(kAsdu);
    EXPECT_EQ(c().Sent(), "68 0E 00 00 00 00 " + kAsdu);
}

TEST_F(Link104, ClosedPortAndPartnerOutOfPolling)
{
    LogCapture portLog("test.link.port");
    Make(false, {12, 8, 20});
    Started();
    c().portOpen = false;
    EXPECT_EQ(Step(), LinkResult::ConnectionClosed);
    EXPECT_TRUE(portLog.Contains("Request disconnect, port not connected"));

    // A controlling station alone on its channel leaves polling while its
    // port is closed.
    conns.clear();
    link.reset();
    Make(true, {12, 8, 20});
    c().portOpen = false;
    c().connected = false;
    Step();
    EXPECT_EQ(host.removedFromPolling, 1);

    // The partner out of polling for more than 10 s closes the active
    // connection.
    conns.clear();
    link.reset();
    Make(false, {12, 8, 20});
    host.hasPartner = true;
    Started();
    host.partnerRemoved = true;
    Step();
    clock.AdvanceMs(10000);
    EXPECT_EQ(Step(), LinkResult::NoEvent);
    clock.AdvanceMs(1000);
    EXPECT_EQ(Step(), LinkResult::ConnectionClosed);
    EXPECT_TRUE(portLog.Contains("Request disconnect, subdevice removed from polling"));
}

// The port made a new connection before the link saw the old one end: the
// link forgets the old one quietly (no ConnectionClosed report that would
// close the new one), and the retained frame the old peer never confirmed
// goes out again on the new connection after its STARTDT, numbered from 0;
// the unretained one is handed back.
TEST_F(Link104, ARenewedConnectionKeepsNothingOfTheOldOne)
{
    LogCapture portLog("test.link.port");
    Make(false, {12, 8, 10});
    Started();
    Send(kAsdu, true);
    Send("64 01 07 00 01 00 00 00 00 14", false);
    c().Sent();

    c().PortConnected();
    link->ConnectionRenewed(c());
    EXPECT_EQ(Step(), LinkResult::NoEvent);
    EXPECT_EQ(c().Sent(), "");
    EXPECT_TRUE(c().connected);
    EXPECT_FALSE(portLog.Contains("Request disconnect"));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0], std::make_pair(uint64_t{2}, false));

    Started();
    Step();
    EXPECT_EQ(c().Sent(), "68 0E 00 00 00 00 " + kAsdu);
}

// The test frame the link sent on the old connection (one without data
// transfer) is not awaited on the new one: the new peer's silence within its
// own idle time is no fault.
TEST_F(Link104, ARenewedConnectionAwaitsNothingOfTheOldOne)
{
    LogCapture portLog("test.link.port");
    Make(false, {12, 8, 10});
    clock.AdvanceMs(10001);
    Step();
    EXPECT_EQ(c().Sent(), kTestAct);
    clock.AdvanceMs(5000);
    c().PortConnected();
    link->ConnectionRenewed(c());
    clock.AdvanceMs(5001);  // the old test frame's T has run out, the new idle time not
    EXPECT_EQ(Step(), LinkResult::NoEvent);
    EXPECT_FALSE(portLog.Contains("Request disconnect"));
}

} // namespace

} // namespace iec104_link_test
