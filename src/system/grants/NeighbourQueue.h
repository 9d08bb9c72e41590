#pragma once
// What the kernel queues below a connection for a peer whose next hop's
// link-layer address it is resolving. Where the box's own interface lost
// its carrier, the kernel forgets the hardware addresses of that link; every
// packet then sent toward a peer behind it (the peer itself, or the router
// toward it) waits in the next hop's neighbour entry, unresolved, while the
// kernel asks for the address again (three tries a second apart by
// default). Closing or resetting the connection takes nothing back from
// that queue: when the link comes back within the tries, the queue goes
// out. Deleting the unresolved entry drops the queue with it; that changes
// the machine's network state (the kernel resolves the address again at the
// next packet) and needs CAP_NET_ADMIN, so only a side whose plant grants
// "network" asks for it.
//
// The kernel is asked through a route netlink socket of the calling
// thread's network namespace (no program, no shell): the route toward the
// peer (its gateway, or the peer itself on a link of its own; its outgoing
// interface), then that next hop's neighbour entry, deleted only while it
// is unresolved (resolved entries hold no queue and are left alone). A
// process-wide handler does it: tests install one of their own.
#include <functional>
#include <string>

namespace Gateway::System {

struct NeighbourQueue {
    // The route and the next hop's entry were read (error empty); false
    // where the peer is not an address or the kernel could not be asked.
    bool looked = false;
    // The next hop (the route's gateway, or the peer) and its interface,
    // where the route leaves on a link that resolves addresses.
    std::string nextHop;
    std::string device;
    // The next hop's entry was unresolved when read: packets toward the
    // peer may be queued below the connection.
    bool unresolved = false;
    // The next hop's address is known (or there is none to resolve: a
    // local peer): what is sent toward the peer now leaves at once. Neither
    // this nor unresolved where the entry is missing or failed: the next
    // packet toward the peer starts its resolution anew.
    bool resolved = false;
    // Unresolved entries deleted (their queues dropped).
    int dropped = 0;
    // Empty, or what failed ("deleting the neighbour entry: Operation not
    // permitted").
    std::string error;
};

// Reads the next hop toward peer (a textual IPv4 or IPv6 address) and its
// neighbour entry; where drop is set and the entry is unresolved, deletes
// it.
using NeighbourQueueHandler = std::function<NeighbourQueue(const std::string& peer, bool drop)>;

// The kernel's handler (route netlink in the calling thread's namespace).
NeighbourQueue KernelNeighbourQueue(const std::string& peer, bool drop);

// Replaces the handler; an empty one restores the kernel's. Answers the one
// installed before.
NeighbourQueueHandler SetNeighbourQueueHandler(NeighbourQueueHandler handler);

// Through the current handler.
NeighbourQueue ExamineNeighbourQueue(const std::string& peer, bool drop);

// A side that may no longer act drops what its kernel queues for peer
// below the connection: where "network" is granted, deletes the unresolved
// entry of its next hop; without the grant it only looks. The result says
// what was found and done.
NeighbourQueue DropNeighbourQueueIfGranted(const std::string& peer);

// No copy of what was sent toward peer can still be held below the
// connection: the next hop's entry was resolved (or there was none), or its
// queue was dropped.
inline bool NothingQueued(const NeighbourQueue& q)
{
    return q.looked && q.error.empty() && (!q.unresolved || q.dropped > 0);
}

} // namespace Gateway::System
