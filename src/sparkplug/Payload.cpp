/*
 * Converts between the Payload structs and protobuf bytes. To encode, Fill points the generated
 * structures at the caller's own strings, and only then is the total size measured and everything
 * packed in one go, so the payload must not change while Encode runs. Decode goes the other way:
 * it unpacks into a tree owned by protobuf-c, copies what the node uses into plain structs and
 * frees the tree. No state is kept between calls.
 */
#include "sparkplug/Payload.h"

#include <memory>

#include "sparkplug_b.pb-c.h"

namespace Gateway::Sparkplug {

namespace {

using PbPayload = Kavex__Spb__Payload;
using PbMetric = Kavex__Spb__Payload__Metric;
using PbPropertySet = Kavex__Spb__Payload__PropertySet;
using PbPropertyValue = Kavex__Spb__Payload__PropertyValue;

// Whether a metric's value field is the one its datatype uses.
bool FieldFitsDatatype(Kavex__Spb__Payload__Metric__ValueCase field, uint32_t datatype)
{
    // An Int32 (3) in the int field fits; an Int64 (4) in the same field does not, and Decode then
    // turns the metric null.
    switch (field) {
    case KAVEX__SPB__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE: return datatype == 11;
    case KAVEX__SPB__PAYLOAD__METRIC__VALUE_FLOAT_VALUE: return datatype == 9;
    case KAVEX__SPB__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE: return datatype == 10;
    // Int8, Int16, Int32, UInt8, UInt16, UInt32
    case KAVEX__SPB__PAYLOAD__METRIC__VALUE_INT_VALUE: return (datatype >= 1 && datatype <= 3) || (datatype >= 5 && datatype <= 7);
    // Int64, UInt64, DateTime
    case KAVEX__SPB__PAYLOAD__METRIC__VALUE_LONG_VALUE: return datatype == 4 || datatype == 8 || datatype == 13;
    // String, Text, UUID
    case KAVEX__SPB__PAYLOAD__METRIC__VALUE_STRING_VALUE: return datatype == 12 || datatype == 14 || datatype == 15;
    // Decode does not get here with a field it cannot read, because it has already marked such a
    // metric null and skips the check.
    default: return true;
    }
}

// Same numbers as DataType::Int32 and DataType::String.
constexpr uint32_t kPropertyInt32 = 3;
constexpr uint32_t kPropertyString = 12;

// The generated structures of one metric, kept alive until the payload is
// packed (the generated code holds only pointers).
struct MetricParts {
    // The INIT values set the message descriptor that protobuf-c needs for packing, so plain
    // zeroing would not do.
    PbMetric metric = KAVEX__SPB__PAYLOAD__METRIC__INIT;
    PbPropertySet properties = KAVEX__SPB__PAYLOAD__PROPERTY_SET__INIT;
    // Two slots, one for each property Fill can write; a third property needs all three arrays
    // enlarged.
    PbPropertyValue values[2] = {KAVEX__SPB__PAYLOAD__PROPERTY_VALUE__INIT, KAVEX__SPB__PAYLOAD__PROPERTY_VALUE__INIT};
    PbPropertyValue* valuePointers[2] = {nullptr, nullptr};
    char* keys[2] = {nullptr, nullptr};
};

// Expects freshly initialised parts, since it sets what is present and clears nothing. Afterwards
// parts must stay where it is and m must stay alive until packing: the structure points into both.
void Fill(MetricParts& parts, const Metric& m)
{
    PbMetric& pb = parts.metric;
    // A null pointer means an absent string, so an empty name is left out. The const_cast is only
    // for the generated char* type; packing reads the text.
    if (!m.name.empty())
        pb.name = const_cast<char*>(m.name.c_str());
    // An optional number is packed only when its has_ flag is set, so the flag and the value go
    // together.
    if (m.alias) {
        pb.has_alias = 1;
        pb.alias = *m.alias;
    }
    if (m.timestamp) {
        pb.has_timestamp = 1;
        pb.timestamp = *m.timestamp;
    }
    if (m.typeSent) {
        pb.has_datatype = 1;
        pb.datatype = static_cast<uint32_t>(m.value.type);
    }
    if (m.historical) {
        pb.has_is_historical = 1;
        pb.is_historical = 1;
    }
    // A null metric carries the flag and no value field; its datatype is still sent when typeSent
    // asks for it.
    if (m.value.isNull) {
        pb.has_is_null = 1;
        pb.is_null = 1;
    } else {
        switch (m.value.type) {
        case DataType::Boolean:
            pb.value_case = KAVEX__SPB__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
            pb.boolean_value = m.value.boolean;
            break;
        case DataType::Float:
            pb.value_case = KAVEX__SPB__PAYLOAD__METRIC__VALUE_FLOAT_VALUE;
            pb.float_value = static_cast<float>(m.value.real);
            break;
        case DataType::Double:
            pb.value_case = KAVEX__SPB__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE;
            pb.double_value = m.value.real;
            break;
        case DataType::Int32:
            // Signed types below 64 bits travel as their two's complement
            // in the unsigned field.
            pb.value_case = KAVEX__SPB__PAYLOAD__METRIC__VALUE_INT_VALUE;
            // -2 travels as 4294967294, and Decode's cast to int32_t gives -2 back.
            pb.int_value = static_cast<uint32_t>(static_cast<int32_t>(m.value.integer));
            break;
        case DataType::Int64:
            pb.value_case = KAVEX__SPB__PAYLOAD__METRIC__VALUE_LONG_VALUE;
            pb.long_value = static_cast<uint64_t>(m.value.integer);
            break;
        case DataType::UInt32:
            pb.value_case = KAVEX__SPB__PAYLOAD__METRIC__VALUE_INT_VALUE;
            pb.int_value = static_cast<uint32_t>(m.value.unsignedInteger);
            break;
        case DataType::UInt64:
            pb.value_case = KAVEX__SPB__PAYLOAD__METRIC__VALUE_LONG_VALUE;
            pb.long_value = m.value.unsignedInteger;
            break;
        case DataType::String:
            pb.value_case = KAVEX__SPB__PAYLOAD__METRIC__VALUE_STRING_VALUE;
            pb.string_value = const_cast<char*>(m.value.text.c_str());
            break;
        }
    }
    // Counts the slots in use, so a unit without a quality takes slot 0 and no gap is left.
    std::size_t n = 0;
    if (m.quality) {
        parts.keys[n] = const_cast<char*>("Quality");
        parts.values[n].has_type = 1;
        parts.values[n].type = kPropertyInt32;
        parts.values[n].value_case = KAVEX__SPB__PAYLOAD__PROPERTY_VALUE__VALUE_INT_VALUE;
        parts.values[n].int_value = static_cast<uint32_t>(*m.quality);
        ++n;
    }
    if (m.unit) {
        parts.keys[n] = const_cast<char*>("engineeringUnit");
        parts.values[n].has_type = 1;
        parts.values[n].type = kPropertyString;
        parts.values[n].value_case = KAVEX__SPB__PAYLOAD__PROPERTY_VALUE__VALUE_STRING_VALUE;
        parts.values[n].string_value = const_cast<char*>(m.unit->c_str());
        ++n;
    }
    // Without properties the pointer stays null and the whole set is left out of the message.
    if (n > 0) {
        for (std::size_t i = 0; i < n; ++i)
            parts.valuePointers[i] = &parts.values[i];
        // Keys and values are parallel lists: keys[i] names values[i], so both counts must be
        // equal.
        parts.properties.n_keys = n;
        parts.properties.keys = parts.keys;
        parts.properties.n_values = n;
        parts.properties.values = parts.valuePointers;
        pb.properties = &parts.properties;
    }
}

} // namespace

bool Value::operator==(const Value& o) const
{
    if (type != o.type || isNull != o.isNull)
        return false;
    // Two nulls of the same type are equal, whatever their value members still hold.
    if (isNull)
        return true;
    // Only the member the type uses is compared, as Decode may fill others too. Reals are compared
    // exactly, so a NaN differs even from itself.
    switch (type) {
    case DataType::Boolean: return boolean == o.boolean;
    case DataType::Float:
    case DataType::Double: return real == o.real;
    case DataType::Int32:
    case DataType::Int64: return integer == o.integer;
    case DataType::UInt32:
    case DataType::UInt64: return unsignedInteger == o.unsignedInteger;
    case DataType::String: return text == o.text;
    }
    // Reached for a type number outside the enum, which Decode can let through, such as 13.
    return false;
}

void Encode(const Payload& payload, std::string& out)
{
    PbPayload pb = KAVEX__SPB__PAYLOAD__INIT;
    if (payload.timestamp) {
        pb.has_timestamp = 1;
        pb.timestamp = *payload.timestamp;
    }
    if (payload.seq) {
        pb.has_seq = 1;
        pb.seq = *payload.seq;
    }
    // Both arrays get their full size up front, because the pointers taken in the loop must stay
    // valid until the pack below.
    std::unique_ptr<MetricParts[]> parts(new MetricParts[payload.metrics.size()]);
    std::unique_ptr<PbMetric*[]> pointers(new PbMetric*[payload.metrics.size()]);
    for (std::size_t i = 0; i < payload.metrics.size(); ++i) {
        Fill(parts[i], payload.metrics[i]);
        pointers[i] = &parts[i].metric;
    }
    pb.n_metrics = payload.metrics.size();
    pb.metrics = pointers.get();
    // The pack function does no bounds check: out must first grow by exactly this size. The write
    // address is taken after the resize, which may move the buffer; bytes already in out are kept.
    const std::size_t size = kavex__spb__payload__get_packed_size(&pb);
    const std::size_t start = out.size();
    out.resize(start + size);
    kavex__spb__payload__pack(&pb, reinterpret_cast<uint8_t*>(&out[start]));
}

std::string Encode(const Payload& payload)
{
    std::string out;
    Encode(payload, out);
    return out;
}

std::optional<Payload> Decode(const uint8_t* data, std::size_t length)
{
    PbPayload* pb = kavex__spb__payload__unpack(nullptr, length, data);
    if (pb == nullptr)
        return std::nullopt;
    // Frees the tree on every way out, including an exception while copying.
    std::unique_ptr<PbPayload, void (*)(PbPayload*)> hold(pb, [](PbPayload* p) {
        kavex__spb__payload__free_unpacked(p, nullptr);
    });
    Payload out;
    if (pb->has_timestamp)
        out.timestamp = pb->timestamp;
    if (pb->has_seq)
        out.seq = pb->seq;
    out.metrics.reserve(pb->n_metrics);
    for (std::size_t i = 0; i < pb->n_metrics; ++i) {
        const PbMetric& m = *pb->metrics[i];
        Metric metric;
        if (m.name != nullptr)
            metric.name = m.name;
        if (m.has_alias)
            metric.alias = m.alias;
        if (m.has_timestamp)
            metric.timestamp = m.timestamp;
        metric.historical = m.has_is_historical && m.is_historical;
        metric.typeSent = m.has_datatype != 0;
        Value& v = metric.value;
        // 0 is a placeholder until the switch infers the type from the value field. A sent
        // datatype is taken over even when the enum does not name it.
        v.type = static_cast<DataType>(m.has_datatype ? m.datatype : 0);
        v.isNull = m.has_is_null && m.is_null;
        switch (m.value_case) {
        case KAVEX__SPB__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE:
            v.boolean = m.boolean_value != 0;
            if (!metric.typeSent)
                v.type = DataType::Boolean;
            break;
        case KAVEX__SPB__PAYLOAD__METRIC__VALUE_FLOAT_VALUE:
            v.real = m.float_value;
            if (!metric.typeSent)
                v.type = DataType::Float;
            break;
        case KAVEX__SPB__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE:
            v.real = m.double_value;
            if (!metric.typeSent)
                v.type = DataType::Double;
            break;
        case KAVEX__SPB__PAYLOAD__METRIC__VALUE_INT_VALUE:
            v.integer = static_cast<int32_t>(m.int_value);
            v.unsignedInteger = m.int_value;
            // Must run before the type is inferred below. 4294967295 reads as 4294967295.0 for
            // UInt32 or without a datatype, but as -1.0 for Int32.
            v.real = v.type == DataType::UInt32 || !metric.typeSent ? static_cast<double>(m.int_value)
                                                                      : static_cast<double>(v.integer);
            if (!metric.typeSent)
                v.type = DataType::UInt32;
            break;
        case KAVEX__SPB__PAYLOAD__METRIC__VALUE_LONG_VALUE:
            v.integer = static_cast<int64_t>(m.long_value);
            v.unsignedInteger = m.long_value;
            // A double is exact only up to 2^53; larger values need the integer members.
            v.real = v.type == DataType::Int64 ? static_cast<double>(v.integer) : static_cast<double>(m.long_value);
            if (!metric.typeSent)
                v.type = DataType::UInt64;
            break;
        case KAVEX__SPB__PAYLOAD__METRIC__VALUE_STRING_VALUE:
            v.text = m.string_value != nullptr ? m.string_value : "";
            if (!metric.typeSent)
                v.type = DataType::String;
            break;
        default:
            v.isNull = true;
            break;
        }
        // A value in another field than its datatype's (a String "true"
        // sent as Boolean) is no value of that datatype.
        if (metric.typeSent && !v.isNull && !FieldFitsDatatype(m.value_case, m.datatype))
            v.isNull = true;
        if (m.properties != nullptr) {
            const PbPropertySet& p = *m.properties;
            // The sender's two counts may differ: with three keys and two values, only the first
            // two pairs are read.
            for (std::size_t k = 0; k < p.n_keys && k < p.n_values; ++k) {
                if (p.keys[k] == nullptr || p.values[k] == nullptr)
                    continue;
                const std::string key = p.keys[k];
                const PbPropertyValue& pv = *p.values[k];
                // The value field in use decides, not the property's own type number; a mismatch
                // leaves the quality unset. If a key is repeated, the last usable one wins.
                if (key == "Quality" && pv.value_case == KAVEX__SPB__PAYLOAD__PROPERTY_VALUE__VALUE_INT_VALUE)
                    metric.quality = static_cast<int32_t>(pv.int_value);
                else if (key == "engineeringUnit" && pv.value_case == KAVEX__SPB__PAYLOAD__PROPERTY_VALUE__VALUE_STRING_VALUE &&
                         pv.string_value != nullptr)
                    metric.unit = std::string(pv.string_value);
            }
        }
        out.metrics.push_back(std::move(metric));
    }
    return out;
}

} // namespace Gateway::Sparkplug
