/*
 * Holds one interface's name and addresses and writes them out as an XML element. A prefix length,
 * given to the constructor or to SetNetmask, is converted at once by PrefixToNetmask and not kept,
 * so the netmask exists only as an address. The setters store what they are given without checking
 * it; libcpp::Net::Interface checks the name before it goes into a command.
 */
#include "port/network/InterfaceSetup.h"

#include <ostream>

#include "object/setup/SetupNode.h"

namespace Gateway::Port::Network {

IpAddress PrefixToNetmask(uint32_t prefixLength)
{
    // A shift by 32 or more is undefined, so 0 and the lengths above 32 are
    // answered without shifting.
    uint32_t mask = 0;
    // For 20 the shift is 12, which leaves 0xFFFFF000, or 255.255.240.0.
    if (prefixLength >= 1 && prefixLength <= 32)
        mask = 0xFFFFFFFFu << (32 - prefixLength);
    // Each cast keeps the low 8 bits, so the shifts hand over the bytes from the most significant
    // down.
    return IpAddress(static_cast<uint8_t>(mask >> 24), static_cast<uint8_t>(mask >> 16),
                     static_cast<uint8_t>(mask >> 8), static_cast<uint8_t>(mask));
}

InterfaceSetup::InterfaceSetup(const std::string& name, const IpAddress& address,
                               uint32_t prefixLength, const IpAddress& gateway)
    : m_name(name)
    , m_address(address)
    , m_netmask(PrefixToNetmask(prefixLength))
    , m_gateway(gateway)
{
}

InterfaceSetup::~InterfaceSetup() = default;

void InterfaceSetup::Print(std::ostream& out) const
{
    out << m_name;
}

const std::string& InterfaceSetup::GetName() const { return m_name; }
void InterfaceSetup::SetName(const std::string& name) { m_name = name; }
const IpAddress& InterfaceSetup::GetIpAddress() const { return m_address; }
void InterfaceSetup::SetIpAddress(const IpAddress& address) { m_address = address; }
const IpAddress& InterfaceSetup::GetNetmask() const { return m_netmask; }
void InterfaceSetup::SetNetmask(const IpAddress& netmask) { m_netmask = netmask; }
void InterfaceSetup::SetNetmask(uint32_t prefixLength) { m_netmask = PrefixToNetmask(prefixLength); }
const IpAddress& InterfaceSetup::GetGateway() const { return m_gateway; }
void InterfaceSetup::SetGateway(const IpAddress& gateway) { m_gateway = gateway; }

SetupNode InterfaceSetup::ToXml() const
{
    SetupNode node(std::string("Interface"));
    node.SetAttribute("name", m_name);
    node.AddChild("IpAddress").SetText(m_address.ToString());
    node.AddChild("Netmask").SetText(m_netmask.ToString());
    node.AddChild("Gateway").SetText(m_gateway.ToString());
    return node;
}

} // namespace Gateway::Port::Network
