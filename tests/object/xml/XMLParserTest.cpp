// The parser: result codes and positions, the forgiving cases, entities,
// files and their encodings.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "object/xml/XMLNode.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace xml_parser_test {

namespace {

using XmlFiles = kavex::test::TempDirTest;

// Checks the parser through its public calls, for text in memory and for files. Tables of
// ParseCase rows go through expectParse, which parses a text and compares the code, the position
// and the tree as compact writes it; file tests first write their input into a temporary
// directory. The parser options belong to the whole process, so a test that changes them has to
// restore them, through the XmlParserOptions fixture or with a call of its own.
std::string compact(const XMLNode& n)
{
    // The written text belongs to the caller, so it is copied into the string before it is freed.
    // A null answer becomes a visible word rather than a crash in the string constructor.
    char* s = n.createXMLString(0);
    std::string out = s ? s : "(null)";
    freeXMLString(s);
    return out;
}

// One parse and what it must give. Errors expect a null tree, while warnings still come with the
// tree that was built.
struct ParseCase {
    const char* text;
    const char* firstTag;
    XMLError code;
    int line;
    int column;
    const char* tree;   // compact text of the answer, null for the empty node
};

void expectParse(const ParseCase& c)
{
    SCOPED_TRACE(c.text);
    // Starts from a code and a position that no row of the tables expects, so a result the parser
    // leaves unwritten fails the checks.
    XMLResults r{eXMLErrorNoData, -1, -1};
    XMLNode n = XMLNode::parseString(c.text, c.firstTag, &r);
    EXPECT_EQ(r.error, c.code) << XMLNode::getError(r.error);
    EXPECT_EQ(r.line, c.line);
    EXPECT_EQ(r.column, c.column);
    if (c.tree)
        EXPECT_EQ(compact(n), c.tree);
    else
        EXPECT_TRUE(n.isEmpty());
}

// Restores the process-wide parser options after a test that changes them.
class XmlParserOptions : public ::testing::Test {
protected:
    ~XmlParserOptions() override { XMLNode::configureParser(eXMLEncodingUTF8, true, true, true); }
};

TEST(XmlParser, ResultCodesAndPositions)
{
    // Lines and columns count from 1 and point just behind the last thing read; success and a
    // first tag that is not found give 0, 0. An unclosed section is reported right after its
    // opening marker: 3 characters of start tag and 9 of the CDATA opener give column 13. A bad
    // reference in a text is reported only after the opening of the tag that ends the text: for "x
    // & y", 3 + 5 + 2 characters give column 11.
    const ParseCase cases[] = {
        {"<Setup><Port id='1'/></Setup>", "Setup", eXMLErrorNone, 0, 0, "<Setup><Port id=\"1\"/></Setup>"},
        // An end tag for an enclosing element closes the open child too.
        {"<Setup>\n<Port>\n</Setup>", "Setup", eXMLWarnUnmatchedEndTag, 3, 9, "<Setup><Port/></Setup>"},
        // Still open at the end of the text: the position of the end.
        {"<Setup><Port>\n", "Setup", eXMLWarnUnmatchedEndTag, 2, 1, "<Setup><Port/></Setup>"},
        // A stray end tag after the top element ends the parse.
        {"<a/></b><c/>", nullptr, eXMLWarnUnmatchedEndTag, 1, 9, "<a/>"},
        {"just text", nullptr, eXMLWarnNoTagFound, 1, 10, "just text"},
        {"<", nullptr, eXMLErrorMissingStartTagName, 1, 2, nullptr},
        {"<a><>x</a>", nullptr, eXMLErrorMissingStartTagName, 1, 6, nullptr},
        {"<a></>", nullptr, eXMLErrorMissingEndTagName, 1, 7, nullptr},
        {"<a></a", nullptr, eXMLErrorMissingEndTagName, 1, 7, nullptr},
        {"<Setup>\n  <Port></Ports>\n</Setup>", nullptr, eXMLErrorUnmatchedEndTag, 2, 17, nullptr},
        {"<a><![CDATA[x</a>", nullptr, eXMLErrorUnmatchedClearEnd, 1, 13, nullptr},
        {"<a><!-- x </a>", nullptr, eXMLErrorUnmatchedClearEnd, 1, 8, nullptr},
        {"<a b='1' = />", nullptr, eXMLErrorUnexpectedToken, 1, 11, nullptr},
        {"<a b= </a>", nullptr, eXMLErrorUnexpectedToken, 1, 9, nullptr},
        {"<a/>", "Setup", eXMLErrorFirstTagNotFound, 0, 0, nullptr},
        {"<a>x & y</a>", nullptr, eXMLErrorUnknownEntity, 1, 11, nullptr},
        {"<a>&#12</a>", nullptr, eXMLErrorUnknownEntity, 1, 10, nullptr},
        {"<a v='&#1x;'/>", nullptr, eXMLErrorUnknownEntity, 1, 13, nullptr},
        {"<a>&#;</a>", nullptr, eXMLErrorUnknownEntity, 1, 9, nullptr},
        {"<a>&#0;</a>", nullptr, eXMLErrorUnknownEntity, 1, 10, nullptr},
        {"<a>&#300;</a>", nullptr, eXMLErrorCharCodeAbove255, 1, 12, nullptr},
        {"<a>&#99999999999999999999;</a>", nullptr, eXMLErrorCharCodeAbove255, 1, 29, nullptr},
        // A malformed reference wins over a value above 255 earlier in the text.
        {"<a>&#300; &nbsp;</a>", nullptr, eXMLErrorUnknownEntity, 1, 19, nullptr},
    };
    for (const ParseCase& c : cases)
        expectParse(c);

    XMLResults r{eXMLErrorNone, -1, -1};
    // A null text is answered with a code of its own, not the one for an empty file, and the
    // position is overwritten with zeros.
    EXPECT_TRUE(XMLNode::parseString(nullptr, "Setup", &r).isEmpty());
    EXPECT_EQ(r.error, eXMLErrorNoElements);
    EXPECT_EQ(r.line, 0);
    EXPECT_STREQ(XMLNode::getError(eXMLErrorCharCodeAbove255),
                 "Error: Character code above 255 is forbidden in MultiByte char mode.");
    // A number without a message of its own still gives a printable string.
    EXPECT_STREQ(XMLNode::getError(static_cast<XMLError>(21)), "Unknown");
    EXPECT_STREQ(XMLNode::parserVersion(), "v2.40");
}

TEST(XmlParser, PositionsAfterAnUnmatchedEndTagAndMultiByteCharacters)
{
    // In the row with an accented letter and a euro sign, the end tag's opening ends after 3 + 2 +
    // 3 + 2 = 10 characters, so column 11 is expected; counting bytes would give 14.
    const ParseCase cases[] = {
        // An end tag no open element has, with more content after it: the
        // position right after that end tag, wherever the parse goes on.
        {"<r><a></b><c/></r>", nullptr, eXMLErrorUnmatchedEndTag, 1, 11, nullptr},
        {"<r>\n  <a>\n  </b>\n  <c/>\n</r>\n", nullptr, eXMLErrorUnmatchedEndTag, 3, 7, nullptr},
        // Closing an enclosing element: the parse goes on after it and keeps
        // the position of that end tag as its warning.
        {"<Setup><Port></Setup><More/>", "Setup", eXMLWarnUnmatchedEndTag, 1, 22, "<Setup><Port/></Setup>"},
        {"<r><a><b></a><c/></r>", "r", eXMLWarnUnmatchedEndTag, 1, 14, "<r><a><b/></a><c/></r>"},
        // Columns count characters, not bytes.
        {"<a>\xC3\xA9\xE2\x82\xAC & </a>", nullptr, eXMLErrorUnknownEntity, 1, 11, nullptr},
        {"<a>\n\xF0\x9F\x98\x80<b></a>", "a", eXMLWarnUnmatchedEndTag, 2, 9, "<a>\xF0\x9F\x98\x80<b/></a>"},
        {"<\xC3\xA9 x='\xC3\xA9' = />", nullptr, eXMLErrorUnexpectedToken, 1, 11, nullptr},
    };
    for (const ParseCase& c : cases)
        expectParse(c);
}

TEST(XmlParser, DeclarationHoldsTheDocument)
{
    const char* text =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<!-- generated -->\n"
        "<?pi mode=\"x\"?>\n"
        "<setup device=\"1\"><Port/></setup>";
    XMLResults r;
    // The first tag is matched without regard to case, and it is found although the element lies
    // inside the open declaration.
    XMLNode setup = XMLNode::parseString(text, "SETUP", &r);
    EXPECT_EQ(r.error, eXMLErrorNone);
    EXPECT_STREQ(setup.getTagName(), "setup");
    EXPECT_EQ(setup.nChildNode("Port"), 1);

    // Without a first tag: the open declaration holds everything after it;
    // the nested one was closed by its "?>".
    XMLNode declaration = XMLNode::parseString(text, nullptr, &r);
    // A leading declaration that stays open to the end of the text is normal and gives no
    // unmatched-tag warning.
    EXPECT_EQ(r.error, eXMLErrorNone);
    ASSERT_TRUE(declaration.isDeclarationNode());
    EXPECT_STREQ(declaration.getAttribute("encoding"), "utf-8");
    EXPECT_EQ(declaration.clearCount(), 1);
    XMLNode pi = declaration.getChildNode(0);
    EXPECT_TRUE(pi.isDeclarationNode());
    EXPECT_STREQ(pi.getAttribute("mode"), "x");
    // The setup element must come after this declaration, as its sibling, not inside it.
    EXPECT_EQ(pi.nChildNode(), 0);
    EXPECT_STREQ(declaration.getChildNode(1).getTagName(), "setup");
}

TEST(XmlParser, TextsEntitiesAndClearSections)
{
    XMLNode n = XMLNode::parseString(
        "<r>\n"
        "  <num>\n   42 \r\n</num>\n"
        "  <blank>  \n\t </blank>\n"
        "  <joined>first<!-- dropped -->second</joined>\n"
        "  <comment><!-- kept --></comment>\n"
        "  <ent a='&lt;&#65;&#x42;&#X63;&AMP;' b=\"it's\">&LT;&gt;&quot;&apos;&amp;</ent>\n"
        "  <cdata><![CDATA[ <raw> &amp; ]]></cdata>\n"
        "  <!DOCTYPE r [<!ENTITY e \"v\">]>\n"
        "  <PRE> a < b </PRE>\n"
        "</r>");
    // Blanks and line ends around a text are dropped, and a text of nothing else adds no entry at
    // all.
    EXPECT_STREQ(n.getChildNode("num").getText(), "42");
    EXPECT_EQ(n.getChildNode("blank").textCount(), 0);
    XMLNode joined = n.getChildNode("joined");
    // A comment between two pieces of text is removed and the pieces become one text. A comment
    // with no text beside it, as in the next element, stays as a clear section.
    EXPECT_EQ(joined.textCount(), 1);
    EXPECT_EQ(joined.clearCount(), 0);
    EXPECT_STREQ(joined.getText(), "firstsecond");
    XMLClearSection kept = n.getChildNode("comment").getClear();
    EXPECT_STREQ(kept.value, " kept ");
    EXPECT_STREQ(kept.openMarker, "<!--");
    EXPECT_STREQ(kept.closeMarker, "-->");
    XMLNode ent = n.getChildNode("ent");
    // Entity names and the x of a hexadecimal reference are accepted in either case: 65 is A,
    // hexadecimal 42 is B and 63 is c.
    EXPECT_STREQ(ent.getAttribute("a"), "<ABc&");
    EXPECT_STREQ(ent.getAttribute("b"), "it's");
    EXPECT_STREQ(ent.getText(), "<>\"'&");
    // The content of a clear section is kept as written: its outer blanks stay and the entity is
    // not decoded.
    EXPECT_STREQ(n.getChildNode("cdata").getClear().value, " <raw> &amp; ");
    ASSERT_EQ(n.clearCount(), 2);
    // The document type ends at a bracket followed by a greater-than sign, so the one that closes
    // the inner entity declaration does not end it.
    EXPECT_STREQ(n.getClear(0).value, " r [<!ENTITY e \"v\">");
    EXPECT_STREQ(n.getClear(0).closeMarker, "]>");
    EXPECT_STREQ(n.getClear(1).value, " a < b ");
}

TEST_F(XmlParserOptions, CharacterReferencesAbove127BecomeUtf8)
{
    // 233 needs two UTF-8 bytes: 0xC0 + (233 >> 6) is C3 and 0x80 + (233 & 63) is A9. 127 is the
    // last value that fits in one byte, and 128 the first that takes two.
    XMLNode n = XMLNode::parseString("<a v='&#233;'>&#xE9;&#127;&#128;&#255;x</a>");
    EXPECT_STREQ(n.getAttribute("v"), "\xC3\xA9");
    EXPECT_STREQ(n.getText(), "\xC3\xA9\x7F\xC2\x80\xC3\xBFx");

    // Single-byte text keeps one byte per character.
    XMLNode::configureParser(eXMLEncodingSingleByte);
    n = XMLNode::parseString("<a>&#233;</a>");
    EXPECT_STREQ(n.getText(), "\xE9");
}

TEST_F(XmlParserOptions, OptionsChangeWhiteSpaceAndComments)
{
    // An encoding number out of range is reported with 1, yet the other options of the same call
    // take effect, as the checks below rely on.
    EXPECT_EQ(XMLNode::configureParser(static_cast<XMLEncoding>(9), false, false, false), 1);
    XMLNode n = XMLNode::parseString("<a> x <!--c--> y </a>");
    // With comments kept, the comment separates the two texts, and each keeps its blanks.
    ASSERT_EQ(n.textCount(), 2);
    EXPECT_STREQ(n.getText(0), " x ");
    EXPECT_EQ(n.clearCount(), 1);
}

TEST(XmlParser, MultiByteCharactersAreSteppedWhole)
{
    // The second byte of a two-byte character is never taken for a delimiter
    // (here a Shift-JIS character whose second byte is "<").
    XMLNode::configureParser(eXMLEncodingShiftJIS);
    // In Shift-JIS the byte 83 starts a two-byte character and takes the less-than sign with it.
    // Stepping one byte at a time would open an element b here instead.
    XMLNode n = XMLNode::parseString("<a>\x83<b</a>");
    // This test does not use the options fixture, so it has to go back to UTF-8 itself.
    XMLNode::configureParser(eXMLEncodingUTF8);
    EXPECT_STREQ(n.getText(), "\x83<b");
}

TEST(XmlParser, ReadsAreBoundedByTheGivenLength)
{
    // Texts without a terminating NUL, some ending inside a character or a
    // token: the address checker sees any read beyond them.
    const std::string texts[] = {"<a>x</a>", "<a>\xE0", "<a b='\xF0", "<a>&#", "<a><![CDATA[\xC3", "<a/><!DOCTYPE", "<\xF4"};
    for (const std::string& t : texts) {
        std::vector<char> exact(t.begin(), t.end());
        XMLResults r;
        // The result is not checked, since most of these texts are broken; what matters is that
        // the parse stays inside the vector, which holds the text and nothing after it.
        XMLNode::parseString(exact.data(), exact.size(), nullptr, &r);
    }
    std::vector<char> doc{'<', 'a', '>', 'x', '<', '/', 'a', '>'};
    XMLResults r;
    XMLNode n = XMLNode::parseString(doc.data(), doc.size(), "A", &r);
    EXPECT_EQ(r.error, eXMLErrorNone);
    EXPECT_STREQ(n.getText(), "x");
    // A NUL inside ends the text.
    const char withNul[] = "<a/>\0<b>";
    // The length passed covers the NUL and the start tag behind it, leaving out only the literal's
    // own terminator. Had the parser read on, the element left open would have shown up as a
    // warning.
    XMLNode::parseString(withNul, sizeof withNul - 1, nullptr, &r);
    EXPECT_EQ(r.error, eXMLErrorNone);
}

TEST(XmlParser, DeepNestingNeitherOverflowsTheStackNorLeaks)
{
    // Parsing, copying, writing and freeing work without recursion, so a
    // text of nested start tags cannot exhaust the stack.
    const int depth = 50000;
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "<a>";
    XMLResults r;
    XMLNode top = XMLNode::parseString(text.c_str(), "a", &r);
    // No start tag has an end tag, so all elements are still open at the end of the text; that is
    // a warning and the tree is still returned.
    EXPECT_EQ(r.error, eXMLWarnUnmatchedEndTag);
    XMLNode copy = top.deepCopy();
    int size = 0;
    char* written = copy.createXMLString(0, &size);
    // All elements but the innermost take 7 characters for both tags, and the innermost, written
    // as an empty tag, takes 4: 7 * 49999 + 4 = 349997. The size does not count the terminating
    // NUL.
    EXPECT_EQ(size, depth * 7 - 3);   // "<a>" ... "<a/>" ... "</a>"
    freeXMLString(written);
}

TEST_F(XmlFiles, ParseFileCodesAndByteOrderMark)
{
    XMLResults r{eXMLErrorNone, -1, -1};
    EXPECT_TRUE(XMLNode::parseFile((tmp / "missing.xml").c_str(), "Setup", &r).isEmpty());
    EXPECT_EQ(r.error, eXMLErrorFileNotFound);
    EXPECT_EQ(r.line, 0);
    EXPECT_EQ(r.column, 0);

    r = {eXMLErrorNone, -1, -1};
    // A file that exists but is empty is told apart from a missing one by its code.
    EXPECT_TRUE(XMLNode::parseFile(tmp.Write("empty.xml", "").c_str(), "Setup", &r).isEmpty());
    EXPECT_EQ(r.error, eXMLErrorNoData);
    EXPECT_EQ(r.line, 0);

    std::string path = tmp.Write("bom.xml", "\xEF\xBB\xBF<Setup><Port/></Setup>");
    XMLNode setup = XMLNode::parseFile(path.c_str(), "setup", &r);
    EXPECT_EQ(r.error, eXMLErrorNone);
    EXPECT_EQ(compact(setup), "<Setup><Port/></Setup>");
    // Parsed again without a first tag because, with one, only the element is returned and a mark
    // left in front of it would go unnoticed.
    XMLNode whole = XMLNode::parseFile(path.c_str(), nullptr, &r);
    EXPECT_EQ(compact(whole), "<Setup><Port/></Setup>");   // the mark is not text
}

TEST_F(XmlFiles, Utf8FileFullOfNonAsciiTextIsNotTakenForWideText)
{
    // Mostly Cyrillic and CJK: as 32-bit units these bytes look like small
    // (negative) numbers; the file is still UTF-8.
    std::string name = "\xD0\x9F\xD0\xBE\xD0\xB4\xD1\x81\xD1\x82\xD0\xB0\xD0\xBD\xD1\x86\xD0\xB8\xD1\x8F "
                       "\xE5\x8F\x98\xE7\x94\xB5\xE7\xAB\x99";
    std::string text = "<S>";
    for (int i = 0; i < 40; ++i)
        text += name;
    text += "</S>";
    XMLResults r;
    XMLNode n = XMLNode::parseFile(tmp.Write("utf8.xml", text).c_str(), "S", &r);
    ASSERT_EQ(r.error, eXMLErrorNone) << XMLNode::getError(r.error);
    // Cuts off the 3 characters of the start tag and the 4 of the end tag. The repeated name
    // neither begins nor ends with a blank, so trimming leaves the text unchanged.
    EXPECT_EQ(std::string(n.getText()), text.substr(3, text.size() - 7));
    // With the last argument false, only the bytes themselves decide.
    EXPECT_EQ(XMLNode::detectEncoding(text.data(), static_cast<int>(text.size()), false), eXMLEncodingUTF8);
}

TEST_F(XmlFiles, WideTextFilesAreConverted)
{
    const std::u32string doc = U"<S n=\"\u00e9\u20ac\U0001F600\">\u00fc</S>";
    // Encodes the document as UTF-16 or UTF-32 in either byte order, with or without a byte order
    // mark, so the files do not depend on the byte order of the machine running the test.
    auto wide = [&](bool utf32, bool bigEndian, bool mark) {
        std::string out;
        auto unit = [&](std::uint32_t u, int bytes) {
            for (int i = 0; i < bytes; ++i) {
                // The shift selects which byte comes next: for FEFF in two bytes, big-endian
                // starts with a shift of 8 and writes FE FF, little-endian starts with 0 and
                // writes FF FE.
                int shift = bigEndian ? 8 * (bytes - 1 - i) : 8 * i;
                out += static_cast<char>((u >> shift) & 0xFF);
            }
        };
        if (mark)
            unit(0xFEFF, utf32 ? 4 : 2);
        for (char32_t c : doc) {
            // UTF-16 needs two units above FFFF. For 1F600 the rest after subtracting 10000 is
            // F600; its upper bits, 3D, give D83D and its lower ten, 200, give DE00.
            if (!utf32 && c > 0xFFFF) {
                unit(0xD800 + ((c - 0x10000) >> 10), 2);
                unit(0xDC00 + ((c - 0x10000) & 0x3FF), 2);
            } else {
                unit(c, utf32 ? 4 : 2);
            }
        }
        return out;
    };
    struct Case {
        const char* name;
        bool utf32, bigEndian, mark;
    };
    const Case cases[] = {
        {"utf16le.xml", false, false, true},
        {"utf16be.xml", false, true, true},
        {"utf32le.xml", true, false, true},
        {"utf32le-nomark.xml", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XMLResults r;
        XMLNode n = XMLNode::parseFile(tmp.Write(c.name, wide(c.utf32, c.bigEndian, c.mark)).c_str(), "S", &r);
        ASSERT_EQ(r.error, eXMLErrorNone) << XMLNode::getError(r.error);
        // The three characters take two, three and four bytes in UTF-8, so each of these lengths
        // is covered, and in the UTF-16 files the last one must be joined from its two units.
        EXPECT_STREQ(n.getAttribute("n"), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
        EXPECT_STREQ(n.getText(), "\xC3\xBC");
    }
    // An unpaired surrogate cannot be converted.
    std::string bad = wide(false, false, true);
    // The length is given because the literal contains NUL bytes and would otherwise end at the
    // first. In little-endian order it adds the unit D800, the first half of a pair, followed by a
    // less-than sign instead of a second half.
    bad += std::string("\x00\xD8<\x00/\x00", 6);
    XMLResults r;
    EXPECT_TRUE(XMLNode::parseFile(tmp.Write("bad.xml", bad).c_str(), "S", &r).isEmpty());
    EXPECT_EQ(r.error, eXMLErrorWideConversion);
}

TEST(XmlParser, DetectEncoding)
{
    struct Case {
        std::string text;
        bool useAttribute;
        XMLEncoding expected;
    };
    // The declared name counts only if the flag is set and the value is quoted. A declared UTF-8
    // that the bytes contradict gives unknown: E9 followed by t is no UTF-8 sequence. Without a
    // usable declaration the bytes decide, so the same E9 gives single-byte and plain ASCII gives
    // UTF-8.
    const Case cases[] = {
        {"<a/>", true, eXMLEncodingUnknown},   // too short to tell
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?><Setup/>", true, eXMLEncodingUTF8},
        {"<?xml version=\"1.0\"?><Setup>\xC3\xA9</Setup>", true, eXMLEncodingUTF8},
        {"<?xml version=\"1.0\"?><Setup>\xE9t\xE9</Setup>", false, eXMLEncodingSingleByte},
        {"<?xml version=\"1.0\" encoding = ' ISO-8859-1'?><S/>", true, eXMLEncodingSingleByte},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><S>\xE9t\xE9</S>", true, eXMLEncodingUnknown},
        {"<?xml version=\"1.0\" encoding=\"Shift-JIS\"?><S/>", true, eXMLEncodingShiftJIS},
        {"<?xml version=\"1.0\" encoding=\"gb2312\"?><S/>", true, eXMLEncodingGB2312},
        {"<?xml version=\"1.0\" encoding=\"big5\"?><S/>", true, eXMLEncodingBig5},
        {"<?xml version=\"1.0\" encoding=\"GBK\"?><S/>", true, eXMLEncodingGBK},
        {"<?xml version=\"1.0\" encoding=GBK?><Setup/>", true, eXMLEncodingUTF8},   // no quote: the guess
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(XMLNode::detectEncoding(c.text.data(), static_cast<int>(c.text.size()), c.useAttribute), c.expected);
    }
}

TEST(XmlParser, ValueHelpers)
{
    EXPECT_EQ(xmlTextToInt(" 42x", 7), 42);
    // The number helpers return the default for an empty text as they do for null, whereas
    // xmlTextOrDefault keeps an empty text and replaces only null.
    EXPECT_EQ(xmlTextToInt("", 7), 7);
    EXPECT_EQ(xmlTextToInt(nullptr, 7), 7);
    // The value is cut to one byte: 300 - 256 = 44.
    EXPECT_EQ(xmlTextToByte("300", 0), static_cast<char>(44));
    EXPECT_EQ(xmlTextToLong("-5", 0), -5);
    EXPECT_DOUBLE_EQ(xmlTextToDouble("2.5", 0.0), 2.5);
    EXPECT_STREQ(xmlTextOrDefault("", "d"), "");
    EXPECT_STREQ(xmlTextOrDefault(nullptr, "d"), "d");
    EXPECT_EQ(xmlTextFirstChar("yes", 'n'), 'y');
    EXPECT_EQ(xmlTextFirstChar("", 'n'), 'n');
}

using XmlOpenFileOrExitDeathTest = XmlFiles;

// GoogleTest runs suites whose name ends in DeathTest before the others, which is why the file
// fixture gets a second name here.
TEST_F(XmlOpenFileOrExitDeathTest, EndsTheProcessOnlyThroughItsOwnEntryPoint)
{
    // In this style each exit check starts the test program anew and runs this test up to that
    // check, so the files are written again in the child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string good = tmp.Write("hw.xml", "<?xml version=\"1.0\" encoding=\"utf-8\"?><Hardware board='PC'/>");
    EXPECT_STREQ(XMLNode::openFileOrExit(good.c_str(), "Hardware").getAttribute("board"), "PC");
    // Even a warning ends it, with status 255.
    std::string warn = tmp.Write("warn.xml", "<Hardware><x></Hardware>");
    // The unclosed x is only a warning for parseString, which would still return the tree; this
    // entry point accepts nothing but a parse without any complaint.
    EXPECT_EXIT(XMLNode::openFileOrExit(warn.c_str(), "Hardware"), ::testing::ExitedWithCode(255), "");
    EXPECT_EXIT(XMLNode::openFileOrExit((tmp / "missing.xml").c_str(), "Hardware"), ::testing::ExitedWithCode(255), "");
    // parseFile reports the same file without ending anything.
    XMLResults r;
    EXPECT_TRUE(XMLNode::parseFile((tmp / "missing.xml").c_str(), "Hardware", &r).isEmpty());
    EXPECT_EQ(r.error, eXMLErrorFileNotFound);
}

} // namespace

} // namespace xml_parser_test
