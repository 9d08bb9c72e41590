#pragma once
// Which local sockets listen: read from the kernel's table, so a test can
// wait for a peer it started to listen without connecting to it (a peer
// that accepts one client only would take the probe for its client).
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Wait.h"

namespace kavex::test {

// The local addresses (hexadecimal, as the kernel lists them) of the IPv4
// TCP sockets that listen on the port.
inline std::vector<std::string> ListeningAddresses(uint16_t port)
{
    std::ifstream table("/proc/net/tcp");
    std::vector<std::string> addresses;
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto colon = local.find(':');
        if (state == "0A" && colon != std::string::npos &&
            std::stoul(local.substr(colon + 1), nullptr, 16) == port)
            addresses.push_back(local.substr(0, colon));
    }
    return addresses;
}

// Waits until something listens on the IPv4 port.
inline bool WaitListening(uint16_t port, int timeoutMs = 30000)
{
    return WaitUntil([&] { return !ListeningAddresses(port).empty(); }, timeoutMs);
}

} // namespace kavex::test
