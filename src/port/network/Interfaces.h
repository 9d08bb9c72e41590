#pragma once
// The port manager's list of network interfaces, built on demand from the
// "Interfaces" element of the XML setup when a TCP port setup names an
// interface. These interfaces are never brought up or down; they carry the
// interface setup that the TCP setups point to.
#include <memory>
#include <string>
#include <vector>

#include "object/setup/SetupNode.h"
#include "port/network/Interface.h"

namespace Gateway::Port::Network {

class Interfaces {
public:
    explicit Interfaces(const SetupNode& node);
    ~Interfaces();
    Interfaces(const Interfaces&) = delete;
    Interfaces& operator=(const Interfaces&) = delete;

    // Replaces the "Interfaces" element; interfaces already built stay.
    void SetSetup(const SetupNode& node);

    // The built interface of that name; throws std::runtime_error
    // "interface not found".
    Interface& Find(const std::string& name);
    // Find, or else builds the interface from the first "Interface" child
    // whose attribute "name" equals name exactly: its "IpAddress" and
    // "Netmask" (first words, dotted addresses) and the gateway 0.0.0.0.
    // No such child: std::runtime_error "Failed to find interface"; a missing
    // "name", "IpAddress" or "Netmask": the setup tree's exception; a
    // malformed address: PortSetupError. Nothing is built on failure.
    Interface& Get(const std::string& name);

private:
    SetupNode m_node;
    std::vector<std::unique_ptr<Interface>> m_interfaces;
};

} // namespace Gateway::Port::Network
