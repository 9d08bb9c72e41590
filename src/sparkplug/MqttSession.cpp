#include "sparkplug/MqttSession.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <mqtt_protocol.h>

#include "sparkplug/MosquittoLibrary.h"

namespace Gateway::Sparkplug {

std::optional<BrokerUrl> ParseBrokerUrl(const std::string& url)
{
    BrokerUrl out;
    std::string rest = url;
    const std::size_t scheme = url.find("://");
    if (scheme != std::string::npos) {
        const std::string name = url.substr(0, scheme);
        if (name == "mqtts" || name == "ssl" || name == "tls")
            out.tls = true;
        else if (name != "mqtt" && name != "tcp")
            return std::nullopt;
        rest = url.substr(scheme + 3);
    }
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    out.port = out.tls ? 8883 : 1883;
    std::string host = rest;
    if (!rest.empty() && rest.front() == '[') {  // [v6 address]:port
        const std::size_t close = rest.find(']');
        if (close == std::string::npos)
            return std::nullopt;
        host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return std::nullopt;
        rest = rest.empty() ? rest : rest.substr(1);
    } else {
        const std::size_t colon = rest.rfind(':');
        if (colon != std::string::npos) {
            host = rest.substr(0, colon);
            rest = rest.substr(colon + 1);
        } else {
            rest.clear();
        }
    }
    if (host.empty() || host.find_first_of("/ ") != std::string::npos)
        return std::nullopt;
    if (!rest.empty()) {
        if (rest.size() > 5 || rest.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        const unsigned long port = std::stoul(rest);
        if (port == 0 || port > 65535)
            return std::nullopt;
        out.port = static_cast<uint16_t>(port);
    }
    out.host = host;
    return out;
}

bool HostWithoutLookup(const std::string& host)
{
    in6_addr address{};
    return host == "localhost" || ::inet_pton(AF_INET, host.c_str(), &address) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

MqttSession::MqttSession(SessionSettings settings, EdgeNode& node, Log log)
    : m_settings(std::move(settings)), m_node(node), m_log(std::move(log))
{
    if (m_settings.brokers.empty())
        throw std::runtime_error("no broker");
    m_lib = &Mosquitto();
    m_mosq = m_lib->mosquitto_new(m_settings.clientId.c_str(), true, this);
    if (m_mosq == nullptr)
        throw std::runtime_error("cannot make the MQTT client");
    setUp();
}

void MqttSession::setUp()
{
    m_lib->mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION,
                                m_settings.mqttVersion == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    // Births and changes leave as soon as they are written: with Nagle's
    // algorithm a burst after a small packet (the PUBACK of the host's
    // STATE) waits for the broker's delayed acknowledgement, up to some
    // 40 ms, and a broker lost in that time never sees the births.
    m_lib->mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    m_lib->mosquitto_connect_callback_set(m_mosq, &MqttSession::onConnect);
    m_lib->mosquitto_disconnect_callback_set(m_mosq, &MqttSession::onDisconnect);
    m_lib->mosquitto_message_callback_set(m_mosq, &MqttSession::onMessage);
    m_lib->mosquitto_publish_callback_set(m_mosq, &MqttSession::onPublish);
    m_lib->mosquitto_log_callback_set(m_mosq, &MqttSession::onLog);
    if (!m_settings.username.empty())
        m_lib->mosquitto_username_pw_set(m_mosq, m_settings.username.c_str(), nullptr);
}

MqttSession::~MqttSession()
{
    m_lib->mosquitto_destroy(m_mosq);
}

int MqttSession::Socket() const
{
    return m_socketOpen ? m_lib->mosquitto_socket(m_mosq) : -1;
}

bool MqttSession::WantsWrite() const
{
    return m_socketOpen && m_lib->mosquitto_want_write(m_mosq);
}

void MqttSession::connect(uint64_t paceMs)
{
    // One side of a pair of gateways whose partner may have acted unheard:
    // its report that says what it took comes first.
    if (!m_node.MayPrepareConnect()) {
        m_nextAttemptMs = paceMs + kPartnerWaitMs;
        return;
    }
    const std::string& url = m_settings.brokers[m_broker % m_settings.brokers.size()];
    const std::optional<BrokerUrl> broker = ParseBrokerUrl(url);
    auto failed = [&](const std::string& why) { attemptFailedMoveOn(paceMs, why); };
    if (!broker) {
        failed("not a broker URL");
        return;
    }
    // A name lookup may wait on the network for seconds: the step never
    // does one.
    if (!HostWithoutLookup(broker->host)) {
        failed("a host name; give the broker's address (or localhost)");
        return;
    }
    // Every connection starts from a client without messages: libmosquitto
    // would send the unacknowledged QoS 1 messages of the last connection
    // again, with their old seq numbers, before the births. Those changes
    // are in the node's store and go out again after the births.
    if (m_lib->mosquitto_reinitialise(m_mosq, m_settings.clientId.c_str(), true, this) != MOSQ_ERR_SUCCESS) {
        failed("cannot make the MQTT client");
        return;
    }
    setUp();
    if (broker->tls) {
        const int rc = m_lib->mosquitto_tls_set(
            m_mosq, m_settings.caFile.empty() ? nullptr : m_settings.caFile.c_str(), nullptr,
            m_settings.certificateFile.empty() ? nullptr : m_settings.certificateFile.c_str(),
            m_settings.keyFile.empty() ? nullptr : m_settings.keyFile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            failed(std::string("TLS files: ") + m_lib->mosquitto_strerror(rc));
            return;
        }
    }
    m_will = m_node.PrepareConnect(m_utcMs);
    m_reserved = true;
    send(paceMs);
}

void MqttSession::send(uint64_t paceMs)
{
    // One side of a pair of gateways: the CONNECT leaves once the partner
    // holds the bdSeq after this one's; until then the attempt waits, its
    // bdSeq taken (checked each few milliseconds: the pair's reports go at
    // once).
    if (!m_node.MayConnect()) {
        m_nextAttemptMs = paceMs + kPartnerWaitMs;
        return;
    }
    m_reserved = false;
    // The broker connect() checked (the list's place moves only when an
    // attempt ends).
    const std::optional<BrokerUrl> broker = ParseBrokerUrl(m_settings.brokers[m_broker % m_settings.brokers.size()]);
    if (!broker) {
        m_node.ConnectAbandoned();
        attemptFailedMoveOn(paceMs, "not a broker URL");
        return;
    }
    m_tcpUp = false;
    m_tlsError.clear();
    m_lib->mosquitto_will_set(m_mosq, m_will.topic.c_str(), static_cast<int>(m_will.payload.size()),
                              m_will.payload.data(), 1, false);
    const int rc =
        m_lib->mosquitto_connect_async(m_mosq, broker->host.c_str(), broker->port, m_settings.keepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        m_node.ConnectAbandoned();
        attemptFailedMoveOn(
            paceMs, failureText(rc, rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : m_lib->mosquitto_strerror(rc)));
        return;
    }
    m_socketOpen = true;
    m_nextAttemptMs = paceMs + m_settings.retryMs;
    m_lastInMs = m_lastOutMs = paceMs;
}

uint64_t MqttSession::NextDeadlineMs(uint64_t paceMs) const
{
    if (!m_socketOpen)
        return std::max(paceMs, m_nextAttemptMs);
    const uint64_t keepAlive = static_cast<uint64_t>(m_settings.keepAliveSeconds) * 1000;
    if (!m_connected)
        return std::max(paceMs, m_nextAttemptMs + keepAlive);
    return std::max(paceMs + 1000, std::min(m_lastInMs, m_lastOutMs) + keepAlive);
}

void MqttSession::disconnect()
{
    if (m_settings.mqttVersion == 5)
        m_lib->mosquitto_disconnect_v5(m_mosq, MQTT_RC_DISCONNECT_WITH_WILL_MSG, nullptr);
    else
        m_lib->mosquitto_disconnect(m_mosq);
}

namespace {

// What an OpenSSL error libmosquitto logged says to an operator.
std::string TlsFailure(const std::string& error)
{
    if (error.find("certificate verify failed") != std::string::npos)
        return "TLS: the handshake failed: the broker's certificate is not signed by a CA of mqtt-ca, or is for "
               "another address (" + error + ")";
    if (error.find("certificate required") != std::string::npos ||
        error.find("alert handshake failure") != std::string::npos ||
        error.find("alert bad certificate") != std::string::npos)
        return "TLS: the broker wants a client certificate it accepts (mqtt-certificate, mqtt-key) (" + error + ")";
    return "TLS: " + error;
}

} // namespace

std::string MqttSession::failureText(int rc, const std::string& why) const
{
    if (!m_tlsError.empty())
        return TlsFailure(m_tlsError);
    // libmosquitto does not always log OpenSSL's reason: a handshake that
    // fails on this side is the broker's certificate.
    if (rc == MOSQ_ERR_TLS)
        return "TLS: the handshake failed: the broker's certificate is not signed by a CA of mqtt-ca, or is for "
               "another address (" + why + ")";
    const std::optional<BrokerUrl> broker = ParseBrokerUrl(m_settings.brokers[m_broker % m_settings.brokers.size()]);
    const bool tls = broker && broker->tls;
    // A TLS session the broker ended (libmosquitto's EPROTO), or any end
    // before the CONNACK of a TLS session without a client certificate:
    // a broker that wants one ends the session once it has seen none.
    const bool ended = tls && why == std::strerror(EPROTO);
    if ((ended || (tls && m_tcpUp)) && m_settings.certificateFile.empty())
        return "TLS: the broker ended the session before its CONNACK; a broker that wants a client certificate does "
               "so (mqtt-certificate, mqtt-key) (" + why + ")";
    if (ended)
        return "TLS: the broker ended the session before its CONNACK: does it accept the client certificate "
               "(mqtt-certificate)? (" + why + ")";
    if (!m_tcpUp)
        return "no TCP connection (" + why + ")";
    return why;
}

void MqttSession::attemptFailedMoveOn(uint64_t paceMs, const std::string& why)
{
    attemptFailed(why);
    m_broker = (m_broker + 1) % m_settings.brokers.size();
    m_nextAttemptMs = paceMs + m_settings.retryMs;
}

void MqttSession::attemptFailed(const std::string& why)
{
    ++m_failures;
    // One WARN per burst of failures of the same broker list.
    m_log(m_failures == 1,
          "Cannot connect to broker " + m_settings.brokers[m_broker % m_settings.brokers.size()] + ": " + why);
}

void MqttSession::dropConnection()
{
    const bool was = m_connected;
    m_connected = false;
    m_socketOpen = false;
    m_lib->mosquitto_disconnect(m_mosq);
    if (was)
        m_node.ConnectionLost();
    else if (!m_tcpUp)
        m_node.ConnectAbandoned();
    // An attempt that got no CONNACK tries the next broker of the list,
    // as one refused at once does.
    if (!was && m_settings.brokers.size() > 1)
        m_moveOn = true;
    if (m_moveOn) {
        m_broker = (m_broker + 1) % m_settings.brokers.size();
        m_moveOn = false;
        m_nextAttemptMs = m_paceMs;
    } else {
        m_nextAttemptMs = m_paceMs + m_settings.retryMs;
    }
}

void MqttSession::Step(uint64_t paceMs, uint64_t utcMs)
{
    m_paceMs = paceMs;
    m_utcMs = utcMs;
    if (!m_socketOpen) {
        if (paceMs >= m_nextAttemptMs) {
            if (m_reserved)
                send(paceMs);
            else
                connect(paceMs);
        }
        if (!m_socketOpen)
            return;
    }
    const int fd = m_lib->mosquitto_socket(m_mosq);
    if (fd < 0) {
        dropConnection();
        return;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (m_lib->mosquitto_want_write(m_mosq) ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 0) < 0)
        return;
    // Whether the attempt's TCP connection was made (before libmosquitto
    // writes its CONNECT on it): an attempt that fails before it sent no
    // CONNECT.
    if (!m_tcpUp) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        m_tcpUp = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
    }
    int rc = MOSQ_ERR_SUCCESS;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        m_lastInMs = paceMs;
        rc = m_lib->mosquitto_loop_read(m_mosq, 64);
    }
    if (rc == MOSQ_ERR_SUCCESS && m_socketOpen && (p.revents & POLLOUT)) {
        m_lastOutMs = paceMs;
        rc = m_lib->mosquitto_loop_write(m_mosq, 64);
    }
    if (rc == MOSQ_ERR_SUCCESS && m_socketOpen)
        rc = m_lib->mosquitto_loop_misc(m_mosq);
    if (rc != MOSQ_ERR_SUCCESS && m_socketOpen) {
        const std::string why = rc == MOSQ_ERR_ERRNO && errno != 0 ? std::string(std::strerror(errno))
                                                                   : std::string(m_lib->mosquitto_strerror(rc));
        if (m_connected) {
            // A broker ends a 3.1.1 session without a word when another
            // client connects with the same client id.
            m_log(true, "Connection to the broker lost: " + why +
                            (rc == MOSQ_ERR_CONN_LOST
                                 ? " (closed by the broker: it stopped, or another client connected with the same "
                                   "client id " + m_settings.clientId + ")"
                                 : std::string()));
        } else {
            attemptFailed(failureText(rc, why));
        }
        dropConnection();
    }
    // A session that never got its CONNACK is given up after the retry time.
    if (m_socketOpen && !m_connected && paceMs >= m_nextAttemptMs + static_cast<uint64_t>(m_settings.keepAliveSeconds) * 1000) {
        attemptFailed(m_tcpUp ? "no CONNACK" : "no TCP connection (no answer)");
        dropConnection();
    }
}

void MqttSession::Hold(uint64_t utcMs, int timeoutMs)
{
    m_utcMs = utcMs;
    if (m_connected)
        handOver(timeoutMs);
    else if (m_socketOpen)
        dropConnection();
    else
        giveUpWaiting();
    m_nextAttemptMs = 0;
}

void MqttSession::handOver(int timeoutMs)
{
    // The end is this side's own, whatever the broker did meanwhile (the
    // next active's session may already have taken this one's place): no
    // WARN, and the session is ended here once.
    m_stopping = true;
    // What the node published before the hold leaves first.
    for (int waited = 0; waited < timeoutMs && m_lib->mosquitto_want_write(m_mosq); waited += 10) {
        const int fd = m_lib->mosquitto_socket(m_mosq);
        if (fd < 0)
            break;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 10);
        if ((p.revents & POLLOUT) && m_lib->mosquitto_loop_write(m_mosq, 16) != MOSQ_ERR_SUCCESS)
            break;
    }
    if (m_handOverHook)
        m_handOverHook();
    const int fd = m_lib->mosquitto_socket(m_mosq);
    if (fd >= 0) {
        if (m_settings.mqttVersion == 5) {
            m_lib->mosquitto_disconnect_v5(m_mosq, MQTT_RC_DISCONNECT_WITH_WILL_MSG, nullptr);
            m_lib->mosquitto_loop_write(m_mosq, 1);
        } else {
            // No DISCONNECT: a 3.1.1 broker publishes the will of a
            // connection that ends without one.
            ::shutdown(fd, SHUT_WR);
        }
        // The broker has ended the session, its will published, once it
        // closes its end; what it still sends is of no use now (a command
        // is not taken by a side that no longer acts). (libmosquitto closes
        // the socket itself once its DISCONNECT is written: then there is
        // nothing to wait for.)
        uint8_t sink[4096];
        for (int waited = 0; waited < timeoutMs && m_lib->mosquitto_socket(m_mosq) == fd; waited += 10) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0)
                continue;
            ssize_t n;
            while ((n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT)) > 0) {
            }
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                break;
        }
    }
    m_stopping = false;
    m_connected = false;
    m_socketOpen = false;
    m_node.ConnectionLost();
}

void MqttSession::giveUpWaiting()
{
    // Its CONNECT never left: the next attempt takes the same bdSeq.
    if (m_reserved)
        m_node.ConnectAbandoned();
    m_reserved = false;
}

void MqttSession::Stop(uint64_t utcMs, int timeoutMs)
{
    giveUpWaiting();
    if (!m_connected)
        return;
    m_utcMs = utcMs;
    m_stopMid = m_node.PublishDeath(utcMs);
    m_stopDone = m_stopMid <= 0;
    // The NDEATH's confirmation (PUBACK) ends the wait.
    for (int waited = 0; !m_stopDone && waited < timeoutMs && m_connected; waited += 10) {
        const int fd = m_lib->mosquitto_socket(m_mosq);
        if (fd < 0)
            break;
        pollfd p{fd, static_cast<short>(POLLIN | (m_lib->mosquitto_want_write(m_mosq) ? POLLOUT : 0)), 0};
        ::poll(&p, 1, 10);
        if (p.revents & (POLLIN | POLLHUP | POLLERR))
            m_lib->mosquitto_loop_read(m_mosq, 16);
        if (p.revents & POLLOUT)
            m_lib->mosquitto_loop_write(m_mosq, 16);
    }
    m_stopMid = -1;
    if (m_connected) {
        m_stopping = true;
        disconnect();
        m_lib->mosquitto_loop_write(m_mosq, 1);
        m_stopping = false;
    }
    const bool was = m_connected;
    m_connected = false;
    m_socketOpen = false;
    if (was)
        m_node.ConnectionLost();
}

int MqttSession::Publish(const std::string& topic, const std::string& payload, int qos, bool retain)
{
    if (!m_connected)
        return 0;
    int mid = 0;
    const int rc = m_lib->mosquitto_publish(m_mosq, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                            payload.data(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS)
        return 0;
    ++m_traffic.messagesOut;
    m_traffic.bytesOut += payload.size();
    return mid;
}

void MqttSession::Subscribe(const std::string& topic, int qos)
{
    if (m_connected)
        m_lib->mosquitto_subscribe(m_mosq, nullptr, topic.c_str(), qos);
}

void MqttSession::MoveToNextServer()
{
    m_moveOn = true;
    disconnect();
}

void MqttSession::onConnect(mosquitto*, void* obj, int rc)
{
    auto* s = static_cast<MqttSession*>(obj);
    if (rc != 0) {
        s->m_log(true, std::string("Broker refused the connection: ") + s->m_lib->mosquitto_connack_string(rc));
        s->m_moveOn = true;
        s->dropConnection();
        return;
    }
    s->m_connected = true;
    s->m_failures = 0;
    s->m_log(false, "Connected to broker " + s->m_settings.brokers[s->m_broker]);
    s->m_node.Connected(*s, s->m_utcMs);
}

void MqttSession::onDisconnect(mosquitto*, void* obj, int rc)
{
    auto* s = static_cast<MqttSession*>(obj);
    if (!s->m_socketOpen || s->m_stopping)
        return;
    if (!s->m_connected && !s->m_moveOn)
        s->attemptFailed(s->failureText(rc, s->m_lib->mosquitto_strerror(rc)));
    if (s->m_connected && !s->m_moveOn) {
        // A broker ends the session when another client connects with the
        // same client id (MQTT 5 says so, 3.1.1 just closes the socket).
        if (rc == MQTT_RC_SESSION_TAKEN_OVER)
            s->m_log(true, "Disconnected from the broker: another client connected with the same client id " +
                               s->m_settings.clientId + " (session taken over)");
        else
            s->m_log(true, std::string("Disconnected from the broker: ") + s->m_lib->mosquitto_strerror(rc) +
                               " (closed by the broker: it stopped, or another client connected with the same client "
                               "id " + s->m_settings.clientId + ")");
    }
    s->dropConnection();
}

void MqttSession::onLog(mosquitto*, void* obj, int level, const char* text)
{
    // libmosquitto says why a TLS handshake failed only in its log.
    auto* s = static_cast<MqttSession*>(obj);
    if (text == nullptr || level != MOSQ_LOG_ERR)
        return;
    const std::string line(text);
    const std::string prefix = "OpenSSL Error";
    if (line.compare(0, prefix.size(), prefix) == 0 && s->m_tlsError.empty()) {
        const std::size_t colon = line.find(": ");
        s->m_tlsError = colon == std::string::npos ? line : line.substr(colon + 2);
    }
}

void MqttSession::onMessage(mosquitto*, void* obj, const mosquitto_message* message)
{
    auto* s = static_cast<MqttSession*>(obj);
    if (message == nullptr || message->topic == nullptr)
        return;
    ++s->m_traffic.messagesIn;
    s->m_traffic.bytesIn += message->payloadlen > 0 ? static_cast<uint64_t>(message->payloadlen) : 0;
    s->m_node.MessageArrived(message->topic, static_cast<const uint8_t*>(message->payload),
                             message->payloadlen > 0 ? static_cast<std::size_t>(message->payloadlen) : 0, s->m_utcMs);
}

void MqttSession::onPublish(mosquitto*, void* obj, int mid)
{
    auto* s = static_cast<MqttSession*>(obj);
    if (mid == s->m_stopMid)
        s->m_stopDone = true;
    s->m_node.Published(mid);
}

} // namespace Gateway::Sparkplug
