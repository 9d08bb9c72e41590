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
// as an object each: one block of text holds, entry after entry, the four
// texts of each with their lengths (one byte for a text under 64 bytes).
// The setup names a kind's objects 0, 1, 2 ... one after the other, so their
// texts follow each other in the block: then only every 16th entry's
// position is kept (a quarter byte an entry) and a lookup steps over at most
// 15 entries from there. Entries named in index order but not one after the
// other keep a position each (4 bytes); entries out of index order or named
// again keep (index, position) pairs, sorted (8 bytes). A lookup starts from
// the entry its thread found last where that lies between the kept position
// and the entry looked up: lookups going up a kind's indices (an event log
// naming a poll's changes) step over one entry each. An address that is a
// number written in plain decimal (the setup writes every numeric address so:
// no sign, no leading zero) is kept as that number, one to five bytes instead
// of its digits and their length, and written out again when asked for.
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
    // A number no other registry and no earlier state of this one had: a
    // new one for every registry made, copied or moved (the moved-from one
    // too) and for every change. A thread's last lookup is kept under it.
    class Stamp {
    public:
        Stamp() : m_value(Next()) {}
        Stamp(const Stamp&) : m_value(Next()) {}
        Stamp(Stamp&& other) noexcept : m_value(Next()) { other.renew(); }
        Stamp& operator=(const Stamp&)
        {
            renew();
            return *this;
        }
        Stamp& operator=(Stamp&& other) noexcept
        {
            renew();
            other.renew();
            return *this;
        }
        void renew() { m_value = Next(); }
        uint64_t value() const { return m_value; }

    private:
        static uint64_t Next();
        uint64_t m_value;
    };

    struct Entry {
        uint32_t index;
        uint32_t position;  // in m_texts
    };
    // Entries kept for every this many, while a kind's texts follow each
    // other.
    static constexpr uint32_t kStride = 16;
    // The entries of one kind, in the first form that still holds them:
    // Run while its objects have been named 0, 1, 2 ... and each one's texts
    // follow the one before's (positions of entries 0, 16, 32 ...); Dense
    // while named 0, 1, 2 ... (one position an entry, at its index); Sorted
    // once one is named out of that order or named again.
    struct Kind {
        enum class Form : uint8_t { Run, Dense, Sorted };
        Form form = Form::Run;
        uint32_t count = 0;              // entries, while Run or Dense
        std::size_t end = 0;             // past the last entry's texts, while Run
        std::vector<uint32_t> positions; // while Run or Dense
        std::vector<Entry> entries;      // once Sorted
    };
    // Appends a text with its length; an address (mayBeNumber) in plain
    // decimal as its number instead.
    void appendText(const std::string& text, bool mayBeNumber);
    // The word ahead of a text (its length or number) at position, which is
    // moved past it.
    uint64_t wordAt(std::size_t& position) const;
    // The text at position, which is moved past it; a number written into
    // digits.
    std::string_view textAt(std::size_t& position, Digits& digits) const;
    // Moves position past one text, without making a number's digits.
    void skipText(std::size_t& position) const;
    // Moves position past one entry's four texts.
    void skipEntry(std::size_t& position) const;
    // Keeps a position for every entry of a Run kind.
    void makeDense(Kind& kind) const;
    // The position of the entry's texts; false when there is none.
    bool locate(uint32_t objectIndex, uint32_t kind, std::size_t& position) const;

    std::map<uint32_t, Kind> m_kinds;
    std::string m_texts;
    Stamp m_stamp;
};
