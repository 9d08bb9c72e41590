// The forgiving single-pass XML parser: tokenizer, element parser, entity
// decoding, file reading with wide-text conversion, encoding detection.
//
// Every read is bounded by the length of the text: the parser works on a
// copy of known length that holds no NUL byte and is followed by one, and
// multi-byte characters are never stepped beyond that length. Runs of
// content, names and values are scanned with a table of what each byte
// ends, unrolled four bytes per step.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "object/xml/XMLNode.h"
#include "object/xml/XMLNodeData.h"

namespace xmltree {

ParserOptions g_options;

namespace {

struct LengthTable {
    unsigned char v[256];
};

constexpr LengthTable makeLengthTable(int encoding)
{
    LengthTable t{};
    for (int b = 1; b < 256; ++b) {
        unsigned char n = 1;
        switch (encoding) {
        case eXMLEncodingUTF8:
            if (b >= 0xC2 && b <= 0xDF)
                n = 2;
            else if (b >= 0xE0 && b <= 0xEF)
                n = 3;
            else if (b >= 0xF0 && b <= 0xF4)
                n = 4;
            break;
        case eXMLEncodingShiftJIS:
            if ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEF))
                n = 2;
            break;
        case eXMLEncodingGB2312:
            if (b >= 0xA1 && b <= 0xF7)
                n = 2;
            break;
        case eXMLEncodingBig5:
        case eXMLEncodingGBK:
            if (b >= 0x81 && b <= 0xFE)
                n = 2;
            break;
        default:
            break;
        }
        t.v[b] = n;
    }
    t.v[0] = 0;
    return t;
}

constexpr LengthTable kUtf8 = makeLengthTable(eXMLEncodingUTF8);
constexpr LengthTable kSingle = makeLengthTable(eXMLEncodingSingleByte);
constexpr LengthTable kShiftJis = makeLengthTable(eXMLEncodingShiftJIS);
constexpr LengthTable kGb2312 = makeLengthTable(eXMLEncodingGB2312);
constexpr LengthTable kBig5 = makeLengthTable(eXMLEncodingBig5);

} // namespace

const unsigned char* const g_charLength[7] = {kUtf8.v, kUtf8.v, kSingle.v, kShiftJis.v, kGb2312.v, kBig5.v, kBig5.v};

} // namespace xmltree

using namespace xmltree;

namespace {

// The small steps of the parser's inner loops are inlined into them.
#if defined(__GNUC__)
#define XML_HOT inline __attribute__((always_inline))
#else
#define XML_HOT inline
#endif

// Clear sections, told apart by the byte after "<".
struct ClearTag {
    const char* open;
    std::size_t openLength;
    const char* close;
};
const ClearTag kClearTags[] = {
    {"<![CDATA[", 9, "]]>"},
    {"<!DOCTYPE", 9, ">"},
    {"<!--", 4, "-->"},
    {"<PRE>", 5, "</PRE>"},
};
const char* const kDoctypeSubsetClose = "]>";
const ClearTag* const kDoctypeTag = &kClearTags[1];
const ClearTag* const kCommentTag = &kClearTags[2];

struct Entity {
    char text[8];   // padded, so that it can be compared 8 bytes at a time
    std::size_t length;
    char value;
};
const Entity kEntities[] = {
    {"&amp;", 5, '&'}, {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&quot;", 6, '"'}, {"&apos;", 6, '\''},
};

// The named entities as little-endian words of their bytes.
constexpr std::uint64_t entityWord(const char* s)
{
    std::uint64_t w = 0;
    for (int k = 0; s[k]; ++k)
        w |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[k])) << (8 * k);
    return w;
}
constexpr std::uint64_t kAmpWord = entityWord("&amp;");
constexpr std::uint64_t kLtWord = entityWord("&lt;");
constexpr std::uint64_t kGtWord = entityWord("&gt;");
constexpr std::uint64_t kQuotWord = entityWord("&quot;");
constexpr std::uint64_t kAposWord = entityWord("&apos;");

// What each byte ends, for the scanning loops. A byte that starts a
// multi-byte character ends every run: the run goes on after the whole
// character, whatever its following bytes are.
enum : unsigned char {
    kEndsContent = 1,   // "<", "&" (noted on the way), NUL
    kEndsToken = 2,     // blanks, "<", ">", "=", "/", NUL
    kEndsQuoted = 4,    // quotes, "<", NUL
    kEndsPlain = 8,     // "&"
    kBlank = 16,
    kLead = 32,         // first byte of a multi-byte character
};

struct ClassTable {
    unsigned char v[256];
};

constexpr ClassTable makeClassTable(const LengthTable& lengths)
{
    ClassTable t{};
    for (int b = 0; b < 256; ++b) {
        unsigned char k = 0;
        if (b == ' ' || b == '\t' || b == '\r' || b == '\n')
            k |= kBlank | kEndsToken;
        if (b == '<' || b == 0)
            k |= kEndsContent | kEndsToken | kEndsQuoted;
        if (b == '>' || b == '=' || b == '/')
            k |= kEndsToken;
        if (b == '"' || b == '\'')
            k |= kEndsQuoted;
        if (b == '&')
            k |= kEndsPlain | kEndsContent;
        if (lengths.v[b] > 1)
            k |= kLead | kEndsContent | kEndsToken | kEndsQuoted | kEndsPlain;
        t.v[b] = k;
    }
    return t;
}

constexpr ClassTable kUtf8Classes = makeClassTable(kUtf8);
constexpr ClassTable kSingleClasses = makeClassTable(kSingle);
constexpr ClassTable kShiftJisClasses = makeClassTable(kShiftJis);
constexpr ClassTable kGb2312Classes = makeClassTable(kGb2312);
constexpr ClassTable kBig5Classes = makeClassTable(kBig5);
const unsigned char* const kClasses[7] = {kUtf8Classes.v,    kUtf8Classes.v,  kSingleClasses.v, kShiftJisClasses.v,
                                          kGb2312Classes.v, kBig5Classes.v, kBig5Classes.v};

// What a scan of a text or value noted in it.
enum : unsigned {
    kNoteAmpersand = 1,   // an "&" that starts a character
    kNoteLead = 2,        // a multi-byte character
    kNoteUnknown = 4,     // not scanned for these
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

// Whether n bytes at a and b are the same; both lie in the parser's copy of
// the text, whose padding lets up to 8 bytes be read past either.
inline bool sameBytes(const unsigned char* a, const char* b, std::size_t n)
{
    if (n <= 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a, 8);
        std::memcpy(&y, b, 8);
        std::uint64_t differ = x ^ y;
        // The first n bytes in memory are the low bytes of a word, or the
        // high ones on a big-endian processor.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        return n == 8 ? differ == 0 : n == 0 || (differ >> (8 * (8 - n))) == 0;
#else
        return n == 8 ? differ == 0 : (differ & ((std::uint64_t{1} << (8 * n)) - 1)) == 0;
#endif
    }
    for (std::size_t k = 0; k < n; ++k)
        if (a[k] != static_cast<unsigned char>(b[k]))
            return false;
    return true;
}

// Copies n bytes to a lower or the same address, overlapping or not.
inline void moveDown(unsigned char* to, const unsigned char* from, std::size_t n)
{
    if (to == from)
        return;
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        std::uint64_t w;   // read whole before written: safe as to < from
        std::memcpy(&w, from + k, 8);
        std::memcpy(to + k, &w, 8);
    }
    for (; k < n; ++k)
        to[k] = from[k];
}

unsigned char lowerAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

bool equalNoCase(const unsigned char* a, const char* b, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (lowerAscii(a[i]) != lowerAscii(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

enum TagState { kOutside, kAttributeName, kAttributeEquals, kAttributeValue };

// A stack of plain items that grows by doubling.
template <typename T>
class Stack {
public:
    Stack() = default;
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;
    ~Stack() { std::free(m_begin); }

    void push(const T& item)
    {
        if (m_top == m_end)
            grow();
        *m_top++ = item;
    }
    T& back() { return m_top[-1]; }
    void pop() { --m_top; }
    // Moves the top n items to `to` (a block of the arena).
    void moveTop(std::size_t n, void* to)
    {
        m_top -= n;
        T* d = static_cast<T*>(to);
        if (n == 1) {
            *d = *m_top;
            return;
        }
        for (std::size_t k = 0; k < n; ++k)
            d[k] = m_top[k];
    }

private:
    void grow()
    {
        std::size_t size = m_top - m_begin;
        std::size_t capacity = size ? 2 * size : 64;
        T* p = static_cast<T*>(std::realloc(m_begin, capacity * sizeof(T)));
        if (!p)
            throw std::bad_alloc();
        m_begin = p;
        m_top = p + size;
        m_end = p + capacity;
    }
    T* m_begin = nullptr;
    T* m_top = nullptr;
    T* m_end = nullptr;
};

// One open element: where its start tag stands, and how much content it has
// collected on the parser's stacks (its items are the top ones there); it is
// copied to the tree, cut to size, when the element ends.
struct Level {
    Rec* rec;
    std::size_t tagLength;    // length of its name
    TagState state;
    std::size_t nameStart;    // remembered attribute name
    std::size_t nameLength;
    int nChild;
    int nText;
    int nClear;
    int nAttribute;

    int nOrder() const { return nChild + nText + nClear; }
};

// Parses a copy of the text that the tree keeps: names, values, texts and
// clear sections are cut out of it in place (a NUL written after each,
// entities decoded where they stand), so no string is allocated on its own.
// A string's NUL goes on the byte after it, which is a delimiter the parser
// has read already, or, for a name or value ended by "<", ">", "=" or "/>",
// the delimiter the next token starts with: that NUL waits until the token
// is read.
class Parser {
public:
    // text is the copy to parse, source what it was copied from (left as
    // it is during the parse).
    Parser(char* text, const char* source, std::size_t length, Arena* arena)
        : m_text(reinterpret_cast<unsigned char*>(text)), m_source(reinterpret_cast<const unsigned char*>(source)),
          m_length(length), m_arena(arena),
          m_charLength(activeCharLength()), m_classes(kClasses[g_options.encoding])
    {
    }

    void run(Rec* root);

    XMLError error() const { return m_error; }
    std::size_t stopIndex() const { return m_error == eXMLWarnUnmatchedEndTag ? m_missingEndTag : m_index; }
    // The number of element records made in the arena.
    int records() const { return m_records; }

private:
    std::size_t step(std::size_t i) const
    {
        std::size_t l = m_charLength[m_text[i]];
        i += l ? l : 1;
        return i > m_length ? m_length : i;
    }

    // The next token from m_index: its kind is answered, where it stands is
    // left in m_tokenStart and m_tokenLength (and m_tokenClear for a clear
    // section, m_tokenNotes for a quoted value).
    TokenKind nextToken();
    TokenKind nextMarkup();
    TokenKind markupAt(std::size_t i);
    std::size_t skipUntil(std::size_t j, unsigned char ends) const;
    std::size_t scanText(std::size_t j);
    std::size_t textEnd(std::size_t j, std::size_t& next) const;
    std::size_t scanContent(std::size_t j, unsigned& notes) const;
    std::size_t scanDecoding(std::size_t a, unsigned& notes, std::size_t& end);
    std::size_t scanDecodingFrom(std::size_t a, std::size_t j, unsigned& notes, std::size_t& end);
    void restore(std::size_t from, std::size_t to) { std::memcpy(m_text + from, m_source + from, to - from); }
    std::size_t scanQuoted(std::size_t i, unsigned& notes) const;
    bool matchesEndTag(const char* name, std::size_t n, std::size_t tagStart) const;

    // Ends the string that stops before position at.
    void terminate(std::size_t at)
    {
        if (at < m_index)
            m_text[at] = 0;
        else
            m_pendingNul = m_text + at;
    }
    // The text of the current element goes on from here.
    void startPendingText()
    {
        m_pendingText = m_index;
        m_hasPendingText = true;
        m_contentNotes = 0;
    }
    void writePendingNul()
    {
        if (m_pendingNul) {
            *m_pendingNul = 0;
            m_pendingNul = nullptr;
        }
    }

    Level& openLevel(Rec* r, std::size_t tagLength, TagState state);
    int startTagTokens(Level& lv);
    Rec* newElement(std::size_t start, bool isDeclaration, Rec* parent);
    void addChild(Level& lv, Rec* child);
    bool fastContent();
    bool finishLeaf(Level& lv, std::size_t start, std::size_t upTo, unsigned notes);
    bool flushBefore(Level& lv, std::size_t start, std::size_t upTo, unsigned notes);
    char* decode(std::size_t begin, std::size_t end, unsigned notes);
    char* decodeReferences(std::size_t begin, std::size_t end, unsigned notes);
    bool flushText(Level& lv, std::size_t upTo);
    bool readClear(Level& lv);
    void appendAttribute(Level& lv, std::size_t nameStart, std::size_t nameLength, char* value);
    void finish(Level& lv);

    unsigned char* m_text;
    const unsigned char* m_source;
    std::size_t m_length;
    Arena* m_arena;
    const unsigned char* m_charLength;
    const unsigned char* m_classes;
    unsigned char* m_pendingNul = nullptr;
    int m_records = 0;

    std::size_t m_tokenStart = 0;
    std::size_t m_tokenLength = 0;
    const ClearTag* m_tokenClear = nullptr;
    unsigned m_tokenNotes = 0;

    std::size_t m_index = 0;
    std::size_t m_pendingText = 0;
    bool m_hasPendingText = true;
    unsigned m_contentNotes = 0;   // what the content scanned since m_pendingText holds
    std::size_t m_missingEndTag = 0;
    XMLError m_error = eXMLErrorNone;
    std::size_t m_endTagStart = 0;   // pending end tag (an index into the text)
    bool m_hasEndTag = false;

    std::vector<Level> m_levels;   // the open elements, the root first; kept for reuse
    std::size_t m_depth = 0;
    // The content of the open elements, the innermost's on top.
    Stack<Rec*> m_children;
    Stack<char*> m_texts;
    Stack<XMLClearSection> m_clears;
    Stack<XMLAttributeEntry> m_attributes;
    Stack<int> m_order;
};

// The first position from j whose byte is of one of the classes in ends,
// four bytes a step. The NUL after the text ends every run.
XML_HOT std::size_t Parser::skipUntil(std::size_t j, unsigned char ends) const
{
    const unsigned char* t = m_text;
    const unsigned char* k = m_classes;
    while (!(k[t[j]] & ends)) {
        if (k[t[j + 1]] & ends)
            return j + 1;
        if (k[t[j + 2]] & ends)
            return j + 2;
        if (k[t[j + 3]] & ends)
            return j + 3;
        j += 4;
    }
    return j;
}

// The run of a text token from j: up to a blank (which the token takes),
// "<", ">", "=", "/>" or the end.
XML_HOT std::size_t Parser::scanText(std::size_t j)
{
    std::size_t next;
    std::size_t end = textEnd(j, next);
    m_index = next;
    return end;
}

// The end of the text token from j; next is where the token stops (after
// the blank it took, or at the delimiter it left).
XML_HOT std::size_t Parser::textEnd(std::size_t j, std::size_t& next) const
{
    const unsigned char* t = m_text;
    for (;;) {
        j = skipUntil(j, kEndsToken);
        if (j >= m_length) {
            next = m_length;
            return m_length;
        }
        unsigned char c = t[j];
        if (m_classes[c] & kBlank) {
            next = j + 1;
            return j;
        }
        if (c == '<' || c == '>' || c == '=' || (c == '/' && t[j + 1] == '>')) {
            next = j;
            return j;
        }
        j = step(j);   // "/" alone, or a whole multi-byte character
    }
}

// The first "<" from j that starts a character, or the end; notes an "&"
// and multi-byte characters on the way.
XML_HOT std::size_t Parser::scanContent(std::size_t j, unsigned& notes) const
{
    const unsigned char* t = m_text;
    for (;;) {
        j = skipUntil(j, kEndsContent);
        if (j >= m_length)
            return m_length;
        unsigned char c = t[j];
        if (c == '<')
            return j;
        notes |= c == '&' ? kNoteAmpersand : kNoteLead;
        j = step(j);
    }
}

// The named entity at p as written ("&amp;" and so on): its character,
// and its length, which is 0 for anything else. p lies in the parser's copy
// of the text, whose padding lets 8 bytes be read.
inline std::size_t namedEntityAt(const unsigned char* p, unsigned char& value)
{
#if defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t w4 = w & 0xFFFFFFFFull;
    const std::uint64_t w5 = w & 0xFFFFFFFFFFull;
    const std::uint64_t w6 = w & 0xFFFFFFFFFFFFull;
    // Selected without a branch per entity: which one comes is not
    // predictable in a text.
    unsigned v = 0;
    std::size_t length = 0;
    v = w5 == kAmpWord ? '&' : v;
    length = w5 == kAmpWord ? 5 : length;
    v = w4 == kLtWord ? '<' : v;
    length = w4 == kLtWord ? 4 : length;
    v = w4 == kGtWord ? '>' : v;
    length = w4 == kGtWord ? 4 : length;
    v = w6 == kQuotWord ? '"' : v;
    length = w6 == kQuotWord ? 6 : length;
    v = w6 == kAposWord ? '\'' : v;
    length = w6 == kAposWord ? 6 : length;
    value = static_cast<unsigned char>(v);
    return length;
#else
    for (const Entity& e : kEntities)
        if (sameBytes(p, e.text, e.length)) {
            value = static_cast<unsigned char>(e.value);
            return e.length;
        }
    return 0;
#endif
}

// scanContent, decoding on the way: while the text holds single-byte
// characters and no references but the five named entities as written,
// they are decoded in place as they are met (the plain runs after each move
// down), so the text is read once. `end` is where the decoded text ends;
// it is the "<" answered when nothing was decoded. Anything else puts the
// text back as it was, and decode() takes it as scanned.
XML_HOT std::size_t Parser::scanDecoding(std::size_t a, unsigned& notes, std::size_t& end)
{
    const std::size_t j = skipUntil(a, kEndsContent);
    if (j >= m_length || m_text[j] == '<') {
        end = j >= m_length ? m_length : j;
        return end;
    }
    return scanDecodingFrom(a, j, notes, end);
}

// The rest of scanDecoding from j, the first "&" or multi-byte character
// of the text from a.
std::size_t Parser::scanDecodingFrom(std::size_t a, std::size_t j, unsigned& notes, std::size_t& end)
{
    unsigned char* const t = m_text;
    std::size_t run = a;   // the plain run not yet moved starts here
    std::size_t o = a;     // and moves down to here
    bool decoding = true;
    while (j < m_length && t[j] != '<') {
        unsigned char value;
        const std::size_t length = t[j] == '&' && decoding ? namedEntityAt(t + j, value) : 0;
        if (length) {
            if (o != run)
                std::memmove(t + o, t + run, j - run);
            o += j - run;
            t[o++] = value;
            j += length;
            run = j;
        } else {
            notes |= t[j] == '&' ? kNoteAmpersand : kNoteLead;
            if (decoding) {
                // Left to decode(): the references decoded so far go back
                // as they were written.
                decoding = false;
                if (o != run) {
                    restore(a, run);
                    notes |= kNoteAmpersand;
                }
            }
            j = step(j);
        }
        j = skipUntil(j, kEndsContent);
    }
    if (j > m_length)
        j = m_length;
    if (decoding && o != run) {
        std::memmove(t + o, t + run, j - run);
        end = o + (j - run);
    } else {
        end = j;
    }
    return j;
}

// The closing quote of the quoted value that starts at i, or m_length when
// a "<" or the end comes first; notes an "&" and multi-byte characters on
// the way.
XML_HOT std::size_t Parser::scanQuoted(std::size_t i, unsigned& notes) const
{
    const unsigned char quote = m_text[i];
    std::size_t j = i + 1;
    for (;;) {
        while (!(m_classes[m_text[j]] & (kEndsQuoted | kEndsPlain)))
            ++j;
        unsigned char d = m_text[j];
        if (j >= m_length || d == '<')
            return m_length;
        if (d == quote)
            return j;
        if (d == '&')
            notes |= kNoteAmpersand;
        else if (m_classes[d] & kLead)
            notes |= kNoteLead;
        j = step(j);   // "&", the other quote, or a whole multi-byte character
    }
}

// The markup token that starts with the "<" at i.
XML_HOT TokenKind Parser::markupAt(std::size_t i)
{
    TokenKind kind = kTagStart;
    std::size_t length = 1;
    const ClearTag* clear = nullptr;
    switch (m_text[i + 1]) {   // the text is followed by a NUL
    case '!':
        switch (m_text[i + 2]) {
        case '[': clear = &kClearTags[0]; break;
        case 'D': clear = &kClearTags[1]; break;
        case '-': clear = &kClearTags[2]; break;
        default: break;
        }
        break;
    case 'P': clear = &kClearTags[3]; break;
    case '/':
        kind = kEndTagStart;
        length = 2;
        break;
    case '?':
        kind = kDeclarationStart;
        length = 2;
        break;
    default:
        break;
    }
    if (clear && m_length - i >= clear->openLength && std::memcmp(m_text + i, clear->open, clear->openLength) == 0) {
        kind = kClear;
        length = clear->openLength;
        m_tokenClear = clear;
    }
    m_tokenStart = i;
    m_tokenLength = length;
    m_index = i + length;
    writePendingNul();
    return kind;
}

// The next token in the content of an element, where only markup counts:
// the text up to it is the element's text, whatever tokens it holds.
XML_HOT TokenKind Parser::nextMarkup()
{
    std::size_t i = scanContent(m_index, m_contentNotes);
    if (i >= m_length) {
        m_tokenStart = m_length;
        m_tokenLength = 0;
        m_index = m_length;
        writePendingNul();
        return kEndOfText;
    }
    return markupAt(i);
}

TokenKind Parser::nextToken()
{
    std::size_t i = m_index;
    while (m_classes[m_text[i]] & kBlank)
        ++i;
    m_tokenStart = i;
    if (i >= m_length) {
        m_tokenLength = 0;
        m_index = i;
        writePendingNul();
        return kEndOfText;
    }
    TokenKind kind = kText;
    unsigned char c = m_text[i];
    switch (c) {
    case '<':
        return markupAt(i);
    case '=':
        kind = kEquals;
        m_index = i + 1;
        break;
    case '>':
        kind = kTagClose;
        m_index = i + 1;
        break;
    case '/':
        if (m_text[i + 1] == '>') {
            kind = kShortClose;
            m_index = i + 2;
        }
        break;
    case '"':
    case '\'': {
        unsigned notes = 0;
        std::size_t j = scanQuoted(i, notes);
        if (j < m_length) {
            kind = kQuoted;
            m_tokenNotes = notes;
            m_index = j + 1;
            break;
        }
        // Unmatched quote: a text that starts with the quote.
        m_tokenLength = scanText(i + 1) - i;
        writePendingNul();
        return kText;
    }
    default:
        break;
    }
    if (kind == kText)
        m_tokenLength = scanText(i) - i;
    else
        m_tokenLength = m_index - i;
    writePendingNul();
    return kind;
}

bool Parser::matchesEndTag(const char* name, std::size_t n, std::size_t tagStart) const
{
    if (!name)
        return false;
    if (m_length - tagStart < n + 1 || !equalNoCase(m_text + tagStart, name, n))
        return false;
    unsigned char next = m_text[tagStart + n];
    return isSpace(next) || next == '/' || next == '<' || next == '=' || next == '>';
}

// A record for the element whose name starts at start; the name's NUL is
// the caller's to write.
XML_HOT Rec* Parser::newElement(std::size_t start, bool isDeclaration, Rec* parent)
{
    Rec* r = new (m_arena->alloc(sizeof(Rec))) Rec();
    ++m_records;
    r->arena = m_arena;
    r->name = reinterpret_cast<char*>(m_text + start);
    r->isDeclaration = isDeclaration ? 1 : 0;
    r->parent = parent;
    return r;
}

// Entity decoding of text[begin, end) where it stands; null with the error
// set when it fails. The scan that found the text tells whether it holds an
// "&" and multi-byte characters (a scan stepped by whole characters, as
// decoding is), or does not know (kNoteUnknown). The decoded text is never longer than its source: the plain
// runs between references move down in blocks. Errors of the form of a
// reference (no ";", unknown entity) take precedence over errors of its
// value (bad digit, above 255), whatever their order in the text.
XML_HOT char* Parser::decode(std::size_t begin, std::size_t end, unsigned notes)
{
    unsigned char* p = m_text + begin;
    if ((notes & kNoteUnknown) ? !std::memchr(p, '&', end - begin) : !(notes & kNoteAmpersand)) {
        terminate(end);
        return reinterpret_cast<char*>(p);
    }
    return decodeReferences(begin, end, notes);
}

// The part of decode for a text that holds references.
char* Parser::decodeReferences(std::size_t begin, std::size_t end, unsigned notes)
{
    unsigned char* p = m_text + begin;
    const std::size_t n = end - begin;
    const bool singleBytes = !(notes & (kNoteUnknown | kNoteLead));   // every byte a character

    std::size_t o = 0;
    XMLError formError = eXMLErrorNone;
    XMLError valueError = eXMLErrorNone;
    const bool utf8 = g_options.encoding == eXMLEncodingUTF8;
    std::size_t i = 0;
    while (i < n) {
        // A plain run, stepped by whole characters: the following bytes of a
        // multi-byte character are never taken for "&".
        // It moves down in one block once its end is found.
        std::size_t j = i;
        if (singleBytes) {
            while (j < n && p[j] != '&')
                ++j;
        } else {
            for (;;) {
                while (j < n && !(m_classes[p[j]] & kEndsPlain))
                    ++j;
                if (j >= n || p[j] == '&')
                    break;
                std::size_t l = m_charLength[p[j]];
                j = l > n - j ? n : j + l;
            }
        }
        moveDown(p + o, p + i, j - i);
        o += j - i;
        i = j;
        if (i >= n)
            break;

        std::size_t rest = n - i;
        if (rest >= 3 && p[i + 1] == '#') {
            const void* semi = std::memchr(p + i, ';', rest);
            if (!semi) {
                formError = eXMLErrorUnknownEntity;
                break;
            }
            std::size_t stop = static_cast<const unsigned char*>(semi) - p;
            std::size_t d = i + 2;
            unsigned base = 10;
            if (d < stop && (p[d] == 'x' || p[d] == 'X')) {
                base = 16;
                ++d;
            }
            unsigned value = 0;
            bool bad = d >= stop;   // no digits at all
            for (; d < stop; ++d) {
                unsigned char c = p[d];
                unsigned digit;
                if (c >= '0' && c <= '9')
                    digit = c - '0';
                else if (base == 16 && c >= 'a' && c <= 'f')
                    digit = c - 'a' + 10;
                else if (base == 16 && c >= 'A' && c <= 'F')
                    digit = c - 'A' + 10;
                else {
                    bad = true;
                    break;
                }
                value = value * base + digit;
                if (value > 255)
                    value = 256;   // stays above 255 without overflowing
            }
            if (valueError == eXMLErrorNone) {
                if (bad || value == 0)
                    valueError = eXMLErrorUnknownEntity;
                else if (value > 255)
                    valueError = eXMLErrorCharCodeAbove255;
                else if (utf8 && value >= 0x80) {
                    // Characters 128 to 255 as their two UTF-8 bytes (the
                    // reference is at least 6 bytes long).
                    p[o++] = static_cast<unsigned char>(0xC0 | (value >> 6));
                    p[o++] = static_cast<unsigned char>(0x80 | (value & 0x3F));
                } else {
                    p[o++] = static_cast<unsigned char>(value);
                }
            }
            i = stop + 1;
            continue;
        }
        const Entity* match = nullptr;
        switch (lowerAscii(p[i + (rest > 1)])) {
        case 'a': match = rest > 2 && lowerAscii(p[i + 2]) == 'm' ? &kEntities[0] : &kEntities[4]; break;
        case 'l': match = &kEntities[1]; break;
        case 'g': match = &kEntities[2]; break;
        case 'q': match = &kEntities[3]; break;
        default: break;
        }
        if (match && (rest < match->length || (!sameBytes(p + i, match->text, match->length) &&
                                                 !equalNoCase(p + i, match->text, match->length))))
            match = nullptr;
        if (!match) {
            formError = eXMLErrorUnknownEntity;
            break;
        }
        p[o++] = static_cast<unsigned char>(match->value);
        i += match->length;
    }
    XMLError e = formError != eXMLErrorNone ? formError : valueError;
    if (e != eXMLErrorNone) {
        m_error = e;
        return nullptr;
    }
    terminate(begin + o);
    return reinterpret_cast<char*>(p);
}

XML_HOT bool Parser::flushText(Level& lv, std::size_t upTo)
{
    if (!m_hasPendingText)
        return true;
    m_hasPendingText = false;
    std::size_t a = m_pendingText;
    std::size_t b = upTo;
    if (b > m_length)
        b = m_length;
    if (g_options.dropWhiteSpace) {
        while (a < b && (m_classes[m_text[a]] & kBlank))
            ++a;
        while (b > a && (m_classes[m_text[b - 1]] & kBlank))
            --b;
    }
    if (a >= b)
        return true;
    char* text = decode(a, b, m_contentNotes);
    if (!text)
        return false;
    if (g_options.removeCommentsInText && lv.nOrder() >= 2 && (m_order.back() & 3) == eXMLContentClear &&
        ((&m_order.back())[-1] & 3) == eXMLContentText && m_clears.back().openMarker == kCommentTag->open) {
        // text, comment, text: the comment goes and the texts are joined.
        m_clears.pop();
        m_order.pop();
        --lv.nClear;
        char* first = m_texts.back();
        std::size_t l1 = std::strlen(first);
        std::size_t l2 = std::strlen(text);
        char* joined = static_cast<char*>(m_arena->alloc(l1 + l2 + 1, 1));
        std::memcpy(joined, first, l1);
        std::memcpy(joined + l1, text, l2 + 1);
        m_texts.back() = joined;
        return true;
    }
    m_order.push((lv.nText++ << 2) + eXMLContentText);
    m_texts.push(text);
    return true;
}

// The clear section whose opener was the last token.
bool Parser::readClear(Level& lv)
{
    const ClearTag* tag = m_tokenClear;
    std::size_t start = m_index;
    std::size_t valueEnd;
    const char* close = tag->close;
    std::size_t closeLength;
    if (tag == kDoctypeTag) {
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
    m_index = valueEnd + closeLength;
    terminate(valueEnd);
    m_order.push((lv.nClear++ << 2) + eXMLContentClear);
    m_clears.push({reinterpret_cast<char*>(m_text + start), tag->open, close});
    return true;
}

XML_HOT void Parser::appendAttribute(Level& lv, std::size_t nameStart, std::size_t nameLength, char* value)
{
    terminate(nameStart + nameLength);
    m_attributes.push({reinterpret_cast<char*>(m_text + nameStart), value});
    ++lv.nAttribute;
}

// Copies the collected content of an element into its record's block, cut
// to size.
XML_HOT void Parser::finish(Level& lv)
{
    Rec* r = lv.rec;
    r->nChild = lv.nChild;
    r->nText = lv.nText;
    r->nClear = lv.nClear;
    r->nAttribute = lv.nAttribute;
    std::size_t size = blockSize(r->nChild, r->nText, r->nClear, r->nAttribute);
    if (!size)
        return;
    r->content = m_arena->alloc(size);
    r->contentInArena = 1;
    if (lv.nChild)
        m_children.moveTop(lv.nChild, childrenOf(r));
    if (lv.nText)
        m_texts.moveTop(lv.nText, textsOf(r));
    if (lv.nClear)
        m_clears.moveTop(lv.nClear, clearsOf(r));
    if (lv.nAttribute)
        m_attributes.moveTop(lv.nAttribute, attributesOf(r));
    if (lv.nOrder())
        m_order.moveTop(lv.nOrder(), orderOf(r));
}

// A new innermost level (references to the others become invalid).
XML_HOT Level& Parser::openLevel(Rec* r, std::size_t tagLength, TagState state)
{
    if (m_depth == m_levels.size())
        m_levels.emplace_back();
    Level& lv = m_levels[m_depth++];
    lv.rec = r;
    lv.tagLength = tagLength;
    lv.state = state;
    lv.nChild = lv.nText = lv.nClear = lv.nAttribute = 0;
    return lv;
}

// The rest of the start tag of lv's element, read token by token from the
// state lv is in: its attributes up to ">" (then -1: its content follows) or
// "/>" (then 1: it is complete); 0 stops the parse.
int Parser::startTagTokens(Level& lv)
{
    for (;;) {
        TokenKind t = nextToken();
        switch (lv.state) {
        case kAttributeName:
            if (t == kText) {
                lv.nameStart = m_tokenStart;
                lv.nameLength = m_tokenLength;
                lv.state = kAttributeEquals;
                break;
            }
            if (t == kTagClose) {
                lv.state = kOutside;
                startPendingText();
                return -1;
            }
            if (t == kShortClose) {
                startPendingText();
                return 1;
            }
            m_error = eXMLErrorUnexpectedToken;
            return 0;
        case kAttributeEquals:
            if (t == kText) {
                appendAttribute(lv, lv.nameStart, lv.nameLength, nullptr);
                lv.nameStart = m_tokenStart;
                lv.nameLength = m_tokenLength;
                break;
            }
            if (t == kEquals) {
                lv.state = kAttributeValue;
                break;
            }
            if (t == kTagClose || t == kShortClose) {
                startPendingText();
                bool shortClose = t == kShortClose;
                std::size_t nameLength = lv.nameLength;
                if (lv.rec->isDeclaration && nameLength > 0 && m_text[lv.nameStart + nameLength - 1] == '?') {
                    --nameLength;
                    // "?>" closes a declaration nested inside an element.
                    if (lv.rec->parent && lv.rec->parent->parent)
                        shortClose = true;
                }
                if (nameLength > 0)
                    appendAttribute(lv, lv.nameStart, nameLength, nullptr);
                if (shortClose)
                    return 1;
                lv.state = kOutside;
                return -1;
            }
            m_error = eXMLErrorUnexpectedToken;
            return 0;
        default:   // kAttributeValue
            if (t == kText || t == kQuoted) {
                std::size_t a = m_tokenStart;
                std::size_t b = m_tokenStart + m_tokenLength;
                if (lv.rec->isDeclaration && b > a && m_text[b - 1] == '?')
                    --b;
                if (t == kQuoted) {
                    ++a;
                    --b;
                }
                char* value = decode(a, b, t == kText ? kNoteUnknown : m_tokenNotes);
                if (!value)
                    return 0;
                appendAttribute(lv, lv.nameStart, lv.nameLength, value);
                lv.state = kAttributeName;
                break;
            }
            m_error = eXMLErrorUnexpectedToken;
            return 0;
        }
    }
}

XML_HOT void Parser::addChild(Level& lv, Rec* child)
{
    m_order.push((lv.nChild++ << 2) + eXMLContentChild);
    m_children.push(child);
}

// Ends lv's element, whose content is the text from start up to its end tag
// at upTo and nothing else: its attributes and that text (when not blank, or
// when blanks are kept) go straight into its block.
bool Parser::finishLeaf(Level& lv, std::size_t start, std::size_t upTo, unsigned notes)
{
    std::size_t b = upTo;
    if (g_options.dropWhiteSpace)
        while (b > start && (m_classes[m_text[b - 1]] & kBlank))
            --b;
    char* text = nullptr;
    if (start < b && !(text = decode(start, b, notes)))
        return false;
    Rec* r = lv.rec;
    r->nText = text ? 1 : 0;
    r->nAttribute = lv.nAttribute;
    std::size_t size = blockSize(0, r->nText, 0, r->nAttribute);
    if (!size)
        return true;
    r->content = m_arena->alloc(size);
    r->contentInArena = 1;
    if (lv.nAttribute)
        m_attributes.moveTop(lv.nAttribute, attributesOf(r));
    if (text) {
        textsOf(r)[0] = text;
        orderOf(r)[0] = eXMLContentText;
    }
    return true;
}

// The text of lv from start up to the markup at upTo, as its content scan
// found it.
XML_HOT bool Parser::flushBefore(Level& lv, std::size_t start, std::size_t upTo, unsigned notes)
{
    m_pendingText = start;
    m_hasPendingText = true;
    m_contentNotes = notes;
    return flushText(lv, upTo);
}

// Reads the usual run of content in one go, with its state in locals: texts,
// start tags of the form <name a="v" b='w'> or />, and end tags that repeat
// their element's name as written. It stops before anything else, leaving
// the state the token by token reading goes on from: the pending text of an
// element, or a start tag at the token it stopped at. Answers false when the
// parse stops (an error).
bool Parser::fastContent()
{
    unsigned char* const t = m_text;
    const unsigned char* const k = m_classes;
    const std::size_t length = m_length;
    const bool dropWhiteSpace = g_options.dropWhiteSpace;
    // Whether "</" at s is followed by the name of lv's element and ">", as
    // written in its start tag (a name that starts with a quote may read
    // otherwise).
    auto ownEndTag = [&](const Level& lv, std::size_t s) {
        const std::size_t n = lv.tagLength;
        const char* own = lv.rec->name;
        return own && own[0] != '"' && own[0] != '\'' && length - s > n && t[s + n] == '>' && sameBytes(t + s, own, n);
    };
    std::size_t i = m_index;   // the pending text of the innermost element starts here
    // The content from i: its first byte that is not a blank, the markup
    // that ends it, and what it holds.
    // The references in it are decoded as it is scanned; the decoded text
    // ends at `decoded`, and is put back as it was when the token by token
    // reading takes over.
    std::size_t a = 0;
    std::size_t lt = 0;
    std::size_t decoded = 0;
    unsigned notes = 0;
    bool scanned = false;
    auto scanFrom = [&](std::size_t from) {
        a = from;
        while (k[t[a]] & kBlank)
            ++a;
        notes = 0;
        lt = scanDecoding(a, notes, decoded);
    };
    auto handOver = [&]() {
        if (decoded != lt)
            restore(a, lt);
    };
    for (;;) {
        Level* lv = &m_levels[m_depth - 1];
        if (!scanned)
            scanFrom(i);
        scanned = false;
        if (lt >= length) {
            handOver();
            break;
        }
        const std::size_t textStart = dropWhiteSpace ? a : i;
        const unsigned char c = t[lt + 1];
        if (c == '/') {
            if (!ownEndTag(*lv, lt + 2)) {
                handOver();
                break;
            }
            m_index = lt + 2;
            if (!flushBefore(*lv, textStart, decoded, notes))
                return false;
            i = lt + 3 + lv->tagLength;
            finish(*lv);
            --m_depth;   // never the root, which has no name
            continue;
        }
        if ((k[c] & kEndsToken) || c == '"' || c == '\'' || c == '!' || c == '?' ||
            (c == 'P' && length - lt >= 5 && std::memcmp(t + lt, "<PRE>", 5) == 0)) {
            handOver();
            break;
        }
        m_index = lt + 1;
        if (!flushBefore(*lv, textStart, decoded, notes))
            return false;
        std::size_t j;
        const std::size_t nameEnd = textEnd(lt + 1, j);
        Rec* child = newElement(lt + 1, false, lv->rec);
        addChild(*lv, child);
        lv = &openLevel(child, nameEnd - (lt + 1), kAttributeName);
        // The name's NUL goes on the blank it took, or once the delimiter it
        // left (">", "/>") is read.
        std::size_t nul = nameEnd;
        if (j > nameEnd) {
            t[nameEnd] = 0;
            nul = 0;
        }
        int closed = 0;   // 1: ">", 2: "/>", 0: stopped inside the tag
        // Where the token by token reading goes on, and in which state, when
        // the tag is not closed here; kept in locals until then.
        std::size_t at = 0;
        TagState state = kAttributeName;
        std::size_t nameStart = 0;
        std::size_t nameLength = 0;
        int nAttribute = 0;
        for (;;) {
            while (k[t[j]] & kBlank)
                ++j;
            const unsigned char d = t[j];
            if (d == '>' || (d == '/' && t[j + 1] == '>')) {
                if (nul)
                    t[nul] = 0;
                closed = d == '>' ? 1 : 2;
                i = j + closed;
                break;
            }
            at = j;
            state = kAttributeName;
            if ((k[d] & kEndsToken) || d == '"' || d == '\'')
                break;
            // An attribute name; no NUL is pending (a name ends at a blank
            // then, which it took).
            std::size_t next;
            const std::size_t an = textEnd(j, next);
            nameStart = j;
            nameLength = an - j;
            state = kAttributeEquals;
            at = next;
            if (next != an || t[an] != '=')
                break;
            const std::size_t q = an + 1;
            at = q;
            state = kAttributeValue;
            if (t[q] != '"' && t[q] != '\'')
                break;
            unsigned valueNotes = 0;
            const std::size_t close = scanQuoted(q, valueNotes);
            if (close >= length)
                break;
            // The value's NUL goes on its closing quote and the name's on its
            // "=", both read already.
            char* value;
            if (!(valueNotes & kNoteAmpersand)) {
                t[close] = 0;
                value = reinterpret_cast<char*>(t + q + 1);
            } else {
                m_index = close + 1;
                if (!(value = decodeReferences(q + 1, close, valueNotes)))
                    return false;
            }
            t[an] = 0;
            m_attributes.push({reinterpret_cast<char*>(t + j), value});
            ++nAttribute;
            state = kAttributeName;
            j = close + 1;
        }
        lv->nAttribute = nAttribute;
        if (!closed) {
            // Inside the start tag, at `at`, in `state`.
            m_index = at;
            lv->state = state;
            lv->nameStart = nameStart;
            lv->nameLength = nameLength;
            if (nul)
                m_pendingNul = t + nul;
            return true;
        }
        if (closed == 2) {
            finish(*lv);
            --m_depth;
            continue;
        }
        lv->state = kOutside;
        // Its content. A leaf, its text (if any) and then its own end tag,
        // goes straight to its record; anything else is read on.
        scanFrom(i);
        scanned = true;
        if (lt >= length || t[lt + 1] != '/' || !ownEndTag(*lv, lt + 2))
            continue;
        m_index = lt + 2;
        if (!finishLeaf(*lv, dropWhiteSpace ? a : i, decoded, notes))
            return false;
        i = lt + 3 + lv->tagLength;
        --m_depth;
        scanned = false;
    }
    m_index = i;
    startPendingText();
    return true;
}

// Parses the content of the root and, element by element, of everything in
// it. An element that ends answers 1 (complete) or 0 (stop parsing) to its
// parent.
void Parser::run(Rec* root)
{
    openLevel(root, 0, kOutside);
    int ended = -1;   // result of the element that just ended, -1 while none
    for (;;) {
        if (ended >= 0) {
            finish(m_levels[m_depth - 1]);
            if (--m_depth == 0)
                break;
            if (ended == 1) {
                if (m_hasEndTag) {
                    // An end tag that closed a child is still pending: it
                    // closes this element too, or goes on up.
                    const Level& parent = m_levels[m_depth - 1];
                    if (!parent.rec->name) {
                        m_error = eXMLErrorUnmatchedEndTag;
                        ended = 0;
                    } else if (matchesEndTag(parent.rec->name, parent.tagLength, m_endTagStart)) {
                        m_hasEndTag = false;
                    }
                } else {
                    ended = -1;
                }
            }
            continue;
        }
        if (m_levels[m_depth - 1].state != kOutside) {
            ended = startTagTokens(m_levels[m_depth - 1]);
            continue;
        }
        if (!fastContent()) {
            ended = 0;
            continue;
        }
        Level& lv = m_levels[m_depth - 1];
        if (lv.state != kOutside)
            continue;   // left inside a start tag
        // One piece of markup the usual forms do not cover, token by token.
        TokenKind t = nextMarkup();
        switch (t) {
        case kTagStart:
        case kDeclarationStart: {
            if (!flushText(lv, m_tokenStart)) {
                ended = 0;
                break;
            }
            unsigned char c = m_text[m_index];
            if (!(m_classes[c] & kEndsToken) && c != '"' && c != '\'') {
                m_tokenStart = m_index;   // the name right after "<"
                m_tokenLength = scanText(m_index) - m_tokenStart;
            } else if (nextToken() != kText) {
                m_error = eXMLErrorMissingStartTagName;
                ended = 0;
                break;
            }
            Rec* child = newElement(m_tokenStart, t == kDeclarationStart, lv.rec);
            terminate(m_tokenStart + m_tokenLength);
            addChild(lv, child);
            openLevel(child, m_tokenLength, kAttributeName);   // lv is invalid from here
            break;
        }
        case kEndTagStart: {
            if (!flushText(lv, m_tokenStart)) {
                ended = 0;
                break;
            }
            TokenKind name = nextToken();
            std::size_t nameStart = m_tokenStart;
            if (name != kText || nextToken() != kTagClose) {
                m_error = eXMLErrorMissingEndTagName;
                ended = 0;
                break;
            }
            startPendingText();
            if (!matchesEndTag(lv.rec->name, lv.tagLength, nameStart)) {
                m_error = eXMLWarnUnmatchedEndTag;
                m_missingEndTag = m_index;
                m_endTagStart = nameStart;
                m_hasEndTag = true;
            }
            ended = 1;
            break;
        }
        case kClear:
            if (!flushText(lv, m_tokenStart) || !readClear(lv)) {
                ended = 0;
                break;
            }
            startPendingText();
            break;
        default:   // the end of the text
            if (!lv.rec->isDeclaration && lv.rec->name) {
                m_error = eXMLWarnUnmatchedEndTag;
                m_missingEndTag = m_length;
            }
            flushText(lv, m_tokenStart);
            ended = 0;
            break;
        }
    }
    writePendingNul();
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
        i += l ? l : 1;
    }
    results->line = line;
    results->column = column;
}

// The NUL bytes after the parser's copy of the text: its terminator and what
// an 8-byte comparison near its end may read beyond it.
constexpr std::size_t kCopyPadding = 8;

// Copies text[0, length) to `to` up to its first NUL byte, if any, and
// answers the length copied. The copy goes in blocks that are searched for
// the NUL while they are still in the cache, so the text is read once.
std::size_t copyUpToNul(char* to, const char* text, std::size_t length)
{
    constexpr std::size_t kBlock = 16384;
    for (std::size_t k = 0; k < length; k += kBlock) {
        const std::size_t n = std::min(kBlock, length - k);
        std::memcpy(to + k, text + k, n);
        if (const void* nul = std::memchr(to + k, 0, n))
            return static_cast<std::size_t>(static_cast<const char*>(nul) - to);
    }
    return length;
}

// Parses text[0, length), or the text up to its first NUL byte when
// mayHoldNul; the text needs no NUL after it.
XMLNode parseText(const char* text, std::size_t length, const char* firstTag, XMLResults* results,
                  bool mayHoldNul = false)
{
    Arena* arena = new Arena(std::max<std::size_t>(4096, length / 8));
    arena->addRef();   // for the root, before any allocation can throw
    Rec* root = nullptr;
    char* copy = nullptr;
    try {
        // The copy first: when larger than a chunk it gets one of its own.
        copy = static_cast<char*>(arena->alloc(length + kCopyPadding, 1));
        root = new (arena->alloc(sizeof(Rec))) Rec();
    } catch (...) {
        arena->release();
        throw;
    }
    if (mayHoldNul)
        length = copyUpToNul(copy, text, length);
    else
        std::memcpy(copy, text, length);
    std::memset(copy + length, 0, kCopyPadding);
    root->arena = arena;
    XMLNode answer = XMLNodeAccess::adopt(root);

    Parser parser(copy, text, length, arena);
    parser.run(root);
    // The records count in the arena once the parse is complete. Should it
    // throw, the root (whose content is not yet filled in) is the only
    // record counted, and freeing it frees the arena with everything in it.
    arena->addRefs(parser.records());
    XMLError code = parser.error();
    if (code == eXMLErrorNone && root->nChild == 0)
        code = eXMLWarnNoTagFound;
    if (root->nChild == 1 && root->nText == 0 && root->nClear == 0 && root->nAttribute == 0)
        answer = XMLNodeAccess::share(childrenOf(root)[0]);

    bool keepPosition = true;
    if (code == eXMLErrorNone || code == eXMLWarnUnmatchedEndTag || code == eXMLWarnNoTagFound) {
        if (firstTag && *firstTag && (!answer.getTagName() || !sameName(answer.getTagName(), firstTag))) {
            answer = answer.getChildNode(firstTag, 0);
            if (answer.isEmpty()) {
                code = eXMLErrorFirstTagNotFound;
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
    // The handles taken above were the parse's own: the one answered is now
    // the tree's top and the only handle.
    if (Rec* top = XMLNodeAccess::record(answer))
        if (!top->parent)
            arena->forgetHandles();
    return answer;
}

// ---------------------------------------------------------------------------
// wide-character files

enum WideForm { kNotWide, kUtf16LE, kUtf16BE, kUtf32LE };

// Whether a buffer holds wide-character text: a byte-order mark of 16- or
// 32-bit text, or 32-bit units with NUL high bytes. Multi-byte text (UTF-8
// above all, however much non-ASCII it holds) has no NUL bytes and is never
// taken for wide text.
WideForm wideForm(const unsigned char* b, std::size_t n)
{
    if (n < 4 || (n & 1))
        return kNotWide;
    if (b[0] == 0xFF && b[1] == 0xFE)
        return (b[2] == 0 && b[3] == 0) ? kUtf32LE : kUtf16LE;
    if (b[0] == 0xFE && b[1] == 0xFF)
        return kUtf16BE;
    std::size_t m = std::min<std::size_t>(256, n / 4);
    std::size_t small = 0;
    for (std::size_t i = 0; i < m; ++i) {
        std::uint32_t u = b[4 * i] | (b[4 * i + 1] << 8) | (b[4 * i + 2] << 16) | (std::uint32_t(b[4 * i + 3]) << 24);
        if (u == 0)
            return kUtf32LE;
        if (u <= 255)
            ++small;
    }
    return small > m / 2 ? kUtf32LE : kNotWide;
}

void appendUtf8(std::string& out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Converts wide text to the parser's multi-byte encoding (UTF-8 directly,
// other encodings through the process locale); stops at a zero unit or the
// end of the data. False when a character cannot be converted.
bool convertWide(const unsigned char* b, std::size_t n, WideForm form, std::string& out)
{
    std::size_t i = 0;
    if (form == kUtf32LE && n >= 4 && b[0] == 0xFF && b[1] == 0xFE && b[2] == 0 && b[3] == 0)
        i = 4;
    else if (form != kUtf32LE)
        i = 2;
    const bool utf8 = g_options.encoding == eXMLEncodingUTF8;
    std::mbstate_t state{};
    auto unit16 = [&](std::size_t k) -> std::uint32_t {
        return form == kUtf16LE ? (b[k] | (b[k + 1] << 8)) : ((b[k] << 8) | b[k + 1]);
    };
    while (true) {
        std::uint32_t cp;
        if (form == kUtf32LE) {
            if (i + 4 > n)
                break;
            cp = b[i] | (b[i + 1] << 8) | (b[i + 2] << 16) | (std::uint32_t(b[i + 3]) << 24);
            i += 4;
        } else {
            if (i + 2 > n)
                break;
            cp = unit16(i);
            i += 2;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (i + 2 > n)
                    return false;
                std::uint32_t low = unit16(i);
                if (low < 0xDC00 || low > 0xDFFF)
                    return false;
                i += 2;
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                return false;
            }
        }
        if (cp == 0)
            break;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        if (utf8) {
            appendUtf8(out, cp);
        } else {
            char mb[MB_LEN_MAX];
            std::size_t k = std::wcrtomb(mb, static_cast<wchar_t>(cp), &state);
            if (k == static_cast<std::size_t>(-1))
                return false;
            out.append(mb, k);
        }
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// entry points

XMLNode XMLNode::parseString(const char* text, const char* firstTag, XMLResults* results)
{
    if (!text) {
        if (results)
            *results = {eXMLErrorNoElements, 0, 0};
        return XMLNode();
    }
    return parseText(text, std::strlen(text), firstTag, results);
}

XMLNode XMLNode::parseString(const char* text, std::size_t length, const char* firstTag, XMLResults* results)
{
    if (!text) {
        if (results)
            *results = {eXMLErrorNoElements, 0, 0};
        return XMLNode();
    }
    return parseText(text, length, firstTag, results, true);
}

XMLNode XMLNode::parseFile(const char* path, const char* firstTag, XMLResults* results)
{
    if (results)
        *results = {eXMLErrorNone, 0, 0};
    std::FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (!f) {
        if (results)
            results->error = eXMLErrorFileNotFound;
        return XMLNode();
    }
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0)
        size = std::ftell(f);
    if (size <= 0 || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        if (results)
            results->error = eXMLErrorNoData;
        return XMLNode();
    }
    std::vector<unsigned char> data(static_cast<std::size_t>(size) + 4, 0);
    std::size_t n = std::fread(data.data(), 1, static_cast<std::size_t>(size), f);
    std::fclose(f);
    if (n == 0) {
        if (results)
            results->error = eXMLErrorNoData;
        return XMLNode();
    }
    data[n] = data[n + 1] = data[n + 2] = data[n + 3] = 0;

    if (g_options.guessWideText) {
        WideForm form = wideForm(data.data(), n);
        if (form != kNotWide) {
            std::string converted;
            if (!convertWide(data.data(), n, form, converted)) {
                if (results)
                    results->error = eXMLErrorWideConversion;
                return XMLNode();
            }
            return parseString(converted.c_str(), firstTag, results);
        }
    }
    const char* text = reinterpret_cast<const char*>(data.data());
    if (n >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF)
        text += 3;
    return parseText(text, n - static_cast<std::size_t>(text - reinterpret_cast<const char*>(data.data())), firstTag,
                     results, true);
}

XMLNode XMLNode::openFileOrExit(const char* path, const char* firstTag)
{
    if (std::FILE* f = path ? std::fopen(path, "rb") : nullptr) {
        unsigned char head[200];
        std::size_t n = std::fread(head, 1, sizeof(head), f);
        std::fclose(f);
        XMLEncoding e = detectEncoding(head, static_cast<int>(n), true);
        if (e != eXMLEncodingUnknown)
            g_options.encoding = e;
    }
    XMLResults results;
    XMLNode node = parseFile(path, firstTag, &results);
    if (results.error != eXMLErrorNone) {
        bool firstTagMissing = results.error == eXMLErrorFirstTagNotFound;
        std::printf("XML Parsing error inside file '%s'.\n%s\nAt line %i, column %i.\n%s%s%s", path ? path : "",
                    getError(results.error), results.line, results.column,
                    firstTagMissing ? "First Tag should be '" : "", firstTagMissing && firstTag ? firstTag : "",
                    firstTagMissing ? "'.\n" : "");
        std::fflush(stdout);
        std::exit(255);
    }
    return node;
}

const char* XMLNode::getError(XMLError code)
{
    switch (code) {
    case eXMLErrorNone: return "No error";
    case eXMLWarnUnmatchedEndTag: return "Warning: Unmatched end tag";
    case eXMLWarnNoTagFound: return "Warning: No XML tag found";
    case eXMLErrorNoData: return "Error: No XML data";
    case eXMLErrorMissingStartTagName: return "Error: Missing start tag name";
    case eXMLErrorMissingEndTagName: return "Error: Missing end tag name";
    case eXMLErrorUnmatchedEndTag: return "Error: Unmatched end tag";
    case eXMLErrorUnmatchedClearEnd: return "Error: Unmatched clear tag end";
    case eXMLErrorUnexpectedToken: return "Error: Unexpected token found";
    case eXMLErrorNoElements: return "Error: No elements found";
    case eXMLErrorFileNotFound: return "Error: File not found";
    case eXMLErrorFirstTagNotFound: return "Error: First Tag not found";
    case eXMLErrorUnknownEntity: return "Error: Unknown character entity";
    case eXMLErrorCharCodeAbove255: return "Error: Character code above 255 is forbidden in MultiByte char mode.";
    case eXMLErrorWideConversion: return "Error: unable to convert between WideChar and MultiByte chars";
    case eXMLErrorCannotOpenForWriting: return "Error: unable to open file for writing";
    case eXMLErrorCannotWrite: return "Error: cannot write into file";
    case eXMLWarnBase64LengthNotMultipleOf4: return "Warning: Base64-string length is not a multiple of 4";
    case eXMLErrorBase64IllegalChar: return "Error: Base64-string contains an illegal character";
    case eXMLWarnBase64Truncated: return "Warning: Base64-string is truncated";
    case eXMLErrorBase64BufferTooSmall: return "Error: Base64 decode output buffer is too small";
    }
    return "Unknown";
}

const char* XMLNode::parserVersion() { return "v2.40"; }

char XMLNode::configureParser(XMLEncoding encoding, bool guessWideText, bool dropWhiteSpace, bool removeCommentsInText)
{
    g_options.guessWideText = guessWideText;
    g_options.dropWhiteSpace = dropWhiteSpace;
    g_options.removeCommentsInText = removeCommentsInText;
    if (encoding < eXMLEncodingUTF8 || encoding > eXMLEncodingGBK)
        return 1;
    g_options.encoding = encoding;
    return 0;
}

XMLEncoding XMLNode::detectEncoding(const void* buffer, int length, bool useEncodingAttribute)
{
    const unsigned char* b = static_cast<const unsigned char*>(buffer);
    if (!b || length < 25)
        return eXMLEncodingUnknown;
    std::size_t n = static_cast<std::size_t>(length);
    if (g_options.guessWideText && wideForm(b, n) != kNotWide)
        return eXMLEncodingUnknown;
    if (b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF)
        return eXMLEncodingUTF8;

    XMLEncoding guess = eXMLEncodingUTF8;
    const unsigned char* table = g_charLength[eXMLEncodingUTF8];
    for (std::size_t i = 0; i < n && b[i];) {
        std::size_t l = table[b[i]];
        for (std::size_t k = 1; k < l && i + k < n; ++k) {
            if ((b[i + k] & 0xC0) != 0x80) {
                guess = eXMLEncodingSingleByte;
                break;
            }
        }
        if (guess != eXMLEncodingUTF8)
            break;
        i += l;
    }
    if (!useEncodingAttribute)
        return guess;

    std::string head(reinterpret_cast<const char*>(b), std::min<std::size_t>(n, 200));
    head.resize(std::strlen(head.c_str()));   // as text: up to the first NUL
    std::size_t at = head.find("encoding");
    if (at == std::string::npos)
        return guess;
    std::size_t i = at + 8;
    auto skipSpace = [&] {
        while (i < head.size() && isSpace(static_cast<unsigned char>(head[i])))
            ++i;
    };
    skipSpace();
    if (i >= head.size() || head[i] != '=')
        return guess;
    ++i;
    skipSpace();
    if (i >= head.size() || (head[i] != '"' && head[i] != '\''))
        return guess;
    ++i;
    skipSpace();
    std::size_t start = i;
    while (i < head.size() && head[i] != '"' && head[i] != '\'' && !isSpace(static_cast<unsigned char>(head[i])))
        ++i;
    std::string name = head.substr(start, i - start);
    auto is = [&](const char* s) { return sameName(name.c_str(), s); };
    if (is("utf-8") || is("utf8"))
        return guess == eXMLEncodingSingleByte ? eXMLEncodingUnknown : eXMLEncodingUTF8;
    if (is("shiftjis") || is("shift-jis") || is("sjis"))
        return eXMLEncodingShiftJIS;
    if (is("GB2312"))
        return eXMLEncodingGB2312;
    if (is("Big5"))
        return eXMLEncodingBig5;
    if (is("GBK"))
        return eXMLEncodingGBK;
    return eXMLEncodingSingleByte;
}

void CountLinesAndColumns(const char* text, int index, XMLResults* results)
{
    if (!results)
        return;
    if (!text || index < 0) {
        results->line = 1;
        results->column = 1;
        return;
    }
    std::size_t n = strnlen(text, static_cast<std::size_t>(index));
    countLinesAndColumns(reinterpret_cast<const unsigned char*>(text), n, n, results);
}

// ---------------------------------------------------------------------------
// value helpers

char xmlTextToByte(const char* text, char defaultValue)
{
    return (text && *text) ? static_cast<char>(std::atoi(text)) : defaultValue;
}

int xmlTextToInt(const char* text, int defaultValue) { return (text && *text) ? std::atoi(text) : defaultValue; }

long xmlTextToLong(const char* text, long defaultValue) { return (text && *text) ? std::atol(text) : defaultValue; }

double xmlTextToDouble(const char* text, double defaultValue)
{
    return (text && *text) ? std::atof(text) : defaultValue;
}

const char* xmlTextOrDefault(const char* text, const char* defaultValue) { return text ? text : defaultValue; }

char xmlTextFirstChar(const char* text, char defaultValue) { return (text && *text) ? *text : defaultValue; }
