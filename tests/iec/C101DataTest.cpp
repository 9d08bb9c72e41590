// The 101/104 ASDU codec: known frames byte for byte, the object layouts,
// cause acceptance, time tags, and the bounds of reading and building.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "IecTestSupport.h"
#include "LogCapture.h"
#include "iec/C101Data.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace c101_data_test {

namespace {

using kavex::test::LogCapture;
using kavex::test::iec::Bytes;
using kavex::test::iec::ByteVector;
using kavex::test::iec::Hex;

// Exercises the 101/104 codec in both directions: frames built with newMessage and addObject are
// compared as hex text, and raw octets are copied into a message's buffer and read back through
// its getters. A frame does not say how wide its own address fields are, so a reader must be given
// the same originator, common address and object address lengths as the builder. Those three
// numbers run through the tests as o, c and a. Where a warning or its absence matters, a
// LogCapture is alive around the calls.
std::string HexOf(const C101Data& m) { return Hex(m.getData(), m.getLength()); }

// A received ASDU with the given lengths.
C101Data Received(const ByteVector& bytes, uint8_t o = 1, uint32_t c = 2, int32_t a = 3)
{
    C101Data m;
    // The copy has no bound of its own, so the octets must fit in getMaxLength(). It does not set
    // the message length either; setFormat does that afterwards, together with the field lengths.
    std::copy(bytes.begin(), bytes.end(), m.getData());
    m.setFormat(static_cast<uint32_t>(bytes.size()), o, c, a);
    return m;
}

TEST(C101Data, BuildsTheKnownSinglePointFramesByteForByte)
{
    C101Data m;
    m.newMessage(C101Data::M_SP_NA_1, false, 1, 3, 1, 2, 3, 0);
    ASSERT_TRUE(m.addObject(100, 0, 0x01));
    // Type 1, one object with the sequence bit clear, cause 3, originator 0, common address 1 and
    // object address 100, low octet first, then the quality 01. This type has no value field, so
    // the value 0 passed to addObject leaves no octet behind.
    EXPECT_EQ("01 01 03 00 01 00 64 00 00 01", HexOf(m));

    // Reusing the message checks that newMessage drops the earlier object: the count octet must be
    // 1 again, not 2.
    m.newMessage(C101Data::M_SP_TB_1, false, 1, 3, 1, 2, 3, 0);
    ASSERT_TRUE(m.addObject(100, 0, 0x01, 20, 3, 15, 10, 20, 30, 456, false));
    // The tag runs from the smallest unit to the largest, the reverse of the argument order.
    // Seconds and milliseconds share one word: 30 * 1000 + 456 = 30456 = 0x76F8, sent as F8 76,
    // then minute 14, hour 0A, day 0F, month 03 and year 14.
    EXPECT_EQ("1E 01 03 00 01 00 64 00 00 01 F8 76 14 0A 0F 03 14", HexOf(m));
}

TEST(C101Data, DecodesTheKnownTimeTaggedFrame)
{
    C101Data m = Received(Bytes("1E 01 03 00 01 00 64 00 00 01 F8 76 14 0A 0F 03 14"));
    EXPECT_EQ(C101Data::M_SP_TB_1, m.getMessageType());
    EXPECT_EQ(1u, m.getObjectCount());
    EXPECT_EQ(3, m.getMessageCause());
    EXPECT_EQ(1u, m.getCommonAddress());
    EXPECT_EQ(100u, m.getObjectAddress(0));
    EXPECT_EQ(1u, m.getObjectQuality(0));
    uint8_t y, mo, d, h, mi, s;
    uint16_t ms;
    bool iv;
    // The result is the number of tag octets in the object: 7 for the long tag, 3 for the short
    // one and 0 for a type without a time.
    EXPECT_EQ(7, m.getObjectTime(0, y, mo, d, h, mi, s, ms, iv));
    EXPECT_EQ((std::vector<int>{20, 3, 15, 10, 20, 30, 456}), (std::vector<int>{y, mo, d, h, mi, s, ms}));
    EXPECT_FALSE(iv);
}

TEST(C101Data, EveryAddressLengthCombinationPlacesTheFieldsAndRoundTrips)
{
    for (uint8_t o : {0, 1})
        for (uint32_t c : {1u, 2u})
            for (int32_t a : {1, 2, 3}) {
                SCOPED_TRACE(testing::Message() << "o=" << int(o) << " c=" << c << " a=" << a);
                C101Data m;
                // The addresses fill their fields with differing octets, so a swapped, dropped or
                // misplaced octet changes the value read back.
                m.newMessage(C101Data::M_ME_TF_1, false, o, 20, c == 1 ? 0xAB : 0xABCD, c, a, 7);
                uint32_t address = a == 1 ? 0xFE : a == 2 ? 0xFEDC : 0xFEDCBA;
                ASSERT_TRUE(m.addObject(address, 0x41200000, 0x80, 99, 12, 31, 23, 59, 59, 999, true));
                // A second object with small values after one with large values shows whether the
                // reader steps by the right object size; a wrong step would read parts of the
                // first object.
                ASSERT_TRUE(m.addObject(1, 0xC1200000, 0x01, 0, 1, 1, 0, 0, 0, 0, false));
                // 3 octets for type, count and cause, then the optional originator and the common
                // address. Each object adds its address, a 4-octet float, 1 quality octet and 7
                // time octets. For o=1, c=2, a=3 that is 6 + 2 * 15 = 36.
                EXPECT_EQ(3u + o + c + 2 * (a + 4 + 1 + 7), m.getLength());

                C101Data r;
                std::copy(m.getData(), m.getData() + m.getLength(), r.getData());
                r.setFormat(m.getLength(), o, c, a);
                EXPECT_EQ(2u, r.getObjectCount());
                EXPECT_EQ(20, r.getMessageCause());
                // With a one-octet cause there is no place for the originator, so the 7 given to
                // newMessage is not sent and reads back as 0.
                EXPECT_EQ(o ? 7 : 0, r.getOriginatorAddress());
                EXPECT_EQ(c == 1 ? 0xABu : 0xABCDu, r.getCommonAddress());
                EXPECT_EQ(address, r.getObjectAddress(0));
                EXPECT_EQ(0x41200000u, r.getObjectValue(0));
                EXPECT_EQ(0x80u, r.getObjectQuality(0));
                EXPECT_EQ(1u, r.getObjectAddress(1));
                EXPECT_EQ(0xC1200000u, r.getObjectValue(1));
                uint8_t y, mo, d, h, mi, s;
                uint16_t ms;
                bool iv;
                r.getObjectTime(0, y, mo, d, h, mi, s, ms, iv);
                EXPECT_EQ((std::vector<int>{99, 12, 31, 23, 59, 59, 999, 1}),
                          (std::vector<int>{y, mo, d, h, mi, s, ms, iv}));
            }
}

TEST(C101Data, SequenceWritesOneAddressAndCountsOnFromIt)
{
    C101Data m;
    m.newMessage(C101Data::M_ME_NB_1, true, 0, 20, 5, 1, 2);
    for (uint32_t i = 0; i < 3; ++i)
        ASSERT_TRUE(m.addObject(300 + i * 50, 1000 + i, 0));
    // 83 is the sequence bit 0x80 plus 3 objects, 2C 01 is address 300, and the 2-octet values
    // 1000 to 1002 follow, each with its quality octet. The reader derives the third address as
    // 300 + 2 = 302.
    EXPECT_EQ("0B 83 14 05 2C 01 E8 03 00 E9 03 00 EA 03 00", HexOf(m));
    C101Data r = Received(Bytes(HexOf(m)), 0, 1, 2);
    EXPECT_TRUE(r.isSequence());
    EXPECT_EQ(302u, r.getObjectAddress(2));
    EXPECT_EQ(1002u, r.getObjectValue(2));
}

TEST(C101Data, RoomForObjectsFollowsTheSendLimit)
{
    LogCapture log("NErrorLogger");
    C101Data m;
    m.newMessage(C101Data::M_SP_NA_1, false, 1, 3, 1, 2, 3);
    int added = 0;
    // The loop ends only because hasRoomForObject turns false exactly where addObject would start
    // to refuse, so the two must share one size calculation.
    while (m.hasRoomForObject())
        added += m.addObject(added + 1, 0, 1) ? 1 : 0;
    EXPECT_EQ(61, added);  // 6 header bytes + 61 * 4 = 250
    EXPECT_EQ(250u, m.getLength());
    // A refused object must leave no trace: length and count stay as they were, and the message
    // can still be sent.
    EXPECT_FALSE(m.addObject(99, 0, 1));
    EXPECT_EQ(250u, m.getLength());
    EXPECT_EQ(61u, m.getObjectCount());
    EXPECT_TRUE(log.Contains("Warning: C101Data::addObject message full"));

    // A 104 link carries at most 249 octets of ASDU.
    C101Data n;
    // The limit is set before newMessage and has to survive it. 6 + 60 * 4 = 246 octets fit in
    // 249, while a 61st object would make 250.
    n.setSendLimit(C101Data::kMaxAsdu104);
    n.newMessage(C101Data::M_SP_NA_1, false, 1, 3, 1, 2, 3);
    added = 0;
    while (n.hasRoomForObject())
        added += n.addObject(added + 1, 0, 1) ? 1 : 0;
    EXPECT_EQ(60, added);
    EXPECT_LE(n.getLength(), 249u);
    C101Data copy;
    // The send limit belongs to the format, so a message that takes over the format of a 104 link
    // is held to the same 249 octets.
    n.copyFormatTo(copy);
    EXPECT_EQ(C101Data::kMaxAsdu104, copy.getSendLimit());
}

TEST(C101Data, BuildingNeverPassesTheBufferOrTheObjectCountField)
{
    LogCapture log("NErrorLogger");
    C101Data m;
    m.newMessage(C101Data::M_SP_NA_1, true, 0, 3, 1, 1, 1);
    int added = 0;
    // In a sequence each further object costs a single octet here, so 127 objects take only 4 + 1
    // + 127 = 132 octets. The count field is therefore what stops the loop, not the send limit.
    while (m.addObject(1, 0, 1))
        ++added;
    EXPECT_EQ(127, added);  // the count field holds 7 bits
    EXPECT_EQ(127u, m.getObjectCount());

    m.newMessage(C101Data::P_REDIRECT, false, 1, 6, 1, 2, 3);
    while (m.appendBytes(0xFFFFFFFF, 4)) {
    }
    EXPECT_LE(m.getLength(), m.getSendLimit());
    uint32_t length = m.getLength();
    // An append that does not fit whole writes none of its octets, which the unchanged length
    // shows.
    EXPECT_FALSE(m.appendBytes(1, 4));
    EXPECT_EQ(length, m.getLength());
    EXPECT_TRUE(log.Contains("Warning: C101Data::appendBytes message full"));
}

TEST(C101Data, AnObjectCountBeyondTheBytesIsRefusedWithAWarning)
{
    struct Case {
        const char* hex;
        uint8_t o;
        uint32_t c;
        int32_t a;
    } cases[] = {
        {"01 02 03 00 01 00 64 00 00 01", 1, 2, 3},              // two objects claimed, one present
        {"1E 01 03 00 01 00 64 00 00 01 F8 76 14 0A 0F 03", 1, 2, 3}, // time tag one byte short
        {"0D FF 03 01 01", 0, 1, 1},                              // 127 in sequence, no bytes
        {"01 01", 0, 1, 1},                                       // header cut short
    };
    // The needed size follows from the count and the type. The first case claims 6 + 2 * 4 = 14
    // octets but has 10. One missing octet is enough to refuse all the objects, not just the last
    // one. Index 126 is the highest that a 7-bit count can reach.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        C101Data m = Received(Bytes(c.hex), c.o, c.c, c.a);
        EXPECT_FALSE(m.isWellFormed());
        EXPECT_EQ(0u, m.getObjectCount());
        // Reads of objects beyond the bytes answer 0, never stale bytes.
        EXPECT_EQ(0u, m.getObjectValue(126));
    }
    // Trailing bytes beyond the objects are tolerated.
    C101Data extra = Received(Bytes("01 01 03 00 01 00 64 00 00 01 55"));
    EXPECT_TRUE(extra.isWellFormed());
    EXPECT_EQ(1u, extra.getObjectCount());
}

TEST(C101Data, StaleBytesBeyondTheValidLengthAreNeverRead)
{
    C101Data m;
    // The filler makes an overrun visible: a read past the valid length would return EE octets
    // instead of 0.
    std::fill(m.getData(), m.getData() + C101Data::getMaxLength(), 0xEE);
    const ByteVector bytes = Bytes("0D 01 03 05 0A 00 00");  // float cut short: 2 of 4 bytes
    std::copy(bytes.begin(), bytes.end(), m.getData());
    m.setFormat(static_cast<uint32_t>(bytes.size()), 0, 1, 1);
    EXPECT_EQ(0u, m.getObjectCount());
    // A value that is only partly present reads as 0; the two octets that did arrive are not
    // returned as a fragment.
    EXPECT_EQ(0u, m.getObjectValue(0));
    // A length beyond the buffer is cut to the buffer size, so later reads stay inside it.
    m.setFormat(5000, 0, 1, 1);
    EXPECT_EQ(C101Data::getMaxLength(), m.getLength());
}

TEST(C101Data, CausesAreAcceptedAsWholeBytes)
{
    // The causes of transmission the standard defines, by name; the values
    // between (14 to 19, 42, 43) are reserved and 48 to 63 private.
    const std::map<int, const char*> standard = {
        {1, "periodic"},           {2, "background scan"},     {3, "spontaneous"},
        {4, "initialised"},        {5, "request"},             {6, "activation"},
        {7, "activation con"},     {8, "deactivation"},        {9, "deactivation con"},
        {10, "activation term"},   {11, "return remote"},      {12, "return local"},
        {13, "file transfer"},     {20, "station interrogation"}, {21, "group 1"},
        {22, "group 2"},           {23, "group 3"},            {24, "group 4"},
        {25, "group 5"},           {26, "group 6"},            {27, "group 7"},
        {28, "group 8"},           {29, "group 9"},            {30, "group 10"},
        {31, "group 11"},          {32, "group 12"},           {33, "group 13"},
        {34, "group 14"},          {35, "group 15"},           {36, "group 16"},
        {37, "counter general"},   {38, "counter group 1"},    {39, "counter group 2"},
        {40, "counter group 3"},   {41, "counter group 4"},    {44, "unknown type"},
        {45, "unknown cause"},     {46, "unknown common address"}, {47, "unknown object address"}};
    for (int octet = 0; octet < 256; ++octet) {
        // Bit 7 test, bit 6 P/N, bits 0 to 5 the cause.
        const int cause = octet & 0x3F;
        const bool accepted = standard.count(cause) != 0;
        SCOPED_TRACE(std::to_string(octet) + (accepted ? std::string(" ") + standard.at(cause) : "") +
                     ((octet & 0x40) ? " P/N" : "") + ((octet & 0x80) ? " test" : ""));
        LogCapture log("NErrorLogger");
        // Three octets are enough, as the cause is the third one. The object count is 0, so
        // nothing is missing behind it.
        C101Data m = Received({1, 0, static_cast<uint8_t>(octet)}, 0, 1, 1);
        // The answer keeps the test and P/N bits. Octet 0x47 is cause 7 with P/N and reads as 71,
        // whereas 0x4E holds the reserved cause 14 and reads as 0. Callers have to mask with 0x3F
        // to get the bare cause.
        EXPECT_EQ(accepted ? octet : 0, m.getMessageCause());
        EXPECT_EQ(accepted, m.isCauseAccepted());
        // A peer's cause is the receiver's to report, once per connection.
        EXPECT_TRUE(log.Lines().empty());
    }
    LogCapture log("NErrorLogger");
    // Two octets end before the cause, and a fresh message has no type octet yet; both answer 0
    // without a log line.
    EXPECT_EQ(0, Received({1, 0}).getMessageCause());
    EXPECT_EQ(0, C101Data().getRawMessageType());
    EXPECT_TRUE(log.Lines().empty());
}

TEST(C101Data, TypeTableWidthsAndClasses)
{
    C101Data m;
    m.newMessage(C101Data::M_ME_TA_1, false, 0, 3, 1, 1, 1);
    EXPECT_EQ(2u, m.getValueLength());
    EXPECT_EQ(1u, m.getQualityLength());
    EXPECT_EQ(3u, m.getTimeTagLength());
    EXPECT_TRUE(m.hasShortTimeTag());
    EXPECT_FALSE(m.isClass1Message());
    m.newMessage(C101Data::C_TS_TA_1, false, 0, 6, 1, 1, 1);
    EXPECT_EQ(2u, m.getValueLength());
    EXPECT_EQ(0u, m.getQualityLength());
    EXPECT_EQ(7u, m.getTimeTagLength());
    m.newMessage(77, false, 0, 6, 1, 1, 1);
    // Type 77 is not in the table, so the checked type is 0 while the raw one still tells what was
    // received. The widths fall back to no value, one quality octet and no time tag.
    EXPECT_EQ(0, m.getMessageType());
    EXPECT_EQ(77, m.getRawMessageType());
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 0}),
              (std::vector<uint32_t>{m.getValueLength(), m.getQualityLength(), m.getTimeTagLength()}));
    m.newMessage(C101Data::C_IC_NA_1, false, 0, 6, 1, 1, 1);
    // An interrogation command is class 1 without being an event, so neither property can be
    // derived from the other.
    EXPECT_FALSE(m.isEventMessage());
    EXPECT_TRUE(m.isClass1Message());
    for (uint8_t cause : {20, 21, 36}) { // interrogated by station, group 1, group 16
        m.newMessage(C101Data::M_ME_NA_1, false, 0, cause, 1, 1, 1);
        EXPECT_FALSE(m.isEventMessage()) << int(cause);
    }
    // 3 lies below the interrogation causes 20 to 36 and 37 is the first one above them, so both
    // count as events.
    for (uint8_t cause : {3, 37}) {
        m.newMessage(C101Data::M_ME_NA_1, false, 0, cause, 1, 1, 1);
        EXPECT_TRUE(m.isEventMessage()) << int(cause);
    }
}

TEST(C101Data, TimeTagsWithoutFieldsAndShortTags)
{
    uint8_t y, mo, d, h, mi, s;
    uint16_t ms;
    bool iv;
    C101Data none = Received(Bytes("01 01 03 05 0A 01"), 0, 1, 1);
    // Without a tag the fields are set to all ones and the invalid flag to false, so a caller
    // tells a missing time from a bad one by the returned length.
    EXPECT_EQ(0, none.getObjectTime(0, y, mo, d, h, mi, s, ms, iv));
    EXPECT_EQ((std::vector<int>{255, 255, 255, 255, 255, 255, 0xFFFF, 0}),
              (std::vector<int>{y, mo, d, h, mi, s, ms, iv}));

    // CP24: 59 999 ms in the word, IV in the minute byte.
    C101Data shortTag = Received(Bytes("02 01 03 05 0A 01 5F EA 85"), 0, 1, 1);
    // The word 0xEA5F is 59999, which splits into second 59 and millisecond 999. 0x85 is the
    // invalid bit 0x80 plus minute 5. Hour and date are not in a short tag and keep their filler
    // 255.
    EXPECT_EQ(3, shortTag.getObjectTime(0, y, mo, d, h, mi, s, ms, iv));
    EXPECT_EQ((std::vector<int>{255, 255, 255, 255, 5, 59, 999, 1}),
              (std::vector<int>{y, mo, d, h, mi, s, ms, iv}));

    C101Data written;
    written.newMessage(C101Data::M_SP_TA_1, false, 0, 3, 5, 1, 1);
    written.addObject(10, 0, 1, 0, 0, 0, 0, 5, 59, 999, true);
    EXPECT_EQ("02 01 03 05 0A 01 5F EA 85", HexOf(written));
}

TEST(C101Data, TimeFieldsOutOfRangeAreAnInvalidTime)
{
    // CP56 bytes: ms word (2), minute, hour, day, month, year.
    struct Case {
        const char* tag;
        bool invalid;
    } cases[] = {
        {"5F EA 3B 17 1F 0C 63", false},  // 23:59:59.999 on 31.12.99
        {"00 00 00 00 01 01 00", false},  // 00:00:00.000 on 1.1.00
        {"00 00 00 18 0F 03 14", true},   // hour 24
        {"00 00 00 1F 0F 03 14", true},   // hour 31
        {"00 00 3C 0A 0F 03 14", true},   // minute 60
        {"60 EA 00 0A 0F 03 14", true},   // second 60 (word 60000)
        {"FF FF 00 0A 0F 03 14", true},   // second 65
        {"00 00 00 0A 00 03 14", true},   // day 0
        {"00 00 00 0A 0F 00 14", true},   // month 0
        {"00 00 00 0A 0F 0D 14", true},   // month 13
        {"00 00 00 0A 0F 03 64", true},   // year 100
        {"00 00 80 0A 0F 03 14", true},   // IV bit
        {"00 00 40 AA 0F 03 14", false},  // reserved bits and SU are ignored
    };
    // In the last case the hour octet AA is 0x80 + 0x20 + 10, and only its low five bits count,
    // giving a valid hour 10. In the FF FF case the word is 65535, thus second 65.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        C101Data m = Received(Bytes(std::string("1E 01 03 05 0A 01 ") + c.tag), 0, 1, 1);
        uint8_t y, mo, d, h, mi, s;
        uint16_t ms;
        bool iv;
        // A bad time still reports 7 octets, because the length describes the layout; only the
        // flag tells that the time cannot be used.
        EXPECT_EQ(7, m.getObjectTime(0, y, mo, d, h, mi, s, ms, iv));
        EXPECT_EQ(c.invalid, iv);
    }
    // A CP24 tag is checked for its minute and milliseconds only.
    C101Data shortTag = Received(Bytes("02 01 03 05 0A 01 60 EA 00"), 0, 1, 1);
    uint8_t y, mo, d, h, mi, s;
    uint16_t ms;
    bool iv;
    shortTag.getObjectTime(0, y, mo, d, h, mi, s, ms, iv);
    EXPECT_TRUE(iv);
}

TEST(C101Data, CopiesKeepFormatAndBytes)
{
    C101Data m;
    m.newMessage(C101Data::M_SP_NA_1, false, 1, 3, 1, 2, 3);
    m.addObject(100, 0, 1);
    // A nonzero cursor shows that clone carries over the format and the octets but starts its own
    // iteration at 0.
    m.SetNextObjectIndex(4);
    // clone hands a new object to the caller, who has to delete it; the unique_ptr does so here.
    std::unique_ptr<C101Data> copy(m.clone());
    EXPECT_EQ(HexOf(m), HexOf(*copy));
    EXPECT_EQ(0u, copy->GetNextObjectIndex());
    EXPECT_EQ(0u, copy->getObjectSize());
    EXPECT_EQ(100u, copy->getObjectAddress(0));
    copy->clear();
    EXPECT_EQ(0u, copy->getLength());
    EXPECT_EQ(0, copy->getMessageType());
}

} // namespace

} // namespace c101_data_test
