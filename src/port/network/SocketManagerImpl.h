#pragma once
// The socket manager's thread: one poll loop over every TCP socket of the
// system. Each pass starts the ports that were registered or whose retry
// delay ran out, waits for socket activity (at most the select timeout, or
// until woken because output was queued or a port was registered or closed),
// accepts clients by the server port's client IP mask, moves received bytes
// into the port's in buffer and the port's out buffer onto the socket, and
// tells the port when its connection opens, closes or fails.
//
// Every socket is non-blocking, so a peer that stops reading never stalls the
// thread (and with it every other TCP port); poll has no limit on descriptor
// numbers. A connection is read only while its port's receive ring has room,
// so TCP's flow control holds a sender that is faster than its channel and
// no received byte is ever overwritten; the channel that takes bytes from a
// full ring wakes the thread (the port's dataTaken), and a reset of a
// connection held back this way is still seen. The manager's lock guards its maps and queues; it is not held
// while the thread waits in poll, so other threads never wait for a pass.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

#include "object/model/LoggerFwd.h"
#include "port/Port.h"
#include "port/network/SocketManager.h"
#include "system/grants/NeighbourQueue.h"
#include "system/grants/TcpReset.h"
#include "system/lock/Lock.h"
#include "system/thread/Thread.h"
#include "system/time/Timer.h"

namespace Gateway::Port::Network {

class IpAddress;
class TlsContext;
class TlsSession;
struct TlsSetup;
class TcpIpServerSetup;
class TcpIpClientSetup;

class SocketManagerImpl : public SocketManager, public libcpp::Thread {
public:
    // Ports that failed (a listener that could not be made, a connect that
    // failed, a client connection that closed) wait here for their next try:
    // after 1 s, then 2, 4 and 8 s, then every 8 s, until a connection of the
    // port is established again.
    class DelayedPorts {
    public:
        class DelayedPort {
        public:
            // Starts the timer with the delay.
            DelayedPort(uint32_t delayMs, Gateway::Port::Port* port);
            bool IsExpired() const { return m_timer.IsExpired(); }
            Gateway::Port::Port* GetPort() const { return m_port; }
            uint32_t GetDelay() const { return m_delay; }
            // Doubles the delay while it is below 8 s, then restarts the timer.
            void IncreaseDelay();

        private:
            uint32_t m_delay;
            libcpp::Timer m_timer;
            Gateway::Port::Port* m_port;
        };

        DelayedPorts();
        DelayedPorts(const DelayedPorts&) = delete;
        DelayedPorts& operator=(const DelayedPorts&) = delete;

        // The port failed: arms its retry and answers the delay in ms (1000
        // for a port without a record, else the record's increased delay).
        uint32_t Add(Gateway::Port::Port* port);
        // The first waiting port whose timer has expired; its record is kept
        // so that the next failure increases the delay. Throws
        // std::runtime_error "no port" when none has expired.
        Gateway::Port::Port* Take();
        // Take without the exception: false when no port is due.
        bool TryTake(Gateway::Port::Port*& port);
        // The port's connection is established: forgets its kept record, so
        // the next failure starts at 1 s again. A waiting record stays.
        void Remove(Gateway::Port::Port* port);
        // Drops every record of the port (waiting or kept): it is withdrawn.
        void Forget(Gateway::Port::Port* port);
        // Ports whose retry timer runs.
        std::size_t WaitingCount() const;

    private:
        std::deque<std::shared_ptr<DelayedPort>> m_waiting;
        std::deque<std::shared_ptr<DelayedPort>> m_released;
        mutable libcpp::Lock m_lock;
    };

    // The descriptors the thread watches: for reading (listeners and
    // connected sockets) or for writing (connects in progress). Output that
    // waits in a port's out buffer adds write interest per pass.
    class DescriptorSets {
    public:
        // Watch for reading only (replaces a write interest).
        void AddRead(int descriptor);
        // Watch for writing only (a connect in progress).
        void AddWrite(int descriptor);
        void Remove(int descriptor);
        bool Contains(int descriptor) const;
        // The highest watched descriptor, -1 when none is watched.
        int GetMax() const;
        std::size_t Count() const { return m_events.size(); }
        // Descriptor -> poll events, in ascending descriptor order.
        const std::map<int, short>& GetEvents() const { return m_events; }

    private:
        std::map<int, short> m_events;
    };

    SocketManagerImpl();
    // Closes the descriptors it still owns; the owner joins the thread first.
    ~SocketManagerImpl() override;

    void Register(Gateway::Port::Port* port) override;
    void UnRegister(Gateway::Port::Port* port) override;
    void WatchOnce(const void* owner, int descriptor, short events, std::function<void()> ready) override;
    void Unwatch(const void* owner) override;
    void CloseConnection(Gateway::Port::Port* port, const std::string& reason) override;
    void CloseConnectionIfCurrent(Gateway::Port::Port* port, uint64_t connection,
                                  const std::string& reason) override;
    // A held client port's connection, or its attempt, is closed ("connection
    // to the device closed: this gateway is the standby of its pair", one
    // INFO line) and no retry is armed; a released one is started in the
    // next pass, and its connection, once made, says it was made again.
    void HoldConnection(Gateway::Port::Port* port, bool held) override;
    void SetSelectTimeout(uint32_t milliseconds) override;
    bool IsConnected(Gateway::Port::Port* port) override;
    void* GetIoService() override;
    void SetWatchdog(std::unique_ptr<Gateway::System::Watchdog> watchdog) override;
    void KickWatchdog() override;
    void CloseSocket(int descriptor) override;

    // Also wakes the thread from its wait, so a stop takes effect at once.
    void RequestStop() override;

    // The local address every listener binds to; empty (the default): each
    // server port's own (TcpIpServerSetup::BindAddress), never every
    // address unless the port says so. Tests and benchmarks bind 127.0.0.1.
    void SetListenAddress(const std::string& dottedAddress);

    // Whether a client IP mask admits a client: 0.0.0.0 admits every client;
    // otherwise the mask's trailing zero octets are wildcards and its leading
    // octets must equal the client's.
    static bool IsClientAllowed(const IpAddress& mask, const IpAddress& client);
    // The order in which the server ports of one listener are offered a
    // client: the most specific mask first (more leading octets fixed), so a
    // 0.0.0.0 port only gets the clients that no narrower mask names; masks
    // of equal specificity in ascending order.
    static bool MaskOrder(const IpAddress& a, const IpAddress& b);

    // The number of listening sockets.
    std::size_t ListenerCount();

protected:
    void main() override;
    // The wait of one pass: ::poll. A test replaces it to act while the
    // thread waits (another thread closing a connection, a descriptor number
    // taken over by another part of the process).
    virtual int Poll(pollfd* descriptors, std::size_t count, int timeoutMs);
    // The wait of a pass when no timer of the thread's own runs (no port
    // waits for its retry or its start, no TLS handshake or renegotiation
    // under way): what needs the thread wakes
    // it, and it still passes (and kicks its watchdog) once a second.
    static constexpr uint32_t IdlePassTimeoutMs = 1000;

private:
    enum class Kind : uint8_t { Wake, Listener, Connection, Connecting, Handshake, Watched };
    // Bytes taken from a connection's out buffer that the socket has not yet
    // taken: they go out first, before anything queued after them.
    struct PendingOutput;
    struct PollEntry {
        Kind kind;
        Gateway::Port::Port* port;
        const void* owner = nullptr;  // of a watched descriptor
        // A connection not read for want of room: watched for a reset only.
        bool paused = false;
        // Decrypted bytes wait in the connection's TLS session: read it
        // whatever the poll says.
        bool tlsPending = false;
    };
    // A TLS connection whose handshake runs: no byte reaches its port
    // before the peer is verified.
    struct Handshake;

    // One pass of the loop; answers false when the pass ended with an error.
    bool Pass();
    void BuildPollSet();
    void StartConnections();
    void StartPort(Gateway::Port::Port* port);
    bool IsServed(Gateway::Port::Port* port) const;
    void CreateListener(Gateway::Port::Port* port, const TcpIpServerSetup& setup);
    bool IsListener(int descriptor) const;
    // Accepts every connection waiting on the listener (at most 16 a pass);
    // false when one of them failed.
    bool AcceptPending(int listener);
    // Accepts one waiting connection; false when none waits.
    bool Accept(int listener);
    // client: the peer's address; peer: its address and port number.
    void AddIncomingConnection(int listener, const std::string& client, int descriptor, const std::string& peer);
    void AddConnection(int descriptor, Gateway::Port::Port* port, const std::string& peer);
    // Refusals of clients while every port of a redundancy group holds a
    // connection, logged once per burst with a count.
    struct RefusalBurst {
        uint64_t refused = 0;
        time_t started = 0;
    };
    // Whether a client admitted to a server port whose connection is open
    // takes it over (the old connection closed): the port forces the close
    // (ForceClose) and the client is the centre's, by a client mask that
    // names addresses or, on a port open to every client, by the address of
    // the connected front-end itself. Others are refused.
    static bool MayTakeOver(Gateway::Port::Port& port, const TcpIpServerSetup& setup, const std::string& client);
    // Listener port number and group of a grouped server port; 0 otherwise.
    static uint64_t GroupKey(const Gateway::Port::Port& port);
    void RefuseForFullGroup(Gateway::Port::Port& member, const std::string& client, uint32_t groupSize);
    void EndRefusalBurst(Gateway::Port::Port& member);
    // retry false: a planned close of a client's connection (its port is
    // held), logged as such, with no retry armed.
    void CloseConnection(std::map<int, Gateway::Port::Port*>::iterator entry, const std::string& reason,
                         bool retry = true);
    // Holds a client port (Port::HoldConnection): called with the lock held.
    void Hold(Gateway::Port::Port* port);
    // Before the gateway ends an accepted connection: what its output holds
    // is sent, as far as the socket takes it without waiting.
    // The peer of the connection has stopped taking what is sent to it.
    bool PeerStoppedTaking(int descriptor) const;
    // The held ends of centres' connections (m_heldCloses): each ends in
    // order once its centre has acknowledged every byte, and is reset once
    // the kernel finds the centre silent or its time is up.
    void StepHeldCloses();
    // A side of a pair that stops acting drops what its kernel queues for
    // its centres below their connections (an unresolved next hop: its own
    // link lost its carrier): once at the yield, for the peer of every
    // accepted connection (m_leasesAtLastYield), and after each reset of a
    // centre's connection (DropQueueToward).
    void DropQueuesAtYield();
    Gateway::System::NeighbourQueue DropQueueToward(const std::string& address, const std::string& peerName);
    // A connection reset by a side that stopped acting, whose reset went
    // with the queue dropped after it (its own link lost its carrier): where
    // ends were read before the close, the reset is sent again once the next
    // hop toward the peer is no longer being resolved (m_pendingResets), so
    // the peer learns the end when the link comes back, not when it next
    // sends.
    void ResetAgainLater(const Gateway::System::NeighbourQueue& dropped, const std::string& endsError,
                         const Gateway::System::TcpEnds& ends, const std::string& peerName);
    void StepPendingResets();
    void SendBeforeClose(int descriptor, Gateway::Port::Port* port);
    // Moves what the connection received into its port's ring. A peer that
    // closed or reset the connection (an ordinary end, which the port has
    // logged with its reason) closes it here and answers false with the
    // reason in peerClosed; any other failure throws PortError.
    bool Receive(int descriptor, Gateway::Port::Port* port, std::string& peerClosed);
    // Free bytes in the port's receive ring.
    static uint32_t ReceiveRoom(Gateway::Port::Port* port);
    void Send(int descriptor, Gateway::Port::Port* port);
    // Sends the pending bytes over the connection's TLS session, one record
    // per frame of the port's protocol.
    void SendRecords(int descriptor, Gateway::Port::Port* port, TlsSession& session, PendingOutput& pending);
    // Counts and traces sent bytes and takes them off the pending ones.
    static void Sent(Gateway::Port::Port* port, PendingOutput& pending, uint32_t sent);
    static uint32_t TakeOutput(Gateway::Port::Port* port, PendingOutput& pending);
    // Empties the out buffer of a port that writes only while this gateway
    // may act, when it may not (one INFO line with the count).
    static void DropOutputWhileNotActing(Gateway::Port::Port* port);
    // A connection held back for want of room reported a hang-up or an
    // error: a reset closes it as a reset seen while reading would.
    void CheckHeldBack(int descriptor);
    // The port's ring has no room: its connection is held back, and the
    // port says so (IsReceiveHeldBack), so the channel wakes the thread.
    bool HoldBack(Gateway::Port::Port* port);
    bool HasOutput(int descriptor, Gateway::Port::Port* port);
    void RemoveFromListener(Gateway::Port::Port* port, const TcpIpServerSetup& setup);
    void ConnectTo(Gateway::Port::Port* port, const TcpIpClientSetup& setup);
    void AddConnecting(int descriptor, Gateway::Port::Port* port);
    void CheckConnect(int descriptor, Gateway::Port::Port* port);
    void WatchOutput(Gateway::Port::Port* port);
    // Output queued by another thread: sent from that thread at once when
    // the manager is free (no pass runs), so a request leaves without a
    // hop to the socket thread; otherwise, and for what the socket does not
    // take, the thread is woken.
    void SendNow(Gateway::Port::Port* port);
    void Wake();
    void DrainWake();

    // --- TLS (ports whose setup has a TLS part) ---
    static const TlsSetup* TlsOf(const Gateway::Port::Port& port);
    // Reads the port's TLS files once; false (logged as a setup fault) when
    // they cannot be used: the port is not started.
    bool PrepareTls(Gateway::Port::Port* port);
    // A connection of a TLS port begins its handshake; others are added.
    void AddConnectionOrHandshake(int descriptor, Gateway::Port::Port* port, const std::string& client,
                                  const std::string& peer, bool incoming);
    void StepHandshake(int descriptor);
    void EndHandshake(std::map<int, std::unique_ptr<Handshake>>::iterator entry, std::string reason);
    // A verified incoming connection takes its port as a plain one would.
    void AdmitIncoming(int descriptor, Gateway::Port::Port* port, const std::string& client, const std::string& peer);
    // Handshakes past their time and certificates near their end.
    void CheckTls();
    // A handshake or a renegotiation is under way: its deadline needs the
    // pass's short timeout.
    bool TlsTimersRunning() const;
    // One WARN per peer address and minute; later refusals are counted.
    // what: the word for the events counted between two warnings.
    void WarnRefused(Gateway::Port::Port* port, const std::string& address, const std::string& text,
                     const char* what = "refused");
    // Closes a TLS connection whose peer refused or failed the renewal of
    // its keys, with one WARN (bursts counted as other refusals are).
    void EndRenegotiation(int descriptor, Gateway::Port::Port* port, const std::string& reason);

    std::map<uint16_t, int> m_listeners;
    std::map<int, std::deque<Gateway::Port::Port*>> m_listenerPorts;
    // Descriptors watched for their owners (WatchOnce), and the callbacks of
    // those that became ready in a pass, run after it outside the lock.
    struct Watch {
        int descriptor;
        short events;
        std::function<void()> ready;
    };
    std::map<const void*, Watch> m_watches;
    std::vector<std::function<void()>> m_watchesReady;
    std::map<int, Gateway::Port::Port*> m_connections;
    std::map<Gateway::Port::Port*, int> m_connectionOfPort;
    std::deque<Gateway::Port::Port*> m_startQueue;
    DelayedPorts m_delayedPorts;
    // Failed connection attempts of a client port since it last connected:
    // the first of a burst is a warning, the rest debug lines, and the
    // connection that ends the burst says how many failed.
    std::map<Gateway::Port::Port*, uint32_t> m_connectFailures;
    void ConnectFailed(Gateway::Port::Port* port, const std::string& text);
    std::map<int, Gateway::Port::Port*> m_connecting;
    // Client ports released from a hold whose connection is not made yet.
    std::set<Gateway::Port::Port*> m_releasedPorts;
    // Ports registered and not started since.
    std::set<Gateway::Port::Port*> m_registeredPorts;
    std::recursive_mutex m_lock;
    DescriptorSets m_descriptorSets;
    uint32_t m_selectTimeout = 5;
    std::unique_ptr<Gateway::System::Watchdog> m_watchdog;
    std::mutex m_watchdogLock;
    log4cxx::LoggerPtr m_logger;

    std::string m_listenAddress;
    int m_wakeFd = -1;
    // The socket thread, which needs no wake-up: it builds the next poll set
    // from what it finds when its pass ends.
    std::atomic<std::thread::id> m_passThread{};
    // The socket thread is inside its pass (read and written by it only):
    // output queued then goes out at the pass's end; output queued by the
    // work it runs after the pass is sent at once.
    bool m_inPass = false;
    std::map<int, std::unique_ptr<PendingOutput>> m_pendingOutput;
    // A centre's connection that a side of a pair which may no longer act
    // ends while the centre has not acknowledged every byte sent on it, and
    // the kernel has not found it silent yet. Its last bytes are either
    // owed (the answers to the order that made the side yield, written just
    // before the close) or stale (frames written while the side acted, to a
    // centre cut off a moment ago): only the centre's acknowledgements tell
    // which. The descriptor is kept open, no longer the port's, until the
    // centre has acknowledged every byte (a live link, however slow: ended
    // in order), or the kernel's retransmission or window-probe timer fires
    // (no acknowledgement within the timeout the kernel set from the link's
    // own round trips: reset, nothing held reaches the centre when its line
    // heals), or HeldCloseMs pass (reset: a centre whose own acknowledge
    // timeout is that long has given the connection up by then, and what
    // is left is older than what the active side has sent since).
    struct HeldClose {
        int descriptor;
        uint64_t untilMs;
        std::string peer;
        std::string address;  // the centre's IP address
    };
    std::vector<HeldClose> m_heldCloses;
    static constexpr uint32_t HeldCloseMs = 15000;
    // Resets to send again (ResetAgainLater): each looked at every
    // ResetLookMs, given up after ResetAgainMs (the peer has given the
    // connection up by then, or learnt its end from its own next send).
    struct PendingReset {
        Gateway::System::TcpEnds ends;
        std::string peerName;
        uint64_t nextLookMs;
        uint64_t untilMs;
    };
    std::vector<PendingReset> m_pendingResets;
    // Connections to devices this side reset while it still acted (a
    // master gave its device up: its requests timed out) with the next hop
    // toward the device unresolved: their last requests, and the resets,
    // wait below them until the link comes back or the kernel's tries end
    // (about 3 s). A yield within RecentResetMs drops those queues too, as
    // for the connections still open, and sends the resets again.
    struct RecentReset {
        Gateway::System::TcpEnds ends;
        std::string peerName;
        uint64_t untilMs;
    };
    std::vector<RecentReset> m_recentResets;
    static constexpr uint32_t RecentResetMs = 5000;
    static constexpr uint32_t ResetLookMs = 100;
    static constexpr uint32_t ResetAgainMs = 60000;
    // Wakes the thread when this side of a pair stops acting.
    uint64_t m_actingEndedListener = 0;
    // The pair's leases granted (Gateway::System::LeasesGranted) when the
    // queues of the centres' next hops were last dropped at a yield.
    uint64_t m_leasesAtLastYield = 0;
    // Output queued on a registered port wakes the thread, and so do bytes
    // taken from a registered port's ring while a connection is held back.
    std::map<Gateway::Port::Port*, Gateway::Port::PortConnection> m_sendWakers;
    std::map<Gateway::Port::Port*, Gateway::Port::PortConnection> m_takeWakers;
    // The pass's poll set, kept so that a pass allocates nothing.
    std::vector<pollfd> m_pollFds;
    std::vector<PollEntry> m_pollEntries;
    std::vector<uint8_t> m_passBuffer;

    std::map<Gateway::Port::Port*, std::unique_ptr<TlsContext>> m_tlsContexts;
    std::map<int, std::unique_ptr<Handshake>> m_handshakes;
    std::map<int, std::unique_ptr<TlsSession>> m_tlsSessions;
    struct Refusals {
        long last = 0;
        unsigned suppressed = 0;
    };
    // Refused clients by address (TLS handshakes, client masks): one
    // warning per address and minute.
    std::map<std::string, Refusals> m_refusals;
    // A TLS connection has decrypted bytes waiting: the pass does not wait.
    bool m_tlsReady = false;
    std::map<uint64_t, RefusalBurst> m_refusalBursts;
};

} // namespace Gateway::Port::Network
