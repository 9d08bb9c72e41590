/*
 * Reads the addresses and sequence numbers of a live TCP connection, and later rebuilds that
 * connection on a fresh socket just to abort it. ReadTcpEnds has to run while the original
 * descriptor is still connected; the TcpEnds it fills is all that KernelTcpReset needs once that
 * descriptor is closed. Both switch their socket into TCP repair mode, where the kernel lets
 * sequence numbers be read or set. SendTcpReset goes through a process-wide handler, which starts
 * out as KernelTcpReset. Failures come back as text, and an empty string means success.
 */
#include "system/grants/TcpReset.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "system/grants/ProcessSeam.h"

namespace Gateway::System {

namespace {

// Reads errno, so it has to run before any other call that may change it.
std::string Failure(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// Turns a kernel address into text and a host-order port. A family other than IPv4 or IPv6 gives
// false and leaves both outputs as they were.
bool EndOf(const sockaddr_storage& address, std::string& text, uint16_t& port)
{
    char buffer[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& four = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &four.sin_addr, buffer, sizeof buffer);
        port = ntohs(four.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& six = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &six.sin6_addr, buffer, sizeof buffer);
        port = ntohs(six.sin6_port);
    } else {
        return false;
    }
    text = buffer;
    return true;
}

bool AddressOf(const std::string& text, uint16_t port, bool ipv6, sockaddr_storage& address, socklen_t& length)
{
    // Zeroed first, so that the fields not set below reach bind and connect as 0.
    address = {};
    if (ipv6) {
        auto& six = reinterpret_cast<sockaddr_in6&>(address);
        six.sin6_family = AF_INET6;
        six.sin6_port = htons(port);
        length = sizeof six;
        return ::inet_pton(AF_INET6, text.c_str(), &six.sin6_addr) == 1;
    }
    auto& four = reinterpret_cast<sockaddr_in&>(address);
    four.sin_family = AF_INET;
    four.sin_port = htons(port);
    length = sizeof four;
    return ::inet_pton(AF_INET, text.c_str(), &four.sin_addr) == 1;
}

// The sequence number of a queue of a socket in repair mode.
bool QueueSequence(int descriptor, int queue, uint32_t& sequence)
{
    // TCP_QUEUE_SEQ acts on the queue selected last, so the queue is chosen before each read.
    if (::setsockopt(descriptor, IPPROTO_TCP, TCP_REPAIR_QUEUE, &queue, sizeof queue) != 0)
        return false;
    socklen_t length = sizeof sequence;
    return ::getsockopt(descriptor, IPPROTO_TCP, TCP_QUEUE_SEQ, &sequence, &length) == 0;
}

bool SetQueueSequence(int descriptor, int queue, uint32_t sequence)
{
    return ::setsockopt(descriptor, IPPROTO_TCP, TCP_REPAIR_QUEUE, &queue, sizeof queue) == 0 &&
           ::setsockopt(descriptor, IPPROTO_TCP, TCP_QUEUE_SEQ, &sequence, sizeof sequence) == 0;
}

// Out of repair mode without the window probe leaving it would send; a
// kernel that lacks that form sends the probe (harmless: an acknowledgement
// the peer answers).
void LeaveRepair(int descriptor)
{
    int off = TCP_REPAIR_OFF_NO_WP;
    if (::setsockopt(descriptor, IPPROTO_TCP, TCP_REPAIR, &off, sizeof off) != 0) {
        off = TCP_REPAIR_OFF;
        ::setsockopt(descriptor, IPPROTO_TCP, TCP_REPAIR, &off, sizeof off);
    }
}

ProcessSeam<TcpResetHandler>& ResetSeam()
{
    static ProcessSeam<TcpResetHandler> seam(KernelTcpReset);
    return seam;
}

} // namespace

std::string ReadTcpEnds(int descriptor, TcpEnds& ends)
{
    sockaddr_storage local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
        return Failure("reading the local address");
    if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
        return Failure("reading the peer's address");
    if (!EndOf(local, ends.local, ends.localPort) || !EndOf(peer, ends.peer, ends.peerPort))
        return "reading the addresses: not an IP connection";
    ends.ipv6 = local.ss_family == AF_INET6;
    int on = TCP_REPAIR_ON;
    if (::setsockopt(descriptor, IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) != 0)
        return Failure("entering TCP repair");
    uint32_t written = 0;
    const bool read = QueueSequence(descriptor, TCP_SEND_QUEUE, written) &&
                      QueueSequence(descriptor, TCP_RECV_QUEUE, ends.receiveSequence);
    // Built before LeaveRepair runs, because its setsockopt calls may overwrite errno.
    const std::string error = read ? std::string() : Failure("reading the sequence numbers");
    // What the socket holds but never sent lies beyond the next number.
    int unsent = 0;
    // The send queue's number also counts bytes the program wrote but the kernel has not
    // transmitted. With 5000 read and 200 unsent, the result is 4800. Unsigned arithmetic keeps
    // this right across the wrap: 100 minus 300 gives 4294967096.
    if (read && ::ioctl(descriptor, SIOCOUTQNSD, &unsent) == 0 && unsent > 0)
        written -= static_cast<uint32_t>(unsent);
    ends.sendSequence = written;
    // Runs after a failed read too; a socket left in repair mode would later close without telling
    // the peer.
    LeaveRepair(descriptor);
    return error;
}

std::string KernelTcpReset(const TcpEnds& ends)
{
    sockaddr_storage local{}, peer{};
    socklen_t localLength = 0, peerLength = 0;
    if (!AddressOf(ends.local, ends.localPort, ends.ipv6, local, localLength) ||
        !AddressOf(ends.peer, ends.peerPort, ends.ipv6, peer, peerLength))
        return "the connection's addresses are not IP addresses";
    const int descriptor = ::socket(ends.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return Failure("opening a socket");
    std::string error;
    // In repair mode the socket takes the local address and port though a
    // listener holds them, and connects without a handshake.
    int on = TCP_REPAIR_ON;
    // The order matters: repair mode comes first because the later steps rely on it, and the
    // sequence numbers go in before connect because the kernel accepts them only on a closed
    // socket. Each step runs only if the ones before it succeeded, so the error names the first
    // failure.
    if (::setsockopt(descriptor, IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) != 0)
        error = Failure("entering TCP repair");
    else if (::bind(descriptor, reinterpret_cast<sockaddr*>(&local), localLength) != 0)
        error = Failure("taking the connection's local address");
    else if (!SetQueueSequence(descriptor, TCP_SEND_QUEUE, ends.sendSequence) ||
             !SetQueueSequence(descriptor, TCP_RECV_QUEUE, ends.receiveSequence))
        error = Failure("setting the sequence numbers");
    else if (::connect(descriptor, reinterpret_cast<sockaddr*>(&peer), peerLength) != 0)
        error = Failure("taking the connection's place");
    if (!error.empty()) {
        ::close(descriptor);  // still in repair mode: closed without a word
        return error;
    }
    LeaveRepair(descriptor);
    // Linger switched on with a time of 0 makes close abort the connection with a reset instead of
    // a FIN. This has to follow LeaveRepair, since a close in repair mode sends nothing.
    const linger hard{1, 0};
    ::setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(descriptor);
    return {};
}

TcpResetHandler SetTcpResetHandler(TcpResetHandler handler) { return ResetSeam().Set(std::move(handler)); }

std::string SendTcpReset(const TcpEnds& ends) { return ResetSeam().Get()(ends); }

} // namespace Gateway::System
