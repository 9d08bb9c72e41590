#include "port/network/Interfaces.h"

#include <stdexcept>

namespace Gateway::Port::Network {

Interfaces::Interfaces(const SetupNode& node)
    : m_node(node)
{
}

Interfaces::~Interfaces() = default;

void Interfaces::SetSetup(const SetupNode& node) { m_node = node; }

Interface& Interfaces::Find(const std::string& name)
{
    for (const auto& interface : m_interfaces) {
        if (interface->GetSetup()->GetName() == name)
            return *interface;
    }
    throw std::runtime_error("interface not found");
}

Interface& Interfaces::Get(const std::string& name)
{
    try {
        return Find(name);
    } catch (const std::runtime_error&) {
    }
    int pos = 0;
    for (;;) {
        SetupNode child;
        try {
            child = m_node.GetChild("Interface", &pos);
        } catch (const EmptyNodeException&) {
            break;
        }
        if (name != child.GetAttribute("name"))
            continue;
        const IpAddress address = IpAddress::ParseSetupText(
            child.GetChild("IpAddress").GetText<std::string>(), "Interface " + name + " IpAddress");
        const IpAddress netmask = IpAddress::ParseSetupText(
            child.GetChild("Netmask").GetText<std::string>(), "Interface " + name + " Netmask");
        auto setup = std::make_unique<InterfaceSetup>(name, address, 0, IpAddress(0, 0, 0, 0));
        setup->SetNetmask(netmask);
        m_interfaces.push_back(std::make_unique<libcpp::Net::Interface>(setup.release()));
        return *m_interfaces.back();
    }
    throw std::runtime_error("Failed to find interface");
}

} // namespace Gateway::Port::Network
