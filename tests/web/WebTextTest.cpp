// The web server's text pieces: escaping, query keys, digest opaque values,
// content types, routes, the output form and the log reader.
#include <sstream>

#include <gtest/gtest.h>

#include "web/WebText.h"

using namespace Gateway::Web;

// Control characters have no place in XML 1.0 even when escaped, so both functions are expected to
// replace them with a question mark.
TEST(WebText, EscapingKeepsEveryInsertedTextWellFormed)
{
    EXPECT_EQ(XmlEscaped("a\"b<c>&'d\x01"), "a&quot;b&lt;c&gt;&amp;&apos;d?");
    std::string out;
    AppendCdata(out, "x]]>y\x02");
    // A CDATA section ends at the first "]]>", so that sequence is split over two sections: the
    // first ends after "]]" and the next begins with ">". A reader joins them to the original
    // text.
    EXPECT_EQ(out, "<![CDATA[x]]]]><![CDATA[>y?]]>");
}

// The table separates a missing handle from an unusable one: "qh=abc" is present but not numeric,
// while a URL without the key is not present at all. The value is 0 in both cases, so a caller has
// to look at the flags.
TEST(WebText, QueryHandleTable)
{
    // Edge cases of the number: a leading blank is skipped, "&" ends it, and a value too large for
    // 64 bits is held at UINT64_MAX and still counts as numeric. Without a question mark, "qh=5"
    // belongs to the path and is no handle.
    struct Case {
        const char* url;
        bool present, numeric;
        uint64_t value;
    } cases[] = {
        {"/qv7event.xml", false, false, 0},
        {"/qv7event.xml?gi=true", false, false, 0},
        {"/qv7event.xml?gi=true&qh=0", true, true, 0},
        {"/x?qh= 42&y", true, true, 42},
        {"/x?qh=abc", true, false, 0},
        {"/x?qh=99999999999999999999999", true, true, UINT64_MAX},
        {"/xqh=5", false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const QueryHandle h = ParseQueryHandle(c.url);
        EXPECT_EQ(h.present, c.present);
        EXPECT_EQ(h.numeric, c.numeric);
        EXPECT_EQ(h.value, c.value);
    }
    // The text "gi=true" is enough, even as the tail of a longer key such as xgi.
    EXPECT_TRUE(AsksGeneralInterrogation("/qv7event.xml?xgi=true"));
}

TEST(WebText, DigestOpaqueIsBoundedAndNeedsItsQuotes)
{
    EXPECT_EQ(DigestOpaque("Digest username=\"u\", opaque=\"ABCDEF\", nc=1"), "ABCDEF");
    // Blanks around the equals sign are accepted, and 40 characters are cut to 32.
    EXPECT_EQ(DigestOpaque("Digest opaque = \"" + std::string(40, 'A') + "\""), std::string(32, 'A'));
    EXPECT_EQ(DigestOpaque("Digest opaque=ABC"), "");
    // A value whose closing quote is missing counts as absent and is not taken up to the end of
    // the text.
    EXPECT_EQ(DigestOpaque("Digest opaque=\"ABC"), "");
    // The header is examined up to a limited length; behind 1100 blanks the key is no longer
    // found.
    EXPECT_EQ(DigestOpaque(std::string(1100, ' ') + "opaque=\"A\""), "");
}

// The extension is what follows the last dot of the file name, compared with case: "PNG" is
// unknown and falls back to text/plain. A dot in a directory name does not count, whereas ".xml"
// is all extension and is recognised.
TEST(WebText, ContentTypeByExactExtension)
{
    EXPECT_STREQ(ContentTypeFor("/var/www/index.html"), "text/html");
    EXPECT_STREQ(ContentTypeFor("photo.PNG"), "text/plain");
    EXPECT_STREQ(ContentTypeFor("archive.tar.gz"), "application/x-gzip");
    EXPECT_STREQ(ContentTypeFor("/a.b/noext"), "text/plain");
    EXPECT_STREQ(ContentTypeFor("/log/events.csv"), "text/csv");
    EXPECT_STREQ(ContentTypeFor(".xml"), "text/xml");
}

// Accept-Encoding as browsers and proxies write it: gzip by name or by the
// wildcard, its quality 0 refusing it; a name outranks the wildcard.
TEST(WebText, AcceptEncodingAdmitsGzipUnlessItsQualityIsZero)
{
    // Coding names match whole but without regard to case, so "GZip" passes and "gzipx" does not;
    // x-gzip is an alias. A quality that is no number or lies above 1 refuses gzip, as 0 does.
    static const struct {
        const char* header;
        bool gzip;
    } kCases[] = {
        {"gzip, deflate, br, zstd", true},
        {"GZip", true},
        {"deflate , gzip ; q=0.5", true},
        {"x-gzip", true},
        {"*", true},
        {"gzip;q=0", false},
        {"gzip; q=0.000", false},
        {"gzip;Q=0", false},
        {"gzip;q=0, *;q=1", false},
        {"*;q=0", false},
        {"*;q=0, gzip", true},
        {"identity", false},
        {"deflate, br", false},
        {"gzipx, xgzip", false},
        {"gzip;q=nope", false},
        {"gzip;q=2", false},
        {"", false},
    };
    for (const auto& entry : kCases)
        EXPECT_EQ(AcceptsGzip(entry.header), entry.gzip) << entry.header;
    // A null pointer stands for a request without the header and gets the plain text.
    EXPECT_FALSE(AcceptsGzip(nullptr));
    // The compressed text is a gzip member of the same bytes' worth.
    const std::string text(5000, 'a');
    const std::string packed = GzipText(text);
    // A gzip member has at least a 10 byte header and an 8 byte trailer. The assertion also
    // protects the two reads below, of the format's identifying bytes.
    ASSERT_GE(packed.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
    // 5000 equal characters must shrink to under 100 bytes, which shows that the text is
    // compressed and not merely wrapped.
    EXPECT_LT(packed.size(), 100u);
    EXPECT_NE(TextTag("a"), TextTag("b"));
    // The suffix goes inside the quotes, so the tag stays a valid quoted entity tag and a cache
    // can tell the compressed form from the plain one.
    EXPECT_EQ(GzipTag("\"1-ab\""), "\"1-ab-gz\"");
}

// Each row gives a path, the kind of answer, the gate that must be open for it, and the file name
// handed on. The file is not always the path: "/" becomes /index.html, "/syslog" becomes
// /messages, a screen keeps just its last component, and the /javascript prefix is dropped. Of the
// page documents listed, /values.json alone is behind a gate.
TEST(WebText, RouteTableInOrder)
{
    struct Case {
        const char* path;
        WebRoute::Kind kind;
        WebRoute::Gate gate;
        const char* file;
    } cases[] = {
        {"/qv7error.xml", WebRoute::ErrorDocument, WebRoute::Logging, ""},
        {"/qv7event.xml", WebRoute::EventDocument, WebRoute::Events, ""},
        {"/", WebRoute::ContentFile, WebRoute::None, "/index.html"},
        {"/js/errorhandler.js", WebRoute::LogFile, WebRoute::Logging, "/js/errorhandler.js"},
        {"/events.csv", WebRoute::LogFile, WebRoute::Logging, "/events.csv"},
        {"/syslog", WebRoute::SysLog, WebRoute::Syslog, "/messages"},
        {"/info.html", WebRoute::InfoPage, WebRoute::GenInfo, "/info.html"},
        {"/svg/screens/a/b.svg", WebRoute::SvgFile, WebRoute::None, "b.svg"},
        {"/css/site.css", WebRoute::ContentFile, WebRoute::None, "/css/site.css"},
        {"/plant.json", WebRoute::PageDocument, WebRoute::None, "/plant.json"},
        {"/traffic.json", WebRoute::PageDocument, WebRoute::None, "/traffic.json"},
        {"/values.json", WebRoute::PageDocument, WebRoute::Events, "/values.json"},
        {"/javascript/dygraphs/dygraph.min.js", WebRoute::JavaScriptFile, WebRoute::None, "/dygraphs/dygraph.min.js"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const WebRoute route = FindRoute(c.path);
        EXPECT_EQ(route.kind, c.kind);
        EXPECT_EQ(route.gate, c.gate);
        EXPECT_EQ(route.file, c.file);
    }
}

// Control characters are those below 0x20 and 0x7f, and the hex digits of an escape may be in
// either case. %20 and %2e decode to a blank and a dot and so pass.
TEST(WebText, APathWithAControlCharacterRawOrEscapedIsTold)
{
    struct Case {
        std::string uri;
        bool control;
    } cases[] = {
        {"/page.js", false},
        {"/page.js%00.txt", true},
        {"/page.js%0a", true},
        {"/a%1Fb", true},
        {"/a%7fb", true},
        {"/a%20b%2e", false},
        {std::string("/a\tb"), true},
        {std::string("/a\x7f"), true},
        {"/a%0", false},     // an escape cut short decodes to nothing
        {"/a%zz00", false},  // not an escape
        {"/values.json?x=%00", false},  // the query is not the path
        {"/a%00?x=1", true},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PathHasControl(c.uri), c.control) << c.uri;
}

TEST(WebText, FormParserStopsAtAnUnknownKeyAndCutsValues)
{
    FormFields fields;
    FormParser parser(fields);
    const std::string body = "token=AB%43D&value=" + std::string(40, 'x') + "&type=D";
    // Fed in small pieces, split inside an escape.
    for (std::size_t i = 0; i < body.size(); i += 3)
        parser.Feed(body.data() + i, std::min<std::size_t>(3, body.size() - i));
    // This continues the value left open by the first part, so "D" and "O" join to "DO". The plus
    // sign decodes to a blank.
    parser.Feed("O&id=1+2&bad=1&action=select", 29);
    parser.Finish();
    EXPECT_EQ(fields.token, "ABCD");
    // 40 characters were sent; a value keeps the first 31 and the rest is dropped without stopping
    // the parser.
    EXPECT_EQ(fields.value, std::string(31, 'x'));
    EXPECT_EQ(fields.type, "DO");
    EXPECT_EQ(fields.id, "1 2");
    // The unknown key "bad" ends the parsing for good: fields read before it keep their values,
    // and the action after it is not taken, which leaves the form incomplete.
    EXPECT_TRUE(parser.Stopped());
    EXPECT_EQ(fields.action, "");
    EXPECT_FALSE(fields.Complete());
}

// 16 random bytes give 32 upper-case hex digits. Two equal draws of 128 random bits are too
// unlikely to make the last check fail by chance.
TEST(WebText, RandomIdentifiersComeFromTheSystemSource)
{
    const std::string a = RandomHex(16);
    const std::string b = RandomHex(16);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_NE(a, b);
}

namespace {

// Runs the log reader on a text as if it were the log file; the URL matters for the handle in its
// query.
std::string LogXml(std::string text, const char* url)
{
    std::istringstream in(text);
    return LogLinesToXml(in, url);
}

} // namespace

// The handle is the number of lines counted so far. A client sends back the last one it got and
// receives the lines after it: with 5 lines and qh=3 these are L4 and L5, and the new handle is 5.
TEST(LogReader, HandleFollowsTheCountedLines)
{
    const std::string three = "L1 one\nL2 two\nL3 three\n";
    // Handle 0 is a client's first request and yields just the newest line, not the whole log.
    // Without any handle no line is sent, only the current count.
    EXPECT_EQ(LogXml(three, "/qv7log.xml?qh=0"),
              "<entry><![CDATA[L3 three]]></entry><queryHandle>3</queryHandle>");
    EXPECT_EQ(LogXml(three, "/qv7log.xml?qh=3"), "<queryHandle>3</queryHandle>");
    EXPECT_EQ(LogXml(three, "/qv7log.xml"), "<queryHandle>3</queryHandle>");
    EXPECT_EQ(LogXml(three + "L4 four\nL5 five\n", "/qv7log.xml?qh=3"),
              "<entry><![CDATA[L4 four]]></entry><entry><![CDATA[L5 five]]></entry><queryHandle>5</queryHandle>");
    // A handle beyond the file (rotated): every line again.
    EXPECT_EQ(LogXml("aaaa\nbbbb\n", "/qv7log.xml?qh=10"),
              "<entry><![CDATA[aaaa]]></entry><entry><![CDATA[bbbb]]></entry><queryHandle>2</queryHandle>");
    // An empty file resets the handle to 0, so the client starts anew.
    EXPECT_EQ(LogXml("", "/qv7log.xml?qh=4"), "<queryHandle>0</queryHandle>");
}

TEST(LogReader, ShortLinesLongLinesAndCdataEnds)
{
    // Two characters and a line feed: not counted.
    EXPECT_EQ(LogXml("ab\nabc\n", "/?qh=0"), "<entry><![CDATA[abc]]></entry><queryHandle>1</queryHandle>");
    // 600 characters arrive as 255 + 255 + 90 (plus the line feed).
    const std::string all = LogXml(std::string(600, 'z') + "\n", "/?qh=10");
    // Long lines are counted by their pieces, so this one line gives handle 3. The requested
    // handle 10 lies beyond that, which makes the reader return all pieces.
    EXPECT_NE(all.find("<queryHandle>3</queryHandle>"), std::string::npos);
    // The opening and closing marks in the search text make sure that the last piece is exactly 90
    // characters long, without its line feed.
    EXPECT_NE(all.find("<![CDATA[" + std::string(90, 'z') + "]]>"), std::string::npos);
    EXPECT_EQ(LogXml("end ]]> <b>\n", "/?qh=0"),
              "<entry><![CDATA[end ]]]]><![CDATA[> <b>]]></entry><queryHandle>1</queryHandle>");
}
