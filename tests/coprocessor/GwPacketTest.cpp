/*
 * Pins the byte layout of the co-processor link's frames and how a frame is found in a noisy byte
 * stream. Requests are built by the GwPacket constructors, completed with direction and toggle
 * bits and compared as hex text; received bytes go the other way, through decoding. The collector
 * tests push bytes into a ring, from which Extract gathers a frame, keeping a partial one between
 * calls.
 */
#include <gtest/gtest.h>

#include "coprocessor/CoprocessorTestSupport.h"
#include "coprocessor/GwFrameCollector.h"
#include "coprocessor/GwPacket.h"
#include "port/serial/SerialPortConfTemplate.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace gw_packet_test {

using kavex::test::Hex;
using kavex::test::ToHex;

namespace {

// As the link queues it: direction bit 1 and the given toggle bit.
std::string Frame(GwPacket packet, uint8_t toggle)
{
    // Both bits sit in the third byte, 08 for direction and 01 for toggle. They must be set before
    // ToBytes because the closing sum covers them: a poll ends in 48 F3 with toggle 0 and in 49 F4
    // with toggle 1.
    packet.SetDirectionBit(1);
    packet.SetToggleBit(toggle);
    return ToHex(packet.ToBytes());
}

// A frame is AB, an address byte, a control byte and a sum; requests with data put a length and
// the data before the sum. The sum is the low byte of the total before it: AB + 00 + 48 = F3.
TEST(GwPacket, FixedKindsByteForByte)
{
    struct Case {
        GwPacket::PacketType kind;
        uint8_t toggle;
        const char* frame;
    } cases[] = {
        {GwPacket::PACKET_POLL, 0, "AB 00 48 F3"},
        {GwPacket::PACKET_POLL, 1, "AB 00 49 F4"},
        {GwPacket::PACKET_RESET_LINK, 0, "AB 00 58 03"},
        {GwPacket::PACKET_POLL_TIME, 0, "AB 00 08 01 01 B5"},
        {GwPacket::PACKET_POLL_TIME_INV, 1, "AB 00 09 01 05 BA"},
        {GwPacket::PACKET_POLL_DI, 0, "AB 80 08 01 0A 3E"},
        {GwPacket::PACKET_INDICATOR_PANEL, 0, "AB 70 08 02 00 00 25"},
        {GwPacket::PACKET_ANNOUNCIATOR, 0, "AB 70 08 02 00 01 26"},
        {GwPacket::PACKET_POLL_CLEAR_SETUP, 0, "AB 00 08 01 03 B7"},
        {GwPacket::PACKET_RESET_DSP, 0, "AB 00 08 01 04 B8"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Frame(GwPacket(c.kind), c.toggle), c.frame) << GwPacket::KindName(c.kind);
}

TEST(GwPacket, KindNamesAndTheKindOfAWrittenRequest)
{
    EXPECT_STREQ(GwPacket::KindName(GwPacket::PACKET_POLL_TIME_INV), "poll time w/ inv");
    EXPECT_STREQ(GwPacket::KindName(GwPacket::PACKET_RESET_DSP), "reset DSP");
    EXPECT_STREQ(GwPacket::KindName(static_cast<GwPacket::PacketType>(31)), "unknown");
    // GetKind does not simply return the constructor's kind: the inverted time poll keeps its own,
    // while the plain time poll and the link reset both read back as a poll.
    EXPECT_EQ(GwPacket(GwPacket::PACKET_POLL_TIME_INV).GetKind(), GwPacket::PACKET_POLL_TIME_INV);
    EXPECT_EQ(GwPacket(GwPacket::PACKET_POLL_TIME).GetKind(), GwPacket::PACKET_POLL);
    EXPECT_EQ(GwPacket(GwPacket::PACKET_RESET_LINK).GetKind(), GwPacket::PACKET_POLL);
    // The send-time kind has its own builder; the kind builder leaves it empty.
    EXPECT_EQ(Frame(GwPacket(GwPacket::PACKET_SEND_TIME), 0), "AB 00 08 00 B3");
}

TEST(GwPacket, TimeRequest)
{
    // Milliseconds of the minute go low byte first: 42000 is A410, sent as 10 A4. Minute, hour,
    // day, month and two-digit year follow as 05 08 0F 03 17.
    const auto t = boost::posix_time::time_from_string("2023-03-15 08:05:42.000");
    EXPECT_EQ(Frame(GwPacket(t), 0), "AB 00 08 08 00 10 A4 05 08 0F 03 17 A5");
    // Milliseconds within the minute carry the fraction of the second.
    const auto u = boost::posix_time::time_from_string("2099-12-31 23:59:59.999");
    EXPECT_EQ(ToHex(GwPacket(u).Data()), "00 5F EA 3B 17 1F 0C 63");
}

TEST(GwPacket, OutputAndLedCommands)
{
    // Address 8 and sub-address 2 share one byte, 82. The total is 158 hex, so the carry is
    // dropped and 58 is sent.
    EXPECT_EQ(Frame(GwPacket(8, 10, 1, 2), 1), "AB 82 09 03 14 0A 01 58");
    EXPECT_EQ(ToHex(GwPacket(7, 3, 2, 1).Data()), "01 03 02");
}

TEST(GwPacket, SerialPortSetup)
{
    using Conf = libcpp::Configuration::SerialPortConf;
    // The first byte carries the port: 0, 2 and 3 give 10, 12 and 13, but 17 gives 11 and not 21.
    // A rate of 57600 yields the same bytes as 9600.
    struct Case {
        Conf conf;
        uint32_t port;
        const char* data;
    } cases[] = {
        {Conf(0, 9600, 8, 0, 1, 0, false), 2, "12 02 06 00"},
        {Conf(0, 57600, 8, 0, 1, 0, false), 2, "12 02 06 00"},
        {Conf(0, 300, 7, 1, 2, 1, true), 0, "10 02 71 05"},
        {Conf(0, 38400, 8, 2, 1, 2, false), 3, "13 02 88 01"},
        {Conf(0, 19200, 8, 3, 1, 3, false), 17, "11 02 07 00"},
    };
    for (const auto& c : cases) {
        GwPacket p(c.conf, c.port);
        EXPECT_EQ(p.GetAddress(), 1);
        EXPECT_EQ(ToHex(p.Data()), c.data) << c.conf.GetBaudRate();
    }
}

TEST(GwPacket, ModuleConfigurationRequests)
{
    DiConf di;
    di.mModule = 1;
    di.mChannel = 17;
    // The upper bits do not reach the frame: FB is sent as 03.
    di.mFlags = 0xFB;
    di.mFilter1 = 0x11;
    di.mFilter2 = 0x2233;
    // Filter 5 is sent between filters 2 and 3, and the two-byte filters go low byte first, so
    // 2233 becomes 33 22.
    di.mFilter5 = 0x55;
    di.mFilter3 = 0x4433;
    di.mFilter4 = 0x0102;
    EXPECT_EQ(Frame(GwPacket(di), 0).substr(0, 8), "AB 81 08");
    EXPECT_EQ(ToHex(GwPacket(di).Data()), "00 11 03 11 33 22 55 33 44 02 01");

    DoConf d;
    d.mModule = 0;
    d.mChannel = 10;
    d.mFlags = 0x03;
    d.mPulseLength = 1500;
    EXPECT_EQ(ToHex(GwPacket(d).Data()), "01 0A 01 DC 05");
    EXPECT_EQ(GwPacket(d).GetAddress(), 8);

    AiConf a;
    // Only the low byte of the channel is sent: 105 hex becomes 05.
    a.mChannel = 0x105;
    a.mScaleMode = 2;
    a.mFilterValue = 3000;
    EXPECT_EQ(ToHex(GwPacket(a).Data()), "01 05 02 B8 0B");
    EXPECT_EQ(GwPacket(a).GetAddress(), 6);
}

TEST(GwPacket, PortDataAndEmptyDataRequests)
{
    GwPacket p(1, GwPacket::FCODE_DATA);
    p.Data() = Hex("01 03 41 42 43");
    EXPECT_EQ(Frame(p, 1), "AB 10 09 05 01 03 41 42 43 93");
    GwPacket empty(0, GwPacket::FCODE_DATA);
    // A data request keeps its length byte even when empty, which makes it five bytes long where a
    // poll has four.
    EXPECT_EQ(Frame(empty, 0), "AB 00 08 00 B3");
}

TEST(GwPacket, Decoding)
{
    GwPacket ack(Hex("AB 00 80 2B"));
    EXPECT_EQ(ack.GetDecodeResult(), 1);
    EXPECT_EQ(ack.GetFunction(), GwPacket::FCODE_ACK);
    EXPECT_EQ(ack.GetLength(), 0);
    EXPECT_TRUE(ack.Data().empty());

    GwPacket data(Hex("AB 00 00 02 12 34 F3"));
    EXPECT_EQ(data.GetDecodeResult(), 1);
    EXPECT_EQ(data.GetAddress(), 0);
    EXPECT_EQ(data.GetFunction(), 0);
    EXPECT_EQ(data.GetDirectionBit(), 0);
    EXPECT_EQ(data.GetLength(), 2);
    EXPECT_EQ(ToHex(data.Data()), "12 34");

    GwPacket echo(Hex("AB 82 09 03 14 0A 01 58"));
    EXPECT_EQ(echo.GetSubAddress(), 2);
    EXPECT_EQ(echo.GetDirectionBit(), 1);
    EXPECT_EQ(echo.GetToggleBit(), 1);

    // A wrong sum, or fewer bytes than a header, decodes nothing.
    for (const char* bad : {"AB 00 80 2C", "AB 00", "", "AB 00 00 F3"}) {
        // In the last case function 0 calls for a length, so F3 stands in the length's place and
        // the data it announces is absent.
        GwPacket p(Hex(bad));
        EXPECT_EQ(p.GetDecodeResult(), -1) << bad;
        EXPECT_TRUE(p.Data().empty());
    }
    // Round trip of a built frame.
    GwPacket built(8, 10, 1, 2);
    built.SetToggleBit(1);
    const GwPacket back(built.ToBytes());
    EXPECT_EQ(back.GetSubAddress(), 2);
    EXPECT_EQ(back.Data(), built.Data());
}

TEST(GwPacket, Sum)
{
    EXPECT_EQ(GwPacket::Sum(Hex("AB 00 48 F3"), 1), 0xF3);
    EXPECT_EQ(GwPacket::Sum(Hex("FF FF 02"), 0), 0x00);
    // Leaving out more bytes than there are gives 0.
    EXPECT_EQ(GwPacket::Sum(Hex("01"), 3), 0);
}

// --- finding frames in the received bytes

class Collector : public ::testing::Test {
protected:
    void Feed(const std::string& hex)
    {
        for (uint8_t b : Hex(hex))
            ring.Push(b);
    }
    GwRing ring{4095};
    GwFrameCollector collector;
};

TEST_F(Collector, AnswerSplitOverSeveralCalls)
{
    Feed("AB 00");
    EXPECT_EQ(collector.Extract(ring), -1);
    Feed("00");
    EXPECT_EQ(collector.Extract(ring), -1);
    // The partial frame waits in the collector, not in the ring, so the next Extract continues
    // from these three bytes.
    EXPECT_EQ(collector.Size(), 3u);
    Feed("02 12 34 F3");
    EXPECT_EQ(collector.Extract(ring), 1);
    EXPECT_EQ(ToHex(collector.Frame()), "AB 00 00 02 12 34 F3");
}

TEST_F(Collector, StrayBytesBeforeAnAnswerAreSkipped)
{
    Feed("00 17 AB 00 80 2B");
    EXPECT_EQ(collector.Extract(ring), 1);
    EXPECT_EQ(ToHex(collector.Frame()), "AB 00 80 2B");
}

TEST_F(Collector, AFrameWithAWrongSumCostsOneByteAtATime)
{
    Feed("AB 00 80 2C AB 00 80 2B");
    EXPECT_EQ(collector.Extract(ring), 1);
    EXPECT_EQ(ToHex(collector.Frame()), "AB 00 80 2B");
}

TEST_F(Collector, ACorrectFrameInsideTheTailOfANoisyHeaderIsFound)
{
    // The noise announces 10 bytes of data, so the real answer is gathered
    // into the noise's frame; after resynchronisation it lies at the front
    // with two bytes of the next noise behind it.
    Feed("AB 00 00 05 AB 00 80 2B 77 66");
    // Length 05 makes a frame of 4 + 5 + 1 = 10 bytes. The first nine sum to 7D, not 66, so the
    // search moves on to the inner AB.
    EXPECT_EQ(collector.Extract(ring), 1);
    EXPECT_EQ(ToHex(collector.Frame()), "AB 00 80 2B");
}

TEST_F(Collector, NoiseOnlyNeverCompletesAndIsBoundedByTheInput)
{
    for (int i = 0; i < 1000; ++i)
        Feed("AB 00 00 FF 13");
    EXPECT_EQ(collector.Extract(ring), -1);
    EXPECT_TRUE(ring.IsEmpty());
    // The longest frame has 4 header bytes, 255 data bytes and a sum: 260.
    EXPECT_LE(collector.Size(), 260u);
}

TEST(GetData, RaisesWhenTheRingRunsEmptyAndKeepsWhatMoved)
{
    GwRing ring(16);
    ring.Push(1);
    ring.Push(2);
    std::deque<uint8_t> out;
    try {
        GetData(3, ring, out);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "GetData() rSource.IsEmpty()");
    }
    // The two available bytes were moved before the error, so a caller that catches it finds them
    // in out.
    EXPECT_EQ(out.size(), 2u);
}

} // namespace

} // namespace gw_packet_test
