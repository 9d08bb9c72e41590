#pragma once
// Values of a plant description as the reader meets them: a TOML node or a
// point-list cell, with the place it came from ("file:line:column") for the
// error messages, and the conversions of values to and from fields.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <toml++/toml.h>

#include "setuptool/PlantKeys.h"

namespace Gateway::SetupTool {

// A place in a description: its file, and the line and column (from 1) a
// table, key, value or point-list cell starts at, as the TOML reader's
// source regions give them. Kept as numbers; a fault prints it as
// "file:line:column".
struct Place {
    std::shared_ptr<const std::string> file;
    uint32_t line = 0, column = 0;

    bool Known() const { return file != nullptr; }
    std::string Text() const;
};

Place PlaceOf(const std::shared_ptr<const std::string>& file, const toml::node& node);
Place PlaceOf(const std::shared_ptr<const std::string>& file, const toml::key& key);

struct Value {
    const toml::node* node = nullptr;  // null for a cell that is only text
    Place where;                       // where the value stands
    std::string text;                  // a cell's text (empty for TOML)
    Place keyWhere;                    // where its key stands (unknown: where)

    const Place& KeyPlace() const { return keyWhere.Known() ? keyWhere : where; }
};

// The parts of a description, in the order its faults are reported: the
// top-level keys, the ports, [general], [xml], the devices with their
// objects, the frame lengths, the objects of no device, the board filters,
// the formulas, the checks across records and the record counts.
enum class Part : uint8_t {
    Top, Ports, General, Xml, Devices, FrameLengths, Objects, Boards, Formulas, Records, Counts
};

// A place in the list of faults: the part a reader was in, and the faults
// and slots it had taken until then. A check made after reading adds its
// faults at the slot the reader took where it met what they are about, so
// they stand among the reader's faults as if the reader had found them.
struct FaultSlot {
    Part part = Part::Top;
    uint32_t index = 0;
    uint64_t step = 0;
};

// Collects the faults of one description. Reading and checking add faults
// in their own order; the lines come part by part (a part's index: the
// port or device it is about), each part's faults in the order the reader
// added them or took the slots they were added at, and faults added at one
// slot in the order they were added.
class Faults {
public:
    // The part the faults added from now on are about.
    void In(Part part, uint32_t index = 0)
    {
        m_part = part;
        m_index = index;
    }
    // A fault of the current part, after every fault and slot before it.
    void Add(const Place& where, const std::string& key, const std::string& what);
    // The place the next fault would take, for faults found later.
    FaultSlot Slot() { return FaultSlot{m_part, m_index, m_step++}; }
    // A fault at a slot taken before.
    void Add(const FaultSlot& slot, const Place& where, const std::string& key, const std::string& what);
    bool Empty() const { return m_faults.empty(); }
    std::vector<std::string> Lines() const;

private:
    struct Fault {
        FaultSlot slot;
        std::string line;
    };
    std::vector<Fault> m_faults;
    Part m_part = Part::Top;
    uint32_t m_index = 0;
    uint64_t m_step = 0;
};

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

// The raw value of a key (an enumerated key's code over its two fields), the
// largest it takes, and its writing.
uint32_t KeyValue(const KeySpec& spec, const uint8_t* record);
uint32_t KeyValueMask(const KeySpec& spec);
void SetKeyValue(const KeySpec& spec, uint8_t* record, uint32_t value);

// The value of a key, typed by the key's codec: an address with its prefix
// (the prefix of host bits beyond 32 is none), the bits of a range's two
// float32 bounds, a delay in its unit, a bool as the description gives it
// (a NotBool key's bit is its inverse); any other an integer in the field's
// unit (a code, ms, s, hundredths, the bits of a float32, a port list).
struct Address {
    uint32_t ip;
    std::optional<uint32_t> prefix;
};
struct Bounds {
    uint32_t minBits, maxBits;
};
struct Delay {
    uint32_t count;
    bool minutes;  // else units of 100 ms
};
// A Text or Choice key holds its text.
using KeyData = std::variant<uint32_t, bool, Address, Bounds, Delay, std::string>;

// The codec of a key (not Special), both ways: the value a description gives
// (nullopt, with a fault, when it does not fit; portIndex: the plant's ports
// by name, for a list of ports), its writing into a record through the record
// table, the value a record holds, and its text in a description (nullopt for
// an enumerated code no name stands for: KEY-code = N; portNames: the names
// of the ports by index, for a list of ports).
std::optional<KeyData> ParseKeyData(const KeySpec& spec, const Value& v, Faults& faults,
                                    const std::map<std::string, uint32_t>* portIndex = nullptr);
void EncodeKeyData(const KeySpec& spec, const KeyData& data, uint8_t* record);
KeyData DecodeKeyData(const KeySpec& spec, const uint8_t* record);
std::optional<std::string> KeyDataText(const KeySpec& spec, const KeyData& data,
                                       const std::vector<std::string>* portNames = nullptr);

// A field set from a value by the key's codec (not Special); false (with a
// fault) when the value does not fit. portIndex: the plant's ports by name,
// for a list of ports.
bool ReadField(const KeySpec& spec, const Value& v, uint8_t* record, Faults& faults,
               const std::map<std::string, uint32_t>* portIndex = nullptr);

// The text of a field's value in a description (TOML syntax), by the key's
// codec; nullopt when the value has no form under this key (an unnamed enum
// code: write KEY-code instead).
// portNames: the names of the ports by index, for a list of ports.
std::optional<std::string> FieldText(const KeySpec& spec, const uint8_t* record,
                                     const std::vector<std::string>* portNames = nullptr);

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
