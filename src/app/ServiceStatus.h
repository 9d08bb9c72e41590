#pragma once
// The status line the service manager shows for the gateway (systemctl
// status): how many channels it runs and how many of its control centres
// are connected.
#include <cstddef>
#include <string>

class CGateway;

namespace Gateway::App {

struct ServiceCounts {
    // Channels the setup made for the plant (the board's own system channel
    // and service line not counted).
    std::size_t channels = 0;
    // Channels that serve a control centre as an IEC 60870-5 controlled
    // station (101 or 104 slave).
    std::size_t centres = 0;
    // Of those, the ones whose line or connection is open now.
    std::size_t centresConnected = 0;
};

// Counts the core's channels. Reads the channel lists and their ports: on
// the tick thread only.
ServiceCounts CountServiceState(CGateway& core);

// "3 channels, 1 of 2 control centres connected".
std::string ServiceStatusText(const ServiceCounts& counts);

} // namespace Gateway::App
