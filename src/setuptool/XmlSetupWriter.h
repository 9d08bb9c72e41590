#pragma once
// The XML setup of a plant: the "Setup" document the gateway reads beside (or
// from inside) the binary setup file. Its channels and protocols are the
// gateway's own generation from the setup model it builds of the records,
// its "Port" elements written by the gateway's port setups; the port
// settings, protocol options and the device element's settings that the
// binary setup cannot hold come from the description. The channel elements
// are printed in number order: the ports', the virtual devices', then the
// formulas'.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "setuptool/SetupFileImage.h"

namespace Gateway::SetupTool {

struct XmlPort {
    std::string type;  // serial, virtual, tcp-server, tcp-client
    uint32_t tcpPort = 0;
    std::string address;  // tcp-client: remote address; tcp-server: client mask
    std::string interfaceName;
    std::string listenAddress;  // tcp-server: its own listen address; empty: none
};

// The field lengths of an IEC 60870-5 frame that only the XML setup holds
// (the common and object address lengths are in the binary records); none:
// the protocol's own (link address 1 octet; cause of transmission 1 octet on
// 101 and 103, 2 on 104).
struct XmlFrameLengths {
    std::optional<uint32_t> linkAddress;
    std::optional<uint32_t> cause;
    bool Empty() const { return !linkAddress && !cause; }
};

// Why a protocol of the setup model's type cannot take a frame length key
// (link-address-length, cause-of-transmission-length) of that value; empty
// when it can.
std::string FrameLengthFault(uint32_t protocolType, const std::string& key, uint32_t value);
// Whether a protocol of the setup model's type is IEC 60870-5-101, -103 or -104.
bool IsIecProtocolType(uint32_t protocolType);

// TLS of a TCP port's connections: the files the gateway reads, the peers
// it admits, the versions and the key renewal interval.
struct XmlTls {
    bool on = false;
    std::string ca, certificate, key, crl;
    std::vector<std::string> peerNames;
    std::string versions = "1.2 1.3";
    uint32_t rekeyMinutes = 60;
};

// An mqtt port's Sparkplug B edge node: its brokers, names, TLS files and
// store; carried to the gateway as elements of the port's Protocol element.
struct XmlMqtt {
    std::vector<std::string> brokers;
    std::string group, edgeNode, primaryHost, clientId;
    bool legacyState = false;
    uint32_t keepAlive = 30;
    uint32_t mqttVersion = 4;  // 4: MQTT 3.1.1, 5: MQTT 5
    uint32_t qos = 0;
    std::string ca, certificate, key;
    uint32_t storeSize = 100000;
    uint32_t flushRate = 1000;
};

struct XmlPortSettings {
    bool isVirtual = false;     // the port is a virtual port (no serial line)
    std::string interfaceName;  // of a TCP port; empty: eth0 or its own eth0:N
    // A tcp-server port's own listen address ("0.0.0.0" or "::": every
    // address); empty: its interface's address.
    std::string listenAddress;
    // A web server's login: the user and the password's HA1 or the file
    // that holds the password (the elements "User", "PasswordHa1" and
    // "PasswordFile" of its protocol); empty: none.
    std::string webUser, webPasswordHa1, webPasswordFile;
    // The web user who may only look (no command, no traffic).
    std::string webViewer, webViewerPasswordHa1, webViewerPasswordFile;
    // A web server with HTTPS makes its key and a self-signed certificate
    // where they are missing (EnableSSL's GenKeyAndCert).
    bool webGenerateCertificate = false;
    std::vector<std::pair<std::string, std::string>> protocolElements;  // name, text
    std::vector<std::pair<std::string, std::string>> channelParameters;  // n, v
    bool explicitPorts = false;
    std::vector<XmlPort> ports;
    // A tcp-server port's redundancy group size: the channel gets that many
    // TcpIpServer ports of one group (the port index + 1); 1: one port, no
    // group.
    uint32_t connections = 1;
    // A tcp-client port's second address of the same peer (a 104 controlled
    // station reachable on two addresses): the channel gets a second
    // TcpIpClient port with it; empty: none. Its TCP port, when it is not
    // the port's own.
    std::string standbyAddress;
    std::optional<uint32_t> standbyTcpPort;
    // How long a centre's select waits for its execute, in seconds (the
    // protocol's SelectTimeout); none: the gateway's 10 s.
    std::optional<uint32_t> selectTimeout;
    // A centre's port (an iec104 or iec101 slave) on a pair of gateways: the
    // port's name (the protocol's PortName), which the pair's force-centres
    // grants the force by; empty: none written.
    std::string portName;
    // Of the port's slave protocol, and the default of its devices'.
    XmlFrameLengths lengths;
    XmlTls tls;  // every TCP port of the channel
    // An mqtt port's edge node: its settings follow the port's own elements
    // in its Protocol element, then the metric names (XmlSettings::metrics).
    std::optional<XmlMqtt> mqtt;
};

struct XmlInterface {
    std::string name, address, netmask;
};

// How a SPA-Bus master reads one digital input: by value (the data
// category asked for and how its number reads) and by the relay's events
// (the code that sets each state, on the input's channel or eventChannel).
struct XmlSpaBusInput {
    static constexpr int kOn = 0, kOff = 1, kMed = 2, kError = 3;
    char category = 0;              // 'A'-'Z'; 0: not given
    std::string type = "single";    // single, double or fallback
    std::optional<uint32_t> events[4];
    std::optional<uint32_t> eventChannel;

    bool HasEvents() const { return events[0] || events[1] || events[2] || events[3]; }
};

struct XmlSettings {
    std::string deviceId = "Gateway";
    std::string logger;
    std::string timezone;
    std::vector<XmlInterface> interfaces;
    std::string extra;  // XML text added to the Device element
    std::vector<XmlPortSettings> ports;  // by port index; missing entries are defaults
    // Elements added to one device's Protocol element, after its port's.
    std::map<uint32_t, std::vector<std::pair<std::string, std::string>>> deviceElements;
    // One device's own frame lengths, over its port's.
    std::map<uint32_t, XmlFrameLengths> deviceLengths;
    // The SPA-Bus digital inputs, by object record.
    std::map<uint32_t, XmlSpaBusInput> spaBusInputs;
    // With an edge node: the objects' explicit metric names by object
    // record, each mqtt port's "Metric" elements ("<record> <name>"), and the
    // devices' Sparkplug device ids by subdevice record, each the last
    // element of its device's Protocol element ("SparkplugDevice").
    std::map<uint32_t, std::string> metrics;
    std::map<uint32_t, std::string> sparkplugDevices;
};

// The protocol elements of a web server's login, which the description
// gives as its web-* keys rather than in its xml table.
bool IsWebLoginElement(const std::string& name);

// A text as the tool writes it into an XML document, as an element's text or
// an attribute's value: "&", "<", ">" and '"' as entities, nothing else
// changed.
std::string XmlEscaped(const std::string& text);

// The XML setup a description gives. The document starts at "<Setup" (the
// text before it, the XML declaration, is XmlDeclaration()).
const char* XmlDeclaration();
std::string WriteXmlSetup(const SetupFileImage& image, const std::map<uint32_t, std::string>& portComments,
                          const std::map<uint32_t, std::string>& deviceComments, const XmlSettings& settings);

// The description's XML settings and the port and device comments read back
// from an XML setup, such that WriteXmlSetup gives the same text; nullopt
// when it would not.
std::optional<XmlSettings> ReadXmlSettings(const std::string& xml, const SetupFileImage& image,
                                           std::map<uint32_t, std::string>& portComments,
                                           std::map<uint32_t, std::string>& deviceComments);

} // namespace Gateway::SetupTool
