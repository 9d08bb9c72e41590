#pragma once
// The datatype rule of a command's value: a command carries a value of its
// output's own type, or it is refused and nothing is written. A road that
// takes typed values from outside (Sparkplug DCMD) asks it before the
// command goes to the gateway; the road then gives its own negative answer
// and one WARN per burst.
#include <optional>
#include <string>

#include "sparkplug/Payload.h"

namespace Gateway::Sparkplug {

// nullopt when the value may be written to an output of type `output`;
// otherwise why not ("no value", "a String value for a Boolean output").
// A Float output also takes a Double (the same engineering value at more
// precision); nothing else is converted: a String "true", a number for a
// Boolean output and a Boolean for a set-point are all refused.
std::optional<std::string> CommandValueRefusal(DataType output, const Value& value);

// The type's name ("Boolean", "Float"; "datatype 14" for one the node
// does not use).
std::string DataTypeName(DataType type);

} // namespace Gateway::Sparkplug
