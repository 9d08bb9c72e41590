#pragma once
// The setup of a TCP port that waits for one client on a local port number.
#include <cstdint>
#include <memory>
#include <string>

#include "port/network/InterfaceSetup.h"
#include "port/network/IpAddress.h"
#include "port/network/TlsSetup.h"
#include "port/setup/PortSetup.h"

namespace Gateway::Port::Network {

class Interfaces;

class TcpIpServerSetup : public Gateway::Port::PortSetup {
public:
    // interface: not owned. forceClose 1: a new client closes a connection
    // that is still open and takes its place; 0: it is refused meanwhile.
    TcpIpServerSetup(InterfaceSetup* interface, uint16_t portNumber, uint32_t forceClose,
                     const IpAddress& clientIpMask);
    ~TcpIpServerSetup() override;

    // The setup of a "Port" element of class "TcpIpServer": the children
    // "Interface" (a name looked up with interfaces.Get), "PortNumber"
    // (1 to 65535) and "ClientIpMask" (a dotted address), all required, and
    // the optional "ListenAddress" (an IPv4 or IPv6 address, see
    // IsListenAddress); force close is 1. A missing child throws the setup tree's exception; an
    // empty interface name, a port number out of range or a malformed mask is
    // logged and thrown as PortSetupError. The node is kept as the setup's.
    static std::unique_ptr<TcpIpServerSetup> FromXml(const SetupNode& node, Interfaces& interfaces);

    int32_t GetType() const override;
    // "class" = "TcpIpServer", then the children "Interface", "PortNumber"
    // and "ClientIpMask", appended in this order, "ListenAddress" when the
    // port has one of its own, the "Tls" child when the
    // port has TLS and "RedundancyGroup" when the port belongs to one.
    void ToXml(SetupNode& node) override;
    // Which clients are admitted: 0.0.0.0 every client, otherwise trailing
    // zero octets are wildcards.
    virtual const IpAddress& GetClientIpMask() const;
    virtual uint16_t GetPortNumber() const;
    virtual uint32_t GetForceClose() const;
    // The server ports of one listener that share a redundancy group (not 0)
    // take one client each: a client goes to the group's first free port, and
    // is refused while every port of the group holds a connection; no
    // connection of the group is ever closed for another. 0: no group.
    uint32_t GetRedundancyGroup() const { return m_redundancyGroup; }
    void SetRedundancyGroup(uint32_t group) { m_redundancyGroup = group; }
    // "<client IP mask>:<port number>", e.g. "10.1.2.0:2404".
    void Print(std::ostream& out) const override;

    // The TLS the port's connections carry their bytes in (the "Tls" child
    // of the port element); null: plain TCP.
    const TlsSetup* GetTls() const { return m_tls.get(); }
    void SetTls(std::shared_ptr<const TlsSetup> tls) { m_tls = std::move(tls); }

    // The local address the port's own setup names for listening ("" none):
    // "0.0.0.0" or "::" is the wildcard, which only this names.
    const std::string& GetListenAddress() const { return m_listenAddress; }
    void SetListenAddress(const std::string& address) { m_listenAddress = address; }
    // Where the port listens: the gateway-wide address when the options
    // give one (optionAddress, every server port then listens there), else
    // the port's own listen address, else the address of the interface it
    // names; a port with none of them (an interface without an address)
    // listens on the loopback address 127.0.0.1, never on every address.
    std::string BindAddress(const std::string& optionAddress) const;
    // True for a numeric IPv4 (dotted quad) or IPv6 address.
    static bool IsListenAddress(const std::string& text);
    // True for the addresses that listen on every local address.
    static bool IsWildcard(const std::string& address);

    InterfaceSetup* GetInterface() { return m_interface; }
    const InterfaceSetup* GetInterface() const { return m_interface; }

private:
    std::shared_ptr<const TlsSetup> m_tls;
    InterfaceSetup* m_interface;
    std::string m_listenAddress;
    uint16_t m_portNumber;
    IpAddress m_clientIpMask;
    uint32_t m_forceClose;
    uint32_t m_redundancyGroup = 0;
};

} // namespace Gateway::Port::Network
