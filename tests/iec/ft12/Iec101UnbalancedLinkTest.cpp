// The unbalanced 101 link procedures: our master against our slave back to
// back on a fake clock, and each against frames written by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "FakeClock.h"
#include "LogCapture.h"
#include "iec/ft12/Ft12TestFrames.h"
#include "iec/ft12/Iec101UnbalancedMaster.h"
#include "iec/ft12/Iec101UnbalancedSlave.h"
#include "iec/link104/TestLink.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace iec101_unbalanced_link_test {

using Iec::Iec101UnbalancedMaster;
using Iec::Iec101UnbalancedSlave;
using Iec::LinkResult;
using kavex::test::FakeClock;
using kavex::test::LogCapture;
using kavex::test::iec::Bytes;
using kavex::test::iec::Hex;
using kavex::test::iec::RecordingHost;
using kavex::test::iec::RingConnection;

namespace {

std::string Fix(uint8_t control, uint32_t address = 7, uint32_t addressLength = 1)
{
    return kavex::test::iec::Fix(control, address, addressLength);
}
std::string Var(uint8_t control, const std::string& asdu, uint32_t address = 7)
{
    return kavex::test::iec::Var(control, asdu, address);
}

// The slave's application layer: class 1 and class 2 ASDUs waiting; a
// request takes the first of its class, offered until it is sent.
struct SlaveApp : RecordingHost {
    bool IsData(uint32_t c) override { return !(c == 1 ? class1Queue : class2Queue).empty(); }
    void RequestData(uint32_t c) override
    {
        requested.push_back(c);
        if (!offer.empty())
            return;  // the ASDU prepared for an earlier request answers this one
        auto& q = c == 1 ? class1Queue : class2Queue;
        if (q.empty())
            throw std::runtime_error("no data");
        offer = q.front();
        q.pop_front();
    }
    std::deque<std::string> class1Queue, class2Queue;
    std::string offer;
};

struct Slave {
    explicit Slave(Iec::UnbalancedSlaveConfig c = {7, 1, 0}) : link(app, connection, c) {}
    LinkResult Step(uint32_t capacity = 252)
    {
        const auto tx = Bytes(app.offer);
        uint32_t n = 0;
        const LinkResult r = link.Step(rx, &n, capacity, tx.data(), static_cast<uint32_t>(tx.size()));
        if (r == LinkResult::ConfirmedPositive)
            app.offer.clear();
        if (r == LinkResult::AsduReceived) {
            received.push_back(Hex(std::vector<uint8_t>(rx, rx + n)));
            link.AsduProcessed(true);
        }
        return r;
    }
    SlaveApp app;
    RingConnection connection;
    Iec101UnbalancedSlave link;
    uint8_t rx[256] = {};
    std::vector<std::string> received;
};

struct Master {
    explicit Master(Iec::UnbalancedMasterConfig c = {7, 1, 0, false}) : connection(500, 30), link(host, connection, c) {}
    LinkResult Step(const std::string& asdu = "")
    {
        const auto tx = Bytes(asdu);
        uint32_t n = 0;
        const LinkResult r = link.Step(0, rx, &n, 252, tx.data(), static_cast<uint32_t>(tx.size()));
        if (r == LinkResult::AsduReceived)
            received.push_back(Hex(std::vector<uint8_t>(rx, rx + n)));
        return r;
    }
    RecordingHost host;
    RingConnection connection;
    Iec101UnbalancedMaster link;
    uint8_t rx[256] = {};
    std::vector<std::string> received;
};

// Steps the master until it sends something; answers what it sent.
std::string NextFrame(Master& m)
{
    for (int i = 0; i < 5 && m.connection.tx.empty(); ++i)
        m.Step();
    return m.connection.Sent();
}

// Takes the master through status request and link reset to its first
// class 1 poll.
void PollReady(Master& m)
{
    EXPECT_EQ(NextFrame(m), "10 49 07 50 16");
    m.connection.Receive(Fix(0x0B));
    NextFrame(m);
    m.connection.Receive(Fix(0x00));
    EXPECT_EQ(NextFrame(m), "10 7A 07 81 16");
}

// Runs master and slave until the master's application has what it asked
// for, moving the octets between them.
void Pass(Master& m, Slave& s, int steps, const std::string& masterAsdu = "", std::vector<std::string>* lineLog = nullptr,
         bool dropNextReply = false)
{
    std::string asdu = masterAsdu;
    for (int i = 0; i < steps; ++i) {
        const LinkResult r = m.Step(asdu);
        if (r == LinkResult::ConfirmedPositive)
            asdu.clear();
        if (!m.connection.tx.empty()) {
            if (lineLog)
                lineLog->push_back("M " + Hex(m.connection.tx));
            s.connection.Receive(m.connection.tx);
            m.connection.tx.clear();
        }
        s.Step();
        if (!s.connection.tx.empty()) {
            if (lineLog)
                lineLog->push_back("S " + Hex(s.connection.tx));
            if (!dropNextReply)
                m.connection.Receive(s.connection.tx);
            dropNextReply = false;
            s.connection.tx.clear();
        }
    }
}

TEST(UnbalancedMaster, StartsWithStatusResetAndClass1Poll)
{
    FakeClock clock;
    Master m;
    EXPECT_EQ(NextFrame(m), "10 49 07 50 16");
    m.connection.Receive(Fix(0x0B));
    EXPECT_EQ(NextFrame(m), "10 40 07 47 16");
    m.connection.Receive(Fix(0x00));
    EXPECT_EQ(NextFrame(m), "10 7A 07 81 16");  // class 1, FCB 1
    // Unanswered: the next request carries the same FCB.
    clock.AdvanceMs(501);
    EXPECT_EQ(m.Step(), LinkResult::LinkFailed);
    EXPECT_EQ(NextFrame(m), "10 7B 07 82 16");  // class 2, FCB 1 again
    // An answer with ACD: the next poll asks for class 1, FCB toggled.
    m.connection.Receive(Fix(0x29));
    EXPECT_EQ(m.Step(), LinkResult::Idle);
    EXPECT_EQ(NextFrame(m), "10 5A 07 61 16");

    Master m103({7, 1, 0, true});
    EXPECT_EQ(NextFrame(m103), "10 47 07 4E 16");
}

TEST(UnbalancedMaster, BroadcastSendsWithoutReplyAndNeverPolls)
{
    FakeClock clock;
    Master m({255, 1, 0, false});
    EXPECT_EQ(NextFrame(m), "");
    EXPECT_EQ(m.Step("AA"), LinkResult::ConfirmedPositive);
    EXPECT_EQ(m.connection.Sent(), Var(0x44, "AA", 255));
}

TEST(UnbalancedMaster, CommunicationDelaySpacesTheExchanges)
{
    FakeClock clock;
    Master m({7, 1, 500, false});
    EXPECT_EQ(NextFrame(m), "");
    EXPECT_FALSE(m.host.retryDelays.empty());
    clock.AdvanceMs(501);
    EXPECT_EQ(NextFrame(m), "10 49 07 50 16");
}

TEST(UnbalancedLink, MasterPollsSlaveForDataAndSendsUserData)
{
    FakeClock clock;
    Master m;
    Slave s;
    s.app.class2Queue = {"02 01", "02 02"};
    s.app.class1Queue = {"01 01"};
    std::vector<std::string> lineLog;
    Pass(m, s, 40, "", &lineLog);
    // Class 1 first (the first poll, then ACD), then class 2 in order.
    EXPECT_EQ(m.received, (std::vector<std::string>{"01 01", "02 01", "02 02"}));
    ASSERT_GE(lineLog.size(), 6u);
    EXPECT_EQ(lineLog[0], "M 10 49 07 50 16");
    EXPECT_EQ(lineLog[1], "S 10 2B 07 32 16");  // status of link, ACD: class 1 waits
    // User data to the slave, confirmed with ACK.
    Pass(m, s, 10, "C1 C2");
    EXPECT_EQ(s.received, std::vector<std::string>{"C1 C2"});
    EXPECT_TRUE(m.host.communicationOk);
    EXPECT_TRUE(s.app.communicationOk);
}

TEST(UnbalancedLink, LostReplyIsAnsweredAgainFromTheStoredReply)
{
    FakeClock clock;
    Master m;
    Slave s;
    Pass(m, s, 12);
    s.app.class2Queue = {"02 01"};
    s.app.requested.clear();
    // The slave's data reply is lost on the line: the master repeats the
    // request with the same FCB; the slave answers with the stored reply
    // and fetches nothing new.
    std::vector<std::string> lineLog;
    for (int i = 0; i < 4 && m.received.empty(); ++i) {
        Pass(m, s, 1, "", &lineLog, true);
        clock.AdvanceMs(501);
        Pass(m, s, 3, "", &lineLog);
    }
    EXPECT_EQ(m.received, std::vector<std::string>{"02 01"});
    ASSERT_EQ(lineLog.size(), 4u);
    EXPECT_EQ(lineLog[2], lineLog[0]);  // the same request, same FCB
    EXPECT_EQ(lineLog[3], lineLog[1]);  // the stored reply
    EXPECT_EQ(std::count(s.app.requested.begin(), s.app.requested.end(), 2u), 1);
}

TEST(UnbalancedSlave, AnswersLinkRequests)
{
    FakeClock clock;
    Slave s;
    s.connection.Receive(Fix(0x49));
    EXPECT_EQ(s.Step(), LinkResult::NoEvent);
    EXPECT_EQ(s.connection.Sent(), Fix(0x0B));
    s.connection.Receive(Fix(0x40));
    EXPECT_EQ(s.Step(), LinkResult::LinkReset);
    EXPECT_EQ(s.connection.Sent(), Fix(0x00));
    // No class 2 data: "requested data not available", ACD shows class 1.
    s.app.class1Queue = {"01"};
    s.connection.Receive(Fix(0x7B));
    s.Step();
    EXPECT_EQ(s.connection.Sent(), Fix(0x29));
    // A fixed frame to 255 is taken; one to another station is not.
    s.connection.Receive(Fix(0x49, 255));
    s.Step();
    EXPECT_EQ(s.connection.Sent(), Fix(0x2B));
    s.connection.Receive(Fix(0x49, 8));
    s.Step();
    EXPECT_EQ(s.connection.Sent(), "");
    // Unknown function: not implemented.
    s.connection.Receive(Fix(0x42));
    s.Step();
    EXPECT_EQ(s.connection.Sent(), Fix(0x2F));
}

// The application layer takes a class request and then offers nothing. The
// request is answered with "requested data not available" in the first step
// in which the layer no longer reports data of the class, at the latest when
// the wait for its offer is over (ACD then still set); the frame the primary
// sends next is read as usual. (A frame already waiting behind the request
// makes it stale: UnbalancedSlave.AnswersOnlyTheNewestOfTheWaitingRequests.)
TEST(UnbalancedSlave, RequestWithoutOfferIsAnsweredWithNoData)
{
    struct Case {
        bool stillReported;  // the layer goes on reporting class 1 data
        int silentSteps;
        uint8_t acd;
    };
    for (const Case& c : {Case{false, 0, 0x00}, Case{true, 16, 0x20}}) {
        SCOPED_TRACE(c.stillReported ? "still reported" : "no longer reported");
        FakeClock clock;
        struct App : RecordingHost {
            bool IsData(uint32_t dataClass) override { return dataClass == 1 && reported; }
            void RequestData(uint32_t) override {}
            bool reported = true;
        } app;
        RingConnection connection;
        Iec101UnbalancedSlave link(app, connection, {7, 1, 0});
        uint8_t rx[256];
        uint32_t n = 0;
        auto step = [&] { return link.Step(rx, &n, sizeof rx, nullptr, 0); };
        connection.Receive(Fix(0x40));
        EXPECT_EQ(step(), LinkResult::LinkReset);
        connection.Sent();
        connection.Receive(Fix(0x7A));  // class 1, FCB 1
        step();
        EXPECT_EQ(connection.Sent(), "");
        app.reported = c.stillReported;
        for (int i = 0; i < c.silentSteps; ++i) {
            step();
            ASSERT_EQ(connection.Sent(), "") << "step " << i;
        }
        step();
        EXPECT_EQ(connection.Sent(), Fix(0x09 | c.acd));
        connection.Receive(Fix(0x49));
        step();
        EXPECT_EQ(connection.Sent(), Fix(0x0B | c.acd));
        // A repetition of the request gets the same answer.
        connection.Receive(Fix(0x7A));
        step();
        EXPECT_EQ(connection.Sent(), Fix(0x09 | c.acd));
    }
}

// A user-data reply counts as received only when the next request toggles
// the frame count bit; a repetition (also after a link status request)
// leaves it open, and a reset of the link declares it lost.
TEST(UnbalancedSlave, UserDataReplyIsSettledByTheNextRequest)
{
    FakeClock clock;
    Slave s;
    std::vector<std::pair<uint64_t, bool>> outcomes;
    s.link.SetFrameOutcome([&](uint64_t tag, bool confirmed) { outcomes.emplace_back(tag, confirmed); });
    s.connection.Receive(Fix(0x40));
    s.Step();
    s.connection.Sent();
    s.app.class2Queue = {"02 01", "02 02"};
    s.connection.Receive(Fix(0x7B));  // class 2, FCB 1
    s.Step();
    s.Step();
    EXPECT_EQ(s.connection.Sent(), Var(0x08, "02 01"));
    const uint64_t first = s.link.SentTag();
    EXPECT_TRUE(outcomes.empty());
    s.connection.Receive(Fix(0x5B));  // FCB toggled: the first reply arrived
    s.Step();
    s.Step();
    EXPECT_EQ(s.connection.Sent(), Var(0x08, "02 02"));
    const uint64_t second = s.link.SentTag();
    EXPECT_NE(second, first);
    EXPECT_EQ(outcomes, (std::vector<std::pair<uint64_t, bool>>{{first, true}}));
    s.connection.Receive(Fix(0x49));
    s.Step();
    EXPECT_EQ(s.connection.Sent(), Fix(0x0B));
    s.connection.Receive(Fix(0x5B));  // the same FCB again: a repetition
    s.Step();
    EXPECT_EQ(s.connection.Sent(), Var(0x08, "02 02"));
    EXPECT_EQ(outcomes.size(), 1u);
    s.connection.Receive(Fix(0x40));
    EXPECT_EQ(s.Step(), LinkResult::LinkReset);
    EXPECT_EQ(outcomes, (std::vector<std::pair<uint64_t, bool>>{{first, true}, {second, false}}));
}

// The primary waits for the answer to each request before it sends the
// next; requests that queued up while the station could not run (a stalled
// process, a loaded machine) were repeated or given up. Delivered at once,
// only the newest is answered, once, and the older ones are counted; an
// answer to an older one would be taken for the answer to the newest.
TEST(UnbalancedSlave, AnswersOnlyTheNewestOfTheWaitingRequests)
{
    const std::string status = Fix(0x49), class2 = Fix(0x7B), reset = Fix(0x40), data = Var(0x08, "02 01");
    struct Case {
        const char* name;
        std::string pending;  // a class request taken before the queue arrives
        std::string queued;   // delivered in one piece
        std::string answers;  // everything the station sends
        uint64_t stale;
        size_t fetched;  // class 2 fetches from the application layer
        std::string received;
    };
    const Case cases[] = {
        {"three status requests", "", status + " " + status + " " + status, Fix(0x0B), 2, 0, ""},
        {"a class request and its repetitions", "", class2 + " " + class2 + " " + class2, data, 2, 1, ""},
        {"repetitions given up for a reset", "", class2 + " " + class2 + " " + reset, Fix(0x00), 2, 0, ""},
        {"status requests, then a class request", "", status + " " + status + " " + class2, data, 2, 1, ""},
        {"noise between the requests", "", status + " 00 FF 10 " + status, Fix(0x0B), 1, 0, ""},
        {"our request, then one to another station", "", status + " " + Fix(0x49, 8), "", 1, 0, ""},
        {"another station's request, then ours", "", Fix(0x49, 8) + " " + status, Fix(0x0B), 0, 0, ""},
        {"user data without reply is never stale", "", Var(0x44, "AA") + " " + status, Fix(0x0B), 0, 0, "AA"},
        {"a class request waiting for its offer, then repeated", class2, class2 + " " + class2, data, 2, 1, ""},
        {"a class request waiting for its offer, given up", class2, class2 + " " + status, Fix(0x0B), 2, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        LogCapture log("test.link");
        Slave s;
        s.connection.Receive(reset);
        s.Step();
        s.connection.Sent();
        s.app.class2Queue = {"02 01"};
        if (!c.pending.empty()) {
            s.connection.Receive(c.pending);
            s.Step();
            ASSERT_EQ(s.connection.Sent(), "");
        }
        s.connection.Receive(c.queued);
        std::string sent;
        for (int i = 0; i < 20; ++i) {
            s.Step();
            const std::string out = s.connection.Sent();
            sent += (sent.empty() || out.empty() ? "" : " ") + out;
        }
        EXPECT_EQ(sent, c.answers);
        EXPECT_EQ(s.link.StaleRequests(), c.stale);
        EXPECT_EQ(s.app.requested.size(), c.fetched);
        EXPECT_EQ(s.received, c.received.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.received});
        const auto lines = log.Messages();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.rfind("Answering only the newest request", 0) == 0; }),
                  c.stale != 0 ? 1 : 0);
        // The station goes on in step with the primary: the next request
        // (frame count bit toggled after an answered class request) gets its
        // own answer, and an ASDU held for a request left unanswered goes
        // with it.
        const bool classAnswered = c.answers == data;
        s.connection.Receive(classAnswered ? Fix(0x5B) : class2);
        for (int i = 0; i < 4; ++i)
            s.Step();
        EXPECT_EQ(s.connection.Sent(), classAnswered ? Fix(0x09) : data);
    }
}

// A request may be made stale by a newer one that the line delivered while
// the ring does not hold it yet (the port's thread had not read it: the
// process was held up, or the machine loaded). The station answers nothing
// before the ring holds it, then only the newest; octets that never reach
// the ring hold the answer back for a few steps only.
TEST(UnbalancedSlave, AnswersWaitForWhatTheLineDeliveredAlready)
{
    const std::string status = Fix(0x49), class2 = Fix(0x7B), reset = Fix(0x40), data = Var(0x08, "02 01");
    struct Case {
        const char* name;
        std::string inRing;  // a request in the ring
        bool taken;          // a step takes it before the line delivers more
        std::string onLine;  // delivered, not yet in the ring
        bool reachesRing;
        std::string answers;  // everything the station sends
        uint64_t stale;
    };
    const Case cases[] = {
        {"a class request waiting for its offer, a status request on the line", class2, true, status, true,
         Fix(0x0B), 1},
        {"a class request waiting for its offer, its repetition on the line", class2, true, class2, true, data, 1},
        {"a class request, a reset on the line", class2, false, reset, true, Fix(0x00), 1},
        {"a status request, a reset on the line", status, false, reset, true, Fix(0x00), 1},
        {"a status request, noise that never reaches the ring", status, false, "FF", false, Fix(0x0B), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        Slave s;
        s.connection.Receive(reset);
        s.Step();
        s.connection.Sent();
        s.app.class2Queue = {"02 01"};
        s.connection.Receive(c.inRing);
        if (c.taken)
            s.Step();
        s.connection.Arrive(c.onLine);
        std::string sent;
        for (int i = 0; i < 8; ++i) {
            s.Step();
            sent += s.connection.Sent();
        }
        EXPECT_EQ(sent, "") << "answered before the ring held what the line delivered";
        if (c.reachesRing)
            s.connection.ReachRing();
        for (int i = 0; i < 20; ++i) {
            s.Step();
            const std::string out = s.connection.Sent();
            sent += (sent.empty() || out.empty() ? "" : " ") + out;
        }
        EXPECT_EQ(sent, c.answers);
        EXPECT_EQ(s.link.StaleRequests(), c.stale);
    }
}

TEST(UnbalancedSlave, FrameWithTrailingOctetsIsTakenAndTheRestReadNext)
{
    FakeClock clock;
    Slave s;
    s.connection.Receive(Fix(0x49) + " 10");
    s.Step();
    EXPECT_EQ(s.connection.Sent(), Fix(0x0B));
    s.connection.Receive("49 07 50 16");
    s.Step();
    EXPECT_EQ(s.connection.Sent(), Fix(0x0B));
    s.connection.Receive(Var(0x53, "AA") + " E5");
    EXPECT_EQ(s.Step(), LinkResult::AsduReceived);
    EXPECT_EQ(s.received, std::vector<std::string>{"AA"});
}

TEST(UnbalancedSlave, LongestAsdusFitTheReplyAndTheReceiveArea)
{
    FakeClock clock;
    Slave s;
    std::string asdu = "01";
    for (int i = 1; i < 253; ++i)
        asdu += " 5A";
    // The longest ASDU a one-octet-address frame carries goes out whole.
    s.app.class2Queue = {asdu};
    s.connection.Receive(Fix(0x5B));
    s.Step();
    s.Step();
    const std::string reply = s.connection.Sent();
    EXPECT_EQ(reply, Var(0x08, asdu));
    EXPECT_EQ(Bytes(reply).size(), 261u);
    // An ASDU of 250 octets fits a receive area of 252: delivered.
    const std::string received = asdu.substr(0, 250 * 3 - 1);
    s.connection.Receive(Var(0x73, received));
    ASSERT_EQ(s.Step(252), LinkResult::AsduReceived);
    EXPECT_EQ(s.received.back(), received);

    // Longer than a frame carries: refused with a line, the request answered.
    LogCapture log("test.link");
    Slave t;
    t.app.class2Queue = {asdu + " 00"};
    t.connection.Receive(Fix(0x5B));
    t.Step();
    EXPECT_EQ(t.Step(), LinkResult::Idle);
    EXPECT_EQ(t.connection.Sent(), Fix(0x09));
    EXPECT_TRUE(log.Contains("ASDU of 254 octets refused: a frame carries at most 253"));
}

TEST(UnbalancedSlave, RepliesWaitForTheCommunicationDelay)
{
    FakeClock clock(1767225600);
    clock.AdvanceMs(200);
    Slave s({7, 2, 1500});
    s.connection.Receive(Fix(0x49, 7, 2));
    s.Step();
    EXPECT_EQ(s.connection.Sent(), "");
    clock.AdvanceMs(1000);  // 1.2 s: not yet later than second 0 + 1.5 s
    s.Step();
    EXPECT_EQ(s.connection.Sent(), "");
    clock.AdvanceMs(1000);  // 2.2 s: second 2
    s.Step();
    EXPECT_EQ(s.connection.Sent(), "10 0B 07 00 12 16");
}

} // namespace

namespace {

TEST(UnbalancedMaster, PartnerThatCannotTakeDataSendsTheMasterBackToStatusRequests)
{
    FakeClock clock;
    Master m;
    PollReady(m);
    m.connection.Receive(Fix(0x09));
    m.Step();
    m.host.hasPartner = true;
    m.host.partnerReady = false;
    EXPECT_EQ(NextFrame(m), "10 49 07 50 16");
}

TEST(UnbalancedMaster, BrokenAnswersAreNamedAndSkipped)
{
    FakeClock clock;
    LogCapture log("test.link");
    Master m;
    NextFrame(m);
    m.connection.Receive("10 0B 07 13 16 10 0B 07 12 17 10 0B 07 12 16");
    EXPECT_EQ(m.Step(), LinkResult::Idle);  // the third is the answer
    EXPECT_TRUE(log.Contains("CRC error!"));
    EXPECT_TRUE(log.Contains("Invalid message end symbol!"));
}

TEST(UnbalancedSlave, SilentLineTurnsTheCommunicationBad)
{
    FakeClock clock;
    Slave s;
    s.connection.Receive(Fix(0x49));
    s.Step();
    EXPECT_TRUE(s.app.communicationOk);
    clock.AdvanceMs(10000);
    s.Step();
    EXPECT_TRUE(s.app.communicationOk);
    clock.AdvanceMs(1000);
    s.Step();
    EXPECT_FALSE(s.app.communicationOk);
}

} // namespace

namespace {

// The WARN and ERROR lines captured.
std::string Warnings(const LogCapture& log)
{
    std::string out;
    for (const auto& line : log.Lines())
        if (line.level == "WARN" || line.level == "ERROR")
            out += line.message + "\n";
    return out;
}

// The station answers each request once; an answer that cannot be the one
// to the request in progress answers a request the master gave up before
// (it came late). It is dropped and the wait goes on for the one that fits:
// taken, it would leave the master one answer behind its station. An
// answer that arrived in time is taken even by a step that runs after the
// wait has run out.
TEST(UnbalancedMaster, TakesOnlyTheAnswerThatFitsItsRequest)
{
    const std::string status = Fix(0x0B), ack = Fix(0x00), noData = Fix(0x09), data = Var(0x08, "AA");
    struct Case {
        const char* name;
        int requests;          // 1 status, 2 reset, 3 first class 1 poll
        std::string late;      // arrives first
        uint32_t lateStepMs;   // the step that takes it runs this late
        std::string answer;    // arrives then ("": none)
        LinkResult afterLate;  // the step that finds the late one
        LinkResult afterAnswer;
    };
    const Case cases[] = {
        {"status request, an ACK character", 1, "E5", 0, status, LinkResult::NoEvent, LinkResult::Idle},
        {"status request, a no-data answer", 1, noData, 0, status, LinkResult::NoEvent, LinkResult::Idle},
        {"reset, a status answer", 2, status, 0, ack, LinkResult::NoEvent, LinkResult::Idle},
        {"reset, a data answer", 2, data, 0, "E5", LinkResult::NoEvent, LinkResult::Idle},
        {"class poll, a status answer", 3, status, 0, data, LinkResult::NoEvent, LinkResult::AsduReceived},
        {"status answer taken by a late step", 1, status, 600, "", LinkResult::Idle, LinkResult::NoEvent},
        {"data answer taken by a late step", 3, data, 600, "", LinkResult::AsduReceived, LinkResult::NoEvent},
        {"a late step finds only a late answer", 3, status, 600, "", LinkResult::LinkFailed, LinkResult::NoEvent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        LogCapture log("test.link");
        Master m;
        const std::string frames[] = {"10 49 07 50 16", "10 40 07 47 16", "10 7A 07 81 16"};
        for (int i = 0; i < c.requests; ++i) {
            ASSERT_EQ(NextFrame(m), frames[i]);
            if (i + 1 < c.requests)
                m.connection.Receive(i == 0 ? status : ack);
        }
        m.connection.Receive(c.late);
        clock.AdvanceMs(c.lateStepMs);
        EXPECT_EQ(m.Step(), c.afterLate);
        m.connection.Receive(c.answer);
        EXPECT_EQ(m.Step(), c.afterAnswer);
        const bool data = c.afterAnswer == LinkResult::AsduReceived || c.afterLate == LinkResult::AsduReceived;
        EXPECT_EQ(m.received, data ? std::vector<std::string>{"AA"} : std::vector<std::string>{});
        EXPECT_EQ(Warnings(log), "");
    }
}

// A station's link refusals (function 14, link service not functioning;
// 15, not implemented) answer whatever request was made: taken at once in
// every state, never dropped as a late answer while the master waits out
// its timeout.
TEST(UnbalancedMaster, ALinkRefusalAnswersAnyRequestAtOnce)
{
    const std::string frames[] = {"10 49 07 50 16", "10 40 07 47 16", "10 7A 07 81 16"};
    for (const uint8_t function : {0x0E, 0x0F})
        for (int requests = 1; requests <= 3; ++requests) {
            SCOPED_TRACE("function " + std::to_string(function) + " after request " + std::to_string(requests));
            FakeClock clock;
            Master m;
            for (int i = 0; i < requests; ++i) {
                ASSERT_EQ(NextFrame(m), frames[i]);
                if (i + 1 < requests)
                    m.connection.Receive(i == 0 ? Fix(0x0B) : Fix(0x00));
            }
            m.connection.Receive(Fix(function));
            // Well inside the answer timeout (500 ms): the exchange has
            // failed, the master does not wait on.
            EXPECT_EQ(m.Step(), LinkResult::LinkFailed);
        }
}

// A status request given up after its timeout is sent again; the station's
// answers to both then come one after the other. The master takes the
// first for the repeated request's and drops the second: the link is reset
// and polled without a failed exchange or a warning.
TEST(UnbalancedMaster, LateStatusAnswersCostNoFailureAfterARepeatedRequest)
{
    FakeClock clock;
    LogCapture log("test.link");
    Master m;
    EXPECT_EQ(NextFrame(m), "10 49 07 50 16");
    clock.AdvanceMs(501);
    EXPECT_EQ(m.Step(), LinkResult::LinkFailed);
    EXPECT_EQ(NextFrame(m), "10 49 07 50 16");
    m.connection.Receive(Fix(0x0B));  // the first request's answer, late
    EXPECT_EQ(m.Step(), LinkResult::Idle);
    EXPECT_EQ(NextFrame(m), "10 40 07 47 16");
    m.connection.Receive(Fix(0x0B));  // the repeated request's answer
    EXPECT_EQ(m.Step(), LinkResult::NoEvent);
    m.connection.Receive("E5");  // the reset's
    EXPECT_EQ(m.Step(), LinkResult::Idle);
    EXPECT_EQ(NextFrame(m), "10 7A 07 81 16");
    m.connection.Receive(Var(0x08, "AA"));
    EXPECT_EQ(m.Step(), LinkResult::AsduReceived);
    EXPECT_EQ(m.received, std::vector<std::string>{"AA"});
    EXPECT_EQ(Warnings(log), "");
}

// An ASDU the master took while it waits (for a poll's answer, or in the
// pause between exchanges) can be dropped before it goes out: none of it
// reaches the line, and the frame count bit goes on as if it had never been
// offered. One written stays for its answer.
TEST(UnbalancedMaster, AnAsduDroppedBeforeItIsWrittenNeverReachesTheLine)
{
    struct Case {
        const char* name;
        uint32_t delayMs;
    };
    const Case cases[] = {{"behind a poll", 0}, {"in the pause between exchanges", 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        Master m({7, 1, c.delayMs, false});
        const auto next = [&] {
            for (int i = 0; i < 10 && m.connection.tx.empty(); ++i) {
                clock.AdvanceMs(c.delayMs + 1);
                m.Step();
            }
            return m.connection.Sent();
        };
        EXPECT_EQ(next(), "10 49 07 50 16");
        m.connection.Receive(Fix(0x0B));
        EXPECT_EQ(next(), "10 40 07 47 16");
        m.connection.Receive(Fix(0x00));
        EXPECT_EQ(next(), "10 7A 07 81 16");  // class 1, FCB 1
        if (c.delayMs != 0) {
            // Answered: the master pauses before its next exchange.
            m.connection.Receive(Fix(0x09));
            EXPECT_EQ(m.Step(), LinkResult::Idle);
        }
        // Taken while it waits, not written.
        EXPECT_EQ(m.Step("C1 C2"), LinkResult::NoEvent);
        EXPECT_TRUE(m.link.IsTransmitPending());
        EXPECT_EQ(m.connection.Sent(), "");
        EXPECT_TRUE(m.link.DropUnwrittenAsdu());
        EXPECT_FALSE(m.link.IsTransmitPending());
        if (c.delayMs == 0) {
            m.connection.Receive(Fix(0x09));
            EXPECT_EQ(m.Step(), LinkResult::Idle);
        }
        // A class 2 poll with the bit toggled; no user data ever.
        EXPECT_EQ(next(), "10 5B 07 62 16");
        m.connection.Receive(Fix(0x09));
        EXPECT_EQ(m.Step(), LinkResult::Idle);
        EXPECT_EQ(m.link.UserDataWrites(), 0u);
        // The next ASDU goes out with the bit toggled again, and once
        // written it is not dropped.
        for (int i = 0; i < 10 && m.connection.tx.empty(); ++i) {
            clock.AdvanceMs(c.delayMs + 1);
            m.Step("D1");
        }
        EXPECT_EQ(m.connection.Sent(), Var(0x73, "D1"));
        EXPECT_EQ(m.link.UserDataWrites(), 1u);
        EXPECT_FALSE(m.link.DropUnwrittenAsdu());
        EXPECT_TRUE(m.link.IsTransmitPending());
        m.connection.Receive("E5");
        EXPECT_EQ(m.Step(), LinkResult::ConfirmedPositive);
        EXPECT_FALSE(m.link.IsTransmitPending());
    }
}

TEST(UnbalancedMaster, AnswerWithTrailingOctetsIsTaken)
{
    FakeClock clock;
    Master m;
    PollReady(m);
    // The user-data answer followed by a stray octet: the answer counts.
    m.connection.Receive(Var(0x08, "AA BB") + " E5");
    EXPECT_EQ(m.Step(), LinkResult::AsduReceived);
    EXPECT_EQ(m.received, std::vector<std::string>{"AA BB"});
}

} // namespace

} // namespace iec101_unbalanced_link_test
