#include "port/network/TcpIpSetupXml.h"

#include <stdexcept>
#include <string>

#include "port/network/Interfaces.h"
#include "port/network/IpAddress.h"
#include "port/network/TcpIpServerSetup.h"
#include "port/setup/PortSetupError.h"

namespace Gateway::Port::Network {

InterfaceSetup* ReadInterface(const SetupNode& node, Interfaces& interfaces)
{
    const char* text = node.GetChild("Interface").GetText();
    if (text == nullptr || *text == '\0')
        RaiseSetupError("Missing interface name in Interface");
    return interfaces.Get(text).GetSetup();
}

uint16_t ReadPortNumber(const SetupNode& node)
{
    const SetupNode child = node.GetChild("PortNumber");
    const unsigned int number = child.GetText<unsigned int>();
    if (number == 0 || number > 65535)
        RaiseSetupError(std::string("Invalid TCP port number in PortNumber: ") + child.GetText());
    return static_cast<uint16_t>(number);
}

IpAddress ReadAddress(const SetupNode& node, const char* name)
{
    return IpAddress::ParseSetupText(node.GetChild(name).GetText<std::string>(), name);
}

std::string ReadListenAddress(const SetupNode& node)
{
    const SetupNode child = node.FindChild("ListenAddress");
    if (child.isEmpty())
        return {};
    const char* text = child.GetText();
    const std::string address = text ? text : "";
    // A typo must not turn into another address, least of all every one.
    if (!TcpIpServerSetup::IsListenAddress(address))
        RaiseSetupError("Invalid listen address in ListenAddress: \"" + address + "\"");
    return address;
}

uint32_t ReadRedundancyGroup(const SetupNode& node)
{
    const SetupNode child = node.FindChild("RedundancyGroup");
    if (child.isEmpty())
        return 0;
    const char* text = child.GetText();
    unsigned long number = 0;
    std::size_t used = 0;
    try {
        number = std::stoul(text ? text : "", &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || (text && text[used] != '\0') || number == 0 || number > 65535)
        RaiseSetupError(std::string("Invalid redundancy group in RedundancyGroup: ") + (text ? text : ""));
    return static_cast<uint32_t>(number);
}

} // namespace Gateway::Port::Network
