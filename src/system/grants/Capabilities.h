#pragma once
// The process keeps only the capabilities its grants need: clock →
// CAP_SYS_TIME, network → CAP_NET_ADMIN, reboot → CAP_SYS_BOOT, and
// CAP_NET_BIND_SERVICE for the ports below 1024 a setup may name (a server
// binds its port again after a failure, and the capability changes nothing
// on the machine). In log-only mode no action is done for real, so none of
// the three is kept. Every other capability leaves the effective, permitted,
// inheritable and ambient sets; the kept ones stay inheritable and ambient,
// so the programs the gateway runs for a granted action (ifconfig, route,
// hwclock) have them too. The bounding set is narrowed the same way when the
// process may (CAP_SETPCAP, which goes last). A process that holds none of
// them keeps working: the drop is then a no-op.
//
// Capabilities belong to each thread: main drops them before it starts any.
#include <string>
#include <vector>

#include "system/grants/MachineGrants.h"

namespace Gateway::System {

struct CapabilityDrop {
    std::vector<std::string> kept;  // names of the capabilities kept ("cap_sys_time")
    bool boundingNarrowed = false;  // the bounding set was narrowed to the kept ones
    std::string error;              // empty, or what failed
};

// The capabilities the grants need (by number), in log-only mode none of
// the three machine-action ones.
std::vector<int> NeededCapabilities(const MachineGrants& grants, bool logOnly);

// Drops every capability but the needed ones that the process holds.
CapabilityDrop DropCapabilities(const MachineGrants& grants, bool logOnly);

} // namespace Gateway::System
