#include "setuptool/RecordKeys.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>

namespace Gateway::SetupTool {

namespace L = Gateway::Setup::Layout;

namespace {

// The bits the keys of a section (and kinds) write, worked out once per
// section, kinds and size: show and build ask for them for every record.
const std::vector<uint8_t>& Covered(Section section, uint8_t kinds, std::size_t size)
{
    static std::mutex lock;
    static std::map<std::tuple<Section, uint8_t, std::size_t>, std::vector<uint8_t>> masks;
    const std::lock_guard<std::mutex> hold(lock);
    const auto key = std::make_tuple(section, kinds, size);
    auto found = masks.find(key);
    if (found == masks.end())
        found = masks.emplace(key, CoveredBits(section, kinds, size)).first;
    return found->second;
}

} // namespace

void RecordKeys::Encode(uint8_t* record, bool overriding) const
{
    for (const KeySetting& key : keys)
        if (key.spec->overrides == overriding)
            EncodeKeyData(*key.spec, key.data, record);
}

void RecordKeys::EncodeExtra(uint8_t* record, Section section, uint8_t kinds) const
{
    if (!extra)
        return;
    const std::vector<uint8_t>& covered = Covered(section, kinds, extra->size());
    for (std::size_t i = 0; i < extra->size(); ++i)
        record[i] = static_cast<uint8_t>((record[i] & covered[i]) | ((*extra)[i] & ~covered[i]));
}

bool RecordKeys::Overrides(const L::Field& field) const
{
    return std::any_of(keys.begin(), keys.end(),
                       [&field](const KeySetting& key) { return key.spec->overrides && key.spec->field == &field; });
}

std::optional<uint32_t> RecordKeys::FieldValue(const L::Field& field, bool overriding) const
{
    const KeySetting* last = nullptr;
    for (const KeySetting& key : keys)
        if (key.spec->overrides == overriding && key.spec->field == &field && !IsDescriptionCodec(key.spec->codec))
            last = &key;
    if (last == nullptr)
        return std::nullopt;
    // What the key's codec writes into its own field ...
    uint32_t value = 0;
    const KeyData& data = last->data;
    if (const auto* address = std::get_if<Address>(&data))
        value = address->ip;
    else if (const auto* bounds = std::get_if<Bounds>(&data))
        value = bounds->minBits;
    else if (const auto* delay = std::get_if<Delay>(&data))
        value = delay->count;
    else if (const auto* b = std::get_if<bool>(&data))
        value = *b != (last->spec->codec == Codec::NotBool) ? 1 : 0;
    else
        value = std::get<uint32_t>(data);
    // ... as the field keeps it (its width, bits and byte order).
    L::Field alone = field;
    alone.offset = 0;
    uint8_t bytes[4] = {};
    L::Set(alone, bytes, value);
    return L::Get(alone, bytes);
}

RecordKeys RecordKeys::Decode(Section section, const uint8_t* record, const uint8_t* defaults, std::size_t size,
                              uint8_t kinds)
{
    RecordKeys out;
    DecodeInto(out, section, record, defaults, size, kinds);
    return out;
}

void RecordKeys::DecodeInto(RecordKeys& out, Section section, const uint8_t* record, const uint8_t* defaults,
                            std::size_t size, uint8_t kinds)
{
    const std::size_t first = out.keys.size();
    for (const KeySpec* key : SectionKeys(section)) {
        const KeySpec& spec = *key;
        if (spec.field == nullptr || spec.codec == Codec::Special || spec.placed)
            continue;
        if (section == Section::Object && spec.kinds != L::kAllKinds && (spec.kinds & kinds) == 0)
            continue;
        if (L::Get(*spec.field, record) == L::Get(*spec.field, defaults))
            continue;
        // A field two keys write (a counter's format and sub-type) is read once, by the first.
        if (std::any_of(out.keys.begin() + static_cast<std::ptrdiff_t>(first), out.keys.end(),
                        [&spec](const KeySetting& k) { return k.spec->field == spec.field; }))
            continue;
        out.keys.push_back(KeySetting{&spec, DecodeKeyData(spec, record), {}});
    }
    const std::vector<uint8_t>& covered = Covered(section, kinds, size);
    bool differs = false;
    for (std::size_t i = 0; i < size; ++i)
        differs = differs || ((record[i] ^ defaults[i]) & ~covered[i]) != 0;
    if (differs) {
        std::vector<uint8_t> bits(size);
        for (std::size_t i = 0; i < size; ++i)
            bits[i] = static_cast<uint8_t>(record[i] & ~covered[i]);
        out.extra = std::move(bits);
    }
}

} // namespace Gateway::SetupTool
