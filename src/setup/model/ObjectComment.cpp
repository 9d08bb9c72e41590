/*
 * Packs the four texts of each object into one byte block and finds them again by kind and index.
 * The add path writes the texts at the block's end and records where they start, in the position
 * form the kind has reached. Reading goes the other way: locate turns kind and index into an
 * offset, and textAt or skipText walk on from there in the order of writing. A stamp renewed by
 * each add tells a thread's memory of its last lookup whether that offset still belongs to this
 * registry's state.
 */
#include "setup/model/ObjectComment.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>

ObjectComment::ObjectComment(const std::string& lowerAddress, const std::string& upperAddress,
                             const std::string& comment, const std::string& unit)
    : m_lowerAddress(lowerAddress), m_upperAddress(upperAddress), m_comment(comment), m_unit(unit)
{
}

void ObjectComment::ToStream(std::ostream& out) const
{
    out << "UL: " << m_upperAddress << " LL: " << m_lowerAddress << " (" << m_comment << ")";
}

namespace {

// The number a text of plain decimal digits names: no sign, no leading zero
// (but "0"), at most 4294967295; otherwise false, and the text is kept as it
// is, so every text comes back as it was given.
bool PlainNumber(const std::string& text, uint64_t& number)
{
    // Ten digits are the most a 32-bit number needs, and the limit also keeps the 64-bit sum below
    // from overflowing. "007" is refused because its zeros would be lost.
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0'))
        return false;
    number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + static_cast<uint64_t>(c - '0');
    }
    return number <= std::numeric_limits<uint32_t>::max();
}

// The entry a thread found last in a registry's kind kept by runs, under
// the registry's stamp at the time (0: none).
struct LastFound {
    uint64_t stamp = 0;
    uint32_t kind = 0;
    uint32_t index = 0;
    std::size_t position = 0;
};
// One per thread, so const lookups on several threads need no lock for it; a thread that changes
// registry or kind simply overwrites it.
thread_local LastFound t_lastFound;

} // namespace

uint64_t ObjectCommentRegistry::Stamp::Next()
{
    // Stamps start at 1, which leaves 0 for a thread that has found nothing yet. Relaxed order is
    // enough, since only the uniqueness of the numbers matters.
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Each text goes in behind one word in seven-bit groups, lowest first, the
// high bit set on every group but the last: twice its length, or twice the
// number it is kept as plus one. An address or a short comment takes one byte
// of length instead of four, an address of up to five digits three bytes in
// all.
void ObjectCommentRegistry::appendText(const std::string& text, bool mayBeNumber)
{
    uint64_t number = 0;
    const bool asNumber = mayBeNumber && PlainNumber(text, number);
    // The lowest bit tells the two cases apart: the address "300" gives 601, written as the bytes
    // 0xD9 0x04, while a comment of five characters gives 10, one byte ahead of its text.
    uint64_t word = asNumber ? number << 1 | 1 : uint64_t{text.size()} << 1;
    while (word >= 0x80) {
        m_texts.push_back(static_cast<char>(0x80 | (word & 0x7F)));
        word >>= 7;
    }
    m_texts.push_back(static_cast<char>(word));
    if (!asNumber)
        m_texts.append(text);
}

uint64_t ObjectCommentRegistry::wordAt(std::size_t& position) const
{
    uint64_t word = 0;
    for (unsigned shift = 0;; shift += 7) {
        const auto group = static_cast<unsigned char>(m_texts[position++]);
        word |= static_cast<uint64_t>(group & 0x7F) << shift;
        if ((group & 0x80) == 0)
            return word;
    }
}

std::string_view ObjectCommentRegistry::textAt(std::size_t& position, Digits& digits) const
{
    const uint64_t word = wordAt(position);
    if (word & 1) {
        uint64_t number = word >> 1;
        std::size_t first = digits.size();
        // The digits are filled in from the back, and the loop runs once even for 0, which gives
        // "0".
        do {
            digits[--first] = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number != 0);
        return std::string_view(digits.data() + first, digits.size() - first);
    }
    const auto length = static_cast<std::size_t>(word >> 1);
    const std::string_view text(m_texts.data() + position, length);
    position += length;
    return text;
}

void ObjectCommentRegistry::skipText(std::size_t& position) const
{
    const uint64_t word = wordAt(position);
    if ((word & 1) == 0)
        position += static_cast<std::size_t>(word >> 1);
}

void ObjectCommentRegistry::skipEntry(std::size_t& position) const
{
    for (int text = 0; text < 4; ++text)
        skipText(position);
}

void ObjectCommentRegistry::makeDense(Kind& kind) const
{
    std::vector<uint32_t> every;
    every.reserve(kind.count);
    std::size_t position = 0;
    for (uint32_t i = 0; i < kind.count; ++i) {
        // Texts of another kind may lie between two strides, so the walk restarts at each kept
        // position instead of running on.
        if (i % kStride == 0)
            position = kind.positions[i / kStride];
        every.push_back(static_cast<uint32_t>(position));
        skipEntry(position);
    }
    kind.positions.swap(every);
    kind.form = Kind::Form::Dense;
}

void ObjectCommentRegistry::add(uint32_t objectIndex, uint32_t kind, const ObjectComment& comment)
{
    const std::size_t position = m_texts.size();
    // Positions are kept in 32 bits, so no entry may start beyond that; the check comes before
    // anything is changed.
    if (position > std::numeric_limits<uint32_t>::max())
        throw std::length_error("ObjectCommentRegistry: texts above 4 GB");
    m_stamp.renew();
    Kind& entries = m_kinds[kind];
    // Turned dense before the texts go in, so the scan reads only whole
    // entries.
    const bool follows = objectIndex == entries.count && (objectIndex % kStride == 0 || position == entries.end);
    // An entry that opens a stride gets its own position and may start anywhere; the others must
    // begin where the kind's previous entry ended.
    if (entries.form == Kind::Form::Run && !follows)
        makeDense(entries);
    appendText(comment.getLowerAddress(), true);
    appendText(comment.getUpperAddress(), true);
    appendText(comment.getComment(), false);
    appendText(comment.getUnit(), false);
    const auto at = static_cast<uint32_t>(position);
    if (entries.form == Kind::Form::Run) {
        if (objectIndex % kStride == 0)
            entries.positions.push_back(at);
        ++entries.count;
        entries.end = m_texts.size();
        return;
    }
    // A replaced entry's old texts stay in the block unused: the setup names
    // an object once.
    if (entries.form == Kind::Form::Dense) {
        // Naming an index again only redirects its position, and the kind stays dense.
        if (objectIndex < entries.count) {
            entries.positions[objectIndex] = at;
            return;
        }
        if (objectIndex == entries.count) {
            entries.positions.push_back(at);
            ++entries.count;
            return;
        }
        // An index beyond the next one leaves a gap: with 0 to 2 named, adding 7 turns the three
        // positions into pairs and inserts the fourth below.
        entries.form = Kind::Form::Sorted;
        entries.entries.reserve(entries.positions.size() + 1);
        for (uint32_t i = 0; i < entries.positions.size(); ++i)
            entries.entries.push_back(Entry{i, entries.positions[i]});
        std::vector<uint32_t>().swap(entries.positions);
        entries.count = 0;
    }
    auto found = std::lower_bound(entries.entries.begin(), entries.entries.end(), objectIndex,
                                  [](const Entry& e, uint32_t index) { return e.index < index; });
    if (found != entries.entries.end() && found->index == objectIndex)
        found->position = at;
    else
        entries.entries.insert(found, Entry{objectIndex, at});
}

bool ObjectCommentRegistry::locate(uint32_t objectIndex, uint32_t kind, std::size_t& position) const
{
    auto byKind = m_kinds.find(kind);
    if (byKind == m_kinds.end())
        return false;
    const Kind& entries = byKind->second;
    if (entries.form == Kind::Form::Run) {
        if (objectIndex >= entries.count)
            return false;
        uint32_t at = objectIndex / kStride * kStride;
        position = entries.positions[objectIndex / kStride];
        LastFound& last = t_lastFound;
        // For index 37 the walk starts at entry 32 and skips five entries; had this thread just
        // found 35, it skips two. A remembered entry before 32 is not used, since other texts may
        // lie between the strides.
        if (last.stamp == m_stamp.value() && last.kind == kind && last.index >= at && last.index <= objectIndex) {
            at = last.index;
            position = last.position;
        }
        for (; at < objectIndex; ++at)
            skipEntry(position);
        last = LastFound{m_stamp.value(), kind, objectIndex, position};
        return true;
    }
    if (entries.form == Kind::Form::Dense) {
        if (objectIndex >= entries.count)
            return false;
        position = entries.positions[objectIndex];
        return true;
    }
    auto at = std::lower_bound(entries.entries.begin(), entries.entries.end(), objectIndex,
                               [](const Entry& e, uint32_t index) { return e.index < index; });
    if (at == entries.entries.end() || at->index != objectIndex)
        return false;
    position = at->position;
    return true;
}

ObjectComment ObjectCommentRegistry::find(uint32_t objectIndex, uint32_t kind) const
{
    std::size_t position = 0;
    if (!locate(objectIndex, kind, position))
        throw std::runtime_error("ObjectComment not found");
    // One buffer serves both addresses because each is copied into a string before the next is
    // read. Separate statements fix the reading order, which argument evaluation would not.
    Digits digits;
    const std::string lower(textAt(position, digits));
    const std::string upper(textAt(position, digits));
    const std::string text(textAt(position, digits));
    return ObjectComment(lower, upper, text, std::string(textAt(position, digits)));
}

bool ObjectCommentRegistry::findTexts(uint32_t objectIndex, uint32_t kind, Digits& upperDigits,
                                      std::string_view& upperAddress, std::string_view& comment) const
{
    std::size_t position = 0;
    if (!locate(objectIndex, kind, position))
        return false;
    skipText(position);  // the lower-level address
    upperAddress = textAt(position, upperDigits);
    // Comments are never stored as numbers, so this second use of upperDigits leaves the address's
    // digits untouched.
    comment = textAt(position, upperDigits);
    return true;
}

// Kept positions are offsets and stay right if the block moves, but views handed out by findTexts
// do not survive that.
void ObjectCommentRegistry::shrinkToFit()
{
    m_texts.shrink_to_fit();
    for (auto& [kind, entries] : m_kinds) {
        entries.positions.shrink_to_fit();
        entries.entries.shrink_to_fit();
    }
}
