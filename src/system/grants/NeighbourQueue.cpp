#include "system/grants/NeighbourQueue.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "system/grants/MachineGrants.h"
#include "system/grants/ProcessSeam.h"

namespace Gateway::System {

namespace {

struct Address {
    int family = AF_UNSPEC;
    unsigned char bytes[16] = {};
    std::size_t length = 0;
};

bool ParseAddress(const std::string& text, Address& address)
{
    if (::inet_pton(AF_INET, text.c_str(), address.bytes) == 1) {
        address.family = AF_INET;
        address.length = 4;
        return true;
    }
    in6_addr six{};
    if (::inet_pton(AF_INET6, text.c_str(), &six) != 1)
        return false;
    if (IN6_IS_ADDR_V4MAPPED(&six)) {
        // An IPv4 peer of a dual-stack socket: its route and neighbour are
        // IPv4's.
        address.family = AF_INET;
        address.length = 4;
        std::memcpy(address.bytes, six.s6_addr + 12, 4);
        return true;
    }
    address.family = AF_INET6;
    address.length = 16;
    std::memcpy(address.bytes, six.s6_addr, 16);
    return true;
}

std::string AddressText(const Address& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(address.family, address.bytes, text, sizeof text);
    return text;
}

// A request of fixed room: its header, the family's message and a few
// attributes.
struct Request {
    nlmsghdr header;
    union {
        rtmsg route;
        ndmsg neighbour;
    };
    char attributes[64];
};

void AddAttribute(Request& request, unsigned short type, const void* data, std::size_t length)
{
    const std::size_t at = NLMSG_ALIGN(request.header.nlmsg_len);
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + at);
    attribute->rta_type = type;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    std::memcpy(RTA_DATA(attribute), data, length);
    request.header.nlmsg_len = static_cast<uint32_t>(at + RTA_ALIGN(attribute->rta_len));
}

// One route netlink socket of the calling thread's network namespace; every
// answer is awaited for a second at most.
class RouteSocket {
public:
    RouteSocket()
    {
        m_fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (m_fd < 0)
            return;
        const timeval limit{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~RouteSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RouteSocket(const RouteSocket&) = delete;
    RouteSocket& operator=(const RouteSocket&) = delete;
    bool Open() const { return m_fd >= 0; }

    // Sends the request and takes its answer: 0 with the answer's message
    // copied to reply (an acknowledgement leaves it empty), or the negative
    // errno the kernel (or the socket) gave.
    int Ask(Request& request, std::string& reply)
    {
        static std::atomic<uint32_t> sequence{1};
        request.header.nlmsg_seq = sequence.fetch_add(1);
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(m_fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                     sizeof kernel) < 0)
            return -errno;
        alignas(nlmsghdr) char buffer[8192];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return -errno;
            }
            const auto received = static_cast<std::size_t>(n);
            for (std::size_t at = 0; at + sizeof(nlmsghdr) <= received;) {
                const auto* h = reinterpret_cast<const nlmsghdr*>(buffer + at);
                if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > received - at)
                    break;
                at += NLMSG_ALIGN(h->nlmsg_len);
                if (h->nlmsg_seq != request.header.nlmsg_seq)
                    continue;
                if (h->nlmsg_type == NLMSG_ERROR) {
                    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                        return -EPROTO;
                    reply.clear();
                    return static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
                }
                reply.assign(reinterpret_cast<const char*>(h), h->nlmsg_len);
                return 0;
            }
        }
    }

private:
    int m_fd = -1;
};

std::string Failure(const char* what, int negativeErrno)
{
    return std::string(what) + ": " + std::strerror(-negativeErrno);
}

ProcessSeam<NeighbourQueueHandler>& Seam()
{
    static ProcessSeam<NeighbourQueueHandler> seam(KernelNeighbourQueue);
    return seam;
}

} // namespace

NeighbourQueue KernelNeighbourQueue(const std::string& peer, bool drop)
{
    NeighbourQueue result;
    Address destination;
    if (!ParseAddress(peer, destination)) {
        result.error = "\"" + peer + "\" is no IP address";
        return result;
    }
    RouteSocket socket;
    if (!socket.Open()) {
        result.error = Failure("opening a route netlink socket", -errno);
        return result;
    }

    // The route the kernel takes toward the peer.
    Request route{};
    route.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    route.header.nlmsg_type = RTM_GETROUTE;
    route.header.nlmsg_flags = NLM_F_REQUEST;
    route.route.rtm_family = static_cast<unsigned char>(destination.family);
    route.route.rtm_dst_len = static_cast<unsigned char>(destination.length * 8);
    AddAttribute(route, RTA_DST, destination.bytes, destination.length);
    std::string reply;
    if (const int error = socket.Ask(route, reply); error != 0) {
        // No route: nothing can be queued toward the peer.
        if (error == -ENETUNREACH || error == -EHOSTUNREACH) {
            result.looked = true;
            return result;
        }
        result.error = Failure("reading the route", error);
        return result;
    }
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply.data());
    if (reply.size() < NLMSG_LENGTH(sizeof(rtmsg)) || header->nlmsg_type != RTM_NEWROUTE) {
        result.error = "reading the route: an answer of another kind";
        return result;
    }
    const auto* found = static_cast<const rtmsg*>(NLMSG_DATA(header));
    result.looked = true;
    // A local, blackhole or unreachable route resolves no link address.
    if (found->rtm_type != RTN_UNICAST) {
        result.resolved = found->rtm_type == RTN_LOCAL;
        return result;
    }
    Address nextHop = destination;
    int interface = 0;
    int length = static_cast<int>(RTM_PAYLOAD(header));
    for (auto* a = RTM_RTA(found); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int))
            std::memcpy(&interface, RTA_DATA(a), sizeof interface);
        else if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) == destination.length)
            std::memcpy(nextHop.bytes, RTA_DATA(a), destination.length);
    }
    if (interface == 0) {
        result.resolved = true;
        return result;
    }
    result.nextHop = AddressText(nextHop);
    char name[IF_NAMESIZE] = {};
    result.device = ::if_indextoname(static_cast<unsigned>(interface), name) != nullptr
                        ? std::string(name)
                        : "interface " + std::to_string(interface);

    // The next hop's entry on that interface.
    Request neighbour{};
    neighbour.header.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
    neighbour.header.nlmsg_type = RTM_GETNEIGH;
    neighbour.header.nlmsg_flags = NLM_F_REQUEST;
    neighbour.neighbour.ndm_family = static_cast<unsigned char>(destination.family);
    neighbour.neighbour.ndm_ifindex = interface;
    AddAttribute(neighbour, NDA_DST, nextHop.bytes, nextHop.length);
    if (const int error = socket.Ask(neighbour, reply); error != 0) {
        // No entry (or a link that resolves no addresses): no queue.
        if (error != -ENOENT) {
            result.looked = false;
            result.error = Failure("reading the neighbour entry", error);
        }
        return result;
    }
    header = reinterpret_cast<const nlmsghdr*>(reply.data());
    if (reply.size() < NLMSG_LENGTH(sizeof(ndmsg)) || header->nlmsg_type != RTM_NEWNEIGH) {
        result.looked = false;
        result.error = "reading the neighbour entry: an answer of another kind";
        return result;
    }
    const auto state = static_cast<const ndmsg*>(NLMSG_DATA(header))->ndm_state;
    result.unresolved = (state & NUD_INCOMPLETE) != 0;
    result.resolved =
        (state & (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY)) != 0;
    if (!drop || !result.unresolved)
        return result;

    // Deleting an unresolved entry invalidates it: the kernel drops every
    // packet it queued. (An entry resolved since the read is deleted too and
    // resolved again at the next packet: it held no queue.)
    Request remove{};
    remove.header.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
    remove.header.nlmsg_type = RTM_DELNEIGH;
    remove.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    remove.neighbour.ndm_family = static_cast<unsigned char>(destination.family);
    remove.neighbour.ndm_ifindex = interface;
    AddAttribute(remove, NDA_DST, nextHop.bytes, nextHop.length);
    const int error = socket.Ask(remove, reply);
    if (error == 0)
        result.dropped = 1;
    else if (error == -ENOENT)
        result.unresolved = false;  // gone meanwhile (failed or deleted): its queue with it
    else
        result.error = Failure("deleting the neighbour entry", error);
    return result;
}

NeighbourQueueHandler SetNeighbourQueueHandler(NeighbourQueueHandler handler)
{
    return Seam().Set(std::move(handler));
}

NeighbourQueue ExamineNeighbourQueue(const std::string& peer, bool drop) { return Seam().Get()(peer, drop); }

NeighbourQueue DropNeighbourQueueIfGranted(const std::string& peer)
{
    return ExamineNeighbourQueue(peer, IsGranted(MachineAction::Network));
}

} // namespace Gateway::System
