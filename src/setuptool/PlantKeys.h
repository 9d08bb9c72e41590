#pragma once
// The keys of a plant description: for each section of the description the
// keys it knows, the binary field each key writes (from the record layout),
// how its value is written in the description, its default and meaning. The
// reader and writer of descriptions work from this table, and the key
// reference (kavex-setup keys) is printed from it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "setup/binary/SetupRecordLayout.h"

namespace Gateway::SetupTool {

enum class Section : uint8_t { General, Xml, Port, Device, Object, MainBoardFilter, DidoFilter, DiFilter, AiFilter };

enum class Codec : uint8_t {
    UInt,        // an integer within the field's range
    Bool,        // true / false
    NotBool,     // true / false, stored inverted (a "disabled" bit)
    Hundredths,  // a number stored times 100
    Float,       // a float32 field
    TimeMs,      // "N ms" / "N s" / "N min", stored in ms
    TimeS,       // stored in s
    Ip,          // "a.b.c.d"
    Ordinal,     // a number from 1, stored less 1
    IpPrefix,    // "a.b.c.d/prefix": the address in field, the prefix (when given) in second
    IpHostBits,  // "a.b.c.d/prefix": the address in field, 32 - prefix (when given) in second;
                 // shown without prefix when second is beyond 32
    Range,       // [min, max] or "min:max": float32 fields, min in field, max in second
    Enum,        // a name of the key's list (or KEY-code = N for other codes); with second: the
                 // code's bits above the first field's are in second
    Delay,       // "N00 ms" or "N min": a count in field, second set for minutes
    PortList,    // up to 3 port names, 5 bits each (port index + 1); or a name of the key's list
    // Keys of the description that stand for no one record field: the
    // description code takes their value (from the key table's codec) and
    // decides what it makes of it; field, when given, only names for the
    // reference and the bits "extra" leaves alone what the key decides.
    Text,        // a text in quotes
    Choice,      // one of the key's names, as text
    Flag,        // true / false
    Special,     // read and written by the description code itself
};

// Whether a key's value is a setting of the description rather than a
// record field's (Text, Choice, Flag): its codec reads and shows the value
// and writes nothing into a record.
inline bool IsDescriptionCodec(Codec codec)
{
    return codec == Codec::Text || codec == Codec::Choice || codec == Codec::Flag;
}

struct EnumName {
    const char* name;
    uint32_t code;
};

struct KeySpec {
    Section section;
    const char* key;
    const Gateway::Setup::Layout::Field* field;  // null: no binary field of its own
    Codec codec;
    std::vector<EnumName> names;  // Enum
    uint8_t kinds;                // Object: the object kinds the key is for
    const char* values;           // the values, for the reference (empty: by codec)
    const char* meaning;          // empty: the field's meaning
    const char* fields;           // Special: the binary fields it writes, for the reference
    const Gateway::Setup::Layout::Field* second = nullptr;  // Range: the field of the maximum; IpPrefix: of the prefix
    bool tcpIp = false;  // a port's key whose field is in the port's TCP/IP record
    // A code no name stands for (other tools' files): it overrides what the
    // section's other keys make of its field, whatever their order.
    bool overrides = false;
    // Enum: the value is a name as it stands (no number, no spaces around).
    bool textOnly = false;
    // show writes the key at its own place in the section (with the keys it
    // goes with), not among the section's other fields.
    bool placed = false;
};

// The code a name of a key's list stands for; nullopt when the list has no
// such name. The first name of a code, null when none.
std::optional<uint32_t> NameCode(const KeySpec& spec, const std::string& name);
const char* CodeName(const KeySpec& spec, uint32_t code);

const std::vector<KeySpec>& Keys();
// The keys of one section, in table order.
const std::vector<const KeySpec*>& SectionKeys(Section section);
// The key of a section, for an object of the given kinds (0: any); null when
// there is none.
const KeySpec* FindKey(Section section, const std::string& key, uint8_t kinds = 0);
// The known key nearest to key (edit distance) in a section, or "".
std::string NearestKey(Section section, const std::string& key);
const char* SectionName(Section section);
// The name nearest to key (edit distance up to 3), or "".
std::string Nearest(const std::string& key, const std::vector<std::string>& names);

// Whether a key of objects applies to an object of the given kinds.
bool Applies(const KeySpec& spec, uint8_t kinds);
// The mask of the record bits the keys of a section write (for objects: of
// the given kinds): the bits "extra" does not hold.
std::vector<uint8_t> CoveredBits(Section section, uint8_t kinds, std::size_t size);

// The key reference in Markdown.
std::string KeyReference();

// The register value formats of Modbus objects: the code an analog input or
// counter holds in its byte 3 (a set-point output holds code + 1 in its
// format bits), the name a description gives, and what the registers hold.
struct ValueFormatName {
    const char* name;
    uint32_t code;
    const char* text;
    bool integer;  // a counter can be read in it
};
const std::vector<ValueFormatName>& ValueFormats();
// The format of a code; null when no name stands for it.
const ValueFormatName* FindValueFormat(uint32_t code);

// Object kinds by name and type code.
const std::vector<EnumName>& ObjectKindNames();
uint8_t KindMask(uint32_t typeCode, bool formulaResult);

} // namespace Gateway::SetupTool
