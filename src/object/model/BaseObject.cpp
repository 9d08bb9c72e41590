/*
 * Links an object to its owner during construction; afterwards the link never changes.
 */
#include "object/model/BaseObject.h"

#include "object/model/Core.h"
#include "object/model/TypeCode.h"

namespace Gateway::Object {

BaseObject::BaseObject() = default;

BaseObject::BaseObject(Core* owner) : m_owner(owner)
{
    // AddChild only stores the pointer, because the derived part of this object is not built yet.
    m_owner->AddChild(this);
}

BaseObject::BaseObject(const BaseObject&) : Object() {}

BaseObject& BaseObject::operator=(const BaseObject&)
{
    return *this;
}

// Does not remove the object from its owner's children, so an owned object must be deleted by its
// owner alone.
BaseObject::~BaseObject() = default;

int32_t BaseObject::GetType() const
{
    return TypeCode::Default;
}

void BaseObject::HandleEvent(const int32_t&) {}

void BaseObject::SendEvent(const int32_t& event)
{
    HandleEvent(event);
}

} // namespace Gateway::Object
