#pragma once
// The string-keyed object registry: a component registers an object under a
// key; another that knows only the key gets it back typed.
//
// The registry has no lock: it is filled and read by the thread that builds
// and configures the core.
#include <deque>
#include <memory>
#include <string>
#include <typeinfo>
#include <unordered_map>

#include "object/registry/IdBase.h"
#include "object/registry/IdNotFound.h"

namespace Gateway {

class ObjectLocatorBase {
public:
    virtual ~ObjectLocatorBase();

    // Enters id under key; an entry already under that key is replaced. The
    // id is not owned and must outlive the registry's use of it.
    virtual void Add(IdBase* id, const std::string& key) = 0;
    // The entry under key whose id text equals key exactly; throws IdNotFound.
    virtual IdBase* Find(const std::string& key) = 0;
    virtual void Sort() = 0;

    // Registers object under key with a new id that the registry keeps alive
    // as long as itself. Registering a key again replaces the entry.
    template <class T>
    void Register(T* object, const std::string& key)
    {
        auto id = std::make_unique<TemplateId<T>>(object, key);
        IdBase* raw = id.get();
        Adopt(std::move(id));
        Add(raw, key);
    }

    // The object registered under key, as a T: the class it was registered
    // as or one of that class's public bases. Throws IdNotFound when there is
    // no entry and IdTypeMismatch when the object is not a T, instead of
    // answering a pointer of the wrong class. Meant for configuration time:
    // the check costs an exception.
    template <class T>
    T* Get(const std::string& key)
    {
        IdBase* id = Find(key);
        try {
            id->ThrowTypedObject();
        } catch (T* object) {
            return object;
        } catch (...) {
        }
        ThrowTypeMismatch(key, id->GetObjectType(), typeid(T));
    }

protected:
    // Takes ownership of an id made by Register.
    virtual void Adopt(std::unique_ptr<IdBase> id) = 0;

private:
    [[noreturn]] static void ThrowTypeMismatch(const std::string& key, const std::type_info& registered,
                                               const std::type_info& requested);
};

// Keeps the entries in a hash map from key to a wrapper of the registry's own.
template <class Impl>
class SortableObjectLocatorTemplate : public ObjectLocatorBase {
public:
    SortableObjectLocatorTemplate() : m_entries(11) {}
    ~SortableObjectLocatorTemplate() override
    {
        for (auto& entry : m_entries)
            delete entry.second;
    }
    SortableObjectLocatorTemplate(const SortableObjectLocatorTemplate&) = delete;
    SortableObjectLocatorTemplate& operator=(const SortableObjectLocatorTemplate&) = delete;

    IdBase* Find(const std::string& key) override
    {
        auto it = m_entries.find(key);
        if (it == m_entries.end() || key != it->second->GetId())
            throw IdNotFound(key);
        return it->second;
    }
    // The order of the entries is never used.
    void Sort() override {}

    // Stores wrapper (owned from now on) under key, deleting the wrapper it
    // replaces.
    virtual void Insert(Impl* wrapper, const std::string& key)
    {
        std::unique_ptr<Impl> owned(wrapper);
        auto& slot = m_entries[key];
        delete slot;
        slot = owned.release();
    }

protected:
    void Adopt(std::unique_ptr<IdBase> id) override { m_ownedIds.push_back(std::move(id)); }

private:
    std::unordered_map<std::string, Impl*> m_entries;
    std::deque<std::unique_ptr<IdBase>> m_ownedIds;  // ids made by Register
};

// The registry class of the system is TemplateLocator<IdImpl>.
template <class Impl>
class TemplateLocator : public SortableObjectLocatorTemplate<Impl> {
public:
    void Add(IdBase* id, const std::string& key) override { this->Insert(new Impl(id), key); }
};

} // namespace Gateway
