#pragma once
// Values of a plant description as the reader meets them: a TOML node or a
// point-list cell, with the place it came from ("file:line:column") for the
// error messages, and the conversions of values to and from fields.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "setuptool/PlantKeys.h"

namespace Gateway::SetupTool {

struct Value {
    const toml::node* node = nullptr;  // null for a cell that is only text
    std::string where;                 // "file:line:column"
    std::string text;                  // a cell's text (empty for TOML)
    std::string keyWhere;              // where its key stands (empty: where)
};

// Collects the faults of one description.
class Faults {
public:
    void Add(const std::string& where, const std::string& key, const std::string& what);
    bool Empty() const { return m_lines.empty(); }
    const std::vector<std::string>& Lines() const { return m_lines; }

private:
    std::vector<std::string> m_lines;
};

std::string Where(const std::string& file, const toml::node& node);
std::string Where(const std::string& file, const toml::key& key);

// Readers of values; each adds a fault naming key and answers nullopt when
// the value is not what the key expects.
std::optional<int64_t> ReadInteger(const Value& v, const std::string& key, Faults& faults, int64_t min, int64_t max);
std::optional<double> ReadNumber(const Value& v, const std::string& key, Faults& faults);
std::optional<bool> ReadBool(const Value& v, const std::string& key, Faults& faults);
std::optional<std::string> ReadText(const Value& v, const std::string& key, Faults& faults);
// A time with a unit ("500 ms", "2 s", "1 min") or a number in the base unit,
// in units of baseMs milliseconds; must be a whole number of them.
std::optional<int64_t> ReadTime(const Value& v, const std::string& key, Faults& faults, int64_t baseMs, int64_t max);
// "a.b.c.d" as a << 24 | b << 16 | c << 8 | d; with allowPrefix "a.b.c.d/p"
// also gives the prefix.
std::optional<uint32_t> ReadIp(const Value& v, const std::string& key, Faults& faults,
                               std::optional<uint32_t>* prefix = nullptr);
// [min, max] or "min:max"; a bound may be "0x" and the 8 hex digits of its
// bits.
std::optional<std::pair<float, float>> ReadRange(const Value& v, const std::string& key, Faults& faults);

// A field set from a value by the key's codec (not Special); false (with a
// fault) when the value does not fit.
bool ReadField(const KeySpec& spec, const Value& v, uint8_t* record, Faults& faults);

// The text of a field's value in a description (TOML syntax), by the key's
// codec; nullopt when the value has no form under this key (an unnamed enum
// code: write KEY-code instead).
std::optional<std::string> FieldText(const KeySpec& spec, const uint8_t* record);

std::string IpText(uint32_t ip);
std::string Quote(const std::string& text);
// The shortest decimal text that reads back as the same float.
std::string FloatText(float value);
// A range bound as a description writes it: FloatText, or its bits for a NaN.
std::string RangeBoundText(float value);
std::string TimeText(uint64_t value, int64_t baseMs);
std::string Hex(const uint8_t* bytes, std::size_t size);
std::optional<std::vector<uint8_t>> ReadHex(const std::string& text);

} // namespace Gateway::SetupTool
