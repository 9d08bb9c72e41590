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

void ObjectCommentRegistry::appendText(const std::string& text)
{
    const uint32_t length = static_cast<uint32_t>(text.size());
    m_texts.append(reinterpret_cast<const char*>(&length), sizeof length);
    m_texts.append(text);
}

std::string ObjectCommentRegistry::textAt(std::size_t& position) const
{
    uint32_t length = 0;
    std::memcpy(&length, m_texts.data() + position, sizeof length);
    position += sizeof length;
    std::string text(m_texts, position, length);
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
    std::vector<Entry>& entries = m_entries[kind];
    auto at = std::lower_bound(entries.begin(), entries.end(), objectIndex,
                               [](const Entry& e, uint32_t index) { return e.index < index; });
    // A replaced entry's old texts stay in the block unused: the setup names
    // an object once.
    if (at != entries.end() && at->index == objectIndex)
        at->position = static_cast<uint32_t>(position);
    else
        entries.insert(at, Entry{objectIndex, static_cast<uint32_t>(position)});
}

ObjectComment ObjectCommentRegistry::find(uint32_t objectIndex, uint32_t kind) const
{
    auto byKind = m_entries.find(kind);
    if (byKind != m_entries.end()) {
        const std::vector<Entry>& entries = byKind->second;
        auto at = std::lower_bound(entries.begin(), entries.end(), objectIndex,
                                   [](const Entry& e, uint32_t index) { return e.index < index; });
        if (at != entries.end() && at->index == objectIndex) {
            std::size_t position = at->position;
            std::string lower = textAt(position);
            std::string upper = textAt(position);
            std::string text = textAt(position);
            return ObjectComment(lower, upper, text, textAt(position));
        }
    }
    throw std::runtime_error("ObjectComment not found");
}
