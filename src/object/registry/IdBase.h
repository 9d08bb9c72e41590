#pragma once
// Ids of the object registry: an id knows its key text and the object it
// stands for.
#include <string>
#include <typeinfo>

namespace Gateway {

class IdBase {
public:
    virtual ~IdBase();
    // The id text.
    virtual const char* GetId() const = 0;
    // The identified object, untyped.
    virtual void* GetObject() const = 0;
    // The class of the identified object as it was registered; typeid(void)
    // when the id does not know it.
    virtual const std::type_info& GetObjectType() const;
    // Throws the object's pointer typed as it was registered, so a typed
    // lookup can catch it as a pointer to that class or one of its public
    // bases and refuse every other class. Returns when the id does not know
    // the object's class.
    virtual void ThrowTypedObject() const;
};

// An id whose text is the string it is.
class StringId : public IdBase, public std::string {
public:
    explicit StringId(const std::string& id) : std::string(id) {}
    const char* GetId() const override { return c_str(); }
};

// An id that carries a pointer to the object it names; the object is not owned.
template <class T>
class TemplateId : public StringId {
public:
    TemplateId(T* object, const std::string& id) : StringId(id), m_object(object) {}
    void* GetObject() const override { return m_object; }
    const std::type_info& GetObjectType() const override { return typeid(T); }
    void ThrowTypedObject() const override { throw m_object; }
    T* GetTypedObject() const { return m_object; }

private:
    T* m_object;
};

// The registry's own wrapper around an id it was given; forwards every
// question to that id, which it does not own.
class IdImpl : public IdBase {
public:
    explicit IdImpl(IdBase* target) : m_target(target) {}
    const char* GetId() const override { return m_target->GetId(); }
    void* GetObject() const override { return m_target->GetObject(); }
    const std::type_info& GetObjectType() const override { return m_target->GetObjectType(); }
    void ThrowTypedObject() const override { m_target->ThrowTypedObject(); }
    IdBase* GetTarget() const { return m_target; }

private:
    IdBase* m_target;
};

} // namespace Gateway
