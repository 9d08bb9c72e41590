// The element tree: handles, lifetime, navigation and editing.
#include "object/xml/XMLNode.h"

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "object/xml/XMLNodeData.h"

using xmltree::Rec;

namespace xmltree {

// insertClearOwned stores these pointers in a section as they are, without a copy, and freeContent
// does not free them. They have to stay valid for the whole run, as string literals do.
const char* const kCDataOpen = "<![CDATA[";
const char* const kCDataClose = "]]>";

// Gives back the chunks and nothing else. A heap string or heap block that an arena record took on
// through editing is not reached from here; freeContent has to free it before. The next pointer is
// read first because it lives in the chunk being freed.
Arena::~Arena()
{
    Chunk* c = m_chunks;
    while (c) {
        Chunk* next = c->next;
        std::free(c);
        c = next;
    }
}

void Arena::newChunk(std::size_t atLeast)
{
    // A request larger than the usual chunk gets a chunk of its own size: with m_chunkSize 4096,
    // asking for 10000 bytes yields 10000. Whatever was left between m_cur and m_end of the
    // previous chunk is given up, since both are overwritten below.
    std::size_t size = m_chunkSize > atLeast ? m_chunkSize : atLeast;
    // The 8 spare bytes cover rounding the header up to a multiple of 8, which adds at most 7, so
    // begin + size still lies inside the allocation.
    void* mem = std::malloc(sizeof(Chunk) + size + 8);
    if (!mem)
        throw std::bad_alloc();
    Chunk* c = static_cast<Chunk*>(mem);
    c->next = m_chunks;
    m_chunks = c;
    // Data starts 8-aligned after the header.
    char* begin = reinterpret_cast<char*>(c) + ((sizeof(Chunk) + 7) & ~std::size_t(7));
    c->end = begin + size;
    m_cur = begin;
    m_end = c->end;
}

// Walks the list of chunks, so the cost grows with their number. The tested range starts at the
// chunk header and ends before c->end, the end newChunk recorded.
bool Arena::contains(const void* p) const
{
    const char* q = static_cast<const char*>(p);
    for (const Chunk* c = m_chunks; c; c = c->next) {
        const char* begin = reinterpret_cast<const char*>(c);
        if (q >= begin && q < c->end)
            return true;
    }
    return false;
}

// The copy comes from malloc and must be given back with std::free, which is what the Owned
// methods below expect of their arguments. Null stays null, so a missing name or value is still
// missing in the copy.
char* duplicate(const char* s)
{
    if (!s)
        return nullptr;
    std::size_t n = std::strlen(s);
    char* p = static_cast<char*>(std::malloc(n + 1));
    std::memcpy(p, s, n + 1);
    return p;
}

// Folds the case of A to Z only; bytes of 0x80 and above have to match exactly. Case is looked at
// only where the bytes differ, and the end is tested after the comparison, so "ab" against "abc"
// fails on the terminator against 'c'. Neither argument may be null.
bool sameName(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(*a);
        unsigned char y = static_cast<unsigned char>(*b);
        if (x != y) {
            if (x >= 'A' && x <= 'Z')
                x = static_cast<unsigned char>(x + 32);
            if (y >= 'A' && y <= 'Z')
                y = static_cast<unsigned char>(y + 32);
            if (x != y)
                return false;
        }
        if (!x)
            return true;
    }
}

} // namespace xmltree

namespace {

using namespace xmltree;

// A null name matches nothing, not even another null; sameName would read through it.
bool equalsNoCase(const char* a, const char* b) { return a && b && sameName(a, b); }

// Takes over ownedName, which must come from malloc or be null. The record is built by placement
// new in malloc memory, so it has to be destroyed by hand and then passed to std::free, as
// freeRecord does. Its first reference belongs to the caller, who gives it to a handle or to a
// parent.
Rec* newRecord(char* ownedName, bool isDeclaration)
{
    void* mem = std::malloc(sizeof(Rec));
    if (!mem)
        throw std::bad_alloc();
    Rec* r = new (mem) Rec();
    r->name = ownedName;
    r->isDeclaration = isDeclaration ? 1 : 0;
    return r;
}

// Marks that an arena record now holds a heap string.
void noteHeapString(Rec* r)
{
    // A record outside an arena needs no mark: freeContent goes through its strings in any case.
    if (r->arena)
        r->heapStrings = 1;
}

// Element sizes of the sections of a content block: children, texts, clear
// sections, attributes, order.
const std::size_t kSectionSize[5] = {sizeof(Rec*), sizeof(char*), sizeof(XMLClearSection), sizeof(XMLAttributeEntry),
                                     sizeof(int)};
enum { kSectionAttributes = 3, kSectionOrder = 4 };

// The result indexes kSectionSize and the count arrays in reshape, so it has to follow the order
// of the sections in the block. Attributes have no kind here; they are addressed by
// kSectionAttributes.
int sectionOfKind(int kind) { return kind == eXMLContentChild ? 0 : kind == eXMLContentText ? 1 : 2; }

void copyBytes(char* to, const char* from, std::size_t n)
{
    // An element without content has a null block, and memcpy must not be given a null pointer
    // even for zero bytes.
    if (n)
        std::memcpy(to, from, n);
}

void freeBlock(Rec* r)
{
    // A block inside the arena goes with the arena. Clearing the mark afterwards matters, because
    // reshape then installs a malloc block that has to be freed the next time.
    if (!r->contentInArena)
        std::free(r->content);
    r->content = nullptr;
    r->contentInArena = 0;
}

// Rebuilds the content block of r with one slot more (grow) or less in
// section `section` at `index`, and, when orderPos >= 0, one order entry more
// or less at orderPos. New slots are left for the caller to fill. The block
// is sized exactly, as the editing operations want it.
void reshape(Rec* r, int section, int index, bool grow, int orderPos)
{
    int oldCount[5] = {r->nChild, r->nText, r->nClear, r->nAttribute, contentTotal(r)};
    int newCount[5];
    std::memcpy(newCount, oldCount, sizeof newCount);
    int delta = grow ? 1 : -1;
    newCount[section] += delta;
    if (orderPos >= 0)
        newCount[kSectionOrder] += delta;
    // The length of the order section is not passed, as it follows from the children, texts and
    // clear sections. A size of 0, after the last item was taken out, leaves the element with a
    // null block.
    std::size_t size = blockSize(newCount[0], newCount[1], newCount[2], newCount[3]);
    char* block = nullptr;
    if (size) {
        block = static_cast<char*>(std::malloc(size));
        // Nothing of r has been changed up to here, so a failed allocation leaves the element as
        // it was.
        if (!block)
            throw std::bad_alloc();
    }
    const char* from = static_cast<const char*>(r->content);
    char* to = block;
    for (int k = 0; k < 5; ++k) {
        std::size_t e = kSectionSize[k];
        // The section being edited and, if asked for, the order section get a gap or lose a slot;
        // at = -1 marks a section copied unchanged. Attribute edits pass orderPos -1 because
        // attributes do not appear in the order section.
        int at = k == section ? index : (k == kSectionOrder ? orderPos : -1);
        if (at < 0) {
            copyBytes(to, from, oldCount[k] * e);
        } else if (grow) {
            copyBytes(to, from, at * e);
            // With 4 entries and at = 1, entry 0 keeps its place, entries 1 to 3 move to 2 to 4,
            // and slot 1 is left unset. When shrinking, entry 1 is dropped instead and entries 2
            // and 3 move to 1 and 2.
            copyBytes(to + (at + 1) * e, from + at * e, (oldCount[k] - at) * e);
        } else {
            copyBytes(to, from, at * e);
            copyBytes(to + at * e, from + (at + 1) * e, (oldCount[k] - at - 1) * e);
        }
        from += oldCount[k] * e;
        to += newCount[k] * e;
    }
    // The old block may go only now that its entries are copied. Pointers obtained from
    // childrenOf, textsOf, clearsOf, attributesOf or orderOf before this call are dead afterwards
    // and must be fetched again; the strings and records they led to have not moved.
    freeBlock(r);
    r->content = block;
    r->nChild = newCount[0];
    r->nText = newCount[1];
    r->nClear = newCount[2];
    r->nAttribute = newCount[3];
}

// Inserts item (of the kind's element size) at order position pos and
// answers the index it takes within its kind.
int insertItem(Rec* r, int kind, int pos, const void* item)
{
    int n = contentTotal(r);
    int section = sectionOfKind(kind);
    int count = section == 0 ? r->nChild : section == 1 ? r->nText : r->nClear;
    int index = count;
    // A position that is negative or past the end means append, in which case the item also
    // becomes the last of its kind.
    if (pos < 0 || pos >= n) {
        pos = n;
    } else {
        const int* order = orderOf(r);
        // Items of a kind are stored in document order, so the new one takes the index of the next
        // item of its kind at or after pos. With the order child 0, text 0, child 1 and a child
        // inserted at 2, it becomes child 1; inserted at 3 it would be child 2.
        for (int j = pos; j < n; ++j) {
            if ((order[j] & 3) == kind) {
                index = order[j] >> 2;
                break;
            }
        }
    }
    reshape(r, section, index, true, pos);
    int* order = orderOf(r);
    // The items of the same kind from index on were moved up one slot by reshape, so their order
    // entries follow. An entry is index * 4 + kind, so adding 4 raises the index and leaves the
    // kind alone. Position pos is skipped because it is not filled yet.
    for (int j = 0; j <= n; ++j)
        if (j != pos && (order[j] & 3) == kind && (order[j] >> 2) >= index)
            order[j] += 4;
    order[pos] = (index << 2) + kind;
    char* base = section == 0 ? reinterpret_cast<char*>(childrenOf(r))
                 : section == 1 ? reinterpret_cast<char*>(textsOf(r))
                                : reinterpret_cast<char*>(clearsOf(r));
    std::memcpy(base + index * kSectionSize[section], item, kSectionSize[section]);
    return index;
}

// Takes item index of kind out of its section and the order; answers the
// order position it had.
int removeItem(Rec* r, int kind, int index)
{
    // The position is looked up before reshape, which frees the old order array. Afterwards the
    // entries of the same kind with a higher index come down by one: once text 1 of three is
    // removed, the entry of text 2 becomes that of text 1.
    int n = contentTotal(r);
    int key = (index << 2) + kind;
    const int* old = orderOf(r);
    int pos = 0;
    while (pos < n && old[pos] != key)
        ++pos;
    reshape(r, sectionOfKind(kind), index, false, pos < n ? pos : -1);
    int* order = orderOf(r);
    for (int j = 0; j < contentTotal(r); ++j)
        if ((order[j] & 3) == kind && (order[j] >> 2) > index)
            order[j] -= 4;
    return pos;
}

// Takes r out of its parent's children (the reference count is not changed).
int detachFromParent(Rec* r)
{
    // The parent must not be null. Its reference to r stays counted, so the caller either passes
    // it on, as addChildNode does, or drops it, as deleteNodeContent does. The answer is the order
    // position r had, or -1 if the parent does not list it.
    Rec* p = r->parent;
    r->parent = nullptr;
    for (int i = 0; i < p->nChild; ++i)
        if (childrenOf(p)[i] == r)
            return removeItem(p, eXMLContentChild, i);
    return -1;
}

// Frees everything the record owns except the references to its children,
// which the caller has dropped already.
void freeContent(Rec* r)
{
    // For an arena record whose strings are all in the arena there is nothing to free singly, so
    // the loops are skipped. One heap string is enough to send all strings of the record through
    // freeString.
    bool freeStrings = !r->arena || r->heapStrings;
    if (freeStrings) {
        for (int i = 0; i < r->nText; ++i)
            freeString(r, textsOf(r)[i]);
        for (int i = 0; i < r->nClear; ++i)
            freeString(r, clearsOf(r)[i].value);
        for (int i = 0; i < r->nAttribute; ++i) {
            freeString(r, attributesOf(r)[i].name);
            freeString(r, attributesOf(r)[i].value);
        }
        freeString(r, r->name);
    }
    // The arrays the loops above read lie in this block, so it goes after them. The fields are
    // then reset because a record emptied by force may still have handles, which must find an
    // element without name or content.
    freeBlock(r);
    r->name = nullptr;
    r->nChild = r->nText = r->nClear = r->nAttribute = 0;
    r->heapStrings = 0;
}

// Arena records freed one after the other are released from their arena
// in one step: a parsed tree frees its records arena by arena.
class ArenaReleases {
public:
    ~ArenaReleases() { flush(); }
    void add(xmltree::Arena* arena)
    {
        // A run of records from the same arena is only counted; a change of arena, or the end of
        // this object's life, passes the count on in one call. A thousand records from one arena
        // cost a single release(1000).
        if (arena != m_arena) {
            flush();
            m_arena = arena;
        }
        ++m_count;
    }

private:
    void flush()
    {
        if (m_arena)
            m_arena->release(m_count);
        m_arena = nullptr;
        m_count = 0;
    }
    xmltree::Arena* m_arena = nullptr;
    int m_count = 0;
};

void freeRecord(Rec* r, ArenaReleases& releases)
{
    // The arena pointer is read before the destructor ends the record's life. The memory of an
    // arena record is not freed here, only counted as released.
    xmltree::Arena* arena = r->arena;
    r->~Rec();
    if (arena)
        releases.add(arena);
    else
        std::free(r);
}

// Whether r, when dead, owns nothing outside its arena (a record of a parsed
// tree that no edit has given heap strings or a heap block).
bool ownsNothingOutsideArena(const Rec* r)
{
    return r->arena && !r->heapStrings && (r->contentInArena || !r->content);
}

// Empties r (its count already lowered) and, in turn, the children whose
// count drops to 0, or all of them when forced. Iterative, so that a deep
// tree cannot exhaust the stack.
void emptyRecord(Rec* r, bool force)
{
    // The records to empty, taken in the order they were found (breadth
    // first), so that the block asked for when a record was found has
    // arrived when it is emptied; the low bit of an entry marks a dead one
    // (its last reference is gone: it is freed). A record still waiting here
    // holds its arena, whatever the releases before it.
    if (!force && !r->parent && r->arena && !r->arena->handlesTaken() && ownsNothingOutsideArena(r) &&
        r->refCount.load(std::memory_order_acquire) == 0) {
        // The last reference to the only tree of an arena that no handle
        // reached below its top and no edit changed: nothing of it can be
        // held elsewhere, so the arena goes whole.
        r->arena->releaseAll();
        return;
    }
    ArenaReleases releases;
    std::vector<std::uintptr_t> work;
    // Records are aligned to more than one byte, so the lowest address bit is free to carry the
    // dead mark; it is masked off before the address is used.
    auto entry = [](Rec* rec, bool dead) { return reinterpret_cast<std::uintptr_t>(rec) | (dead ? 1u : 0u); };
    work.push_back(entry(r, r->refCount.load(std::memory_order_acquire) == 0));
    // Goes by index because push_back may move the vector's storage while the loop runs.
    for (std::size_t next = 0; next < work.size(); ++next) {
        const bool dead = work[next] & 1u;
        Rec* x = reinterpret_cast<Rec*>(work[next] & ~std::uintptr_t{1});
        // A record that is still referenced is left alone unless the call is forced. When forced,
        // it loses its content but its memory stays for the handles that hold it.
        if (!dead && !force)
            continue;
        if (x == r && x->parent)
            detachFromParent(x);
        for (int i = 0; i < x->nChild; ++i) {
            Rec* ch = childrenOf(x)[i];
            // A child that only this parent holds can be reached by no one
            // else any more (nobody holds the parent): it goes without a
            // write or a locked operation, which is most of the cost of
            // freeing a large tree. Any other child loses the parent's
            // reference and becomes a top element.
            if (ch->refCount.load(std::memory_order_acquire) == 1) {
                if (ch->nChild == 0 && ownsNothingOutsideArena(ch)) {
                    releases.add(ch->arena);   // a leaf: nothing more to do
                    continue;
                }
                // Ask for its block now, while the walk goes on: a large
                // tree is mostly out of the cache.
#if defined(__GNUC__)
                __builtin_prefetch(ch->content);
#endif
                work.push_back(entry(ch, true));
                continue;
            }
            ch->parent = nullptr;
            // Another thread may have dropped its handle since the count was read above, so the
            // result of the subtraction decides whether this was the last reference. If the count
            // was read as 2 and is 1 by now, the child is dead and must be queued, or it would
            // never be freed.
            bool last = ch->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1;
            if (last || force)
                work.push_back(entry(ch, last));
        }
        // The children have been dealt with by now, and the name, strings and block lie in the
        // arena, so counting the record is enough.
        if (dead && ownsNothingOutsideArena(x)) {
            releases.add(x->arena);
            continue;
        }
        freeContent(x);
        if (dead)
            freeRecord(x, releases);
    }
}

// The answer of the attribute methods when there is nothing to give; callers tell it by the null
// name.
XMLAttributeEntry noEntry() { return {nullptr, nullptr}; }
XMLClearSection noSection() { return {nullptr, nullptr, nullptr}; }

// Position in the order array of item index of kind; an index beyond the
// last is taken as the last; -1 when there is none.
int orderPosition(const Rec* r, int kind, int index, int count)
{
    if (!r || index < 0 || count == 0)
        return -1;
    if (index >= count)
        index = count - 1;
    // Entries of the order array are unique per item, so the whole value is compared instead of
    // index and kind apart.
    int key = (index << 2) + kind;
    int n = contentTotal(r);
    const int* order = orderOf(r);
    for (int j = 0; j < n; ++j)
        if (order[j] == key)
            return j;
    return -1;
}

} // namespace

void XMLNodeAccess::release(Rec* r)
{
    // fetch_sub answers the count before the subtraction, so 1 means the last reference went. The
    // acquire and release ordering makes writes done through other handles visible to the thread
    // that frees the record.
    if (r && r->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        emptyRecord(r, false);
}

// ---------------------------------------------------------------------------
// creation, copying, release

XMLNode::XMLNode() : d(nullptr) {}

XMLNode::XMLNode(const XMLNode& other) : d(other.d)
{
    if (d) {
        // Relaxed order is enough to add a reference, since the other handle keeps the record
        // alive meanwhile. The arena is told of the handle because emptyRecord frees an arena
        // whole only when no handles were taken.
        d->refCount.fetch_add(1, std::memory_order_relaxed);
        XMLNodeAccess::noteHandle(d);
    }
}

// The reference changes hands without touching the count; the source is left empty, so its
// destructor releases nothing.
XMLNode::XMLNode(XMLNode&& other) noexcept : d(other.d) { other.d = nullptr; }

XMLNode& XMLNode::operator=(const XMLNode& other)
{
    // Two handles on the same record already count one reference each, so there is nothing to do.
    // Otherwise the new record is in place and counted before the old one is released, which may
    // free a whole tree.
    if (other.d != d) {
        Rec* old = d;
        d = other.d;
        if (d) {
            d->refCount.fetch_add(1, std::memory_order_relaxed);
            XMLNodeAccess::noteHandle(d);
        }
        XMLNodeAccess::release(old);
    }
    return *this;
}

XMLNode& XMLNode::operator=(XMLNode&& other) noexcept
{
    if (this != &other) {
        Rec* old = d;
        d = other.d;
        other.d = nullptr;
        if (old != d)
            XMLNodeAccess::release(old);
        else if (old)
            old->refCount.fetch_sub(1, std::memory_order_relaxed);   // both handles held it
    }
    return *this;
}

XMLNode::~XMLNode() { XMLNodeAccess::release(d); }

void XMLNode::emptyTheNode(bool force)
{
    if (d)
        emptyRecord(d, force);
}

XMLNode XMLNode::emptyNode() { return XMLNode(); }

XMLNode XMLNode::createXMLTopNode(const char* name, bool isDeclaration)
{
    // The first reference of the new record goes to the returned handle. A null name is kept as
    // null, which addChildNode takes as the mark of a document root.
    return XMLNode(newRecord(duplicate(name), isDeclaration));
}

void XMLNode::deleteNodeContent()
{
    if (!d)
        return;
    // The element leaves its parent first, so that the parent does not keep listing an emptied
    // child. This handle still holds a reference, so the subtraction cannot be the last one.
    if (d->parent) {
        detachFromParent(d);
        d->refCount.fetch_sub(1, std::memory_order_acq_rel);   // the parent's reference
    }
    // Forced, so the content goes although handles exist, and so does that of descendants held
    // elsewhere. Those handles stay usable and isEmpty still answers false for them, but name,
    // children, texts and attributes are gone.
    emptyRecord(d, true);
}

XMLNode XMLNode::deepCopy() const
{
    if (!d)
        return XMLNode();
    // Copies the element without its children (their slots are filled by the caller).
    auto copyShallow = [](const Rec* s) {
        Rec* c = newRecord(duplicate(s->name), s->isDeclaration != 0);
        std::size_t size = blockSize(s->nChild, s->nText, s->nClear, s->nAttribute);
        if (size) {
            c->content = std::malloc(size);
            if (!c->content)
                throw std::bad_alloc();
            // The raw copy brings the order array and the markers of the clear sections over as
            // they are. The string pointers it brings still belong to the source and are replaced
            // by duplicates below, so that neither tree frees the other's strings.
            std::memcpy(c->content, s->content, size);
        }
        c->nChild = s->nChild;
        c->nText = s->nText;
        c->nClear = s->nClear;
        c->nAttribute = s->nAttribute;
        for (int i = 0; i < c->nChild; ++i)
            childrenOf(c)[i] = nullptr;
        for (int i = 0; i < c->nText; ++i)
            textsOf(c)[i] = duplicate(textsOf(s)[i]);
        for (int i = 0; i < c->nClear; ++i)
            clearsOf(c)[i].value = duplicate(clearsOf(s)[i].value);
        for (int i = 0; i < c->nAttribute; ++i)
            attributesOf(c)[i] = {duplicate(attributesOf(s)[i].name), duplicate(attributesOf(s)[i].value)};
        return c;
    };
    Rec* root = copyShallow(d);
    // An explicit list in place of recursion, so the depth of the tree does not use up the stack.
    // Pairs are taken from the back, which does not disturb the order of the children because each
    // copy is stored at the index of its original.
    std::vector<std::pair<const Rec*, Rec*>> work{{d, root}};
    while (!work.empty()) {
        auto [src, dst] = work.back();
        work.pop_back();
        for (int i = 0; i < src->nChild; ++i) {
            Rec* c = copyShallow(childrenOf(src)[i]);
            c->parent = dst;
            // The first reference of the copied child becomes that of its new parent, so the count
            // is not raised.
            childrenOf(dst)[i] = c;
            work.push_back({childrenOf(src)[i], c});
        }
    }
    return XMLNode(root);
}

// ---------------------------------------------------------------------------
// reading

bool XMLNode::isEmpty() const { return d == nullptr; }
const char* XMLNode::getTagName() const { return d ? d->name : nullptr; }
bool XMLNode::isDeclarationNode() const { return d && d->isDeclaration; }
int XMLNode::nChildNode() const { return d ? d->nChild : 0; }

int XMLNode::nChildNode(const char* name) const
{
    if (!d || !name)
        return 0;
    int n = 0;
    for (int i = 0; i < d->nChild; ++i)
        if (equalsNoCase(childrenOf(d)[i]->name, name))
            ++n;
    return n;
}

int XMLNode::textCount() const { return d ? d->nText : 0; }
int XMLNode::clearCount() const { return d ? d->nClear : 0; }
int XMLNode::attributeCount() const { return d ? d->nAttribute : 0; }
// Attributes count as content here, which gives the range of indexes getContent accepts.
int XMLNode::contentCount() const { return d ? contentTotal(d) + d->nAttribute : 0; }

XMLNode XMLNode::getChildNode(int i) const
{
    if (!d || i < 0 || i >= d->nChild)
        return XMLNode();
    return XMLNodeAccess::share(childrenOf(d)[i]);
}

XMLNode XMLNode::getChildNode(const char* name, int* pos) const
{
    if (!d || !name)
        return XMLNode();
    // pos is a cursor for walking all children of a name: start it at 0 and each hit leaves it one
    // past the child found. If children 1 and 4 match, it goes 0, 2, 5; the next call finds
    // nothing and leaves it at 5.
    int start = pos ? *pos : 0;
    for (int i = start < 0 ? 0 : start; i < d->nChild; ++i) {
        if (equalsNoCase(childrenOf(d)[i]->name, name)) {
            if (pos)
                *pos = i + 1;
            return XMLNodeAccess::share(childrenOf(d)[i]);
        }
    }
    return XMLNode();
}

XMLNode XMLNode::getChildNode(const char* name, int i) const
{
    if (!d || !name)
        return XMLNode();
    // A negative index asks for the last child of that name.
    if (i < 0) {
        for (int j = d->nChild - 1; j >= 0; --j)
            if (equalsNoCase(childrenOf(d)[j]->name, name))
                return XMLNodeAccess::share(childrenOf(d)[j]);
        return XMLNode();
    }
    for (int j = 0; j < d->nChild; ++j)
        if (equalsNoCase(childrenOf(d)[j]->name, name) && i-- == 0)
            return XMLNodeAccess::share(childrenOf(d)[j]);
    return XMLNode();
}

XMLNode XMLNode::getChildNodeWithAttribute(const char* tag, const char* attrName, const char* attrValue,
                                           int* pos) const
{
    if (!d || !tag || !attrName)
        return XMLNode();
    int start = pos ? *pos : 0;
    for (int i = start < 0 ? 0 : start; i < d->nChild; ++i) {
        const Rec* c = childrenOf(d)[i];
        if (!equalsNoCase(c->name, tag))
            continue;
        bool match = false;
        // Goes on past an attribute of the right name but another value, so a repeated attribute
        // can still match. Values are compared without regard to case, like names, and a null
        // attrValue accepts any value or none.
        for (int a = 0; a < c->nAttribute && !match; ++a) {
            const XMLAttributeEntry& e = attributesOf(c)[a];
            if (!equalsNoCase(e.name, attrName))
                continue;
            if (!attrValue) {
                match = true;
            } else {
                if (!e.value)
                    break;   // an attribute of that name without value ends the try
                match = sameName(e.value, attrValue);
            }
        }
        if (match) {
            if (pos)
                *pos = i + 1;
            return XMLNodeAccess::share(childrenOf(d)[i]);
        }
    }
    return XMLNode();
}

// Null can mean that there is no such attribute or that it has no value; isAttributeSet tells the
// two apart. The pointer belongs to the element and dies when the attribute is changed or removed.
const char* XMLNode::getAttribute(const char* name, int* pos) const
{
    if (!d || !name)
        return nullptr;
    int start = pos ? *pos : 0;
    for (int i = start < 0 ? 0 : start; i < d->nAttribute; ++i) {
        if (equalsNoCase(attributesOf(d)[i].name, name)) {
            if (pos)
                *pos = i + 1;
            return attributesOf(d)[i].value;
        }
    }
    return nullptr;
}

const char* XMLNode::getAttribute(const char* name, int j) const
{
    if (!d || !name)
        return nullptr;
    for (int i = 0; i < d->nAttribute; ++i)
        if (equalsNoCase(attributesOf(d)[i].name, name) && j-- <= 0)
            return attributesOf(d)[i].value;
    return nullptr;
}

bool XMLNode::isAttributeSet(const char* name) const
{
    if (!d || !name)
        return false;
    for (int i = 0; i < d->nAttribute; ++i)
        if (equalsNoCase(attributesOf(d)[i].name, name))
            return true;
    return false;
}

XMLAttributeEntry XMLNode::getAttributeAt(int i) const
{
    if (!d || i < 0 || i >= d->nAttribute)
        return noEntry();
    return attributesOf(d)[i];
}

const char* XMLNode::getAttributeNameAt(int i) const { return getAttributeAt(i).name; }
const char* XMLNode::getAttributeValueAt(int i) const { return getAttributeAt(i).value; }

const char* XMLNode::getText(int i) const
{
    if (!d || i < 0 || i >= d->nText)
        return nullptr;
    return textsOf(d)[i];
}

XMLClearSection XMLNode::getClear(int i) const
{
    if (!d || i < 0 || i >= d->nClear)
        return noSection();
    return clearsOf(d)[i];
}

XMLNode XMLNode::getParentNode() const
{
    if (!d || !d->parent)
        return XMLNode();
    return XMLNodeAccess::share(d->parent);
}

XMLNodeContent XMLNode::getContent(int i) const
{
    XMLNodeContent c{eXMLContentNone, XMLNode(), noEntry(), nullptr, noSection()};
    if (!d || i < 0)
        return c;
    // Attributes are numbered first, then the children, texts and clear sections in document
    // order. With 2 attributes, i = 3 is the second entry of the order array, whose low two bits
    // give the kind and whose remaining bits give the index within it.
    if (i < d->nAttribute) {
        c.kind = eXMLContentAttribute;
        c.attribute = attributesOf(d)[i];
        return c;
    }
    i -= d->nAttribute;
    if (i >= contentTotal(d))
        return c;
    int entry = orderOf(d)[i];
    int index = entry >> 2;
    switch (entry & 3) {
    case eXMLContentChild:
        c.kind = eXMLContentChild;
        c.child = XMLNodeAccess::share(childrenOf(d)[index]);
        break;
    case eXMLContentText:
        c.kind = eXMLContentText;
        c.text = textsOf(d)[index];
        break;
    default:
        c.kind = eXMLContentClear;
        c.clear = clearsOf(d)[index];
        break;
    }
    return c;
}

XMLNode XMLNode::findChildByPath(const char* path, bool createMissing, char separator)
{
    if (!d)
        return XMLNode();
    if (!path || !*path)
        return *this;
    std::string copy(path);   // the caller's text stays as it is
    XMLNode node = *this;
    std::size_t start = 0;
    while (start <= copy.size()) {
        std::size_t end = copy.find(separator, start);
        if (end == std::string::npos)
            end = copy.size();
        // Empty pieces are skipped, so with the separator '/' the paths "a/b", "/a/b" and "a//b/"
        // lead to the same element. After the last piece start becomes size + 1, which ends the
        // loop.
        if (end > start) {
            std::string piece = copy.substr(start, end - start);
            // The literal 0 selects the overload taking an int index, so the first child of that
            // name is followed at each step.
            XMLNode next = node.getChildNode(piece.c_str(), 0);
            if (next.isEmpty()) {
                if (!createMissing)
                    return XMLNode();
                next = node.addChild(piece.c_str());
            }
            node = next;
        }
        start = end + 1;
    }
    return node;
}

int XMLNode::indexOfText(const char* text) const
{
    if (!d || d->nText == 0)
        return -1;
    if (!text)
        return 0;
    // Compares addresses, not contents: text has to be the pointer this element stores, as getText
    // or insertText answered it. An equal string held elsewhere is not found. A null text stands
    // for the first one.
    for (int i = 0; i < d->nText; ++i)
        if (textsOf(d)[i] == text)
            return i;
    return -1;
}

int XMLNode::indexOfClear(const char* value) const
{
    if (!d || d->nClear == 0)
        return -1;
    if (!value)
        return 0;
    // Found by the address of the value, as with texts; null stands for the first section.
    for (int i = 0; i < d->nClear; ++i)
        if (clearsOf(d)[i].value == value)
            return i;
    return -1;
}

// An index past the last text answers the position of the last one, whereas getText answers null
// for it.
int XMLNode::orderPositionOfText(int i) const { return d ? orderPosition(d, eXMLContentText, i, d->nText) : -1; }

int XMLNode::orderPositionOfText(const char* text) const
{
    int i = indexOfText(text);
    return i < 0 ? -1 : orderPositionOfText(i);
}

int XMLNode::orderPositionOfClear(int i) const { return d ? orderPosition(d, eXMLContentClear, i, d->nClear) : -1; }

int XMLNode::orderPositionOfClear(const char* value) const
{
    int i = indexOfClear(value);
    return i < 0 ? -1 : orderPositionOfClear(i);
}

int XMLNode::orderPositionOfClear(const XMLClearSection* section) const
{
    // A null section is passed on as a null value and therefore finds the first clear section.
    return orderPositionOfClear(section ? section->value : nullptr);
}

int XMLNode::orderPositionOfChild(int i) const { return d ? orderPosition(d, eXMLContentChild, i, d->nChild) : -1; }

int XMLNode::orderPositionOfChild(const XMLNode& child) const
{
    if (!d || !child.d)
        return -1;
    for (int i = 0; i < d->nChild; ++i)
        if (childrenOf(d)[i] == child.d)
            return orderPositionOfChild(i);
    return -1;
}

int XMLNode::orderPositionOfChild(const char* name, int count) const
{
    // Without a name, count is the index among all children. With one, it counts matches from 0,
    // and if there are fewer, the last match is taken: for two children "a", a count of 5 answers
    // the position of the second.
    if (!name)
        return orderPositionOfChild(count);
    if (!d)
        return -1;
    int last = -1;
    for (int i = 0; i < d->nChild; ++i) {
        if (equalsNoCase(childrenOf(d)[i]->name, name)) {
            last = i;
            if (count-- <= 0)
                break;
        }
    }
    return last < 0 ? -1 : orderPositionOfChild(last);
}

// ---------------------------------------------------------------------------
// editing

XMLNode XMLNode::addChild(const char* name, bool isDeclaration, int pos)
{
    if (!d || !name)
        return XMLNode();
    return addChildOwned(duplicate(name), isDeclaration, pos);
}

XMLNode XMLNode::addChildOwned(char* name, bool isDeclaration, int pos)
{
    // The Owned methods take over their malloc strings whatever the outcome, so a refused string
    // is freed here and the caller must not touch it again. std::free accepts null.
    if (!d || !name) {
        std::free(name);
        return XMLNode();
    }
    Rec* c = newRecord(name, isDeclaration);   // its count 1 is the parent's reference
    c->parent = d;
    // insertItem copies the bytes of one slot, and the slot holds a pointer, so the address of c
    // is passed, not c itself.
    insertItem(d, eXMLContentChild, pos, &c);
    return XMLNodeAccess::share(c);
}

XMLNode XMLNode::addChildNode(const XMLNode& childNode, int pos)
{
    Rec* c = childNode.d;
    if (!d || !c)
        return childNode;
    // An element attached below itself or one of its descendants would form
    // a cycle that is never freed: refused.
    for (Rec* a = d; a; a = a->parent)
        if (a == c)
            return childNode;
    if (!c->name) {
        // A document root: its children move here.
        XMLNode keep = childNode;
        // Attaching the first child takes it out of c, so index 0 is the next one every time.
        // Raising pos keeps their order: with pos 2, three children go to 2, 3 and 4, while a
        // negative pos appends each. Only children move; texts and attributes stay with the root.
        while (c->nChild > 0) {
            XMLNode first = XMLNodeAccess::share(childrenOf(c)[0]);
            addChildNode(first, pos);
            if (pos >= 0)
                ++pos;
        }
        return keep;
    }
    // A child that had a parent brings along the reference the old parent held, so the count stays
    // the same. A top element has none to bring, and the new parent's reference is added.
    if (c->parent) {
        Rec* old = c->parent;
        int oldPos = detachFromParent(c);
        if (old == d && oldPos <= pos)
            --pos;
    } else {
        c->refCount.fetch_add(1, std::memory_order_relaxed);
    }
    c->parent = d;
    XMLNodeAccess::noteHandle(c);   // its arena's records are no longer one tree
    insertItem(d, eXMLContentChild, pos, &c);
    return childNode;
}

const char* XMLNode::insertText(const char* text, int pos)
{
    if (!d || !text)
        return nullptr;
    return insertTextOwned(duplicate(text), pos);
}

const char* XMLNode::insertTextOwned(char* text, int pos)
{
    if (!d || !text) {
        std::free(text);
        return nullptr;
    }
    noteHeapString(d);
    insertItem(d, eXMLContentText, pos, &text);
    // This is the stored pointer itself, so it can be passed later to updateText or removeText to
    // name this text.
    return text;
}

XMLClearSection XMLNode::insertClear(const char* value, const char* openMarker, const char* closeMarker, int pos)
{
    if (!d || !value)
        return noSection();
    return insertClearOwned(duplicate(value), openMarker, closeMarker, pos);
}

XMLClearSection XMLNode::insertClearOwned(char* value, const char* openMarker, const char* closeMarker, int pos)
{
    if (!d || !value) {
        std::free(value);
        return noSection();
    }
    // Only the value is owned. The markers are stored as given, without a copy, so a caller's own
    // markers must outlive the element.
    XMLClearSection s{value, openMarker ? openMarker : kCDataOpen, closeMarker ? closeMarker : kCDataClose};
    noteHeapString(d);
    insertItem(d, eXMLContentClear, pos, &s);
    return s;
}

XMLAttributeEntry XMLNode::appendAttribute(const char* name, const char* value)
{
    if (!d || !name)
        return noEntry();
    return appendAttributeOwned(duplicate(name), duplicate(value));
}

XMLAttributeEntry XMLNode::appendAttributeOwned(char* name, char* value)
{
    if (!d || !name) {
        std::free(name);
        std::free(value);
        return noEntry();
    }
    // Opens the slot behind the last attribute and raises nAttribute, which is why the new entry
    // is filled in at nAttribute - 1.
    reshape(d, kSectionAttributes, d->nAttribute, true, -1);
    noteHeapString(d);
    XMLAttributeEntry e{name, value};
    attributesOf(d)[d->nAttribute - 1] = e;
    return e;
}

XMLAttributeEntry XMLNode::updateAttribute(const char* value, const char* newName, const char* oldName)
{
    if (!d)
        return noEntry();
    return updateAttributeOwned(duplicate(value), duplicate(newName), oldName);
}

XMLAttributeEntry XMLNode::updateAttributeOwned(char* value, char* newName, const char* oldName)
{
    if (!d || (!oldName && !newName)) {
        std::free(value);
        std::free(newName);
        return noEntry();
    }
    // Changes the first attribute named oldName. A null value leaves it without a value, and a
    // null newName keeps its name. oldName may be the stored name itself, as it is not read again
    // once that string is freed.
    for (int i = 0; oldName && i < d->nAttribute; ++i) {
        XMLAttributeEntry& e = attributesOf(d)[i];
        if (equalsNoCase(e.name, oldName)) {
            noteHeapString(d);
            freeString(d, e.value);
            e.value = value;
            if (newName) {
                freeString(d, e.name);
                e.name = newName;
            }
            return e;
        }
    }
    // No such attribute: it is appended under the new name or, without one, under the name that
    // was looked for.
    return appendAttributeOwned(newName ? newName : duplicate(oldName), value);
}

XMLAttributeEntry XMLNode::updateAttribute(const char* value, const char* name, int i)
{
    if (!d)
        return noEntry();
    return updateAttributeOwned(duplicate(value), duplicate(name), i);
}

XMLAttributeEntry XMLNode::updateAttributeOwned(char* value, char* name, int i)
{
    if (!d) {
        std::free(value);
        std::free(name);
        return noEntry();
    }
    if (i >= 0 && i < d->nAttribute) {
        XMLAttributeEntry& e = attributesOf(d)[i];
        noteHeapString(d);
        freeString(d, e.value);
        e.value = value;
        if (name) {
            freeString(d, e.name);
            e.name = name;
        }
        return e;
    }
    // An index out of range appends, but an attribute cannot be made without a name, so the value
    // is freed and nothing changes.
    if (!name) {
        std::free(value);
        return noEntry();
    }
    return appendAttributeOwned(name, value);
}

XMLAttributeEntry XMLNode::updateAttribute(const XMLAttributeEntry* newEntry, const XMLAttributeEntry* oldEntry)
{
    if (!d || !newEntry)
        return noEntry();
    if (!oldEntry)
        return appendAttribute(newEntry->name, newEntry->value);
    // Only the name of oldEntry is used to find the attribute; its value plays no part.
    return updateAttribute(newEntry->value, newEntry->name, oldEntry->name);
}

const char* XMLNode::updateText(const char* text, int i)
{
    if (!d || !text)
        return nullptr;
    return updateTextOwned(duplicate(text), i);
}

const char* XMLNode::updateTextOwned(char* text, int i)
{
    if (!d || !text) {
        std::free(text);
        return nullptr;
    }
    // An index out of range adds the text at the end of the content instead of failing.
    if (i < 0 || i >= d->nText)
        return insertTextOwned(text, -1);
    noteHeapString(d);
    freeString(d, textsOf(d)[i]);
    textsOf(d)[i] = text;
    return text;
}

const char* XMLNode::updateText(const char* text, const char* oldText)
{
    if (!d || !text)
        return nullptr;
    return updateTextOwned(duplicate(text), oldText);
}

const char* XMLNode::updateTextOwned(char* text, const char* oldText)
{
    if (!d || !text) {
        std::free(text);
        return nullptr;
    }
    int i = oldText ? indexOfText(oldText) : -1;
    // A null or unknown oldText becomes the index nText, which is out of range on purpose: with
    // three texts, 3 is passed on and the text is appended.
    return updateTextOwned(text, i < 0 ? d->nText : i);
}

XMLClearSection XMLNode::replaceClear(const char* value, int i)
{
    if (!d || !value)
        return noSection();
    return replaceClearOwned(duplicate(value), i);
}

XMLClearSection XMLNode::replaceClearOwned(char* value, int i)
{
    if (!d || !value) {
        std::free(value);
        return noSection();
    }
    if (i < 0 || i >= d->nClear)
        return insertClearOwned(value, kCDataOpen, kCDataClose, -1);
    noteHeapString(d);
    freeString(d, clearsOf(d)[i].value);
    // Only the value changes; the section keeps its markers and its place in the order. A section
    // appended for want of a match gets the CDATA markers instead.
    clearsOf(d)[i].value = value;
    return clearsOf(d)[i];
}

XMLClearSection XMLNode::replaceClear(const char* value, const char* oldValue)
{
    if (!d || !value)
        return noSection();
    return replaceClearOwned(duplicate(value), oldValue);
}

XMLClearSection XMLNode::replaceClearOwned(char* value, const char* oldValue)
{
    if (!d || !value) {
        std::free(value);
        return noSection();
    }
    int i = oldValue ? indexOfClear(oldValue) : -1;
    return replaceClearOwned(value, i < 0 ? d->nClear : i);
}

XMLClearSection XMLNode::replaceClear(const XMLClearSection* newSection, const XMLClearSection* oldSection)
{
    if (!d || !oldSection || !newSection)
        return noSection();
    // Only the value of newSection is taken over; its markers are not.
    return replaceClear(newSection->value, oldSection->value);
}

void XMLNode::rename(const char* name)
{
    if (d)
        renameOwned(duplicate(name));
}

void XMLNode::renameOwned(char* name)
{
    if (!d) {
        std::free(name);
        return;
    }
    // A null name is accepted and leaves the element nameless, after which addChildNode treats it
    // as a document root and moves its children instead of the element.
    noteHeapString(d);
    freeString(d, d->name);
    d->name = name;
}

void XMLNode::removeAttribute(int i)
{
    if (!d || i < 0 || i >= d->nAttribute)
        return;
    // The strings are freed while their slot still exists; reshape then drops the slot without
    // looking at what it held.
    freeString(d, attributesOf(d)[i].name);
    freeString(d, attributesOf(d)[i].value);
    reshape(d, kSectionAttributes, i, false, -1);
}

void XMLNode::removeAttribute(const char* name)
{
    if (!d || !name)
        return;
    for (int i = 0; i < d->nAttribute; ++i) {
        if (equalsNoCase(attributesOf(d)[i].name, name)) {
            removeAttribute(i);
            // Stops after the first match. That also matters when name points to the removed
            // attribute's own name, which is freed by now and must not be compared again.
            return;
        }
    }
}

void XMLNode::removeAttribute(const XMLAttributeEntry* entry)
{
    if (entry)
        removeAttribute(entry->name);
}

void XMLNode::removeText(int i)
{
    if (!d || i < 0 || i >= d->nText)
        return;
    freeString(d, textsOf(d)[i]);
    removeItem(d, eXMLContentText, i);
}

// An unknown pointer gives index -1, which removes nothing, but null stands for the first text and
// removes that one.
void XMLNode::removeText(const char* text) { removeText(indexOfText(text)); }

void XMLNode::removeClear(int i)
{
    if (!d || i < 0 || i >= d->nClear)
        return;
    freeString(d, clearsOf(d)[i].value);
    // Closes the gap in the section list and in the order, so later clear sections move down by
    // one index.
    removeItem(d, eXMLContentClear, i);
}

void XMLNode::removeClear(const char* value) { removeClear(indexOfClear(value)); }

void XMLNode::removeClear(const XMLClearSection* section)
{
    // The section is found by the address of its value, so a copy answered by getClear works as
    // long as the value has not been replaced since.
    if (section)
        removeClear(indexOfClear(section->value));
}
