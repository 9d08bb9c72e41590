// Fixed-size frame buffers, windows onto a buffer, and the byte-order helpers.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "port/buffer/BufferTemplate.h"
#include "port/buffer/CircularBufferTemplate.h"
#include "port/buffer/OffsetBuffer.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace fixed_buffer_test {

using namespace Gateway::Port;

namespace {

// Checks the fixed-size buffer, the window that shows part of another buffer, and the helpers that
// read and write integers in either byte order. PushAll fills a buffer, Contents reads it back by
// position without removing anything, and Printed captures its stream output. The window tests put
// bytes into a base first and then read them through the window, and the last byte-order test
// composes a whole frame from two buffers.
std::string Printed(const Buffer& buffer)
{
    std::ostringstream os;
    os << buffer;
    return os.str();
}

void PushAll(Buffer& buffer, const std::vector<uint8_t>& bytes)
{
    for (uint8_t b : bytes)
        buffer.Push(b);
}

// Reading by position matters here: Pop on a fixed buffer answers 0 and removes nothing, so a loop
// that popped until empty would not end.
std::vector<uint32_t> Contents(const Buffer& buffer)
{
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < buffer.Size(); ++i)
        out.push_back(buffer.at(i));
    return out;
}

} // namespace

TEST(BufferTemplate, NewBufferIsEmptyAndPrintsItsCapacity)
{
    BufferTemplate<5> buffer;
    EXPECT_EQ(buffer.Size(), 0u);
    EXPECT_EQ(buffer.Capacity(), 5u);
    EXPECT_TRUE(buffer.IsEmpty());
    EXPECT_EQ(Printed(buffer), "Size: 0/5");
}

TEST(BufferTemplate, ClearKeepsOldBytesReadableBelowCapacity)
{
    BufferTemplate<5> buffer;
    PushAll(buffer, {1, 2, 3});
    // Clear resets the size and leaves the array as it was. The 9 then replaces the 1, while
    // position 1 still gives the old 2 although the size is only 1: at is limited by the capacity,
    // not by the size.
    buffer.Clear();
    buffer.Push(9);
    EXPECT_EQ(buffer.Size(), 1u);
    EXPECT_EQ(buffer.at(0), 9u);
    EXPECT_EQ(buffer.at(1), 2u);
}

TEST(BufferTemplate, IsReadWithAtAndEmptiedWhole)
{
    BufferTemplate<5> buffer;
    PushAll(buffer, {1, 2, 3});
    EXPECT_EQ(buffer.Pop(), 0u);
    EXPECT_EQ(buffer.Size(), 3u);
    EXPECT_EQ(buffer.PopRaw(), 3735928559u);
    EXPECT_FALSE(buffer.PushRaw(7));
    EXPECT_EQ(buffer.Size(), 3u);
    // The count is not what decides: even Erase(0) empties the whole buffer.
    buffer.Erase(0);
    EXPECT_TRUE(buffer.IsEmpty());
}

TEST(BufferTemplate, FullBufferRefusesFurtherBytes)
{
    BufferTemplate<2> buffer;
    EXPECT_TRUE(buffer.Push(0xA1));
    EXPECT_TRUE(buffer.Push(0xA2));
    // A full fixed buffer refuses the new byte and keeps the old ones, unlike a ring, which takes
    // the new byte and loses its oldest.
    EXPECT_FALSE(buffer.Push(0xA3));
    EXPECT_EQ(buffer.Size(), 2u);
    EXPECT_EQ(Contents(buffer), (std::vector<uint32_t>{0xA1, 0xA2}));
    EXPECT_EQ(buffer.at(2), 0u);  // past the array: no stray read
    EXPECT_EQ(buffer.at(0xFFFFFFFF), 0u);
}

TEST(Buffer, GetMutexThrowsWithoutThreadSafeWrapper)
{
    BufferTemplate<5> fixed;
    fixed.Push(1);
    CircularBufferTemplate<16> ring;
    OffsetBuffer window(ring);
    // All three kinds must throw the same error. ADD_FAILURE lets the loop go on, so one buffer
    // that fails to throw does not hide the others.
    for (Buffer* buffer : std::vector<Buffer*>{&fixed, &ring, &window}) {
        try {
            buffer->GetMutex();
            ADD_FAILURE() << "GetMutex did not throw";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "Circularbuffer cannot be used without ThreadSafeBuffer");
        }
    }
    EXPECT_EQ(fixed.Size(), 1u);
}

TEST(OffsetBuffer, ReadsAWindowOfItsBase)
{
    CircularBufferTemplate<65535> base;
    PushAll(base, {0x10, 0x20, 0x30, 0x40, 0x50});
    OffsetBuffer window(base);
    EXPECT_EQ(window.Size(), 0u);
    EXPECT_TRUE(window.IsEmpty());

    // Window position 0 is base position 2, so it reads 0x30. Size is the window's own, while
    // Capacity and the printed limit are those of the base.
    EXPECT_TRUE(window.SetWindow(2, 3));
    EXPECT_EQ(window.Size(), 3u);
    EXPECT_EQ(window.at(0), 0x30u);
    EXPECT_EQ(window.at(2), 0x50u);
    EXPECT_EQ(window.Capacity(), 65535u);
    EXPECT_EQ(Printed(window), "Size: 3/65535");

    // Changes go to the base's raw entries, which a ring ignores.
    EXPECT_FALSE(window.Push(0x60));
    EXPECT_EQ(window.Pop(), 0u);
    window.Erase(2);
    window.Clear();
    EXPECT_EQ(window.Size(), 3u);
    EXPECT_EQ(Contents(base), (std::vector<uint32_t>{0x10, 0x20, 0x30, 0x40, 0x50}));
}

// Offsets and lengths come from length fields of received frames: a window
// never reaches past the bytes its base holds.
TEST(OffsetBuffer, WindowIsCutToTheBaseContent)
{
    struct Case {
        uint32_t offset, length;
        bool fits;
        uint32_t wantOffset, wantLength;
    };
    // The base holds 4 bytes. Offset 1 leaves 3 of them, so a length of 250 is cut to 3 and
    // SetWindow answers false. An offset of 7 is pulled back to 4 with nothing left to show. In
    // the last row the 32-bit sum wraps to 0x10, so the sum alone would not reveal how far out the
    // offset is. An empty window exactly at the end still fits.
    const Case cases[] = {
        {1, 3, true, 1, 3},
        {0, 4, true, 0, 4},
        {4, 0, true, 4, 0},
        {1, 250, false, 1, 3},             // length field larger than the frame
        {7, 0xFFFFFFFF, false, 4, 0},      // header longer than what arrived
        {0xFFFFFFF0, 0x20, false, 4, 0},   // offset + length would wrap
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
        // A ring with stale bytes behind its content.
        CircularBufferTemplate<8> ring;
        // Six stale bytes and four new ones overlap in a ring of 8, so old 0xEE bytes lie directly
        // behind the new content whether or not Clear moves the start back.
        PushAll(ring, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE});
        ring.Clear();
        PushAll(ring, {0xA0, 0xA1, 0xA2, 0xA3});
        OffsetBuffer window(ring);
        EXPECT_EQ(window.SetWindow(c.offset, c.length), c.fits);
        EXPECT_EQ(window.Offset(), c.wantOffset);
        EXPECT_EQ(window.Size(), c.wantLength);
        // Past the base's bytes the stale 0xEE must not show through.
        for (uint32_t pos = 0; pos < 8; ++pos) {
            const uint32_t want = c.wantOffset + pos < 4 ? 0xA0 + c.wantOffset + pos : 0;
            EXPECT_EQ(window.at(pos), want) << "position " << pos;
        }
        // Added to an offset of 1 this position wraps to 0, which would show the base's first
        // byte; it must read as 0 instead.
        EXPECT_EQ(window.at(0xFFFFFFFF), 0u);
    }
}

TEST(OffsetBuffer, ReadsBehindTheWindowWithinTheBase)
{
    // The RTU reply window leaves out address and CRC; the CRC behind it is
    // still readable through the window.
    BufferTemplate<8> frame;
    PushAll(frame, {0x11, 0x03, 0x02, 0x00, 0x2A, 0xC4, 0x0B});
    OffsetBuffer window(frame);
    // Seven bytes less one address and two CRC bytes give a window of 4: 03 02 00 2A. The reads
    // below depend on it, hence the ASSERT.
    ASSERT_TRUE(window.SetWindow(1, frame.Size() - 3));
    EXPECT_EQ(ReadBigEndian(window, 2, 2), 0x002Au);
    // Position Size() is 4 in the window and 5 in the frame, where C4 0B stand, low byte first.
    EXPECT_EQ(ReadLittleEndian(window, window.Size(), 2), 0x0BC4u);
}

TEST(ByteOrder, WritesPushTheLowBytes)
{
    struct Case {
        bool big;
        uint32_t value, count;
        std::vector<uint32_t> pushed;
    };
    // The count picks the low bytes of the value: one byte of 0xA1B2C3D4 is 0xD4 in the big-endian
    // case. Beyond four bytes a big-endian write puts the zeros in front.
    const Case cases[] = {
        {true, 0x1234, 2, {0x12, 0x34}},
        {false, 0x1234, 2, {0x34, 0x12}},
        {true, 0x1234, 0, {}},
        {false, 0x1234, 0, {}},
        {true, 0xA1B2C3D4, 4, {0xA1, 0xB2, 0xC3, 0xD4}},
        {false, 0xA1B2C3D4, 4, {0xD4, 0xC3, 0xB2, 0xA1}},
        {true, 0xA1B2C3D4, 1, {0xD4}},
        {true, 0x01020304, 6, {0, 0, 1, 2, 3, 4}},  // wider than the value: zeros
    };
    for (const Case& c : cases) {
        BufferTemplate<8> buffer;
        if (c.big)
            WriteBigEndian(buffer, c.value, c.count);
        else
            WriteLittleEndian(buffer, c.value, c.count);
        EXPECT_EQ(Contents(buffer), c.pushed) << std::hex << c.value << " count " << c.count;
    }
}

TEST(ByteOrder, ReadsCombineBytesFromAPosition)
{
    BufferTemplate<8> buffer;
    PushAll(buffer, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(ReadBigEndian(buffer, 0, 2), 0x0102u);
    EXPECT_EQ(ReadLittleEndian(buffer, 0, 2), 0x0201u);
    EXPECT_EQ(ReadBigEndian(buffer, 0, 4), 0x01020304u);
    EXPECT_EQ(ReadLittleEndian(buffer, 4, 4), 0x08070605u);
    EXPECT_EQ(ReadBigEndian(buffer, 3, 1), 4u);
    EXPECT_EQ(ReadBigEndian(buffer, 0, 0), 0u);
    EXPECT_EQ(ReadLittleEndian(buffer, 0, 0), 0u);
    // From 01 02 03 04, the word swap exchanges the two 16-bit halves and gives 03 04 01 02; the
    // byte swap exchanges the bytes within each half and gives 02 01 04 03.
    EXPECT_EQ(ReadWordSwapped32(buffer, 0), 0x03040102u);
    EXPECT_EQ(ReadByteSwapped32(buffer, 0), 0x02010403u);
    EXPECT_EQ(ReadBigEndian64(buffer, 0, 8), 0x0102030405060708ull);
    EXPECT_EQ(ReadBigEndian64(buffer, 6, 2), 0x0708ull);
}

TEST(ByteOrder, ComposesAFrameAcrossBuffers)
{
    // A Modbus TCP header followed by a request appended from a second buffer.
    BufferTemplate<5> pdu;
    pdu.Push(0x03);
    WriteBigEndian(pdu, 0x006B, 2);
    WriteBigEndian(pdu, 0x0003, 2);
    BufferTemplate<14> frame;
    WriteBigEndian(frame, 0x0001, 2);
    WriteBigEndian(frame, 0, 2);
    // The length field counts the unit byte and the request, here 1 + 5 = 6, so the request must
    // be complete before the header is written.
    WriteBigEndian(frame, pdu.Size() + 1, 2);
    frame.Push(0x11);
    AppendBuffer(frame, pdu);
    EXPECT_EQ(Contents(frame), (std::vector<uint32_t>{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x11,
                                                      0x03, 0x00, 0x6B, 0x00, 0x03}));
    BufferTemplate<2> empty;
    // The frame has two free places left, so the size staying at 12 shows that an empty source
    // adds nothing, not that the frame was full.
    AppendBuffer(frame, empty);
    EXPECT_EQ(frame.Size(), 12u);
}

} // namespace fixed_buffer_test
