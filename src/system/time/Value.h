#pragma once
// Root of the value classes: small objects that can be held through the object
// model's root and printed through the stream operator.
#include "object/model/Object.h"
#include "object/model/Streamable.h"

namespace Gateway::Value {

class Value : public Gateway::Object::Object, public Gateway::Object::Streamable {
};

} // namespace Gateway::Value
