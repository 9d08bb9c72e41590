#pragma once
// The texts by which one protocol names its process objects: per object the
// lower-level address (towards the field device), the upper-level address
// (towards the control centre), a free comment and the value's unit. The
// setup reader fills a registry per protocol setup; the event log, the web
// server and the XML export read it. It lives with the setup model because the protocol setup
// owns it, and the database reuses it from here.
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>

#include "object/model/Streamable.h"

class ObjectComment : public Gateway::Object::Streamable {
public:
    ObjectComment() = default;
    ObjectComment(const std::string& lowerAddress, const std::string& upperAddress, const std::string& comment,
                  const std::string& unit = std::string());

    const std::string& getLowerAddress() const { return m_lowerAddress; }
    const std::string& getUpperAddress() const { return m_upperAddress; }
    const std::string& getComment() const { return m_comment; }
    // The unit of a measurement, counter or set-point ("kV"); "" for none.
    const std::string& getUnit() const { return m_unit; }

    // "UL: <upper> LL: <lower> (<comment>)".
    void ToStream(std::ostream& out) const override;

private:
    std::string m_lowerAddress;
    std::string m_upperAddress;
    std::string m_comment;
    std::string m_unit;
};

// Comments keyed by object kind and object index. The kind is the record
// type code of the binary setup (0 DI, 1 AI, 2 counter, 100 and 102 DO, 101
// AO); the index is the object's database index.
class ObjectCommentRegistry {
public:
    // Stores a copy; replaces an earlier entry of the same kind and index.
    void add(uint32_t objectIndex, uint32_t kind, const ObjectComment& comment);
    // The stored entry; none: throws std::runtime_error "ObjectComment not found".
    const ObjectComment& find(uint32_t objectIndex, uint32_t kind) const;

private:
    std::map<uint32_t, std::map<uint32_t, ObjectComment>> m_comments;
};
