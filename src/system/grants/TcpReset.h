#pragma once
// A reset sent again for a connection whose socket is gone. A side of a
// pair that stops acting after its own link lost its carrier resets its
// connections and then drops what its kernel queued below them for the
// unresolved next hop (NeighbourQueue.h): the reset waited in that queue
// and goes with it, so the peer (a centre, a device) would keep the
// connection until it next sent. Where the plant grants "network"
// (CAP_NET_ADMIN), the connection's ends and sequence numbers are read
// before its close (TCP repair), and a socket in repair mode later takes
// the closed connection's place, without a handshake, and is closed with a
// reset: the peer learns the end as it would have from the first. A reset
// whose sequence number the peer finds inside its window but not exact is
// answered with an acknowledgement, which this box's kernel answers with a
// reset of the exact number (no socket holds the connection any more).
//
// A process-wide handler sends it: tests install one of their own.
#include <cstdint>
#include <functional>
#include <string>

namespace Gateway::System {

struct TcpEnds {
    // Textual addresses and port numbers of this side and of the peer.
    std::string local;
    uint16_t localPort = 0;
    std::string peer;
    uint16_t peerPort = 0;
    bool ipv6 = false;
    // The next sequence number this side would have sent, and the next it
    // expected from the peer.
    uint32_t sendSequence = 0;
    uint32_t receiveSequence = 0;
};

// Reads a connected TCP socket's ends and sequence numbers; empty, or what
// failed ("entering TCP repair: Operation not permitted").
std::string ReadTcpEnds(int descriptor, TcpEnds& ends);

using TcpResetHandler = std::function<std::string(const TcpEnds& ends)>;

// The kernel's: sends the reset from a socket in repair mode in the calling
// thread's network namespace; empty, or what failed.
std::string KernelTcpReset(const TcpEnds& ends);

// Replaces the handler; an empty one restores the kernel's. Answers the one
// installed before.
TcpResetHandler SetTcpResetHandler(TcpResetHandler handler);

// Through the current handler.
std::string SendTcpReset(const TcpEnds& ends);

} // namespace Gateway::System
