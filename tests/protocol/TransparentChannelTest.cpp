// The transparent channel's byte copies between its ports.
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "ProtocolTestSupport.h"
#include "protocol/TransparentChannel.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace transparent_channel_test {

using namespace kavex::test;

namespace {

std::vector<uint8_t> Bytes(std::size_t n, uint8_t start)
{
    std::vector<uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(start + i);
    return bytes;
}

class Transparent : public ::testing::Test {
protected:
    std::shared_ptr<MemoryPort> Add(const std::string& name, bool open = true)
    {
        auto port = std::make_shared<MemoryPort>(name, open);
        channel.AddPort(port);
        return port;
    }
    FakeCore core;
    TransparentChannel channel{&core, nullptr, SetupNode(XMLNode::parseString("<Channel comment=\"T\"/>", "Channel"))};
};

} // namespace

// Both directions in one step, in port order, with one trace line each.
TEST_F(Transparent, CopiesBothDirectionsInPortOrder)
{
    auto a = Add("A");
    auto b = Add("B");
    a->Receive(Bytes(10, 0));
    b->Receive(Bytes(3, 100));
    LogCapture log("ProtocolTest");
    channel.channelMain();
    EXPECT_EQ(b->Sent(), Bytes(10, 0));
    EXPECT_EQ(a->Sent(), Bytes(3, 100));
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"send 10 bytes from A to B", "send 3 bytes from B to A"}));
}

// Three ports: the bytes of one reach both others.
TEST_F(Transparent, CopiesToEveryOtherPort)
{
    auto a = Add("A");
    auto b = Add("B");
    auto d = Add("D");
    a->Receive(Bytes(5, 7));
    channel.channelMain();
    EXPECT_EQ(b->Sent(), Bytes(5, 7));
    EXPECT_EQ(d->Sent(), Bytes(5, 7));
    EXPECT_TRUE(a->Sent().empty());
}

// What waits goes over in one step, but never more than the receiver's send
// ring has room for (a full ring would overwrite bytes not yet sent): the
// rest follows once the ring has been sent, whole and in order.
TEST_F(Transparent, CopiesWhatTheReceiverHasRoomFor)
{
    static_assert(TransparentChannel::CopySize >= 4000, "a whole ring per step");
    auto a = Add("A");
    auto b = Add("B");
    a->Receive(Bytes(4000, 0));
    channel.channelMain();
    EXPECT_EQ(b->Sent(), Bytes(4000, 0));
    // 3,000 bytes not yet sent leave room for 1,096 of the next 4,000.
    b->Write(Bytes(3000, 9).data(), 3000);
    a->Receive(Bytes(4000, 50));
    channel.channelMain();
    std::vector<uint8_t> sent = b->Sent();
    ASSERT_EQ(sent.size(), 4096u);
    EXPECT_EQ(std::vector<uint8_t>(sent.begin() + 3000, sent.end()), Bytes(1096, 50));
    EXPECT_EQ(a->Waiting(), 4000u - 1096u);
    channel.channelMain();
    EXPECT_EQ(b->Sent(), Bytes(4000 - 1096, static_cast<uint8_t>(50 + 1096)));
}

// A closed side: bytes from an open port are still taken (and gone), nothing
// is written to the closed one; a closed port is not read at all.
TEST_F(Transparent, ClosedSides)
{
    auto a = Add("A");
    auto b = Add("B", false);
    a->Receive(Bytes(4, 1));
    b->Receive(Bytes(2, 9));
    LogCapture log("ProtocolTest");
    channel.channelMain();
    EXPECT_EQ(a->Waiting(), 0u);
    EXPECT_TRUE(b->Sent().empty());
    EXPECT_EQ(b->Waiting(), 2u);
    EXPECT_TRUE(a->Sent().empty());
    EXPECT_TRUE(log.Messages().empty());
}

// One port alone: its bytes are dropped; no port: nothing happens.
TEST_F(Transparent, LonePortDropsItsBytes)
{
    TransparentChannel empty(&core, nullptr, SetupNode());
    EXPECT_NO_THROW(empty.channelMain());
    auto a = Add("A");
    a->Receive(Bytes(4, 1));
    channel.channelMain();
    EXPECT_EQ(a->Waiting(), 0u);
    EXPECT_TRUE(a->Sent().empty());
}

} // namespace transparent_channel_test
