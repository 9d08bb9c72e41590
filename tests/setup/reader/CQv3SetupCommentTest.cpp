// The texts at the end of the binary setup file: the IEC 61850 texts, the
// comment lines of objects, devices and ports, and the XML setup carried in
// the compressed comment block.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "setup/reader/TestSetup.h"
#include "setup/support/SetupFileBuilder.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace c_qv3_setup_comment_test {

using kavex::test::Bytes;
using kavex::test::ObjectRecord;
using kavex::test::SetupFileBuilder;
using kavex::test::TestSetup;

namespace {

// A file with the given numbers of object records (DIs), formulas, subdevice
// and port records.
SetupFileBuilder Shape(uint32_t objects, uint32_t formulas, uint32_t devices, uint32_t ports)
{
    SetupFileBuilder b;
    for (uint32_t k = 0; k < objects; ++k)
        b.objects.push_back(ObjectRecord::Di(k + 1));
    for (uint32_t f = 0; f < formulas; ++f) {
        b.formulaMembers.push_back(kavex::test::FormulaMember::Constant(static_cast<uint16_t>(f), 0, 1.0f));
        b.formulaMembers.push_back(kavex::test::FormulaMember::Constant(static_cast<uint16_t>(f), 10, 2.0f));
    }
    b.subdevices.resize(devices);
    for (uint32_t p = 0; p < ports; ++p) {
        kavex::test::PortRecord port;
        port.physicalPortId = static_cast<uint16_t>(p);
        b.ports.push_back(port);
    }
    return b;
}

std::unique_ptr<TestSetup> Read(const SetupFileBuilder& builder, bool extractXml = true)
{
    auto setup = std::make_unique<TestSetup>();
    setup->setExtractXml(extractXml);
    const Bytes file = builder.Build();
    setup->ReadSetupFromMemory(file.data(), file.size());
    return setup;
}

std::unique_ptr<TestSetup> ReadText(SetupFileBuilder builder, const std::string& text, bool extractXml = true)
{
    builder.SetCommentText(text);
    return Read(builder, extractXml);
}

std::string Lines(const std::vector<std::string>& lines)
{
    return SetupFileBuilder::Lines(lines);
}

} // namespace

TEST(SetupCommentTest, ExampleGivesEveryObjectDevicePortItsLineAndCarriesXml)
{
    const SetupFileBuilder example = SetupFileBuilder::Example();
    kavex::test::LogCapture log("unzip");
    auto setup = Read(example);

    for (uint32_t k = 0; k < example.objects.size(); ++k)
        EXPECT_EQ(SetupFileBuilder::ExampleObjectComment(k), setup->getObjectComment(k)) << "object " << k;
    for (uint32_t d = 0; d < example.subdevices.size(); ++d)
        EXPECT_EQ(SetupFileBuilder::ExampleDeviceComment(d), setup->getSubdeviceComment(d)) << "device " << d;
    for (uint32_t p = 0; p < example.ports.size(); ++p)
        EXPECT_EQ(SetupFileBuilder::ExamplePortComment(p), setup->getPortComment(p)) << "port " << p;

    const SetupNode& xml = setup->getXmlSetupFromFile();
    ASSERT_FALSE(xml.isEmpty());
    EXPECT_STREQ("Gateway", xml.GetAttribute("device"));
    EXPECT_STREQ("from xml", xml.GetChild("Device").GetChild("Channel").GetAttribute("comment"));

    EXPECT_TRUE(log.ContainsFragment("found BZh i="));
    EXPECT_TRUE(log.Contains("formula count: 2 \nobject count: 85\ndevice count: 6"));
    EXPECT_TRUE(log.Contains("MDX IO object index: 12 comment: object 12"));
    EXPECT_TRUE(log.Contains("formula object index: 83 comment: object 83"));
    EXPECT_TRUE(log.Contains("object index: 0 comment: object 0"));
    EXPECT_TRUE(log.Contains("found XML section"));
    EXPECT_TRUE(log.Contains("found XML section end"));
    EXPECT_TRUE(log.Contains("Parse XML from binary file - done"));
}

TEST(SetupCommentTest, LinesGoToRecordsByTheLineTable)
{
    struct Case {
        const char* what;
        uint32_t objects, formulas, devices, ports;
        std::vector<std::string> lines;
        // Expected comments: (kind, record, text); kind 'o' object, 'd'
        // device, 'p' port.
        std::vector<std::tuple<char, uint32_t, std::string>> expected;
    };
    std::vector<std::string> formulaLineWithText(71, "");
    formulaLineWithText.push_back("formula text");  // line 71: a formula line
    formulaLineWithText.push_back("result");        // line 72: result object 71
    std::vector<std::string> devicesAndPorts(71, "");
    for (const char* text : {"d0", "d1", "d2", "p0", "p1", "beyond"})
        devicesAndPorts.push_back(text);
    std::vector<std::string> ordinary(71, "mdx");
    ordinary.push_back("first ordinary");

    const Case cases[] = {
        {"first line is object O-71-F", 72, 0, 1, 0, {"abc"}, {{'o', 1, "abc"}, {'o', 0, ""}}},
        {"small file: lines before O-71-F name no record", 3, 0, 1, 0, {"x", "y"}, {{'o', 0, ""}, {'o', 1, ""}}},
        {"formula lines are skipped", 72, 1, 1, 0, formulaLineWithText,
         {{'o', 71, "result"}, {'o', 0, ""}, {'o', 70, ""}}},
        {"D lines after the objects: devices first, the last P are ports", 71, 0, 5, 2, devicesAndPorts,
         {{'d', 0, "d0"}, {'d', 1, "d1"}, {'d', 2, "d2"}, {'d', 3, ""}, {'p', 0, "p0"}, {'p', 1, "p1"}}},
        {"ordinary objects follow the formula results", 72, 0, 1, 0, ordinary,
         {{'o', 1, "mdx"}, {'o', 0, "first ordinary"}}},
        {"lone LF stays in the text", 71, 0, 1, 0, {"a\nb"}, {{'o', 0, "a\nb"}}},
        {"a line without CR LF at the end is not stored", 71, 0, 1, 0, {}, {{'o', 0, ""}}},
    };
    for (const Case& c : cases) {
        std::string text = Lines(c.lines);
        if (c.lines.empty())
            text = "unterminated";
        auto setup = ReadText(Shape(c.objects, c.formulas, c.devices, c.ports), text);
        for (const auto& [kind, record, comment] : c.expected) {
            const std::string got = kind == 'o'   ? setup->getObjectComment(record)
                                    : kind == 'd' ? setup->getSubdeviceComment(record)
                                                  : setup->getPortComment(record);
            EXPECT_EQ(comment, got) << c.what << ": " << kind << record;
        }
    }
}

TEST(SetupCommentTest, EmbeddedXmlSetup)
{
    const SetupFileBuilder shape = Shape(71, 0, 1, 0);
    const std::string xml = "<Setup device=\"Hub\"><Device id=\"Hub\"/></Setup>";

    // Found after the comment lines; what follows it is not read.
    {
        auto setup = ReadText(shape, Lines({"before"}) + xml + "trailing" + Lines({"after"}));
        EXPECT_EQ("before", setup->getObjectComment(0));
        EXPECT_EQ("", setup->getObjectComment(1));
        const SetupNode& node = setup->getXmlSetupFromFile();
        ASSERT_FALSE(node.isEmpty());
        EXPECT_STREQ("Hub", node.GetAttribute("device"));
        EXPECT_STREQ("Hub", node.GetChild("Device").GetAttribute("id"));
        EXPECT_EQ(1, node.nChildNode());
    }
    // Without the extract flag the same text is comment characters.
    {
        auto setup = ReadText(shape, Lines({xml}), false);
        EXPECT_EQ(xml, setup->getObjectComment(0));
        EXPECT_TRUE(setup->getXmlSetupFromFile().isEmpty());
    }
    // A line still open when the XML starts is not stored; markers that are
    // not "<Setup" or "</Setup>" are text.
    {
        auto setup = ReadText(shape, Lines({"x<Se p> y"}) + "open" + xml);
        EXPECT_EQ("x<Se p> y", setup->getObjectComment(0));
        EXPECT_EQ("", setup->getObjectComment(1));
        EXPECT_FALSE(setup->getXmlSetupFromFile().isEmpty());
    }
    // No end tag: everything from "<Setup" on is parsed.
    {
        auto setup = ReadText(shape, "<Setup device=\"A\"><Device id=\"A\"/>");
        ASSERT_FALSE(setup->getXmlSetupFromFile().isEmpty());
        EXPECT_STREQ("A", setup->getXmlSetupFromFile().GetAttribute("device"));
    }
    // Invalid XML: the error is logged, no XML setup, the read succeeds.
    {
        kavex::test::LogCapture log("unzip");
        auto setup = ReadText(shape, Lines({"ok"}) + "<Setup><a></b></Setup>");
        EXPECT_TRUE(setup->getXmlSetupFromFile().isEmpty());
        EXPECT_TRUE(log.ContainsFragment("Failed to parse XML setup: "));
        EXPECT_EQ("ok", setup->getObjectComment(0));
    }
}

TEST(SetupCommentTest, MissingDamagedOrOversizedBlockLeavesNoComments)
{
    struct Case {
        const char* what;
        Bytes block;
        const char* logged;
    };
    Bytes damaged = SetupFileBuilder::Compress(Lines({"abc", "def"}));
    damaged[damaged.size() / 2] ^= 0xFF;
    // One byte more than an unpacked comment text may hold.
    const Bytes oversized = SetupFileBuilder::Compress(std::string(6000001, 'a'));
    const Case cases[] = {
        {"no block", {}, "Comments not available"},
        {"no bzip2 stream", Bytes(40, 'B'), "Comments not available"},
        {"damaged stream", damaged, "Failed to unpack comments."},
        {"truncated stream", Bytes(damaged.begin(), damaged.begin() + 20), "Failed to unpack comments."},
        {"oversized text", oversized, "Failed to unpack comments."},
    };
    for (const Case& c : cases) {
        SetupFileBuilder builder = Shape(71, 0, 1, 0);
        builder.commentBlock = Bytes(2, 0);
        builder.commentBlock.insert(builder.commentBlock.end(), c.block.begin(), c.block.end());
        kavex::test::LogCapture log("unzip");
        auto setup = Read(builder);
        EXPECT_TRUE(log.Contains(c.logged)) << c.what;
        EXPECT_EQ("", setup->getObjectComment(0)) << c.what;
        EXPECT_TRUE(setup->getXmlSetupFromFile().isEmpty()) << c.what;
    }
    // At exactly the limit the text is unpacked.
    SetupFileBuilder atLimit = Shape(71, 0, 1, 0);
    auto setup = ReadText(atLimit, Lines({"limit"}) + std::string(6000000 - 7, 'a'));
    EXPECT_EQ("limit", setup->getObjectComment(0));
}

TEST(SetupCommentTest, Iec61850TextsByObjectRecord)
{
    struct Case {
        const char* what;
        Bytes block;
        std::map<uint32_t, std::string> texts;
    };
    const Case cases[] = {
        {"one three-byte text", {3, 'A', 'B', 'C'}, {{0, "ABC"}}},
        {"texts in record order, a pad byte is an empty text", {1, 'x', 2, 'y', 'z', 0}, {{0, "x"}, {1, "yz"}, {2, ""}}},
        {"a length beyond the block takes what is there", {9, 'a', 'b', 'c'}, {{0, "abc"}}},
        {"none", {}, {}},
    };
    for (const Case& c : cases) {
        SetupFileBuilder builder = Shape(3, 0, 1, 0);
        builder.iec61850Raw = c.block;
        auto setup = Read(builder);
        EXPECT_EQ(c.texts, setup->getIec61850Texts()) << c.what;
    }
}

TEST(SetupCommentTest, ScanStaysInsideTheTextAtEveryEdge)
{
    // Markers cut by the end or the start of the text: each is read as what
    // the bytes that exist say, and nothing outside the text is touched
    // (the sanitizers watch the reads).
    const char* texts[] = {"\r", "p", "p>", "Xp>", "</Setup", "</Setu", "<Setu", "<Setup", "\r\n\r", "ab\r"};
    for (const char* text : texts) {
        auto setup = ReadText(Shape(71, 0, 1, 0), text);
        EXPECT_EQ("", setup->getObjectComment(0)) << text;
    }
    // With more ports than objects, formulas and devices together the device
    // boundary wraps around; every computed record lies outside its section
    // and no line is stored.
    auto setup = ReadText(Shape(0, 0, 1, 4), Lines(std::vector<std::string>(80, "z")));
    EXPECT_EQ("", setup->getSubdeviceComment(0));
    for (uint32_t p = 0; p < 4; ++p)
        EXPECT_EQ("", setup->getPortComment(p)) << p;
}

} // namespace c_qv3_setup_comment_test
