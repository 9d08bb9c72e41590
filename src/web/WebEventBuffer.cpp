/*
 * Builds the event entries as finished XML and lists them by reference instead of copying. Append
 * writes each entry behind the last one in shared segments and drops the oldest past the limit.
 * ListAfter and ListRange turn ids into positions through Position, and ListPositions turns
 * positions into pieces that share ownership of the segments. Positions count from the oldest
 * entry held, so they shift when one is dropped and hold good only under the same lock.
 */
#include "web/WebEventBuffer.h"

#include <algorithm>

namespace Gateway::Web {

namespace {

const char* Flag(bool on)
{
    return on ? "true" : "false";
}

} // namespace

// The text must not be null. Moving the owner passes on the reference without moving the
// characters, so the data pointer taken before stays right.
TextPiece PieceOf(std::shared_ptr<const std::string> text)
{
    TextPiece piece;
    piece.data = text->data();
    piece.size = text->size();
    piece.owner = std::move(text);
    return piece;
}

void AppendEventEntry(std::string& text, uint64_t id, const WebEventFields& fields)
{
    text += "<entry id=\"";
    text += std::to_string(id);
    text += "\" type=\"";
    text += fields.type;
    text += "\" addressUp=\"";
    AppendXmlEscaped(text, fields.addressUp);
    text += "\" timestamp=\"";
    AppendXmlEscaped(text, fields.timestamp);
    text += "\" isInvalid=\"";
    text += Flag(fields.invalid);
    text += "\" isNotTopical=\"";
    text += Flag(fields.notTopical);
    text += "\" noTime=\"";
    text += Flag(fields.noTime);
    text += "\" isOverflow=\"";
    text += Flag(fields.overflow);
    text += "\" >";
    AppendXmlEscaped(text, fields.content);
    text += "</entry>";
}

uint64_t WebEventBuffer::Append(const WebEventFields& fields, uint64_t id)
{
    if (id == 0) {
        id = m_lastId + 1;
    } else if (id <= m_lastId) {
        // Shown already (a road that reads again what it had read), unless
        // it lies below every entry held: the numbering began again.
        if (m_size > 0 && id >= FirstId())
            return 0;
        m_segments.clear();
        m_frontDropped = 0;
        m_size = 0;
    }
    m_lastId = id;
    std::string& text = m_entry;
    text.clear();
    AppendEventEntry(text, id, fields);
    if (m_size > kLimit) {
        --m_size;
        // Dropping only advances a count. The segment goes once all its entries are dropped, which
        // keeps m_frontDropped below the first segment's entry count, as Position needs.
        if (++m_frontDropped == m_segments.front()->starts.size()) {
            m_segments.pop_front();
            m_frontDropped = 0;
        }
    }
    // An entry is never split: a rest too short for it stays unused. The new segment gets its
    // first entry right below, so Position can read ids.back() of each segment.
    if (m_segments.empty() || m_segments.back()->capacity - m_segments.back()->used < text.size())
        m_segments.push_back(std::make_shared<Segment>(std::max(kSegmentBytes, text.size())));
    Segment& segment = *m_segments.back();
    // Bytes past used are read by no one: listings reach only to used.
    std::copy(text.begin(), text.end(), segment.text.get() + segment.used);
    segment.starts.push_back(static_cast<uint32_t>(segment.used));
    segment.ids.push_back(id);
    segment.used += text.size();
    ++m_size;
    return id;
}

std::size_t WebEventBuffer::Position(uint64_t id) const
{
    std::size_t position = 0;
    std::size_t skip = m_frontDropped;
    for (const std::shared_ptr<Segment>& segment : m_segments) {
        const std::vector<uint64_t>& ids = segment->ids;
        const auto begin = ids.begin() + static_cast<std::ptrdiff_t>(skip);
        skip = 0;
        // Segments wholly below the id are counted without a search. With ids 5, 6 and 9 held,
        // Position(7) gives 2 and Position(10) gives 3.
        if (ids.back() < id) {
            position += static_cast<std::size_t>(ids.end() - begin);
            continue;
        }
        return position + static_cast<std::size_t>(std::lower_bound(begin, ids.end(), id) - begin);
    }
    return position;
}

uint64_t WebEventBuffer::IdAt(std::size_t position) const
{
    position += m_frontDropped;
    for (const std::shared_ptr<Segment>& segment : m_segments) {
        if (position < segment->ids.size())
            return segment->ids[position];
        position -= segment->ids.size();
    }
    return m_lastId + 1;
}

std::size_t WebEventBuffer::ListAfter(const QueryHandle& handle, std::vector<TextPiece>& out) const
{
    if (!handle.present)
        return m_size;
    std::size_t start = 0;
    // A handle equal to m_lastId gives position m_size, so nothing is listed; one outside the held
    // range leaves start at 0.
    if (handle.numeric && m_size > 0 && handle.value >= FirstId() && handle.value <= m_lastId)
        start = Position(handle.value + 1);
    ListPositions(start, m_size, out);
    return start;
}

std::size_t WebEventBuffer::ListRange(uint64_t first, uint64_t last, std::vector<TextPiece>& out) const
{
    if (m_size == 0 || first > last)
        return 0;
    // last + 1 is formed only for last below m_lastId, so the largest 64-bit value cannot wrap to
    // 0.
    return ListPositions(Position(first), last >= m_lastId ? m_size : Position(last + 1), out);
}

std::size_t WebEventBuffer::ListPositions(std::size_t from, std::size_t to, std::vector<TextPiece>& out) const
{
    to = std::min(to, m_size);
    if (from >= to)
        return 0;
    // Positions among the entries held, then among the segments' entries.
    std::size_t skip = from + m_frontDropped;
    std::size_t left = to - from;
    const std::size_t listed = left;
    for (const std::shared_ptr<Segment>& segment : m_segments) {
        const std::size_t count = segment->starts.size();
        if (skip >= count) {
            skip -= count;
            continue;
        }
        // With m_frontDropped 2, from 3 and to 6, skip is 5 and left 3. A first segment of 4
        // entries is passed, leaving skip 1; in a next one of 10, end is 4 and one piece covers
        // its entries 1 to 3.
        const std::size_t end = std::min(count, skip + left);
        const std::size_t begin = segment->starts[skip];
        const std::size_t stop = end < count ? segment->starts[end] : segment->used;
        out.push_back(TextPiece{segment, segment->text.get() + begin, stop - begin});
        left -= end - skip;
        skip = 0;
        if (left == 0)
            break;
    }
    return listed;
}

std::size_t WebEventBuffer::AppendAfter(const QueryHandle& handle, std::string& out) const
{
    std::vector<TextPiece> pieces;
    const std::size_t start = ListAfter(handle, pieces);
    for (const TextPiece& piece : pieces)
        out.append(piece.data, piece.size);
    return start;
}

void AppendObjectElement(std::string& out, const char* type, const std::string& addressUp, bool invalid,
                         bool notTopical, bool overflow, const std::string& content,
                         const std::string& extraAttributes)
{
    out += "<object type=\"";
    out += type;
    out += "\" addressUp=\"";
    AppendXmlEscaped(out, addressUp);
    out += "\" isInvalid=\"";
    out += Flag(invalid);
    out += "\" isNotTopical=\"";
    out += Flag(notTopical);
    out += "\" noTime=\"true\" isOverflow=\"";
    out += Flag(overflow);
    out += '"';
    // Goes in unescaped, so the caller must have escaped the values in it.
    out += extraAttributes;
    out += '>';
    AppendXmlEscaped(out, content);
    out += "</object>";
}

} // namespace Gateway::Web
