// The transparent channel's byte copies between its ports.
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "ProtocolTestSupport.h"
#include "protocol/TransparentChannel.h"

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

// A full input buffer of 600 bytes goes over in 255, 255 and 90.
TEST_F(Transparent, AtMost255BytesPerPortAndStep)
{
    auto a = Add("A");
    auto b = Add("B");
    a->Receive(Bytes(600, 0));
    std::vector<std::size_t> sizes;
    std::vector<uint8_t> all;
    for (int i = 0; i < 3; ++i) {
        channel.channelMain();
        const auto sent = b->Sent();
        sizes.push_back(sent.size());
        all.insert(all.end(), sent.begin(), sent.end());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{255, 255, 90}));
    EXPECT_EQ(all, Bytes(600, 0));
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
