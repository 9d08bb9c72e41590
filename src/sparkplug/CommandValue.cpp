#include "sparkplug/CommandValue.h"

#include <cmath>

namespace Gateway::Sparkplug {

std::string DataTypeName(DataType type)
{
    switch (type) {
    case DataType::Int32: return "Int32";
    case DataType::Int64: return "Int64";
    case DataType::UInt32: return "UInt32";
    case DataType::UInt64: return "UInt64";
    case DataType::Float: return "Float";
    case DataType::Double: return "Double";
    case DataType::Boolean: return "Boolean";
    case DataType::String: return "String";
    }
    return "datatype " + std::to_string(static_cast<uint32_t>(type));
}

std::optional<std::string> CommandValueRefusal(DataType output, const Value& value)
{
    if (value.isNull)
        return std::string("no ") + DataTypeName(output) + " value";
    const bool fits = value.type == output || (output == DataType::Float && value.type == DataType::Double);
    if (!fits)
        return std::string("a ") + DataTypeName(value.type) + " value for a " + DataTypeName(output) + " output";
    if ((value.type == DataType::Float || value.type == DataType::Double) && !std::isfinite(value.real))
        return std::string("a ") + DataTypeName(value.type) + " value that is no number";
    return std::nullopt;
}

} // namespace Gateway::Sparkplug
