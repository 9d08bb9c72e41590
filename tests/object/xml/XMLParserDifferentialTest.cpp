// The parser against the reference parser on generated texts: every result
// code, position and tree must be the same, for each encoding and option.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "object/xml/ReferenceXMLParser.h"
#include "object/xml/XMLNodeData.h"

namespace {

using namespace xmltree;

// Feeds each text to the reference parser and to XMLNode::parseString and compares what they
// return as two strings. The texts come from two random generators or a hand-written list; compare
// parses each one with three first tags, describe puts the result code and position in front of
// the tree, and dump walks the records. A difference anywhere in the tree thus becomes a readable
// difference between two lines. The parser options are set with configureParser before texts are
// compared, and the fixture puts them back afterwards.
std::string quoted(const char* s)
{
    // Null and empty stay distinct: an attribute without a value prints as (null), one with an
    // empty value as two quotes.
    return s ? "'" + std::string(s) + "'" : std::string("(null)");
}

// Everything the tree holds, in document order.
void dump(const Rec* r, std::string& out)
{
    out += "{" + quoted(r->name) + (r->isDeclaration ? " decl" : "");
    for (int i = 0; i < r->nAttribute; ++i)
        out += " @" + quoted(attributesOf(r)[i].name) + "=" + quoted(attributesOf(r)[i].value);
    // The order array interleaves texts, clear sections and children as they stood in the
    // document. Each entry packs the kind in its low two bits and the index into that kind's own
    // array above them: 9 is binary 1001, so kind 1, index 2.
    const int* order = orderOf(r);
    for (int j = 0; j < contentTotal(r); ++j) {
        int index = order[j] >> 2;
        switch (order[j] & 3) {
        case eXMLContentText:
            out += " text" + quoted(textsOf(r)[index]);
            break;
        case eXMLContentClear: {
            const XMLClearSection& c = clearsOf(r)[index];
            out += " clear" + quoted(c.openMarker) + quoted(c.value) + quoted(c.closeMarker);
            break;
        }
        default: {
            const Rec* child = childrenOf(r)[index];
            // Parent links are not visible in the printed tree, so a wrong one is written out as
            // well; otherwise two trees that differ only there would compare equal.
            if (child->parent != r)
                out += " (bad parent)";
            // Recursion is enough here because the compared texts are short and so nest only a
            // little.
            dump(child, out);
            break;
        }
        }
    }
    out += "}";
}

std::string describe(const XMLNode& n, const XMLResults& r)
{
    std::string out = std::to_string(r.error) + "@" + std::to_string(r.line) + ":" + std::to_string(r.column) + " ";
    // An empty node has no content to walk, but its code and position are still compared.
    if (n.isEmpty())
        return out + "(empty)";
    dump(n.record(), out);
    // The answer should stand on its own even when it was found below another element, so a parent
    // still attached to it is made visible.
    if (n.getParentNode().isEmpty() == false)
        out += " (has parent)";
    return out;
}

// Pieces texts are made of: markup, names, entities, blanks, multi-byte
// characters whole and cut, and bytes that are ASCII delimiters in second
// position of a double-byte character.
const char* const kPieces[] = {
    "<", "</", ">", "/>", "/", "=", "'", "\"", "<?", "?>", "?", "<![CDATA[", "]]>", "<!DOCTYPE", "<!--", "-->",
    "<PRE>", "</PRE>", "]>", "[", "<!", "&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&AMP;", "&Lt;", "&#65;",
    "&#x41;", "&#X6a;", "&#233;", "&#xE9;", "&#300;", "&#;", "&#0;", "&#1x;", "&#12", "&", ";", "&bogus;", "&am",
    " ", " ", "  ", "\t", "\n", "\r\n", "a", "b", "A", "B", "ab", "Setup", "setup", "Port", "x?", "xml", "id",
    "1", "v", "text with blanks", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC3", "\xE0", "\xF4",
    "\xE0<", "\xC3&", "\x83<", "\x83", "\x81&", "\xA1\xA1", "\xFF", "\x80",
};

// Joins 0 to 40 pieces picked independently, so most texts are malformed and some are empty. The
// distribution includes both bounds, hence the minus one on the table size.
std::string randomText(std::mt19937& rng)
{
    std::uniform_int_distribution<int> pieces(0, sizeof kPieces / sizeof kPieces[0] - 1);
    std::uniform_int_distribution<int> count(0, 40);
    std::string s;
    int n = count(rng);
    for (int i = 0; i < n; ++i)
        s += kPieces[pieces(rng)];
    return s;
}

// A mostly well-formed document, then a few bytes changed, taken out or
// repeated.
std::string randomDocument(std::mt19937& rng)
{
    // One percentage roll serves all choices below, reduced with a modulo where a smaller range is
    // needed.
    std::uniform_int_distribution<int> pick(0, 99);
    std::string s;
    if (pick(rng) < 30)
        s += "<?xml version=\"1.0\" encoding='utf-8'?>\n";
    std::vector<std::string> open;
    int steps = pick(rng) / 2 + 1;
    for (int i = 0; i < steps; ++i) {
        int k = pick(rng);
        // At most eight generated elements are open at once. At that limit a roll below 30 falls
        // through to the next branch and closes one instead.
        if (k < 30 && open.size() < 8) {
            // With only the names a to d, nested elements often share a name, and a misplaced end
            // tag often matches some enclosing element.
            std::string name = std::string(1, static_cast<char>('a' + pick(rng) % 4));
            s += "<" + name;
            // Counts down, so a roll of 2 gives the attributes r and q, in that order, and no name
            // occurs twice in one tag.
            for (int a = pick(rng) % 4; a > 0; --a)
                s += std::string(" ") + static_cast<char>('p' + a) + (pick(rng) < 50 ? "=\"v&amp;1\"" : "='x y'");
            if (pick(rng) < 25) {
                s += "/>";
            } else {
                s += ">";
                open.push_back(name);
            }
        } else if (k < 50 && !open.empty()) {
            // About one end tag in ten is named z, which no generated start tag uses. The name is
            // popped all the same, so later end tags may no longer fit what the parser has open.
            s += "</" + (pick(rng) < 90 ? open.back() : std::string("z")) + ">";
            open.pop_back();
        } else if (k < 75) {
            s += pick(rng) < 50 ? "\n\t  text &lt;here&gt; " : "\xC3\xA9t\xC3\xA9 &#233;";
        } else if (k < 82) {
            s += "<!-- note -->";
        } else if (k < 88) {
            s += "<![CDATA[ <raw> & ]]>";
        } else if (k < 92) {
            s += "<PRE> a < b </PRE>";
        } else {
            // The roll stops at 99, so a table of more than 100 pieces would have entries this
            // line cannot reach.
            s += kPieces[pick(rng) % (sizeof kPieces / sizeof kPieces[0])];
        }
    }
    // Stops at the first roll of 80 or more, which leaves some documents with elements still open
    // at their end.
    while (!open.empty() && pick(rng) < 80) {
        s += "</" + open.back() + ">";
        open.pop_back();
    }
    // Makes up to two edits. The erase below can empty the string, and the modulo by its size
    // needs at least one byte, so emptiness is tested before each edit.
    for (int m = pick(rng) % 3; m > 0 && !s.empty(); --m) {
        std::size_t at = static_cast<std::size_t>(rng() % s.size());
        switch (pick(rng) % 3) {
        case 0: s[at] = kPieces[pick(rng) % (sizeof kPieces / sizeof kPieces[0])][0]; break;
        case 1: s.erase(at, 1 + pick(rng) % 3); break;
        default: s.insert(at, s.substr(at, 1 + pick(rng) % 5)); break;
        }
    }
    return s;
}

// One parser setup to compare under. The second argument of configureParser is not part of it:
// both tests pass true.
struct Options {
    XMLEncoding encoding;
    bool dropWhiteSpace;
    bool removeCommentsInText;
};

// Options set by one test would otherwise carry over to the next in the same process, so the
// destructor resets them.
class XmlParserDifferential : public ::testing::Test {
protected:
    ~XmlParserDifferential() override { XMLNode::configureParser(eXMLEncodingUTF8, true, true, true); }

    void compare(const std::string& text)
    {
        for (const char* firstTag : {static_cast<const char*>(nullptr), "a", "Setup"}) {
            // The two positions start from different values on purpose: if either parser leaves
            // line or column unwritten, the descriptions differ instead of agreeing by accident.
            XMLResults expected{eXMLErrorNone, -7, -7};
            XMLResults actual{eXMLErrorNone, -9, -9};
            // An exact copy, so the address checker sees any read beyond the
            // text's length.
            std::vector<char> exact(text.begin(), text.end());
            XMLNode want = reference::parse(exact.data(), exact.size(), firstTag, &expected);
            XMLNode got = XMLNode::parseString(exact.data(), exact.size(), firstTag, &actual);
            std::string a = describe(want, expected);
            std::string b = describe(got, actual);
            if (a != b) {
                ADD_FAILURE() << "text: \"" << text << "\" first tag " << quoted(firstTag) << "\nreference: " << a
                              << "\nparser:    " << b;
                // ADD_FAILURE does not end the test, so the remaining first tags are still tried;
                // the count lets the random test stop early.
                ++failures;
            }
        }
    }

    int failures = 0;
};

// Each setting gets 500 rounds of two texts with three first tags, 3000 comparisons. The failure
// count is not reset between settings, so once it reaches five the remaining settings run no
// rounds.
TEST_F(XmlParserDifferential, GeneratedTextsParseAsTheReferenceParsesThem)
{
    const Options options[] = {
        {eXMLEncodingUTF8, true, true},         {eXMLEncodingUTF8, false, false},
        {eXMLEncodingSingleByte, true, true},   {eXMLEncodingShiftJIS, true, false},
        {eXMLEncodingGB2312, false, true},      {eXMLEncodingBig5, true, true},
    };
    // The fixed seed repeats the same texts from run to run, but the standard leaves the
    // distributions' algorithm open, so another standard library may produce others. One generator
    // serves all settings, so each sees different texts.
    std::mt19937 rng(20240517);
    for (const Options& o : options) {
        XMLNode::configureParser(o.encoding, true, o.dropWhiteSpace, o.removeCommentsInText);
        for (int i = 0; i < 500 && failures < 5; ++i) {
            compare(randomText(rng));
            compare(randomDocument(rng));
        }
    }
}

TEST_F(XmlParserDifferential, HandPickedTexts)
{
    // The first entries cut a tag off after each of its parts; later ones cover stray end tags,
    // declarations, quotes, comments and character references.
    const char* const texts[] = {
        "", " ", "<", "<a", "<a ", "<a b", "<a b=", "<a b='", "<a b=c", "<a b=c/", "<a/", "</", "</a", "</a ",
        "<a>x</a b>", "<a></a >", "<a></A>", "<a><b></a>", "<r><a></b><c/></r>", "<a/></b><c/>", "<?xml?>",
        "<?xml v='1'?><a/>", "<?xml v=1?><a/>", "<a><?p x?></a>", "<a><?p x='1'?>t</a>", "<a b c d=e f/>",
        "<a b=\"x'y\" c='x\"y'/>", "<a b='x<y'/>", "<a>\"q<b/>\"</a>", "<a>x=y/>z</a>", "<a>t<!--c-->u</a>",
        "<a>t <!--c--> u <!--d--> v</a>", "<!DOCTYPE a [<!ENTITY x 'y'>]><a/>", "<!DOCTYPE a><a/>",
        "<!DOCTYPE a [", "<PRE>x</PRE>", "<pre>x</pre>", "<a>&#233;&#x80;&#xFF;&#256;</a>",
        "<a b='&lt;&amp&gt;'/>", "<a>\xC3\xA9<b/>\xE2\x82\xAC</a>", "<a>\xE0</a>", "<a>\xC3<b/></a>",
        "< a >x</ a >", "<a\tb='1'\n/>", "<a>x</a>tail", "text<a/>text", "<a>x</a><b>y</b>",
        // Texts decoded as they are scanned, and handed back when another
        // reference, a multi-byte character or unusual markup follows.
        "<a><b>x &amp; y &lt;z&gt; &quot;q&quot; &apos;</b></a>", "<a><b> &amp; </b>\n</a>",
        "<a><b>&lt;&#65;&gt;</b></a>", "<a><b>&amp;\xC3\xA9&amp;</b></a>", "<a><b>&amp;\xC3\xA9</b></a>",
        "<a><b>&amp;&AMP;</b></a>",
        "<a>&amp;<!--c-->&lt;</a>", "<a>x&amp;y<?p?>z</a>", "<a>&amp; x", "<a>&amp;</b>", "<a>&amp;&#32;</a>",
        "<a>&amp;&bogus;</a>", "<a>&lt;&#0;</a>", "<a> &gt; <b/> &lt; </a>", "<a>&amp</a>", "<a>&amp;",
    };
    const Options options[] = {
        {eXMLEncodingUTF8, true, true}, {eXMLEncodingUTF8, false, false}, {eXMLEncodingShiftJIS, true, true}};
    for (const Options& o : options) {
        XMLNode::configureParser(o.encoding, true, o.dropWhiteSpace, o.removeCommentsInText);
        for (const char* t : texts)
            compare(t);
    }
}

} // namespace
