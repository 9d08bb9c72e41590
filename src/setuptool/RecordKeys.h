#pragma once
// The keys of one record as the plant model holds them: each key of the key
// table with its typed value and the place the description gives it at, and
// the bits no key names. Build writes a record from its keys (Encode), show
// reads a record's keys back from its bytes (Decode): the same key table and
// codec both ways.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "setuptool/DescriptionValues.h"
#include "setuptool/PlantKeys.h"

namespace Gateway::SetupTool {

struct KeySetting {
    const KeySpec* spec;
    KeyData data;
    Place where;  // unknown for a key show read from a file
};

struct RecordKeys {
    std::vector<KeySetting> keys;  // in the order the description gives them
    std::optional<std::vector<uint8_t>> extra;  // "extra": the record's bits no key names

    // Writes the keys into a record (over its defaults): those that override
    // what the record's other keys make of their fields (overriding true), or
    // the others, each in the order given.
    void Encode(uint8_t* record, bool overriding) const;
    // Writes the extra bits: those no key of the section (for objects: of
    // the given kinds) writes.
    void EncodeExtra(uint8_t* record, Section section, uint8_t kinds = 0) const;
    // Whether an overriding key writes field.
    bool Overrides(const Gateway::Setup::Layout::Field& field) const;
    // The value the keys (the overriding ones, or the others) leave in field
    // when they are encoded, as the field reads: that of the last key whose
    // codec writes all of it; nullopt when none does.
    std::optional<uint32_t> FieldValue(const Gateway::Setup::Layout::Field& field, bool overriding = false) const;

    // The keys of a record's fields that differ from defaults, each field by
    // the first key of the section that writes it (for objects: of the given
    // kinds), leaving out the keys written at their own place; and extra
    // when bits no key names differ.
    static RecordKeys Decode(Section section, const uint8_t* record, const uint8_t* defaults, std::size_t size,
                             uint8_t kinds);
    // The same, appended to the keys out holds.
    static void DecodeInto(RecordKeys& out, Section section, const uint8_t* record, const uint8_t* defaults,
                           std::size_t size, uint8_t kinds);
};

} // namespace Gateway::SetupTool
