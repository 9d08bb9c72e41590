#pragma once
// The edge node's MQTT session on libmosquitto, run from the caller's loop:
// no thread of its own. Step connects (to the brokers of the list in turn),
// reads and writes the socket when it is ready and keeps the session alive;
// the session's events go to the edge node. MQTT 3.1.1 with a clean session,
// or MQTT 5 with a clean start and a session that ends with the connection;
// the orderly end is NDEATH first, then a normal DISCONNECT, for both.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sparkplug/EdgeNode.h"

struct mosquitto;
struct mosquitto_message;

namespace Gateway::Sparkplug {

struct MosquittoLibrary;

struct BrokerUrl {
    std::string host;
    uint16_t port = 1883;
    bool tls = false;
};
// "mqtt://host:port", "mqtts://host:port", "tcp://…", "ssl://…", "host:port"
// or "host"; nullopt for anything else.
std::optional<BrokerUrl> ParseBrokerUrl(const std::string& url);
// Whether a broker's host is reached without a name lookup that could wait
// on the network: a numeric IPv4 or IPv6 address, or "localhost" (the
// hosts file). The session never looks a name up in its step: it refuses
// any other host.
bool HostWithoutLookup(const std::string& host);

struct SessionSettings {
    std::vector<std::string> brokers;
    std::string clientId;
    int keepAliveSeconds = 30;
    std::string caFile, certificateFile, keyFile;
    std::string username;
    uint32_t retryMs = 2000;  // between two connection attempts
    // 4: MQTT 3.1.1 with a clean session; 5: MQTT 5 with a clean start and
    // no session expiry property (an absent one is 0: the session ends
    // with the connection).
    int mqttVersion = 4;
};

class MqttSession : public Transport {
public:
    using Log = std::function<void(bool warn, const std::string&)>;
    // Throws std::runtime_error when the client cannot be made (libmosquitto,
    // loaded by the first session, cannot be loaded).
    MqttSession(SessionSettings settings, EdgeNode& node, Log log);
    ~MqttSession() override;

    // One pass: connect when due, read and write what the socket is ready
    // for, keep-alive. Two clocks: paceMs, a monotonic millisecond count
    // that every retry, wait and keep-alive deadline runs on (a step of the
    // wall clock moves none of them); utcMs, the wall clock in UTC ms, for
    // the time stamps of what the node publishes.
    void Step(uint64_t paceMs, uint64_t utcMs);
    // The orderly end: NDEATH (stamped utcMs), written out, then DISCONNECT
    // (at most timeoutMs of waiting on the socket).
    void Stop(uint64_t utcMs, int timeoutMs = 1000);
    // Held back (the standby of a pair of gateways holds no session): an
    // attempt is given up, and an open session hands the node over: what
    // the node published is written out, then the session ends so that the
    // broker publishes the will, the node's one NDEATH (under MQTT 5 a
    // DISCONNECT "Disconnect with Will Message" (0x04), under 3.1.1 the
    // connection closed without DISCONNECT), and the broker's end of the
    // connection is awaited (at most timeoutMs). No NDEATH of its own: the
    // next active side's session, same client id, may reach the broker
    // before this end does and make the broker publish the will then; an
    // NDEATH of its own would be a second death. The next Step after the
    // hold connects at once.
    void Hold(uint64_t utcMs, int timeoutMs = 200);
    // Called in Hold once what the node published is written, just before
    // the session ends (tests: the next active's session begins here).
    void SetHandOverHook(std::function<void()> hook) { m_handOverHook = std::move(hook); }
    // The socket (-1 without one) and whether it has something to write:
    // for the caller's poll.
    int Socket() const;
    bool WantsWrite() const;
    bool IsConnected() const { return m_connected; }
    // An attempt whose bdSeq is taken waits for the pair's partner to hold
    // the next one (EdgeNode::MayConnect) before its CONNECT leaves; Hold
    // gives it up. (Before it takes one, an attempt waits for a bdSeq that
    // is settled: EdgeNode::MayPrepareConnect.)
    bool Waiting() const { return m_reserved; }
    // How often a waiting attempt looks again.
    static constexpr uint64_t kPartnerWaitMs = 5;
    // When Step next has work of its own, whatever the socket does (on the
    // pace clock of Step): the next connection attempt, the end of the
    // wait for the CONNACK, or libmosquitto's keep-alive (its PINGREQ, or
    // giving up a broker that does not answer it). Never earlier than a
    // second after paceMs while connected: libmosquitto counts the
    // keep-alive in whole seconds.
    uint64_t NextDeadlineMs(uint64_t paceMs) const;
    std::size_t BrokerIndex() const { return m_broker; }
    // Messages and their payload bytes published (taken by libmosquitto)
    // and received since the session was made.
    struct Traffic {
        uint64_t messagesOut = 0, messagesIn = 0, bytesOut = 0, bytesIn = 0;
    };
    const Traffic& GetTraffic() const { return m_traffic; }

    // Transport
    int Publish(const std::string& topic, const std::string& payload, int qos, bool retain) override;
    void Subscribe(const std::string& topic, int qos) override;
    void MoveToNextServer() override;

private:
    static void onConnect(mosquitto*, void* self, int rc);
    static void onDisconnect(mosquitto*, void* self, int rc);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void onPublish(mosquitto*, void* self, int mid);
    static void onLog(mosquitto*, void* self, int level, const char* text);
    void setUp();
    void connect(uint64_t paceMs);
    // The attempt's CONNECT, its bdSeq taken: once the node may connect.
    void send(uint64_t paceMs);
    void giveUpWaiting();
    void dropConnection();
    // The DISCONNECT of an orderly end: under MQTT 5 with the reason
    // "Disconnect with Will Message" (0x04), so the broker publishes the
    // will as well.
    void disconnect();
    // Hold's end of an open session (see Hold).
    void handOver(int timeoutMs);
    // An attempt that ended before its CONNACK, said once per burst.
    void attemptFailed(const std::string& why);
    // The same, before the attempt's TCP connection: the next broker of the
    // list, after the retry time.
    void attemptFailedMoveOn(uint64_t paceMs, const std::string& why);
    // What an attempt's failure says: the TLS error libmosquitto logged,
    // named for an operator, else why.
    std::string failureText(int rc, const std::string& why) const;

    SessionSettings m_settings;
    EdgeNode& m_node;
    Log m_log;
    const MosquittoLibrary* m_lib = nullptr;
    mosquitto* m_mosq = nullptr;
    std::size_t m_broker = 0;
    bool m_socketOpen = false;   // a connection attempt or session holds the socket
    bool m_connected = false;    // CONNACK accepted
    bool m_tcpUp = false;        // the attempt's TCP connection was made (its CONNECT may have left)
    bool m_moveOn = false;       // go to the next broker when this session ends
    bool m_reserved = false;     // an attempt's bdSeq is taken (m_will), its CONNECT not yet sent
    EdgeNode::Will m_will;
    uint64_t m_nextAttemptMs = 0;
    uint64_t m_paceMs = 0;     // Step's pace clock
    uint64_t m_utcMs = 0;      // Step's wall clock, for the node's time stamps
    uint64_t m_lastInMs = 0;   // bytes last read from the session's socket (pace clock)
    uint64_t m_lastOutMs = 0;  // bytes last written to it (pace clock)
    unsigned m_failures = 0;
    int m_stopMid = -1;
    bool m_stopDone = false;
    bool m_stopping = false;   // the orderly end: its DISCONNECT is no loss
    std::string m_tlsError;    // libmosquitto's last TLS error of this attempt
    std::function<void()> m_handOverHook;
    Traffic m_traffic;
};

} // namespace Gateway::Sparkplug
