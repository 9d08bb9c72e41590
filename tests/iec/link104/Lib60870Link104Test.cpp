// lib60870-C, an independent IEC 60870-5-104 stack, judges our 104 link
// procedure over TCP on 127.0.0.1: its client plays the control centre for
// our controlled station, its server the substation for our controlling
// station. Both run threadless in the test's own loop.
#ifdef KAVEX_HAVE_LIB60870

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "cs104_connection.h"
#include "cs104_slave.h"
}

#include "iec/link104/Iec104Link.h"
#include "iec/link104/PeerLoop.h"
#include "iec/link104/TestLink.h"
#include "iec/link104/SocketPeer.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace lib60870_link104_test {

using Iec::Iec104Link;
using Iec::LinkResult;
using namespace kavex::test::iec;

namespace {

// A lib60870 client as the control centre, at its own parameters.
using Centre = ThreadlessClient;

// Our controlled station on a listening port, sending numbered single-point
// events to whichever centre is connected.
class ControlledStation : public ::testing::Test {
protected:
    void SetUp() override
    {
        listener = Listen(port);
        link.AddConnection(connection);
        link.SetFrameOutcome([this](uint64_t tag, bool confirmed) { outcomes.emplace_back(tag, confirmed); });
    }
    void TearDown() override { ::close(listener); }
    std::unique_ptr<Centre> Connect()
    {
        auto centre = std::make_unique<Centre>(port);
        if (centre->started)
            connection.Attach(::accept(listener, nullptr, nullptr));
        return centre;
    }
    // One pass: the centre, our link, the events offered up to `events`.
    void Once(Centre* centre)
    {
        if (centre)
            CS104_Connection_run(centre->client.get(), 0);
        connection.Pump();
        if (offer.empty() && next <= events)
            offer = SinglePoint(next);
        const auto tx = Bytes(link.IsTransmitPending() ? std::string() : offer);
        const LinkResult r = link.Step(rx, &rxLength, 252, tx.data(), static_cast<uint32_t>(tx.size()), true);
        if (r == LinkResult::AsduReceived)
            received.push_back(Hex(std::vector<uint8_t>(rx, rx + rxLength)));
        if (r == LinkResult::ConfirmedPositive && !link.IsTransmitPending() && !offer.empty()) {
            offer.clear();
            ++next;
        }
        connection.Pump();
    }
    bool Until(Centre* centre, const std::function<bool()>& done)
    {
        return RunUntil([&] { Once(centre); }, done);
    }

    uint16_t port = 0;
    int listener = -1;
    RecordingHost host;
    SocketConnection connection;
    Iec104Link link{host, false, {12, 8, 10}};  // the peer's own k and w
    std::vector<std::pair<uint64_t, bool>> outcomes;
    uint8_t rx[256] = {};
    uint32_t rxLength = 0;
    std::vector<std::string> received;
    std::string offer;
    int next = 1;
    int events = 60;
};

TEST_F(ControlledStation, ControlCentreTakesOurEventsAndSendsAnInterrogation)
{
    auto centre = Connect();
    ASSERT_TRUE(centre->started);
    CS104_Connection_sendStartDT(centre->client.get());
    ASSERT_TRUE(Until(centre.get(), [&] { return centre->record.ioas.size() == static_cast<std::size_t>(events); }));
    for (int i = 0; i < events; ++i)
        EXPECT_EQ(centre->record.ioas[static_cast<std::size_t>(i)], i + 1);
    // Its I frame carries its acknowledgement of the rest: the peer
    // confirmed every frame (at most k = 12 outstanding on the way).
    CS104_Connection_sendInterrogationCommand(centre->client.get(), CS101_COT_ACTIVATION, 1, IEC60870_QOI_STATION);
    ASSERT_TRUE(Until(centre.get(), [&] { return !received.empty(); }));
    EXPECT_EQ(received[0], "64 01 06 00 01 00 00 00 00 14");
    ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(events));
    for (const auto& o : outcomes)
        EXPECT_TRUE(o.second);
    // Our acknowledgement reaches it: it goes on sending without closing.
    CS104_Connection_sendStopDT(centre->client.get());
    ASSERT_TRUE(Until(centre.get(), [&] { return centre->record.stopCon; }));
    EXPECT_FALSE(centre->record.closed);
    EXPECT_EQ(link.GetActiveConnection(), nullptr);
}

TEST_F(ControlledStation, FramesUnconfirmedAtALinkLossGoToTheNextCentreFirst)
{
    events = 40;
    auto first = Connect();
    ASSERT_TRUE(first->started);
    CS104_Connection_sendStartDT(first->client.get());
    ASSERT_TRUE(Until(first.get(), [&] { return first->record.ioas.size() >= 28; }));
    // The line breaks: the port closes under the link.
    connection.Close();
    ASSERT_TRUE(RunUntil([&] { Once(nullptr); }, [&] { return !connection.connected; }));
    first.reset();
    const std::size_t confirmed = outcomes.size();
    ASSERT_GT(confirmed, 0u);
    ASSERT_LT(confirmed, 28u);

    auto second = Connect();
    ASSERT_TRUE(second->started);
    CS104_Connection_sendStartDT(second->client.get());
    ASSERT_TRUE(Until(second.get(), [&] { return !second->record.ioas.empty() && second->record.ioas.back() == 40; }));
    // The second centre gets every frame the first never confirmed, oldest
    // first, then the rest: nothing lost, nothing it confirmed sent twice.
    std::vector<int> expected;
    for (int ioa = static_cast<int>(confirmed) + 1; ioa <= 40; ++ioa)
        expected.push_back(ioa);
    EXPECT_EQ(second->record.ioas, expected);
    CS104_Connection_sendInterrogationCommand(second->client.get(), CS101_COT_ACTIVATION, 1, IEC60870_QOI_STATION);
    ASSERT_TRUE(Until(second.get(), [&] { return outcomes.size() == 40; }));
    std::vector<uint64_t> tags;
    for (const auto& o : outcomes) {
        EXPECT_TRUE(o.second);
        tags.push_back(o.first);
    }
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(std::unique(tags.begin(), tags.end()), tags.end());
}

bool OnInterrogation(void*, IMasterConnection connection, CS101_ASDU asdu, uint8_t)
{
    IMasterConnection_sendACT_CON(connection, asdu, false);
    CS101_AppLayerParameters alp = IMasterConnection_getApplicationLayerParameters(connection);
    CS101_ASDU reply = CS101_ASDU_create(alp, false, CS101_COT_INTERROGATED_BY_STATION, 0, 1, false, false);
    for (int ioa = 100; ioa < 103; ++ioa) {
        InformationObject io =
            reinterpret_cast<InformationObject>(SinglePointInformation_create(nullptr, ioa, true, IEC60870_QUALITY_GOOD));
        CS101_ASDU_addInformationObject(reply, io);
        InformationObject_destroy(io);
    }
    IMasterConnection_sendASDU(connection, reply);
    CS101_ASDU_destroy(reply);
    IMasterConnection_sendACT_TERM(connection, asdu);
    return true;
}

TEST(Lib60870Link104, SubstationAnswersOurInterrogation)
{
    const uint16_t port = FreePort();
    CS104_Slave server = CS104_Slave_create(100, 10);
    std::unique_ptr<sCS104_Slave, void (*)(CS104_Slave)> owner(server, [](CS104_Slave s) {
        CS104_Slave_stopThreadless(s);
        CS104_Slave_destroy(s);
    });
    CS104_Slave_setLocalAddress(server, "127.0.0.1");
    CS104_Slave_setLocalPort(server, port);
    CS104_Slave_setInterrogationHandler(server, OnInterrogation, nullptr);
    CS104_Slave_startThreadless(server);
    ASSERT_TRUE(CS104_Slave_isRunning(server));

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    RecordingHost host;
    SocketConnection connection(fd);
    Iec104Link link(host, true, {12, 8, 10});
    link.AddConnection(connection);
    uint8_t rx[256];
    uint32_t rxLength = 0;
    std::vector<std::string> received;
    std::string offer;
    auto once = [&] {
        CS104_Slave_tick(server);
        connection.Pump();
        const auto tx = Bytes(offer);
        const LinkResult r = link.Step(rx, &rxLength, 252, tx.data(), static_cast<uint32_t>(tx.size()), false);
        if (r == LinkResult::AsduReceived)
            received.push_back(Hex(std::vector<uint8_t>(rx, rx + rxLength)));
        if (r == LinkResult::ConfirmedPositive && !link.IsTransmitPending())
            offer.clear();
        connection.Pump();
    };
    ASSERT_TRUE(RunUntil(once, [&] { return link.GetActiveConnection() != nullptr; }));
    offer = "64 01 06 00 01 00 00 00 00 14";
    ASSERT_TRUE(RunUntil(once, [&] { return received.size() >= 3; }));
    EXPECT_EQ(received[0], "64 01 07 00 01 00 00 00 00 14");
    EXPECT_EQ(received[1].substr(0, 18), "01 03 14 00 01 00 ");
    EXPECT_EQ(received[2], "64 01 0A 00 01 00 00 00 00 14");
    EXPECT_EQ(link.GetUnconfirmedCount(), 0u);

    // A burst of spontaneous events, far beyond its window k = 12: our
    // acknowledgements (w = 8, T / 2) keep it sending, all arrive in order.
    received.clear();
    for (int ioa = 1; ioa <= 80; ++ioa) {
        CS101_ASDU asdu = CS101_ASDU_create(CS104_Slave_getAppLayerParameters(server), false,
                                            CS101_COT_SPONTANEOUS, 0, 1, false, false);
        InformationObject io = reinterpret_cast<InformationObject>(
            SinglePointInformation_create(nullptr, ioa, true, IEC60870_QUALITY_GOOD));
        CS101_ASDU_addInformationObject(asdu, io);
        InformationObject_destroy(io);
        CS104_Slave_enqueueASDU(server, asdu);
        CS101_ASDU_destroy(asdu);
    }
    ASSERT_TRUE(RunUntil(once, [&] { return received.size() >= 80; }));
    for (int i = 0; i < 80; ++i)
        EXPECT_EQ(SinglePoint(i + 1).substr(6), received[static_cast<std::size_t>(i)].substr(6)) << i;
}

} // namespace

} // namespace lib60870_link104_test

#endif
