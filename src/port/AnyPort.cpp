/*
 * Stores a context pointer without using it and identifies the port by a type code and a fixed
 * text.
 */
#include "port/AnyPort.h"

#include <ostream>

#include "object/model/TypeCode.h"

namespace Gateway::Port {

AnyPort::AnyPort(void* context) : m_context(context) {}

AnyPort::~AnyPort() = default;

int32_t AnyPort::GetType() const
{
    return ::Gateway::Object::TypeCode::AnyPort;
}

void AnyPort::Print(std::ostream& out) const
{
    out << "AnyPort ";
}

} // namespace Gateway::Port
