#pragma once
// An object with its own recursive lock, an optional owner, a type code and an
// event handler. An object created with an owner joins the owner's children at
// once and is deleted by the owner.
#include <cstdint>
#include <mutex>

#include "object/model/Object.h"

namespace Gateway::Object {

class Core;

class BaseObject : public Object {
public:
    // An object without owner.
    BaseObject();
    // An object owned by owner (not null): the owner takes it into its
    // children before this constructor returns and deletes it later.
    explicit BaseObject(Core* owner);
    // A copy gets a lock of its own and no owner: it is not one of the
    // original owner's children, so nobody else may delete it.
    BaseObject(const BaseObject& other);
    // Assignment keeps this object's lock and owner.
    BaseObject& operator=(const BaseObject& other);
    ~BaseObject() override;

    // The class's type code (see TypeCode.h); 0 unless a class overrides it.
    virtual int32_t GetType() const;
    // Reacts to an event code; does nothing unless a class overrides it.
    virtual void HandleEvent(const int32_t& event);

    Core* GetParent() const { return m_owner; }
    // Hands the event to this object's own HandleEvent.
    void SendEvent(const int32_t& event);

protected:
    // The object's own lock; a thread that holds it may take it again.
    mutable std::recursive_mutex m_lock;

private:
    Core* m_owner = nullptr;
};

} // namespace Gateway::Object
