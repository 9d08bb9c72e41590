// The token-by-token parser, kept as the reference the fast parser in
// src/object/xml must equal on every input: the same result code, position,
// tree, texts and attribute values. It reads one token at a time (a blank
// ends a token, every "<" is compared with each clear-section opener, every
// string is copied on its own), which makes it slow and easy to follow.
#include "object/xml/ReferenceXMLParser.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "object/xml/XMLNodeData.h"

namespace reference {

using namespace xmltree;

namespace {

// Clear sections, tried in this order.
struct ClearTag {
    // The parser stores this pointer in the tree without copying the text, and flushText
    // recognises a comment by comparing the pointer, so the markers must stay static strings.
    const char* open;
    // Must equal the length of open, since nextToken compares exactly this many bytes. The
    // comparison respects case: "<pre>" is an ordinary tag.
    std::size_t openLength;
    const char* close;
};
// The positions matter as well as the contents: readClear tests for entry 1 (DOCTYPE) and
// kCommentTag points to entry 2, so a new entry belongs at the end.
const ClearTag kClearTags[] = {
    {"<![CDATA[", 9, "]]>"},
    {"<!DOCTYPE", 9, ">"},
    {"<!--", 4, "-->"},
    {"<PRE>", 5, "</PRE>"},
};
// Stored as the closing marker in place of ">" when a DOCTYPE has an internal subset.
const char* const kDoctypeSubsetClose = "]>";
const ClearTag* const kCommentTag = &kClearTags[2];

struct Entity {
    const char* text;
    std::size_t length;
    char value;
};
// The lengths include the "&" and the ";". decode compares without regard to case, so "&AMP;" also
// gives "&".
const Entity kEntities[] = {
    {"&amp;", 5, '&'}, {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&quot;", 6, '"'}, {"&apos;", 6, '\''},
};

enum TokenKind {
    kText = 0,
    kQuoted = 1,
    kTagStart = 2,
    kEndTagStart = 3,
    kTagClose = 4,
    kEquals = 5,
    kDeclarationStart = 6,
    kShortClose = 7,
    kClear = 8,
    kEndOfText = 9
};

// Start and length are positions in the source, with nothing copied. A quoted token includes both
// quotes, a clear token covers only the opener, and clear is null for the other kinds.
struct Token {
    TokenKind kind;
    std::size_t start;
    std::size_t length;
    const ClearTag* clear;
};

// A NUL-terminated copy of n bytes in the arena.
char* copyString(Arena* arena, const char* s, std::size_t n)
{
    char* p = static_cast<char*>(arena->alloc(n + 1, 1));
    std::memcpy(p, s, n);
    p[n] = 0;
    return p;
}

// Folds only A to Z, whatever the locale, and leaves the bytes of multi-byte characters from 128
// up alone.
unsigned char lowerAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// Does no bounds check of its own: the caller must make sure that n bytes are there on both sides,
// as matchesEndTag and decode do before they call it.
bool equalNoCase(const unsigned char* a, const char* b, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (lowerAscii(a[i]) != lowerAscii(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Working storage of one open element: its content collects here and is
// copied to the tree, cut to size, when the element ends.
struct Scratch {
    std::vector<Rec*> children;
    std::vector<char*> texts;
    std::vector<XMLClearSection> clears;
    std::vector<XMLAttributeEntry> attributes;
    // Sequence of children, texts and clear sections as they stood in the source. An entry is the
    // index in its own list times 4 plus the content kind, so the third child is (2 << 2) +
    // eXMLContentChild. The kind is read back with "& 3" and must fit in two bits. Attributes have
    // no entry here.
    std::vector<int> order;

    // Emptied vectors keep their capacity, so later elements at the same depth reuse the memory.
    void clear()
    {
        children.clear();
        texts.clear();
        clears.clear();
        attributes.clear();
        order.clear();
    }
};

// kOutside means that the start tag is finished and content is being read. The other three states
// take turns inside a start tag: name, equals, value, and back to name.
enum FrameState { kOutside, kAttributeName, kAttributeEquals, kAttributeValue };

struct Frame {
    Rec* rec;
    FrameState state;
    // Kept as a position because the name is copied only once it is known whether a value follows;
    // meaningful only in the equals and value states.
    std::size_t nameStart;    // remembered attribute name
    std::size_t nameLength;
};

// Keeps its own stack of frames in place of recursion, so nesting depth uses heap memory and not
// the call stack. An object serves one run, since the position, error and pending text start from
// their initial values and are not reset.
class Parser {
public:
    Parser(const char* text, std::size_t length, Arena* arena)
        : m_text(reinterpret_cast<const unsigned char*>(text)), m_length(length), m_arena(arena),
          m_charLength(activeCharLength())
    {
    }

    void run(Rec* root);

    XMLError error() const { return m_error; }
    // After an unmatched end tag the parse may have gone on, so the position remembered at that
    // tag is reported and not the place where reading stopped.
    std::size_t stopIndex() const { return m_error == eXMLWarnUnmatchedEndTag ? m_missingEndTag : m_index; }

private:
    // Moves by whole characters, so that a later byte of a multi-byte character is not mistaken
    // for a delimiter. A character cut off by the end of the text is clamped to the end.
    std::size_t step(std::size_t i) const
    {
        i += m_charLength[m_text[i]];
        return i > m_length ? m_length : i;
    }

    Token nextToken();
    std::size_t scanText(std::size_t j);
    bool matchesEndTag(const char* name, std::size_t tagStart) const;

    Rec* newElement(const Token& nameToken, bool isDeclaration, Rec* parent);
    char* decode(std::size_t begin, std::size_t end);
    bool flushText(Scratch& sc, std::size_t upTo);
    bool readClear(Scratch& sc, const Token& t);
    void appendAttribute(Scratch& sc, std::size_t nameStart, std::size_t nameLength, char* value);
    void finish(Frame& f, Scratch& sc);

    const unsigned char* m_text;
    std::size_t m_length;
    Arena* m_arena;
    const unsigned char* m_charLength;

    std::size_t m_index = 0;
    // Start of the content text not yet stored. It belongs to whichever element is on top of the
    // stack, and it starts out valid at 0 so that text before the first tag goes to the root.
    std::size_t m_pendingText = 0;
    bool m_hasPendingText = true;
    std::size_t m_missingEndTag = 0;
    XMLError m_error = eXMLErrorNone;
    std::size_t m_endTagStart = 0;   // pending end tag (an index into the text)
    bool m_hasEndTag = false;

    std::vector<Frame> m_frames;
    std::vector<Scratch> m_scratch;   // one per open element, by depth
};

// Answers the end of the text token and sets m_index to where the next token begins: past a blank,
// but on a delimiter, which is a token of its own. A slash ends the text only before ">", so "a/b"
// is one token while "a/>" gives "a".
std::size_t Parser::scanText(std::size_t j)
{
    while (j < m_length) {
        unsigned char c = m_text[j];
        if (isSpace(c)) {
            m_index = j + 1;
            return j;
        }
        if (c == '<' || c == '>' || c == '=' || (c == '/' && j + 1 < m_length && m_text[j + 1] == '>')) {
            m_index = j;
            return j;
        }
        j = step(j);
    }
    m_index = m_length;
    return m_length;
}

// Skips blanks, then classifies by the first byte. The content state relies on t.start pointing
// behind those blanks and takes the skipped ones from the source later.
Token Parser::nextToken()
{
    std::size_t i = m_index;
    while (i < m_length && isSpace(m_text[i]))
        ++i;
    Token t{kEndOfText, i, 0, nullptr};
    if (i >= m_length) {
        m_index = i;
        return t;
    }
    unsigned char c = m_text[i];
    switch (c) {
    case '<':
        // The openers begin with "<" too, so they have to be tried before the tag forms below. The
        // length is compared first to keep memcmp inside the text.
        for (const ClearTag& ct : kClearTags) {
            if (m_length - i >= ct.openLength && std::memcmp(m_text + i, ct.open, ct.openLength) == 0) {
                t.kind = kClear;
                t.clear = &ct;
                t.length = ct.openLength;
                m_index = i + ct.openLength;
                return t;
            }
        }
        if (i + 1 < m_length && m_text[i + 1] == '/') {
            t.kind = kEndTagStart;
            t.length = 2;
        } else if (i + 1 < m_length && m_text[i + 1] == '?') {
            t.kind = kDeclarationStart;
            t.length = 2;
        } else {
            t.kind = kTagStart;
            t.length = 1;
        }
        m_index = i + t.length;
        return t;
    case '=':
        t.kind = kEquals;
        t.length = 1;
        m_index = i + 1;
        return t;
    case '>':
        t.kind = kTagClose;
        t.length = 1;
        m_index = i + 1;
        return t;
    case '/':
        if (i + 1 < m_length && m_text[i + 1] == '>') {
            t.kind = kShortClose;
            t.length = 2;
            m_index = i + 2;
            return t;
        }
        break;
    case '"':
    case '\'': {
        std::size_t j = i + 1;
        // A "<" also stops the search, so an apostrophe in content cannot pair up with one in a
        // later element and swallow the tags between them.
        while (j < m_length && m_text[j] != c && m_text[j] != '<')
            j = step(j);
        if (j < m_length && m_text[j] == c) {
            t.kind = kQuoted;
            t.length = j + 1 - i;
            m_index = j + 1;
            return t;
        }
        // Unmatched quote: a text that starts with the quote.
        t.kind = kText;
        t.length = scanText(i + 1) - i;
        return t;
    }
    default:
        break;
    }
    // Also reached for a slash that is not followed by ">". The first byte is no delimiter here,
    // so the token has at least one byte.
    t.kind = kText;
    t.length = scanText(i) - i;
    return t;
}

// Compares without regard to case and then wants a delimiter after the name, so an open "Port"
// does not match "</Ports>": the byte after the four letters is "s". A null name is the nameless
// root, which no end tag matches.
bool Parser::matchesEndTag(const char* name, std::size_t tagStart) const
{
    if (!name)
        return false;
    std::size_t n = std::strlen(name);
    if (m_length - tagStart < n + 1 || !equalNoCase(m_text + tagStart, name, n))
        return false;
    unsigned char next = m_text[tagStart + n];
    return isSpace(next) || next == '/' || next == '<' || next == '=' || next == '>';
}

// Takes one arena reference per record, as parseText does for the root. The child points to its
// parent at once, but the parent's list of children reaches the tree only in finish.
Rec* Parser::newElement(const Token& nameToken, bool isDeclaration, Rec* parent)
{
    Rec* r = new (m_arena->alloc(sizeof(Rec))) Rec();
    m_arena->addRef();
    r->arena = m_arena;
    r->name = copyString(m_arena, reinterpret_cast<const char*>(m_text + nameToken.start), nameToken.length);
    r->isDeclaration = isDeclaration ? 1 : 0;
    r->parent = parent;
    return r;
}

// Entity decoding of text[begin, end) into a new string; null with the error
// set when it fails. Errors of the form of a reference (no ";", unknown
// entity) take precedence over errors of its value (bad digit, above 255),
// whatever their order in the text.
char* Parser::decode(std::size_t begin, std::size_t end)
{
    const unsigned char* p = m_text + begin;
    std::size_t n = end - begin;
    if (!std::memchr(p, '&', n))
        return copyString(m_arena, reinterpret_cast<const char*>(p), n);

    // The decoded text is never longer than its source.
    char* out = static_cast<char*>(m_arena->alloc(n + 1));
    std::size_t o = 0;
    // A value error is only noted and the scan goes on, because a form error further along
    // outranks it: "&#300;&foo;" answers eXMLErrorUnknownEntity, not eXMLErrorCharCodeAbove255.
    XMLError formError = eXMLErrorNone;
    XMLError valueError = eXMLErrorNone;
    const bool utf8 = g_options.encoding == eXMLEncodingUTF8;
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c != '&') {
            // Copies the whole character, so that none of its later bytes is compared with "&";
            // the length is cut when the character runs past the end.
            std::size_t l = m_charLength[c];
            if (l > n - i)
                l = n - i;
            std::memcpy(out + o, p + i, l);
            o += l;
            i += l;
            continue;
        }
        std::size_t rest = n - i;
        // Needs at least one byte after "&#". A bare "&#" at the end falls through to the named
        // entities, matches none and becomes a form error.
        if (rest >= 3 && p[i + 1] == '#') {
            const void* semi = std::memchr(p + i, ';', rest);
            if (!semi) {
                formError = eXMLErrorUnknownEntity;
                break;
            }
            std::size_t stop = static_cast<const unsigned char*>(semi) - p;
            std::size_t j = i + 2;
            unsigned base = 10;
            if (j < stop && (p[j] == 'x' || p[j] == 'X')) {
                base = 16;
                ++j;
            }
            unsigned value = 0;
            // Covers both "&#;" and "&#x;", where the digits would start at or after the
            // semicolon.
            bool bad = j >= stop;   // no digits at all
            for (; j < stop; ++j) {
                unsigned char d = p[j];
                unsigned digit;
                if (d >= '0' && d <= '9')
                    digit = d - '0';
                else if (base == 16 && d >= 'a' && d <= 'f')
                    digit = d - 'a' + 10;
                else if (base == 16 && d >= 'A' && d <= 'F')
                    digit = d - 'A' + 10;
                else {
                    bad = true;
                    break;
                }
                value = value * base + digit;
                if (value > 255)
                    value = 256;   // stays above 255 without overflowing
            }
            // Once a value error is noted, later references are only checked for their form: the
            // output is discarded anyway and the first value error is the one kept.
            if (valueError == eXMLErrorNone) {
                // Zero is refused because a NUL byte would end the string early.
                if (bad || value == 0)
                    valueError = eXMLErrorUnknownEntity;
                else if (value > 255)
                    valueError = eXMLErrorCharCodeAbove255;
                else if (utf8 && value >= 0x80) {
                    // Characters 128 to 255 as their two UTF-8 bytes.
                    out[o++] = static_cast<char>(0xC0 | (value >> 6));
                    out[o++] = static_cast<char>(0x80 | (value & 0x3F));
                } else {
                    out[o++] = static_cast<char>(value);
                }
            }
            i = stop + 1;
            continue;
        }
        const Entity* match = nullptr;
        for (const Entity& e : kEntities) {
            if (rest >= e.length && equalNoCase(p + i, e.text, e.length)) {
                match = &e;
                break;
            }
        }
        if (!match) {
            formError = eXMLErrorUnknownEntity;
            break;
        }
        out[o++] = match->value;
        i += match->length;
    }
    XMLError e = formError != eXMLErrorNone ? formError : valueError;
    if (e != eXMLErrorNone) {
        m_error = e;
        return nullptr;
    }
    out[o] = 0;
    return out;
}

// Stores the source between m_pendingText and upTo as one text of the element. Empty text stores
// nothing and still answers true; false means that decoding failed and m_error is set. The pending
// flag is dropped first, so a second call does nothing until new text begins.
bool Parser::flushText(Scratch& sc, std::size_t upTo)
{
    if (!m_hasPendingText)
        return true;
    m_hasPendingText = false;
    std::size_t a = m_pendingText;
    std::size_t b = upTo;
    if (b > m_length)
        b = m_length;
    // Cuts blanks at both ends only; those between words stay. Without the option, a text made up
    // of blanks alone is stored as well.
    if (g_options.dropWhiteSpace) {
        while (a < b && isSpace(m_text[a]))
            ++a;
        while (b > a && isSpace(m_text[b - 1]))
            --b;
    }
    if (a >= b)
        return true;
    char* text = decode(a, b);
    if (!text)
        return false;
    std::size_t on = sc.order.size();
    // The choice falls only when the second text arrives, so a comment next to a child element
    // stays. Each join leaves a text as the last entry, which lets the next comment join too:
    // "a<!--1-->b<!--2-->c" ends as "abc".
    if (g_options.removeCommentsInText && on >= 2 && (sc.order[on - 2] & 3) == eXMLContentText &&
        (sc.order[on - 1] & 3) == eXMLContentClear && sc.clears.back().openMarker == kCommentTag->open) {
        // text, comment, text: the comment goes and the texts are joined.
        sc.clears.pop_back();
        sc.order.pop_back();
        char* first = sc.texts.back();
        std::size_t l1 = std::strlen(first);
        std::size_t l2 = std::strlen(text);
        char* joined = static_cast<char*>(m_arena->alloc(l1 + l2 + 1));
        std::memcpy(joined, first, l1);
        // The extra byte is the terminator of the second text. The order entry of the first text
        // stays valid, since only the pointer behind it changes.
        std::memcpy(joined + l1, text, l2 + 1);
        sc.texts.back() = joined;
        return true;
    }
    sc.order.push_back((static_cast<int>(sc.texts.size()) << 2) + eXMLContentText);
    sc.texts.push_back(text);
    return true;
}

// Expects m_index right behind the opener. Without a closing marker it fails and leaves m_index
// there, which becomes the reported position.
bool Parser::readClear(Scratch& sc, const Token& t)
{
    std::size_t start = m_index;
    std::size_t valueEnd;
    const char* close = t.clear->close;
    std::size_t closeLength;
    if (t.clear == &kClearTags[1]) {
        // DOCTYPE: ">" ends it, unless a "<" comes first (an internal
        // subset), which is then ended by "]>".
        std::size_t j = start;
        while (j < m_length && m_text[j] != '>' && m_text[j] != '<')
            j = step(j);
        if (j < m_length && m_text[j] == '>') {
            valueEnd = j;
            closeLength = 1;
        } else if (j < m_length) {
            close = kDoctypeSubsetClose;
            closeLength = 2;
            // Searching from start rather than j gives the same answer, because no ">" lies before
            // j. For " a [<!ELEMENT b ANY>]>" the value runs up to the "]".
            const void* found = memmem(m_text + start, m_length - start, close, closeLength);
            if (!found) {
                m_error = eXMLErrorUnmatchedClearEnd;
                return false;
            }
            valueEnd = static_cast<const unsigned char*>(found) - m_text;
        } else {
            m_error = eXMLErrorUnmatchedClearEnd;
            return false;
        }
    } else {
        closeLength = std::strlen(close);
        const void* found = memmem(m_text + start, m_length - start, close, closeLength);
        if (!found) {
            m_error = eXMLErrorUnmatchedClearEnd;
            return false;
        }
        valueEnd = static_cast<const unsigned char*>(found) - m_text;
    }
    char* value = copyString(m_arena, reinterpret_cast<const char*>(m_text + start), valueEnd - start);
    sc.order.push_back((static_cast<int>(sc.clears.size()) << 2) + eXMLContentClear);
    // Only the value was copied to the arena; the two markers point to the static strings.
    sc.clears.push_back({value, t.clear->open, close});
    m_index = valueEnd + closeLength;
    return true;
}

// A null value marks an attribute without "=", which differs from an empty string. A value that is
// given must already lie in the arena, because only the pointer is stored.
void Parser::appendAttribute(Scratch& sc, std::size_t nameStart, std::size_t nameLength, char* value)
{
    char* name = copyString(m_arena, reinterpret_cast<const char*>(m_text + nameStart), nameLength);
    sc.attributes.push_back({name, value});
}

// Copies the collected content of an element into its record's block, cut
// to size.
void Parser::finish(Frame& f, Scratch& sc)
{
    Rec* r = f.rec;
    r->nChild = static_cast<int>(sc.children.size());
    r->nText = static_cast<int>(sc.texts.size());
    r->nClear = static_cast<int>(sc.clears.size());
    r->nAttribute = static_cast<int>(sc.attributes.size());
    std::size_t size = blockSize(r->nChild, r->nText, r->nClear, r->nAttribute);
    // An element with no content and no attributes gets no block.
    if (!size)
        return;
    r->content = m_arena->alloc(size);
    r->contentInArena = 1;
    auto place = [](const auto& v, void* to) {
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!v.empty())
            std::memcpy(to, v.data(), v.size() * sizeof(v[0]));
    };
    place(sc.children, childrenOf(r));
    place(sc.texts, textsOf(r));
    place(sc.clears, clearsOf(r));
    place(sc.attributes, attributesOf(r));
    // The order list has no count of its own: it holds one entry for each child, text and clear
    // section, so its length is the sum of those three counts.
    place(sc.order, orderOf(r));
}

// Parses the content of the root and, element by element, of everything in
// it. Each open element is a frame; an element that ends answers 1 (complete)
// or 0 (stop parsing) to its parent.
void Parser::run(Rec* root)
{
    m_frames.push_back({root, kOutside, 0, 0});
    m_scratch.resize(1);
    m_scratch[0].clear();
    int ended = -1;   // result of the element that just ended, -1 while none
    for (;;) {
        // Elements are finished here on success and on error alike, so a stopped parse still
        // leaves a consistent partial tree. In "<A><B><C></A>" the end tag fits neither C nor B,
        // both are finished in turn, A matches and clears the flag, and after A is finished its
        // parent reads on. The warning stays set.
        if (ended >= 0) {
            std::size_t depth = m_frames.size() - 1;
            finish(m_frames.back(), m_scratch[depth]);
            m_frames.pop_back();
            if (m_frames.empty())
                return;
            if (ended == 1) {
                if (m_hasEndTag) {
                    // An end tag that closed a child is still pending: it
                    // closes this element too, or goes on up.
                    Rec* r = m_frames.back().rec;
                    // Coming up to the nameless root means that no open element had the name of
                    // the end tag, so the warning becomes an error and parsing stops.
                    if (!r->name) {
                        m_error = eXMLErrorUnmatchedEndTag;
                        ended = 0;
                    } else if (matchesEndTag(r->name, m_endTagStart)) {
                        m_hasEndTag = false;
                    }
                } else {
                    ended = -1;
                }
            }
            continue;
        }
        std::size_t depth = m_frames.size() - 1;
        Frame& f = m_frames[depth];
        Scratch& sc = m_scratch[depth];
        Token t = nextToken();
        if (f.state == kOutside) {
            switch (t.kind) {
            case kTagStart:
            case kDeclarationStart: {
                // Runs before the child is recorded, so that the text in front of the tag also
                // comes first in the order list.
                if (!flushText(sc, t.start)) {
                    ended = 0;
                    break;
                }
                // Blanks are skipped here as elsewhere, so "< a>" names an element "a", while "<>"
                // and "<=" are errors.
                Token name = nextToken();
                if (name.kind != kText) {
                    m_error = eXMLErrorMissingStartTagName;
                    ended = 0;
                    break;
                }
                Rec* child = newElement(name, t.kind == kDeclarationStart, f.rec);
                sc.order.push_back((static_cast<int>(sc.children.size()) << 2) + eXMLContentChild);
                sc.children.push_back(child);
                m_frames.push_back({child, kAttributeName, 0, 0});   // f and sc are invalid from here
                // The scratch list grows only when a new greatest depth is reached; otherwise the
                // entry left by an earlier sibling is emptied and used again.
                if (m_scratch.size() < m_frames.size())
                    m_scratch.emplace_back();
                m_scratch[m_frames.size() - 1].clear();
                break;
            }
            case kEndTagStart: {
                if (!flushText(sc, t.start)) {
                    ended = 0;
                    break;
                }
                Token name = nextToken();
                // The second token is read only when there was a name. It must be ">" at once, so
                // "</Port x>" is refused.
                Token close = name.kind == kText ? nextToken() : name;
                if (name.kind != kText || close.kind != kTagClose) {
                    m_error = eXMLErrorMissingEndTagName;
                    ended = 0;
                    break;
                }
                m_pendingText = m_index;
                m_hasPendingText = true;
                // A mismatch still ends this element and leaves the tag pending for those above.
                // When it happens in the root itself, the root ends, the warning stands and the
                // rest of the text is not read.
                if (!matchesEndTag(f.rec->name, name.start)) {
                    m_error = eXMLWarnUnmatchedEndTag;
                    m_missingEndTag = m_index;
                    m_endTagStart = name.start;
                    m_hasEndTag = true;
                }
                ended = 1;
                break;
            }
            case kClear:
                if (!flushText(sc, t.start) || !readClear(sc, t)) {
                    ended = 0;
                    break;
                }
                m_pendingText = m_index;
                m_hasPendingText = true;
                break;
            case kEndOfText:
                // The root, which has no name, and a declaration may be open at the end of the
                // text; any other element open here lacks its end tag.
                if (!f.rec->isDeclaration && f.rec->name) {
                    m_error = eXMLWarnUnmatchedEndTag;
                    m_missingEndTag = m_length;
                }
                // The answer is ignored because parsing stops either way, but a failed decoding
                // replaces the warning set above with its own error.
                flushText(sc, t.start);
                ended = 0;
                break;
            // Nothing is collected for these tokens: the text is later cut from the source as a
            // whole, which keeps the blanks between words that nextToken skipped.
            default:
                break;   // part of the pending text
            }
            continue;
        }

        // Inside the start tag of f.
        switch (f.state) {
        case kAttributeName:
            if (t.kind == kText) {
                f.nameStart = t.start;
                f.nameLength = t.length;
                f.state = kAttributeEquals;
            } else if (t.kind == kTagClose) {
                f.state = kOutside;
                m_pendingText = m_index;
                m_hasPendingText = true;
            } else if (t.kind == kShortClose) {
                m_pendingText = m_index;
                m_hasPendingText = true;
                ended = 1;
            } else {
                m_error = eXMLErrorUnexpectedToken;
                ended = 0;
            }
            break;
        case kAttributeEquals:
            // A second name directly after the first means that the first has no value. In "<Port
            // bare id='1'>" bare is stored with null and the state stays the same for id.
            if (t.kind == kText) {
                appendAttribute(sc, f.nameStart, f.nameLength, nullptr);
                f.nameStart = t.start;
                f.nameLength = t.length;
            } else if (t.kind == kEquals) {
                f.state = kAttributeValue;
            } else if (t.kind == kTagClose || t.kind == kShortClose) {
                m_pendingText = m_index;
                m_hasPendingText = true;
                bool shortClose = t.kind == kShortClose;
                std::size_t nameLength = f.nameLength;
                // In "<?xml version='1.0'?>" the final "?" arrives as an attribute name, is cut to
                // length zero here and stores nothing. A declaration directly under the root is
                // not closed by this: it stays open and takes the elements that follow as its
                // children.
                if (f.rec->isDeclaration && nameLength > 0 && m_text[f.nameStart + nameLength - 1] == '?') {
                    --nameLength;
                    // "?>" closes a declaration nested inside an element.
                    if (f.rec->parent && f.rec->parent->parent)
                        shortClose = true;
                }
                if (nameLength > 0)
                    appendAttribute(sc, f.nameStart, nameLength, nullptr);
                if (shortClose)
                    ended = 1;
                else
                    f.state = kOutside;
            } else {
                m_error = eXMLErrorUnexpectedToken;
                ended = 0;
            }
            break;
        case kAttributeValue:
            if (t.kind == kText || t.kind == kQuoted) {
                std::size_t a = t.start;
                std::size_t b = t.start + t.length;
                // Applies to unquoted values such as a=1?, since a quoted token ends with its
                // quote.
                if (f.rec->isDeclaration && b > a && m_text[b - 1] == '?')
                    --b;
                // For '' the two steps meet, a equals b, and decode answers an empty string, not
                // null.
                if (t.kind == kQuoted) {
                    ++a;
                    --b;
                }
                char* value = decode(a, b);
                if (!value) {
                    ended = 0;
                    break;
                }
                appendAttribute(sc, f.nameStart, f.nameLength, value);
                f.state = kAttributeName;
            } else {
                m_error = eXMLErrorUnexpectedToken;
                ended = 0;
            }
            break;
        default:
            break;
        }
    }
}

void countLinesAndColumns(const unsigned char* text, std::size_t length, std::size_t index, XMLResults* results)
{
    const unsigned char* table = activeCharLength();
    int line = 1;
    int column = 1;
    std::size_t i = 0;
    if (index > length)
        index = length;
    while (i < index) {
        unsigned char c = text[i];
        if (c == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
        std::size_t l = table[c];
        // A table entry of 0 still moves on by one byte, so the loop always ends.
        i += l ? l : 1;
    }
    results->line = line;
    results->column = column;
}

// Parses text[0, length), which holds no NUL byte and is followed by one.
XMLNode parseText(const char* text, std::size_t length, const char* firstTag, XMLResults* results)
{
    // Passes an eighth of the text length but at least 4096: 100000 bytes give 12500, 8000 bytes
    // give 4096.
    Arena* arena = new Arena(std::max<std::size_t>(4096, length / 8));
    Rec* root = new (arena->alloc(sizeof(Rec))) Rec();
    arena->addRef();
    root->arena = arena;
    XMLNode answer = XMLNodeAccess::adopt(root);

    Parser parser(text, length, arena);
    parser.run(root);
    XMLError code = parser.error();
    // Text without any element is a warning, so the nameless root is still answered unless a first
    // tag was asked for.
    if (code == eXMLErrorNone && root->nChild == 0)
        code = eXMLWarnNoTagFound;
    // A single child with nothing beside it is answered directly. With a comment or text next to
    // it, the nameless root has to stay so that neither is lost.
    if (root->nChild == 1 && root->nText == 0 && root->nClear == 0 && root->nAttribute == 0)
        answer = XMLNodeAccess::share(childrenOf(root)[0]);

    bool keepPosition = true;
    // Warnings keep the tree and go on to the first-tag check; any other error answers the empty
    // node.
    if (code == eXMLErrorNone || code == eXMLWarnUnmatchedEndTag || code == eXMLWarnNoTagFound) {
        if (firstTag && *firstTag && (!answer.getTagName() || !sameName(answer.getTagName(), firstTag))) {
            // Looks one level down only. This is how "<?xml?><A/>" with first tag "A" works: the
            // declaration is the answer so far, and A is its child.
            answer = answer.getChildNode(firstTag, 0);
            if (answer.isEmpty()) {
                code = eXMLErrorFirstTagNotFound;
                // The parse itself did not stop at any place, so line and column stay 0, meaning
                // no position.
                keepPosition = false;
            }
        }
    } else {
        answer = XMLNode();
    }
    if (results) {
        results->error = code;
        results->line = 0;
        results->column = 0;
        if (code != eXMLErrorNone && keepPosition)
            countLinesAndColumns(reinterpret_cast<const unsigned char*>(text), length, parser.stopIndex(), results);
    }
    return answer;
}

} // namespace

XMLNode parse(const char* text, std::size_t length, const char* firstTag, XMLResults* results)
{
    // Null text is answered here, before memchr and strlen would read it.
    if (!text) {
        if (results)
            *results = {eXMLErrorNoElements, 0, 0};
        return XMLNode();
    }
    // A NUL inside the given length ends the text there. The caller's buffer then already has the
    // terminator that parseText requires, so no copy is made.
    if (std::memchr(text, 0, length))
        return parseText(text, std::strlen(text), firstTag, results);
    // The copy supplies the terminating NUL and is gone on return. That is harmless because names,
    // texts and values are copied to the arena, so the tree holds no pointer into it.
    std::string copy(text, length);
    return parseText(copy.c_str(), length, firstTag, results);
}

} // namespace reference
