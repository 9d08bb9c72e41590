// The file frame's tables and blocks against bytes and values written here
// from the format's description: the tail blocks, the baud-rate codes, the
// port protocol codes and the port number lists.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SectionBytes.h"
#include "setup/binary/SetupFileFrame.h"
#include "setup/binary/SetupRecordLayout.h"
#include "setup/model/CSetupProtocol.h"

using namespace sectiontest;
namespace Frame = Gateway::Setup::Frame;
namespace Layout = Gateway::Setup::Layout;

namespace {

// Checks the frame's encoders, decoders and lookup tables against literal bytes and values, so an
// error made alike in writing and reading still shows. The first tests follow the file's tail: a
// block of IEC 61850 texts, then a size word and a bzip2 stream whose text ties comments to
// records by line position and ends in XML. The later ones cover the checksum, baud rates,
// protocol codes and packed record fields. Words are little-endian throughout.
TEST(SetupFileFrame, Iec61850BlockIsAWordCountAndLengthPrefixedTextsPaddedToWords)
{
    // The texts take 02 61 62 01 63, five bytes, so a zero pads them to six and the count is 3
    // words. The four bytes of "abc" with its length need no padding.
    EXPECT_EQ(Frame::Iec61850Block(Frame::Iec61850Texts({"ab", "c"})), Hex("03 00 02 61 62 01 63 00"));
    EXPECT_EQ(Frame::Iec61850Block(Frame::Iec61850Texts({"abc"})), Hex("02 00 03 61 62 63"));
    EXPECT_EQ(Frame::Iec61850Block({}), Hex("00 00"));
    // A count that differs from the bytes (files of other tools).
    EXPECT_EQ(Frame::Iec61850Block(Hex("41"), 7), Hex("07 00 41 00"));
}

TEST(SetupFileFrame, CommentBlockIsTheStreamSizeThenABzip2StreamOfTheText)
{
    EXPECT_EQ(Frame::CommentBlock(Hex("AA BB CC")), Hex("03 00 AA BB CC"));
    const std::string text = "object 0\r\nport 0\r\n<Setup device=\"Gateway\"></Setup>";
    // The digit after "BZh" in a bzip2 header is the block size, so 1 and 9 are the two ends of
    // its range.
    for (int blockSize : {1, 9}) {
        const ByteVector packed = Frame::CompressComment(text, blockSize);
        ASSERT_GE(packed.size(), 4u);
        EXPECT_EQ(std::string(packed.begin(), packed.begin() + 4), "BZh" + std::to_string(blockSize));
        // Bytes after the stream's end do not disturb it.
        ByteVector trailed = packed;
        trailed.push_back(0x55);
        EXPECT_EQ(Frame::DecompressComment(trailed.data(), trailed.size()), text);
    }
    // These bytes begin with a valid "BZh9" header, so the failure has to come from what follows
    // it. Failure is an empty optional, which keeps it apart from a comment that is an empty text.
    const ByteVector garbage = Hex("42 5A 68 39 00 01 02");
    EXPECT_FALSE(Frame::DecompressComment(garbage.data(), garbage.size()).has_value());
    EXPECT_FALSE(Frame::DecompressComment(garbage.data(), 0).has_value());
}

TEST(SetupFileFrame, TailReadsAsTheWriterLaysItOut)
{
    struct Case {
        const char* what;
        const char* tail;
        std::optional<std::vector<std::string>> texts;  // nullopt: no whole IEC 61850 block
        bool comment;
        std::size_t stream;
    };
    // In the first tail the count 3 covers bytes 2 to 7, the size word is at 8 and the stream
    // starts at 10. A zero in the block's last byte is padding, while one before it is an empty
    // text, as the second tail shows. A text longer than its block is cut, but a block longer than
    // the tail makes the whole read fail.
    const Case cases[] = {
        {"texts, their pad byte, a comment block", "03 00 02 61 62 01 63 00 03 00 AA BB CC", {{"ab", "c"}}, true, 10},
        {"an empty last text before the pad byte", "02 00 01 41 00 00", {{"A", ""}}, false, 0},
        {"no texts, a size word without stream", "00 00 05 00", {{}}, false, 0},
        {"a text cut by the block's end", "02 00 05 41 42 43", {{"ABC"}}, false, 0},
        {"a block longer than the tail", "05 00 01 41", std::nullopt, false, 0},
        {"no word", "00", std::nullopt, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ByteVector tail = Hex(c.tail);
        const auto blocks = Frame::ReadTail(tail.data(), tail.size());
        // The ASSERT settles that both sides agree, so the skip below is taken only by tails
        // expected to have no block.
        ASSERT_EQ(blocks.has_value(), c.texts.has_value());
        if (!blocks)
            continue;
        EXPECT_EQ(blocks->iec61850Texts, *c.texts);
        EXPECT_EQ(blocks->hasCommentBlock, c.comment);
        if (c.comment) {
            EXPECT_EQ(blocks->commentStream, c.stream);
        }
    }
    // What the writer lays out reads back: texts, comment text and pad byte.
    Frame::Tail written;
    written.iec61850Texts = {"LD0/XCBR1.Pos", "", "x"};
    written.commentText = "one\r\ntwo\r\n";
    // Whatever length the compressed stream has, one of these two sizes makes the total odd
    // without a pad byte, so both parities are tried.
    for (std::size_t recordsSize : {64u, 65u}) {
        const ByteVector tail = written.Encode(recordsSize);
        EXPECT_EQ((recordsSize + tail.size()) % 2, 0u);
        const auto blocks = Frame::ReadTail(tail.data(), tail.size());
        ASSERT_TRUE(blocks.has_value());
        EXPECT_EQ(blocks->iec61850Texts, written.iec61850Texts);
        ASSERT_TRUE(blocks->hasCommentBlock);
        // The length runs to the tail's end rather than the stream's, which works because the
        // decompressor stops at the end of the stream.
        EXPECT_EQ(Frame::DecompressComment(tail.data() + blocks->commentStream, tail.size() - blocks->commentStream),
                  written.commentText);
    }
}

TEST(SetupFileFrame, CommentTextLinesNameRecordsByThePlan)
{
    // Two objects, no formula, one device, one port: the 71 main-board lines
    // come first, the last two of them name object records 0 and 1.
    const Frame::CommentLinePlan plan(2, 0, 1, 1);
    std::string text;
    for (int line = 0; line < 69; ++line)
        text += "\r\n";
    text += "breaker\r\ncurrent\r\n";
    const std::string xml = "<Setup device=\"Gateway\"></Setup>";
    Frame::Comments comments;
    std::string readXml;
    // The XML begins straight after the object lines. It must not be taken for a device comment,
    // and the text after its closing tag must not end up in readXml.
    Frame::ReadCommentText(text + xml + "\r\ntrailing", plan, 2, 1, 1, comments, readXml);
    EXPECT_EQ(comments.objects, (std::map<uint32_t, std::string>{{0, "breaker"}, {1, "current"}}));
    EXPECT_TRUE(comments.devices.empty());
    EXPECT_EQ(readXml, xml);
    // The empty lines have to be written too, since a line's position is what names its record.
    EXPECT_EQ(Frame::WriteCommentText(plan, comments, xml), text + xml);

    // A formula line is "formula N"; lines of records the counts lack store nothing.
    const Frame::CommentLinePlan formulas(73, 1, 0, 0);
    // Of 73 objects, record 72 is the last, and its comment follows the line that introduces the
    // formula.
    const std::string withFormula = Frame::WriteCommentText(formulas, Frame::Comments{{{72, "result"}}, {}, {}, {}}, "");
    EXPECT_NE(withFormula.find("\r\nformula 0\r\nresult\r\n"), std::string::npos);
    Frame::Comments few;
    Frame::ReadCommentText(withFormula, formulas, 0, 0, 0, few, readXml);
    EXPECT_TRUE(few.objects.empty());
    // readXml still held the XML of the first read, so a text without XML has to empty it.
    EXPECT_TRUE(readXml.empty());
}

// The checksum test takes a file in pieces of any length, a word split
// across two pieces included: the answer is the one of the whole.
TEST(SetupFileFrame, ChecksumTestInPiecesAnswersAsForTheWhole)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool passes;
        uint16_t last;
    };
    // The first case implies a seed of 0x0F0F: adding 1 and 2 gives 0x0F12, stored as 12 0F. Last
    // answers the final whole word whether or not the sum matches, and 0 when there was no whole
    // word.
    const Case cases[] = {
        {"seed plus two words", Hex("01 00 02 00 12 0F"), true, 0x0F12},
        {"odd last byte ignored", Hex("01 00 02 00 12 0F 77"), true, 0x0F12},
        {"wrong sum", Hex("01 00 02 00 13 0F"), false, 0x0F13},
        {"one byte", Hex("0F"), false, 0},
    };
    for (const Case& c : cases) {
        // Pieces of one byte split every word; pieces of three split the second word between its
        // two bytes. Each length needs a new test object because the sum builds up inside it.
        for (std::size_t piece = 1; piece <= c.bytes.size(); ++piece) {
            Frame::ChecksumTest test;
            for (std::size_t at = 0; at < c.bytes.size(); at += piece)
                test.Add(c.bytes.data() + at, std::min(piece, c.bytes.size() - at));
            EXPECT_EQ(test.Passes(), c.passes) << c.what << ", pieces of " << piece;
            EXPECT_EQ(test.Last(), c.last) << c.what << ", pieces of " << piece;
        }
    }
}

TEST(SetupFileFrame, BaudRateCodes)
{
    // Each pair is checked in both directions, so the two lookups cannot drift apart for these
    // rates.
    const std::pair<uint32_t, uint32_t> known[] = {{1, 300},     {5, 4800},    {6, 9600},     {7, 19200},
                                                   {10, 115200}, {13, 500000}, {14, 576000}, {15, 921600}};
    for (const auto& [code, rate] : known) {
        EXPECT_EQ(Frame::BaudRateOfCode(code), rate) << code;
        EXPECT_EQ(Frame::CodeOfBaudRate(rate), code) << rate;
    }
    // Codes just outside 1 to 15 fall back to 9600 instead of reporting an error. Rates without a
    // code, 14400 among them, likewise get the default code.
    for (uint32_t code : {0u, 16u, 0xFFFFu})
        EXPECT_EQ(Frame::BaudRateOfCode(code), 9600u) << code;
    for (uint32_t rate : {0u, 1234u, 14400u, 1000000u})
        EXPECT_EQ(Frame::CodeOfBaudRate(rate), Frame::kDefaultBaudCode) << rate;
}

TEST(SetupFileFrame, ProtocolCodesByRole)
{
    struct Case {
        uint32_t code;
        bool master;
        uint32_t subVersion;
        bool known;
        uint32_t type;  // with known: the protocol type
    };
    using P = CSetupProtocol;
    // The same code can mean different things by role: 1 is an IEC protocol for a master and
    // unknown for a slave, while 29 is the same type for both. Some IEC codes also need the sub
    // version, so code 0 as a slave is known with 0, 1 and 3 but not with 2.
    const Case cases[] = {
        {0, false, 0, true, P::IEC101_UB_SLAVE},   {0, false, 1, true, P::IEC101_BALANCED},
        {0, false, 3, true, P::IEC104_SLAVE},      {0, false, 2, false, 0},  // no IEC 103 slave
        {20, false, 3, true, P::IEC104_SLAVE},     {2, false, 0, true, P::MODBUS_SLAVE},
        {8, false, 0, true, P::IEC62056_SLAVE},    {14, false, 0, true, P::WEB_SERVER},
        {18, false, 0, true, P::SLAVE_CODE_18},    {22, false, 0, true, P::SLAVE_CODE_22_31},
        {31, false, 0, true, P::SLAVE_CODE_22_31}, {26, false, 0, true, P::SMS},
        {29, false, 0, true, P::CODE_29},          {1, false, 0, false, 0},
        {1, true, 0, true, P::IEC101_UB_MASTER},   {1, true, 1, true, P::IEC101_BALANCED},
        {1, true, 2, true, P::IEC103_MASTER},      {1, true, 3, true, P::IEC104_MASTER},
        {1, true, 4, false, 0},                    {3, true, 0, true, P::MODBUS_MASTER},
        {7, true, 0, true, P::DEVICE_CODE_7},      {9, true, 0, true, P::IEC62056_MASTER},
        {11, true, 0, true, P::SPABUS_MASTER},     {13, true, 0, true, P::IEC61850},
        {17, true, 0, true, P::GPRS_MODEM},        {25, true, 0, true, P::DEVICE_CODE_25},
        {29, true, 0, true, P::CODE_29},           {121, true, 0, true, P::EVENT_GENERATOR},
        {0, true, 0, false, 0},                    {2, true, 0, false, 0},
        {5, true, 0, false, 0},                    {120, true, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << (c.master ? " master" : " slave") << " sub "
                                        << c.subVersion);
        const Frame::ProtocolCode* entry = Frame::FindProtocolCode(c.code, c.master);
        uint32_t type = entry != nullptr ? entry->protocolType : 0;
        // An entry marked kByIecSubVersion has no type of its own. The second lookup then replaces
        // the marker in type, or answers false when the role has no protocol for that sub version.
        // Other entries skip this lookup and keep their type.
        const bool known = entry != nullptr && (type != Frame::kByIecSubVersion ||
                                                Frame::IecProtocolType(c.subVersion, c.master, type));
        EXPECT_EQ(known, c.known);
        // For an unknown code, type may still be 0 or the marker, so it is compared only when the
        // code is known.
        if (c.known) {
            EXPECT_EQ(type, c.type);
        }
    }
}

TEST(SetupRecordLayout, PortNumberListsAndFieldArrays)
{
    // Ports 3, 5 and 31 in the three 5-bit numbers; bit 15 is no number.
    const uint32_t list = 3 | (5 << 5) | (31 << 10) | 0x8000;
    for (uint32_t number : {3u, 5u, 31u})
        EXPECT_TRUE(Layout::PortListHolds(list, number)) << number;
    // 35 has the same low five bits as 3, so the number must be compared whole and not masked. 1
    // is what bit 15 would give if it were read as a fourth number.
    for (uint32_t number : {0u, 1u, 4u, 32u, 35u, 256u})
        EXPECT_FALSE(Layout::PortListHolds(list, number)) << number;
    // A zero in the list marks an unused place, so even an empty list does not hold port 0.
    EXPECT_FALSE(Layout::PortListHolds(0, 0));

    // The DIDO record's pulse lengths: output k at 196 + 2k.
    ByteVector record(Layout::kDidoFilterSize, 0);
    Layout::DidoFilterRecord().Default(record.data());
    // Element 3 of 2-byte values lies at 196 + 2 * 3 = 202. The three before it keep the default
    // 1500, stored as DC 05, and the eight bytes after the array stay zero.
    Layout::Set(Layout::Element(Layout::DidoFilter::doPulseLength, 3, 2), record.data(), 0x1234);
    EXPECT_EQ(ByteVector(record.begin() + 196, record.begin() + 204), Hex("DC 05 DC 05 DC 05 34 12"));
    EXPECT_EQ(ByteVector(record.begin() + 204, record.end()), ByteVector(8, 0));
}

} // namespace
