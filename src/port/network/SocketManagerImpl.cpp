#include "port/network/SocketManagerImpl.h"

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <stdexcept>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/format.hpp>
#include <log4cxx/logger.h>

#include "port/buffer/Buffer.h"
#include "port/buffer/IoBuffer.h"
#include "port/network/IpAddress.h"
#include "port/network/TcpIpClientSetup.h"
#include "port/network/TcpIpPort.h"
#include "port/network/TcpIpServerSetup.h"
#include "port/network/TlsSession.h"
#include "port/TrafficRecorder.h"
#include "port/serial/PortError.h"
#include "system/ActingGate.h"
#include "system/grants/KeptAddresses.h"
#include "system/grants/MachineGrants.h"
#include "system/grants/NeighbourQueue.h"
#include "system/time/Clock.h"
#include "system/watchdog/Heartbeat.h"
#include "system/watchdog/Watchdog.h"

namespace Gateway::Port::Network {

namespace {
std::atomic<PassHook> g_passBegin{nullptr};
std::atomic<PassHook> g_passEnd{nullptr};
} // namespace

void SetPassHooks(PassHook begin, PassHook end)
{
    g_passBegin.store(begin, std::memory_order_release);
    g_passEnd.store(end, std::memory_order_release);
}

using Gateway::Port::Port;
using libcpp::Communication::PortError;

namespace {

// At most this many bytes are received or sent per socket and pass.
constexpr uint32_t MaxTransfer = 0x3FFF;
constexpr std::size_t PassBufferSize = 16384;
// At most this many connections are accepted from one listener per pass.
constexpr int MaxAcceptsPerPass = 16;
// Connections the kernel completes and queues for a listener until a pass
// accepts them. A client that finds the queue full has its request dropped
// and waits a second for its own retry, so the queue holds a pass's worth
// of clients that come and go quickly.
constexpr int ListenBacklog = MaxAcceptsPerPass;

std::string ErrorText(int error)
{
    char buffer[128];
    // The GNU form answers the text (which may or may not be in buffer).
    return strerror_r(error, buffer, sizeof buffer);
}

std::string Text(const Port& port)
{
    std::ostringstream out;
    out << port;
    return out.str();
}

std::string SetupText(const Port& port)
{
    std::ostringstream out;
    if (const PortSetup* setup = port.GetPortSetup())
        out << *setup;
    return out.str();
}

const TcpIpServerSetup* ServerSetup(const Port& port)
{
    return dynamic_cast<const TcpIpServerSetup*>(port.GetPortSetup());
}

const TcpIpClientSetup* ClientSetup(const Port& port)
{
    return dynamic_cast<const TcpIpClientSetup*>(port.GetPortSetup());
}

// The peers a port's setup names are kept from the packet filter: the
// centres its client mask admits, the peer it connects to.
void NamePortsPeers(const Port& port)
{
    try {
        if (const TcpIpServerSetup* server = ServerSetup(port))
            Gateway::System::NamePlantAddress(&port, server->GetClientIpMask().ToDottedString(),
                                              "a client the plant admits on port " +
                                                  std::to_string(server->GetPortNumber()));
        else if (const TcpIpClientSetup* client = ClientSetup(port))
            Gateway::System::NamePlantAddress(&port, client->GetIpAddress().ToDottedString(),
                                              "a peer the plant connects to on port " +
                                                  std::to_string(client->GetPortNumber()));
    } catch (const std::exception&) {
    }
}

// The numeric address of a connection's peer ("10.77.0.1"); empty where the
// socket has none.
std::string PeerAddressOf(int descriptor)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = nullptr;
    if (peer.ss_family == AF_INET)
        bytes = &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr;
    else if (peer.ss_family == AF_INET6)
        bytes = &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
    if (bytes == nullptr || ::inet_ntop(peer.ss_family, bytes, text, sizeof text) == nullptr)
        return {};
    return text;
}

// What the line of a reset centre's connection says of the copies the
// kernel may still hold below it for an unresolved next hop.
std::string QueuedCopiesText(const Gateway::System::NeighbourQueue& queue)
{
    if (Gateway::System::NothingQueued(queue))
        return ", none of them will reach the centre";
    if (!queue.looked)
        return "; whether the kernel still queues copies of them for the centre below the connection could not be "
               "read (" +
               queue.error + ")";
    return "; copies the kernel queued for the centre's unresolved next hop (" + queue.nextHop + " on " +
           queue.device + ") may still reach it when that link comes back";
}

// The port's own logger; the manager's when the port has none.
const log4cxx::LoggerPtr& PortLogger(Port& port, const log4cxx::LoggerPtr& fallback)
{
    const log4cxx::LoggerPtr& logger = port.GetLogger();
    return logger ? logger : fallback;
}

// " 0A 1B ..." : a blank and two upper-case hexadecimal digits per byte.
std::string HexDump(const uint8_t* bytes, std::size_t count)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
        text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

void SetOption(int descriptor, int level, int option, const char* operation)
{
    const int one = 1;
    errno = 0;
    if (setsockopt(descriptor, level, option, &one, sizeof one) != 0)
        throw PortError(operation, ErrorText(errno));
}

// The options of every TCP socket the gateway makes, a listener's and a
// client's alike: its address taken again at once after a restart, dead
// peers found by keep-alive, small frames sent without delay.
void SetStreamOptions(int descriptor)
{
    SetOption(descriptor, SOL_SOCKET, SO_REUSEADDR, "set socket option SO_REUSEADDR=1");
    SetOption(descriptor, SOL_SOCKET, SO_KEEPALIVE, "set socket option SO_KEEPALIVE=1");
    SetOption(descriptor, IPPROTO_TCP, TCP_NODELAY, "set socket option TCP_NODELAY=1");
}

// Specific octets of a mask: up to and including its last non-zero octet.
int Specificity(const IpAddress& mask)
{
    if (mask.GetOctet4() != 0)
        return 4;
    if (mask.GetOctet3() != 0)
        return 3;
    if (mask.GetOctet2() != 0)
        return 2;
    return mask.GetOctet1() != 0 ? 1 : 0;
}

struct AddrInfoFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

AddrInfoPtr Lookup(const char* host, uint16_t portNumber, int flags, int family = AF_INET)
{
    addrinfo hints{};
    hints.ai_flags = flags;
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    const std::string service = (boost::format("%1%") % portNumber).str();
    addrinfo* list = nullptr;
    errno = 0;
    const int result = getaddrinfo(host, service.c_str(), &hints, &list);
    if (result != 0)
        throw PortError("get address info", gai_strerror(result));
    return AddrInfoPtr(list);
}

} // namespace

// A TLS handshake is given this long; a peer that stalls it is dropped.
constexpr long HandshakeSeconds = 10;
// Handshakes of incoming connections at one time: more clients that do not
// finish theirs cannot hold descriptors and memory without bound.
constexpr std::size_t MaxIncomingHandshakes = 64;

struct SocketManagerImpl::Handshake {
    Port* port;
    std::unique_ptr<TlsSession> session;
    std::string client;
    std::string peer;
    bool incoming;
    long deadline;
    TlsSession::Progress progress = TlsSession::Progress::WantRead;
};

struct SocketManagerImpl::PendingOutput {
    uint8_t bytes[MaxTransfer];
    uint32_t start = 0;
    uint32_t count = 0;
    // On a TLS connection: the length of the record being sent (0 between
    // records). After "again" the same record goes again, byte for byte.
    uint32_t record = 0;
};

SocketManager::~SocketManager() = default;

void SocketManager::WatchOnce(const void*, int, short, std::function<void()>)
{
    throw std::logic_error("this socket service watches no outside descriptor");
}

void SocketManager::Unwatch(const void*) {}

void SocketManager::HoldConnection(Port*, bool) {}

void SocketManager::CloseConnectionIfCurrent(Port* port, uint64_t connection, const std::string& reason)
{
    if (port->GetConnectionId() == connection)
        CloseConnection(port, reason);
}

// --- Construction ---

SocketManagerImpl::SocketManagerImpl()
    : m_logger(log4cxx::Logger::getLogger("Gateway.Port.SocketManager")),
      m_passBuffer(PassBufferSize)
{
    errno = 0;
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeFd < 0)
        throw PortError("create wake event", ErrorText(errno));
    // A side of a pair that stops acting drops the queues below its
    // connections in the pass this wakes (DropQueuesAtYield), not in the
    // next one something else asks for (up to IdlePassTimeoutMs later).
    m_actingEndedListener = Gateway::System::AddActingEndedListener([this] { Wake(); });
}

SocketManagerImpl::~SocketManagerImpl()
{
    Gateway::System::RemoveActingEndedListener(m_actingEndedListener);
    EndLife();
    // The owner joins the thread first; this only guards against an owner
    // that did not.
    Join();
    for (auto& waker : m_sendWakers)
        waker.second.disconnect();
    for (auto& waker : m_takeWakers)
        waker.second.disconnect();
    // The descriptors still open belong to the manager. Ports are not
    // touched: they may be gone already.
    for (const auto& watched : m_descriptorSets.GetEvents())
        ::close(watched.first);
    for (const auto& handshake : m_handshakes)
        ::close(handshake.first);
    // A held centre's connection ends in order, as it would have without
    // the hold: its centre was still acknowledging.
    for (const HeldClose& held : m_heldCloses)
        ::close(held.descriptor);
    m_handshakes.clear();
    m_tlsSessions.clear();
    ::close(m_wakeFd);
}

// --- Interface ---

void SocketManagerImpl::Register(Port* port)
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (std::find(m_startQueue.begin(), m_startQueue.end(), port) != m_startQueue.end()) {
        LOG4CXX_WARN(PortLogger(*port, m_logger),
                     (boost::format("Register() Port %1% already registered ") % Text(*port)).str());
        return;
    }
    m_startQueue.push_back(port);
    m_registeredPorts.insert(port);
    NamePortsPeers(*port);
    LOG4CXX_DEBUG(PortLogger(*port, m_logger), (boost::format("Register() %1% - OK") % Text(*port)).str());
    WatchOutput(port);
    Wake();
}

void SocketManagerImpl::UnRegister(Port* port)
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_startQueue.erase(std::remove(m_startQueue.begin(), m_startQueue.end(), port), m_startQueue.end());
    LOG4CXX_DEBUG(PortLogger(*port, m_logger), "UnRegister() " << SetupText(*port));
    Gateway::System::ForgetPlantAddresses(port);
    try {
        if (const TcpIpServerSetup* server = ServerSetup(*port))
            RemoveFromListener(port, *server);
    } catch (const std::exception&) {
    }
    try {
        CloseConnection(port, "");
    } catch (const std::exception&) {
    }
    // A withdrawn port is neither connected nor retried any more.
    for (auto it = m_connecting.begin(); it != m_connecting.end(); ++it) {
        if (it->second == port) {
            const int descriptor = it->first;
            m_connecting.erase(it);
            m_descriptorSets.Remove(descriptor);
            ::close(descriptor);
            break;
        }
    }
    for (auto it = m_handshakes.begin(); it != m_handshakes.end();) {
        if (it->second->port == port) {
            ::close(it->first);
            it = m_handshakes.erase(it);
        } else {
            ++it;
        }
    }
    m_tlsContexts.erase(port);
    m_connectFailures.erase(port);
    m_releasedPorts.erase(port);
    m_registeredPorts.erase(port);
    m_delayedPorts.Forget(port);
    for (auto* wakers : {&m_sendWakers, &m_takeWakers}) {
        auto waker = wakers->find(port);
        if (waker != wakers->end()) {
            waker->second.disconnect();
            wakers->erase(waker);
        }
    }
    Wake();
}

void SocketManagerImpl::CloseConnection(Port* port, const std::string& reason)
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    auto byPort = m_connectionOfPort.find(port);
    if (byPort == m_connectionOfPort.end())
        return;
    if (ClientSetup(*port) == nullptr) {
        SendBeforeClose(byPort->second, port);
        // A failed send on a TLS session may have ended the connection.
        byPort = m_connectionOfPort.find(port);
        if (byPort == m_connectionOfPort.end())
            return;
    }
    auto entry = m_connections.find(byPort->second);
    if (entry == m_connections.end())
        return;
    Wake();
    CloseConnection(entry, reason);
}

bool SocketManagerImpl::PeerStoppedTaking(int descriptor) const
{
    // Bytes the socket would not take (a full send queue), or bytes the
    // kernel holds while its retransmission or window-probe timer has fired:
    // the peer has not acknowledged within a retransmission timeout, by a
    // cut line or a full receive window. A peer that acknowledges keeps
    // neither, and so gets what was written before the close.
    auto pending = m_pendingOutput.find(descriptor);
    if (pending != m_pendingOutput.end() && pending->second->count != 0)
        return true;
    int unacknowledged = 0;
    if (::ioctl(descriptor, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged <= 0)
        return false;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return false;
    return info.tcpi_backoff != 0 || info.tcpi_probes != 0 || info.tcpi_retransmits != 0;
}

void SocketManagerImpl::StepHeldCloses()
{
    if (m_heldCloses.empty())
        return;
    const uint64_t now = Gateway::System::SteadyMs();
    auto step = [&](const HeldClose& held) {
        // What the centre sends meanwhile is read and dropped: bytes left
        // unread at the close would make the kernel reset the connection.
        bool broken = false;
        for (int reads = 0; reads < 16; ++reads) {
            const ssize_t n = ::recv(held.descriptor, m_passBuffer.data(), m_passBuffer.size(), MSG_DONTWAIT);
            if (n > 0)
                continue;
            broken = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
            break;
        }
        int unacknowledged = 0;
        const bool queried = ::ioctl(held.descriptor, SIOCOUTQ, &unacknowledged) == 0;
        if (queried && unacknowledged == 0 && !broken) {
            ::close(held.descriptor);
            return true;
        }
        if (queried && !broken && !PeerStoppedTaking(held.descriptor) && now < held.untilMs)
            return false;
        Gateway::System::TcpEnds ends;
        std::string endsError = "not read";
        if (queried && !broken && Gateway::System::IsGranted(Gateway::System::MachineAction::Network))
            endsError = Gateway::System::ReadTcpEnds(held.descriptor, ends);
        const linger hard{1, 0};
        ::setsockopt(held.descriptor, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(held.descriptor);
        // After the reset: the socket sends no more copies, and the reset
        // itself waits in the same queue.
        if (queried && !broken) {
            const Gateway::System::NeighbourQueue queue = DropQueueToward(held.address, held.peer);
            ResetAgainLater(queue, endsError, ends, held.peer);
            LOG4CXX_INFO(m_logger, "connection of " << held.peer << " reset: " << unacknowledged
                                                    << " byte(s) written before this gateway stopped acting "
                                                       "not acknowledged"
                                                    << QueuedCopiesText(queue));
        }
        return true;
    };
    m_heldCloses.erase(std::remove_if(m_heldCloses.begin(), m_heldCloses.end(), step), m_heldCloses.end());
}

void SocketManagerImpl::DropQueuesAtYield()
{
    // Once per turn of acting, read as leases granted: a turn that began
    // and ended between two passes counts too.
    if (!Gateway::System::ActingGated() || Gateway::System::MayAct())
        return;
    const uint64_t leases = Gateway::System::LeasesGranted();
    if (leases == m_leasesAtLastYield)
        return;
    m_leasesAtLastYield = leases;
    if (!Gateway::System::IsGranted(Gateway::System::MachineAction::Network))
        return;
    // Frames written while the side acted, to a centre whose next hop the
    // kernel resolves again, wait below the connection; the connection's
    // own end comes later (the answers owed go first). So does a request a
    // master wrote to its device: it would reach the device when the link
    // comes back, after the new active side's requests (a write carried out
    // after the takeover); the connection itself ends once the request has
    // its answer or its time-out.
    std::map<std::string, std::string> peers;  // address: the first connection's peer name
    for (const auto& [descriptor, port] : m_connections)
        if (const std::string address = PeerAddressOf(descriptor); !address.empty())
            peers.emplace(address, port->GetPeerName());
    // And what waits below the connections to devices given up a moment
    // before, while the side still acted: the master's last request would
    // reach the device after the new active's as well.
    std::vector<RecentReset> recent;
    recent.swap(m_recentResets);
    const uint64_t now = Gateway::System::SteadyMs();
    for (const RecentReset& r : recent)
        if (now < r.untilMs)
            peers.emplace(r.ends.peer, r.peerName);
    for (const auto& [address, name] : peers) {
        const Gateway::System::NeighbourQueue queue = DropQueueToward(address, name);
        for (const RecentReset& r : recent)
            if (now < r.untilMs && r.ends.peer == address)
                ResetAgainLater(queue, "", r.ends, r.peerName);
    }
}

Gateway::System::NeighbourQueue SocketManagerImpl::DropQueueToward(const std::string& address,
                                                                   const std::string& peerName)
{
    if (address.empty()) {
        Gateway::System::NeighbourQueue unknown;
        unknown.error = "the peer's address is unknown";
        return unknown;
    }
    const Gateway::System::NeighbourQueue queue = Gateway::System::DropNeighbourQueueIfGranted(address);
    if (queue.dropped > 0)
        LOG4CXX_INFO(m_logger, "Dropped " << queue.dropped << " unresolved neighbour entr"
                                          << (queue.dropped == 1 ? "y" : "ies") << " (" << queue.nextHop << " on "
                                          << queue.device << ") toward " << peerName
                                          << ": what the kernel had queued for it below the connection is not sent");
    else if (!queue.error.empty() && Gateway::System::IsGranted(Gateway::System::MachineAction::Network))
        LOG4CXX_WARN(m_logger, "What the kernel queues toward " << peerName
                                                               << " below the connection was not dropped: "
                                                               << queue.error);
    return queue;
}

void SocketManagerImpl::ResetAgainLater(const Gateway::System::NeighbourQueue& dropped, const std::string& endsError,
                                        const Gateway::System::TcpEnds& ends, const std::string& peerName)
{
    if (dropped.dropped == 0)
        return;  // the reset went out, or waits where nothing drops it
    if (!endsError.empty()) {
        LOG4CXX_WARN(m_logger, "The reset of the connection of " << peerName << " went with the queue dropped, and "
                                                                    "cannot be sent again: "
                                                                 << endsError);
        return;
    }
    const uint64_t now = Gateway::System::SteadyMs();
    m_pendingResets.push_back({ends, peerName, now, now + ResetAgainMs});
    Wake();
}

void SocketManagerImpl::StepPendingResets()
{
    if (m_pendingResets.empty())
        return;
    const uint64_t now = Gateway::System::SteadyMs();
    auto step = [&](PendingReset& pending) {
        if (now >= pending.untilMs) {
            LOG4CXX_DEBUG(m_logger, "The reset of the connection of " << pending.peerName << " was not sent again: "
                                                                         "its next hop stayed unresolved");
            return true;
        }
        if (now < pending.nextLookMs)
            return false;
        pending.nextLookMs = now + ResetLookMs;
        // While the next hop is being resolved, what was sent waits for it
        // (this reset too, once sent into the entry made anew): it leaves
        // when the link comes back. The entry made anew after the drop
        // collects more than this reset: a copy of the connection's last
        // request the kernel still sends after the drop lands in it too,
        // and would reach the device when the entry's own next try resolves
        // it (up to a second after the link came back, behind the new
        // active side's requests). So while this side does not act, every
        // look drops that entry again: it never lives long enough to try
        // once more. Once the link is back, the reset sent into an empty
        // table resolves its entry at once and leaves alone.
        const bool standing = Gateway::System::ActingGated() && !Gateway::System::MayAct();
        const Gateway::System::NeighbourQueue hop =
            Gateway::System::ExamineNeighbourQueue(pending.ends.peer, standing);
        if (hop.dropped > 0)
            LOG4CXX_DEBUG(m_logger, "Dropped the unresolved neighbour entry made anew ("
                                        << hop.nextHop << " on " << hop.device << ") toward " << pending.peerName
                                        << " while its reset waits to be sent again");
        if (!hop.looked || hop.unresolved)
            return false;
        const std::string error = Gateway::System::SendTcpReset(pending.ends);
        if (!error.empty()) {
            LOG4CXX_WARN(m_logger, "The reset of the connection of " << pending.peerName
                                                                     << " could not be sent again: " << error);
            return true;
        }
        if (!hop.resolved) {
            // The entry was gone (dropped, or failed after its tries): the
            // reset waits in the one its send made, and goes again once
            // that is resolved.
            return false;
        }
        LOG4CXX_INFO(m_logger, "The reset of the connection of " << pending.peerName << " sent again"
                                                                 << (hop.nextHop.empty() ? std::string()
                                                                                         : " (" + hop.nextHop + " on " +
                                                                                               hop.device + ")")
                                                                 << ": the one sent at its end went with the queue "
                                                                    "dropped");
        return true;
    };
    m_pendingResets.erase(std::remove_if(m_pendingResets.begin(), m_pendingResets.end(), step), m_pendingResets.end());
}

void SocketManagerImpl::SendBeforeClose(int descriptor, Port* port)
{
    // What the gateway wrote to a client's connection before it ends it
    // (the answers a centre is owed, written while a pass held the manager
    // and so left for the socket thread) goes out ahead of the close, as far
    // as the socket takes it now: the close never waits for a peer that
    // does not read. A connection this side made keeps the opposite rule
    // (CloseConnection): what it has not sent goes with it.
    if (m_connections.count(descriptor) == 0)
        return;
    auto tls = m_tlsSessions.find(descriptor);
    if (tls != m_tlsSessions.end() && tls->second->Renegotiating())
        return;
    auto pending = m_pendingOutput.find(descriptor);
    if (pending == m_pendingOutput.end())
        return;
    const PendingOutput& output = *pending->second;
    const auto* out = port->GetIoBuffer()->GetOut();
    try {
        for (uint64_t left = output.count + out->Size(); left != 0;) {
            Send(descriptor, port);
            if (m_pendingOutput.count(descriptor) == 0)
                return;
            const uint64_t now = output.count + out->Size();
            if (now >= left)
                return;  // the socket takes no more now
            left = now;
        }
    } catch (const std::exception&) {
        // The peer has gone: the close follows all the same.
    }
}

void SocketManagerImpl::CloseConnectionIfCurrent(Port* port, uint64_t connection, const std::string& reason)
{
    // A connection begins only on the socket thread under the lock (in
    // AddConnection): with the lock held, the port's connection cannot
    // change between the check and the close.
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (port->GetConnectionId() == connection)
        CloseConnection(port, reason);
}

void SocketManagerImpl::HoldConnection(Port* port, bool held)
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (ClientSetup(*port) == nullptr || port->IsConnectionHeld() == held)
        return;
    if (held) {
        Hold(port);
        return;
    }
    port->SetConnectionHeld(false);
    // Made at once: the side acts now, and its masters wait for the port.
    m_releasedPorts.insert(port);
    if (std::find(m_startQueue.begin(), m_startQueue.end(), port) == m_startQueue.end())
        m_startQueue.push_back(port);
    Wake();
}

void SocketManagerImpl::Hold(Port* port)
{
    port->SetConnectionHeld(true);
    m_releasedPorts.erase(port);
    m_startQueue.erase(std::remove(m_startQueue.begin(), m_startQueue.end(), port), m_startQueue.end());
    // No retry is due while the port is held, and its next connection is
    // not a retry: its failures so far count no more.
    m_delayedPorts.Forget(port);
    m_connectFailures.erase(port);
    bool had = false;
    for (auto it = m_connecting.begin(); it != m_connecting.end(); ++it) {
        if (it->second == port) {
            m_descriptorSets.Remove(it->first);
            ::close(it->first);
            m_connecting.erase(it);
            had = true;
            break;
        }
    }
    for (auto it = m_handshakes.begin(); it != m_handshakes.end();) {
        if (it->second->port == port && !it->second->incoming) {
            ::close(it->first);
            it = m_handshakes.erase(it);
            had = true;
        } else {
            ++it;
        }
    }
    auto byPort = m_connectionOfPort.find(port);
    auto entry = byPort == m_connectionOfPort.end() ? m_connections.end() : m_connections.find(byPort->second);
    if (entry != m_connections.end()) {
        Wake();
        CloseConnection(entry, "this gateway is the standby of its pair", false);
        return;
    }
    LOG4CXX_INFO(PortLogger(*port, m_logger), (had ? "connection to the device closed" : "no connection to the device")
                                                  << ": this gateway is the standby of its pair");
    Wake();
}

void SocketManagerImpl::SetSelectTimeout(uint32_t milliseconds)
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_selectTimeout = milliseconds;
}

bool SocketManagerImpl::IsConnected(Port* port)
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_connectionOfPort.count(port) != 0;
}

void* SocketManagerImpl::GetIoService() { throw std::logic_error("SocketManagerImpl::GetIoService()"); }

void SocketManagerImpl::SetWatchdog(std::unique_ptr<Gateway::System::Watchdog> watchdog)
{
    std::lock_guard<std::mutex> hold(m_watchdogLock);
    m_watchdog = std::move(watchdog);
}

void SocketManagerImpl::KickWatchdog()
{
    std::lock_guard<std::mutex> hold(m_watchdogLock);
    if (m_watchdog)
        m_watchdog->Kick();
}

void SocketManagerImpl::CloseSocket(int descriptor)
{
    errno = 0;
    if (::close(descriptor) != 0)
        throw PortError("close", ErrorText(errno));
}

void SocketManagerImpl::RequestStop()
{
    libcpp::Thread::RequestStop();
    Wake();
}

void SocketManagerImpl::SetListenAddress(const std::string& dottedAddress)
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_listenAddress = dottedAddress;
}

std::size_t SocketManagerImpl::ListenerCount()
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_listeners.size();
}

// --- Client masks ---

bool SocketManagerImpl::IsClientAllowed(const IpAddress& mask, const IpAddress& client)
{
    const uint8_t m1 = mask.GetOctet1(), m2 = mask.GetOctet2(), m3 = mask.GetOctet3(), m4 = mask.GetOctet4();
    const uint8_t c1 = client.GetOctet1(), c2 = client.GetOctet2(), c3 = client.GetOctet3(),
                  c4 = client.GetOctet4();
    if (m1 == 0 && m2 == 0 && m3 == 0 && m4 == 0)
        return true;
    if (m2 == 0 && m3 == 0 && m4 == 0 && c1 == m1)
        return true;
    if (m3 == 0 && m4 == 0 && c1 == m1 && c2 == m2)
        return true;
    if (m4 == 0 && c1 == m1 && c2 == m2 && c3 == m3)
        return true;
    return c1 == m1 && c2 == m2 && c3 == m3 && c4 == m4;
}

bool SocketManagerImpl::MaskOrder(const IpAddress& a, const IpAddress& b)
{
    const int specificA = Specificity(a), specificB = Specificity(b);
    if (specificA != specificB)
        return specificA > specificB;
    return a < b;
}

// --- The thread ---

void SocketManagerImpl::main()
{
    LOG4CXX_DEBUG(m_logger, "Socket manager thread started.");
    m_passThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    // The service manager's watchdog is fed only while the passes go on.
    Gateway::System::Heartbeat heartbeat("socket-manager", Gateway::System::Heartbeat::Kind::Turning);
    while (!IsStopRequested()) {
        KickWatchdog();
        heartbeat.Beat();
        bool clean = false;
        const PassHook begin = g_passBegin.load(std::memory_order_acquire);
        const PassHook end = g_passEnd.load(std::memory_order_acquire);
        if (begin != nullptr && end != nullptr)
            begin();
        m_inPass = true;
        try {
            clean = Pass();
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(m_logger, e.what());
        }
        m_inPass = false;
        // The watched descriptors that became ready: their owners are told
        // outside the lock (they may watch again at once).
        std::vector<std::function<void()>> ready;
        {
            std::lock_guard<std::recursive_mutex> hold(m_lock);
            ready.swap(m_watchesReady);
        }
        for (const auto& call : ready) {
            try {
                call();
            } catch (const std::exception& e) {
                LOG4CXX_ERROR(m_logger, e.what());
            }
        }
        // Outside the pass's lock: the work may close or write to ports.
        // What it writes is sent as it is written (a step's frames leave
        // before the step's later work and the steps after it); what the
        // socket does not take goes in the next pass (it is in its poll set).
        if (begin != nullptr && end != nullptr) {
            try {
                end();
            } catch (const std::exception& e) {
                LOG4CXX_ERROR(m_logger, e.what());
            }
        }
        // After a failure, a short pause keeps a lasting fault (a listener
        // that cannot accept, say) from spinning the processor.
        if (!clean)
            Sleep(1);
    }
    m_passThread.store(std::thread::id(), std::memory_order_relaxed);
    LOG4CXX_DEBUG(m_logger, "Socket manager thread finished.");
}

bool SocketManagerImpl::Pass()
{
    int timeout = 0;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        StartConnections();
        DropQueuesAtYield();
        StepHeldCloses();
        StepPendingResets();
        BuildPollSet();
        // A connection held back for want of room needs no early look: the
        // channel that takes its bytes wakes the thread.
        // The timeout serves the passes' own timers: retries of ports that
        // failed, deadlines of TLS handshakes and renegotiations in
        // progress, ports waiting to start, centres' connections held at
        // their close (m_heldCloses). Without any, everything that
        // needs the thread (sockets, registrations, output, taken bytes)
        // wakes it, and it waits up to a second. A TLS port with no
        // handshake under way has no such timer: its certificate's expiry
        // warning is a matter of days, and the second's pass serves it.
        uint32_t wait = m_selectTimeout;
        if (!TlsTimersRunning() && m_startQueue.empty() && m_delayedPorts.WaitingCount() == 0 &&
            m_heldCloses.empty())
            wait = std::max<uint32_t>(wait, IdlePassTimeoutMs);
        if (!m_pendingResets.empty())
            wait = std::min<uint32_t>(wait, ResetLookMs);
        timeout = static_cast<int>(std::min<uint32_t>(wait, 0x7FFFFFFF));
        if (m_tlsReady)
            timeout = 0;
    }
    // The wait runs without the lock: other threads register, close and
    // query meanwhile, and wake the poll through the wake event.
    errno = 0;
    const int ready = Poll(m_pollFds.data(), m_pollFds.size(), timeout);
    if (ready < 0) {
        if (errno == EINTR)
            return true;
        throw PortError("poll", ErrorText(errno));
    }
    if (ready == 0 && !m_tlsReady)
        return true;

    std::lock_guard<std::recursive_mutex> hold(m_lock);
    bool clean = true;
    for (std::size_t i = 0; i < m_pollFds.size(); ++i) {
        short events = m_pollFds[i].revents;
        const PollEntry entry = m_pollEntries[i];
        if (entry.tlsPending)
            events |= POLLIN;
        if (events == 0)
            continue;
        const int descriptor = m_pollFds[i].fd;
        if (entry.kind == Kind::Wake) {
            DrainWake();
            continue;
        }
        // The descriptor may have changed hands since the poll set was
        // built (closed by another thread, or reused): act only on what it
        // still is.
        auto stillConnection = [&] {
            auto it = m_connections.find(descriptor);
            return it != m_connections.end() && it->second == entry.port;
        };
        auto stillConnecting = [&] {
            auto it = m_connecting.find(descriptor);
            return it != m_connecting.end() && it->second == entry.port;
        };
        if (entry.kind == Kind::Watched) {
            // One report per watch: the owner serves the descriptor and
            // watches it again. A descriptor closed behind the watch
            // (POLLNVAL) is reported the same way: its owner finds out.
            auto watch = m_watches.find(entry.owner);
            if (watch != m_watches.end() && watch->second.descriptor == descriptor) {
                m_watchesReady.push_back(std::move(watch->second.ready));
                m_watches.erase(watch);
            }
            continue;
        }
        if (entry.kind == Kind::Handshake) {
            auto it = m_handshakes.find(descriptor);
            if (it != m_handshakes.end() && it->second->port == entry.port)
                StepHandshake(descriptor);
            continue;
        }
        const bool stillOurs = entry.kind == Kind::Listener     ? IsListener(descriptor)
                               : entry.kind == Kind::Connection ? stillConnection()
                                                                : stillConnecting();
        if (!stillOurs)
            continue;
        if (events & POLLNVAL) {
            // Closed behind the manager's back: stop watching it, so the
            // loop does not spin on it.
            LOG4CXX_ERROR(m_logger, "poll reports descriptor " << descriptor << " as not open");
            m_descriptorSets.Remove(descriptor);
            clean = false;
            continue;
        }
        // Read part.
        bool received = false;
        if (events & (POLLIN | POLLHUP | POLLERR)) {
            if (entry.kind == Kind::Listener) {
                clean = AcceptPending(descriptor) && clean;
            } else if (entry.kind == Kind::Connection) {
                // A connection the error closed (its peer closed or reset
                // it) cannot fail again: no pause for it, so the next client
                // is accepted at once.
                try {
                    std::string peerClosed;
                    if (entry.paused) {
                        CheckHeldBack(descriptor);
                    } else if (Receive(descriptor, entry.port, peerClosed)) {
                        received = true;
                    } else {
                        // A peer leaving is an ordinary disconnect, which
                        // the port has logged with its reason ("Close
                        // connection, ..."): the failed receive is only a
                        // debug line.
                        LOG4CXX_DEBUG(m_logger, PortError("receive data", peerClosed).what());
                        if (stillConnection())
                            clean = false;
                    }
                } catch (const PortError& e) {
                    LOG4CXX_ERROR(m_logger, e.what());
                    if (stillConnection())
                        clean = false;
                }
            }
        }
        // Write part. An answer queued while the received bytes were handed
        // over goes out at once rather than after another wait.
        if (received && !(events & POLLOUT) && stillConnection() && HasOutput(descriptor, entry.port))
            events |= POLLOUT;
        if (events & (POLLOUT | POLLHUP | POLLERR)) {
            try {
                if (entry.kind == Kind::Connection && (events & POLLOUT) && stillConnection()) {
                    Send(descriptor, entry.port);
                } else if (entry.kind == Kind::Connecting && stillConnecting()) {
                    CheckConnect(descriptor, entry.port);
                }
            } catch (const PortError& e) {
                LOG4CXX_ERROR(PortLogger(*entry.port, m_logger), e.what());
                clean = false;
            }
        }
    }
    return clean;
}

int SocketManagerImpl::Poll(pollfd* descriptors, std::size_t count, int timeoutMs)
{
    return ::poll(descriptors, static_cast<nfds_t>(count), timeoutMs);
}

void SocketManagerImpl::BuildPollSet()
{
    m_pollFds.clear();
    m_pollEntries.clear();
    m_pollFds.push_back(pollfd{m_wakeFd, POLLIN, 0});
    m_pollEntries.push_back(PollEntry{Kind::Wake, nullptr});
    m_tlsReady = false;
    for (const auto& [owner, watch] : m_watches) {
        m_pollFds.push_back(pollfd{watch.descriptor, watch.events, 0});
        PollEntry entry{Kind::Watched, nullptr};
        entry.owner = owner;
        m_pollEntries.push_back(entry);
    }
    for (const auto& handshake : m_handshakes) {
        const short want = handshake.second->progress == TlsSession::Progress::WantWrite ? POLLOUT : POLLIN;
        m_pollFds.push_back(pollfd{handshake.first, want, 0});
        m_pollEntries.push_back(PollEntry{Kind::Handshake, handshake.second->port});
    }
    for (const auto& watched : m_descriptorSets.GetEvents()) {
        const int descriptor = watched.first;
        short events = watched.second;
        PollEntry entry{Kind::Listener, nullptr};
        auto connection = m_connections.find(descriptor);
        if (connection != m_connections.end()) {
            entry = PollEntry{Kind::Connection, connection->second};
            // A connection whose receive ring is full is not read: the bytes
            // stay with TCP, whose flow control holds the sender until the
            // channel has taken bytes from the ring. It stays in the set
            // without events: poll still reports its hang-up or error.
            if (HoldBack(connection->second)) {
                events &= static_cast<short>(~POLLIN);
                entry.paused = true;
            } else if (!m_tlsSessions.empty()) {
                auto tls = m_tlsSessions.find(descriptor);
                if (tls != m_tlsSessions.end() && tls->second->HasPending()) {
                    entry.tlsPending = true;
                    m_tlsReady = true;
                }
            }
            // Watched for writing only while output waits, so idle
            // connections cost no wake-ups. A TLS renegotiation holds the
            // output back: then only when the handshake has bytes to write.
            auto tls = m_tlsSessions.empty() ? m_tlsSessions.end() : m_tlsSessions.find(descriptor);
            if (tls != m_tlsSessions.end() && tls->second->Renegotiating()) {
                if (tls->second->WantsWrite())
                    events |= POLLOUT;
            } else if (HasOutput(descriptor, connection->second)) {
                events |= POLLOUT;
            }
        } else {
            auto connecting = m_connecting.find(descriptor);
            if (connecting != m_connecting.end())
                entry = PollEntry{Kind::Connecting, connecting->second};
            else if (!IsListener(descriptor))
                continue;
        }
        m_pollFds.push_back(pollfd{descriptor, events, 0});
        m_pollEntries.push_back(entry);
    }
}

void SocketManagerImpl::WatchOnce(const void* owner, int descriptor, short events, std::function<void()> ready)
{
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        auto found = m_watches.find(owner);
        // The same watch again: the poll set has it already.
        if (found != m_watches.end() && found->second.descriptor == descriptor && found->second.events == events) {
            found->second.ready = std::move(ready);
            return;
        }
        m_watches[owner] = Watch{descriptor, events, std::move(ready)};
    }
    Wake();
}

void SocketManagerImpl::Unwatch(const void* owner)
{
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_watches.erase(owner);
}

void SocketManagerImpl::Wake()
{
    // An answer queued on the socket thread itself (in a data-received
    // notification) goes out in this pass or is watched for in the next
    // poll set.
    if (m_passThread.load(std::memory_order_relaxed) == std::this_thread::get_id())
        return;
    const uint64_t one = 1;
    // A full counter already wakes the poll; nothing else can fail here.
    [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
}

void SocketManagerImpl::DrainWake()
{
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(m_wakeFd, &count, sizeof count);
}

void SocketManagerImpl::WatchOutput(Port* port)
{
    if (m_sendWakers.count(port) != 0)
        return;
    // Output queued by a channel is sent at once instead of after the
    // current wait.
    m_sendWakers[port] = port->dataToSend.connect([this, port] { SendNow(port); });
    // A channel stepped a port held back for want of room.
    m_takeWakers[port] = port->dataTaken.connect([this] { Wake(); });
}

void SocketManagerImpl::SendNow(Port* port)
{
    if (m_passThread.load(std::memory_order_relaxed) == std::this_thread::get_id() && m_inPass)
        return;
    // Never waits for the manager: a pass that holds it sends the output
    // itself once woken.
    std::unique_lock<std::recursive_mutex> hold(m_lock, std::try_to_lock);
    if (!hold.owns_lock()) {
        Wake();
        return;
    }
    auto byPort = m_connectionOfPort.find(port);
    if (byPort == m_connectionOfPort.end()) {
        Wake();
        return;
    }
    const int descriptor = byPort->second;
    try {
        Send(descriptor, port);
    } catch (const std::exception&) {
        // The thread meets the failure again and handles it.
        Wake();
        return;
    }
    if (HasOutput(descriptor, port))
        Wake();
}

bool SocketManagerImpl::HoldBack(Port* port)
{
    if (ReceiveRoom(port) != 0) {
        port->SetReceiveHeldBack(false);
        return false;
    }
    // The port's flag first, then a second look at the room: a channel
    // that took bytes before the flag was up is seen here; one that takes
    // them later sees the flag after its step (CChannel::Step), at the
    // latest after the next one, and wakes the thread.
    port->SetReceiveHeldBack(true);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (ReceiveRoom(port) != 0) {
        port->SetReceiveHeldBack(false);
        return false;
    }
    return true;
}

// --- Starting ports ---

void SocketManagerImpl::StartConnections()
{
    CheckTls();
    try {
        Port* port = nullptr;
        while (m_delayedPorts.TryTake(port))
            m_startQueue.push_back(port);
    } catch (const std::exception&) {
    }
    for (std::size_t count = m_startQueue.size(); count > 0 && !m_startQueue.empty(); --count) {
        Port* port = m_startQueue.front();
        m_startQueue.pop_front();
        StartPort(port);
    }
}

bool SocketManagerImpl::IsServed(Port* port) const
{
    if (m_connectionOfPort.count(port) != 0)
        return true;
    for (const auto& connecting : m_connecting) {
        if (connecting.second == port)
            return true;
    }
    // An outgoing connection in its TLS handshake.
    for (const auto& handshake : m_handshakes) {
        if (handshake.second->port == port && !handshake.second->incoming)
            return true;
    }
    for (const auto& listener : m_listenerPorts) {
        if (std::find(listener.second.begin(), listener.second.end(), port) != listener.second.end())
            return true;
    }
    return false;
}

void SocketManagerImpl::StartPort(Port* port)
{
    // A port registered again while it is served keeps what it has: a second
    // place in a listener's list or a second outgoing connection would leave
    // two sockets for one port.
    if (IsServed(port)) {
        LOG4CXX_DEBUG(PortLogger(*port, m_logger), "StartConnections() " << Text(*port) << " already served");
        return;
    }
    if (!PrepareTls(port))
        return;
    if (const TcpIpServerSetup* server = ServerSetup(*port)) {
        try {
            auto listener = m_listeners.find(server->GetPortNumber());
            if (listener == m_listeners.end()) {
                CreateListener(port, *server);
            } else {
                LOG4CXX_INFO(PortLogger(*port, m_logger), "Socket listener already exists");
                auto ports = m_listenerPorts.find(listener->second);
                if (ports == m_listenerPorts.end())
                    throw PortError("find listener from mDescriptor container", "not in container");
                ports->second.push_back(port);
                std::stable_sort(ports->second.begin(), ports->second.end(), [](Port* a, Port* b) {
                    return MaskOrder(ServerSetup(*a)->GetClientIpMask(), ServerSetup(*b)->GetClientIpMask());
                });
            }
        } catch (const PortError& e) {
            const uint32_t delay = m_delayedPorts.Add(port);
            LOG4CXX_ERROR(PortLogger(*port, m_logger),
                          e.what() << ", retry in " << delay / 1000 << " seconds");
        }
    } else if (const TcpIpClientSetup* client = ClientSetup(*port)) {
        // The standby of a pair makes no connection to a device: held by
        // its channel, or, at the port's first start, before the channel's
        // first step could hold it (the channel releases it once the side
        // may act, or to reach a device it lost). Later starts (retries,
        // releases) are the channel's to decide.
        if (port->IsConnectionHeld())
            return;
        const bool registered = m_registeredPorts.erase(port) != 0;
        if (registered && port->WritesOnlyWhileActing() && !Gateway::System::MayAct()) {
            Hold(port);
            return;
        }
        try {
            ConnectTo(port, *client);
        } catch (const PortError& e) {
            const uint32_t delay = m_delayedPorts.Add(port);
            ConnectFailed(port, std::string(e.what()) + ",  retry in " + std::to_string(delay / 1000) + " seconds");
        }
    }
}

void SocketManagerImpl::CreateListener(Port* port, const TcpIpServerSetup& setup)
{
    // The address the plant gives the port (its own, its interface's, or
    // the gateway-wide one of the options); numeric only, never a name
    // lookup, and never every address unless one of them says so.
    const std::string address = setup.BindAddress(m_listenAddress);
    AddrInfoPtr addresses =
        Lookup(address.c_str(), setup.GetPortNumber(), AI_PASSIVE | AI_NUMERICHOST, AF_UNSPEC);
    const addrinfo& first = *addresses;
    errno = 0;
    // Non-blocking: a client that gives up between the poll and the accept
    // must not stall the thread in accept.
    const int descriptor = socket(first.ai_family, first.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                  first.ai_protocol);
    if (descriptor < 0)
        throw PortError("create socket", ErrorText(errno));
    try {
        SetStreamOptions(descriptor);
        if (first.ai_family == AF_INET6) {
            // "::" takes IPv4 clients too (as mapped addresses), whatever the
            // system's default.
            const int zero = 0;
            setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        }
        errno = 0;
        if (bind(descriptor, first.ai_addr, first.ai_addrlen) != 0)
            throw PortError("bind socket", ErrorText(errno));
        errno = 0;
        if (listen(descriptor, ListenBacklog) != 0)
            throw PortError("listen", ErrorText(errno));
    } catch (...) {
        ::close(descriptor);
        throw;
    }
    m_listeners[setup.GetPortNumber()] = descriptor;
    m_listenerPorts[descriptor] = std::deque<Port*>{port};
    m_descriptorSets.AddRead(descriptor);
    LOG4CXX_INFO(PortLogger(*port, m_logger), "Socket listener created for " << Text(*port));
    LOG4CXX_INFO(PortLogger(*port, m_logger),
                 "Listening on " << (address.find(':') == std::string::npos ? address : "[" + address + "]") << ':'
                                 << setup.GetPortNumber());
}

bool SocketManagerImpl::IsListener(int descriptor) const { return m_listenerPorts.count(descriptor) != 0; }

void SocketManagerImpl::RemoveFromListener(Port* port, const TcpIpServerSetup& setup)
{
    for (auto listener = m_listenerPorts.begin(); listener != m_listenerPorts.end(); ++listener) {
        auto& ports = listener->second;
        auto found = std::find(ports.begin(), ports.end(), port);
        if (found == ports.end())
            continue;
        ports.erase(found);
        if (ports.empty()) {
            const int descriptor = listener->first;
            m_descriptorSets.Remove(descriptor);
            m_listenerPorts.erase(listener);
            auto byNumber = m_listeners.find(setup.GetPortNumber());
            if (byNumber != m_listeners.end() && byNumber->second == descriptor)
                m_listeners.erase(byNumber);
            CloseSocket(descriptor);
        }
        return;
    }
}

// --- Accepting ---

bool SocketManagerImpl::AcceptPending(int listener)
{
    // Every connection waiting on the listener is taken now: with a backlog
    // of 1 the kernel drops a client's SYN while two wait, and the client
    // then waits a second for its retransmission.
    bool clean = true;
    for (int taken = 0; taken < MaxAcceptsPerPass && IsListener(listener); ++taken) {
        try {
            if (!Accept(listener))
                break;
        } catch (const PortError& e) {
            LOG4CXX_ERROR(m_logger, e.what());
            clean = false;
        }
    }
    return clean;
}

bool SocketManagerImpl::Accept(int listener)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    errno = 0;
    const int descriptor =
        accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (descriptor < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return false;
        throw PortError("accept", ErrorText(errno));
    }
    char text[46] = {};
    uint16_t peerPort = 0;
    if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof text);
        peerPort = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    } else {
        const auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        // An IPv4 client of a "::" listener is matched and named by its IPv4
        // address, as on an IPv4 listener.
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr))
            inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        peerPort = ntohs(v6->sin6_port);
    }
    AddIncomingConnection(listener, text, descriptor, std::string(text) + ":" + std::to_string(peerPort));
    return true;
}

void SocketManagerImpl::AddIncomingConnection(int listener, const std::string& client, int descriptor,
                                              const std::string& peer)
{
    auto ports = m_listenerPorts.find(listener);
    if (ports == m_listenerPorts.end()) {
        CloseSocket(descriptor);
        throw PortError("add incoming connection", "listener not found");
    }
    // An IPv6 client (of a "::" listener) is admitted by the mask 0.0.0.0
    // only: the masks are IPv4 masks.
    const IpAddress address = IpAddress::IsDottedQuad(client) ? IpAddress(client) : IpAddress();
    Port* taker = nullptr;
    Port* fullGroup = nullptr;
    uint32_t groupSize = 0;
    bool admitted = false;
    try {
        // A copy: a handler of the closed signal may change the list.
        const std::deque<Port*> candidates = ports->second;
        for (Port* port : candidates) {
            const TcpIpServerSetup* setup = ServerSetup(*port);
            if (setup == nullptr || !IsClientAllowed(setup->GetClientIpMask(), address))
                continue;
            admitted = true;
            const uint32_t group = setup->GetRedundancyGroup();
            if (fullGroup != nullptr && group != ServerSetup(*fullGroup)->GetRedundancyGroup())
                break;
            if (group != 0) {
                // A port of a redundancy group: the client takes the
                // group's first free port; a busy one is passed over.
                ++groupSize;
                // A TLS client is weighed against an open connection only once
            // it is verified: a stranger never closes a centre's connection.
            if (port->IsOpen() && setup->GetTls() == nullptr) {
                    if (fullGroup == nullptr)
                        fullGroup = port;
                    continue;
                }
                EndRefusalBurst(*port);
                taker = port;
                break;
            }
            // A TLS client is weighed against an open connection only once
            // it is verified: a stranger never closes a centre's connection.
            if (port->IsOpen() && setup->GetTls() == nullptr) {
                if (!MayTakeOver(*port, *setup, client)) {
                    WarnRefused(port, client,
                                "Incoming connection from " + client + " rejected, old connection still active.");
                    break;
                }
                WarnRefused(port, "takeover " + client, "Incoming connection from " + client + ", force close old connection.",
                    "taken over");
                port->Close("");
            }
            taker = port;
            break;
        }
    } catch (...) {
        ::close(descriptor);
        throw;
    }
    if (taker == nullptr && fullGroup != nullptr) {
        CloseSocket(descriptor);
        RefuseForFullGroup(*fullGroup, client, groupSize);
        return;
    }
    if (taker == nullptr) {
        // Closed before a byte is read or written. A client that no mask
        // admits is warned of once per address and minute (a scan or a
        // client that keeps retrying writes no line per attempt); one that
        // a port with an open connection turned away was warned of above.
        CloseSocket(descriptor);
        if (!admitted && !ports->second.empty()) {
            Port* first = ports->second.front();
            WarnRefused(first, client,
                        "Incoming connection from " + client + " to port " +
                            std::to_string(ServerSetup(*first) ? ServerSetup(*first)->GetPortNumber() : 0) +
                            " refused: no client-mask admits it");
        }
        return;
    }
    if (TlsOf(*taker) != nullptr) {
        AddConnectionOrHandshake(descriptor, taker, client, peer, true);
        return;
    }
    AddConnection(descriptor, taker, peer);
    LOG4CXX_INFO(PortLogger(*taker, m_logger), "Incoming connection from " + client + " established.");
}

bool SocketManagerImpl::MayTakeOver(Port& port, const TcpIpServerSetup& setup, const std::string& client)
{
    if (setup.GetForceClose() == 0)
        return false;
    // A mask that names addresses is the plant's word that they are the
    // centre's: any of them may take the centre's connection over.
    if (!setup.GetClientIpMask().IsNull())
        return true;
    // A port open to every client names no centre: only the front-end of
    // the connection itself, coming back from the same address (its old
    // connection half-open after a crash), takes it over; any other client,
    // a local one above all, is no centre.
    const std::string peer = port.GetPeerName();
    const std::string::size_type colon = peer.rfind(':');
    return colon != std::string::npos && peer.compare(0, colon, client) == 0;
}

uint64_t SocketManagerImpl::GroupKey(const Port& port)
{
    const TcpIpServerSetup* setup = ServerSetup(port);
    if (setup == nullptr || setup->GetRedundancyGroup() == 0)
        return 0;
    return (uint64_t{setup->GetPortNumber()} << 32) | setup->GetRedundancyGroup();
}

void SocketManagerImpl::RefuseForFullGroup(Port& member, const std::string& client, uint32_t groupSize)
{
    // A client that keeps coming back while the group is full makes one
    // warning, and one more line with the count when the burst ends (a port
    // of the group is free again) or after a minute of it.
    RefusalBurst& burst = m_refusalBursts[GroupKey(member)];
    const time_t now = Gateway::System::MonotonicTv().tv_sec;
    if (burst.refused == 0) {
        burst.started = now;
        LOG4CXX_WARN(PortLogger(member, m_logger),
                     "Incoming connection from " + client + " rejected, all " + std::to_string(groupSize) +
                         " connections of the redundancy group active.");
    } else if (now - burst.started >= 60 || now < burst.started) {
        LOG4CXX_WARN(PortLogger(member, m_logger),
                     std::to_string(burst.refused) + " more incoming connections rejected, all " +
                         std::to_string(groupSize) + " connections of the redundancy group active.");
        burst.started = now;
        burst.refused = 0;
    } else {
        LOG4CXX_DEBUG(PortLogger(member, m_logger), "Incoming connection from " + client + " rejected, group full");
    }
    ++burst.refused;
}

void SocketManagerImpl::EndRefusalBurst(Port& member)
{
    auto burst = m_refusalBursts.find(GroupKey(member));
    if (burst == m_refusalBursts.end())
        return;
    if (burst->second.refused > 1)
        LOG4CXX_INFO(PortLogger(member, m_logger),
                     std::to_string(burst->second.refused - 1) +
                         " more incoming connections rejected while the redundancy group was full.");
    m_refusalBursts.erase(burst);
}

void SocketManagerImpl::AddConnection(int descriptor, Port* port, const std::string& peer)
{
    // Bookkeeping first, so the descriptor is owned whatever the port's
    // handlers do.
    m_connectionOfPort.emplace(port, descriptor);
    m_connections.emplace(descriptor, port);
    m_pendingOutput[descriptor] = std::make_unique<PendingOutput>();
    m_descriptorSets.AddRead(descriptor);
    port->ClearBuffers();
    if (auto* tcp = dynamic_cast<TcpIpPort*>(port))
        tcp->SetDescriptor(descriptor);
    m_delayedPorts.Remove(port);
    port->SetPeerName(peer);
    // The port begins its new connection here, under the manager's lock, so
    // a close named for an earlier connection (CloseConnectionIfCurrent)
    // never meets this one.
    port->PortIsOpen();
}

void SocketManagerImpl::CloseConnection(std::map<int, Port*>::iterator entry, const std::string& reason, bool retry)
{
    Port* port = entry->second;
    const int descriptor = entry->first;
    // A side that has just stopped acting drops the queues toward its
    // centres before it ends the first of their connections.
    DropQueuesAtYield();
    LOG4CXX_DEBUG(m_logger, "CloseConnection() " << Text(*port));
    if (retry)
        LOG4CXX_INFO(PortLogger(*port, m_logger), "Close connection, " + reason);
    else
        LOG4CXX_INFO(PortLogger(*port, m_logger), "connection to the device closed: " + reason);
    // The descriptor leaves the bookkeeping before it is closed, so a failed
    // close can never leave a dead descriptor watched.
    auto byPort = m_connectionOfPort.find(port);
    if (byPort != m_connectionOfPort.end() && byPort->second == descriptor)
        m_connectionOfPort.erase(byPort);
    m_descriptorSets.Remove(descriptor);
    m_connections.erase(entry);
    // A client's connection (a centre's) whose peer has stopped taking what
    // was sent is reset: what the kernel still holds for it would otherwise
    // reach the centre once the line heals or the centre reads again,
    // values older than those another connection (the new active side of a
    // pair, the centre's next connection) has given it since. The frames not
    // confirmed go out again from the journal on the connection that serves
    // the centre next.
    const bool centre = ClientSetup(*port) == nullptr;
    bool resetClient = centre && PeerStoppedTaking(descriptor);
    // A side of a pair that may no longer act holds a centre's connection
    // with bytes not yet acknowledged instead of closing it at once: an
    // orderly close would let the kernel deliver them whenever a cut line
    // heals, after the new active side's newer values; a reset now would
    // drop the answers owed on a link slower than the close (see
    // m_heldCloses).
    const bool stoppedActing = Gateway::System::ActingGated() && !Gateway::System::MayAct();
    const bool standingDown = centre && stoppedActing;
    int unacknowledgedByCentre = 0;
    const bool unacknowledged = centre && !Gateway::System::MayAct() &&
                                ::ioctl(descriptor, SIOCOUTQ, &unacknowledgedByCentre) == 0 &&
                                unacknowledgedByCentre > 0;
    const std::string centreAddress = centre ? PeerAddressOf(descriptor) : std::string();
    // Unless the kernel is still resolving the centre's next hop (this
    // box's own link lost its carrier): then nothing sent can reach the
    // centre before that link comes back, when the queue below the
    // connection would go out with everything written while the side acted.
    // The connection is reset at once, and that queue dropped after it.
    if (unacknowledged && !resetClient && standingDown &&
        Gateway::System::ExamineNeighbourQueue(centreAddress, false).unresolved)
        resetClient = true;
    const bool holdClient = unacknowledged && !resetClient;
    const std::string peerName = port->GetPeerName();
    m_pendingOutput.erase(descriptor);
    port->SetReceiveHeldBack(false);
    if (auto* tcp = dynamic_cast<TcpIpPort*>(port))
        tcp->SetDescriptor(-1);
    auto tls = m_tlsSessions.find(descriptor);
    if (tls != m_tlsSessions.end()) {
        tls->second->Bye();
        m_tlsSessions.erase(tls);
    }
    // A connection this side made and gives up while the peer has not
    // taken everything sent on it (a cut line: the kernel retransmits) is
    // reset: what it holds would otherwise reach the device once the line
    // heals, a request or command no exchange of the gateway waits for any
    // more (on a pair of gateways, while the other side polls).
    bool reset = resetClient;
    if (ClientSetup(*port) != nullptr) {
        int unacknowledged = 0;
        reset = ::ioctl(descriptor, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0;
    }
    // A side that stopped acting drops what its kernel queued below the
    // connection after the reset (below), the reset with it: where the
    // plant grants that, the connection's ends are read first, so the reset
    // can be sent again once the link is back.
    const bool dropAfterReset = reset && stoppedActing;
    const bool granted = Gateway::System::IsGranted(Gateway::System::MachineAction::Network);
    const std::string peerAddress = centre ? centreAddress : PeerAddressOf(descriptor);
    // A device given up while the side acts, the next hop toward it
    // unresolved: kept a while for a yield to come (m_recentResets).
    const bool recentReset = reset && !stoppedActing && !centre && Gateway::System::ActingGated() && granted &&
                             Gateway::System::ExamineNeighbourQueue(peerAddress, false).unresolved;
    Gateway::System::TcpEnds ends;
    std::string endsError = "not read";
    if ((dropAfterReset || recentReset) && granted)
        endsError = Gateway::System::ReadTcpEnds(descriptor, ends);
    if (recentReset && endsError.empty()) {
        const uint64_t now = Gateway::System::SteadyMs();
        m_recentResets.erase(std::remove_if(m_recentResets.begin(), m_recentResets.end(),
                                            [now](const RecentReset& r) { return now >= r.untilMs; }),
                             m_recentResets.end());
        m_recentResets.push_back({ends, peerName, now + RecentResetMs});
    }
    if (reset) {
        const linger hard{1, 0};
        ::setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    errno = 0;
    int closeError = 0;
    if (holdClient) {
        LOG4CXX_DEBUG(m_logger, "connection of " << peerName << " held until the centre acknowledges "
                                                 << unacknowledgedByCentre << " byte(s)");
        m_heldCloses.push_back({descriptor, Gateway::System::SteadyMs() + HeldCloseMs, peerName, centreAddress});
    } else if (::close(descriptor) != 0) {
        closeError = errno;
    }
    if (dropAfterReset) {
        const Gateway::System::NeighbourQueue queue = DropQueueToward(peerAddress, peerName);
        ResetAgainLater(queue, endsError, ends, peerName);
        if (centre && unacknowledged)
            LOG4CXX_INFO(m_logger, "connection of " << peerName << " reset: " << unacknowledgedByCentre
                                                    << " byte(s) written before this gateway stopped acting "
                                                       "not acknowledged"
                                                    << QueuedCopiesText(queue));
    }

    port->NotifyClosed();
    if (GroupKey(*port) != 0)
        EndRefusalBurst(*port);
    try {
        // A client connects again after its delay, unless it is held.
        if (retry && ClientSetup(*port) != nullptr && !port->IsConnectionHeld())
            m_delayedPorts.Add(port);
    } catch (const std::exception&) {
    }
    if (closeError != 0)
        throw PortError("close", ErrorText(closeError));
}

// --- Moving bytes ---

uint32_t SocketManagerImpl::ReceiveRoom(Port* port)
{
    // Only the socket thread fills the ring: between the two reads the
    // size can only shrink, so the answer never exceeds the room.
    const Gateway::Port::Buffer* in = port->GetIoBuffer()->GetIn();
    const uint32_t capacity = in->Capacity();
    const uint32_t size = in->Size();
    return capacity > size ? capacity - size : 0;
}

bool SocketManagerImpl::Receive(int descriptor, Port* port, std::string& peerClosed)
{
    // Never more than the ring has room for: only this thread fills the
    // ring, so the room can only grow until the bytes are pushed, and no
    // received byte overwrites one the channel has not taken yet.
    const uint32_t room = std::min(ReceiveRoom(port), MaxTransfer);
    if (room == 0)
        return true;
    uint8_t* buffer = m_passBuffer.data();
    errno = 0;
    auto tls = m_tlsSessions.find(descriptor);
    ssize_t received = 0;
    if (tls != m_tlsSessions.end()) {
        received = tls->second->Receive(buffer, room);
        if (received == TlsSession::Again)
            return true;
        if (received == TlsSession::Error && tls->second->RenegotiationFailed()) {
            EndRenegotiation(descriptor, port, tls->second->FailReason());
            peerClosed = "TLS renegotiation failed";
            return false;
        }
        if (received == TlsSession::Error) {
            // A peer's broken record or alert ends its connection.
            peerClosed = "TLS: " + tls->second->FailReason();
            CloseConnection(m_connections.find(descriptor), peerClosed);
            return false;
        }
    } else {
        received = recv(descriptor, buffer, room, 0);
    }
    if (received == 0) {
        CloseConnection(m_connections.find(descriptor), "connection reset by peer");
        peerClosed = "Connection reset by peer (remote)";
        return false;
    }
    if (received < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
            return true;
        if (error == ECONNRESET) {
            peerClosed = ErrorText(ECONNRESET);
            CloseConnection(m_connections.find(descriptor), peerClosed);
            return false;
        }
        throw PortError("receive data", ErrorText(error));
    }
    const log4cxx::LoggerPtr readLogger = port->GetReadLogger();
    if (readLogger && readLogger->isTraceEnabled())
        LOG4CXX_TRACE(readLogger, HexDump(buffer, static_cast<std::size_t>(received)));
    port->GetIoBuffer()->GetIn()->PushBlock(buffer, static_cast<uint32_t>(received));
    port->CountBytesIn(static_cast<uint64_t>(received));
    Gateway::Port::TrafficRecorder::Instance().Record(port, true, reinterpret_cast<const uint8_t*>(buffer),
                                                      static_cast<std::size_t>(received));
    port->NotifyDataReceived();
    return true;
}

void SocketManagerImpl::CheckHeldBack(int descriptor)
{
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    // A hang-up without a pending error is a reset whose error was taken.
    if (error == 0)
        error = ECONNRESET;
    CloseConnection(m_connections.find(descriptor), ErrorText(error));
    throw PortError("receive data", ErrorText(error));
}

bool SocketManagerImpl::HasOutput(int descriptor, Port* port)
{
    auto pending = m_pendingOutput.find(descriptor);
    if (pending != m_pendingOutput.end() && pending->second->count != 0)
        return true;
    return !port->GetIoBuffer()->GetOut()->IsEmpty();
}

void SocketManagerImpl::Send(int descriptor, Port* port)
{
    auto tls = m_tlsSessions.find(descriptor);
    if (tls != m_tlsSessions.end() && tls->second->Renegotiating()) {
        // The handshake goes on whether or not output waits.
        if (tls->second->Send(nullptr, 0) == TlsSession::Error) {
            EndRenegotiation(descriptor, port, tls->second->FailReason());
            return;
        }
        if (tls->second->Renegotiating())
            return;
    }
    auto found = m_pendingOutput.find(descriptor);
    if (found == m_pendingOutput.end())
        return;
    PendingOutput& pending = *found->second;
    // A master's requests leave only while this gateway may act, judged
    // now: a side held up since its master handed them over (its lease
    // lapsed, its partner may have taken over) sends none of them; each then
    // ends as a request the device never answered. Only the rest of a frame
    // the socket took a part of already goes, so the device never gets half
    // a frame followed by another's bytes.
    if (port->WritesOnlyWhileActing())
        DropOutputWhileNotActing(port);
    // Up to one pass's worth is taken from the out buffer in one step; a
    // channel that writes meanwhile appends behind it.
    if (pending.count == 0 && TakeOutput(port, pending) == 0)
        return;
    const uint8_t* bytes = pending.bytes + pending.start;
    if (tls != m_tlsSessions.end()) {
        SendRecords(descriptor, port, *tls->second, pending);
        return;
    }
    errno = 0;
    // Never SIGPIPE on a connection the peer has closed; never wait for a
    // peer that does not read (the socket is non-blocking). What the socket
    // does not take stays pending and goes first next time.
    const ssize_t sent = send(descriptor, bytes, pending.count, MSG_NOSIGNAL);
    if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return;
        throw PortError("send", ErrorText(errno));
    }
    Sent(port, pending, static_cast<uint32_t>(sent));
}

void SocketManagerImpl::DropOutputWhileNotActing(Port* port)
{
    Buffer& out = *port->GetIoBuffer()->GetOut();
    uint32_t dropped = 0;
    {
        std::lock_guard<Buffer::Mutex> hold(out.GetMutex());
        if (out.IsEmpty() || Gateway::System::MayAct())
            return;
        dropped = out.Size();
        out.Clear();
        port->CountOutputDropped();
    }
    if (const log4cxx::LoggerPtr& logger = port->GetLogger())
        LOG4CXX_INFO(logger, dropped << " byte(s) to the device not sent: this gateway may no longer act");
}

uint32_t SocketManagerImpl::TakeOutput(Port* port, PendingOutput& pending)
{
    if (pending.start != 0) {
        std::memmove(pending.bytes, pending.bytes + pending.start, pending.count);
        pending.start = 0;
    }
    uint8_t* end = pending.bytes + pending.count;
    const uint32_t taken = port->GetIoBuffer()->GetOut()->PopBlock(end, MaxTransfer - pending.count);
    // What the channel wrote since the last pass, for a traffic viewer.
    Gateway::Port::TrafficRecorder::Instance().Record(port, false, end, taken);
    pending.count += taken;
    return taken;
}

void SocketManagerImpl::Sent(Port* port, PendingOutput& pending, uint32_t sent)
{
    const log4cxx::LoggerPtr writeLogger = port->GetWriteLogger();
    if (writeLogger && writeLogger->isTraceEnabled())
        LOG4CXX_TRACE(writeLogger, HexDump(pending.bytes + pending.start, sent));
    port->CountBytesOut(sent);
    pending.start += sent;
    pending.count -= sent;
}

void SocketManagerImpl::SendRecords(int descriptor, Port* port, TlsSession& session, PendingOutput& pending)
{
    // One record per frame of the port's protocol (a peer that takes one
    // frame per wake-up of its socket finds each next frame in the socket,
    // never left inside a record it has read); the records of one pass
    // leave together, in as few segments as the socket allows (cork).
    // A block taken from the out buffer may end inside a frame, or before
    // the frame's length can be read: then the rest of the frame is taken
    // from the out buffer first, so that the frame leaves whole in one record
    // and no record holds the end of one frame and the frames behind it.
    const Port::FrameLength frameLength = port->GetFrameLength();
    auto nextRecord = [&] {
        if (!frameLength)
            return pending.count;
        uint32_t frame = frameLength(pending.bytes + pending.start, pending.count);
        if ((frame == 0 || frame > pending.count) && pending.start != 0) {
            TakeOutput(port, pending);
            frame = frameLength(pending.bytes, pending.count);
        }
        return frame != 0 ? std::min(frame, pending.count) : pending.count;
    };
    if (pending.record == 0)
        pending.record = nextRecord();
    struct Cork {
        int descriptor;
        bool on;
        Cork(int d, bool several) : descriptor(d), on(several)
        {
            const int one = 1;
            if (on)
                on = setsockopt(descriptor, IPPROTO_TCP, TCP_CORK, &one, sizeof one) == 0;
        }
        ~Cork()
        {
            const int zero = 0;
            if (on)
                setsockopt(descriptor, IPPROTO_TCP, TCP_CORK, &zero, sizeof zero);
        }
    } cork(descriptor, pending.record < pending.count);
    while (pending.count != 0) {
        if (pending.record == 0)
            pending.record = nextRecord();
        // After Again the same bytes come again: the same frame, the same
        // length.
        const long sent = session.Send(pending.bytes + pending.start, pending.record);
        if (sent == TlsSession::Again)
            return;
        if (sent == TlsSession::Error && session.RenegotiationFailed()) {
            EndRenegotiation(descriptor, port, session.FailReason());
            return;
        }
        if (sent < 0)
            throw PortError("send", "TLS: " + session.FailReason());
        pending.record -= std::min(pending.record, static_cast<uint32_t>(sent));
        Sent(port, pending, static_cast<uint32_t>(sent));
    }
}

// --- Outgoing connections ---

void SocketManagerImpl::ConnectTo(Port* port, const TcpIpClientSetup& setup)
{
    // A connection made again as the side begins to act says so once it is
    // made.
    if (m_connectFailures.count(port) == 0 && m_releasedPorts.count(port) == 0)
        LOG4CXX_INFO(PortLogger(*port, m_logger), "Connecting to " << setup);
    else
        LOG4CXX_DEBUG(PortLogger(*port, m_logger), "Connecting to " << setup);
    // The dotted form of the octets: a kept text such as 192.168.010.001
    // would be read as octal by the resolver.
    const std::string host = setup.GetIpAddress().ToDottedString();
    AddrInfoPtr addresses = Lookup(host.c_str(), setup.GetPortNumber(), 0);
    const addrinfo& first = *addresses;
    errno = 0;
    const int descriptor = socket(first.ai_family, first.ai_socktype | SOCK_CLOEXEC, first.ai_protocol);
    if (descriptor < 0)
        throw PortError("create socket", ErrorText(errno));
    try {
        SetStreamOptions(descriptor);
        errno = 0;
        const int flags = fcntl(descriptor, F_GETFL);
        if (flags < 0)
            throw PortError("read fd flags", ErrorText(errno));
        errno = 0;
        if (fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) < 0)
            throw PortError("set fd flags", ErrorText(errno));
        errno = 0;
        if (connect(descriptor, first.ai_addr, first.ai_addrlen) != 0) {
            if (errno != EINPROGRESS)
                throw PortError("connect", ErrorText(errno));
            AddConnecting(descriptor, port);
            return;
        }
    } catch (...) {
        ::close(descriptor);
        throw;
    }
    AddConnectionOrHandshake(descriptor, port, SetupText(*port), SetupText(*port), false);
}

void SocketManagerImpl::ConnectFailed(Port* port, const std::string& text)
{
    // A peer that stays away is one warning: what it means for the station
    // (its last address gone) its protocol says.
    m_releasedPorts.erase(port);
    if (m_connectFailures[port]++ == 0)
        LOG4CXX_WARN(PortLogger(*port, m_logger), text);
    else
        LOG4CXX_DEBUG(PortLogger(*port, m_logger), text);
}

void SocketManagerImpl::AddConnecting(int descriptor, Port* port)
{
    m_connecting[descriptor] = port;
    m_descriptorSets.AddWrite(descriptor);
}

void SocketManagerImpl::CheckConnect(int descriptor, Port* port)
{
    m_connecting.erase(descriptor);
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        auto failures = m_connectFailures.find(port);
        if (m_releasedPorts.erase(port) != 0) {
            LOG4CXX_INFO(PortLogger(*port, m_logger), "Connected to " << Text(*port) << ": connection to the device made again");
        } else if (failures == m_connectFailures.end()) {
            LOG4CXX_INFO(PortLogger(*port, m_logger), "Connected to " << Text(*port));
        } else {
            LOG4CXX_INFO(PortLogger(*port, m_logger), "Connected to " << Text(*port) << " again after "
                                                                        << failures->second << " failed attempts");
            m_connectFailures.erase(failures);
        }
        m_descriptorSets.Remove(descriptor);
        AddConnectionOrHandshake(descriptor, port, SetupText(*port), SetupText(*port), false);
        return;
    }
    m_descriptorSets.Remove(descriptor);
    const uint32_t delay = m_delayedPorts.Add(port);
    ConnectFailed(port, "Failed to connect to " + Text(*port) + ", retry in " + std::to_string(delay / 1000) +
                            " seconds");
    errno = 0;
    const int closeError = ::close(descriptor) == 0 ? 0 : errno;
    port->NotifyConnectFailed();
    if (closeError != 0)
        throw PortError("close", ErrorText(closeError));
}

// --- TLS ---

const TlsSetup* SocketManagerImpl::TlsOf(const Port& port)
{
    if (const TcpIpServerSetup* server = ServerSetup(port))
        return server->GetTls();
    if (const TcpIpClientSetup* client = ClientSetup(port))
        return client->GetTls();
    return nullptr;
}

bool SocketManagerImpl::PrepareTls(Port* port)
{
    const TlsSetup* setup = TlsOf(*port);
    if (setup == nullptr || m_tlsContexts.count(port) != 0)
        return true;
    try {
        auto context = std::make_unique<TlsContext>(*setup, ServerSetup(*port) != nullptr);
        if (auto warning = context->ExpiryWarning(Gateway::System::Now().tv_sec))
            LOG4CXX_WARN(PortLogger(*port, m_logger), *warning);
        m_tlsContexts[port] = std::move(context);
        return true;
    } catch (const TlsSetupError& e) {
        // A setup fault: the port stays down until it is configured again.
        LOG4CXX_ERROR(PortLogger(*port, m_logger),
                      "TLS setup of " << Text(*port) << " not usable, port not started: " << e.what());
        return false;
    }
}

void SocketManagerImpl::AddConnectionOrHandshake(int descriptor, Port* port, const std::string& client,
                                                 const std::string& peer, bool incoming)
{
    auto context = m_tlsContexts.find(port);
    if (context == m_tlsContexts.end()) {
        AddConnection(descriptor, port, peer);
        return;
    }
    if (incoming && m_handshakes.size() >= MaxIncomingHandshakes) {
        ::close(descriptor);
        WarnRefused(port, client, "TLS connection from " + client + " refused: too many handshakes in progress");
        return;
    }
    auto handshake = std::make_unique<Handshake>();
    handshake->port = port;
    handshake->client = client;
    handshake->peer = peer;
    handshake->incoming = incoming;
    handshake->deadline = Gateway::System::MonotonicTv().tv_sec + HandshakeSeconds;
    try {
        handshake->session = context->second->NewSession(descriptor);
    } catch (const TlsSetupError& e) {
        ::close(descriptor);
        if (!incoming)
            m_delayedPorts.Add(port);
        throw PortError("TLS session", e.what());
    }
    m_handshakes[descriptor] = std::move(handshake);
    StepHandshake(descriptor);
}

void SocketManagerImpl::StepHandshake(int descriptor)
{
    auto entry = m_handshakes.find(descriptor);
    if (entry == m_handshakes.end())
        return;
    Handshake& handshake = *entry->second;
    handshake.progress = handshake.session->Handshake();
    if (handshake.progress == TlsSession::Progress::WantRead || handshake.progress == TlsSession::Progress::WantWrite)
        return;
    if (handshake.progress == TlsSession::Progress::Failed) {
        EndHandshake(entry, handshake.session->FailReason());
        return;
    }
    // Verified: from here on the connection is the port's, as a plain one.
    std::unique_ptr<Handshake> done = std::move(entry->second);
    m_handshakes.erase(entry);
    LOG4CXX_DEBUG(PortLogger(*done->port, m_logger),
                  "TLS session with " << done->peer << ": " << done->session->Describe());
    m_tlsSessions[descriptor] = std::move(done->session);
    if (done->incoming) {
        AdmitIncoming(descriptor, done->port, done->client, done->peer);
    } else {
        AddConnection(descriptor, done->port, done->peer);
    }
}

// The reason is a copy: it may be the ending session's own text.
void SocketManagerImpl::EndHandshake(std::map<int, std::unique_ptr<Handshake>>::iterator entry, std::string reason)
{
    const int descriptor = entry->first;
    std::unique_ptr<Handshake> handshake = std::move(entry->second);
    m_handshakes.erase(entry);
    handshake->session.reset();
    ::close(descriptor);
    Port* port = handshake->port;
    if (handshake->incoming) {
        WarnRefused(port, handshake->client, "TLS connection from " + handshake->client + " refused: " + reason);
        return;
    }
    const uint32_t delay = m_delayedPorts.Add(port);
    WarnRefused(port, handshake->client,
                "TLS connection to " + handshake->client + " refused: " + reason + ", retry in " +
                    std::to_string(delay / 1000) + " seconds");
    port->NotifyConnectFailed();
}

void SocketManagerImpl::AdmitIncoming(int descriptor, Port* port, const std::string& client, const std::string& peer)
{
    const TcpIpServerSetup* setup = ServerSetup(*port);
    if (port->IsOpen() && setup != nullptr) {
        if (!MayTakeOver(*port, *setup, client)) {
            WarnRefused(port, client, "Incoming connection from " + client + " rejected, old connection still active.");
            m_tlsSessions.erase(descriptor);
            ::close(descriptor);
            return;
        }
        WarnRefused(port, "takeover " + client, "Incoming connection from " + client + ", force close old connection.",
                    "taken over");
        port->Close("");
    }
    AddConnection(descriptor, port, peer);
    LOG4CXX_INFO(PortLogger(*port, m_logger), "Incoming connection from " + client + " established.");
}

bool SocketManagerImpl::TlsTimersRunning() const
{
    if (!m_handshakes.empty())
        return true;
    for (const auto& session : m_tlsSessions)
        if (session.second->Renegotiating())
            return true;
    return false;
}

void SocketManagerImpl::CheckTls()
{
    if (m_tlsContexts.empty())
        return;
    const long now = Gateway::System::MonotonicTv().tv_sec;
    for (auto it = m_handshakes.begin(); it != m_handshakes.end();) {
        auto next = std::next(it);
        if (now >= it->second->deadline || now < it->second->deadline - HandshakeSeconds)
            EndHandshake(it, "handshake not completed within " + std::to_string(HandshakeSeconds) + " seconds");
        it = next;
    }
    // A renegotiation the peer leaves unanswered is a refused one: the keys
    // must not outlive their interval.
    std::vector<int> stalled;
    for (const auto& session : m_tlsSessions) {
        const long started = static_cast<long>(session.second->LastKeyChange());
        if (session.second->Renegotiating() && (now >= started + HandshakeSeconds || now < started))
            stalled.push_back(session.first);
    }
    for (int descriptor : stalled) {
        auto connection = m_connections.find(descriptor);
        if (connection != m_connections.end())
            EndRenegotiation(descriptor, connection->second,
                             "renegotiation not completed within " + std::to_string(HandshakeSeconds) + " seconds");
    }
    for (auto& context : m_tlsContexts) {
        if (auto warning = context.second->ExpiryWarning(now))
            LOG4CXX_WARN(PortLogger(*context.first, m_logger), *warning);
    }
}

void SocketManagerImpl::WarnRefused(Port* port, const std::string& address, const std::string& text,
                                    const char* what)
{
    const long now = Gateway::System::MonotonicTv().tv_sec;
    // Addresses not heard of for a minute are forgotten, so a scan of many
    // addresses cannot grow the table without bound.
    if (m_refusals.size() > 1024) {
        for (auto it = m_refusals.begin(); it != m_refusals.end();)
            it = now - it->second.last >= 60 ? m_refusals.erase(it) : std::next(it);
    }
    // Beyond that many addresses within a minute (a scan), the new ones
    // share one entry: still one warning a minute for them all.
    const bool full = m_refusals.size() >= 4096 && m_refusals.count(address) == 0;
    Refusals& refusals = m_refusals[full ? std::string("*") : address];
    if (refusals.last != 0 && now >= refusals.last && now - refusals.last < 60) {
        ++refusals.suppressed;
        LOG4CXX_DEBUG(PortLogger(*port, m_logger), text);
        return;
    }
    std::string line = text;
    if (refusals.suppressed != 0)
        line += " (" + std::to_string(refusals.suppressed) + " more " + what + " in the last minute)";
    refusals.last = now;
    refusals.suppressed = 0;
    LOG4CXX_WARN(PortLogger(*port, m_logger), line);
}

void SocketManagerImpl::EndRenegotiation(int descriptor, Port* port, const std::string& reason)
{
    auto entry = m_connections.find(descriptor);
    if (entry == m_connections.end() || entry->second != port)
        return;
    const std::string peer = port->GetPeerName();
    // The keys must not outlive their interval: a session that cannot renew
    // them ends.
    WarnRefused(port, peer, "TLS connection with " + peer + " closed: " + reason);
    CloseConnection(entry, "TLS keys not renewed");
}

} // namespace Gateway::Port::Network
