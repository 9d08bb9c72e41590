#pragma once
// The Sparkplug B payload as the edge node builds and reads it: a pure codec
// over the protobuf-c code generated from sparkplug_b.proto. It owns no
// socket, timer or logger.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Gateway::Sparkplug {

// The data types of a metric the node uses (the payload's numbering).
enum class DataType : uint32_t {
    Int32 = 3,
    Int64 = 4,
    UInt32 = 7,
    UInt64 = 8,
    Float = 9,
    Double = 10,
    Boolean = 11,
    String = 12,
};

// Quality codes of the "Quality" property.
constexpr int32_t kQualityBad = 0;
constexpr int32_t kQualityGood = 192;
constexpr int32_t kQualityStale = 500;

// The quality a value of the gateway carries: bad (0) when it is invalid,
// stale (500) when it is only not topical, good (192) otherwise.
constexpr int32_t QualityOfValue(bool invalid, bool notTopical)
{
    return invalid ? kQualityBad : notTopical ? kQualityStale : kQualityGood;
}

// One metric value; which member counts follows the type.
struct Value {
    DataType type = DataType::Double;
    bool isNull = false;
    bool boolean = false;
    double real = 0.0;      // Float and Double
    int64_t integer = 0;    // Int32, Int64
    uint64_t unsignedInteger = 0;  // UInt32, UInt64
    std::string text;       // String

    static Value Boolean(bool v) { Value x; x.type = DataType::Boolean; x.boolean = v; return x; }
    static Value Double(double v) { Value x; x.type = DataType::Double; x.real = v; return x; }
    static Value Float(float v) { Value x; x.type = DataType::Float; x.real = v; return x; }
    static Value Int64(int64_t v) { Value x; x.type = DataType::Int64; x.integer = v; return x; }
    static Value UInt64(uint64_t v) { Value x; x.type = DataType::UInt64; x.unsignedInteger = v; return x; }
    bool operator==(const Value& o) const;
};

struct Metric {
    std::string name;               // empty: not sent
    std::optional<uint64_t> alias;
    std::optional<uint64_t> timestamp;
    bool historical = false;
    std::optional<int32_t> quality; // the "Quality" property; none: not sent
    std::optional<std::string> unit;  // the "engineeringUnit" property; none: not sent
    bool typeSent = true;           // the datatype field is written
    Value value;
};

struct Payload {
    std::optional<uint64_t> timestamp;
    std::optional<uint64_t> seq;
    std::vector<Metric> metrics;
};

// The payload's bytes, appended to out.
void Encode(const Payload& payload, std::string& out);
std::string Encode(const Payload& payload);
// The payload of these bytes; nullopt when they are no payload. A metric
// whose value the node does not read (data set, template, bytes) keeps
// isNull with its type as sent.
std::optional<Payload> Decode(const uint8_t* data, std::size_t length);

} // namespace Gateway::Sparkplug
