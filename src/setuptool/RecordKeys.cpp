#include "setuptool/RecordKeys.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

namespace Gateway::SetupTool {

namespace L = Gateway::Setup::Layout;

namespace {

// Room for the fields of the largest record (the DIDO filter record).
constexpr std::size_t kMaxRecordSize = 256;
static_assert(L::kDidoFilterSize <= kMaxRecordSize, "a record larger than FieldValue's scratch records");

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
    // The last key that writes the whole field. The codec writes a key's
    // field and its second field: each key of these is written over two
    // records of opposite bits, and the field reads the same from both only
    // when the key wrote all of it (a key may leave its second field alone).
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
        const KeySpec& spec = *key->spec;
        if (spec.overrides != overriding || spec.field == nullptr || (spec.field != &field && spec.second != &field))
            continue;
        const L::Field* second = spec.second != nullptr ? spec.second : spec.field;
        const std::size_t size = std::max<std::size_t>(spec.field->offset + spec.field->width,
                                                       second->offset + second->width);
        uint8_t zeros[kMaxRecordSize], ones[kMaxRecordSize];
        std::memset(zeros, 0x00, size);
        std::memset(ones, 0xFF, size);
        EncodeKeyData(spec, key->data, zeros);
        EncodeKeyData(spec, key->data, ones);
        const uint32_t value = L::Get(field, zeros);
        if (value == L::Get(field, ones))
            return value;
    }
    return std::nullopt;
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
