// A port's pair of in and out buffers.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "port/buffer/CircularBufferTemplate.h"
#include "port/buffer/IoBuffer.h"
#include "port/buffer/ThreadSafeBuffer.h"

using namespace Gateway::Port;
using libcpp::Communication::ThreadSafeBuffer;

namespace {

// Checks that the pair only refers to its two buffers, prints both, and sends PushOut to the out
// buffer. Ring builds a thread-safe ring of N bytes that the test owns, so the buffers are created
// before the pair and outlive it.
template <uint32_t N>
std::unique_ptr<Buffer> Ring()
{
    return std::make_unique<ThreadSafeBuffer>(new CircularBufferTemplate<N>);
}

std::string Printed(const IoBuffer& pair)
{
    std::ostringstream os;
    os << pair;
    return os.str();
}

} // namespace

TEST(IoBuffer, RefersToTheBuffersItWasGiven)
{
    auto in = Ring<65535>();
    auto out = Ring<65535>();
    {
        IoBufferImpl pair(in.get(), out.get());
        const IoBuffer& constPair = pair;
        EXPECT_EQ(pair.GetType(), 11000);
        EXPECT_EQ(pair.GetIn(), in.get());
        EXPECT_EQ(pair.GetOut(), out.get());
        EXPECT_EQ(constPair.GetIn(), in.get());
        EXPECT_EQ(constPair.GetOut(), out.get());
        EXPECT_EQ(pair.GetParent(), nullptr);

        for (uint8_t b : {1, 2, 3})
            in->Push(b);
        EXPECT_EQ(Printed(pair), "in: Size: 3/65535 out: Size: 0/65535");

        // One buffer may serve as both in and out; the pair does not insist on two different ones.
        IoBufferImpl shared(in.get(), in.get());
        EXPECT_EQ(shared.GetIn(), shared.GetOut());
    }
    // Destroying the pair leaves both buffers usable.
    EXPECT_TRUE(out->Push(9));
    EXPECT_EQ(in->Size(), 3u);
    EXPECT_EQ(out->Pop(), 9u);
}

TEST(IoBuffer, PushOutReportsAnOverwrittenByte)
{
    auto in = Ring<131071>();
    auto out = Ring<131071>();
    IoBufferImpl pair(in.get(), out.get());
    EXPECT_EQ(Printed(pair), "in: Size: 0/131071 out: Size: 0/131071");
    for (uint32_t i = 0; i < 131071; ++i)
        ASSERT_TRUE(pair.PushOut(static_cast<uint8_t>(i)));
    // False here means that something was lost, not that the byte was refused: the ring keeps its
    // size, the first byte 0 is gone so the front is 1, and 0xEE stands at the last position.
    EXPECT_FALSE(pair.PushOut(0xEE));
    EXPECT_EQ(out->Size(), 131071u);
    EXPECT_EQ(out->at(0), 1u);
    EXPECT_EQ(out->at(131070), 0xEEu);
}
