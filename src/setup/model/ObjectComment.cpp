#include "setup/model/ObjectComment.h"

#include <algorithm>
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

// A text's length goes before it in seven-bit groups, lowest first, the
// high bit set on every group but the last: an address or a short comment
// takes one byte of length instead of four.
void ObjectCommentRegistry::appendText(const std::string& text)
{
    std::size_t length = text.size();
    while (length >= 0x80) {
        m_texts.push_back(static_cast<char>(0x80 | (length & 0x7F)));
        length >>= 7;
    }
    m_texts.push_back(static_cast<char>(length));
    m_texts.append(text);
}

std::string_view ObjectCommentRegistry::textAt(std::size_t& position) const
{
    std::size_t length = 0;
    for (unsigned shift = 0;; shift += 7) {
        const auto group = static_cast<unsigned char>(m_texts[position++]);
        length |= static_cast<std::size_t>(group & 0x7F) << shift;
        if ((group & 0x80) == 0)
            break;
    }
    const std::string_view text(m_texts.data() + position, length);
    position += length;
    return text;
}

void ObjectCommentRegistry::add(uint32_t objectIndex, uint32_t kind, const ObjectComment& comment)
{
    const std::size_t position = m_texts.size();
    if (position > std::numeric_limits<uint32_t>::max())
        throw std::length_error("ObjectCommentRegistry: texts above 4 GB");
    appendText(comment.getLowerAddress());
    appendText(comment.getUpperAddress());
    appendText(comment.getComment());
    appendText(comment.getUnit());
    Kind& entries = m_kinds[kind];
    const auto at = static_cast<uint32_t>(position);
    // A replaced entry's old texts stay in the block unused: the setup names
    // an object once.
    if (entries.dense) {
        if (objectIndex < entries.positions.size()) {
            entries.positions[objectIndex] = at;
            return;
        }
        if (objectIndex == entries.positions.size()) {
            entries.positions.push_back(at);
            return;
        }
        entries.dense = false;
        entries.entries.reserve(entries.positions.size() + 1);
        for (uint32_t i = 0; i < entries.positions.size(); ++i)
            entries.entries.push_back(Entry{i, entries.positions[i]});
        std::vector<uint32_t>().swap(entries.positions);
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
    if (entries.dense) {
        if (objectIndex >= entries.positions.size())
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
    const std::string lower(textAt(position));
    const std::string upper(textAt(position));
    const std::string text(textAt(position));
    return ObjectComment(lower, upper, text, std::string(textAt(position)));
}

bool ObjectCommentRegistry::findTexts(uint32_t objectIndex, uint32_t kind, std::string_view& upperAddress,
                                      std::string_view& comment) const
{
    std::size_t position = 0;
    if (!locate(objectIndex, kind, position))
        return false;
    textAt(position);  // the lower-level address
    upperAddress = textAt(position);
    comment = textAt(position);
    return true;
}

void ObjectCommentRegistry::shrinkToFit()
{
    m_texts.shrink_to_fit();
    for (auto& [kind, entries] : m_kinds) {
        entries.positions.shrink_to_fit();
        entries.entries.shrink_to_fit();
    }
}
