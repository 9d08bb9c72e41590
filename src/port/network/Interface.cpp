/*
 * Turns one interface setup into ifconfig and route command lines and runs them through
 * libcpp::SysCall. Up and Down both pass CheckName first, so m_setup is non-null and its name well
 * formed before a command text is built. Up itself goes through Down, and m_broughtUp records
 * which of the two last ran its commands.
 */
#include "port/network/Interface.h"

#include <ostream>

#include <boost/format.hpp>
#include <log4cxx/logger.h>

#include "system/SysCall.h"

namespace Gateway::Port::Network {
namespace {

// A digit may start a name, but '-' may not: ifconfig would take such a word for an option.
bool IsNameStart(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool IsNameChar(char c)
{
    // Blanks, quotes, ';', '$' and the like all fail here, so an accepted name stays one word in
    // the shell.
    return IsNameStart(c) || c == ':' || c == '.' || c == '_' || c == '-';
}

} // namespace

Interface::~Interface() = default;

void Interface::Print(std::ostream& out) const
{
    if (const InterfaceSetup* setup = GetSetup())
        out << setup->GetName();
}

bool Interface::IsValidName(const std::string& name)
{
    // The empty test has to come first, as front() on an empty string is undefined.
    if (name.empty() || !IsNameStart(name.front()))
        return false;
    for (char c : name) {
        if (!IsNameChar(c))
            return false;
    }
    return true;
}

} // namespace Gateway::Port::Network

namespace libcpp::Net {

using Gateway::Port::Network::InterfaceSetup;

// Takes ownership: setup must come from new and must not be deleted by the caller.
Interface::Interface(InterfaceSetup* setup)
    : m_setup(setup)
{
}

Interface::~Interface() = default;

// The name goes into shell commands unquoted (the command texts are fixed),
// so only names of the safe form are used; the addresses are formatted from
// their octets, never from the text they were read from.
bool Interface::CheckName() const
{
    // A null setup is refused like a bad name, and logged with an empty one.
    if (m_setup && Gateway::Port::Network::Interface::IsValidName(m_setup->GetName()))
        return true;
    static log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Gateway.Port.Network");
    LOG4CXX_ERROR(logger, "Refused to configure interface \""
                              << (m_setup ? m_setup->GetName() : std::string())
                              << "\": invalid interface name");
    return false;
}

void Interface::Up()
{
    if (!CheckName())
        return;
    // Down also clears m_broughtUp, so the flag stays false while the commands below run.
    Down();
    libcpp::SysCall(boost::str(boost::format("ifconfig %1% %2% netmask %3%") % m_setup->GetName()
                               % m_setup->GetIpAddress().ToDottedString()
                               % m_setup->GetNetmask().ToDottedString()));
    // The route comes after the address, since the kernel takes a gateway only when a configured
    // network reaches it.
    if (!m_setup->GetGateway().IsNull())
        libcpp::SysCall(boost::str(boost::format("route add default gw %1%")
                                   % m_setup->GetGateway().ToDottedString()));
    m_broughtUp = true;
}

void Interface::Down()
{
    if (!CheckName())
        return;
    libcpp::SysCall(boost::str(boost::format("ifconfig %1% down") % m_setup->GetName()));
    m_broughtUp = false;
}

InterfaceSetup* Interface::GetSetup() { return m_setup.get(); }

const InterfaceSetup* Interface::GetSetup() const { return m_setup.get(); }

} // namespace libcpp::Net
