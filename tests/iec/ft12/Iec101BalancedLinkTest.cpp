// The balanced 101 link procedure: two stations of ours joined back to back
// on a fake clock, and one station against frames written by hand.
#include <gtest/gtest.h>

#include "FakeClock.h"
#include "LogCapture.h"
#include "iec/ft12/Ft12TestFrames.h"
#include "iec/ft12/Iec101BalancedLink.h"
#include "iec/link104/TestLink.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace iec101_balanced_link_test {

using Iec::BalancedLinkConfig;
using Iec::Iec101BalancedLink;
using Iec::LinkResult;
using kavex::test::FakeClock;
using kavex::test::LogCapture;
using kavex::test::iec::Bytes;
using kavex::test::iec::Hex;
using kavex::test::iec::RecordingHost;
using kavex::test::iec::RingConnection;

namespace {

struct Station {
    Station(BalancedLinkConfig config) : connection(config.pollingTimeoutMs, 10), link(host, connection, config) {}
    LinkResult Step(const std::string& asdu = "", bool accept = true)
    {
        const auto tx = Bytes(asdu);
        rxLength = 0;
        const LinkResult r = link.Step(0, rx, &rxLength, 253, tx.data(), static_cast<uint32_t>(tx.size()));
        if (r == LinkResult::AsduReceived) {
            received.push_back(Hex(std::vector<uint8_t>(rx, rx + rxLength)));
            link.AsduProcessed(accept);
        }
        return r;
    }
    RecordingHost host;
    RingConnection connection;
    Iec101BalancedLink link;
    uint8_t rx[256] = {};
    uint32_t rxLength = 0;
    std::vector<std::string> received;
};

// Frames to link address 3.
std::string Fix(uint8_t control) { return kavex::test::iec::Fix(control, 3); }
std::string Var(uint8_t control, const std::string& asdu) { return kavex::test::iec::Var(control, asdu, 3); }

// Brings a station to the connected state against frames by hand: its
// status request answered, its reset confirmed.
void Connect(Station& s)
{
    s.Step();
    s.connection.Receive(Fix(0x0B));
    s.Step();
    s.connection.Receive(Fix(0x00));
    s.Step();
    ASSERT_TRUE(s.link.IsConnected());
    s.connection.Sent();
}

// Our user data "AA" is confirmed with DFC set (bits 4 and 5 of a secondary
// frame): the next step, with "BB" offered, asks for the remote's status
// instead of sending it.
void ConfirmedUnderDfc(Station& s)
{
    s.Step("AA");
    s.connection.Sent();
    s.connection.Receive(Fix(0x30));
    EXPECT_EQ(s.Step(), LinkResult::ConfirmedPositive);
    s.Step("BB");
    EXPECT_EQ(s.connection.Sent(), Fix(0xC9));
}

BalancedLinkConfig Config(bool master, uint32_t repetitions = 3)
{
    BalancedLinkConfig c;
    c.linkAddress = 3;
    c.pollingTimeoutMs = 500;
    c.repetitionCount = repetitions;
    c.isMaster = master;
    return c;
}

class Balanced : public ::testing::Test {
protected:
    // One step of each station, each one's octets delivered to the other.
    void Exchange(const std::string& asduA = "", const std::string& asduB = "")
    {
        ra = a.Step(asduA);
        b.connection.Receive(a.connection.tx);
        a.connection.tx.clear();
        rb = b.Step(asduB);
        a.connection.Receive(b.connection.tx);
        b.connection.tx.clear();
    }
    // Offers the ASDU from A (the application layer offers it until the link
    // takes it); answers the result of A's step that took it.
    void OfferFromA(const std::string& asdu)
    {
        for (int i = 0; i < 10 && !a.link.IsTransmitPending(); ++i)
            Exchange(asdu);
        ASSERT_TRUE(a.link.IsTransmitPending());
    }
    void Establish()
    {
        for (int i = 0; i < 10 && !(a.link.IsConnected() && b.link.IsConnected()); ++i)
            Exchange();
        ASSERT_TRUE(a.link.IsConnected() && b.link.IsConnected());
    }
    FakeClock clock;
    Station a{Config(true)};
    Station b{Config(false)};
    LinkResult ra = LinkResult::NoEvent, rb = LinkResult::NoEvent;
};

TEST_F(Balanced, StationsEstablishTheLinkAndExchangeUserData)
{
    Establish();
    EXPECT_TRUE(a.host.communicationOk);

    OfferFromA("AA BB");
    EXPECT_EQ(b.received, std::vector<std::string>{"AA BB"});
    Exchange();
    EXPECT_EQ(ra, LinkResult::ConfirmedPositive);
    EXPECT_FALSE(a.link.IsTransmitPending());
    for (int i = 0; i < 10 && !b.link.IsTransmitPending(); ++i)
        Exchange("", "CC");
    Exchange();
    EXPECT_EQ(a.received, std::vector<std::string>{"CC"});
    EXPECT_EQ(rb, LinkResult::ConfirmedPositive);
    // Further frames toggle FCB and are all handed up once.
    for (int i = 0; i < 3; ++i) {
        OfferFromA("0" + std::to_string(i + 1));
        Exchange();
    }
    ASSERT_EQ(b.received.size(), 4u);
    EXPECT_EQ(b.received.back(), "03");
}

TEST_F(Balanced, RequestsGoOutInTheDocumentedFrames)
{
    a.Step();
    EXPECT_EQ(a.connection.Sent(), "10 C9 03 CC 16");  // REQUEST_STATUS, DIR 1
    b.Step();
    EXPECT_EQ(b.connection.Sent(), "10 49 03 4C 16");
    // The status answer, then RESET_LINK.
    a.connection.Receive("10 0B 03 0E 16");
    a.Step();
    EXPECT_EQ(a.connection.Sent(), "10 C0 03 C3 16");
    a.connection.Receive("10 00 03 03 16");
    a.Step();
    EXPECT_TRUE(a.link.IsConnected());  // the confirmation of our reset suffices (lenient)
    a.Step("AA BB");
    // USER_DATA with DIR 1 and FCB 1 (a master's first).
    EXPECT_EQ(a.connection.Sent(), "68 04 04 68 F3 03 AA BB 5B 16");
}

TEST_F(Balanced, UnconfirmedUserDataIsRepeatedThenDroppedWithTheLink)
{
    LogCapture log("test.link");
    Establish();
    for (int i = 0; i < 10 && !(a.connection.tx.empty() && b.connection.tx.empty() && a.connection.rx.empty() &&
                                b.connection.rx.empty());
         ++i)
        Exchange();
    a.Step("AA");
    const std::string frame = a.connection.Sent();
    EXPECT_EQ(frame.substr(0, 14), "68 03 03 68 F3");
    // Repetitions: the same frame, same FCB; three sendings in all.
    for (int i = 0; i < 2; ++i) {
        clock.AdvanceMs(501);
        EXPECT_EQ(a.Step(), LinkResult::LinkFailed);
        EXPECT_EQ(a.connection.Sent(), frame);
    }
    // The link is reset and the frame dropped with it: the application
    // layer is told (ConnectionClosed) and hands its events back.
    clock.AdvanceMs(501);
    EXPECT_EQ(a.Step(), LinkResult::ConnectionClosed);
    EXPECT_EQ(a.connection.Sent(), "");
    EXPECT_TRUE(log.Contains("ForceLinkReset: Data send retry failed"));
    EXPECT_FALSE(a.link.IsConnected());
    EXPECT_FALSE(a.link.IsTransmitPending());
    // The old frame never goes again; the data offered anew arrives once.
    a.connection.rx.clear();
    b.connection.rx.clear();
    Establish();
    OfferFromA("AB");
    Exchange();
    EXPECT_FALSE(log.Contains("RESEND previous session USER_DATA"));
    EXPECT_EQ(b.received, std::vector<std::string>{"AB"});
}

TEST_F(Balanced, RepetitionCountOfOneNeverHoldsTheApplicationLayer)
{
    LogCapture log("test.link");
    Station s(Config(true, 1));
    Connect(s);
    s.Step("AA");
    EXPECT_EQ(s.connection.Sent(), Var(0xF3, "AA"));
    // A NACK: no repetition is left, so the frame is given up and the
    // application layer told to hand its events back.
    s.connection.Receive(Fix(0x01));
    EXPECT_EQ(s.Step(), LinkResult::ConnectionClosed);
    EXPECT_FALSE(s.link.IsTransmitPending());
    EXPECT_TRUE(log.Contains("USER_DATA given up: not confirmed after its repetitions"));
    s.Step("BB");
    EXPECT_EQ(s.connection.Sent(), Var(0xD3, "BB"));
}

TEST_F(Balanced, RepeatedFrameIsConfirmedButNotHandedUpTwice)
{
    Station s(Config(false));
    Connect(s);
    const std::string data = Var(0x73, "AA");  // FCV 1, FCB 1
    s.connection.Receive(data);
    EXPECT_EQ(s.Step(), LinkResult::AsduReceived);
    s.connection.Receive(data);
    s.Step();
    EXPECT_EQ(s.received.size(), 1u);
    // Both confirmed with ACK (DIR answered opposite to the frame's 0).
    EXPECT_EQ(s.connection.Sent(), Fix(0x80) + " " + Fix(0x80));
    // A frame with FCV 0 is always new, SEND/NO REPLY is not confirmed;
    // after it FCB 0 is new too.
    s.connection.Receive(Var(0x44, "BB"));
    EXPECT_EQ(s.Step(), LinkResult::AsduReceived);
    EXPECT_EQ(s.connection.Sent(), "");
    s.connection.Receive(Var(0x53, "CC"));
    EXPECT_EQ(s.Step(), LinkResult::AsduReceived);
    EXPECT_EQ(s.received, (std::vector<std::string>{"AA", "BB", "CC"}));
}

// The remote primary waits for our answer to each frame before it sends the
// next; frames that queued up while the station could not run were
// repeated or given up. Delivered at once, only the newest is answered
// (user data sent without reply is never stale, and the remote's answers
// to our own frames never make a request stale).
TEST_F(Balanced, AnswersOnlyTheNewestOfTheWaitingRequests)
{
    const std::string data = Var(0x73, "AA"), status = Fix(0x49);
    struct Case {
        const char* name;
        std::string queued;
        std::string answers;
        std::vector<std::string> received;
        uint64_t stale;
    };
    const Case cases[] = {
        {"user data and its repetitions", data + " " + data + " " + data, Fix(0x80), {"AA"}, 2},
        {"user data given up for a status request", data + " " + data + " " + status, Fix(0x8B), {}, 2},
        {"user data without reply, then user data", Var(0x44, "BB") + " " + data, Fix(0x80), {"BB", "AA"}, 0},
        {"user data, then the remote's answer to our frame", data + " " + Fix(0x00), Fix(0x80), {"AA"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Station s(Config(false));
        Connect(s);
        s.connection.Receive(c.queued);
        std::string sent;
        for (int i = 0; i < 10; ++i) {
            s.Step();
            const std::string out = s.connection.Sent();
            sent += (sent.empty() || out.empty() ? "" : " ") + out;
        }
        EXPECT_EQ(sent, c.answers);
        EXPECT_EQ(s.received, c.received);
        EXPECT_EQ(s.link.StaleRequests(), c.stale);
    }
}

// A frame of the remote primary may be made stale by a newer one the line
// delivered while the ring does not hold it yet (the port's thread had not
// read it: the process was held up, or the machine loaded). Confirmed or
// answered then, the remote would take our answer for the answer to its
// newer frame and stay one answer behind, taking a stale confirmation for
// that of user data we never got. The station answers nothing before the
// ring holds what the line delivered, then only the newest; octets that
// never reach the ring hold the answers back for a few steps only.
TEST_F(Balanced, AnswersWaitForWhatTheLineDeliveredAlready)
{
    const std::string data = Var(0x73, "AA"), status = Fix(0x49), test = Fix(0x72);
    struct Case {
        const char* name;
        std::string inRing;  // frames in the ring
        std::string onLine;  // delivered, not yet in the ring
        bool reachesRing;
        std::string answers;  // everything the station sends
        std::vector<std::string> received;
        uint64_t stale;
    };
    const Case cases[] = {
        {"user data, its repetition on the line", data, data, true, Fix(0x80), {"AA"}, 1},
        {"user data, a status request on the line", data, status, true, Fix(0x8B), {}, 1},
        {"a link test, its repetition on the line", test, test, true, Fix(0x80), {}, 1},
        {"a status request, a link test on the line", status, test, true, Fix(0x80), {}, 1},
        {"user data, noise that never reaches the ring", data, "FF", false, Fix(0x80), {"AA"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Station s(Config(false));
        Connect(s);
        s.connection.Receive(c.inRing);
        s.connection.Arrive(c.onLine);
        std::string sent;
        for (int i = 0; i < 8; ++i) {
            s.Step();
            sent += s.connection.Sent();
        }
        EXPECT_EQ(sent, "") << "answered before the ring held what the line delivered";
        EXPECT_TRUE(s.received.empty());
        if (c.reachesRing)
            s.connection.ReachRing();
        for (int i = 0; i < 20; ++i) {
            s.Step();
            const std::string out = s.connection.Sent();
            sent += (sent.empty() || out.empty() ? "" : " ") + out;
        }
        EXPECT_EQ(sent, c.answers);
        EXPECT_EQ(s.received, c.received);
        EXPECT_EQ(s.link.StaleRequests(), c.stale);
    }
}

TEST_F(Balanced, DfcInAnAnswerHoldsDataAndLeavesTheFrameCountAlone)
{
    Station s(Config(false));
    Connect(s);
    ConfirmedUnderDfc(s);
    // While DFC holds, one status request and no user data.
    s.Step("BB");
    EXPECT_EQ(s.connection.Sent(), "");
    // DFC ends with the status answer; the data goes.
    s.connection.Receive(Fix(0x0B));
    s.Step("BB");
    EXPECT_EQ(s.connection.Sent(), Var(0xD3, "BB"));
    // The remote's first user data (FCB 1) is new although the DFC answer
    // carried the same bits.
    s.connection.Receive(Var(0x73, "DD"));
    EXPECT_EQ(s.Step(), LinkResult::AsduReceived);
    EXPECT_EQ(s.received, std::vector<std::string>{"DD"});
}

// A status answer that still signals DFC: the status is asked again once
// the pace (here the polling timeout) has passed, not only after the idle
// link test; a status without DFC lets the data go.
TEST_F(Balanced, StatusUnderDfcIsAskedAgainAtItsPace)
{
    Station s(Config(false));
    Connect(s);
    ConfirmedUnderDfc(s);
    s.connection.Receive(Fix(0x1B));  // STATUS OF LINK, DFC still set
    s.Step("BB");
    EXPECT_EQ(s.connection.Sent(), "");
    clock.AdvanceMs(s.link.GetConfig().pollingTimeoutMs - 1);
    s.Step("BB");
    EXPECT_EQ(s.connection.Sent(), "") << "before the pace";
    clock.AdvanceMs(2);
    s.Step("BB");
    EXPECT_EQ(s.connection.Sent(), Fix(0xC9)) << "asked again at the pace";
    s.connection.Receive(Fix(0x0B));
    s.Step("BB");
    EXPECT_EQ(s.connection.Sent(), Var(0xD3, "BB"));
}

TEST_F(Balanced, LinkTestAnswerDoesNotConfirmTheOfferedAsdu)
{
    Station s(Config(false));
    Connect(s);
    clock.AdvanceMs(10001);  // idle: TEST_LINK
    s.Step();
    EXPECT_EQ(s.connection.Sent(), Fix(0xF2));
    // Its ACK arrives in the step where the application offers an ASDU:
    // not reported as confirmed; the ASDU goes out after it.
    s.connection.Receive("E5");
    EXPECT_EQ(s.Step("AA"), LinkResult::NoEvent);
    EXPECT_EQ(s.connection.Sent(), Var(0xD3, "AA"));
}

TEST_F(Balanced, ConfirmationIsReportedBeforeTheNextAsduGoes)
{
    Station s(Config(false));
    Connect(s);
    s.Step("AA");
    EXPECT_EQ(s.connection.Sent(), Var(0xF3, "AA"));
    // An application that still offers an ASDU in the confirming step gets
    // the confirmation first; the ASDU goes in the next step.
    s.connection.Receive(Fix(0x00));
    EXPECT_EQ(s.Step("BB"), LinkResult::ConfirmedPositive);
    EXPECT_EQ(s.connection.Sent(), "");
    s.Step("BB");
    EXPECT_EQ(s.connection.Sent(), Var(0xD3, "BB"));
}

// Our reset of the remote link starts our frame count: the first frame with
// a valid frame count bit after it carries FCB 1, with or without the
// master role. The remote's reset of our link does not touch our count.
TEST_F(Balanced, FrameCountStartsWithOurResetOfTheRemoteLink)
{
    Station s(Config(false));
    Connect(s);
    s.Step("AA");
    EXPECT_EQ(s.connection.Sent(), Var(0xF3, "AA"));
    s.connection.Receive(Fix(0x00));
    s.Step();
    s.connection.Receive(Fix(0x40));  // the remote resets our link
    s.Step();
    EXPECT_EQ(s.connection.Sent(), Fix(0x80) + " " + Fix(0xC9));  // ACK, then our status request
    s.connection.Receive(Fix(0x0B));
    s.Step("BB");
    EXPECT_EQ(s.connection.Sent(), Var(0xD3, "BB"));
}

// A reset by the data layer drops the unconfirmed frame and is reported as
// ConnectionClosed once, so the application layer hands back what it holds.
TEST_F(Balanced, DataLayerResetDropsTheFrameAndIsReportedOnce)
{
    Station s(Config(true));
    Connect(s);
    s.Step("AA");
    s.connection.Sent();
    uint32_t n = 0;
    EXPECT_EQ(s.link.Step(1, s.rx, &n, 253, nullptr, 0), LinkResult::ConnectionClosed);
    EXPECT_FALSE(s.link.IsTransmitPending());
    EXPECT_EQ(s.connection.Sent(), Fix(0xC9));  // status request of a new link
    EXPECT_NE(s.Step(), LinkResult::ConnectionClosed);
}

TEST_F(Balanced, PartnerThatCannotTakeDataSetsDfcInOurAnswers)
{
    Station s(Config(false));
    s.host.hasPartner = true;
    s.host.partnerReady = false;
    s.connection.Receive(Fix(0xC9));
    s.Step();
    EXPECT_EQ(s.connection.Sent().substr(0, 14), Fix(0x1B));  // STATUS_OK with DFC
    s.host.partnerReady = true;
    s.connection.Receive(Fix(0xC9));
    s.Step();
    EXPECT_EQ(s.connection.Sent().substr(0, 14), Fix(0x0B));
}

TEST_F(Balanced, FaultsAndSettings)
{
    LogCapture log("test.link");
    BalancedLinkConfig bad = Config(false);
    bad.linkAddressLength = 3;
    bad.pollingTimeoutMs = 0;
    Station s(bad);
    EXPECT_EQ(s.link.GetConfig().linkAddressLength, 1u);
    EXPECT_EQ(s.link.GetConfig().pollingTimeoutMs, 1500u);
    EXPECT_TRUE(log.Contains("Link address length 3 not supported, using 1"));
    EXPECT_TRUE(log.Contains("Polling timeout 0 ms refused, using 1500 ms"));

    // A closed port fails every step and is logged once.
    s.connection.portOpen = false;
    EXPECT_EQ(s.Step(), LinkResult::LinkFailed);
    EXPECT_EQ(s.Step(), LinkResult::LinkFailed);
    int lines = 0;
    for (const auto& m : log.Messages())
        lines += m == "ForceLinkReset: Port not connected";
    EXPECT_EQ(lines, 1);
    s.connection.portOpen = true;

    // A lost answer to REQUEST_STATUS.
    s.Step();
    EXPECT_EQ(s.connection.Sent(), "10 49 03 4C 16");
    clock.AdvanceMs(1501);
    EXPECT_EQ(s.Step(), LinkResult::LinkFailed);
    EXPECT_TRUE(log.Contains("ForceLinkReset: Timeout of REQUEST_STATUS"));

    // Another address on a fixed frame; noise before a frame.
    s.connection.Receive("10 49 04 4D 16");
    s.Step();
    EXPECT_TRUE(log.Contains("Invalid link address, 4, expected 3"));
    s.connection.Receive("00 16 10 49 03 4C 16");
    s.Step();
    EXPECT_EQ(s.connection.GetReceivedCount(), 0u);
    EXPECT_NE(s.connection.Sent().find("10 8B 03 8E 16"), std::string::npos);  // STATUS_OK
}

} // namespace

} // namespace iec101_balanced_link_test
