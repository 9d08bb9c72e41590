#pragma once
// The settings of one network interface: name (eth0, eth0:1 ...), address,
// netmask and gateway. Made by the binary setup reader and the interface
// list; TCP setups and interfaces keep plain pointers to it.
#include <cstdint>
#include <iosfwd>
#include <string>

#include "object/model/Streamable.h"
#include "port/network/IpAddress.h"

class SetupNode;

namespace Gateway::Port::Network {

// The netmask of a prefix length: 24 gives 255.255.255.0, 0 gives 0.0.0.0,
// 32 gives 255.255.255.255; every length above 32 gives 0.0.0.0.
IpAddress PrefixToNetmask(uint32_t prefixLength);

class InterfaceSetup : public Gateway::Object::Streamable {
public:
    // Netmask PrefixToNetmask(prefixLength).
    InterfaceSetup(const std::string& name, const IpAddress& address, uint32_t prefixLength,
                   const IpAddress& gateway);
    ~InterfaceSetup() override;

    // Writes the name.
    void Print(std::ostream& out) const override;

    virtual const std::string& GetName() const;
    virtual void SetName(const std::string& name);
    virtual const IpAddress& GetIpAddress() const;
    virtual void SetIpAddress(const IpAddress& address);
    virtual const IpAddress& GetNetmask() const;
    virtual void SetNetmask(const IpAddress& netmask);
    virtual void SetNetmask(uint32_t prefixLength);
    virtual const IpAddress& GetGateway() const;
    virtual void SetGateway(const IpAddress& gateway);

    // A new element "Interface" with the attribute "name" and the children
    // "IpAddress", "Netmask" and "Gateway" (each the address's text), the form
    // the interface list reads back.
    SetupNode ToXml() const;

private:
    std::string m_name;
    IpAddress m_address;
    IpAddress m_netmask;
    IpAddress m_gateway;
};

} // namespace Gateway::Port::Network
