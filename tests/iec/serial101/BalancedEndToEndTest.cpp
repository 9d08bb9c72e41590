// Balanced IEC 60870-5-101 end to end on a serial line of pseudo-terminals:
// a whole balanced station of ours (adapter, FT1.2 link layer, application
// layer, channel, database, POSIX serial port) and lib60870-C's balanced
// station (an independent stack, a test peer only). Both reset each other's
// link and send user data with SEND/CONFIRM both ways; a confirmation lost
// on the line makes ours send the same frame again after the answer
// timeout, and a confirmation that signals data flow control (DFC) holds our
// user data back until the peer's link status clears it. tshark judges every
// frame we sent.
#ifdef KAVEX_HAVE_LIB60870

#include <gtest/gtest.h>

#include <set>

#include "LogCapture.h"
#include "iec/link104/PeerLoop.h"
#include "iec/serial101/LineChecks.h"
#include "iec/serial101/SerialLine.h"
#include "iec/serial101/SerialPeers.h"
#include "iec/serial101/SerialStation.h"
#include "iec/serial101/Unservable.h"

using namespace kavex::test::iec;

namespace {

bool IsUserData(const std::vector<uint8_t>& frame, int type)
{
    return frame.size() > 7 && frame[0] == 0x68 && (frame[4] & 0x4F) == 0x43 && frame[6] == type;
}

class Serial101Balanced : public ::testing::Test {
protected:
    // removeCount: the sendings of a user-data frame in all.
    void Build(bool singleCharAck, uint32_t removeCount = 3)
    {
        SerialLink link;
        link.removeCount = removeCount;
        station = std::make_unique<SerialStation>(core, CSetupProtocol::IEC101_BALANCED, line.OurPath(), true, link);
        // Our events to the peer at 300.., the peer's points into inputs
        // 20.. at 100...
        for (uint32_t i = 0; i < 10; ++i)
            station->slaveObjects->addDigitalInput(core.objects.getDigitalInput(i), 300 + i, 1);
        for (uint32_t i = 0; i < 8; ++i)
            station->masterObjects->addDigitalInput(core.objects.getDigitalInput(20 + i), 100 + i, 0, "");
        station->Start();
        peer = std::make_unique<PeerSlave>(line.PeerPath(), IEC60870_LINK_LAYER_BALANCED, 100, singleCharAck);
    }
    void TearDown() override
    {
        ExpectCleanFrames(line);
        DumpOnRequest(log, line);
    }
    bool Run(const std::function<bool()>& done, int seconds = 5)
    {
        return RunUntil(
            [&] {
                peer->Run();
                line.Pump();
                station->Pump();
                line.Pump();
            },
            done, seconds);
    }
    // Both links are up and the peer answered our interrogation.
    bool Ready()
    {
        return Run([&] { return peer->interrogations >= 1 && core.Di(27) == 1 && core.Di(26) == 2; });
    }
    std::multiset<int> EventsAtThePeer() const
    {
        const auto ioas = peer->received.Ioas(M_SP_TB_1, CS101_COT_SPONTANEOUS);
        return std::multiset<int>(ioas.begin(), ioas.end());
    }
    static std::multiset<int> Range(int first, int count)
    {
        std::multiset<int> out;
        for (int i = 0; i < count; ++i)
            out.insert(first + i);
        return out;
    }

    kavex::test::LogCapture log;
    SerialLine line;
    SerialCore core;
    std::unique_ptr<SerialStation> station;
    std::unique_ptr<PeerSlave> peer;
};

// Each station resets the other's link; then user data flows both ways, each
// frame confirmed: our interrogation and its answers, the peer's events into
// our database, our events to the peer.
TEST_F(Serial101Balanced, LinkResetsAndUserDataBothWays)
{
    Build(true);
    ASSERT_TRUE(Ready());
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(core.Di(20 + i), i % 2 == 0 ? 2 : 1) << i;

    peer->Event(100, false, 1584267630456ULL);
    for (uint32_t i = 0; i < 4; ++i)
        station->SetDi(i, true);
    ASSERT_TRUE(Run([&] { return core.Di(20) == 1 && EventsAtThePeer().size() >= 4; }));
    Run([] { return false; }, 1);
    EXPECT_EQ(EventsAtThePeer(), Range(300, 4));

    // Our station asked for the peer's link status and reset it (DIR 1 as
    // the master end), and confirmed the peer's reset of our link.
    const auto ours = line.Frames(SerialLine::FromUs);
    ASSERT_GE(ours.size(), 2u);
    EXPECT_EQ(ours[0], Bytes("10 C9 03 CC 16"));
    bool resetSent = false;
    for (const auto& f : ours)
        resetSent = resetSent || f == Bytes("10 C0 03 C3 16");
    EXPECT_TRUE(resetSent);
    bool peerReset = false;
    for (std::size_t i = 0; i + 1 < line.passed.size(); ++i)
        if (line.passed[i].side == SerialLine::FromPeer && ControlOf(line.passed[i].octets) == 0x40) {
            peerReset = true;
            EXPECT_EQ(line.passed[i + 1].side, SerialLine::FromUs);
            EXPECT_EQ(line.passed[i + 1].octets, Bytes("10 80 03 83 16"));  // ACK, DIR 1
        }
    EXPECT_TRUE(peerReset);
    // Every user-data frame of ours was confirmed before the next went out,
    // with a toggled frame count bit.
    int lastFcb = -1;
    bool awaiting = false;
    for (const auto& p : line.passed) {
        if (p.side == SerialLine::FromPeer) {
            awaiting = awaiting && !IsAck(p.octets);
            continue;
        }
        if (p.octets[0] != 0x68)
            continue;
        EXPECT_FALSE(awaiting) << "sent before the confirmation: " << Hex(p.octets);
        const int fcb = (p.octets[4] >> 5) & 1;
        EXPECT_NE(fcb, lastFcb) << Hex(p.octets);
        lastFcb = fcb;
        awaiting = true;
    }
}

// The peer's confirmation of our first event frame is lost: after the answer
// timeout our station sends the very same frame again (same FCB), the peer
// confirms it, and every event arrives once.
TEST_F(Serial101Balanced, FrameRepeatedAfterTheAnswerTimeout)
{
    Build(true);
    ASSERT_TRUE(Ready());
    bool eventSent = false;
    bool dropped = false;
    line.filter = [&](SerialLine::Side side, std::vector<uint8_t>& frame) {
        if (side == SerialLine::FromUs) {
            eventSent = eventSent || IsUserData(frame, M_SP_TB_1);
            return true;
        }
        if (eventSent && !dropped && IsAck(frame)) {
            dropped = true;
            return false;
        }
        return true;
    };
    for (uint32_t i = 0; i < 5; ++i)
        station->SetDi(i, i % 2 == 0);
    ASSERT_TRUE(Run([&] { return EventsAtThePeer().size() >= 5; }));
    Run([] { return false; }, 1);
    EXPECT_TRUE(dropped);
    EXPECT_EQ(EventsAtThePeer(), Range(300, 5));
    // The first event frame went out twice in a row, unchanged.
    std::vector<std::vector<uint8_t>> eventFrames;
    for (const auto& f : line.Frames(SerialLine::FromUs))
        if (IsUserData(f, M_SP_TB_1))
            eventFrames.push_back(f);
    ASSERT_GE(eventFrames.size(), 2u);
    EXPECT_EQ(eventFrames[0], eventFrames[1]);
}

// The peer's confirmation of our first event frame signals DFC (the line
// alters it): our station sends no user data, only a status request, until
// the peer's status answer clears DFC; then the rest of the events follow.
TEST_F(Serial101Balanced, DataFlowControlHoldsUserDataBack)
{
    Build(false);
    ASSERT_TRUE(Ready());
    bool eventSent = false;
    bool marked = false;
    std::size_t markedAt = 0;
    line.filter = [&](SerialLine::Side side, std::vector<uint8_t>& frame) {
        if (side == SerialLine::FromUs) {
            eventSent = eventSent || IsUserData(frame, M_SP_TB_1);
            return true;
        }
        if (eventSent && !marked && IsAck(frame) && frame[0] == 0x10) {
            marked = true;
            markedAt = line.passed.size();
            SetControl(frame, static_cast<uint8_t>(ControlOf(frame) | 0x10));
        }
        return true;
    };
    station->SetDi(0, true);
    ASSERT_TRUE(Run([&] { return marked; }));
    for (uint32_t i = 1; i < 6; ++i)
        station->SetDi(i, true);
    ASSERT_TRUE(Run([&] { return EventsAtThePeer().size() >= 6; }));
    Run([] { return false; }, 1);
    EXPECT_EQ(EventsAtThePeer(), Range(300, 6));

    // After the marked confirmation: our next primary frame is a status
    // request, and user data follows only after the peer's status answer.
    bool statusAsked = false;
    bool statusAnswered = false;
    for (std::size_t i = markedAt; i < line.passed.size(); ++i) {
        const auto& p = line.passed[i];
        const int control = ControlOf(p.octets);
        if (p.side == SerialLine::FromUs && control >= 0 && (control & 0x40)) {
            if ((control & 0x0F) == 9)
                statusAsked = true;
            if (p.octets[0] == 0x68) {
                EXPECT_TRUE(statusAnswered) << "user data under DFC: " << Hex(p.octets);
                break;
            }
        }
        if (p.side == SerialLine::FromPeer && statusAsked && control >= 0 && !(control & 0x40) &&
            (control & 0x0F) == 11)
            statusAnswered = true;
    }
    EXPECT_TRUE(statusAsked);
    EXPECT_TRUE(statusAnswered);
}

// Our first event frame is lost on the line, and the link allows a single
// sending: the link is reset and the frame given up. Its events were never
// confirmed, so they must reach the peer in a later frame.
TEST_F(Serial101Balanced, EventsOfAGivenUpFrameAreSentAgain)
{
    Build(true, 1);
    ASSERT_TRUE(Ready());
    bool lost = false;
    line.filter = [&](SerialLine::Side side, std::vector<uint8_t>& frame) {
        if (side != SerialLine::FromUs || lost || !IsUserData(frame, M_SP_TB_1))
            return true;
        lost = true;
        return false;
    };
    for (uint32_t i = 0; i < 5; ++i)
        station->SetDi(i, true);
    Run([&] { return EventsAtThePeer().size() >= 5; });
    Run([] { return false; }, 1);
    EXPECT_TRUE(lost);
    EXPECT_EQ(EventsAtThePeer(), Range(300, 5));
}

// The line is cut while our station has events to send; when it comes back
// the peer station starts anew and resets our link.
class Serial101BalancedCut : public Serial101Balanced {
protected:
    void CutAndRestart()
    {
        Build(true);
        ASSERT_TRUE(Ready());
        for (uint32_t i = 0; i < 3; ++i)
            station->SetDi(i, true);
        ASSERT_TRUE(Run([&] { return EventsAtThePeer().size() >= 3; }));

        bool cut = true;
        line.filter = [&cut](SerialLine::Side, std::vector<uint8_t>&) { return !cut; };
        for (uint32_t i = 3; i < 8; ++i)
            station->SetDi(i, true);
        // Our station tries, repeats, resets its link and is removed from
        // polling meanwhile.
        Run([] { return false; }, 2);
        peer->Restart();
        peer->received.asdus.clear();
        cut = false;
        ASSERT_TRUE(Run([&] { return EventsAtThePeer().size() >= 5; }, 10));
        Run([] { return false; }, 1);
        line.filter = nullptr;
    }
};

// No event is lost.
TEST_F(Serial101BalancedCut, EveryEventArrivesAfterALineCut)
{
    CutAndRestart();
    const std::multiset<int> events = EventsAtThePeer();
    EXPECT_EQ(std::set<int>(events.begin(), events.end()), (std::set<int>{303, 304, 305, 306, 307}));
}

// Each event arrives once: the channel's timeouts remove the protocol from
// polling and release its pending reads, and the link layer drops the frame
// sent into the cut with its forced reset, and the application layer what it
// read meanwhile, so the events handed out again go in one new frame.
TEST_F(Serial101BalancedCut, EachEventArrivesOnceAfterALineCut)
{
    CutAndRestart();
    EXPECT_EQ(EventsAtThePeer(), Range(303, 5));
}

// The other end: our balanced station without the master role (DIR 0)
// against lib60870-C's balanced master.
class Serial101BalancedControlled : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (uint32_t i = 0; i < 6; ++i)
            station.slaveObjects->addDigitalInput(core.objects.getDigitalInput(i), 300 + i, 1);
        station.Start();
    }
    void TearDown() override
    {
        ExpectCleanFrames(line);
        DumpOnRequest(log, line);
    }
    void Once()
    {
        peer.Run();
        line.Pump();
        station.Pump();
        line.Pump();
    }
    // Both links are up once our end of initialisation is in.
    bool Up()
    {
        return RunUntil([&] { Once(); },
                        [&] { return !peer.received.Of(M_EI_NA_1, CS101_COT_INITIALIZED).empty(); }, 5);
    }

    kavex::test::LogCapture log;
    SerialLine line;
    SerialCore core;
    SerialStation station{core, CSetupProtocol::IEC101_BALANCED, line.OurPath(), false};
    PeerMaster peer{line.PeerPath(), IEC60870_LINK_LAYER_BALANCED};
};

// Its master resets our link, interrogates us and takes our events.
TEST_F(Serial101BalancedControlled, ItsMasterInterrogatesAndTakesOurEvents)
{
    auto once = [&] { Once(); };
    ASSERT_TRUE(Up());
    const std::size_t upAt = line.passed.size();
    CS101_Master_sendInterrogationCommand(peer.Get(), CS101_COT_ACTIVATION, 1, IEC60870_QOI_STATION);
    ASSERT_TRUE(RunUntil(
        once, [&] { return !peer.received.Of(C_IC_NA_1, CS101_COT_ACTIVATION_TERMINATION).empty(); }, 5));
    EXPECT_EQ(peer.received.Of(C_IC_NA_1, CS101_COT_ACTIVATION_CON).size(), 1u);
    EXPECT_EQ(peer.received.Ioas(M_SP_NA_1, CS101_COT_INTERROGATED_BY_STATION),
              (std::vector<int>{300, 301, 302, 303, 304, 305}));
    for (uint32_t i = 0; i < 6; ++i)
        station.SetDi(i, true);
    auto events = [&] {
        const auto ioas = peer.received.Ioas(M_SP_TB_1, CS101_COT_SPONTANEOUS);
        return std::multiset<int>(ioas.begin(), ioas.end());
    };
    ASSERT_TRUE(RunUntil(once, [&] { return events().size() >= 6; }, 5));
    RunUntil(once, [] { return false; }, 1);
    EXPECT_EQ(events(), (std::multiset<int>{300, 301, 302, 303, 304, 305}));
    std::vector<std::vector<uint8_t>> established;
    for (std::size_t i = upAt; i < line.passed.size(); ++i)
        if (line.passed[i].side == SerialLine::FromUs)
            established.push_back(line.passed[i].octets);

    // Every frame of ours has DIR 0; on the established link each new
    // frame with FCV toggles FCB.
    for (const auto& f : line.Frames(SerialLine::FromUs)) {
        if (ControlOf(f) >= 0) {
            EXPECT_EQ(ControlOf(f) & 0x80, 0) << Hex(f);
        }
    }
    int lastFcb = -1;
    for (const auto& f : established) {
        const int control = ControlOf(f);
        if (control < 0 || (control & 0x50) != 0x50)
            continue;
        EXPECT_NE((control >> 5) & 1, lastFcb) << Hex(f);
        lastFcb = (control >> 5) & 1;
    }
}

// The 101 station answers with the originator address of the request as
// well: the interrogation's confirmation, values and termination.
TEST_F(Serial101BalancedControlled, InterrogationAnswersCarryTheOriginatorAddressBack)
{
    auto once = [&] { Once(); };
    ASSERT_TRUE(Up());
    CS101_Master_getAppLayerParameters(peer.Get())->originatorAddress = 9;
    const std::size_t from = peer.received.asdus.size();
    CS101_Master_sendInterrogationCommand(peer.Get(), CS101_COT_ACTIVATION, 1, IEC60870_QOI_STATION);
    ASSERT_TRUE(RunUntil(
        once, [&] { return !peer.received.Of(C_IC_NA_1, CS101_COT_ACTIVATION_TERMINATION).empty(); }, 5));
    int answers = 0;
    for (std::size_t i = from; i < peer.received.asdus.size(); ++i) {
        const PeerAsdu& r = peer.received.asdus[i];
        if (r.type == C_IC_NA_1 || r.cot == CS101_COT_INTERROGATED_BY_STATION) {
            ++answers;
            EXPECT_EQ(r.oa, 9) << "type " << r.type << ", cause " << r.cot;
        }
    }
    EXPECT_GE(answers, 3);
}

// Requests our station cannot serve arrive in frames received well: each
// frame is confirmed at the link (ACK), and the request is refused by its
// mirror: a command for another common address (46), a type our codec does
// not take (44). The link stays up and nothing is operated.
TEST_F(Serial101BalancedControlled, RequestItCannotServeIsConfirmedAndMirrored)
{
    auto once = [&] { Once(); };
    ASSERT_TRUE(Up());
    for (const auto& r : kUnservableRequests) {
        SCOPED_TRACE(r.what);
        SendUnservable(peer.Get(), r, 300);
        ASSERT_TRUE(RunUntil(once, [&] { return !peer.received.Of(r.type, r.cause).empty(); }, 5));
        ExpectAckedAndMirrored(peer.received, line, r);
    }
    // The link is still up: an interrogation is served.
    CS101_Master_sendInterrogationCommand(peer.Get(), CS101_COT_ACTIVATION, 1, IEC60870_QOI_STATION);
    EXPECT_TRUE(RunUntil(
        once, [&] { return !peer.received.Of(C_IC_NA_1, CS101_COT_ACTIVATION_TERMINATION).empty(); }, 5));
}

// After its reset of the remote link a primary station starts with FCB 1,
// which the secondary then expects (lib60870-C's secondary drops a frame
// with the other FCB without an answer): our balanced station without the
// master role does too.
TEST_F(Serial101BalancedControlled, FirstUserDataAfterOurResetCarriesFcbOne)
{
    ASSERT_TRUE(Up());
    bool resetConfirmed = false;
    for (std::size_t i = 0; i + 1 < line.passed.size(); ++i) {
        const auto& p = line.passed[i];
        if (p.side == SerialLine::FromUs && ControlOf(p.octets) >= 0 && (ControlOf(p.octets) & 0x4F) == 0x40)
            resetConfirmed = IsAck(line.passed[i + 1].octets);
        if (resetConfirmed && p.side == SerialLine::FromUs && p.octets[0] == 0x68) {
            EXPECT_EQ(p.octets[4] & 0x20, 0x20) << Hex(p.octets);
            break;
        }
    }
    EXPECT_TRUE(resetConfirmed);
}

} // namespace

#endif
