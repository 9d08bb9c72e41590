/*
 * Pins the byte images, codes, names and lengths of the event messages that travel between a
 * protocol and the core, in the two namespaces protToCore and coreToProt. Messages are built
 * through constructors and setters, turned into hex text by the Hex helpers and compared with
 * literal images, so a moved field or a changed flag bit shows up as a differing byte. Other tests
 * go the opposite way: ReadImage fills a fresh message from raw bytes and the getters must return
 * what was put in. Time is covered in its two forms, the ten-byte time tag with milliseconds and
 * the 64-bit microsecond count of a time sync.
 */
#include "database/messages/EventMessages.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

// An image as upper-case hex bytes separated by blanks.
std::string Hex(const void* data, std::size_t size)
{
    // Reading through an unsigned type matters: a signed char of 0xE0 would be widened to a
    // negative int and print as FFFFFFE0.
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::string text;
    for (std::size_t i = 0; i < size; ++i)
    {
        // Room for the longest piece, a blank, two digits and the terminating zero. The first byte
        // is printed without the blank, so the text neither starts nor ends with one.
        char byte[4];
        std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", p[i]);
        text += byte;
    }
    return text;
}

// Takes the length from the static type, so it must be called with the concrete message class.
// Through a reference to a base class, sizeof would give the base's size and cut the image short.
template <class T>
std::string Hex(const T& message)
{
    return Hex(message.image(), sizeof(T));
}

// The 456 microseconds at the end are deliberate: a time tag has no room for them, while a time
// sync keeps them, and the tests below rely on both.
const ptime kTime = time_from_string("2016-04-28 12:50:11.123456");
// kTime as a time tag: E0 07 is 2016 with the low byte first, 04 1C is April 28, 0C 32 0B is
// 12:50:11, then the unused byte seven, and 7B 00 is 123 milliseconds.
const char* const kTagHex = "E0 07 04 1C 0C 32 0B 00 7B 00";

// Writes the fields raw, without going through a ptime, so that tests can build tags no real time
// would give. The casts wrap negative arguments: a month of -1 is stored as FF and -1 milliseconds
// as FF FF. Byte seven stays as the constructor left it.
protocol::Event::STimetag Tag(int year, int month, int day, int hour, int minute, int second, int millis)
{
    protocol::Event::STimetag tag;
    protocol::Event::Bytes::StoreU16(&tag.bytes[0], static_cast<std::uint16_t>(year));
    tag.bytes[2] = static_cast<std::uint8_t>(month);
    tag.bytes[3] = static_cast<std::uint8_t>(day);
    tag.bytes[4] = static_cast<std::uint8_t>(hour);
    tag.bytes[5] = static_cast<std::uint8_t>(minute);
    tag.bytes[6] = static_cast<std::uint8_t>(second);
    protocol::Event::Bytes::StoreU16(&tag.bytes[8], static_cast<std::uint16_t>(millis));
    return tag;
}

// toTimetag writes into an existing tag and must leave byte seven alone, here A5. The constructor
// starts from a new tag, where the same byte is zero.
TEST(EventTimetag, FillsFieldsAndKeepsByteSeven)
{
    protocol::Event::STimetag tag;
    tag.bytes[7] = 0xA5;
    protocol::Event::toTimetag(tag, kTime);
    EXPECT_EQ("E0 07 04 1C 0C 32 0B A5 7B 00", Hex(tag.bytes, sizeof tag.bytes));
    EXPECT_EQ(kTagHex, Hex(protocol::Event::STimetag(kTime).bytes, 10));
}

// The time chosen has the largest value in each time-of-day field, and 999 milliseconds is 0x03E7,
// so both bytes of the last field are in use.
TEST(EventTimetag, ConvertsBackToTheMillisecond)
{
    const ptime t = time_from_string("2016-12-31 23:59:59.999");
    const protocol::Event::STimetag tag(t);
    EXPECT_EQ(0x03E7, protocol::Event::Bytes::LoadU16(&tag.bytes[8]));
    EXPECT_EQ(t, protocol::Event::toPtime(tag));
    // Sub-millisecond parts are truncated.
    EXPECT_EQ(time_from_string("2016-04-28 12:50:11.123"), protocol::Event::toPtime(protocol::Event::STimetag(kTime)));
}

// The date must be valid, but hours, minutes, seconds and milliseconds are added to it as
// durations and may carry over. In the third row 90 minutes, 61 seconds and 1500 milliseconds add
// up to 01:31:02.500. The second row shows that milliseconds are read as a signed number: FF FF
// takes one millisecond off instead of adding 65535.
TEST(EventTimetag, TimeOfDayIsNotRangeChecked)
{
    struct Case
    {
        protocol::Event::STimetag tag;
        const char* expected;
    } cases[] = {
        {Tag(2016, 2, 28, 24, 0, 0, 0), "2016-02-29 00:00:00"},
        {Tag(2016, 4, 28, 12, 0, 0, -1), "2016-04-28 11:59:59.999"},
        {Tag(2016, 4, 28, 0, 90, 61, 1500), "2016-04-28 01:31:02.500"},
        // At the calendar's ends, as far as it goes.
        {Tag(1400, 1, 1, 0, 0, 0, 0), "1400-01-01 00:00:00"},
        {Tag(9999, 12, 31, 23, 59, 59, 999), "9999-12-31 23:59:59.999"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(time_from_string(c.expected), protocol::Event::toPtime(c.tag)) << c.expected;
}

// The texts are those of the date library, so a caller that logs what() shows exactly these.
// February 29, 2015 passes the 1..31 check and fails only the later one against the month's
// length, hence its different text.
TEST(EventTimetag, InvalidDateRaisesTheDateLibrarysRangeError)
{
    // The row with hour -128 also pins the sign of that field: read as unsigned, 0x80 would be 128
    // hours, which leads forward to a valid day in January 1400 and raises nothing.
    struct Case
    {
        protocol::Event::STimetag tag;
        const char* text;
    } cases[] = {
        {Tag(2016, 13, 1, 0, 0, 0, 0), "Month number is out of range 1..12"},
        {Tag(2016, 0, 1, 0, 0, 0, 0), "Month number is out of range 1..12"},
        {Tag(2016, -1, 1, 0, 0, 0, 0), "Month number is out of range 1..12"},
        {Tag(2016, 1, 0, 0, 0, 0, 0), "Day of month value is out of range 1..31"},
        {Tag(2016, 1, -3, 0, 0, 0, 0), "Day of month value is out of range 1..31"},
        {Tag(2015, 2, 29, 0, 0, 0, 0), "Day of month is not valid for year"},
        {Tag(1399, 12, 31, 0, 0, 0, 0), "Year is out of valid range: 1400..9999"},
        {Tag(0xFFFF, 1, 1, 0, 0, 0, 0), "Year is out of valid range: 1400..9999"},
        // A time of day that rolls out of the calendar holds no date.
        {Tag(1400, 1, 1, 0, 0, 0, -1), "Year is out of valid range: 1400..9999"},
        {Tag(1400, 1, 1, -128, 0, 0, 0), "Year is out of valid range: 1400..9999"},
        {Tag(9999, 12, 31, 24, 0, 0, 0), "Year is out of valid range: 1400..9999"},
        {Tag(9999, 12, 31, 23, 59, 59, 1000), "Year is out of valid range: 1400..9999"},
    };
    for (const Case& c : cases)
    {
        try
        {
            // The result is dropped because only the exception counts. If none comes, the next
            // line records a failure and the loop goes on with the remaining rows.
            protocol::Event::toPtime(c.tag);
            ADD_FAILURE() << "no error for " << c.text;
        }
        catch (const std::out_of_range& e)
        {
            EXPECT_STREQ(c.text, e.what());
        }
    }
}

// Each image byte for byte: class word, fields at their offsets, unused bytes
// zero.
TEST(EventMessageImage, ProtocolToCoreLayouts)
{
    // The constructor alone gives the flag byte 1E, as a row below shows. A qualifier of 3 goes in
    // from bit 5 up, 3 * 32 = 0x60, which makes it 7E.
    protToCore::SEventDigitalOutputCommand qualified(5, 2, true, true);
    qualified.setQualifier(3);
    protToCore::SEventDigitalInput di;
    // Setting every flag first proves that setData replaces the whole flag byte. The result is 36,
    // the value 2 plus 04, 10 and 20 for the first, third and fourth flag; had setData only added
    // bits, FF would remain.
    di.setFlags(0xFF);
    di.setData(0x01020304, 2, true, false, true, true, false);
    protToCore::SEventAnalogInput ai;
    // The flags alternate here and are inverted in aiTag below, giving 55 and 2A. Between them
    // each of the seven bits is seen both set and clear, so two swapped neighbours would be
    // noticed.
    ai.setData(9, 1.5f, true, false, true, false, true, false, true);
    protToCore::SEventCounterInput ci;
    ci.setData(4, -2, true, false, false, false, false, false);
    protToCore::SEventDigitalInputWithTimetag diTag(3, 1, false, true, false, false, true, kTime);
    diTag.setTimeInvalid(1);
    protToCore::SEventAnalogInputWithTimetag aiTag(kTime);
    aiTag.setData(6, -0.5f, false, true, false, true, false, true, false);
    aiTag.setTimeInvalid(1);
    protToCore::SEventCounterInputWithTimetag ciTag(kTime);
    // Flags 28 are 08 from the second argument and 20 from the last; this class does not take its
    // arguments in bit order.
    ciTag.setData(0x100, 1000, false, true, false, false, false, true);

    // Each pair holds the built image, then the expected one. A message with a time tag nests a
    // whole input message, so two class words follow each other, such as 1000 and then 600. In the
    // digital one the time-invalid word stands before the time tag, in the analog and counter ones
    // behind it, which is why the digital image has 32 bytes and the others 36. The time sync's
    // 64-bit count starts at offset 4, directly behind the class word, with no alignment gap.
    const std::pair<std::string, std::string> cases[] = {
        {Hex(protToCore::SEventAcknowledge(7, 3)), "32 00 00 00 07 00 00 00 03 00 00 00"},
        {Hex(protToCore::SEventPortDisconnect(2)), "3D 00 00 00 02 00 00 00"},
        // Microseconds since 1970 as a little-endian i64: 1461847811123456.
        {Hex(protToCore::SEventTimesync(kTime, 0xA1B2C3D4)), "65 00 00 00 00 69 7F F7 8A 31 05 00 D4 C3 B2 A1"},
        {Hex(protToCore::SEventPollInputStatus(1, 0x0102)), "C8 00 00 00 01 00 00 00 02 01 00 00"},
        {Hex(protToCore::SEventPollEvents(3, 32)), "2C 01 00 00 03 00 00 00 20 00 00 00"},
        {Hex(protToCore::SEventDigitalOutputCommand()), "F4 01 00 00 00 00 00 00 08 00 00 00"},
        {Hex(protToCore::SEventDigitalOutputCommand(5, 2, true, true)), "F4 01 00 00 05 00 00 00 1E 00 00 00"},
        {Hex(qualified), "F4 01 00 00 05 00 00 00 7E 00 00 00"},
        {Hex(protToCore::SEventDigitalOutputResponse()), "F5 01 00 00 00 00 00 00 20 00 00 00"},
        {Hex(di), "58 02 00 00 04 03 02 01 36 00 00 00"},
        {Hex(ai), "59 02 00 00 09 00 00 00 00 00 C0 3F 55 00 00 00"},
        {Hex(ci), "5A 02 00 00 04 00 00 00 FE FF FF FF 04 00 00 00"},
        {Hex(diTag), std::string("E8 03 00 00 58 02 00 00 03 00 00 00 49 00 00 00 01 00 00 00 ") + kTagHex
                         + " 00 00"},
        {Hex(aiTag), std::string("E9 03 00 00 59 02 00 00 06 00 00 00 00 00 00 BF 2A 00 00 00 ") + kTagHex
                         + " 00 00 01 00 00 00"},
        {Hex(ciTag), std::string("EA 03 00 00 5A 02 00 00 00 01 00 00 E8 03 00 00 28 00 00 00 ") + kTagHex
                         + " 00 00 00 00 00 00"},
        {Hex(protToCore::SEventProtocolInitialized()), "88 13 00 00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, c.first);
}

TEST(EventMessageImage, CoreToProtocolLayouts)
{
    // setData reports whether it accepted the command or response type, so these calls are
    // asserted; the setData of the inputs further down returns nothing the test looks at.
    coreToProt::SEventDigitalOutputCommand command;
    ASSERT_TRUE(command.setData(7, 1, protocol::Event::COMMAND_INTERNAL_SELECT, true, 0x07));
    coreToProt::SEventDigitalOutputCommand execute;
    ASSERT_TRUE(execute.setData(7, 2, protocol::Event::COMMAND_EXECUTE, false, 0));
    coreToProt::SEventDigitalOutputResponse response;
    ASSERT_TRUE(response.setData(7, 2, protocol::Event::RESPONSE_EXEC_DONE_NACK, false));
    coreToProt::SEventDigitalInput di;
    di.setData(12, 2, false, true, true);
    coreToProt::SEventAnalogInput ai;
    ai.setData(1, 100.0f, false, true, true, false, true);
    coreToProt::SEventCounterInput ci;
    // Unlike the counter of the other direction, this one takes its flags in bit order: true,
    // true, false, true gives 01 + 02 + 08 = 0B.
    ci.setData(2, 7, true, true, false, true);
    coreToProt::SEventDigitalInputWithTimetag diTag;
    // The flags and value belong to the nested input, reached through event(), while the time and
    // its validity are set on the outer message.
    diTag.event().setData(12, 1, true, false, false);
    diTag.setTime(kTime);
    diTag.setTimeInvalid(1);
    coreToProt::SEventCounterInputWithTimetag ciTag;
    ciTag.event().setData(2, 7, false, false, true, false);
    ciTag.setTime(kTime);

    // In this direction the class word carries a 1 in its upper half, so a command is F4 01 01 00
    // here and F4 01 00 00 in the other direction. The digital input with a time tag also differs
    // in layout: its time-invalid word comes behind the tag, as in the analog and counter
    // messages.
    const std::pair<std::string, std::string> cases[] = {
        {Hex(coreToProt::SEventGatewayInitialized()), "32 00 01 00"},
        {Hex(coreToProt::SEventSendTimesync(true)), "65 00 01 00 01 00 00 00"},
        {Hex(coreToProt::SEventRefreshAllValues()), "66 00 01 00"},
        {Hex(command), "F4 01 01 00 07 00 00 00 3D 00 00 00"},
        {Hex(execute), "F4 01 01 00 07 00 00 00 02 00 00 00"},
        {Hex(response), "F5 01 01 00 07 00 00 00 1A 00 00 00"},
        {Hex(di), "E8 03 01 00 0C 00 00 00 1A 00 00 00"},
        {Hex(ai), "E9 03 01 00 01 00 00 00 00 00 C8 42 16 00 00 00"},
        {Hex(ci), "EA 03 01 00 02 00 00 00 07 00 00 00 0B 00 00 00"},
        {Hex(diTag), std::string("4C 04 01 00 E8 03 01 00 0C 00 00 00 05 00 00 00 ") + kTagHex
                         + " 00 00 01 00 00 00"},
        {Hex(ciTag), std::string("4E 04 01 00 EA 03 01 00 02 00 00 00 07 00 00 00 04 00 00 00 ") + kTagHex
                         + " 00 00 00 00 00 00"},
        {Hex(coreToProt::SEventAnalogInputWithTimetag()),
         "4D 04 01 00 E9 03 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
         "00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, c.first);
    // Reading the time back gives whole milliseconds, so the 456 microseconds of kTime are gone.
    EXPECT_EQ(kTime - boost::posix_time::microseconds(456), diTag.getTime());
}

// SB and BL of an input, and a counter's sequence number, take the byte
// behind the flag byte, zero until they came: the flag byte, every offset
// and every size stay as they were, and the receiver reads them back from
// the image.
TEST(EventMessageImage, SubstitutedBlockedAndSequenceTakeTheSpareByte)
{
    coreToProt::SEventDigitalInput di;
    di.setData(12, 2, false, true, true);
    // Substituted is bit 0 of the spare byte and blocked is bit 1: both give 03, blocked alone 02
    // and substituted alone 01, as the images below show.
    di.setSubstitutedBlocked(true, true);
    coreToProt::SEventAnalogInput ai;
    ai.setData(1, 100.0f, false, true, true, false, true);
    ai.setSubstitutedBlocked(false, true);
    coreToProt::SEventCounterInputWithTimetag ciTag;
    // The nested input is packed before its sequence number is set. The sequence byte ends up as
    // 1F, since 0xFF cut to five bits is 31, and the flag byte beside it stays 04.
    ciTag.event().setData(2, 7, false, false, true, false);
    ciTag.event().setSequence(0xFF);  // five bits travel
    ciTag.setTime(kTime);
    protToCore::SEventDigitalInput fromProtocol(3, 1, false, false, false, true, false);
    fromProtocol.setSubstitutedBlocked(true, false);

    EXPECT_EQ(Hex(di), "E8 03 01 00 0C 00 00 00 1A 03 00 00");
    EXPECT_EQ(Hex(ai), "E9 03 01 00 01 00 00 00 00 00 C8 42 16 02 00 00");
    EXPECT_EQ(Hex(ciTag), std::string("4E 04 01 00 EA 03 01 00 02 00 00 00 07 00 00 00 04 1F 00 00 ") + kTagHex +
                              " 00 00 00 00 00 00");
    EXPECT_EQ(Hex(fromProtocol), "58 02 00 00 03 00 00 00 21 01 00 00");

    // The copies start as default messages, so what the getters return can only have come from the
    // image.
    coreToProt::SEventDigitalInput diCopy;
    ASSERT_TRUE(protocol::Event::ReadImage(di.image(), sizeof di, diCopy));
    EXPECT_TRUE(diCopy.isSubstituted() && diCopy.isBlocked() && diCopy.isInvalid() && diCopy.isSingle());
    EXPECT_EQ(diCopy.getValue(), 2);
    coreToProt::SEventAnalogInput aiCopy;
    ASSERT_TRUE(protocol::Event::ReadImage(ai.image(), sizeof ai, aiCopy));
    EXPECT_TRUE(!aiCopy.isSubstituted() && aiCopy.isBlocked());
    coreToProt::SEventCounterInputWithTimetag ciCopy;
    ASSERT_TRUE(protocol::Event::ReadImage(ciTag.image(), sizeof ciTag, ciCopy));
    EXPECT_EQ(ciCopy.event().getSequence(), 31);
    // Overflow lives in the flag byte, so a full sequence number must not disturb it.
    EXPECT_TRUE(ciCopy.event().isOverflow());
    // Packing the flags again clears them: the producer sets them last.
    di.setData(12, 2, false, true, true);
    EXPECT_FALSE(di.isSubstituted() || di.isBlocked());
}

// The counter's setData takes overflow and adjusted first, unlike its bit
// order.
TEST(EventMessageImage, CounterSetDataArgumentOrder)
{
    // The mask each argument position must produce. The first two, overflow and adjusted, give 04
    // and 08, and the next two fall back to 02 and 01.
    const std::uint8_t expected[] = {0x04, 0x08, 0x02, 0x01, 0x10, 0x20};
    for (int i = 0; i < 6; ++i)
    {
        // One argument is true in each round, and the whole flag byte is compared, so a flag that
        // set a second bit as well would fail too.
        bool f[6] = {};
        f[i] = true;
        protToCore::SEventCounterInput ci;
        ci.setData(0, 0, f[0], f[1], f[2], f[3], f[4], f[5]);
        EXPECT_EQ(expected[i], ci.getFlags()) << "argument " << i;
    }
}

TEST(EventMessageClass, CodesNamesAndSizes)
{
    struct Case
    {
        // A reference, so the messages must outlive the table; this is why they are named locals
        // and not temporaries. It also makes the getters run through the base class.
        const protocol::Event::Base& message;
        // Taken with sizeof on the concrete object, because sizeof on the base reference would not
        // give the message's size.
        std::size_t size;
        std::uint32_t code;
        const char* name;
    };
    const protToCore::SEventAcknowledge ack;
    const protToCore::SEventPortDisconnect disconnect;
    const protToCore::SEventTimesync timesync;
    const protToCore::SEventPollInputStatus status;
    const protToCore::SEventPollEvents poll;
    const protToCore::SEventDigitalOutputCommand pCommand;
    const protToCore::SEventDigitalOutputResponse pResponse;
    const protToCore::SEventDigitalInput pDi;
    const protToCore::SEventAnalogInput pAi;
    const protToCore::SEventCounterInput pCi;
    const protToCore::SEventDigitalInputWithTimetag pDiTag;
    const protToCore::SEventAnalogInputWithTimetag pAiTag;
    const protToCore::SEventCounterInputWithTimetag pCiTag;
    const protToCore::SEventProtocolInitialized initialized;
    const coreToProt::SEventGatewayInitialized gateway;
    const coreToProt::SEventSendTimesync sendTimesync(true);
    const coreToProt::SEventRefreshAllValues refresh;
    const coreToProt::SEventDigitalOutputCommand cCommand;
    const coreToProt::SEventDigitalOutputResponse cResponse;
    const coreToProt::SEventDigitalInput cDi;
    const coreToProt::SEventAnalogInput cAi;
    const coreToProt::SEventCounterInput cCi;
    const coreToProt::SEventDigitalInputWithTimetag cDiTag;
    const coreToProt::SEventAnalogInputWithTimetag cAiTag;
    const coreToProt::SEventCounterInputWithTimetag cCiTag;
    // The order matters: the loop treats the first 14 rows as messages to the core and those from
    // index 14 on as messages to the protocol. A new row to the core must go before the gateway
    // row, and the 14 must grow with it.
    const Case cases[] = {
        {ack, sizeof ack, 50, "Acknowledge"},
        {disconnect, sizeof disconnect, 61, "Disconnect Port"},
        {timesync, sizeof timesync, 101, "Timesync"},
        {status, sizeof status, 200, "Poll Input Status"},
        {poll, sizeof poll, 300, "Poll Events"},
        {pCommand, sizeof pCommand, 500, "Digital Output Command"},
        {pResponse, sizeof pResponse, 501, "Digital Output Response"},
        {pDi, sizeof pDi, 600, "Digital Input"},
        {pAi, sizeof pAi, 601, "Analog Input"},
        {pCi, sizeof pCi, 602, "Counter Input"},
        {pDiTag, sizeof pDiTag, 1000, "Digital Input With Timetag"},
        {pAiTag, sizeof pAiTag, 1001, "Analog Input With Timetag"},
        {pCiTag, sizeof pCiTag, 1002, "Counter Input With Timetag"},
        {initialized, sizeof initialized, 5000, "Protocol Initialized"},
        {gateway, sizeof gateway, 50, "Gateway Initialized"},
        {sendTimesync, sizeof sendTimesync, 101, "Send Tymesync"},
        {refresh, sizeof refresh, 102, "Refresh All Values"},
        {cCommand, sizeof cCommand, 500, "Digital Output Command"},
        {cResponse, sizeof cResponse, 501, "Digital Output Response"},
        {cDi, sizeof cDi, 1000, "Digital Input Event"},
        {cAi, sizeof cAi, 1001, "Analog Input Event"},
        {cCi, sizeof cCi, 1002, "Counter Input Event"},
        {cDiTag, sizeof cDiTag, 1100, "Digital Input Event With Timetag"},
        {cAiTag, sizeof cAiTag, 1101, "Analog Input Event With Timetag"},
        {cCiTag, sizeof cCiTag, 1102, "Counter Input Event With Timetag"},
    };
    // The direction has to be known to look up a size, since the same code means different
    // messages on each side: 50 is an acknowledge one way and a gateway start the other, and 1000
    // is 32 bytes one way and 12 the other.
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    {
        const Case& c = cases[i];
        EXPECT_EQ(c.code, c.message.getEventCode()) << c.name;
        EXPECT_STREQ(c.name, c.message.getEventName()) << c.code;
        // The core passes the size of the class with every message.
        const bool coreToProtocol = i >= 14;
        EXPECT_EQ(c.size, coreToProtocol ? coreToProt::ImageSize(c.code) : protToCore::ImageSize(c.code)) << c.name;
    }
}

// A length is valid only if it equals the size of the class for that code and direction, with one
// exception among these rows: PROTOCOL_INITIALIZED is accepted with 0, 4 and 500 bytes. Codes
// unknown on a side are refused whatever the length: 102 exists only towards the protocol, and 603
// on neither side.
TEST(EventMessageClass, LengthsThatTravelWithACode)
{
    struct Case
    {
        bool toCore;
        std::uint32_t code;
        std::uint32_t length;
        bool valid;
    } cases[] = {
        {true, protToCore::DIGITAL_INPUT, 12, true},
        {true, protToCore::DIGITAL_INPUT, 16, false},
        {true, protToCore::DIGITAL_INPUT_WITH_TIMETAG, 32, true},
        {true, protToCore::ANALOG_INPUT_WITH_TIMETAG, 32, false},
        {true, protToCore::CLEAR_COM_BUFFERS, 4, true},
        {true, protToCore::TIMESYNC, 16, true},
        {true, protToCore::PROTOCOL_INITIALIZED, 4, true},
        {true, protToCore::PROTOCOL_INITIALIZED, 0, true},
        {true, protToCore::PROTOCOL_INITIALIZED, 500, true},
        {true, protToCore::NO_EVENT, 0, false},
        {true, 102, 4, false},
        {false, coreToProt::DIGITAL_INPUT_STATUS, 12, true},
        {false, coreToProt::COUNTER_INPUT_STATUS, 16, true},
        {false, coreToProt::DIGITAL_INPUT_WITH_TIMETAG, 36, false},
        {false, 600 + 3, 16, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.valid, c.toCore ? protToCore::IsValidLength(c.code, c.length)
                                    : coreToProt::IsValidLength(c.code, c.length))
            << c.code << " length " << c.length;
}

TEST(EventMessageClass, ResponseTypesAndFlags)
{
    // type, bits 2-4 (select, negative, execution done)
    const std::pair<std::int32_t, std::uint8_t> table[] = {
        {0, 0x04}, {1, 0x0C}, {2, 0x00}, {3, 0x08}, {4, 0x10}, {5, 0x18},
    };
    for (const auto& row : table)
    {
        // The expected byte is the state 1, the activation bit 0x20 and the type's own bits. Type
        // 5, for example, gives 0x21 | 0x18 = 0x39.
        coreToProt::SEventDigitalOutputResponse out;
        ASSERT_TRUE(out.setData(3, 1, row.first, true));
        EXPECT_EQ(0x21 | row.second, out.getFlags()) << row.first;
        // The receiving side reads the type back from the bits, whatever the
        // state and activation.
        protToCore::SEventDigitalOutputResponse in;
        // A different state than on the sending side, and no activation, to show that the type
        // depends on bits 2 to 4 alone and that the state is read from the two lowest bits.
        in.setFlags(static_cast<std::uint8_t>(row.second | 0x02));
        in.setActivation(false);
        EXPECT_EQ(row.first, in.getResponseType());
        EXPECT_EQ(2, in.getState());
    }
    // Select wins over execution done.
    EXPECT_EQ(1, protocol::Event::ResponseTypeFromFlags(0x1C));

    // A type outside the known ones, 0 to 5 for a response, makes setData return false and change
    // nothing. Comparing the images before and after also catches a setter that stored the index
    // or state before refusing the type.
    coreToProt::SEventDigitalOutputResponse response;
    coreToProt::SEventDigitalOutputCommand command;
    const std::string before = Hex(response) + Hex(command);
    EXPECT_FALSE(response.setData(3, 1, 6, true));
    EXPECT_FALSE(response.setData(3, 1, -1, true));
    EXPECT_FALSE(command.setData(3, 1, 7, true, 0));
    EXPECT_EQ(before, Hex(response) + Hex(command));
}

// ReadImage takes the length as received and wants it to equal the class's size. The buffer is
// larger than the message, so the refusals of 31 and 36 come from the length given and not from a
// lack of bytes; 36 would fit the analog and counter messages with a time tag.
TEST(EventMessageClass, ReceiverReadsAnImageOfItsExactLength)
{
    protToCore::SEventDigitalInputWithTimetag sent(77, 2, true, false, true, true, true, kTime);
    // A value other than 0 or 1 still reads back as true from isTimeInvalid.
    sent.setTimeInvalid(5);
    std::uint8_t buffer[500] = {};
    std::memcpy(buffer, sent.image(), sizeof sent);

    protToCore::SEventDigitalInputWithTimetag received;
    EXPECT_FALSE(protocol::Event::ReadImage(buffer, 31, received));
    EXPECT_FALSE(protocol::Event::ReadImage(buffer, 36, received));
    ASSERT_TRUE(protocol::Event::ReadImage(buffer, 32, received));
    EXPECT_EQ(77u, received.event().getIndex());
    EXPECT_EQ(2, received.event().getValue());
    EXPECT_TRUE(received.event().isNotTopical());
    EXPECT_FALSE(received.event().isInvalid());
    EXPECT_TRUE(received.event().isSingle());
    EXPECT_TRUE(received.event().isSpontaneous());
    EXPECT_TRUE(received.event().isInterrogated());
    EXPECT_TRUE(received.isTimeInvalid());
    EXPECT_EQ(time_from_string("2016-04-28 12:50:11.123"), received.getTime());

    const protToCore::SEventTimesync timesync(kTime, 22);
    protToCore::SEventTimesync copy;
    // A time sync made without a time holds not-a-date-time until an image is read into it.
    EXPECT_TRUE(copy.getTime().is_not_a_date_time());
    ASSERT_TRUE(protocol::Event::ReadImage(timesync.image(), sizeof timesync, copy));
    // Equal to the microsecond, unlike the time tag above, which came back cut to 123
    // milliseconds.
    EXPECT_EQ(kTime, copy.getTime());
    EXPECT_EQ(22u, copy.getExtra());
}

// The time of a time sync travels as an explicit 64-bit count, not as the
// bytes of a time object: special values have codes of their own, and a
// code the date library cannot hold reads as not-a-date-time.
TEST(EventMessageImage, TimesyncTimeCodes)
{
    using protToCore::SEventTimesync;
    // The ends of the date library's calendar in microseconds from 1970. Times before 1970 are
    // plain negative counts, so -1 is a valid time and cannot serve as an error mark.
    const std::int64_t first = -17987443200000000LL;  // 1400-01-01 00:00:00
    const std::int64_t last = 253402300799999999LL;   // 9999-12-31 23:59:59.999999
    struct Case
    {
        const char* name;
        ptime time;
        std::int64_t code;
    } cases[] = {
        {"epoch", time_from_string("1970-01-01 00:00:00"), 0},
        {"before the epoch", time_from_string("1969-12-31 23:59:59.999999"), -1},
        {"example", kTime, 1461847811123456LL},
        {"first", time_from_string("1400-01-01 00:00:00"), first},
        {"last", time_from_string("9999-12-31 23:59:59.999999"), last},
        {"not-a-date-time", ptime(), SEventTimesync::NotADateTimeCode},
        {"+infinity", ptime(boost::posix_time::pos_infin), SEventTimesync::PosInfinityCode},
        {"-infinity", ptime(boost::posix_time::neg_infin), SEventTimesync::NegInfinityCode},
    };
    for (const Case& c : cases)
    {
        SEventTimesync message(c.time, 0);
        EXPECT_EQ(c.code, message.getTimeCode()) << c.name;
        // The not-a-date-time row can use the same comparison, because the date library treats two
        // such values as equal.
        EXPECT_EQ(c.time, message.getTime()) << c.name;
    }
    // One microsecond past each end of the calendar, and two values close to the limits of the
    // 64-bit range. They must give not-a-date-time instead of an exception or a wrapped date.
    for (std::int64_t outside : {first - 1, last + 1, std::int64_t(INT64_MAX - 2), std::int64_t(INT64_MIN + 1)})
        EXPECT_TRUE(SEventTimesync::TimeOfCode(outside).is_not_a_date_time()) << outside;

    // A peer's image with a code far out of range.
    std::uint8_t image[16] = {0x65, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80 | 0x10, 0, 0, 0, 0};
    // The highest byte of the count is 0x90, which sets the sign bit and makes it a huge negative
    // number, far before the year 1400. ReadImage still accepts the image because its length is
    // right; the time is judged only when getTime converts it.
    SEventTimesync received;
    ASSERT_TRUE(protocol::Event::ReadImage(image, sizeof image, received));
    EXPECT_TRUE(received.getTime().is_not_a_date_time());
}

} // namespace
