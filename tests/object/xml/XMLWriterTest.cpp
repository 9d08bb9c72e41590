// The writer: compact and formatted forms, well-formed output judged by
// xmllint, parse-write-parse round trips, the file writer, the escaper and
// the Base64 codec.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include "LogCapture.h"
#include "TempDir.h"
#include "object/xml/XMLNode.h"

extern char** environ;

namespace {

using kavex::test::TempDir;
using XmlWriterFiles = kavex::test::TempDirTest;

std::string write(const XMLNode& n, int formatted)
{
    int size = -1;
    char* s = n.createXMLString(formatted, &size);
    std::string out = s ? std::string(s, size) : "(null)";
    freeXMLString(s);
    return out;
}

XMLNode parse(const std::string& text, XMLResults* r = nullptr)
{
    XMLResults local;
    XMLNode n = XMLNode::parseString(text.c_str(), nullptr, r ? r : &local);
    return n;
}

// Runs xmllint --noout on a file (no shell involved); answers its exit status
// and puts what it said into *message.
int xmllint(const TempDir& dir, const std::string& path, std::string* message)
{
    std::string out = dir / "xmllint.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    const char* argv[] = {"/usr/bin/xmllint", "--noout", path.c_str(), nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    *message = TempDir::Read(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Same elements, names, attributes, texts and clear sections in the same order.
void expectSameTree(const XMLNode& a, const XMLNode& b, const std::string& where = "/")
{
    ASSERT_EQ(a.isEmpty(), b.isEmpty()) << where;
    if (a.isEmpty())
        return;
    EXPECT_STREQ(a.getTagName(), b.getTagName()) << where;
    EXPECT_EQ(a.isDeclarationNode(), b.isDeclarationNode()) << where;
    ASSERT_EQ(a.attributeCount(), b.attributeCount()) << where;
    ASSERT_EQ(a.contentCount(), b.contentCount()) << where;
    for (int i = 0; i < a.contentCount(); ++i) {
        XMLNodeContent x = a.getContent(i);
        XMLNodeContent y = b.getContent(i);
        ASSERT_EQ(x.kind, y.kind) << where << " item " << i;
        switch (x.kind) {
        case eXMLContentAttribute:
            EXPECT_STREQ(x.attribute.name, y.attribute.name) << where;
            EXPECT_STREQ(x.attribute.value, y.attribute.value) << where;
            break;
        case eXMLContentText:
            EXPECT_STREQ(x.text, y.text) << where;
            break;
        case eXMLContentClear:
            EXPECT_STREQ(x.clear.value, y.clear.value) << where;
            EXPECT_STREQ(x.clear.openMarker, y.clear.openMarker) << where;
            break;
        case eXMLContentChild:
            expectSameTree(x.child, y.child, where + (x.child.getTagName() ? x.child.getTagName() : "") + "/");
            break;
        default:
            break;
        }
    }
}

TEST(XmlWriter, CompactAndFormattedForms)
{
    struct Case {
        const char* text;
        const char* compact;
        const char* formatted;
    };
    const Case cases[] = {
        {"<a/>", "<a/>", "<a/>\n"},
        {"<a id='1' on/>", "<a id=\"1\" on/>", "<a id=\"1\" on/>\n"},
        {"<a id='1'><b/></a>", "<a id=\"1\"><b/></a>", "<a id=\"1\">\n\t<b/>\n</a>\n"},
        {"<a><b>t</b></a>", "<a><b>t</b></a>", "<a>\n\t<b>t</b>\n</a>\n"},
        {"<a>t<b/></a>", "<a>t<b/></a>", "<a>\n\tt\n\t<b/>\n</a>\n"},
        {"<a v='&lt;&amp;&quot;'>&lt;&amp;&gt;'</a>", "<a v=\"&lt;&amp;&quot;\">&lt;&amp;&gt;&apos;</a>",
         "<a v=\"&lt;&amp;&quot;\">&lt;&amp;&gt;&apos;</a>\n"},
        {"<a><![CDATA[<&>]]><!--c--></a>", "<a><![CDATA[<&>]]><!--c--></a>", "<a>\n\t<![CDATA[<&>]]>\n\t<!--c-->\n</a>\n"},
        {"<?xml version=\"1.0\"?><S><P/></S>", "<?xml version=\"1.0\"?><S><P/></S>",
         "<?xml version=\"1.0\"?>\n<S>\n\t<P/>\n</S>\n"},
        // A nameless document root renders only its content.
        {"<x/><y/>", "<x/><y/>", "<x/>\n<y/>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        XMLNode n = parse(c.text);
        EXPECT_EQ(write(n, 0), c.compact);
        EXPECT_EQ(write(n, 1), c.formatted);
    }

    XMLNode n = XMLNode::createXMLTopNode("e");
    n.appendAttribute("", "dropped");
    n.appendAttribute("k", "v");
    EXPECT_EQ(write(n, 0), "<e k=\"v\"/>");
    EXPECT_EQ(write(XMLNode(), 0), "(null)");

    // Without dropping white space the writer never formats.
    XMLNode::configureParser(eXMLEncodingUTF8, true, false, true);
    std::string unformatted = write(parse("<a id='1'><b/></a>"), 1);
    XMLNode::configureParser(eXMLEncodingUTF8, true, true, true);
    EXPECT_EQ(unformatted, "<a id=\"1\"><b/></a>");
}

// A setup with what needs escaping everywhere, mixed content and non-ASCII text.
XMLNode trickySetup()
{
    XMLNode setup = XMLNode::createXMLTopNode("Setup");
    setup.appendAttribute("name", "A & B <\"main\"> 'site'");
    XMLNode ports = setup.addChild("Ports");
    for (int i = 0; i < 3; ++i) {
        XMLNode port = ports.addChild("Port");
        port.appendAttribute("id", std::to_string(i).c_str());
        port.appendAttribute("speed", "9600");
        port.insertText(i == 1 ? "x < y && y > z" : "\xD0\x9F\xD0\xBE\xD1\x80\xD1\x82 \xC3\xA9");
    }
    setup.insertClear("if (a < b && c > d) { }");
    setup.insertClear(" comment - with dashes ", "<!--", "-->");
    XMLNode mixed = setup.addChild("Mixed");
    mixed.insertText("before");
    mixed.addChild("Inner").appendAttribute("q", "'");
    mixed.insertText("after ]]> end");
    return setup;
}

TEST_F(XmlWriterFiles, OutputIsWellFormedForXmllint)
{
    XMLNode setup = trickySetup();
    const std::string compactPath = tmp.Write("compact.xml", write(setup, 0));
    const std::string formattedPath = tmp.Write("formatted.xml", write(setup, 1));
    const std::string savedPath = tmp / "saved.xml";
    ASSERT_EQ(setup.saveToFile(savedPath.c_str(), nullptr, true), eXMLErrorNone);
    XMLNode parsedDoc = XMLNode::parseString(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!--top-->\n<S a=\"&#233;\"><![CDATA[x<y]]>t&amp;<E/></S>");
    const std::string declarationPath = tmp.Write("declaration.xml", write(parsedDoc, 1));
    for (const std::string& path : {compactPath, formattedPath, savedPath, declarationPath}) {
        std::string message;
        EXPECT_EQ(xmllint(tmp, path, &message), 0) << path << ":\n" << message << TempDir::Read(path);
    }
    // The file starts with the byte-order mark and the XML declaration.
    EXPECT_EQ(TempDir::Read(savedPath).substr(0, 42), "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n");
}

TEST(XmlWriter, ParseWriteParseKeepsTheTree)
{
    const std::string docs[] = {
        write(trickySetup(), 0),
        "<?xml version=\"1.0\"?>\n<!-- c -->\n<Setup device=\"1\">\n <Channel id='c1' enabled>\n"
        "  <Device id=\"d\" addr=5><Objects><Object id='o1' type='DI'>breaker &amp; isolator</Object></Objects>"
        "</Device>\n </Channel>\n <Web><User><![CDATA[admin]]></User></Web>text &#xE9;\n</Setup>",
        "<a>t1<b/>t2<![CDATA[c]]>t3</a>",
    };
    for (const std::string& doc : docs) {
        SCOPED_TRACE(doc);
        XMLResults r;
        XMLNode first = parse(doc, &r);
        ASSERT_EQ(r.error, eXMLErrorNone);
        for (int formatted : {0, 1}) {
            std::string text = write(first, formatted);
            XMLNode second = parse(text, &r);
            ASSERT_EQ(r.error, eXMLErrorNone) << text;
            expectSameTree(first, second);
            EXPECT_EQ(write(second, formatted), text);
        }
    }
}

TEST(XmlWriter, GrowingAndSizedRenderingsAgree)
{
    // createXMLString writes in one pass into a buffer that grows;
    // CreateXMLStringR counts first and then writes into the caller's
    // buffer. Texts long enough to make the buffer grow several times, with
    // something to escape across every growth.
    for (int n : {1, 30, 300, 3000}) {
        std::string text = "<S a='x&amp;y'>";
        for (int i = 0; i < n; ++i)
            text += "<Item id=\"" + std::to_string(i) + "\" v='&lt;&quot;&apos;&gt;'>t &amp; " + std::string(i % 40, 'x') +
                    "</Item><!-- c -->";
        text += "</S>";
        XMLNode node = parse(text);
        for (int formatted : {0, 1}) {
            SCOPED_TRACE(std::to_string(n) + (formatted ? " formatted" : " compact"));
            std::string grown = write(node, formatted);
            int level = formatted ? 0 : -1;
            int size = XMLNode::CreateXMLStringR(node.record(), nullptr, level);
            ASSERT_EQ(size, static_cast<int>(grown.size()));
            std::vector<char> buffer(size + 1, '#');
            EXPECT_EQ(XMLNode::CreateXMLStringR(node.record(), buffer.data(), level), size);
            EXPECT_EQ(std::string(buffer.data(), size), grown);
            EXPECT_EQ(buffer[size], '#');   // nothing written beyond
        }
    }
}

TEST_F(XmlWriterFiles, SaveToFileReportsFailures)
{
    XMLNode n = XMLNode::parseString("<Setup/>");
    EXPECT_EQ(n.saveToFile((tmp / "no/such/dir/x.xml").c_str()), eXMLErrorCannotOpenForWriting);
    EXPECT_EQ(XMLNode().saveToFile((tmp / "empty.xml").c_str()), eXMLErrorNone);
    EXPECT_FALSE(TempDir::Exists(tmp / "empty.xml"));

    XMLNode::configureParser(eXMLEncodingSingleByte);
    std::string path = tmp / "latin.xml";
    XMLError e = n.saveToFile(path.c_str(), "windows-1252", false);
    XMLNode::configureParser(eXMLEncodingUTF8);
    EXPECT_EQ(e, eXMLErrorNone);
    EXPECT_EQ(TempDir::Read(path), "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n<Setup/>");
}

TEST(XmlWriter, StreamsAndLogMessages)
{
    XMLNode n = parse("<a x='1'><b/></a>");
    std::ostringstream os;
    os << n << "|" << XMLNode();
    EXPECT_EQ(os.str(), "<a x=\"1\"><b/></a>|");

    kavex::test::LogCapture capture("test.xml.writer");
    LOG4CXX_INFO(log4cxx::Logger::getLogger("test.xml.writer"), "setup " << n);
    EXPECT_TRUE(capture.Contains("setup <a x=\"1\"><b/></a>"));
}

TEST(XmlWriter, Escaper)
{
    XMLEscaper escaper;
    EXPECT_STREQ(escaper.escape("a<b&\"c'>"), "a&lt;b&amp;&quot;c&apos;&gt;");
    EXPECT_STREQ(escaper.escape("plain \xC3\xA9"), "plain \xC3\xA9");
    EXPECT_STREQ(escaper.escape(""), "");
    escaper.release();
    EXPECT_STREQ(escaper.escape("&"), "&amp;");
}

TEST(XmlWriter, Base64)
{
    XMLBase64Codec codec;
    struct Case {
        std::string bytes;
        const char* text;
    };
    const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                          {std::string("\x00\xFF\x10", 3), "AP8Q"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto bytes = reinterpret_cast<const unsigned char*>(c.bytes.data());
        EXPECT_STREQ(codec.encode(bytes, static_cast<int>(c.bytes.size())), c.text);
        int size = -1;
        XMLError e = eXMLErrorCannotWrite;
        unsigned char* back = codec.decode(c.text, &size, &e);
        EXPECT_EQ(e, eXMLErrorNone);
        ASSERT_EQ(size, static_cast<int>(c.bytes.size()));
        if (size) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(back), size), c.bytes);
        }
    }
    EXPECT_EQ(XMLBase64Codec::encodedLength(0, false), 5);
    EXPECT_EQ(XMLBase64Codec::encodedLength(108, true), 147);

    // Formatted: 72 characters per line; decoding skips the line feeds.
    std::vector<unsigned char> data(200);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7);
    std::string text = codec.encode(data.data(), 200, true);
    EXPECT_LE(static_cast<int>(text.size()) + 1, XMLBase64Codec::encodedLength(200, true));
    EXPECT_EQ(text.find('\n'), 72u);
    int size = 0;
    unsigned char* back = codec.decode(text.c_str(), &size);
    ASSERT_EQ(size, 200);
    EXPECT_EQ(std::vector<unsigned char>(back, back + size), data);

    struct Bad {
        const char* text;
        int bufferSize;
        XMLError sizeError;
        int intoAnswer;
        XMLError intoError;
    };
    const Bad bad[] = {
        {"Zm#v", 3, eXMLErrorBase64IllegalChar, 0, eXMLErrorBase64IllegalChar},
        {"Zm9", 2, eXMLWarnBase64LengthNotMultipleOf4, 1, eXMLWarnBase64Truncated},
        {"Zm9vYg==", 3, eXMLErrorNone, 0, eXMLErrorBase64BufferTooSmall},
        {"Zm9v\n Zg==", 4, eXMLErrorNone, 2, eXMLErrorNone},
        {"Zg", 1, eXMLWarnBase64LengthNotMultipleOf4, 1, eXMLWarnBase64Truncated},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.text);
        XMLError e = eXMLErrorCannotWrite;
        XMLBase64Codec::decodedSize(b.text, &e);
        EXPECT_EQ(e, b.sizeError);
        unsigned char buffer[8] = {};
        EXPECT_EQ(XMLBase64Codec::decodeInto(b.text, buffer, b.bufferSize, &e), b.intoAnswer);
        EXPECT_EQ(e, b.intoError);
    }
    XMLError e;
    EXPECT_EQ(XMLBase64Codec::decodedSize("#", &e), 0);
    EXPECT_EQ(e, eXMLErrorBase64IllegalChar);
}

} // namespace
