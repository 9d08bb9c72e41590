// CRC-8, the line framing and the packet operations of the time module link.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ModuleTestBytes.h"
#include "coprocessor/module/Crc8.h"
#include "coprocessor/module/Packet.h"
#include "coprocessor/module/Qv7Module.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace packet_test {

namespace {

using namespace kavex::test::module;
using protocol::Qv7::Crc8;
using Packet = protocol::Qv7::Packet<uint8_t, 0>;

uint8_t Crc(const ByteVector& bytes) { return Crc8(bytes.data(), static_cast<uint32_t>(bytes.size())); }
uint8_t Crc(const std::string& text) { return Crc(ByteVector(text.begin(), text.end())); }

// Collects the line bytes a packet writes; reads no payloads.
class LineSink : public protocol::Qv7::Qv7Module<uint8_t> {
public:
    void WriteByte(uint8_t byte) override { line.push_back(byte); }
    unsigned Payload(uint8_t code) override
    {
        codes.push_back(code);
        return 1;
    }
    void RequestIdentification(bool) override {}
    void MarkNack() override {}
    PacketType* OutgoingPacket(uint32_t) override { return nullptr; }
    PacketType& IncomingPacket() override { throw std::logic_error("not used"); }
    log4cxx::LoggerPtr& GetLogger() override { return logger; }
    const log4cxx::LoggerPtr& GetLogger() const override { return logger; }
    void Idle() override {}
    void ProcessSendExtra() override {}

    ByteVector line;
    ByteVector codes;
    log4cxx::LoggerPtr logger;
};

// A master packet holding the given payload bytes after its header 0x08.
ByteVector SentLine(const ByteVector& payload, uint32_t capacity = 30)
{
    LineSink sink;
    Packet packet(&sink, capacity);
    packet.Reset(true);
    packet.SetFromMaster(true);
    for (uint8_t byte : payload)
        packet.Push(byte);
    packet.Send();
    return sink.line;
}

TEST(ModuleCrc8, CheckValuesOfTheLink)
{
    EXPECT_EQ(0x2A, Crc("123456789"));
    EXPECT_EQ(0xE8, Crc("abc"));
    EXPECT_EQ(0x45, Crc(Hex("08 11")));
    EXPECT_EQ(0x7F, Crc(Hex("08 99")));
    EXPECT_EQ(0xF6, Crc(Hex("00 AA")));
    EXPECT_EQ(0xD5, Crc(Hex("08 AA")));
    EXPECT_EQ(0x00, Crc(ByteVector{}));
}

TEST(ModuleCrc8, RandomPacketsMatchTheBitwiseCrcOfThePolynomial)
{
    std::mt19937 random(8107);
    for (int i = 0; i < 20; ++i) {
        ByteVector packet(1 + random() % 60);
        for (uint8_t& byte : packet)
            byte = static_cast<uint8_t>(random());
        EXPECT_EQ(ReferenceCrc8(packet), Crc(packet)) << ToHex(packet);
    }
}

TEST(ModuleFraming, SentPacketsOnTheLine)
{
    EXPECT_EQ(Hex("C0 08 11 45 C0"), SentLine(Hex("11")));
    EXPECT_EQ(Hex("C0 08 99 7F C0"), SentLine(Hex("99")));
    // END and ESC inside the packet are escaped; the frame's own ENDs never.
    EXPECT_EQ(Frame(WithCrc(Hex("08 12 00 02 C0 DB"))), SentLine(Hex("12 00 02 C0 DB")));
    EXPECT_EQ(ToHex(Frame(WithCrc(Hex("08 12 00 02 C0 DB")))).substr(0, 24), "C0 08 12 00 02 DB DC DB ");
}

TEST(ModuleFraming, CrcByteThatIsEndOrEscGoesOutEscaped)
{
    for (uint8_t special : {uint8_t{0xC0}, uint8_t{0xDB}}) {
        int payload = 0;
        while (payload < 256 && ReferenceCrc8({0x08, static_cast<uint8_t>(payload)}) != special)
            ++payload;
        ASSERT_LT(payload, 256);
        const ByteVector line = SentLine({static_cast<uint8_t>(payload)});
        const ByteVector tail(line.end() - 3, line.end());
        EXPECT_EQ((ByteVector{0xDB, static_cast<uint8_t>(special == 0xC0 ? 0xDC : 0xDD), 0xC0}), tail)
            << ToHex(line);
    }
}

// Feeds line bytes; answers the packet bytes and the result of each byte.
struct Decoded {
    ByteVector packet;
    std::vector<int> results;
};
Decoded Receive(const ByteVector& line, uint32_t capacity = 512)
{
    LineSink sink;
    Packet packet(&sink, capacity);
    Decoded decoded;
    for (uint8_t byte : line)
        decoded.results.push_back(packet.ReceiveByte(byte));
    const auto& buffer = packet.GetBuffer();
    decoded.packet.assign(buffer.GetData(), buffer.GetData() + buffer.GetLength());
    return decoded;
}

TEST(ModuleFraming, DecodingWithEscapes)
{
    struct Case {
        const char* line;
        const char* packet;
        std::vector<int> results;
    };
    const Case cases[] = {
        // Leading and repeated ENDs on an empty packet are ignored.
        {"C0 C0 00 AA F6 C0", "00 AA F6", {-3, -3, -1, -1, -1, 0}},
        {"C0 08 DB DC 01 C0", "08 C0 01", {-3, -1, -2, -1, -1, 0}},
        {"C0 08 DB DD 01 C0", "08 DB 01", {-3, -1, -2, -1, -1, 0}},
        // ESC followed by any other byte gives that byte.
        {"C0 08 DB 41 C0", "08 41", {-3, -1, -2, -1, 0}},
        // An escaped END is data, not the end of the frame.
        {"08 DB C0 C0", "08 C0", {-1, -2, -1, 0}},
    };
    for (const Case& c : cases) {
        const Decoded decoded = Receive(Hex(c.line));
        EXPECT_EQ(Hex(c.packet), decoded.packet) << c.line;
        EXPECT_EQ(c.results, decoded.results) << c.line;
    }
}

TEST(ModuleFraming, FullPacketLosesBytesAndSaysSo)
{
    const Decoded decoded = Receive(Hex("C0 01 02 03 04 05 C0"), 3);
    EXPECT_EQ(Hex("01 02 03"), decoded.packet);
    EXPECT_EQ((std::vector<int>{-3, -1, -1, -1, 1, 1, 0}), decoded.results);
}

TEST(ModulePacket, CheckCrcAndHeaderBit)
{
    LineSink sink;
    Packet packet(&sink, 64);
    EXPECT_EQ(-3, packet.CheckCrc());
    EXPECT_FALSE(packet.IsFromMaster());
    for (uint8_t byte : Hex("08 AA D5"))
        packet.ReceiveByte(byte);
    EXPECT_EQ(0, packet.CheckCrc());
    EXPECT_TRUE(packet.IsFromMaster());
    packet.Reset(false);
    for (uint8_t byte : Hex("00 AA D5"))
        packet.ReceiveByte(byte);
    EXPECT_EQ(-1, packet.CheckCrc());
    EXPECT_FALSE(packet.IsFromMaster());
}

TEST(ModulePacket, PayloadsAreReadInOrderAndTheCrcIsNotOne)
{
    LineSink sink;
    Packet packet(&sink, 64);
    for (uint8_t byte : WithCrc(Hex("00 AA 55 A0")))
        packet.ReceiveByte(byte);
    packet.ProcessPayloads();
    EXPECT_EQ(Hex("AA 55 A0"), sink.codes);

    // Header and CRC only: nothing to read.
    sink.codes.clear();
    packet.Reset(false);
    for (uint8_t byte : WithCrc(Hex("00")))
        packet.ReceiveByte(byte);
    packet.ProcessPayloads();
    EXPECT_TRUE(sink.codes.empty());
}

TEST(ModulePacket, RoomPushValueAndFinalize)
{
    LineSink sink;
    Packet packet(&sink, 30);
    packet.Reset(true);
    EXPECT_EQ(28u, packet.Room());
    EXPECT_EQ(0, packet.PushValue(4, 115200));
    EXPECT_EQ(24u, packet.Room());
    const auto& buffer = packet.GetBuffer();
    EXPECT_EQ(Hex("00 00 C2 01 00"), ByteVector(buffer.GetData(), buffer.GetData() + buffer.GetLength()));
    // A value that does not fit stops at the first byte that does not.
    for (int i = 0; i < 22; ++i)
        packet.Push(0x11);
    EXPECT_EQ(2u, packet.Room());
    EXPECT_EQ(-1, packet.PushValue(4, 0x04030201));
    EXPECT_EQ(30u, buffer.GetLength());
    EXPECT_EQ(0u, packet.Room());
    // No room left for the CRC.
    EXPECT_EQ(-1, packet.Finalize());
    EXPECT_EQ(30u, buffer.GetLength());

    packet.Reset(true);
    packet.Push(0x11);
    EXPECT_EQ(0, packet.Finalize());
    EXPECT_EQ(-1, packet.Finalize());
    EXPECT_EQ(3u, buffer.GetLength());
    EXPECT_TRUE(packet.IsFinalised());
}

} // namespace

} // namespace packet_test
