#include "setup/model/ObjectComment.h"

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

void ObjectCommentRegistry::add(uint32_t objectIndex, uint32_t kind, const ObjectComment& comment)
{
    m_comments[kind][objectIndex] = comment;
}

const ObjectComment& ObjectCommentRegistry::find(uint32_t objectIndex, uint32_t kind) const
{
    auto byKind = m_comments.find(kind);
    if (byKind != m_comments.end()) {
        auto entry = byKind->second.find(objectIndex);
        if (entry != byKind->second.end())
            return entry->second;
    }
    throw std::runtime_error("ObjectComment not found");
}
