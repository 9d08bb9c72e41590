#pragma once
// Polymorphic root of the object model: objects of many classes can be held
// and deleted through it.

namespace Gateway::Object {

class Object {
public:
    Object() = default;
    virtual ~Object();
};

} // namespace Gateway::Object
