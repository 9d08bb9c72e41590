#include "setuptool/RecordKeys.h"

#include <algorithm>

namespace Gateway::SetupTool {

namespace L = Gateway::Setup::Layout;

void RecordKeys::Encode(uint8_t* record, bool overriding) const
{
    for (const KeySetting& key : keys)
        if (key.spec->overrides == overriding)
            EncodeKeyData(*key.spec, key.data, record);
}

void RecordKeys::EncodeExtra(uint8_t* record, const std::vector<uint8_t>& covered) const
{
    if (!extra)
        return;
    for (std::size_t i = 0; i < extra->size() && i < covered.size(); ++i)
        record[i] = static_cast<uint8_t>((record[i] & covered[i]) | ((*extra)[i] & ~covered[i]));
}

bool RecordKeys::Overrides(const L::Field& field) const
{
    return std::any_of(keys.begin(), keys.end(),
                       [&field](const KeySetting& key) { return key.spec->overrides && key.spec->field == &field; });
}

RecordKeys RecordKeys::Decode(Section section, const uint8_t* record, const uint8_t* defaults, std::size_t size,
                              uint8_t kinds)
{
    RecordKeys out;
    // A field two keys write (a counter's format and sub-type) is read once, by the first.
    std::vector<const L::Field*> read;
    for (const KeySpec& spec : Keys()) {
        if (spec.section != section || spec.field == nullptr || spec.codec == Codec::Special || spec.placed)
            continue;
        if (section == Section::Object && spec.kinds != L::kAllKinds && (spec.kinds & kinds) == 0)
            continue;
        if (L::Get(*spec.field, record) == L::Get(*spec.field, defaults) ||
            std::find(read.begin(), read.end(), spec.field) != read.end())
            continue;
        read.push_back(spec.field);
        out.keys.push_back(KeySetting{&spec, DecodeKeyData(spec, record), {}});
    }
    const std::vector<uint8_t> covered = CoveredBits(section, kinds, size);
    bool differs = false;
    for (std::size_t i = 0; i < size; ++i)
        differs = differs || ((record[i] ^ defaults[i]) & ~covered[i]) != 0;
    if (differs) {
        std::vector<uint8_t> bits(size);
        for (std::size_t i = 0; i < size; ++i)
            bits[i] = static_cast<uint8_t>(record[i] & ~covered[i]);
        out.extra = std::move(bits);
    }
    return out;
}

} // namespace Gateway::SetupTool
