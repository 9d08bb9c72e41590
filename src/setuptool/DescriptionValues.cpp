#include "setuptool/DescriptionValues.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <tuple>

#include "object/text/StringEscape.h"

namespace Gateway::SetupTool {

namespace L = Gateway::Setup::Layout;

std::string Place::Text() const
{
    return (file ? *file : std::string()) + ":" + std::to_string(line) + ":" + std::to_string(column);
}

Place PlaceOf(const std::shared_ptr<const std::string>& file, const toml::node& node)
{
    const auto& begin = node.source().begin;
    return Place{file, begin.line, begin.column};
}

Place PlaceOf(const std::shared_ptr<const std::string>& file, const toml::key& key)
{
    const auto& begin = key.source().begin;
    return Place{file, begin.line, begin.column};
}

void Faults::Add(const Place& where, const std::string& key, const std::string& what)
{
    Add(Slot(), where, key, what);
}

void Faults::Add(const FaultSlot& slot, const Place& where, const std::string& key, const std::string& what)
{
    m_faults.push_back(Fault{slot, where.Text() + ": " + (key.empty() ? std::string() : key + ": ") + what});
}

std::vector<std::string> Faults::Lines() const
{
    std::vector<const Fault*> order;
    order.reserve(m_faults.size());
    for (const Fault& f : m_faults)
        order.push_back(&f);
    std::stable_sort(order.begin(), order.end(), [](const Fault* a, const Fault* b) {
        return std::tie(a->slot.part, a->slot.index, a->slot.step) < std::tie(b->slot.part, b->slot.index, b->slot.step);
    });
    std::vector<std::string> lines;
    lines.reserve(order.size());
    for (const Fault* f : order)
        lines.push_back(f->line);
    return lines;
}

namespace {

bool ParseInteger(const std::string& text, int64_t& out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0')
        return false;
    out = value;
    return true;
}

bool ParseNumber(const std::string& text, double& out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (*end != '\0')
        return false;
    out = value;
    return true;
}

std::string Trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

} // namespace

std::optional<int64_t> ReadInteger(const Value& v, const std::string& key, Faults& faults, int64_t min, int64_t max)
{
    int64_t value = 0;
    bool ok = false;
    if (v.node != nullptr) {
        if (const auto* i = v.node->as_integer()) {
            value = i->get();
            ok = true;
        }
    } else {
        ok = ParseInteger(Trim(v.text), value);
    }
    if (!ok) {
        faults.Add(v.where, key, "expected a whole number from " + std::to_string(min) + " to " + std::to_string(max));
        return std::nullopt;
    }
    if (value < min || value > max) {
        faults.Add(v.where, key,
                   std::to_string(value) + " is outside its field: expected " + std::to_string(min) + " to " +
                       std::to_string(max));
        return std::nullopt;
    }
    return value;
}

std::optional<double> ReadNumber(const Value& v, const std::string& key, Faults& faults)
{
    double value = 0;
    bool ok = false;
    if (v.node != nullptr) {
        if (const auto* i = v.node->as_integer()) {
            value = static_cast<double>(i->get());
            ok = true;
        } else if (const auto* f = v.node->as_floating_point()) {
            value = f->get();
            ok = true;
        }
    } else {
        ok = ParseNumber(Trim(v.text), value);
    }
    if (!ok) {
        faults.Add(v.where, key, "expected a number");
        return std::nullopt;
    }
    return value;
}

std::optional<bool> ReadBool(const Value& v, const std::string& key, Faults& faults)
{
    if (v.node != nullptr) {
        if (const auto* b = v.node->as_boolean())
            return b->get();
    } else {
        const std::string t = Trim(v.text);
        if (t == "true" || t == "yes" || t == "1")
            return true;
        if (t == "false" || t == "no" || t == "0")
            return false;
    }
    faults.Add(v.where, key, "expected true or false");
    return std::nullopt;
}

std::optional<std::string> ReadText(const Value& v, const std::string& key, Faults& faults)
{
    if (v.node == nullptr)
        return v.text;
    if (const auto* s = v.node->as_string())
        return s->get();
    faults.Add(v.where, key, "expected a text in quotes");
    return std::nullopt;
}

std::optional<int64_t> ReadTime(const Value& v, const std::string& key, Faults& faults, int64_t baseMs, int64_t max)
{
    const std::string base = baseMs == 1 ? "ms" : baseMs == 1000 ? "s" : "units";
    std::string text;
    if (v.node != nullptr) {
        if (const auto* i = v.node->as_integer())
            text = std::to_string(i->get()) + " " + base;
        else if (const auto* s = v.node->as_string())
            text = s->get();
    } else {
        text = Trim(v.text);
        int64_t plain = 0;
        if (ParseInteger(text, plain))
            text += " " + base;
    }
    const std::string expected = "expected a time such as \"500 ms\", \"20 s\" or \"1 min\", up to " +
                                 TimeText(static_cast<uint64_t>(max), baseMs);
    const auto space = text.find_first_not_of("0123456789.");
    double number = 0;
    if (text.empty() || space == 0 || space == std::string::npos || !ParseNumber(text.substr(0, space), number)) {
        faults.Add(v.where, key, expected);
        return std::nullopt;
    }
    const std::string unit = Trim(text.substr(space));
    double ms = 0;
    if (unit == "ms")
        ms = number;
    else if (unit == "s")
        ms = number * 1000;
    else if (unit == "min")
        ms = number * 60000;
    else if (unit == "h")
        ms = number * 3600000;
    else {
        faults.Add(v.where, key, expected);
        return std::nullopt;
    }
    const double units = ms / static_cast<double>(baseMs);
    if (units != std::floor(units)) {
        faults.Add(v.where, key, "expected a whole number of " + (baseMs == 1 ? std::string("ms") : TimeText(1, baseMs)));
        return std::nullopt;
    }
    if (units < 0 || units > static_cast<double>(max)) {
        faults.Add(v.where, key, text + " is outside its field: " + expected);
        return std::nullopt;
    }
    return static_cast<int64_t>(units);
}

std::optional<uint32_t> ReadIp(const Value& v, const std::string& key, Faults& faults, std::optional<uint32_t>* prefix)
{
    auto text = ReadText(v, key, faults);
    if (!text)
        return std::nullopt;
    std::string address = Trim(*text);
    const auto slash = address.find('/');
    const std::string expected = prefix ? "expected \"a.b.c.d/prefix\"" : "expected \"a.b.c.d\"";
    if (slash != std::string::npos) {
        int64_t p = 0;
        if (!prefix || !ParseInteger(address.substr(slash + 1), p) || p < 0 || p > 255) {
            faults.Add(v.where, key, expected);
            return std::nullopt;
        }
        *prefix = static_cast<uint32_t>(p);
        address.resize(slash);
    }
    uint32_t ip = 0;
    std::istringstream in(address);
    std::string part;
    int parts = 0;
    while (std::getline(in, part, '.')) {
        int64_t octet = 0;
        if (++parts > 4 || !ParseInteger(part, octet) || octet < 0 || octet > 255 || part.size() > 3) {
            faults.Add(v.where, key, expected);
            return std::nullopt;
        }
        ip = (ip << 8) | static_cast<uint32_t>(octet);
    }
    if (parts != 4) {
        faults.Add(v.where, key, expected);
        return std::nullopt;
    }
    return ip;
}

namespace {

// A range bound: a number, or "0x" and the eight hex digits of its bits (a
// NaN keeps its bits only so).
std::optional<float> Bound(const Value& v, const std::string& text, bool isText)
{
    if (isText && text.size() == 10 && text.compare(0, 2, "0x") == 0) {
        char* end = nullptr;
        const unsigned long bits = std::strtoul(text.c_str() + 2, &end, 16);
        if (*end != '\0')
            return std::nullopt;
        const uint32_t raw = static_cast<uint32_t>(bits);
        float value;
        std::memcpy(&value, &raw, sizeof value);
        return value;
    }
    double number = 0;
    if (isText ? ParseNumber(Trim(text), number) : false)
        return static_cast<float>(number);
    if (!isText && v.node != nullptr) {
        if (const auto* i = v.node->as_integer())
            return static_cast<float>(i->get());
        if (const auto* f = v.node->as_floating_point())
            return static_cast<float>(f->get());
    }
    return std::nullopt;
}

} // namespace

std::optional<std::pair<float, float>> ReadRange(const Value& v, const std::string& key, Faults& faults)
{
    const std::string expected = "expected [min, max] or \"min:max\"";
    std::optional<float> min, max;
    if (v.node != nullptr && v.node->as_array()) {
        const auto* a = v.node->as_array();
        if (a->size() == 2) {
            auto bound = [&](const toml::node* n) {
                const Value one{n, v.where, {}, {}};
                return n->as_string() ? Bound(one, n->as_string()->get(), true) : Bound(one, std::string(), false);
            };
            min = bound(a->get(0));
            max = bound(a->get(1));
        }
    } else if (auto text = ReadText(v, key, faults)) {
        const auto colon = text->find(':');
        if (colon != std::string::npos) {
            min = Bound(v, Trim(text->substr(0, colon)), true);
            max = Bound(v, Trim(text->substr(colon + 1)), true);
        }
    } else {
        return std::nullopt;
    }
    if (!min || !max) {
        faults.Add(v.where, key, expected);
        return std::nullopt;
    }
    return std::make_pair(*min, *max);
}

std::string RangeBoundText(float value)
{
    if (!std::isnan(value))
        return FloatText(value);
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    char text[16];
    std::snprintf(text, sizeof text, "\"0x%08x\"", bits);
    return text;
}

namespace {

unsigned BitCount(const L::Field& field)
{
    return field.bitCount != 0 ? field.bitCount : 8u * field.width;
}

bool Composite(const KeySpec& spec)
{
    return spec.codec == Codec::Enum && spec.second != nullptr;
}

} // namespace

uint32_t KeyValue(const KeySpec& spec, const uint8_t* record)
{
    const uint32_t low = L::Get(*spec.field, record);
    return Composite(spec) ? low | (L::Get(*spec.second, record) << BitCount(*spec.field)) : low;
}

uint32_t KeyValueMask(const KeySpec& spec)
{
    return Composite(spec) ? spec.field->ValueMask() | (spec.second->ValueMask() << BitCount(*spec.field))
                           : spec.field->ValueMask();
}

void SetKeyValue(const KeySpec& spec, uint8_t* record, uint32_t value)
{
    L::Set(*spec.field, record, value & spec.field->ValueMask());
    if (Composite(spec))
        L::Set(*spec.second, record, value >> BitCount(*spec.field));
}

namespace {

// Up to 3 port names (a cell: separated by spaces), 5 bits each: the port
// index + 1; or a name of the key's list, as the whole value.
std::optional<uint32_t> ReadPortList(const KeySpec& spec, const Value& v, Faults& faults,
                                     const std::map<std::string, uint32_t>& portIndex)
{
    const std::string key = spec.key;
    for (const EnumName& n : spec.names)
        if (v.node == nullptr ? v.text == n.name : v.node->as_string() && v.node->as_string()->get() == n.name)
            return n.code;
    std::vector<std::string> names;
    if (v.node != nullptr) {
        const auto* array = v.node->as_array();
        if (array == nullptr) {
            faults.Add(v.where, key,
                       spec.names.empty() ? std::string("expected a list of port names")
                                          : "expected a list of port names or \"" + std::string(spec.names.front().name) +
                                                "\"");
            return std::nullopt;
        }
        for (const auto& e : *array) {
            if (const auto* s = e.as_string())
                names.push_back(s->get());
            else if (const auto* i = e.as_integer())
                names.push_back(std::to_string(i->get()));
            else {
                faults.Add(v.where, key, "expected port names");
                return std::nullopt;
            }
        }
    } else {
        std::istringstream in(v.text);
        for (std::string name; std::getline(in, name, ' ');)
            if (!name.empty())
                names.push_back(name);
    }
    if (names.size() > 3) {
        faults.Add(v.where, key, "expected at most 3 ports");
        return std::nullopt;
    }
    uint32_t list = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto port = portIndex.find(names[i]);
        if (port == portIndex.end()) {
            faults.Add(v.where, key, "no port named \"" + names[i] + "\"");
            return std::nullopt;
        }
        if (port->second >= 31) {
            faults.Add(v.where, key, "port \"" + names[i] + "\" is beyond the 31 ports a list can name");
            return std::nullopt;
        }
        list |= (port->second + 1) << (5 * i);
    }
    return list;
}

// The names of a list of ports; nullopt when the list has a gap, names a
// port the plant lacks or sets bit 15.
std::optional<std::string> PortListText(uint32_t list, const std::vector<std::string>& portNames)
{
    if ((list & 0x8000u) != 0)
        return std::nullopt;
    std::string text = "[";
    bool ended = false;
    for (int k = 0; k < 3; ++k) {
        const uint32_t n = (list >> (5 * k)) & 31u;
        if (n == 0) {
            ended = true;
            continue;
        }
        if (ended || n > portNames.size())
            return std::nullopt;
        text += (k == 0 ? "" : ", ") + Quote(portNames[n - 1]);
    }
    return text + "]";
}

} // namespace

std::optional<KeyData> ParseKeyData(const KeySpec& spec, const Value& v, Faults& faults,
                                    const std::map<std::string, uint32_t>* portIndex)
{
    switch (spec.codec) {
    case Codec::Text:
        if (auto text = ReadText(v, spec.key, faults))
            return KeyData{std::move(*text)};
        return std::nullopt;
    case Codec::Choice: {
        auto text = ReadText(v, spec.key, faults);
        if (!text)
            return std::nullopt;
        std::string list;
        for (const EnumName& n : spec.names) {
            if (*text == n.name)
                return KeyData{std::move(*text)};
            list += (list.empty() ? "" : ", ") + std::string(n.name);
        }
        faults.Add(v.where, spec.key, "\"" + *text + "\" is not one of " + list);
        return std::nullopt;
    }
    case Codec::Flag:
        if (auto b = ReadBool(v, spec.key, faults))
            return KeyData{*b};
        return std::nullopt;
    default: break;
    }
    const L::Field& field = *spec.field;
    const int64_t max = field.ValueMask();
    std::optional<int64_t> raw;
    switch (spec.codec) {
    case Codec::UInt: raw = ReadInteger(v, spec.key, faults, 0, max); break;
    case Codec::Ordinal:
        if (auto n = ReadInteger(v, spec.key, faults, 1, max + 1))
            raw = *n - 1;
        break;
    case Codec::IpPrefix:
    case Codec::IpHostBits: {
        // The address, then the prefix as it stands or as host bits.
        std::optional<uint32_t> prefix;
        auto ip = ReadIp(v, spec.key, faults, &prefix);
        if (!ip)
            return std::nullopt;
        if (spec.codec == Codec::IpHostBits && prefix && *prefix > 32) {
            faults.Add(v.where, spec.key, "expected a prefix from 0 to 32");
            return std::nullopt;
        }
        return KeyData{Address{*ip, prefix}};
    }
    case Codec::Range: {
        auto range = ReadRange(v, spec.key, faults);
        if (!range)
            return std::nullopt;
        Bounds bounds;
        std::memcpy(&bounds.minBits, &range->first, sizeof bounds.minBits);
        std::memcpy(&bounds.maxBits, &range->second, sizeof bounds.maxBits);
        return KeyData{bounds};
    }
    case Codec::Bool:
    case Codec::NotBool:
        if (auto b = ReadBool(v, spec.key, faults))
            return KeyData{*b};
        return std::nullopt;
    case Codec::Hundredths: {
        auto n = ReadNumber(v, spec.key, faults);
        if (!n)
            break;
        const double scaled = std::round(*n * 100.0);
        // Written so that NaN, which compares false with everything, is
        // refused as well.
        if (!(scaled >= 0 && scaled <= static_cast<double>(max) && std::fabs(scaled - *n * 100.0) <= 1e-6)) {
            faults.Add(v.where, spec.key,
                       "expected a number from 0 to " + std::to_string(max / 100) + "." +
                           std::to_string(max % 100 / 10) + std::to_string(max % 10) + " in hundredths");
            break;
        }
        raw = static_cast<int64_t>(scaled);
        break;
    }
    case Codec::Float: {
        auto n = ReadNumber(v, spec.key, faults);
        if (n) {
            const float f = static_cast<float>(*n);
            uint32_t bits;
            std::memcpy(&bits, &f, sizeof bits);
            raw = bits;
        }
        break;
    }
    case Codec::TimeMs: raw = ReadTime(v, spec.key, faults, 1, max); break;
    case Codec::TimeS: raw = ReadTime(v, spec.key, faults, 1000, max); break;
    case Codec::Ip: {
        auto ip = ReadIp(v, spec.key, faults);
        if (ip)
            raw = *ip;
        break;
    }
    case Codec::PortList: {
        static const std::map<std::string, uint32_t> kNoPorts;
        raw = ReadPortList(spec, v, faults, portIndex ? *portIndex : kNoPorts);
        break;
    }
    case Codec::Delay: {
        // The unit the text names: minutes, else 100 ms.
        const std::string text = v.node && v.node->as_string() ? v.node->as_string()->get() : v.text;
        const bool minutes = text.find("min") != std::string::npos;
        Faults ignored;
        const auto units = ReadTime(v, spec.key, ignored, minutes ? 60000 : 100, max);
        if (!units) {
            faults.Add(v.where, spec.key,
                       "expected a time from \"0 ms\" to \"25500 ms\" in steps of 100 ms, or \"1 min\" to \"255 "
                       "min\"");
            return std::nullopt;
        }
        return KeyData{Delay{static_cast<uint32_t>(*units), minutes}};
    }
    case Codec::Enum: {
        std::string name;
        if (!spec.textOnly && v.node != nullptr && v.node->as_integer())
            name = std::to_string(v.node->as_integer()->get());
        else if (auto t = ReadText(v, spec.key, faults))
            name = spec.textOnly ? *t : Trim(*t);
        else
            break;
        for (const EnumName& n : spec.names)
            if (name == n.name)
                raw = n.code;
        if (!raw) {
            std::string list;
            for (const EnumName& n : spec.names)
                list += (list.empty() ? "" : ", ") + std::string(n.name);
            faults.Add(v.where, spec.key, "\"" + name + "\" is not one of " + list);
        }
        break;
    }
    case Codec::Text:
    case Codec::Choice:
    case Codec::Flag:
    case Codec::Special: return std::nullopt;
    }
    if (!raw)
        return std::nullopt;
    return KeyData{static_cast<uint32_t>(*raw)};
}

void EncodeKeyData(const KeySpec& spec, const KeyData& data, uint8_t* record)
{
    // A setting of the description, or a key its code reads itself (held
    // as its text): no field of the record is the key's own.
    if (IsDescriptionCodec(spec.codec) || spec.codec == Codec::Special)
        return;
    if (const auto* address = std::get_if<Address>(&data)) {
        L::Set(*spec.field, record, address->ip);
        if (address->prefix)
            L::Set(*spec.second, record,
                   spec.codec == Codec::IpHostBits ? 32 - *address->prefix : *address->prefix);
    } else if (const auto* bounds = std::get_if<Bounds>(&data)) {
        L::Set(*spec.field, record, bounds->minBits);
        L::Set(*spec.second, record, bounds->maxBits);
    } else if (const auto* delay = std::get_if<Delay>(&data)) {
        L::Set(*spec.field, record, delay->count);
        L::Set(*spec.second, record, delay->minutes ? 1 : 0);
    } else if (const auto* b = std::get_if<bool>(&data)) {
        SetKeyValue(spec, record, (*b != (spec.codec == Codec::NotBool)) ? 1 : 0);
    } else {
        SetKeyValue(spec, record, std::get<uint32_t>(data));
    }
}

KeyData DecodeKeyData(const KeySpec& spec, const uint8_t* record)
{
    // A setting of the description: no record holds it.
    if (spec.codec == Codec::Text || spec.codec == Codec::Choice)
        return std::string();
    if (spec.codec == Codec::Flag)
        return false;
    const uint32_t raw = KeyValue(spec, record);
    switch (spec.codec) {
    case Codec::IpPrefix: return Address{raw, L::Get(*spec.second, record)};
    case Codec::IpHostBits: {
        // Host bits no prefix gives are no prefix.
        const uint32_t hostBits = L::Get(*spec.second, record);
        return Address{raw, hostBits <= 32 ? std::optional<uint32_t>(32 - hostBits) : std::nullopt};
    }
    case Codec::Range: return Bounds{raw, L::Get(*spec.second, record)};
    case Codec::Delay: return Delay{raw, L::Get(*spec.second, record) != 0};
    case Codec::Bool: return raw != 0;
    case Codec::NotBool: return raw == 0;
    default: return raw;
    }
}

std::optional<std::string> KeyDataText(const KeySpec& spec, const KeyData& data,
                                       const std::vector<std::string>* portNames)
{
    if (const auto* address = std::get_if<Address>(&data))
        return Quote(IpText(address->ip) + (address->prefix ? "/" + std::to_string(*address->prefix) : std::string()));
    if (const auto* bounds = std::get_if<Bounds>(&data)) {
        float min, max;
        std::memcpy(&min, &bounds->minBits, sizeof min);
        std::memcpy(&max, &bounds->maxBits, sizeof max);
        return "[" + RangeBoundText(min) + ", " + RangeBoundText(max) + "]";
    }
    if (const auto* delay = std::get_if<Delay>(&data))
        return Quote(delay->minutes ? std::to_string(delay->count) + " min"
                                    : std::to_string(uint64_t(delay->count) * 100) + " ms");
    if (const auto* b = std::get_if<bool>(&data))
        return std::string(*b ? "true" : "false");
    if (const auto* text = std::get_if<std::string>(&data))
        return Quote(*text);
    const uint32_t raw = std::get<uint32_t>(data);
    switch (spec.codec) {
    case Codec::PortList: {
        for (const EnumName& n : spec.names)
            if (n.code == raw)
                return Quote(n.name);
        static const std::vector<std::string> kNoPorts;
        return PortListText(raw, portNames ? *portNames : kNoPorts);
    }
    case Codec::UInt: return std::to_string(raw);
    case Codec::Ordinal: return std::to_string(uint64_t(raw) + 1);
    case Codec::Hundredths: {
        char text[32];
        std::snprintf(text, sizeof text, "%u.%02u", raw / 100, raw % 100);
        return std::string(text);
    }
    case Codec::Float: {
        float f;
        std::memcpy(&f, &raw, sizeof f);
        return FloatText(f);
    }
    case Codec::TimeMs: return Quote(TimeText(raw, 1));
    case Codec::TimeS: return Quote(TimeText(raw, 1000));
    case Codec::Ip: return Quote(IpText(raw));
    case Codec::Enum:
        for (const EnumName& n : spec.names) {
            if (n.code != raw)
                continue;
            int64_t number = 0;
            if (ParseInteger(n.name, number))
                return std::string(n.name);
            return Quote(n.name);
        }
        return std::nullopt;
    default: return std::nullopt;
    }
}

bool ReadField(const KeySpec& spec, const Value& v, uint8_t* record, Faults& faults,
               const std::map<std::string, uint32_t>* portIndex)
{
    const std::optional<KeyData> data = ParseKeyData(spec, v, faults, portIndex);
    if (data)
        EncodeKeyData(spec, *data, record);
    return data.has_value();
}

std::optional<std::string> FieldText(const KeySpec& spec, const uint8_t* record,
                                     const std::vector<std::string>* portNames)
{
    return KeyDataText(spec, DecodeKeyData(spec, record), portNames);
}

std::string IpText(uint32_t ip)
{
    return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." + std::to_string((ip >> 8) & 255) +
           "." + std::to_string(ip & 255);
}

std::string Quote(const std::string& text)
{
    std::string out = "\"";
    for (const unsigned char c : text)
        if (!AppendStringEscape(out, c, true))
            out += static_cast<char>(c);
    return out + "\"";
}

std::string FloatText(float value)
{
    char text[64];
    // Plain decimals where a few of them give the value back.
    if (std::isfinite(value) && std::fabs(value) < 1e15f && (value == 0 || std::fabs(value) >= 1e-4f)) {
        for (int decimals = 0; decimals <= 9; ++decimals) {
            std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(value));
            if (static_cast<float>(std::strtod(text, nullptr)) == value)
                return decimals == 0 ? std::string(text) + ".0" : std::string(text);
        }
    }
    for (int precision = 1; precision <= 9; ++precision) {
        std::snprintf(text, sizeof text, "%.*g", precision, static_cast<double>(value));
        if (static_cast<float>(std::strtod(text, nullptr)) == value)
            break;
    }
    std::string out = text;
    // TOML wants a digit after the point and a point or exponent in a float.
    const auto e = out.find_first_of("eE");
    if (e != std::string::npos && out.find('.') == std::string::npos)
        out.insert(e, ".0");
    else if (out.find_first_of(".eE") == std::string::npos && out.find_first_of("0123456789") != std::string::npos)
        out += ".0";
    return out;
}

std::string TimeText(uint64_t value, int64_t baseMs)
{
    const uint64_t ms = value * static_cast<uint64_t>(baseMs);
    if (baseMs >= 60000 && ms % 60000 == 0)
        return std::to_string(ms / 60000) + " min";
    if (baseMs >= 1000 || (ms != 0 && ms % 1000 == 0 && baseMs != 1))
        return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

std::string Hex(const uint8_t* bytes, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::optional<std::vector<uint8_t>> ReadHex(const std::string& text)
{
    std::vector<uint8_t> out;
    int high = -1;
    for (const char c : text) {
        int nibble;
        if (c >= '0' && c <= '9')
            nibble = c - '0';
        else if (c >= 'a' && c <= 'f')
            nibble = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            nibble = c - 'A' + 10;
        else if (c == ' ' || c == '\n' || c == '\t')
            continue;
        else
            return std::nullopt;
        if (high < 0) {
            high = nibble;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | nibble));
            high = -1;
        }
    }
    if (high >= 0)
        return std::nullopt;
    return out;
}

} // namespace Gateway::SetupTool
