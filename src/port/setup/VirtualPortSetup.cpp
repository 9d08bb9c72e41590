/*
 * Wraps another port setup, or nothing, and passes writing and printing on to the wrapped one when
 * there is one.
 */
#include "port/setup/VirtualPortSetup.h"

#include <ostream>

#include "object/model/TypeCode.h"

namespace Gateway::Port {

VirtualPortSetup::VirtualPortSetup(PortSetup* wrapped)
    : m_wrapped(wrapped)
{
}

VirtualPortSetup::VirtualPortSetup(const SetupNode& node)
{
    SetSetup(node);
}

VirtualPortSetup::~VirtualPortSetup() = default;

int32_t VirtualPortSetup::GetType() const { return Gateway::Object::TypeCode::VirtualPortSetup; }

void VirtualPortSetup::ToXml(SetupNode& node)
{
    // The wrapped setup writes its own "class", so the element does not show that the port was
    // virtual.
    if (m_wrapped)
        m_wrapped->ToXml(node);
    else
        node.SetAttribute("class", std::string("VirtualPort"));
}

void VirtualPortSetup::Print(std::ostream& out) const
{
    if (m_wrapped)
        m_wrapped->ToStream(out);
}

} // namespace Gateway::Port
