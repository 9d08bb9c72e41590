#pragma once
// The texts by which one protocol names its process objects: per object the
// lower-level address (towards the field device), the upper-level address
// (towards the control centre), a free comment and the value's unit. The
// setup reader fills a registry per protocol setup; the event log, the web
// server and the XML export read it. It lives with the setup model because the protocol setup
// owns it, and the database reuses it from here.
#include <array>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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
//
// A plant may name tens of thousands of objects, so the texts are not kept
// as an object each: per kind a sorted array of (index, position) and one
// block of text that holds, at each position, the four texts with their
// lengths. An entry costs 4 bytes beside its texts and their lengths (one
// byte each for a text under 64 bytes), 8 where a kind's objects are not
// named in index order. The setup adds objects in index
// order, so adding appends. An address that is a number written in plain
// decimal (the setup writes every numeric address so: no sign, no leading
// zero) is kept as that number, one to five bytes instead of its digits
// and their length, and written out again when asked for.
class ObjectCommentRegistry {
public:
    // Room for an address kept as a number, written out (up to 4294967295).
    using Digits = std::array<char, 10>;
    // Stores a copy; replaces an earlier entry of the same kind and index.
    void add(uint32_t objectIndex, uint32_t kind, const ObjectComment& comment);
    // A copy of the stored entry; none: throws std::runtime_error "ObjectComment not found".
    ObjectComment find(uint32_t objectIndex, uint32_t kind) const;
    // The stored entry's upper-level address and comment without a copy:
    // the comment where the registry keeps it (valid until the next add),
    // the address there or, where it is kept as a number, written into
    // upperDigits; false when there is no such entry.
    bool findTexts(uint32_t objectIndex, uint32_t kind, Digits& upperDigits, std::string_view& upperAddress,
                   std::string_view& comment) const;
    // No entry at all.
    bool empty() const { return m_kinds.empty(); }
    // Gives back the room the blocks grew beyond their contents while the
    // entries were added (once every object is named).
    void shrinkToFit();

private:
    struct Entry {
        uint32_t index;
        uint32_t position;  // in m_texts
    };
    // The entries of one kind. While the kind's objects have been named
    // 0, 1, 2 ... (as the setup names them) an entry is its position alone,
    // at its index; the first index out of that order turns them into
    // sorted (index, position) entries.
    struct Kind {
        bool dense = true;
        std::vector<uint32_t> positions;  // while dense
        std::vector<Entry> entries;       // once not
    };
    // Appends a text with its length; an address (mayBeNumber) in plain
    // decimal as its number instead.
    void appendText(const std::string& text, bool mayBeNumber);
    // The text at position, which is moved past it; a number written into
    // digits.
    std::string_view textAt(std::size_t& position, Digits& digits) const;
    // The position of the entry's texts; false when there is none.
    bool locate(uint32_t objectIndex, uint32_t kind, std::size_t& position) const;

    std::map<uint32_t, Kind> m_kinds;
    std::string m_texts;
};
