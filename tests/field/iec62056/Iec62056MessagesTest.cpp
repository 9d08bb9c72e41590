// The four readout messages in bytes: what is written, and how a receiver
// checks and reads what arrived, including messages that are incomplete,
// malformed or too long.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../fuzz/MemoryPort.h"
#include "field/iec62056/Iec62056Messages.h"

namespace {

using namespace Gateway::Protocol::Iec62056::Message;

// A receive buffer holding the bytes.
std::unique_ptr<Gateway::Port::Buffer> In(const std::string& bytes)
{
    auto buffer = kavex::fuzz::MemoryRing();
    for (char c : bytes)
        buffer->Push(static_cast<uint8_t>(c));
    return buffer;
}

std::string Written(const MsgBase& message)
{
    auto out = kavex::fuzz::MemoryRing();
    message.Serialize(*out);
    std::string bytes;
    while (!out->IsEmpty())
        bytes.push_back(static_cast<char>(out->Pop()));
    return bytes;
}

enum Outcome { Complete, Partial, Malformed, BadChecksum };

// The outcome of a message kind's check, on the buffer and on the same bytes
// in one block (both must agree).
template <class Message>
Outcome Judge(const std::string& bytes)
{
    auto judge = [&](auto check) {
        try {
            check();
            return Complete;
        } catch (const Incomplete&) {
            return Partial;
        } catch (const Error& error) {
            return std::string(error.what()) == "checksum" ? BadChecksum : Malformed;
        }
    };
    const Outcome onBuffer = judge([&] { Message::Check(*In(bytes)); });
    const Bytes block{reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size())};
    const Outcome onBytes = judge([&] { Message::Check(block); });
    EXPECT_EQ(onBuffer, onBytes) << bytes;
    return onBuffer;
}

// The BCC of a data message as IEC 62056-21 defines it, computed here: the
// XOR of every byte after STX up to and including ETX.
std::string WithBcc(const std::string& afterStx)
{
    unsigned char bcc = 0;
    for (char c : afterStx)
        bcc = static_cast<unsigned char>(bcc ^ static_cast<unsigned char>(c));
    return "\x02" + afterStx + std::string(1, static_cast<char>(bcc));
}

TEST(Iec62056Request, BytesAndAddress)
{
    EXPECT_EQ("/?12345678!\r\n", Written(Request("12345678")));
    EXPECT_EQ("/?!\r\n", Written(Request("")));
    Request read("x");
    read.Deserialize(*In("/?!\r\n"));
    EXPECT_EQ("", read.Address());
    read.Deserialize(*In("/?12345678!\r\n"));
    EXPECT_EQ("12345678", read.Address());
    EXPECT_EQ(Complete, Judge<Request>("/?!\r\n"));
    EXPECT_EQ(Partial, Judge<Request>("/?12"));
    EXPECT_EQ(Malformed, Judge<Request>("?12!\r\n"));
}

TEST(Iec62056Identification, ChecksAndRead)
{
    const std::vector<std::pair<std::string, Outcome>> cases = {
        {"/ABC5XYZ\r\n", Complete},
        {"/ABC5\r\n", Complete},
        {"/ABC5XYZ\r", Partial},
        {"/ABC5XYZ", Partial},
        {"/ABC5" + std::string(16, 'x') + "\r\n", Complete},  // 23 bytes
        {"/ABC5" + std::string(17, 'x') + "\r\n", Malformed},  // 24 bytes
        {"/ABC5" + std::string(19, 'x'), Malformed},           // too long before its line end
        {"/AB15XYZ\r\n", Malformed},
        {"/ABC5X!Z\r\n", Malformed},
        {"/ABC5X/Z\r\n", Malformed},
        {"/ABC5X\x01Z\r\n", Malformed},
        {"ABC5XYZ\r\n", Malformed},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, Judge<Identification>(c.first)) << c.first;

    Identification read;
    read.Deserialize(*In("/ABC5\\2XYZ\r\n"));
    EXPECT_EQ("ABC", read.Manufacturer());
    EXPECT_EQ('5', read.BaudRate());
    EXPECT_EQ("XYZ", read.IdentificationText());
    EXPECT_EQ("/OVN0QV7Lin_19062\r\n", Written(Identification("OVN", "QV7Lin_19062")));
}

TEST(Iec62056OptionSelect, BytesAndCheck)
{
    EXPECT_EQ(std::string("\x06" "050\r\n"), Written(OptionSelect('0', '5', '0')));
    EXPECT_EQ(Complete, Judge<OptionSelect>("\x06" "050\r\n"));
    EXPECT_EQ(Partial, Judge<OptionSelect>("\x06" "05"));
    EXPECT_EQ(Malformed, Judge<OptionSelect>("\x15"));
}

TEST(Iec62056Data, BlockCheckCharacterOfTheWrittenMessage)
{
    Data first(nullptr);
    first.AddLine("0.9.0(1.337)");
    first.AddLine("0.8.0(1)");
    const std::string bytes = Written(first);
    EXPECT_EQ(WithBcc("0.9.0(1.337)\r\n0.8.0(1)\r\n!\r\n\x03"), bytes);
    EXPECT_EQ(0x3D, static_cast<unsigned char>(bytes.back()));
    Data second(nullptr);
    second.AddLine("0.9.0(2.674)");
    second.AddLine("0.8.0(2)");
    EXPECT_EQ(0x3F, static_cast<unsigned char>(Written(second).back()));

    EXPECT_EQ(Complete, Judge<Data>(bytes));
    std::string corrupt = bytes;
    corrupt.back() = 0x3E;
    EXPECT_EQ(BadChecksum, Judge<Data>(corrupt));
    // Still arriving, however long; an empty data block never completes.
    EXPECT_EQ(Partial, Judge<Data>(bytes.substr(0, bytes.size() - 2)));
    EXPECT_EQ(Partial, Judge<Data>(WithBcc("!\r\n\x03")));
    EXPECT_EQ(Malformed, Judge<Data>("0.9.0"));
}

TEST(Iec62056Data, LinesAreReadInsideTheMessageOnly)
{
    const std::vector<std::pair<std::string, int>> cases = {
        {"1.8.0(123.4*kWh)\r\n0.9.1(1234)\r\n1.8.1(1)(2)\r\n", 3},
        {"1.8.0\r\n", -1},             // no brackets
        {"1.8.0(12\r\n", -1},          // no closing bracket before the end
        {"1.8.0(12*kWh\r\n", -1},
        {"1.8.0(12)", -1},             // no LF before the closing "!"
        {"1.8.0(" + std::string(200, '1') + ")\r\n", -1},
    };
    for (const auto& c : cases) {
        const auto in = In(WithBcc(c.first + "!\r\n\x03"));
        Data::Check(*in);
        Data data(nullptr);
        if (c.second < 0)
            EXPECT_THROW(data.Deserialize(*in), Error) << c.first;
        else
            EXPECT_EQ(static_cast<unsigned>(c.second), data.Deserialize(*in)) << c.first;
    }
}

} // namespace

namespace {

// The protocols read their input as one block copied out of the port's
// ring; around the ring's end the block holds the bytes in order.
TEST(Iec62056Input, BlockCopiedOutOfARingThatWraps)
{
    auto ring = kavex::fuzz::MemoryRing();
    for (int i = 0; i < 4090; ++i)
        ring->Push(0);
    ring->Erase(4090);
    const std::string message = "/?12345678!\r\n";
    for (char c : message)
        ring->Push(static_cast<uint8_t>(c));
    std::vector<uint8_t> block(64);
    const Bytes bytes{block.data(), ring->PeekBlock(block.data(), static_cast<uint32_t>(block.size()))};
    EXPECT_EQ(message, std::string(block.begin(), block.begin() + bytes.size));
    EXPECT_EQ(message.size(), ring->Size()) << "nothing is taken out";
    Request request;
    Request::Check(bytes);
    request.Deserialize(bytes);
    EXPECT_EQ("12345678", request.Address());
}

} // namespace
