// The connection byte buffer: rings, timers on the fake clock, connection
// state, and a full ring that drops its oldest bytes with a count and one
// log line per burst.
#include <gtest/gtest.h>

#include <vector>

#include "FakeClock.h"
#include "LogCapture.h"
#include "iec/CPortBuffer.h"

namespace {

using kavex::test::FakeClock;
using kavex::test::LogCapture;

TEST(CPortBuffer, RingsKeepTheNewestBytesAndCountWhatTheyDrop)
{
    LogCapture log("Gateway.link");
    CPortBuffer b(4, 4, 0, 0);
    const uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
    b.PutReceivedData(6, bytes);
    EXPECT_EQ(4u, b.GetReceivedCount());
    EXPECT_EQ(3, b.PeekReceived(0));
    EXPECT_EQ(4, b.PeekReceived(5));  // offset capacity + 1 reads offset 1
    EXPECT_EQ(2u, b.GetReceiveDropCount());
    ASSERT_EQ(1u, log.Lines().size());
    EXPECT_EQ("Receive ring full (4 bytes), oldest bytes dropped", log.Messages()[0]);
    b.SkipReceived(1);
    b.PutReceivedData(2, bytes);  // one fits, one drops: a new burst
    EXPECT_EQ(3u, b.GetReceiveDropCount());
    EXPECT_EQ(2u, log.Lines().size());
    b.SkipReceived(65535);
    EXPECT_EQ(0u, b.GetReceivedCount());

    uint8_t out[8] = {9, 9};
    EXPECT_EQ(0u, b.GetSendData(8, out));
    b.SendData(bytes, 3);
    b.SendByte(7);
    EXPECT_EQ(0u, b.GetSendData(0, out));
    EXPECT_EQ(9, out[0]);
    EXPECT_EQ(4u, b.GetSendData(8, out));
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 7}), std::vector<uint8_t>(out, out + 4));
}

TEST(CPortBuffer, TimersRunFromConstructionOnTheClock)
{
    FakeClock clock;
    CPortBuffer defaults(10, 10, 0, 0);
    CPortBuffer set(10, 10, 500, 20);
    EXPECT_EQ(1500u, defaults.GetReceiveTimeoutMs());
    EXPECT_EQ(30u, defaults.GetIdleTimeoutS());
    EXPECT_FALSE(set.IsReceiveTimeout());
    EXPECT_FALSE(set.IsIdleTimeout());
    EXPECT_TRUE(set.GetReceiveDeadline().is_not_a_date_time());
    clock.AdvanceMs(501);
    EXPECT_TRUE(set.IsReceiveTimeout());
    EXPECT_FALSE(defaults.IsReceiveTimeout());
    set.RestartReceiveTimer();
    EXPECT_FALSE(set.IsReceiveTimeout());
    EXPECT_FALSE(set.GetReceiveDeadline().is_not_a_date_time());
    clock.AdvanceMs(20000);
    EXPECT_TRUE(set.IsIdleTimeout());
    set.RestartIdleTimer();
    EXPECT_FALSE(set.IsIdleTimeout());
    set.StopIdleTimer();
    EXPECT_TRUE(set.IsIdleTimeout());
}

TEST(CPortBuffer, PortConnectedResetsSequencesButKeepsBytesFlagsAndDeadline)
{
    FakeClock clock;
    CPortBuffer b(10, 10, 500, 20);
    const uint8_t bytes[] = {1, 2};
    b.PutReceivedData(2, bytes);
    b.SendData(bytes, 2);
    b.SetFrameStarted(true);
    b.SetResponsePending(true);
    b.SetConnected(true);
    b.SetSendSequence(5);
    b.SetAckSequence(6);
    b.SetReceiveSequence(7);
    b.SetAckSentSequence(8);
    b.IncrementIdleCount();
    b.RestartReceiveTimer();
    const auto deadline = b.GetReceiveDeadline();
    clock.AdvanceMs(100);
    b.PortConnected();
    EXPECT_EQ(2u, b.GetReceivedCount());
    EXPECT_EQ(2u, b.GetSendCount());
    EXPECT_TRUE(b.IsFrameStarted() && b.IsResponsePending() && b.IsConnected());
    EXPECT_EQ(0, b.GetSendSequence() + b.GetAckSequence() + b.GetReceiveSequence() + b.GetAckSentSequence());
    EXPECT_EQ(0u, b.GetIdleCount());
    EXPECT_EQ(deadline, b.GetReceiveDeadline());
    EXPECT_TRUE(b.IsNetworkPort());
}

// A buffer that begins serving a connection keeps nothing of the earlier
// one: sequence numbers, both rings, the frame in progress and the pending
// response go; the connection's identity is kept.
TEST(CPortBuffer, BeginConnectionKeepsNothingOfTheEarlierConnection)
{
    FakeClock clock;
    CPortBuffer b(10, 10, 500, 20);
    EXPECT_EQ(0u, b.GetConnectionId());
    const uint8_t bytes[] = {1, 2};
    b.PutReceivedData(2, bytes);
    b.SendData(bytes, 2);
    b.SetFrameStarted(true);
    b.SetResponsePending(true);
    b.SetSendSequence(5);
    b.SetAckSequence(6);
    b.SetReceiveSequence(7);
    b.SetAckSentSequence(8);
    b.IncrementIdleCount();
    b.BeginConnection(3);
    EXPECT_EQ(3u, b.GetConnectionId());
    EXPECT_EQ(0u, b.GetReceivedCount());
    EXPECT_EQ(0u, b.GetSendCount());
    EXPECT_FALSE(b.IsFrameStarted() || b.IsResponsePending());
    EXPECT_EQ(0, b.GetSendSequence() + b.GetAckSequence() + b.GetReceiveSequence() + b.GetAckSentSequence());
    EXPECT_EQ(0u, b.GetIdleCount());
    // The rings work on from their start.
    b.PutReceivedData(2, bytes);
    EXPECT_EQ(2, b.PeekReceived(1));
    b.ClearReceived();
    EXPECT_EQ(0u, b.GetReceivedCount());
}

} // namespace
