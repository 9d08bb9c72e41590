/*
 * Finds interfaces by name and builds a missing one from the XML setup. Get looks in m_interfaces
 * before it reads m_node, so an interface already built is returned unchanged even after SetSetup;
 * Find never builds. The list holds pointers, so a returned reference survives growth of the
 * vector and ends with the Interfaces object.
 */
#include "port/network/Interfaces.h"

#include <stdexcept>

namespace Gateway::Port::Network {

namespace {

// The interface of that name among those made so far; null when none is.
Interface* Made(const std::vector<std::unique_ptr<Interface>>& interfaces, const std::string& name)
{
    for (const auto& interface : interfaces) {
        // Get gives every entry a setup, so GetSetup is not null here. The setup's current name is
        // compared, so renaming it changes what finds it.
        if (interface->GetSetup()->GetName() == name)
            return interface.get();
    }
    return nullptr;
}

} // namespace

Interfaces::Interfaces(const SetupNode& node)
    : m_node(node)
{
}

Interfaces::~Interfaces() = default;

void Interfaces::SetSetup(const SetupNode& node) { m_node = node; }

Interface& Interfaces::Find(const std::string& name)
{
    if (Interface* made = Made(m_interfaces, name))
        return *made;
    throw std::runtime_error("interface not found");
}

Interface& Interfaces::Get(const std::string& name)
{
    if (Interface* made = Made(m_interfaces, name))
        return *made;
    // pos carries the search position from one FindChild call to the next.
    int pos = 0;
    for (;;) {
        const SetupNode child = m_node.FindChild("Interface", &pos);
        if (child.isEmpty())
            break;
        if (name != child.GetAttribute("name"))
            continue;
        // Both addresses are parsed before the push_back, so a throw leaves the list as it was.
        const IpAddress address = IpAddress::ParseSetupText(
            child.GetChild("IpAddress").GetText<std::string>(), "Interface " + name + " IpAddress");
        const IpAddress netmask = IpAddress::ParseSetupText(
            child.GetChild("Netmask").GetText<std::string>(), "Interface " + name + " Netmask");
        // The prefix length 0 only fills the argument; the next line sets the netmask read from
        // the setup.
        auto setup = std::make_unique<InterfaceSetup>(name, address, 0, IpAddress(0, 0, 0, 0));
        setup->SetNetmask(netmask);
        m_interfaces.push_back(std::make_unique<libcpp::Net::Interface>(setup.release()));
        return *m_interfaces.back();
    }
    throw std::runtime_error("Failed to find interface");
}

} // namespace Gateway::Port::Network
