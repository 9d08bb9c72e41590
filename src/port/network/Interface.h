#pragma once
// A network interface that the gateway brings up and down with the system's
// ifconfig and route commands (through libcpp::SysCall).
#include <iosfwd>
#include <memory>
#include <string>

#include "object/model/Object.h"
#include "object/model/Streamable.h"
#include "port/network/InterfaceSetup.h"

namespace Gateway::Port::Network {

class Interface : public Gateway::Object::Object, public Gateway::Object::Streamable {
public:
    ~Interface() override;
    virtual void Up() = 0;
    virtual void Down() = 0;
    // True from an Up that ran its commands until the next Down: the
    // interfaces the gateway itself brought up, the only ones it takes down
    // again when it stops.
    virtual bool IsBroughtUp() const = 0;
    virtual InterfaceSetup* GetSetup() = 0;
    virtual const InterfaceSetup* GetSetup() const = 0;
    // Writes the interface setup's name.
    void Print(std::ostream& out) const override;

    // True for names of the form [A-Za-z0-9][A-Za-z0-9:._-]* (eth0, eth0:1,
    // br-lan, vlan.10): the only names put into a shell command.
    static bool IsValidName(const std::string& name);
};

} // namespace Gateway::Port::Network

namespace libcpp::Net {

// The interface over one interface setup, which it owns.
class Interface : public Gateway::Port::Network::Interface {
public:
    explicit Interface(Gateway::Port::Network::InterfaceSetup* setup);
    ~Interface() override;

    // Down, then "ifconfig <name> <address> netmask <netmask>", then, unless
    // the gateway is 0.0.0.0, "route add default gw <gateway>". Addresses are
    // written in the dotted form of their octets. The commands' results are
    // ignored. A name that IsValidName refuses is logged as an error and no
    // command runs.
    void Up() override;
    // "ifconfig <name> down"; the same refusal of an invalid name.
    void Down() override;
    bool IsBroughtUp() const override { return m_broughtUp; }
    Gateway::Port::Network::InterfaceSetup* GetSetup() override;
    const Gateway::Port::Network::InterfaceSetup* GetSetup() const override;

private:
    bool CheckName() const;

    std::unique_ptr<Gateway::Port::Network::InterfaceSetup> m_setup;
    bool m_broughtUp = false;
};

} // namespace libcpp::Net
