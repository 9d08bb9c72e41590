/*
 * Holds the registry's parts that need no template: the defaults of an id that does not know its
 * object's class, and the lookup errors.
 */
#include "object/registry/TemplateLocator.h"

#include <boost/core/demangle.hpp>

namespace Gateway {

IdBase::~IdBase() = default;

const std::type_info& IdBase::GetObjectType() const
{
    return typeid(void);
}

// Returning normally makes Get go on to ThrowTypeMismatch, with void as the registered class.
void IdBase::ThrowTypedObject() const {}

const char* IdNotFound::what() const noexcept
{
    return "IdNotFound";
}

IdTypeMismatch::IdTypeMismatch(const std::string& key, std::string registered, std::string requested)
    : IdNotFound(key), m_registered(std::move(registered)), m_requested(std::move(requested))
{
}

const char* IdTypeMismatch::what() const noexcept
{
    return "IdTypeMismatch";
}

ObjectLocatorBase::~ObjectLocatorBase() = default;

void ObjectLocatorBase::ThrowTypeMismatch(const std::string& key, const std::type_info& registered,
                                          const std::type_info& requested)
{
    // Demangling turns the compiler's type names into readable class names for the error's two
    // accessors.
    throw IdTypeMismatch(key, boost::core::demangle(registered.name()),
                         boost::core::demangle(requested.name()));
}

} // namespace Gateway
