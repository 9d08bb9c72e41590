#pragma once
// The element record behind XMLNode handles, and what the tree, the parser
// and the writer share about it. Not for use outside src/object/xml/.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "object/xml/XMLNode.h"

namespace xmltree {

// Bump allocator in chunks for one parsed document. Records, the copy of the
// text its strings are cut from and the cut-to-size arrays of a parse are
// taken from it, which keeps a parsed tree close to the size of its text. It lives as long as any record allocated in
// it (the count of such records). Nothing is freed individually; edits of a
// parsed tree store heap strings and arrays beside it, and contains() tells
// the two apart when one is freed.
class Arena {
public:
    explicit Arena(std::size_t chunkSize) : m_chunkSize(chunkSize) {}
    ~Arena();
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    // n bytes aligned to `align` (a power of two).
    void* alloc(std::size_t n, std::size_t align = 8)
    {
        char* p = alignUp(m_cur, align);
        if (!p || p > m_end || static_cast<std::size_t>(m_end - p) < n) {
            newChunk(n);
            p = m_cur;
        }
        m_cur = p + n;
        return p;
    }
    bool contains(const void* p) const;

    void addRef() { addRefs(1); }
    void addRefs(int n) { m_refs.fetch_add(n, std::memory_order_relaxed); }
    // Drops n records; deletes the arena with the last one.
    void release(int n = 1)
    {
        if (m_refs.fetch_sub(n, std::memory_order_acq_rel) == n)
            delete this;
    }

    // Marks that a handle was taken to a record of this arena that has a
    // parent, or that a record of it was moved into another element. Until
    // then the arena's live records are one tree below one top record, each
    // held only by its parent, and the last release of that top record may
    // free the arena whole instead of visiting every record. Read first, so
    // that the line stays shared once the mark is set.
    void noteHandle()
    {
        if (!m_handles.load(std::memory_order_relaxed))
            m_handles.store(true, std::memory_order_relaxed);
    }
    bool handlesTaken() const { return m_handles.load(std::memory_order_relaxed); }
    // For the parser, once the handle it answers is the only one.
    void forgetHandles() { m_handles.store(false, std::memory_order_relaxed); }
    // Frees the arena and every record in it at once.
    void releaseAll() { delete this; }

private:
    struct Chunk {
        Chunk* next;
        char* end;
    };
    void newChunk(std::size_t atLeast);
    static char* alignUp(char* p, std::size_t align)
    {
        return reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(p) + align - 1) & ~(align - 1));
    }

    std::size_t m_chunkSize;
    Chunk* m_chunks = nullptr;
    char* m_cur = nullptr;
    char* m_end = nullptr;
    std::atomic<int> m_refs{0};
    std::atomic<bool> m_handles{false};
};

} // namespace xmltree

// One element. Its children, texts, clear sections, attributes and order
// entries share one block of memory, in that order, sized exactly to the
// counts (see the accessors below); an element is thus one record and at
// most one block.
struct XMLNode::XMLNodeDataTag {
    char* name = nullptr;
    XMLNodeDataTag* parent = nullptr;      // not a counted reference
    void* content = nullptr;               // the block, none when all counts are 0
    xmltree::Arena* arena = nullptr;       // set when the record itself lives in an arena
    int nChild = 0;
    int nText = 0;
    int nClear = 0;
    int nAttribute = 0;
    std::atomic<int> refCount{1};
    unsigned char isDeclaration = 0;
    unsigned char contentInArena = 0;      // the block lives in the arena
    unsigned char heapStrings = 0;         // an arena record holds some heap strings too
};

// What the parser and the writer need of the tree's internals.
struct XMLNodeAccess {
    using Rec = XMLNode::XMLNodeDataTag;

    // A handle that takes over one reference already counted on r.
    static XMLNode adopt(Rec* r) { return XMLNode(r); }
    // A handle that shares r (count + 1).
    static XMLNode share(Rec* r)
    {
        if (r) {
            r->refCount.fetch_add(1, std::memory_order_relaxed);
            noteHandle(r);
        }
        return XMLNode(r);
    }
    // Marks a handle taken to r on its arena, when r is an arena record below
    // another element.
    static void noteHandle(const Rec* r)
    {
        if (r->parent && r->arena)
            r->arena->noteHandle();
    }
    static Rec* record(const XMLNode& n) { return n.d; }
    // Drops one reference of r and frees it when none is left.
    static void release(Rec* r);
};

namespace xmltree {

using Rec = XMLNode::XMLNodeDataTag;

// The sections of an element's content block. Each child entry holds one
// counted reference; order entries are (index << 2) + kind, one per child,
// text and clear section, in document order.
inline Rec** childrenOf(const Rec* r) { return static_cast<Rec**>(r->content); }
inline char** textsOf(const Rec* r)
{
    return reinterpret_cast<char**>(static_cast<char*>(r->content) + r->nChild * sizeof(Rec*));
}
inline XMLClearSection* clearsOf(const Rec* r)
{
    return reinterpret_cast<XMLClearSection*>(reinterpret_cast<char*>(textsOf(r)) + r->nText * sizeof(char*));
}
inline XMLAttributeEntry* attributesOf(const Rec* r)
{
    return reinterpret_cast<XMLAttributeEntry*>(reinterpret_cast<char*>(clearsOf(r)) +
                                                r->nClear * sizeof(XMLClearSection));
}
inline int* orderOf(const Rec* r)
{
    return reinterpret_cast<int*>(reinterpret_cast<char*>(attributesOf(r)) +
                                  r->nAttribute * sizeof(XMLAttributeEntry));
}
inline int contentTotal(const Rec* r) { return r->nChild + r->nText + r->nClear; }
inline std::size_t blockSize(int nChild, int nText, int nClear, int nAttribute)
{
    return nChild * sizeof(Rec*) + nText * sizeof(char*) + nClear * sizeof(XMLClearSection) +
           nAttribute * sizeof(XMLAttributeEntry) + (nChild + nText + nClear) * sizeof(int);
}

// Process-wide parser options (set by XMLNode::configureParser).
struct ParserOptions {
    XMLEncoding encoding = eXMLEncodingUTF8;
    bool guessWideText = true;
    bool dropWhiteSpace = true;
    bool removeCommentsInText = true;
};
extern ParserOptions g_options;

// Character length by first byte, for each encoding (index = XMLEncoding).
extern const unsigned char* const g_charLength[7];
inline const unsigned char* activeCharLength() { return g_charLength[g_options.encoding]; }

// Frees a string of record r unless it lives in r's arena.
inline void freeString(const Rec* r, const char* s)
{
    if (s && (!r->arena || !r->arena->contains(s)))
        std::free(const_cast<char*>(s));
}

char* duplicate(const char* s);

// True for space, tab, carriage return and line feed.
inline bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// ASCII case-insensitive equality of NUL-terminated names.
bool sameName(const char* a, const char* b);

// The default clear-section markers.
extern const char* const kCDataOpen;
extern const char* const kCDataClose;

} // namespace xmltree
