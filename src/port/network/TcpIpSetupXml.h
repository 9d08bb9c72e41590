#pragma once
// Readers of the values that the TCP port setups share in their XML form.
#include <cstdint>
#include <string>

#include "object/setup/SetupNode.h"

namespace Gateway::Port::Network {

class InterfaceSetup;
class IpAddress;
class Interfaces;

// The interface named by the text of the child "Interface" (looked up, and
// built when needed, by interfaces.Get). An element without text is refused.
InterfaceSetup* ReadInterface(const SetupNode& node, Interfaces& interfaces);
// The child "PortNumber" as an unsigned decimal; 0 and values above 65535
// are refused rather than cut to 16 bits.
uint16_t ReadPortNumber(const SetupNode& node);
// The first word of the child `name`, which must be a dotted address
// (IpAddress::ParseSetupText).
IpAddress ReadAddress(const SetupNode& node, const char* name);
// The optional child "ListenAddress": its text, "" when the element has
// none; a text that is no numeric IPv4 or IPv6 address is refused.
std::string ReadListenAddress(const SetupNode& node);
// The optional child "RedundancyGroup" as an unsigned decimal, 0 when the
// element has none; 0 and values above 65535 in the text are refused.
uint32_t ReadRedundancyGroup(const SetupNode& node);

} // namespace Gateway::Port::Network
