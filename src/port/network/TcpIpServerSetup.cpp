/*
 * Converts the setup of a listening TCP port between XML and an object, and works out the local
 * address to listen on. FromXml passes the required values to the constructor and adds the
 * optional ones through setters; ToXml writes those only when they are set. BindAddress combines
 * the port's own address and its interface with a gateway-wide option, while two static helpers
 * classify address texts.
 */
#include "port/network/TcpIpServerSetup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <ostream>

#include "object/model/TypeCode.h"
#include "port/network/TcpIpSetupXml.h"

namespace Gateway::Port::Network {

TcpIpServerSetup::TcpIpServerSetup(InterfaceSetup* interface, uint16_t portNumber,
                                   uint32_t forceClose, const IpAddress& clientIpMask)
    : m_interface(interface)
    , m_portNumber(portNumber)
    , m_clientIpMask(clientIpMask)
    , m_forceClose(forceClose)
{
}

TcpIpServerSetup::~TcpIpServerSetup() = default;

std::unique_ptr<TcpIpServerSetup> TcpIpServerSetup::FromXml(const SetupNode& node,
                                                            Interfaces& interfaces)
{
    InterfaceSetup* interface = ReadInterface(node, interfaces);
    const uint16_t portNumber = ReadPortNumber(node);
    const IpAddress mask = ReadAddress(node, "ClientIpMask");
    // The force-close flag is not part of the XML form.
    auto setup = std::make_unique<TcpIpServerSetup>(interface, portNumber, 1, mask);
    setup->SetListenAddress(ReadListenAddress(node));
    setup->SetTls(TlsSetup::FromXml(node));
    // 0 stands for no group, and ToXml then leaves the child out.
    setup->SetRedundancyGroup(ReadRedundancyGroup(node));
    setup->SetSetup(node);
    return setup;
}

int32_t TcpIpServerSetup::GetType() const { return Gateway::Object::TypeCode::TcpIpServerSetup; }

void TcpIpServerSetup::ToXml(SetupNode& node)
{
    node.SetAttribute("class", std::string("TcpIpServer"));
    node.AddChild("Interface").SetText(m_interface ? m_interface->GetName() : std::string());
    node.AddChild("PortNumber").SetText(static_cast<unsigned>(m_portNumber));
    node.AddChild("ClientIpMask").SetText(m_clientIpMask.ToString());
    if (!m_listenAddress.empty())
        node.AddChild("ListenAddress").SetText(m_listenAddress);
    if (m_tls)
        m_tls->ToXml(node);
    if (m_redundancyGroup != 0)
        node.AddChild("RedundancyGroup").SetText(static_cast<unsigned>(m_redundancyGroup));
}

const IpAddress& TcpIpServerSetup::GetClientIpMask() const { return m_clientIpMask; }

std::string TcpIpServerSetup::BindAddress(const std::string& optionAddress) const
{
    if (!optionAddress.empty())
        return optionAddress;
    if (!m_listenAddress.empty())
        return m_listenAddress;
    // An interface's 0.0.0.0 is no address of it: the wildcard is only
    // taken where a listen address says so.
    if (m_interface != nullptr && !m_interface->GetIpAddress().IsNull())
        return m_interface->GetIpAddress().ToDottedString();
    return "127.0.0.1";
}

bool TcpIpServerSetup::IsListenAddress(const std::string& text)
{
    in6_addr v6{};
    // inet_pton returns 1 only for a well-formed numeric address, so host names and the empty text
    // give false.
    return IpAddress::IsDottedQuad(text) || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

bool TcpIpServerSetup::IsWildcard(const std::string& address)
{
    if (IpAddress::IsDottedQuad(address))
        return IpAddress(address).IsNull();
    in6_addr v6{};
    // Compares the parsed bytes, so "::" and "0:0:0:0:0:0:0:0" both count; text that does not
    // parse is no wildcard.
    return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&v6);
}

uint16_t TcpIpServerSetup::GetPortNumber() const { return m_portNumber; }

uint32_t TcpIpServerSetup::GetForceClose() const { return m_forceClose; }

void TcpIpServerSetup::Print(std::ostream& out) const
{
    // Shows the client mask, not the address the port listens on.
    out << m_clientIpMask.ToString() << ':' << m_portNumber;
}

} // namespace Gateway::Port::Network
