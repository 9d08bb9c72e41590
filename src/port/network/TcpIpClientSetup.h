#pragma once
// The setup of a TCP port that connects out to a remote address and port.
#include <cstdint>
#include <memory>

#include "port/network/InterfaceSetup.h"
#include "port/network/IpAddress.h"
#include "port/network/TlsSetup.h"
#include "port/setup/PortSetup.h"

namespace Gateway::Port::Network {

class Interfaces;

class TcpIpClientSetup : public Gateway::Port::PortSetup {
public:
    // interface: not owned.
    TcpIpClientSetup(InterfaceSetup* interface, const IpAddress& ipAddress, uint16_t portNumber);
    ~TcpIpClientSetup() override;

    // The setup of a "Port" element of class "TcpIpClient": the children
    // "Interface", "IpAddress" (a dotted address) and "PortNumber" (1 to
    // 65535), all required; failures as for TcpIpServerSetup::FromXml.
    static std::unique_ptr<TcpIpClientSetup> FromXml(const SetupNode& node, Interfaces& interfaces);

    int32_t GetType() const override;
    // "class" = "TcpIpClient", then the children "Interface", "IpAddress"
    // and "PortNumber", appended in this order, and the "Tls" child when the
    // port has TLS.
    void ToXml(SetupNode& node) override;
    // "<IP address>:<port number>"
    void Print(std::ostream& out) const override;

    // The TLS the port's connections carry their bytes in (the "Tls" child
    // of the port element); null: plain TCP.
    const TlsSetup* GetTls() const { return m_tls.get(); }
    void SetTls(std::shared_ptr<const TlsSetup> tls) { m_tls = std::move(tls); }

    InterfaceSetup* GetInterface() { return m_interface; }
    const InterfaceSetup* GetInterface() const { return m_interface; }
    const IpAddress& GetIpAddress() const { return m_ipAddress; }
    uint16_t GetPortNumber() const { return m_portNumber; }

private:
    std::shared_ptr<const TlsSetup> m_tls;
    InterfaceSetup* m_interface;
    IpAddress m_ipAddress;
    uint16_t m_portNumber;
};

} // namespace Gateway::Port::Network
