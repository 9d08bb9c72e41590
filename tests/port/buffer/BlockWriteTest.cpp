// The helpers that write several bytes into a buffer do it in whole blocks:
// a thread-safe buffer (a port's out buffer) is locked once per block, not
// once per byte, and receives the same bytes as pushed one by one.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "port/buffer/BufferTemplate.h"
#include "port/buffer/CircularBufferTemplate.h"

using namespace Gateway::Port;

namespace {

// Keeps every byte and counts how it came: one by one or in blocks.
class CountingBuffer final : public Buffer
{
public:
    void Clear() override { bytes.clear(); }
    void ClearRaw() override {}
    bool PushRaw(uint8_t) override { return false; }
    uint32_t PopRaw() override { return 0; }
    void EraseRaw(uint32_t) override {}
    void Erase(uint32_t n) override { bytes.erase(bytes.begin(), bytes.begin() + std::min<size_t>(n, bytes.size())); }
    uint32_t Size() const override { return static_cast<uint32_t>(bytes.size()); }
    uint32_t Capacity() const override { return 1u << 20; }
    uint32_t at(uint32_t i) const override { return bytes.at(i); }
    uint32_t at(uint32_t i) override { return bytes.at(i); }
    bool Push(uint8_t b) override
    {
        ++pushes;
        bytes.push_back(b);
        return true;
    }
    uint32_t Pop() override { return 0; }
    bool IsEmpty() const override { return bytes.empty(); }
    bool PushBlock(const uint8_t* data, uint32_t n) override
    {
        ++blocks;
        bytes.insert(bytes.end(), data, data + n);
        return true;
    }

    std::vector<uint8_t> bytes;
    int pushes = 0;
    int blocks = 0;
};

} // namespace

TEST(BlockWrite, AppendBufferCopiesInBlocks)
{
    auto source = std::make_unique<CircularBufferTemplate<4096>>();
    std::vector<uint8_t> expected;
    for (uint32_t i = 0; i < 3000; ++i) {
        source->Push(static_cast<uint8_t>(i * 7));
        expected.push_back(static_cast<uint8_t>(i * 7));
    }
    CountingBuffer out;
    AppendBuffer(out, *source);
    EXPECT_EQ(out.bytes, expected);
    EXPECT_EQ(out.pushes, 0);
    EXPECT_EQ(out.blocks, 3);   // blocks of 1024

    CountingBuffer none;
    AppendBuffer(none, BufferTemplate<4>());
    EXPECT_EQ(none.blocks + none.pushes, 0);
}

TEST(BlockWrite, IntegersGoInOneBlock)
{
    CountingBuffer out;
    WriteBigEndian(out, 0x01020304, 4);
    WriteLittleEndian(out, 0x0A0B, 3);
    EXPECT_EQ(out.bytes, (std::vector<uint8_t>{1, 2, 3, 4, 0x0B, 0x0A, 0}));
    EXPECT_EQ(out.blocks, 2);
    EXPECT_EQ(out.pushes, 0);

    // Counts above a block's worth still give the value's bytes and zeros.
    CountingBuffer wide;
    WriteBigEndian(wide, 0xAABBCCDD, 10);
    EXPECT_EQ(wide.bytes, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD}));
}
