#pragma once
// Addresses the packet filter never blocks, whatever a client of them did
// (failed logins): a loopback address (127.0.0.0/8, ::1, and 127.x.x.x mapped
// into IPv6), one of the box's own addresses, and an address the plant names
// (a centre a server port admits by its client mask, the pair's partner and
// witness). Blocking one of these would cut the station's own services, its
// centres or its partner off, not an intruder.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Gateway::System {

// Reads the box's own addresses (textual IPv4 or IPv6). The real one asks
// the kernel (getifaddrs) at each call; tests install a list of their own.
using OwnAddressReader = std::function<std::vector<std::string>()>;
// Replaces the reader; an empty one restores the real one. Answers the one
// installed before.
OwnAddressReader SetOwnAddressReader(OwnAddressReader reader);

// Names an address of the plant for an owner (a port, the pair service):
// a dotted IPv4 address, or a client mask whose trailing zero octets admit
// any value ("192.168.1.0" names 192.168.1.0/24), or an IPv6 address. A mask
// that admits every client ("0.0.0.0", "::", empty) names nothing. what says
// what it is to the plant ("a centre of port 2404").
void NamePlantAddress(const void* owner, const std::string& address, const std::string& what);
// Forgets every address an owner named.
void ForgetPlantAddresses(const void* owner);

// Why address must never be blocked ("a loopback address", "one of this
// box's own addresses", or the plant's what), or nothing where it may be.
// Addresses named by ignoredOwner do not count (the web server's own client
// mask names who may log in, not a centre).
std::optional<std::string> KeptAddressReason(const std::string& address, const void* ignoredOwner = nullptr);

// Drops what address sends, by a rule inserted at the top (position 1) of
// the packet filter's INPUT chain (iptables, through the program runner),
// where the "network" grant is given: it is met before every rule the chain
// held already. The caller has made sure the address is not kept. Answers
// iptables' status, or nothing when the grant is missing (RequireGrant's
// warning is given).
std::optional<int> BlockInPacketFilter(const std::string& address);

} // namespace Gateway::System
