// The 103 ASDU codec: the frames the master sends, the object layouts of
// received ASDUs, causes, time tags and the bounds of reading and building.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "IecTestSupport.h"
#include "LogCapture.h"
#include "iec/C103Data.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace c103_data_test {

namespace {

using kavex::test::LogCapture;
using kavex::test::iec::Bytes;
using kavex::test::iec::ByteVector;

// Checks the 103 codec by comparing built frames as hex text and by reading raw octets put into a
// message. The octets have to be in the buffer before setFormat, which compares the object count
// with the length and logs a warning if they disagree. An object address packs FUN in the low
// octet and INF in the next one. Time fields are signed here, and a field the tag does not carry
// reads as -1.
C103Data Received(const ByteVector& bytes, uint32_t commonAddressLength = 1)
{
    C103Data m;
    std::copy(bytes.begin(), bytes.end(), m.getData());
    m.setFormat(static_cast<uint32_t>(bytes.size()), commonAddressLength);
    return m;
}

TEST(C103Data, BuildsTheMastersFramesByteForByte)
{
    C103Data m;
    m.newMessage(7, false, 9, 5, 1);
    m.addObject(0x00FF, 0);
    // 81 is bit 7, set because newMessage was given false, plus one object. Address 0x00FF goes
    // out as FUN FF and INF 00, and the last octet is the value 0.
    EXPECT_EQ("07 81 09 05 FF 00 00 ", m.toHexString());

    m.newMessage(6, false, 8, 5, 1);
    m.addObject(0x00FF, 0, 15, 3, 9, 8, 7, 6, 500);
    // 6 s and 500 ms make 6500 = 0x1964, sent as 64 19, then minute, hour, day, month and year.
    // This type has no value octet, so the tag follows the address directly.
    EXPECT_EQ("06 81 08 05 FF 00 64 19 07 08 09 03 0F ", m.toHexString());

    m.newMessage(20, false, 20, 5, 1);
    m.addObject(0x1180, 2);
    EXPECT_EQ("14 81 14 05 80 11 02 00 ", m.toHexString());
}

TEST(C103Data, ReadsATimeTaggedMessage)
{
    C103Data m = Received(Bytes("01 81 01 05 A0 1B 02 30 75 05 0C 00"));
    EXPECT_EQ(1, m.getMessageType());
    EXPECT_EQ(1u, m.getObjectCount());
    EXPECT_EQ(1, m.getMessageCause());
    EXPECT_EQ(5u, m.getCommonAddress());
    EXPECT_EQ(0x1BA0u, m.getObjectAddress(0));
    EXPECT_EQ(2u, m.getObjectValue(0));
    int8_t y, mo, d, h, mi, s;
    int16_t ms;
    bool iv = true;
    // The word 0x7530 is 30000 ms, thus second 30. The tag has 4 octets and ends with the hour, so
    // the date stays -1. Presetting the flag to true proves that the call clears it.
    EXPECT_EQ(4, m.getObjectTime(0, y, mo, d, h, mi, s, ms, &iv));
    EXPECT_EQ((std::vector<int>{-1, -1, -1, 12, 5, 30, 0}), (std::vector<int>{y, mo, d, h, mi, s, ms}));
    EXPECT_FALSE(iv);
}

TEST(C103Data, SharedAndOwnObjectAddresses)
{
    // Measurands always share one address; the index goes to bits 24-31.
    C103Data mea = Received(Bytes("09 04 02 05 A0 94 01 00 02 00 03 00 04 00"));
    ASSERT_EQ(4u, mea.getObjectCount());
    for (uint32_t k = 0; k < 4; ++k) {
        // The third measurand, k = 2, gets 0x020094A0: the shared FUN A0 and INF 94 with the index
        // on top. Without the index the four would have the same address.
        EXPECT_EQ(0xA0u + 0x94u * 256 + (k << 24), mea.getObjectAddress(k));
        EXPECT_EQ(k + 1, mea.getObjectValue(k));
    }
    // TI 1 with bit 7 clear shares; the second element follows the first's
    // time tag and SIN.
    C103Data shared = Received(Bytes("01 02 01 05 A0 1B 01 00 00 00 00 07 02 00 00 00 00 08"));
    // After the shared address each element takes 1 + 4 + 1 = 6 octets, so the second value sits 6
    // octets behind the first. With own addresses the step is 8, and no index is added to the
    // address.
    ASSERT_EQ(2u, shared.getObjectCount());
    EXPECT_EQ(2u, shared.getObjectValue(1));
    EXPECT_EQ(8u, shared.getObjectSupplementaryInfo(1));
    EXPECT_EQ(0x1BA0u + (1u << 24), shared.getObjectAddress(1));
    // With bit 7 set every object carries its own FUN and INF.
    C103Data own = Received(Bytes("01 82 01 05 A0 1B 01 00 00 00 00 07 A1 1C 02 00 00 00 00 08"));
    ASSERT_EQ(2u, own.getObjectCount());
    EXPECT_EQ(0x1CA1u, own.getObjectAddress(1));
    EXPECT_EQ(2u, own.getObjectValue(1));
}

TEST(C103Data, CausesAndTypes)
{
    for (int cause = 0; cause < 256; ++cause) {
        SCOPED_TRACE(cause);
        bool accepted = cause == 1 || cause == 2 || (cause >= 7 && cause <= 12) || cause == 20 || cause == 21 ||
                        cause == 31;
        LogCapture log("NErrorLogger");
        // The whole octet is compared, with no bits masked off. The count of 0 gives setFormat
        // nothing to complain about, so the one line logged for a refused cause comes from reading
        // it.
        EXPECT_EQ(accepted ? cause : 0, Received({1, 0, static_cast<uint8_t>(cause)}).getMessageCause());
        EXPECT_EQ(accepted ? 0u : 1u, log.Lines().size());
    }
    EXPECT_EQ(0, Received({5, 0x81, 1, 5}).getMessageType());
    EXPECT_EQ(0u, Received({5, 0x81, 1, 5}).getValueLength());
    EXPECT_EQ(205, Received({205, 0x81, 1, 5}).getMessageType());
    EXPECT_EQ(0, Received({1, 0}).getMessageCause());
    // The header ends before the common address, which then reads as 0.
    EXPECT_EQ(0u, Received({1, 0x81, 1}).getCommonAddress());
}

TEST(C103Data, TimeTagsAndTheirRanges)
{
    int8_t y, mo, d, h, mi, s;
    int16_t ms;
    bool iv;
    C103Data m = Received(Bytes("01 81 01 05 A0 1B 02 5F EA 3B 17 00"));
    m.getObjectTime(0, y, mo, d, h, mi, s, ms, &iv);
    EXPECT_EQ(59, s);
    EXPECT_EQ(999, ms);
    EXPECT_FALSE(iv);
    // In turn second 60 (word 60000), minute 60, hour 24 and the invalid bit in the minute octet.
    // Each is the first value past its range, except the last, where the time itself is fine.
    for (const char* bad : {"60 EA 00 00", "00 00 3C 00", "00 00 00 18", "00 00 80 00"}) {
        SCOPED_TRACE(bad);
        C103Data b = Received(Bytes(std::string("01 81 01 05 A0 1B 02 ") + bad + " 00"));
        b.getObjectTime(0, y, mo, d, h, mi, s, ms, &iv);
        EXPECT_TRUE(iv);
    }
    C103Data sync = Received(Bytes("06 81 08 05 FF 00 64 19 07 08 00 03 0F"));
    EXPECT_EQ(7, sync.getObjectTime(0, y, mo, d, h, mi, s, ms, &iv));
    EXPECT_TRUE(iv);  // day 0
    C103Data gi = Received(Bytes("07 81 09 05 FF 00 00"));
    // A general interrogation has no time tag: the length is 0 and the hour stays -1.
    EXPECT_EQ(0, gi.getObjectTime(0, y, mo, d, h, mi, s, ms, &iv));
    EXPECT_EQ(-1, h);
}

TEST(C103Data, AnObjectCountBeyondTheBytesIsRefusedWithAWarning)
{
    // 7F claims 127 measurands where one is present, 82 claims two objects where one is present,
    // and the third frame ends before the common address.
    for (const char* hex : {"09 7F 02 05 A0 94 01 00", "01 82 01 05 A0 1B 02 30 75 05 0C 00", "01 81 01"}) {
        SCOPED_TRACE(hex);
        LogCapture log("NErrorLogger");
        C103Data m = Received(Bytes(hex));
        EXPECT_FALSE(m.isWellFormed());
        EXPECT_EQ(0u, m.getObjectCount());
        EXPECT_EQ(0u, m.getObjectValue(126));
        EXPECT_TRUE(log.Contains("Warning: C103Data::setFormat object count exceeds message length"));
    }
}

TEST(C103Data, BuildingStopsAtTheSendLimit)
{
    LogCapture log("NErrorLogger");
    C103Data m;
    m.newMessage(205, false, 1, 5, 1);
    int added = 0;
    // The first refusal ends the loop and logs the warning, so the count is exactly what fits.
    while (m.addObject(0x1234, 7, 0, 0, 0, 1, 2, 3, 4))
        ++added;
    EXPECT_EQ(24, added);  // 4 + 24 * 10 = 244; one more would pass 253
    EXPECT_LE(m.getLength(), C103Data::kSendLimit);
    EXPECT_TRUE(log.Contains("Warning: C103Data::addObject message full"));
    // The message was full a moment ago; newMessage has to empty it before raw octets can be
    // appended up to the same limit.
    m.newMessage(140, true, 1, 5, 1);
    while (m.appendBytes(0xFFFFFFFF, 4)) {
    }
    EXPECT_LE(m.getLength(), C103Data::kSendLimit);
    EXPECT_TRUE(log.Contains("Warning: C103Data::appendBytes message full"));
}

} // namespace

} // namespace c103_data_test
