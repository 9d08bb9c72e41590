/*
 * Binds each key of a plant description to the setting it fills, and turns an mqtt port's settings
 * into an ordered list of named elements and back. Each table entry carries a pointer to member
 * with its limits and default; ReadSetting and ShowSettings walk the tables, so one entry serves
 * both directions. MqttFaults judges an XmlMqtt, and ReadMqttProtocolElements accepts elements
 * when they pass it, keep the limits of kMqttKeys and equal what MqttProtocolElements would write
 * again. The tables are filled during static initialisation, so another unit's static initialiser
 * must not count on them.
 */
#include "setuptool/SettingKeys.h"

#include <arpa/inet.h>

#include <algorithm>

namespace Gateway::SetupTool {

namespace {

// The entries by kind of setting.
template <typename O>
SettingKey<O> Text(const char* key, std::string O::*text, const char* defaultText = "")
{
    // ReadSetting and ShowSettings tell the kind of an entry by which member pointer is not null,
    // so a builder sets exactly one and leaves the others at their null initialisers. A
    // defaultText of nullptr makes ShowSettings write the text whatever it holds.
    SettingKey<O> entry{key};
    entry.text = text;
    entry.defaultText = defaultText;
    return entry;
}

template <typename O>
SettingKey<O> Number(const char* key, uint32_t O::*number, uint32_t min, uint32_t max, uint32_t defaultNumber)
{
    // Both limits are allowed values. The default tells ShowSettings what to leave out and
    // ReadSetting does not apply it, so it has to equal the member's own initial value: blockSize
    // starts at 9 and its entry says 9, hence a line left out reads back as 9.
    SettingKey<O> entry{key};
    entry.number = number;
    entry.min = min;
    entry.max = max;
    entry.defaultNumber = defaultNumber;
    return entry;
}

template <typename O>
SettingKey<O> Optional(const char* key, std::optional<uint32_t> O::*number, uint32_t min, uint32_t max)
{
    // No default here: an empty optional means the key was not given, and ShowSettings writes any
    // number held, 0 included.
    SettingKey<O> entry{key};
    entry.optionalNumber = number;
    entry.min = min;
    entry.max = max;
    return entry;
}

template <typename O>
SettingKey<O> Flag(const char* key, bool O::*flag, bool defaultFlag)
{
    // The default is the value ShowSettings leaves out: cross-checks is written when false and
    // skipped when true.
    SettingKey<O> entry{key};
    entry.flag = flag;
    entry.defaultFlag = defaultFlag;
    return entry;
}

template <typename O>
SettingKey<O> List(const char* key, std::vector<std::string> O::*list, const char* expected)
{
    // The fault text for a value that is no array of texts. ReadSetting empties the list first and
    // stops at the first element of another type, so ["a", 3] leaves "a" in the list together with
    // the fault.
    SettingKey<O> entry{key};
    entry.list = list;
    entry.expected = expected;
    return entry;
}

// An entry with its values and meaning for the key reference.
template <typename O>
SettingKey<O> Noted(SettingKey<O> entry, const char* values, const char* meaning)
{
    // The entry keeps these pointers without copying the characters, so the texts must outlive the
    // table, as string literals do.
    entry.values = values;
    entry.meaning = meaning;
    return entry;
}

using Files = FileSettings;
// The upper limits fit where the values end up in a file: odd-byte is one byte, file-length-words
// the uint16_t that SetupFileImage::Assemble takes.
const std::vector<SettingKey<Files>> kFileKeys = {
    Flag("cross-checks", &Files::crossChecks, true),
    Flag("comment-block", &Files::commentBlock, true),
    Number("comment-block-size", &Files::blockSize, 1, 9, 9),
    Optional("odd-byte", &Files::oddByte, 0, 255),
    Optional("file-length-words", &Files::lengthWords, 0, 65535),
};

using S = XmlSettings;
const std::vector<SettingKey<S>> kXmlKeys = {
    Text("device-id", &S::deviceId, "Gateway"),
    Text("logger", &S::logger),
    Text("timezone", &S::timezone),
    Text("extra", &S::extra),
};

using Lengths = XmlFrameLengths;
// Optional, since a length left out is different from either length given: 1 and 2 are both
// written, an absent one is not.
const std::vector<SettingKey<Lengths>> kFrameLengthKeys = {
    Optional("link-address-length", &Lengths::linkAddress, 1, 2),
    Optional("cause-of-transmission-length", &Lengths::cause, 1, 2),
};

using P = XmlPortSettings;
// ReadSetting enforces the numbers given to Number and Optional, while the range in the text
// serves the key reference, so the two change together: 1, 4, 1 goes with "1-4 (1)". For an
// optional key the bracketed value stands in the text alone: select-timeout left out stays an
// empty optional and does not become 10.
const std::vector<SettingKey<P>> kPortKeys = {
    Noted(Number("connections", &P::connections, 1, 4, 1), "1-4 (1)",
          "XML: a slave's tcp-server port takes that many connections of one redundancy group (each from an "
          "address client-mask allows); data goes on the one the centre started"),
    // Read as an address by the port's own code, before these keys.
    Noted(Text("standby-address", &P::standbyAddress), "\"a.b.c.d\"",
          "XML: an IEC 60870-5-104 master's tcp-client port: the station's second address; both connections are "
          "kept up and supervised, data goes on one, and when it fails the other is started and interrogated"),
    Noted(Optional("standby-tcp-port", &P::standbyTcpPort, 0, 65535), "0-65535 (the port's tcp-port)",
          "XML: the TCP port of standby-address"),
    // Read as an address by the port's own code, before these keys.
    Noted(Text("listen-address", &P::listenAddress), "\"a.b.c.d\", IPv6 (the interface's address, else \"127.0.0.1\")",
          "XML: tcp-server (also web-server): the local address it listens on; \"0.0.0.0\" or \"::\" every "
          "address (only when said here); none: the address of the port's interface, and 127.0.0.1 when that "
          "has none"),
    Noted(Optional("select-timeout", &P::selectTimeout, 1, 3600), "1-3600 (10)",
          "XML: a slave port (iec104, iec101 ...): seconds a centre's confirmed select waits for its execute; "
          "later the execute is refused with a negative confirmation and the select ends (see docs/commands.md)"),
    Noted(Text("web-user", &P::webUser), "text (none: no login)",
          "XML: web-server: the user of the web login (digest; basic over HTTPS); with a user every document "
          "and /metrics need the login"),
    Noted(Text("web-password-ha1", &P::webPasswordHa1), "32 hexadecimal digits",
          "XML: web-user's password as its digest HA1, MD5(user:realm:password) (see the README: the web login)"),
    Noted(Text("web-password-file", &P::webPasswordFile), "absolute path",
          "XML: web-user's password: the first line of this file, which only the gateway's user may read (the "
          "web server is not started otherwise)"),
    Noted(Flag("web-generate-certificate", &P::webGenerateCertificate, false), "bool (false)",
          "XML: web-server with xml EnableSSL = true: the gateway makes its key and a self-signed certificate "
          "(naming localhost and 127.0.0.1) at the start where the files are missing; a present pair is kept"),
    Noted(Text("web-viewer", &P::webViewer), "text (none: no viewer)",
          "XML: web-server: a second user of the web login who may only look (plant, values, events, trends, "
          "alarms): no command, no acknowledgement, no traffic; web-user is the operator"),
    Noted(Text("web-viewer-password-ha1", &P::webViewerPasswordHa1), "32 hexadecimal digits",
          "XML: web-viewer's password as its digest HA1, MD5(user:realm:password)"),
    Noted(Text("web-viewer-password-file", &P::webViewerPasswordFile), "absolute path",
          "XML: web-viewer's password: the first line of this file, which only the gateway's user may read"),
};

using T = XmlTls;
// A tls-rekey of 0 differs from the default 60 and is therefore written, which keeps "never" apart
// from a key left out.
const std::vector<SettingKey<T>> kTlsKeys = {
    Noted(Flag("tls", &T::on, false), "bool (false)",
          "tcp-server, tcp-client: the connections carry TLS 1.2/1.3 with mutual X.509 authentication"),
    // The files are always written.
    Noted(Text("tls-ca", &T::ca, nullptr), "path", "tls: trusted certificate authorities (PEM file or folder)"),
    Noted(Text("tls-certificate", &T::certificate, nullptr), "path", "tls: the gateway's own certificate (PEM)"),
    Noted(Text("tls-key", &T::key, nullptr), "path",
          "tls: the gateway's private key (PEM); refused when group or others may access it"),
    Noted(Text("tls-crl", &T::crl), "path", "tls: certificate revocation lists (PEM); none: no list"),
    // Read as versions by the port's own code, before these keys.
    Noted(Text("tls-versions", &T::versions, "1.2 1.3"), "\"1.2 1.3\", \"1.3\", \"1.2\" (\"1.2 1.3\")",
          "tls: the TLS versions allowed"),
    Noted(Number("tls-rekey", &T::rekeyMinutes, 0, 10080, 60), "0-10080 (60)",
          "tls: minutes after which the session keys are renewed (TLS 1.2 by safe renegotiation, TLS 1.3 by key "
          "update; a peer refusing the renegotiation is disconnected); 0: never"),
    Noted(List("tls-peer-names", &T::peerNames,
               "expected a list of subject names, DNS names or \"SHA256:<hex>\" fingerprints"),
          "list of names",
          "tls: admitted peers by subject, common name, DNS name or \"SHA256:<hex>\"; none: every peer the CA "
          "signed"),
};

using M = XmlMqtt;
// ReadMqttProtocolElements takes its limits from the number entries here, so a changed range also
// changes which elements it accepts. With 0 as both limits, mqtt-qos refuses any other value.
// MqttFaults reports its faults under these same key spellings.
const std::vector<SettingKey<M>> kMqttKeys = {
    Noted(List("mqtt-brokers", &M::brokers, "expected a list of broker URLs"), "list of \"mqtt://host:port\" or "
          "\"mqtts://host:port\"", "mqtt: the brokers, tried in turn (one at a time); mqtts: TLS; host: an IPv4 "
          "address, an IPv6 address in brackets, or localhost (the gateway looks no name up)"),
    Noted(Text("mqtt-client-id", &M::clientId), "text (group.edge-node)",
          "mqtt: the MQTT client id, one per gateway: a second client with the same id takes the session over "
          "(both gateways then flap, each loss a WARN naming the id)"),
    Noted(Number("mqtt-keep-alive", &M::keepAlive, 5, 3600, 30), "5-3600 (30)", "mqtt: keep-alive in seconds"),
    Noted(Number("mqtt-version", &M::mqttVersion, 4, 5, 4), "4-5 (4)",
          "mqtt: 4: MQTT 3.1.1 with a clean session; 5: MQTT 5 with a clean start and a session that ends with "
          "the connection"),
    Noted(Number("mqtt-qos", &M::qos, 0, 0, 0), "0 (0)",
          "mqtt: QoS of births and data: 0, as Sparkplug asks (the will and NDEATH are QoS 1)"),
    Noted(Text("mqtt-ca", &M::ca), "path", "mqtt: trusted certificate authorities (PEM) for mqtts brokers"),
    Noted(Text("mqtt-certificate", &M::certificate), "path", "mqtt: the gateway's client certificate (PEM)"),
    Noted(Text("mqtt-key", &M::key), "path", "mqtt: the gateway's private key (PEM)"),
    Noted(Text("sparkplug-group", &M::group), "text", "mqtt: the Sparkplug group id"),
    Noted(Text("sparkplug-edge-node", &M::edgeNode), "text", "mqtt: the Sparkplug edge node id"),
    Noted(Text("sparkplug-primary-host", &M::primaryHost), "text",
          "mqtt: the primary host id; births only while its STATE is online, its offline moves to the next broker"),
    Noted(Flag("sparkplug-legacy-state", &M::legacyState, false), "bool (false)",
          "mqtt: the host publishes ONLINE/OFFLINE on STATE/<host> instead of the JSON STATE"),
    Noted(Number("store-size", &M::storeSize, 100, 10000000, 100000), "100-10000000 (100000)",
          "mqtt: changes kept on disk while no broker or host takes them; the oldest go first when full"),
    Noted(Number("flush-rate", &M::flushRate, 1, 1000000, 1000), "1-1000000 (1000)",
          "mqtt: stored changes published per second after the births"),
};

} // namespace

// The order of the elements is part of the format: ReadMqttProtocolElements steps through the
// names once and does not go back, so a new element needs the same place in both functions.
std::vector<std::pair<std::string, std::string>> MqttProtocolElements(const XmlMqtt& mqtt)
{
    std::vector<std::pair<std::string, std::string>> out;
    // One element per broker, in list order, since the order is the one in which they are tried.
    for (const std::string& broker : mqtt.brokers)
        out.emplace_back("Broker", broker);
    // Both ids are written even when empty; the reader needs the two elements to recognise the
    // group, and refusing empty ids is left to MqttFaults.
    out.emplace_back("GroupId", mqtt.group);
    out.emplace_back("EdgeNodeId", mqtt.edgeNode);
    if (!mqtt.primaryHost.empty())
        out.emplace_back("PrimaryHostId", mqtt.primaryHost);
    if (mqtt.legacyState)
        out.emplace_back("LegacyState", "true");
    // The element carries a finished id in either case: group "plant" and edge node "gw1" without
    // a client id give "plant.gw1".
    out.emplace_back("ClientId", mqtt.clientId.empty() ? mqtt.group + "." + mqtt.edgeNode : mqtt.clientId);
    out.emplace_back("KeepAlive", std::to_string(mqtt.keepAlive));
    // Version 4 is expressed by leaving the element out, so the reader treats it as one that may
    // be missing.
    if (mqtt.mqttVersion != 4)
        out.emplace_back("MqttVersion", std::to_string(mqtt.mqttVersion));
    out.emplace_back("Qos", std::to_string(mqtt.qos));
    if (!mqtt.ca.empty())
        out.emplace_back("CaFile", mqtt.ca);
    if (!mqtt.certificate.empty())
        out.emplace_back("CertificateFile", mqtt.certificate);
    if (!mqtt.key.empty())
        out.emplace_back("KeyFile", mqtt.key);
    // Written at their defaults too, unlike in ShowSettings, because the reader requires both.
    out.emplace_back("StoreSize", std::to_string(mqtt.storeSize));
    out.emplace_back("FlushRate", std::to_string(mqtt.flushRate));
    return out;
}

// The position at moves on success alone. After nullopt it still points at the first element, so
// the caller can handle the same elements another way.
std::optional<XmlMqtt> ReadMqttProtocolElements(const std::vector<std::pair<std::string, std::string>>& elements,
                                                std::size_t& at)
{
    std::size_t k = at;
    // Gives the value and steps on when the current element has this name; otherwise gives null
    // and stays, which is how a missing optional element is passed over. The pointer refers into
    // elements.
    auto next = [&](const char* name) -> const std::string* {
        return k < elements.size() && elements[k].first == name ? &elements[k++].second : nullptr;
    };
    // At most nine digits are taken, so the largest value, 999999999, fits a uint32_t and stoul
    // cannot throw. Signs, spaces and an empty text fail. Leading zeros pass here, but the
    // comparison at the end refuses them.
    auto number = [&](const char* name, uint32_t& into) {
        const std::string* text = next(name);
        if (text == nullptr || text->empty() || text->size() > 9 ||
            text->find_first_not_of("0123456789") != std::string::npos)
            return false;
        into = static_cast<uint32_t>(std::stoul(*text));
        return true;
    };
    XmlMqtt mqtt;
    // No broker at all is let through here and refused later by MqttFaults.
    while (const std::string* broker = next("Broker"))
        mqtt.brokers.push_back(*broker);
    const std::string* group = next("GroupId");
    // A missing group makes edgeNode null as well, so the one test below covers both and *group is
    // not reached with a null pointer.
    const std::string* edgeNode = group ? next("EdgeNodeId") : nullptr;
    if (edgeNode == nullptr)
        return std::nullopt;
    mqtt.group = *group;
    mqtt.edgeNode = *edgeNode;
    if (const std::string* host = next("PrimaryHostId"))
        mqtt.primaryHost = *host;
    // Presence alone sets the flag. An element with a value other than "true" is refused by the
    // comparison at the end, since the writer gives "true".
    mqtt.legacyState = next("LegacyState") != nullptr;
    const std::string* clientId = next("ClientId");
    if (clientId == nullptr || !number("KeepAlive", mqtt.keepAlive))
        return std::nullopt;
    // The client id build makes of the ids is left to it.
    if (*clientId != mqtt.group + "." + mqtt.edgeNode)
        mqtt.clientId = *clientId;
    // The name is looked at before number is called, so that an absent version keeps the initial
    // one while a present but malformed one fails. An explicit "4" parses, yet is refused at the
    // end because the writer leaves it out.
    if (k < elements.size() && elements[k].first == "MqttVersion" && !number("MqttVersion", mqtt.mqttVersion))
        return std::nullopt;
    if (!number("Qos", mqtt.qos))
        return std::nullopt;
    // The files are tried in the order they are written. One out of place stays unread, and the
    // StoreSize expected next then fails.
    for (const auto& [name, file] : {std::pair<const char*, std::string*>{"CaFile", &mqtt.ca},
                                     {"CertificateFile", &mqtt.certificate},
                                     {"KeyFile", &mqtt.key}})
        if (const std::string* text = next(name))
            *file = *text;
    if (!number("StoreSize", mqtt.storeSize) || !number("FlushRate", mqtt.flushRate))
        return std::nullopt;
    // Values build reads, in the form it writes them.
    for (const SettingKey<M>& key : kMqttKeys)
        if (key.number != nullptr && (mqtt.*key.number < key.min || mqtt.*key.number > key.max))
            return std::nullopt;
    // Writing the settings again and comparing catches each form the steps above tolerate:
    // KeepAlive "030" reads as 30 but is written as "30", so it is refused. The sizes are compared
    // first, which keeps std::equal within the k - at elements consumed.
    const auto written = MqttProtocolElements(mqtt);
    if (!MqttFaults(mqtt).empty() || written.size() != k - at ||
        !std::equal(written.begin(), written.end(), elements.begin() + static_cast<std::ptrdiff_t>(at)))
        return std::nullopt;
    at = k;
    return mqtt;
}

namespace {

// Whether an "mqtt(s)://host:port" URL gives its host as a numeric IPv4
// or IPv6 address ("[...]") or as localhost.
bool BrokerByAddress(const std::string& url)
{
    // The URL must contain "://", as find's result is used unchecked; MqttFaults calls this after
    // its scheme test.
    std::string rest = url.substr(url.find("://") + 3);
    std::string host;
    // An IPv6 address has colons of its own, so the brackets mark its end: "[::1]:8883" gives
    // "::1". Without a closing bracket the host stays empty and matches none of the tests below.
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        host = close == std::string::npos ? std::string() : rest.substr(1, close - 1);
    } else {
        host = rest.substr(0, rest.rfind(':'));
    }
    // Large enough for the result of either family. The parsed address is dropped, because what
    // matters is whether inet_pton, which looks no name up, returns 1.
    in6_addr address{};
    return host == "localhost" || ::inet_pton(AF_INET, host.c_str(), &address) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

} // namespace

// An edge node needs its brokers and names. Sparkplug ids must not hold the
// topic characters + / #.
std::vector<SettingFault> MqttFaults(const XmlMqtt& mqtt)
{
    // Faults are collected without stopping at the first, so one run reports them together. An
    // empty list means the settings are accepted, and ReadMqttProtocolElements relies on that.
    std::vector<SettingFault> faults;
    if (mqtt.brokers.empty())
        faults.push_back({"mqtt-brokers", "an mqtt port needs at least one broker"});
    for (const std::string& broker : mqtt.brokers) {
        const bool schemeOk = broker.rfind("mqtt://", 0) == 0 || broker.rfind("mqtts://", 0) == 0;
        if (!schemeOk || broker.size() < 9 || broker.find_first_of(" \"'") != std::string::npos)
            faults.push_back({"mqtt-brokers", "\"" + broker + "\" is not mqtt://host:port or mqtts://host:port"});
        // The gateway looks no broker name up (a lookup could hold its
        // step for seconds): the brokers are given by address.
        else if (!BrokerByAddress(broker))
            faults.push_back(
                {"mqtt-brokers", "\"" + broker + "\": give the broker's IP address (or localhost), not a host name"});
    }
    auto id = [&](const std::string& value, const char* key) {
        if (value.empty() || value.find_first_of("+/#") != std::string::npos)
            faults.push_back({key, "a Sparkplug id: not empty, without +, / or #"});
    };
    id(mqtt.group, "sparkplug-group");
    id(mqtt.edgeNode, "sparkplug-edge-node");
    // The primary host is optional, so an empty one must skip the check, which would report it as
    // a fault.
    if (!mqtt.primaryHost.empty())
        id(mqtt.primaryHost, "sparkplug-primary-host");
    return faults;
}

// The accessors return references to the tables themselves, which live until the program ends.
// Their order is the order in which ShowSettings writes the keys.
const std::vector<SettingKey<FileSettings>>& FileSettingKeys() { return kFileKeys; }
const std::vector<SettingKey<XmlSettings>>& XmlSettingKeys() { return kXmlKeys; }
const std::vector<SettingKey<XmlFrameLengths>>& FrameLengthKeys() { return kFrameLengthKeys; }
const std::vector<SettingKey<XmlPortSettings>>& PortSettingKeys() { return kPortKeys; }
const std::vector<SettingKey<XmlTls>>& TlsSettingKeys() { return kTlsKeys; }
const std::vector<SettingKey<XmlMqtt>>& MqttSettingKeys() { return kMqttKeys; }

} // namespace Gateway::SetupTool
