/*
 * Converts the setup of an outgoing TCP connection between its XML element and an object. FromXml
 * reads the required values first, builds the setup from them and then attaches the TLS part and
 * the node itself; ToXml appends the same values to a node. TcpIpPort tests for this type to
 * decide that it makes its own connection.
 */
#include "port/network/TcpIpClientSetup.h"

#include <ostream>

#include "object/model/TypeCode.h"
#include "port/network/TcpIpSetupXml.h"

namespace Gateway::Port::Network {

TcpIpClientSetup::TcpIpClientSetup(InterfaceSetup* interface, const IpAddress& ipAddress,
                                   uint16_t portNumber)
    : m_interface(interface)
    , m_ipAddress(ipAddress)
    , m_portNumber(portNumber)
{
}

TcpIpClientSetup::~TcpIpClientSetup() = default;

std::unique_ptr<TcpIpClientSetup> TcpIpClientSetup::FromXml(const SetupNode& node,
                                                            Interfaces& interfaces)
{
    InterfaceSetup* interface = ReadInterface(node, interfaces);
    const IpAddress address = ReadAddress(node, "IpAddress");
    const uint16_t portNumber = ReadPortNumber(node);
    auto setup = std::make_unique<TcpIpClientSetup>(interface, address, portNumber);
    setup->SetTls(TlsSetup::FromXml(node));
    // Keeps the element with the setup, so children without a field here can still be looked up
    // later.
    setup->SetSetup(node);
    return setup;
}

int32_t TcpIpClientSetup::GetType() const { return Gateway::Object::TypeCode::TcpIpClientSetup; }

void TcpIpClientSetup::ToXml(SetupNode& node)
{
    node.SetAttribute("class", std::string("TcpIpClient"));
    // A setup without an interface writes an empty name, which FromXml refuses.
    node.AddChild("Interface").SetText(m_interface ? m_interface->GetName() : std::string());
    node.AddChild("IpAddress").SetText(m_ipAddress.ToString());
    node.AddChild("PortNumber").SetText(static_cast<unsigned>(m_portNumber));
    if (m_tls)
        m_tls->ToXml(node);
}

void TcpIpClientSetup::Print(std::ostream& out) const
{
    out << m_ipAddress.ToString() << ':' << m_portNumber;
}

} // namespace Gateway::Port::Network
