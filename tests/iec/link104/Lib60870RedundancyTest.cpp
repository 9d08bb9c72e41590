// A redundancy group judged by lib60870-C: two of its clients are the two
// front-ends of one control centre, connected at once to our controlled
// station over TCP on 127.0.0.1. Both connections are supervised; only the
// one the centre started carries data; a STARTDT on the other while the
// first still has unconfirmed frames moves data transfer there at once, and
// the frames left unconfirmed go out there again first: nothing is lost,
// and nothing doubled or out of order on the connection with data transfer.
#ifdef KAVEX_HAVE_LIB60870

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include "cs104_connection.h"
}

#include "iec/link104/Iec104Link.h"
#include "iec/link104/PeerLoop.h"
#include "iec/link104/TestLink.h"
#include "iec/link104/SocketPeer.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace lib60870_redundancy_test {

using Iec::Iec104Link;
using Iec::LinkResult;
using namespace kavex::test::iec;

namespace {

// A lib60870 client as one front-end of the centre, threadless. It confirms
// what it received after w = 8 frames or t2 = 1 s, and tests a silent
// connection after t3 = 1 s, closing it when the test is not confirmed
// within t1 = 2 s.
struct FrontEnd : ThreadlessClient {
    explicit FrontEnd(uint16_t port) : ThreadlessClient(port, &kParameters) {}
    static constexpr sCS104_APCIParameters kParameters{12, 8, 10, 2, 1, 1};
};

// Our controlled station with two connections of one group, sending
// numbered single-point events (object address = number) to the started one.
class RedundancyGroup : public ::testing::Test {
protected:
    void SetUp() override
    {
        listener = Listen(port);
        for (auto& c : connections)
            link.AddConnection(c);
        link.SetFrameOutcome([this](uint64_t tag, bool confirmed) { outcomes.emplace_back(tag, confirmed); });
        for (int i = 0; i < 2; ++i) {
            frontEnds[i] = std::make_unique<FrontEnd>(port);
            ASSERT_TRUE(frontEnds[i]->started);
            connections[i].Attach(::accept(listener, nullptr, nullptr));
        }
    }
    void TearDown() override { ::close(listener); }

    void Once()
    {
        for (auto& f : frontEnds)
            CS104_Connection_run(f->client.get(), 0);
        for (auto& c : connections)
            c.Pump();
        if (offer.empty() && next <= events)
            offer = SinglePoint(next);
        const auto tx = Bytes(link.IsTransmitPending() ? std::string() : offer);
        const LinkResult r = link.Step(rx, &rxLength, 252, tx.data(), static_cast<uint32_t>(tx.size()), true);
        if (r == LinkResult::ConfirmedPositive && !link.IsTransmitPending() && !offer.empty()) {
            offer.clear();
            ++next;
        }
        if (link.GetActiveConnection() != active) {
            // Frames are confirmed in order, one event each: the count
            // confirmed when data transfer moved.
            active = link.GetActiveConnection();
            confirmedAtSwitch = outcomes.size();
        }
        for (auto& c : connections)
            c.Pump();
    }
    bool Until(const std::function<bool()>& done, int seconds = 5) { return RunUntil([&] { Once(); }, done, seconds); }
    std::vector<int>& Got(int i) { return frontEnds[i]->record.ioas; }
    CS104_Connection Client(int i) { return frontEnds[i]->client.get(); }

    uint16_t port = 0;
    int listener = -1;
    RecordingHost host;
    SocketConnection connections[2] = {SocketConnection(4000, 30, true, true), SocketConnection(4000, 30, true, true)};
    Iec104Link link{host, false, {12, 8, 10}};
    std::unique_ptr<FrontEnd> frontEnds[2];
    std::vector<std::pair<uint64_t, bool>> outcomes;
    uint8_t rx[256] = {};
    uint32_t rxLength = 0;
    std::string offer;
    int next = 1;
    int events = 0;
    Iec::LinkConnection* active = nullptr;
    std::size_t confirmedAtSwitch = 0;
};

} // namespace

TEST_F(RedundancyGroup, BothConnectionsAreSupervisedAndOnlyTheStartedOneCarriesData)
{
    events = 50;
    CS104_Connection_sendStartDT(Client(0));
    ASSERT_TRUE(Until([&] { return Got(0).size() == 50u; }));
    // Well beyond the front-ends' t3 + t1: each tested its silent
    // connection, and the test was confirmed on the idle one as well.
    ASSERT_FALSE(Until([&] { return frontEnds[0]->record.closed || frontEnds[1]->record.closed; }, 4));
    EXPECT_TRUE(Got(1).empty());
    EXPECT_FALSE(frontEnds[1]->record.startCon);
    EXPECT_EQ(link.GetActiveConnection(), &connections[0]);
    ASSERT_EQ(outcomes.size(), 50u);
    for (const auto& o : outcomes)
        EXPECT_TRUE(o.second);
}

// The centre starts the other front-end while the first still holds frames
// it has not confirmed (it confirms only every 8 frames, and the switch is
// made at a count that is no multiple of 8): the stopped one gets nothing
// more, and the started one gets at once every event from the first one
// left unconfirmed at the switch, each once and in order. 20 switchovers
// during bursts of 1,000 events, to and fro.
TEST_F(RedundancyGroup, SwitchoverDuringABurstLosesAndDoublesNothing)
{
    events = 1000 * 20;
    int from = 0;
    std::vector<int> delivered;
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE("switchover " + std::to_string(run + 1));
        const int to = 1 - from;
        if (run == 0) {
            CS104_Connection_sendStartDT(Client(from));
            ASSERT_TRUE(Until([&] { return frontEnds[from]->record.startCon; }));
        }
        // Into the burst, then the switch while frames are unconfirmed.
        const std::size_t target = static_cast<std::size_t>(1000 * run + 300 + 37 * (run % 7));
        ASSERT_TRUE(Until([&] {
            return delivered.size() + Got(from).size() >= target && Got(from).size() % 8 != 0;
        }));
        ASSERT_GT(link.GetUnconfirmedCount(), 0u);
        frontEnds[to]->record.startCon = false;
        CS104_Connection_sendStartDT(Client(to));
        ASSERT_TRUE(Until([&] { return frontEnds[to]->record.startCon; }));
        // The I frames the stopped connection has carried (its V(S)).
        const uint16_t stoppedAt = connections[from].GetSendSequence();
        // The rest of this burst on the started connection.
        // What the stopped front-end confirmed is delivered; the rest it got
        // comes again, first, on the started one.
        ASSERT_GE(confirmedAtSwitch, delivered.size());
        const std::size_t kept = confirmedAtSwitch - delivered.size();
        const std::size_t end = static_cast<std::size_t>(1000 * (run + 1));
        ASSERT_TRUE(Until([&] { return confirmedAtSwitch + Got(to).size() >= end; }, 10));
        EXPECT_EQ(connections[from].GetSendSequence(), stoppedAt) << "I frames on the stopped connection";
        ASSERT_GE(Got(from).size(), kept);
        for (std::size_t i = kept; i < Got(from).size(); ++i)
            ASSERT_EQ(Got(to)[i - kept], Got(from)[i]) << "sent again out of order";
        delivered.insert(delivered.end(), Got(from).begin(), Got(from).begin() + static_cast<std::ptrdiff_t>(kept));
        Got(from).clear();
        from = to;
    }
    delivered.insert(delivered.end(), Got(from).begin(), Got(from).end());
    // Every change once, in order, up to where the last burst stood.
    ASSERT_GE(delivered.size(), 20000u);
    for (std::size_t i = 0; i < delivered.size(); ++i)
        ASSERT_EQ(delivered[i], static_cast<int>(i + 1)) << "at " << i;
    EXPECT_FALSE(frontEnds[0]->record.closed);
    EXPECT_FALSE(frontEnds[1]->record.closed);
}

// The centre switches as the standard's redundancy procedure says: STOPDT
// on the started front-end, then STARTDT on the other. lib60870-C's client
// confirms what it holds when it sends the STOPDT and what arrives until the
// STOPDT con; the STOPDT con comes only when every frame sent on that
// connection is confirmed, so nothing is left to send again and the other
// front-end goes on from the next event. 10 switchovers during bursts.
TEST_F(RedundancyGroup, StopDtThenStartDtLosesAndDoublesNothing)
{
    events = 1000 * 10;
    int from = 0;
    std::vector<int> delivered;
    CS104_Connection_sendStartDT(Client(from));
    ASSERT_TRUE(Until([&] { return frontEnds[from]->record.startCon; }));
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE("switchover " + std::to_string(run + 1));
        const int to = 1 - from;
        const std::size_t target = static_cast<std::size_t>(1000 * run + 300 + 37 * (run % 7));
        ASSERT_TRUE(Until([&] { return delivered.size() + Got(from).size() >= target; }));
        ASSERT_GT(link.GetUnconfirmedCount(), 0u);
        frontEnds[from]->record.stopCon = false;
        CS104_Connection_sendStopDT(Client(from));
        ASSERT_TRUE(Until([&] { return frontEnds[from]->record.stopCon; }));
        EXPECT_EQ(link.GetUnconfirmedCount(), 0u) << "STOPDT con with frames unconfirmed";
        EXPECT_EQ(link.GetActiveConnection(), nullptr);
        frontEnds[to]->record.startCon = false;
        CS104_Connection_sendStartDT(Client(to));
        ASSERT_TRUE(Until([&] { return frontEnds[to]->record.startCon; }));
        const std::size_t end = static_cast<std::size_t>(1000 * (run + 1));
        ASSERT_TRUE(Until([&] { return delivered.size() + Got(from).size() + Got(to).size() >= end; }, 10));
        delivered.insert(delivered.end(), Got(from).begin(), Got(from).end());
        Got(from).clear();
        from = to;
    }
    delivered.insert(delivered.end(), Got(from).begin(), Got(from).end());
    ASSERT_GE(delivered.size(), 10000u);
    for (std::size_t i = 0; i < delivered.size(); ++i)
        ASSERT_EQ(delivered[i], static_cast<int>(i + 1)) << "at " << i;
    for (const auto& o : outcomes)
        EXPECT_TRUE(o.second);
    EXPECT_FALSE(frontEnds[0]->record.closed);
    EXPECT_FALSE(frontEnds[1]->record.closed);
}

} // namespace lib60870_redundancy_test

#endif
