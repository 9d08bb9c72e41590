// Rendering of an element tree as XML text (compact or formatted), the file
// writer, the escaper and the Base64 codec.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <vector>

#include <log4cxx/helpers/messagebuffer.h>

#include "object/xml/XMLNode.h"
#include "object/xml/XMLNodeData.h"

using namespace xmltree;

namespace {

// Bytes the writer replaces by an entity: 1 to 5 index kEscapes.
struct EscapeTable {
    // Indexed by the raw byte value. 0 means the byte is written as it is.
    unsigned char v[256];
};

// The table starts zeroed, so the NUL byte maps to 0 like plain text; the loops that use the table
// therefore test for the end of the string separately.
constexpr EscapeTable makeEscapeTable()
{
    EscapeTable t{};
    t.v[static_cast<unsigned char>('&')] = 1;
    t.v[static_cast<unsigned char>('<')] = 2;
    t.v[static_cast<unsigned char>('>')] = 3;
    t.v[static_cast<unsigned char>('"')] = 4;
    t.v[static_cast<unsigned char>('\'')] = 5;
    return t;
}

constexpr EscapeTable kEscapeOf = makeEscapeTable();

struct Escape {
    const char* text;
    std::size_t length;
};
// The order has to match the numbers given in makeEscapeTable. Entry 0 only fills the slot for
// plain bytes: putEscaped looks here after meeting a byte with a nonzero code. The lengths are
// written out by count, so they must agree with the texts.
const Escape kEscapes[6] = {{"", 0}, {"&amp;", 5}, {"&lt;", 4}, {"&gt;", 4}, {"&quot;", 6}, {"&apos;", 6}};

// The length of the run of s, from i, that needs no escaping. In UTF-8 and
// single-byte text every byte is looked at (no following byte of a UTF-8
// character is ASCII, so this equals stepping by characters for valid text,
// and keeps invalid text well-formed); in the double-byte encodings, whose
// second bytes may be ASCII, whole characters are stepped over.
inline std::size_t plainRun(const unsigned char* s, std::size_t i, bool byteWise, const unsigned char* lengths)
{
    std::size_t j = i;
    if (byteWise) {
        while (s[j] && !kEscapeOf.v[s[j]])
            ++j;
        return j - i;
    }
    // Only the first byte of a character is looked up. A second byte that happens to equal '<' or
    // '&' is stepped over with its character and stays unescaped.
    while (s[j] && !kEscapeOf.v[s[j]]) {
        std::size_t l = lengths[s[j]];
        // The test for NUL stops a character cut off at the end of the string from carrying j past
        // the terminator. The length table has to give at least 1 for the bytes met here, or the
        // outer loop would not advance.
        while (l-- && s[j])
            ++j;
    }
    return j - i;
}

// Puts text with the five XML entities.
template <typename Out>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void putEscaped(Out& out, const char* text)
{
    if (!text)
        return;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    const bool byteWise = g_options.encoding == eXMLEncodingUTF8 || g_options.encoding == eXMLEncodingSingleByte;
    const unsigned char* lengths = activeCharLength();
    std::size_t i = 0;
    for (;;) {
        // Alternates between a plain run, copied in one piece, and one entity. For a<b it puts
        // "a", "&lt;" and "b", six bytes; a run of length 0 is normal when two special bytes
        // follow each other.
        std::size_t run = plainRun(s, i, byteWise, lengths);
        out.put(text + i, run);
        i += run;
        if (!s[i])
            return;
        const Escape& e = kEscapes[kEscapeOf.v[s[i]]];
        out.put(e.text, e.length);
        ++i;
    }
}

// Copies n bytes; the short pieces the writer puts together (names, values,
// markup) without a call.
inline void copy(char* to, const char* from, std::size_t n)
{
    // Two 8-byte moves cover the whole range by overlapping: for n = 10 they carry bytes 0 to 7
    // and 2 to 9, for n = 16 they just meet. The next branch does the same with 4-byte moves.
    if (n >= 8 && n <= 16) {
        std::uint64_t a, b;
        std::memcpy(&a, from, 8);
        std::memcpy(&b, from + n - 8, 8);
        std::memcpy(to, &a, 8);
        std::memcpy(to + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
        std::uint32_t a, b;
        std::memcpy(&a, from, 4);
        std::memcpy(&b, from + n - 4, 4);
        std::memcpy(to, &a, 4);
        std::memcpy(to + n - 4, &b, 4);
    } else if (n < 4) {
        for (std::size_t k = 0; k < n; ++k)
            to[k] = from[k];
    } else {
        std::memcpy(to, from, n);
    }
}

// The output of a rendering pass. Three kinds share the rendering code:
// Counter only counts, FixedOut writes into a buffer sized by a count, and
// GrowingOut writes into a buffer of its own that grows as needed.
class Counter {
public:
    // These members mirror those of Writer and must count exactly what Writer would store, since
    // FixedOut writes into a buffer of the counted size without checking.
    void put(char) { ++m_n; }
    void put(const char*, std::size_t n) { m_n += n; }
    void put(const char* s)
    {
        if (s)
            m_n += std::strlen(s);
    }
    void tabs(int count) { m_n += count > 0 ? count : 0; }
    void escaped(const char* s) { putEscaped(*this, s); }
    std::size_t size() const { return m_n; }

private:
    std::size_t m_n = 0;
};


// Writes at m_cur; room(n) makes room for n more bytes first.
template <typename Room>
class Writer : public Room {
public:
    using Room::Room;
    void put(char c)
    {
        this->room(1);
        *this->m_cur++ = c;
    }
    void put(const char* s, std::size_t n)
    {
        // Has to come before m_cur is used, because making room may move the buffer and change
        // m_cur.
        this->room(n);
        copy(this->m_cur, s, n);
        this->m_cur += n;
    }
    // A NUL-terminated string: names are short, so their length is found
    // without a call.
    void put(const char* s)
    {
        if (!s)
            return;
        std::size_t n = 0;
        while (n < 16 && s[n])
            ++n;
        // The first 16 bytes held no NUL, so s + 16 is still inside the string or on its
        // terminator.
        if (n == 16)
            n += std::strlen(s + 16);
        put(s, n);
    }
    void tabs(int count)
    {
        if (count <= 0)
            return;
        std::size_t n = static_cast<std::size_t>(count);
        this->room(n);
        if (n <= 8) {
            for (std::size_t k = 0; k < n; ++k)
                this->m_cur[k] = '\t';
        } else {
            std::memset(this->m_cur, '\t', n);
        }
        this->m_cur += n;
    }
    void escaped(const char* text) { putEscaped(*this, text); }
    std::size_t size() const { return static_cast<std::size_t>(this->m_cur - this->m_begin); }
    char* begin() const { return this->m_begin; }
};

// A buffer the caller sized with a Counter: no checks.
struct FixedRoom {
    // The buffer has to hold the number of bytes a Counter reported for the same input. Nothing
    // here adds a terminating NUL.
    explicit FixedRoom(char* buffer) : m_begin(buffer), m_cur(buffer) {}
    void room(std::size_t) {}
    char* m_begin;
    char* m_cur;
};
using FixedOut = Writer<FixedRoom>;

// A malloc'ed buffer that doubles when full; the caller takes it over.
struct GrowingRoom {
    GrowingRoom() = default;
    // Copying is ruled out because the destructor frees m_begin; two copies would free the same
    // block.
    GrowingRoom(const GrowingRoom&) = delete;
    GrowingRoom& operator=(const GrowingRoom&) = delete;
    // Frees the buffer when an exception ends the rendering before release(). After release() the
    // pointer is null and this does nothing.
    ~GrowingRoom() { std::free(m_begin); }
    void room(std::size_t n)
    {
        // Before the first write both pointers are null, so the free space is 0 and the first
        // nonempty put allocates.
        if (static_cast<std::size_t>(m_end - m_cur) < n)
            grow(n);
    }
    void grow(std::size_t n)
    {
        std::size_t used = static_cast<std::size_t>(m_cur - m_begin);
        std::size_t capacity = static_cast<std::size_t>(m_end - m_begin);
        // Doubles until the request fits behind the bytes in use. With 4096 bytes, 4090 of them
        // used, and n = 5000, 8192 leaves only 4102 free, so the buffer goes to 16384.
        std::size_t wanted = capacity ? 2 * capacity : 4096;
        while (wanted - used < n)
            wanted *= 2;
        char* p = static_cast<char*>(std::realloc(m_begin, wanted));
        // A failed realloc leaves the old block alive and still held by m_begin, so the destructor
        // frees it while the exception passes.
        if (!p)
            throw std::bad_alloc();
        m_begin = p;
        m_cur = p + used;
        m_end = p + wanted;
    }
    // The buffer, ended by a NUL and cut to size; the room is empty after.
    char* release()
    {
        // Makes room for the NUL, and also forces an allocation when nothing was written, so that
        // an empty rendering comes back as an empty string and not as null.
        room(1);
        *m_cur = 0;
        std::size_t used = static_cast<std::size_t>(m_cur - m_begin) + 1;
        char* p = static_cast<char*>(std::realloc(m_begin, used));
        // If the shrinking fails, the old block is still valid and already holds the ended text,
        // so it is handed out at its larger size.
        if (!p)
            p = m_begin;
        m_begin = m_cur = m_end = nullptr;
        return p;
    }
    char* m_begin = nullptr;
    char* m_cur = nullptr;
    char* m_end = nullptr;
};

class GrowingOut : public Writer<GrowingRoom> {
public:
    char* release() { return GrowingRoom::release(); }
};

// One open element. The record is only pointed to, so the tree must stay unchanged while it is
// rendered.
struct RenderFrame {
    const Rec* rec;
    int level;        // level used for the content and the end tag
    // Handed to openElement as the given level of each child element.
    int childLevel;
    int position;     // next entry of the order array
};

// The open elements of a rendering; frames are kept for reuse, so pushing
// is a store once the stack has reached its depth.
class FrameStack {
public:
    void push(const RenderFrame& f)
    {
        // Adding a frame may move the whole vector, which invalidates references obtained from
        // back().
        if (m_depth == m_frames.size())
            m_frames.emplace_back();
        m_frames[m_depth++] = f;
    }
    // Only the depth drops; the frame stays in the vector to be overwritten by a later push. The
    // stack must not be empty.
    void pop() { --m_depth; }
    bool empty() const { return m_depth == 0; }
    RenderFrame& back() { return m_frames[m_depth - 1]; }

private:
    std::vector<RenderFrame> m_frames;
    std::size_t m_depth = 0;
};

template <typename Out>
void openElement(Out& out, const Rec* r, int givenLevel, FrameStack& stack)
{
    // The level steers the layout. 0 or more is formatted output with that many tabs, -1 is
    // compact output, and -2 marks an element of formatted output whose only content is one text:
    // it stays on one line but still ends with a newline. At level 1 such an element gives a tab,
    // "<a>x</a>" and a newline.
    int n = r->nChild + r->nText + r->nClear;
    int level = givenLevel;
    if (level >= 0 && n == 1 && r->nText == 1 && !r->isDeclaration)
        level = -2;
    // A record without a name writes no tag of its own; it only groups its content, as the top of
    // a document with several entries does.
    if (r->name) {
        // Uses the given level and not level, which may just have become -2 although the start tag
        // still needs its indentation.
        out.tabs(givenLevel > 0 ? givenLevel : 0);
        out.put('<');
        if (r->isDeclaration)
            out.put('?');
        out.put(r->name);
        for (int i = 0; i < r->nAttribute; ++i) {
            const XMLAttributeEntry& a = attributesOf(r)[i];
            if (!a.name || !*a.name)
                continue;
            out.put(' ');
            out.put(a.name);
            // A null value leaves the bare attribute name, while an empty value gives name="".
            if (a.value) {
                out.put("=\"", 2);
                out.escaped(a.value);
                out.put('"');
            }
        }
        // A declaration is complete at this point, and closeElement adds nothing to it. An element
        // without content is left open after its attributes, so that closeElement can finish it
        // with "/>".
        if (r->isDeclaration) {
            out.put("?>", 2);
            if (level != -1)
                out.put('\n');
        } else if (n > 0) {
            out.put('>');
            if (level >= 0)
                out.put('\n');
        }
    }
    int childLevel;
    // Content of a named element goes one tab deeper. Content of a nameless record or of a
    // declaration stays at the same level, since no enclosing tag is visible there.
    if (level < 0)
        childLevel = -1;
    else
        childLevel = (r->name && !r->isDeclaration) ? level + 1 : level;
    // Pushed even when there is no content, because the end of the tag is written when render
    // takes the frame off again.
    stack.push({r, level, childLevel, 0});
}

template <typename Out>
void closeElement(Out& out, const RenderFrame& f)
{
    const Rec* r = f.rec;
    if (!r->name || r->isDeclaration)
        return;
    // The same sum as in openElement decides here, so the "/>" or the end tag always fits the
    // start tag already written.
    if (r->nChild + r->nText + r->nClear > 0) {
        if (f.level >= 0)
            out.tabs(f.level);
        out.put("</", 2);
        out.put(r->name);
        out.put('>');
    } else {
        out.put("/>", 2);
    }
    // True for -2 as well, which gives the one-line element its line end.
    if (f.level != -1)
        out.put('\n');
}

// Renders without recursion, so a deep tree cannot exhaust the stack.
template <typename Out>
void render(const Rec* root, Out& out, int level)
{
    FrameStack stack;
    openElement(out, root, level, stack);
    while (!stack.empty()) {
        RenderFrame& f = stack.back();
        const Rec* r = f.rec;
        // Every entry has been written. The frame is closed and popped, and the loop goes on with
        // the parent, whose position already points past this child.
        if (f.position >= r->nChild + r->nText + r->nClear) {
            closeElement(out, f);
            stack.pop();
            continue;
        }
        // An entry packs the kind of content into its two low bits and the index into that kind's
        // array above them: entry 9 is index 2 of kind 1. The order array is what keeps texts,
        // clear sections and children in sequence. The position moves on now, since f cannot be
        // used after a child is opened.
        int entry = orderOf(r)[f.position++];
        int index = entry >> 2;
        switch (entry & 3) {
        case eXMLContentText: {
            const char* t = textsOf(r)[index];
            // An empty text writes nothing but was counted as content, so an element holding only
            // such a text comes out as <a></a> and not as <a/>.
            if (!t || !*t)
                break;
            if (f.level >= 0) {
                out.tabs(f.level + 1);
                out.escaped(t);
                out.put('\n');
            } else {
                out.escaped(t);
            }
            break;
        }
        case eXMLContentClear: {
            const XMLClearSection& c = clearsOf(r)[index];
            // The section is written raw between its markers, without entities. Only a section
            // with an opening marker is indented.
            if (c.openMarker && *c.openMarker) {
                if (f.level != -1)
                    out.tabs(f.level + 1);
                out.put(c.openMarker);
            }
            out.put(c.value);
            out.put(c.closeMarker);
            if (f.level != -1)
                out.put('\n');
            break;
        }
        default: {
            int childLevel = f.childLevel;
            openElement(out, childrenOf(r)[index], childLevel, stack);   // f is invalid from here
            break;
        }
        }
    }
}

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// These codes lie above the digit values 0 to 63, so one table lookup tells digits from everything
// else.
enum : unsigned char { kB64Pad = 64, kB64Space = 65, kB64End = 66, kB64Illegal = 67 };

struct Base64Table {
    unsigned char v[256];
};

constexpr Base64Table makeBase64Table()
{
    Base64Table t{};
    // Every byte starts as illegal and the lines below replace the accepted ones, so this loop has
    // to run first.
    for (int i = 0; i < 256; ++i)
        t.v[i] = kB64Illegal;
    for (int i = 0; i < 64; ++i)
        t.v[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<unsigned char>(i);
    t.v[static_cast<unsigned char>('=')] = kB64Pad;
    t.v[static_cast<unsigned char>(' ')] = kB64Space;
    t.v[static_cast<unsigned char>('\t')] = kB64Space;
    t.v[static_cast<unsigned char>('\n')] = kB64Space;
    t.v[static_cast<unsigned char>('\r')] = kB64Space;
    // The terminator gets a code of its own, which lets decodeInto detect the end of the text
    // through the same lookup.
    t.v[0] = kB64End;
    return t;
}

constexpr Base64Table kBase64 = makeBase64Table();

} // namespace

int XMLNode::CreateXMLStringR(XMLNodeDataTag* record, char* buffer, int level)
{
    if (!record)
        return 0;
    // Without a buffer the call only counts. A caller asks for the size, allocates, and calls
    // again with the same level, tree and options. The size leaves out a terminating NUL, and none
    // is written.
    if (!buffer) {
        Counter counter;
        render(record, counter, level);
        return static_cast<int>(counter.size());
    }
    FixedOut out(buffer);
    render(record, out, level);
    return static_cast<int>(out.size());
}

// One pass into a buffer that grows, which costs less than counting first.
char* XMLNode::createXMLString(int formatted, int* size) const
{
    if (size)
        *size = 0;
    if (!d)
        return nullptr;
    // Formatting takes effect only while white space is being dropped; otherwise the output is
    // compact whatever the caller asked for.
    int level = (formatted && g_options.dropWhiteSpace) ? 0 : -1;
    // Both the text buffer and the frame stack may throw when memory runs out. The partial buffer
    // is freed by its destructor, and the caller gets null with a size of 0.
    try {
        GrowingOut out;
        render(d, out, level);
        // Must be read before release(), which resets the pointers the size is computed from.
        std::size_t n = out.size();
        char* text = out.release();
        if (size)
            *size = static_cast<int>(n);
        return text;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

XMLError XMLNode::saveToFile(const char* path, const char* encodingName, bool formatted) const
{
    // An empty node counts as success, and no file is created or truncated.
    if (!d)
        return eXMLErrorNone;
    std::FILE* f = path ? std::fopen(path, "wb") : nullptr;
    if (!f)
        return eXMLErrorCannotOpenForWriting;
    bool ok = true;
    static const unsigned char kBom[3] = {0xEF, 0xBB, 0xBF};
    const bool utf8 = g_options.encoding == eXMLEncodingUTF8;
    // The tree brings its own declaration either as its root or as the first child element of a
    // nameless root. In both cases no second one is put in front.
    bool hasDeclaration = d->isDeclaration || (!d->name && d->nChild > 0 && childrenOf(d)[0]->isDeclaration);
    if (hasDeclaration) {
        if (utf8)
            ok = std::fwrite(kBom, 1, 3, f) == 3;
    } else {
        const char* name;
        if (utf8) {
            ok = std::fwrite(kBom, 1, 3, f) == 3;
            name = "utf-8";
        } else if (g_options.encoding == eXMLEncodingShiftJIS) {
            name = "SHIFT-JIS";
        } else {
            // The caller's encoding name matters only here; for UTF-8 and Shift-JIS the name
            // follows from the option.
            name = encodingName ? encodingName : "ISO-8859-1";
        }
        ok = ok && std::fprintf(f, "<?xml version=\"1.0\" encoding=\"%s\"?>\n", name) > 0;
    }
    int n = 0;
    char* text = createXMLString(formatted ? 1 : 0, &n);
    if (text) {
        ok = ok && std::fwrite(text, 1, static_cast<std::size_t>(n), f) == static_cast<std::size_t>(n);
        freeXMLString(text);
    }
    // Buffered bytes may reach the disk only now, so a failing close counts as a write error even
    // when each fwrite succeeded.
    if (std::fclose(f) != 0)
        ok = false;
    return ok ? eXMLErrorNone : eXMLErrorCannotWrite;
}

// Counterpart of createXMLString, whose text comes from malloc; delete would not fit it.
void freeXMLString(char* text) { std::free(text); }

std::ostream& operator<<(std::ostream& os, const XMLNode& node)
{
    // The output is compact and written by length, so a field width set on the stream has no
    // effect on it. An empty node writes nothing.
    int n = 0;
    char* text = node.createXMLString(0, &n);
    if (text) {
        os.write(text, n);
        freeXMLString(text);
    }
    return os;
}

std::ostream& operator<<(log4cxx::helpers::CharMessageBuffer& buffer, const XMLNode& node)
{
    // The cast selects the std::ostream overload above. Without it the call would resolve to this
    // same function and recurse.
    return static_cast<std::ostream&>(buffer) << node;
}

// ---------------------------------------------------------------------------
// escaper

XMLEscaper::~XMLEscaper() { release(); }

void XMLEscaper::release()
{
    std::free(m_buffer);
    m_buffer = nullptr;
    m_size = 0;
}

// Counts first, then writes. The result belongs to the escaper and holds until the next escape(),
// release() or its destruction. For a&b the count is 7, so 8 bytes are needed with the NUL.
char* XMLEscaper::escape(const char* text)
{
    if (!text)
        return nullptr;
    Counter counter;
    counter.escaped(text);
    int need = static_cast<int>(counter.size()) + 1;
    // The buffer only grows, so repeated calls with short texts reuse it. If realloc fails, the
    // old buffer and its size stay valid.
    if (need > m_size) {
        char* p = static_cast<char*>(std::realloc(m_buffer, need));
        if (!p)
            return nullptr;
        m_buffer = p;
        m_size = need;
    }
    FixedOut writer(m_buffer);
    writer.escaped(text);
    m_buffer[need - 1] = 0;
    return m_buffer;
}

// ---------------------------------------------------------------------------
// Base64

XMLBase64Codec::~XMLBase64Codec() { std::free(m_buffer); }

// May move the buffer, so a pointer returned by an earlier encode or decode must not be used after
// it.
void XMLBase64Codec::reserve(int size)
{
    if (size <= m_size)
        return;
    unsigned char* p = static_cast<unsigned char*>(std::realloc(m_buffer, size));
    if (!p)
        throw std::bad_alloc();
    m_buffer = p;
    m_size = size;
}

int XMLBase64Codec::encodedLength(int n, bool formatted)
{
    // Four characters for each started group of three bytes, plus the NUL: 4 bytes need 8 + 1 = 9.
    // For n = 0 the division truncates to 0 and gives 5, more than the lone NUL needs.
    int length = ((n - 1) / 3) * 4 + 4 + 1;
    // One newline for each 54 bytes, that is 18 groups or 72 characters, matching the line breaks
    // encode puts in.
    if (formatted)
        length += n / 54;
    return length;
}

char* XMLBase64Codec::encode(const unsigned char* bytes, int n, bool formatted)
{
    if (n < 0)
        n = 0;
    // The result lives in the codec's own buffer, which decode uses too, so it lasts only until
    // the next call of either.
    reserve(encodedLength(n, formatted));
    char* out = reinterpret_cast<char*>(m_buffer);
    int groups = n / 3;
    int o = 0;
    for (int g = 0; g < groups; ++g) {
        // Joins three bytes into 24 bits and cuts them into four 6-bit digits: "Man" gives 19, 22,
        // 5 and 46, which is "TWFu".
        unsigned v = (unsigned(bytes[3 * g]) << 16) | (unsigned(bytes[3 * g + 1]) << 8) | bytes[3 * g + 2];
        out[o++] = kBase64Alphabet[(v >> 18) & 63];
        out[o++] = kBase64Alphabet[(v >> 12) & 63];
        out[o++] = kBase64Alphabet[(v >> 6) & 63];
        out[o++] = kBase64Alphabet[v & 63];
        if (formatted && (g + 1) % 18 == 0)
            out[o++] = '\n';
    }
    const unsigned char* rest = bytes + 3 * groups;
    // One or two bytes left over are padded with zero bits and '=' to a full group: "M" becomes
    // "TQ==" and "Ma" becomes "TWE=".
    switch (n - 3 * groups) {
    case 1:
        out[o++] = kBase64Alphabet[rest[0] >> 2];
        out[o++] = kBase64Alphabet[(rest[0] & 3) << 4];
        out[o++] = '=';
        out[o++] = '=';
        break;
    case 2:
        out[o++] = kBase64Alphabet[rest[0] >> 2];
        out[o++] = kBase64Alphabet[((rest[0] & 3) << 4) | (rest[1] >> 4)];
        out[o++] = kBase64Alphabet[(rest[1] & 15) << 2];
        out[o++] = '=';
        break;
    default:
        break;
    }
    out[o] = 0;
    return out;
}

int XMLBase64Codec::decodedSize(const char* text, XMLError* error)
{
    if (error)
        *error = eXMLErrorNone;
    if (!text)
        return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    int digits = 0;
    for (; *p; ++p) {
        unsigned char k = kBase64.v[*p];
        if (k == kB64Illegal) {
            if (error)
                *error = eXMLErrorBase64IllegalChar;
            return 0;
        }
        // Padding characters count as digits here; they are taken off again below.
        if (k != kB64Space)
            ++digits;
    }
    // Only a warning: the size is still computed and returned.
    if ((digits & 3) && error)
        *error = eXMLWarnBase64LengthNotMultipleOf4;
    if (digits == 0)
        return 0;
    int pads = 0;
    for (const unsigned char* q = p; q > reinterpret_cast<const unsigned char*>(text) && q[-1] == '='; --q)
        ++pads;
    // Each digit carries six bits, and the division drops the spare ones: "TWE=" has 4 digits and
    // 1 pad, so 3 * 3 / 4 = 2 bytes.
    return 3 * (digits - pads) / 4;
}

// Returns 2 when the text ended properly, 1 when it stopped early with a warning, and 0 on an
// error. n is the room in buffer and also the size a padded ending is checked against.
int XMLBase64Codec::decodeInto(const char* text, unsigned char* buffer, int n, XMLError* error)
{
    if (error)
        *error = eXMLErrorNone;
    if (!text)
        return 2;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    auto next = [&p]() {
        unsigned char k;
        do {
            k = kBase64.v[*p];
            // The position stays on the terminator, so a further call reports the end again and
            // does not read past it.
            if (k != kB64End)
                ++p;
        } while (k == kB64Space);
        return k;
    };
    auto fail = [error](XMLError e, int answer) {
        if (error)
            *error = e;
        return answer;
    };
    int written = 0;
    for (;;) {
        unsigned char c1 = next();
        if (c1 == kB64End)
            return 2;
        // Padding ends the decoding at once. It is a proper end only if exactly n bytes have been
        // produced, here and at the two later places.
        if (c1 == kB64Pad)
            return written == n ? 2 : fail(eXMLWarnBase64Truncated, 1);
        if (c1 == kB64Illegal)
            return fail(eXMLErrorBase64IllegalChar, 0);
        unsigned char c2 = next();
        if (c2 == kB64Illegal)
            return fail(eXMLErrorBase64IllegalChar, 0);
        // A single digit holds six bits, too few for a byte, so nothing is written for it.
        if (c2 == kB64End || c2 == kB64Pad)
            return fail(eXMLWarnBase64Truncated, 1);
        // Checked before each store, so at most n bytes are written.
        if (written == n)
            return fail(eXMLErrorBase64BufferTooSmall, 0);
        // Each byte is pieced together from two neighbouring digits. For "TWFu", 19 and 22 give
        // 77, 22 and 5 give 97, and 5 and 46 give 110.
        buffer[written++] = static_cast<unsigned char>((c1 << 2) | (c2 >> 4));
        unsigned char c3 = next();
        if (c3 == kB64Illegal)
            return fail(eXMLErrorBase64IllegalChar, 0);
        if (c3 == kB64End)
            return fail(eXMLWarnBase64Truncated, 1);
        if (c3 == kB64Pad)
            return written == n ? 2 : fail(eXMLWarnBase64Truncated, 1);
        if (written == n)
            return fail(eXMLErrorBase64BufferTooSmall, 0);
        buffer[written++] = static_cast<unsigned char>(((c2 & 15) << 4) | (c3 >> 2));
        unsigned char c4 = next();
        if (c4 == kB64Illegal)
            return fail(eXMLErrorBase64IllegalChar, 0);
        if (c4 == kB64End)
            return fail(eXMLWarnBase64Truncated, 1);
        if (c4 == kB64Pad)
            return written == n ? 2 : fail(eXMLWarnBase64Truncated, 1);
        if (written == n)
            return fail(eXMLErrorBase64BufferTooSmall, 0);
        buffer[written++] = static_cast<unsigned char>(((c3 & 3) << 6) | c4);
    }
}

unsigned char* XMLBase64Codec::decode(const char* text, int* size, XMLError* error)
{
    if (error)
        *error = eXMLErrorNone;
    // Rejects illegal characters before anything is allocated, since such a text yields size 0. A
    // null or empty text ends in null too, but without an error.
    int n = decodedSize(text, error);
    if (size)
        *size = n;
    if (n == 0)
        return nullptr;
    reserve(n + 1);
    // Only the answer 0 discards the result. After 1 the buffer is still returned, with the
    // warning left in error.
    if (decodeInto(text, m_buffer, n, error) == 0)
        return nullptr;
    return m_buffer;
}
