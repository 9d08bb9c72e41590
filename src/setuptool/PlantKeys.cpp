#include "setuptool/PlantKeys.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <string_view>

#include "setup/binary/SetupFileFrame.h"
#include "setuptool/PlantProtocols.h"
#include "setuptool/SettingKeys.h"

namespace Gateway::SetupTool {

namespace L = Gateway::Setup::Layout;
namespace G = Gateway::Setup::Layout::General;
namespace P = Gateway::Setup::Layout::Port;
namespace S = Gateway::Setup::Layout::Subdevice;
namespace O = Gateway::Setup::Layout::Object;

namespace {

// The baud rates by their port record codes, from the file frame's table.
std::vector<EnumName> BaudNames()
{
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out;
        for (uint32_t rate : Gateway::Setup::Frame::kBaudRates)
            out.push_back(std::to_string(rate));
        return out;
    }();
    std::vector<EnumName> names;
    for (uint16_t code = 1; code <= Gateway::Setup::Frame::kBaudCodeCount; ++code)
        names.push_back({texts[code - 1].c_str(), code});
    return names;
}

constexpr uint8_t DI = L::kDigitalInput, AI = L::kAnalogInput, CN = L::kCounter, DO = L::kDigitalOutput,
                  AO = L::kAnalogOutput, FR = L::kFormulaResult, ALL = L::kAllKinds;

const std::vector<ValueFormatName> kValueFormats = {
    {"int16", 0, "1 register, signed 16-bit", true},
    {"uint16", 7, "1 register, unsigned 16-bit", true},
    {"int32", 2, "2 registers, signed 32-bit, high word first", true},
    {"uint32", 9, "2 registers, unsigned 32-bit, high word first", true},
    {"int32-low-first", 10, "2 registers, signed 32-bit, low word first", true},
    {"uint32-low-first", 11, "2 registers, unsigned 32-bit, low word first", true},
    {"float", 1,
     "2 registers, IEEE 754 single, high word first (low word first on a device of sub-version 12, Integra "
     "Inverted)",
     false},
    {"float-high-first", 3, "2 registers, IEEE 754 single, high word first", false},
    {"float-low-first", 4, "2 registers, IEEE 754 single, low word first", false},
    {"float-high-first-5", 5, "2 registers, IEEE 754 single, high word first (as float-high-first)", false},
    {"float-low-first-6", 6, "2 registers, IEEE 754 single, low word first (as float-low-first)", false},
};

std::vector<EnumName> FormatNames(uint32_t offset)
{
    std::vector<EnumName> names;
    for (const ValueFormatName& f : kValueFormats)
        names.push_back(EnumName{f.name, f.code + offset});
    return names;
}

std::vector<KeySpec> MakeKeys()
{
    using C = Codec;
    const std::vector<EnumName> none;
    std::vector<KeySpec> k;
    auto add = [&k](Section s, const char* key, const L::Field* field, Codec codec, std::vector<EnumName> names = {},
                    uint8_t kinds = 0, const char* values = "", const char* meaning = "", const char* fields = "") {
        k.push_back(KeySpec{s, key, field, codec, std::move(names), kinds, values, meaning, fields});
    };
    const Section Ge = Section::General, X = Section::Xml, Po = Section::Port, De = Section::Device,
                  Ob = Section::Object;
    // The IEC 60870-5 addresses of a slave port's or a device's frames.
    auto iecAddresses = [&add](Section s, const L::Field& link, const L::Field& asdu, const L::Field& asduLength,
                               const L::Field& objectLength, const char* asduLengthMeaning,
                               const char* objectLengthMeaning) {
        add(s, "link-address", &link, C::UInt);
        add(s, "asdu-address", &asdu, C::UInt);
        add(s, "asdu-address-length", &asduLength, C::UInt, {}, 0, "", asduLengthMeaning);
        add(s, "object-address-length", &objectLength, C::UInt, {}, 0, "", objectLengthMeaning);
    };
    // The keys of a setting table, as the table notes them.
    auto settings = [&add](Section s, const auto& table) {
        for (const auto& entry : table)
            add(s, entry.key, nullptr, C::Special, {}, 0, entry.values, entry.meaning);
    };

    // [general]
    add(Ge, "ip-address", &G::ipAddress, C::IpHostBits, {}, 0, "\"a.b.c.d/prefix\"", "address and prefix of eth0",
        "ipAddress, hostBits");
    k.back().second = &G::hostBits;
    k.back().placed = true;
    add(Ge, "host-bits", &G::hostBits, C::UInt, {}, 0, "0-255",
        "host bits when they give no prefix (other tools' files)", "hostBits");
    k.back().placed = true;
    add(Ge, "default-gateway", &G::defaultGateway, C::Ip);
    add(Ge, "configuration-version", &G::configurationVersion, C::UInt, {}, 0, "",
        "configuration version; 4 and above: the gateway leaves the machine's network and time zone alone");
    add(Ge, "setup-version", &G::setupVersion, C::UInt);
    add(Ge, "initialization-timeout", &G::initializationTimeout, C::TimeS);
    add(Ge, "redundancy-group-0", &G::redundancyGroup0Ports, C::PortList, {}, 0, "list of up to 3 port names",
        "ports of redundancy group 0", "redundancyGroup0Ports");
    k.back().placed = true;
    add(Ge, "redundancy-group-0-code", &G::redundancyGroup0Ports, C::UInt, {}, 0, "", "group 0 as a number");
    k.back().placed = true;
    add(Ge, "redundancy-group-1-code", &G::redundancyGroup1Ports, C::UInt, {}, 0, "", "group 1 as a number");
    k.back().placed = true;
    add(Ge, "redundancy-group-2-code", &G::redundancyGroup2Ports, C::UInt, {}, 0, "", "group 2 as a number");
    k.back().placed = true;
    add(Ge, "redundancy-group-1", &G::redundancyGroup1Ports, C::PortList, {}, 0, "list of up to 3 port names",
        "ports of redundancy group 1", "redundancyGroup1Ports");
    k.back().placed = true;
    add(Ge, "redundancy-group-2", &G::redundancyGroup2Ports, C::PortList, {}, 0, "list of up to 3 port names",
        "ports of redundancy group 2", "redundancyGroup2Ports");
    k.back().placed = true;
    add(Ge, "tcp-ip-records", nullptr, C::Special, {}, 0, "list of hex",
        "TCP/IP records as they stand, when they do not follow the ports (other tools' files)", "TCP/IP records");
    add(Ge, "formula-members", nullptr, C::Special, {}, 0, "list of hex",
        "formula member records as they stand, when no formula text gives them (other tools' files)",
        "formula member records");
    add(Ge, "tail", nullptr, C::Special, {}, 0, "hex",
        "IEC 61850 and comment blocks as they stand, when no comments give them (other tools' files)",
        "IEC 61850 block, comment block");
    add(Ge, "comment-block", nullptr, C::Special, {}, 0, "bool (true)",
        "the file has a comment block (comments and the XML setup)", "comment block");
    add(Ge, "comment-block-size", nullptr, C::Special, {}, 0, "1-9 (9)",
        "bzip2 block size of the comment block, in 100 kB", "comment block");
    add(Ge, "cross-checks", nullptr, C::Special, {}, 0, "bool (true)",
        "the checks across records (addresses twice towards a centre, a device address twice on one port, an IEC "
        "address length of no IEC frame, one line or TCP port for two channels, a feedback input of no output); "
        "show turns them off for files that fail them", "none");
    add(Ge, "odd-byte", nullptr, C::Special, {}, 0, "0-255",
        "a last byte after the checksum word (files of odd length)", "none");
    add(Ge, "modem", nullptr, C::Special, {}, 0, "hex (64 bytes)", "the modem block", "modem block");
    add(Ge, "use-supplied-xml-only", &G::useSuppliedXmlOnly, C::Bool);
    add(Ge, "gps-sync", &G::gpsSyncEnabled, C::Bool);
    add(Ge, "gps-port", &G::gpsPort, C::UInt);
    add(Ge, "general-field-60", &G::generalField60, C::UInt);
    add(Ge, "general-bit-0", &G::generalBit0, C::Bool);
    add(Ge, "file-length-words", &G::fileLengthWords, C::Special, {}, 0, "0-65535",
        "length word when it must differ from the file's length (other tools' files)", "fileLengthWords");
    add(Ge, "extra", nullptr, C::Special, {}, 0, "hex", "bits of the general block that no key names",
        "reserved bits");
    add(Ge, "machine-actions", nullptr, C::Special, {}, 0, "list of \"clock\", \"network\", \"reboot\" ([])",
        "what the gateway may do to its machine: set the clock, change interfaces, routes, the packet filter and "
        "the neighbour table, reboot and power off; anything not listed is refused (default: nothing)",
        "none: the run tree's grants file machine-actions.conf");

    // [xml]: the XML setup only.
    add(X, "device-id", nullptr, C::Special, {}, 0, "text (\"Gateway\")", "id of the gateway's Device element");
    add(X, "logger", nullptr, C::Special, {}, 0, "text", "logger of the gateway core");
    add(X, "timezone", nullptr, C::Special, {}, 0, "POSIX TZ text", "local time zone (the times in events.csv); none: the option timezone.default (EET+2EEST+1,M3.5.0/03:00:00,M10.5.0/04:00:00 unless the option file sets another): a plant elsewhere names its zone, e.g. \"UTC0\"");
    add(X, "interface", nullptr, C::Special, {}, 0, "list of {name, address, netmask}", "network interfaces");
    add(X, "embed", nullptr, C::Flag, {}, 0, "bool (true)",
        "the XML setup also goes into the binary setup's comment block");
    add(X, "extra", nullptr, C::Special, {}, 0, "XML text", "elements added to the Device element as they stand");
    add(X, "setup", nullptr, C::Text, {}, 0, "XML text",
        "the whole XML setup as it stands (written by show when it is not the one build would make)");

    // [[port]]
    const std::vector<EnumName> baud = BaudNames();
    add(Po, "name", nullptr, C::Text, {}, 0, "text", "the port's name in this file (\"port-N\")");
    add(Po, "comment", nullptr, C::Text, {}, 0, "text", "the channel's comment", "comment block");
    add(Po, "type", &P::flowControlCode, C::Choice,
        {{"serial", 0}, {"virtual", 0}, {"tcp-server", 5}, {"tcp-client", 4}, {"network", 3}, {"mqtt", 0}}, 0,
        "serial, virtual, tcp-server, tcp-client, network, mqtt",
        "what the port is; a TCP port has a TCP/IP record; virtual: a port with no line or connection, for a "
        "protocol of the gateway's own (the event generator); mqtt: a Sparkplug B edge node (protocol = "
        "\"sparkplug\")", "flowControlCode, TCP/IP record");
    add(Po, "line", &P::physicalPortId, C::Ordinal, {}, 0, "1-65536 (index + 1)", "serial line number",
        "physicalPortId + 1");
    k.back().placed = true;
    add(Po, "device", nullptr, C::Special, {}, 0, "\"/dev/...\"",
        "serial line: its device (build --run-dir maps the line to it)", "hardware description");
    add(Po, "baud", &P::baudRateCode, C::Enum, baud);
    add(Po, "parity", &P::parityCode, C::Enum, {{"none", 0}, {"odd", 1}, {"even", 2}});
    add(Po, "data-bits", &P::dataBitsCode, C::Enum, {{"8", 0}, {"7", 1}, {"6", 2}, {"5", 3}});
    add(Po, "stop-bits", &P::stopBitsCode, C::Enum, {{"1", 0}, {"2", 1}});
    add(Po, "flow-control", &P::flowControlCode, C::Choice, {{"none", 0}, {"hardware", 1}}, 0, "none, hardware", "serial lines",
        "flowControlCode");
    add(Po, "flow-control-code", &P::flowControlCode, C::UInt, {}, 0, "0-65535",
        "port use code no type stands for (other tools' files)", "flowControlCode");
    k.back().overrides = k.back().placed = true;
    add(Po, "suppress-echo", &P::suppressEcho, C::Bool);
    add(Po, "tcp-port", &L::TcpIp::tcpPort, C::UInt, {}, 0, "0-65535 (2404)", "TCP port", "TCP/IP tcpPort");
    k.back().tcpIp = k.back().placed = true;
    add(Po, "remote-address", &L::TcpIp::peerAddress, C::Ip, {}, 0, "\"a.b.c.d\"", "tcp-client: the peer",
        "TCP/IP peerAddress");
    k.back().tcpIp = k.back().placed = true;
    add(Po, "client-mask", &L::TcpIp::peerAddress, C::Ip, {}, 0, "\"a.b.c.d\" (\"0.0.0.0\")",
        "tcp-server: the clients admitted, one IPv4 pattern (no list, no netmask, no prefix length): the mask's "
        "trailing zero octets are wildcards and its other octets must equal the client's, so \"10.1.2.0\" admits "
        "10.1.2.0-10.1.2.255, \"10.1.0.0\" 10.1.x.x, \"10.0.0.0\" 10.x.x.x, \"10.1.2.7\" that address only and "
        "\"0.0.0.0\" every client (an IPv6 client only this); a zero octet between others is exact (\"10.0.1.0\" "
        "admits 10.0.1.x only). A client no mask admits is closed before a byte is read or written, one warning "
        "per address and minute. While a connection is open, a new admitted client takes it over (the old one "
        "is closed) only when the mask names addresses (not \"0.0.0.0\": they are the centre's) or, with "
        "\"0.0.0.0\", when it comes from the address of the open connection (its front-end back after a crash); "
        "any other is refused, one warning per address and minute; a port of a redundancy group (`connections`) "
        "is never taken over",
        "TCP/IP peerAddress");
    k.back().tcpIp = k.back().placed = true;
    add(Po, "own-address", &L::TcpIp::ownAddress, C::IpPrefix, {}, 0, "\"a.b.c.d/prefix\"",
        "own interface eth0:N of a TCP port (none: eth0)", "TCP/IP ownAddress, prefixLength");
    k.back().second = &L::TcpIp::prefixLength;
    k.back().tcpIp = k.back().placed = true;
    add(Po, "protocol", &P::protocolCode, C::Text, {}, 0,
        "master: iec101, iec103, iec104, modbus, spabus, iec62056-21, iec61850, gprs-modem, event-generator, "
        "code-7, code-25, code-29; slave: iec101, iec104, modbus, iec62056-21, web-server, sparkplug, transparent, sms, code-22",
        "protocol of the port", "protocolCode, iecSubVersion; devices' iecSubVersion");
    add(Po, "role", &P::protocolCode, C::Choice, {{"master", 1}, {"slave", 0}}, 0, "master, slave", "master or slave port", "protocolCode bit 0");
    add(Po, "balanced", &P::iecSubVersion, C::Flag, {}, 0, "bool (false)", "IEC 60870-5-101 balanced mode",
        "iecSubVersion (slave), devices' iecSubVersion (master)");
    add(Po, "configuration-protocol", &P::protocolCode, C::Flag, {}, 0, "bool (false)",
        "the IEC slave is the configuration protocol", "protocolCode 20");
    add(Po, "protocol-code", &P::protocolCode, C::UInt, {}, 0, "0-65535",
        "protocol code no name stands for (other tools' files)", "protocolCode");
    k.back().overrides = k.back().placed = true;
    add(Po, "iec-sub-version", &P::iecSubVersion, C::UInt, {}, 0, "0-65535",
        "sub-version no protocol name stands for (other tools' files)", "iecSubVersion");
    k.back().overrides = k.back().placed = true;
    settings(Po, TlsSettingKeys());
    settings(Po, MqttSettingKeys());
    iecAddresses(Po, P::slaveLinkAddress, P::slaveAsduAddress, P::slaveAsduAddressLength, P::slaveObjectAddressLength,
                 "common (ASDU) address length in octets of the slave's IEC 60870-5 frames (1 or 2)",
                 "information object address length in octets of the slave's IEC 60870-5 frames (1 to 3)");
    add(Po, "link-address-length", nullptr, C::Special, {}, 0, "1-2 (1)",
        "XML: link address length in octets of IEC 60870-5-101 and -103 frames: of the slave protocol; on a master "
        "port, of its devices (a device's own key goes first)");
    add(Po, "cause-of-transmission-length", nullptr, C::Special, {}, 0, "1-2 (1 on 101 and 103, 2 on 104)",
        "XML: cause of transmission length in octets of IEC 60870-5 frames (the second octet is the originator "
        "address; 103 takes 1 only, 104 2 only): of the slave protocol; on a master port, of its devices");
    add(Po, "delay", &P::communicationDelayMs, C::TimeMs);
    add(Po, "polling-timeout", &P::pollingTimeout, C::TimeMs);
    add(Po, "remove-count", &P::protocolRemoveCount, C::UInt, {}, 0, "",
        "failed exchanges in a row before a device is removed from polling (see Removal from polling)");
    add(Po, "remove-time", &P::protocolRemoveTimeSec, C::TimeS, {}, 0, "",
        "how long a removed device waits before it is tried again, in s (see Removal from polling)");
    add(Po, "time-sync-receiving", &P::timesyncReceivingDisabled, C::NotBool, {}, 0, "bool (true)",
        "time synchronisation from the peer accepted: on a 101 or 104 slave port the centre's clock "
        "synchronisation sets the clock (with the `clock` grant, see Machine actions); the XML setup's "
        "`TimeSync isEnabled` of the protocol says the same (written from this key), and an XML setup that "
        "says `false` holds whatever this key says");
    add(Po, "replace-time", &P::replaceTime, C::Bool, {}, 0, "",
        "the setup's \"time tags replaced by the gateway's time\" bit, kept for other tools: the gateway "
        "sends each value with the time tag its source gave, and a value without one (a Modbus device's) "
        "without a time tag");
    add(Po, "link-option", &P::linkOptionCode, C::UInt);
    add(Po, "interface", nullptr, C::Text, {}, 0, "text (\"eth0\")", "XML: interface of a TCP port");
    add(Po, "xml", nullptr, C::Special, {}, 0, "table",
        "XML: elements added to the port's Protocol elements (name = text); not User or Password (the web login is "
        "web-user with web-password-ha1 or web-password-file)");
    add(Po, "xml-ports", nullptr, C::Special, {}, 0, "list of {type, tcp-port, client-mask, remote-address, interface, listen-address}",
        "XML: the channel's ports when they differ from the port record's");
    settings(Po, PortSettingKeys());
    add(Po, "xml-channel", nullptr, C::Special, {}, 0, "table", "XML: p elements of the Channel (n = v)");
    add(Po, "extra", nullptr, C::Special, {}, 0, "hex", "bits of the port record that no key names", "");

    // [[device]]
    add(De, "name", nullptr, C::Text, {}, 0, "text", "the device's name in this file (\"device-N\")");
    add(De, "comment", nullptr, C::Text, {}, 0, "text", "the protocol's comment", "comment block");
    add(De, "type", &S::portIndex, C::Choice,
        {{"field", 0}, {"formulas", Gateway::Setup::Frame::kFormulaDevicePort},
         {"virtual", Gateway::Setup::Frame::kVirtualDevicePort}, {"dido-module", Gateway::Setup::Frame::kDidoModulePort},
         {"main-module", Gateway::Setup::Frame::kMainModulePort}}, 0, "field, formulas, virtual, dido-module, main-module",
        "what the device is", "portIndex 0xFFFF, 102, 100, 101");
    add(De, "port", &S::portIndex, C::Special, {}, 0, "a port's name", "the port a field device is polled on",
        "portIndex");
    add(De, "port-index", &S::portIndex, C::UInt, {}, 0, "0-65535",
        "port index no name stands for (other tools' files)", "portIndex");
    k.back().overrides = k.back().placed = true;
    add(De, "protocol", &S::iecSubVersion, C::Text, {}, 0,
        "iec101, iec101-balanced, iec103, iec104 (IEC ports), vip-meter (Modbus ports)",
        "the device's protocol variant (default: the port's)", "iecSubVersion");
    add(De, "sub-version", &S::iecSubVersion, C::UInt, {}, 0, "0-65535", "protocol sub-type as a number",
        "iecSubVersion");
    k.back().overrides = k.back().placed = true;
    iecAddresses(De, S::linkAddress, S::asduAddress, S::asduAddressLength, S::objectAddressLength,
                 "common (ASDU) address length in octets of the device's IEC 60870-5 frames (1 or 2; an IEC 60870-5-103 "
                 "device of the standard: 1)",
                 "information object address length in octets of the device's IEC 60870-5 frames (1 to 3)");
    add(De, "link-address-length", nullptr, C::Special, {}, 0, "1-2 (its port's, else 1)",
        "XML: link address length in octets of the device's IEC 60870-5-101 and -103 frames");
    add(De, "cause-of-transmission-length", nullptr, C::Special, {}, 0,
        "1-2 (its port's, else 1 on 101 and 103, 2 on 104)",
        "XML: cause of transmission length in octets of the device's IEC 60870-5 frames");
    add(De, "in-use", &S::deviceInUse, C::Bool);
    add(De, "minute-time-sync", &S::minuteTimesyncDisabled, C::NotBool, {}, 0, "bool (false)",
        "time synchronisation every minute");
    add(De, "time-sync-forwarding", &S::timesyncForwardingDisabled, C::NotBool, {}, 0, "bool (true)",
        "time synchronisation forwarded to the device");
    add(De, "signal-block", &S::signalBlockAddress, C::UInt);
    add(De, "xml", nullptr, C::Special, {}, 0, "table",
        "XML: elements added to the device's Protocol element (name = text)");
    add(De, "object-count", &S::objectCount, C::UInt, {}, 0, "0-65535",
        "object count beyond the objects the file holds (other tools' files)", "objectCount");
    k.back().overrides = k.back().placed = true;
    add(De, "points", nullptr, C::Special, {}, 0, "CSV file name", "the device's objects as a point list");
    add(De, "object", nullptr, C::Special, {}, 0, "list of objects", "the device's objects ([[device.object]])");
    add(De, "extra", nullptr, C::Special, {}, 0, "hex", "bits of the subdevice record that no key names");

    // Objects
    add(Ob, "kind", &O::objectType, C::Enum,
        {{"di", 0}, {"ai", 1}, {"counter", 2}, {"do", 100}, {"ao", 101}, {"do2", 102}, {"link-state", 0}}, ALL, "",
        "the object's kind. link-state: the device's link state, a single point on while the device does not "
        "answer; at most one per polled device, with the keys of a di but no master-address; written as the "
        "device's first record (a di without master-address as a device's first object is refused, since the "
        "gateway would take it for the link state)");
    k.back().placed = true;
    add(Ob, "address", &O::slaveAddress, C::UInt, {}, ALL);
    k.back().placed = true;
    add(Ob, "master-address", &O::masterAddress, C::UInt, {}, ALL, "0-16777215",
        "address at the device; IEC 60870-5-103: function type + 256 x information number (FUN 160 INF 148 is "
        "160 + 256 x 148 = 38048, 0x94A0)");
    add(Ob, "master-index", &O::masterAddressIndex, C::UInt, {}, ALL, "0-255",
        "index of the address at the device; IEC 60870-5-103: a measurand's position among the values of its "
        "ASDU (ASDU 3 and 9 carry several under one FUN and INF: 0 the first)");
    add(Ob, "object-address", &O::objectAddress, C::UInt, {}, ALL);
    add(Ob, "comment", nullptr, C::Text, {}, ALL, "text", "the object's comment", "comment block");
    add(Ob, "unit", nullptr, C::Text, {}, AI | CN | AO, "text",
        "the unit of the object's value (\"kV\", \"MWh\"; up to 32 bytes), shown with its value", "comment block");
    add(Ob, "iec61850", nullptr, C::Text, {}, ALL, "text", "IEC 61850 reference", "IEC 61850 block");
    add(Ob, "metric", nullptr, C::Text, {}, ALL, "text (the comment)",
        "mqtt: the object's Sparkplug metric name, unique within its device (also in lower case)", "XML setup (the mqtt port)");
    // A SPA-Bus relay's digital input: read by value and, where events set
    // it, by the relay's events (XML setup only).
    add(Ob, "data-category", nullptr, C::Text, {}, DI, "a letter A-Z",
        "SPA-Bus: the data category the input's value is read from (I, O, S ...; with object-address the "
        "channel and master-address the data number); every SPA-Bus di has one", "XML Address dataType");
    add(Ob, "data-type", nullptr, C::Text, {}, DI, "single, double, fallback",
        "SPA-Bus: how the value reads: single 0 OFF, 1 ON; double 0 intermediate, 1 ON, 2 OFF, 3 faulty; "
        "fallback always OFF (default single)", "XML Address dataType");
    add(Ob, "on-event", nullptr, C::Text, {}, DI, "0-63",
        "SPA-Bus: the event code that sets the input ON (1 for event E1)", "XML Address onEvent");
    add(Ob, "off-event", nullptr, C::Text, {}, DI, "0-63", "SPA-Bus: the event code that sets the input OFF",
        "XML Address offEvent");
    add(Ob, "med-event", nullptr, C::Text, {}, DI, "0-63",
        "SPA-Bus: the event code that sets the input intermediate", "XML Address medEvent");
    add(Ob, "error-event", nullptr, C::Text, {}, DI, "0-63", "SPA-Bus: the event code that sets the input faulty",
        "XML Address errorEvent");
    add(Ob, "event-channel", nullptr, C::Text, {}, DI, "0-999",
        "SPA-Bus: the channel the input's events come on (default: its object-address)", "XML Address events");
    add(Ob, "init-without-flags", &O::initWithoutFlags, C::Bool, {}, ALL);
    add(Ob, "inverted", &O::inverted, C::Bool, {}, DI | DO);
    add(Ob, "led-blinking", &O::ledBlinking, C::Bool, {}, DI);
    add(Ob, "slave-type", &O::slaveSubTypeCode, C::Enum, {{"single", 0}, {"double", 1}}, DI);
    add(Ob, "slave-type", &O::slaveSubTypeCode, C::Enum, {{"normalised", 0}, {"float", 1}, {"step-position", 2}}, AI);
    add(Ob, "slave-type", &O::analogOutputSubTypeLow, C::Enum, {{"normalised", 0}, {"scaled", 1}, {"float", 2}}, AO,
        "normalised, scaled, float", "set-point type towards the centres", "byte 3 bits 0 and 2");
    k.back().second = &O::analogOutputSubTypeHigh;
    k.back().textOnly = k.back().placed = true;
    add(Ob, "format", &O::subType, C::Enum, FormatNames(0), AI | CN, "",
        "Modbus: the register format, required (see Register formats; a counter: an integer format); SPA-Bus: "
        "format-code = the data category's character code; byte 3");
    add(Ob, "format", &O::analogOutputFormat, C::Enum, FormatNames(1), AO, "",
        "Modbus: the register format the set-point is written in (see Register formats; none: one 16-bit "
        "register, signed, or unsigned where its scale goes beyond 32767)");
    add(Ob, "sub-type", &O::subType, C::UInt, {}, DI | CN, "", "byte 3 (DI: 1 forces the fallback; counter: as format)");
    add(Ob, "double", &O::masterDouble, C::Bool, {}, DO);
    add(Ob, "select", &O::selectCommandEnabled, C::Bool, {}, DO | AO);
    add(Ob, "clear-leds", &O::clearLeds, C::Bool, {}, DO);
    add(Ob, "deadband", &O::deadband, C::Hundredths, {}, AI);
    add(Ob, "deadband", &O::deadband, C::UInt, {}, CN);
    add(Ob, "deadband2", &O::deadband2, C::Hundredths, {}, AI);
    add(Ob, "value-a", &O::valueA, C::UInt, {}, DI);
    add(Ob, "value-b", &O::valueB, C::UInt, {}, DI);
    add(Ob, "raw-value-a", &O::valueA, C::UInt, {}, AI);
    add(Ob, "raw-value-b", &O::valueB, C::UInt, {}, AI);
    add(Ob, "raw", &O::rawMin, C::Range, {}, AI | CN | AO, "[min, max] or \"min:max\"", "raw range at the device",
        "rawMin, rawMax");
    k.back().second = &O::rawMax;
    k.back().placed = true;
    add(Ob, "scale", &O::scaleMin, C::Range, {}, AI | AO, "[min, max] or \"min:max\"",
        "engineering range. A normalised value v (a fraction of full scale, -1 to 1: an IEC 60870-5-101/104 "
        "normalised value, an IEC 60870-5-103 measurand, a value scaled by its raw range) is min + v x (max - "
        "min); with min 0 the range is symmetric: v x max, -max to max (an IEC 103 measurand of -0.5 with scale "
        "[0, 1200] is -600). Without a scale a normalised value stays the fraction; an IEC 103 measurand needs "
        "one (build and check refuse it without)",
        "scaleMin, scaleMax");
    k.back().second = &O::scaleMax;
    k.back().placed = true;
    add(Ob, "status-of", &O::statusOfDo, C::UInt, {}, DI);
    add(Ob, "forbidden-ports", &O::forbiddenPorts, C::PortList, {{"all", 0x8000}}, ALL, "list of port names, or \"all\"",
        "slave ports that must not carry the object", "forbiddenPorts");
    k.back().placed = true;
    add(Ob, "forbidden-ports-code", &O::forbiddenPorts, C::UInt, {}, ALL, "0-65535",
        "port number list no port names give (other tools' files)", "forbiddenPorts");
    k.back().placed = true;
    add(Ob, "formula", nullptr, C::Text, {}, FR, "expression (see below)", "the formula of a result object",
        "formula member records");
    add(Ob, "execution", &O::formulaExecutionCode, C::Enum, {{"0", 0}, {"1", 1}, {"5", 2}, {"-1", 3}}, FR, "",
        "execution count");
    add(Ob, "delay", &O::formulaDelayCount, C::Delay, {}, FR, "time: \"N00 ms\" up to \"25500 ms\", or \"N min\"",
        "delay after a change", "formulaDelayCount, formulaDelayInMinutes");
    k.back().second = &O::formulaDelayInMinutes;
    k.back().placed = true;
    add(Ob, "first-control", &O::firstControlEnabled, C::Bool, {}, FR);
    add(Ob, "extra", nullptr, C::Special, {}, ALL, "hex", "bits of the object record that no key names");

    // Board sections.
    add(Section::MainBoardFilter, "di", nullptr, C::Special, {}, 0, "list of 2 DI filters", "DI filters",
        "diFilter[0..1]");
    add(Section::MainBoardFilter, "do-pulse-length", &L::MainBoardFilter::doPulseLength, C::UInt);
    add(Section::MainBoardFilter, "ai", nullptr, C::Special, {}, 0, "list of 6 AI filters", "AI filters",
        "aiFilter[0..5]");
    add(Section::MainBoardFilter, "extra", nullptr, C::Special, {}, 0, "hex", "reserved bits");
    add(Section::DidoFilter, "device-number", &L::DidoFilter::deviceNumber, C::UInt);
    add(Section::DidoFilter, "di", nullptr, C::Special, {}, 0, "list of 16 DI filters", "DI filters",
        "diFilter[0..15]");
    add(Section::DidoFilter, "do-pulse-length", nullptr, C::Special, {}, 0, "list of 4 numbers (1500)",
        "output pulse lengths", "doPulseLength[0..3]");
    add(Section::DidoFilter, "extra", nullptr, C::Special, {}, 0, "hex", "reserved bits");
    for (const L::Field* f : {&L::DiFilter::diFilterValue1, &L::DiFilter::diFilterValue2, &L::DiFilter::diFilterValue3,
                              &L::DiFilter::diFilterValue4, &L::DiFilter::diFilterValue5, &L::DiFilter::diFilterValue6})
        add(Section::DiFilter, nullptr, f, C::UInt);
    add(Section::DiFilter, "extra", nullptr, C::Special, {}, 0, "hex", "reserved bits");
    add(Section::AiFilter, nullptr, &L::AiFilter::aiFilterValue1, C::UInt);
    add(Section::AiFilter, nullptr, &L::AiFilter::aiFilterValue2, C::UInt);
    add(Section::AiFilter, "extra", nullptr, C::Special, {}, 0, "hex", "reserved bits");
    // Filter values are named value-1 ... value-6.
    static const char* const kValueKeys[] = {"value-1", "value-2", "value-3", "value-4", "value-5", "value-6"};
    int di = 0, ai = 0;
    for (KeySpec& spec : k) {
        if (spec.key == nullptr)
            spec.key = kValueKeys[spec.section == Section::DiFilter ? di++ : ai++];
        // A setting of the description is shown where its section's code
        // puts it, never among a record's fields.
        if (IsDescriptionCodec(spec.codec))
            spec.placed = true;
    }
    (void)none;
    return k;
}

std::size_t EditDistance(const std::string& a, const std::string& b)
{
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string KindsText(uint8_t kinds)
{
    if (kinds == ALL || kinds == 0)
        return "all";
    std::string text;
    const std::pair<uint8_t, const char*> names[] = {{DI, "di"}, {AI, "ai"}, {CN, "counter"}, {DO, "do"},
                                                     {AO, "ao"}, {FR, "formula result"}};
    for (const auto& n : names)
        if (kinds & n.first)
            text += (text.empty() ? "" : ", ") + std::string(n.second);
    return text;
}

std::string DefaultText(const KeySpec& spec)
{
    // A key may say its default in its values, as "values (default)"; a key
    // the description code reads itself says it only so.
    const std::string values = spec.values;
    const std::size_t open = values.rfind(" (");
    if (open != std::string::npos && values.back() == ')')
        return values.substr(open + 2, values.size() - open - 3);
    if (spec.field == nullptr || spec.codec == Codec::Special || IsDescriptionCodec(spec.codec) || spec.codec == Codec::Range ||
        spec.codec == Codec::IpPrefix || spec.codec == Codec::IpHostBits || spec.codec == Codec::Delay ||
        spec.codec == Codec::PortList || spec.overrides)
        return "";
    const uint32_t d = spec.field->defaultValue;
    switch (spec.codec) {
    case Codec::Bool: return d ? "true" : "false";
    case Codec::NotBool: return d ? "false" : "true";
    case Codec::Hundredths: return std::to_string(d / 100);
    case Codec::Ordinal: return std::to_string(uint64_t(d) + 1);
    case Codec::TimeMs: return "\"" + std::to_string(d) + " ms\"";
    case Codec::TimeS: return "\"" + std::to_string(d) + " s\"";
    case Codec::Ip: {
        std::ostringstream out;
        out << '"' << (d >> 24) << '.' << ((d >> 16) & 255) << '.' << ((d >> 8) & 255) << '.' << (d & 255) << '"';
        return out.str();
    }
    case Codec::Enum:
        for (const EnumName& n : spec.names)
            if (n.code == d)
                return n.name;
        return "none";
    default: return std::to_string(d);
    }
}

std::string ValuesText(const KeySpec& spec)
{
    if (spec.values[0] != '\0')
        return spec.values;
    switch (spec.codec) {
    case Codec::Bool:
    case Codec::NotBool: return "bool";
    case Codec::Hundredths: return "number (hundredths)";
    case Codec::Float: return "number";
    case Codec::TimeMs: return "time (ms)";
    case Codec::TimeS: return "time (s)";
    case Codec::Ip: return "\"a.b.c.d\"";
    case Codec::Ordinal: return "1-" + std::to_string(uint64_t(spec.field->ValueMask()) + 1);
    case Codec::Range: return "[min, max] or \"min:max\"";
    case Codec::Enum: {
        std::string text;
        for (const EnumName& n : spec.names)
            text += (text.empty() ? "" : ", ") + std::string(n.name);
        return text;
    }
    default: return "0-" + std::to_string(spec.field ? spec.field->ValueMask() : 0);
    }
}

std::string FieldText(const KeySpec& spec)
{
    if (spec.fields[0] != '\0')
        return spec.fields;
    if (spec.field == nullptr)
        return "none";
    std::ostringstream out;
    out << spec.field->name << " (byte " << spec.field->offset;
    if (spec.field->bitCount == 1)
        out << ", bit " << int(spec.field->firstBit);
    else if (spec.field->bitCount != 0)
        out << ", bits " << int(spec.field->firstBit) << "-" << int(spec.field->firstBit + spec.field->bitCount - 1);
    out << ")";
    return out.str();
}

} // namespace

std::optional<uint32_t> NameCode(const KeySpec& spec, const std::string& name)
{
    for (const EnumName& n : spec.names)
        if (name == n.name)
            return n.code;
    return std::nullopt;
}

const char* CodeName(const KeySpec& spec, uint32_t code)
{
    for (const EnumName& n : spec.names)
        if (n.code == code)
            return n.name;
    return nullptr;
}

const std::vector<KeySpec>& Keys()
{
    static const std::vector<KeySpec> keys = MakeKeys();
    return keys;
}

const std::vector<const KeySpec*>& SectionKeys(Section section)
{
    static const auto bySection = [] {
        std::map<Section, std::vector<const KeySpec*>> out;
        for (const KeySpec& spec : Keys())
            out[spec.section].push_back(&spec);
        return out;
    }();
    static const std::vector<const KeySpec*> none;
    const auto found = bySection.find(section);
    return found == bySection.end() ? none : found->second;
}

const KeySpec* FindKey(Section section, const std::string& key, uint8_t kinds)
{
    // The keys by section and name, in table order (an object key may have a
    // spec per kind): show and build look up a key for every value.
    static const auto index = [] {
        std::map<std::pair<Section, std::string_view>, std::vector<const KeySpec*>> byName;
        for (const KeySpec& spec : Keys())
            byName[{spec.section, spec.key}].push_back(&spec);
        return byName;
    }();
    const auto found = index.find({section, std::string_view(key)});
    if (found == index.end())
        return nullptr;
    for (const KeySpec* spec : found->second)
        if (kinds == 0 || (spec->kinds & kinds) != 0)
            return spec;
    return kinds == 0 ? found->second.front() : nullptr;
}

std::string Nearest(const std::string& key, const std::vector<std::string>& names)
{
    std::string best;
    std::size_t bestDistance = 4;
    for (const std::string& name : names) {
        const std::size_t d = EditDistance(key, name);
        if (d < bestDistance) {
            bestDistance = d;
            best = name;
        }
    }
    return best;
}

std::string NearestKey(Section section, const std::string& key)
{
    std::vector<std::string> names;
    for (const KeySpec& spec : Keys())
        if (spec.section == section)
            names.push_back(spec.key);
    return Nearest(key, names);
}

const char* SectionName(Section section)
{
    switch (section) {
    case Section::General: return "general";
    case Section::Xml: return "xml";
    case Section::Port: return "port";
    case Section::Device: return "device";
    case Section::Object: return "object";
    case Section::MainBoardFilter: return "main-board-filter";
    case Section::DidoFilter: return "dido-filter";
    case Section::DiFilter: return "DI filter";
    case Section::AiFilter: return "AI filter";
    }
    return "";
}

const std::vector<ValueFormatName>& ValueFormats() { return kValueFormats; }

const ValueFormatName* FindValueFormat(uint32_t code)
{
    for (const ValueFormatName& f : kValueFormats)
        if (f.code == code)
            return &f;
    return nullptr;
}

const std::vector<EnumName>& ObjectKindNames()
{
    return FindKey(Section::Object, "kind")->names;
}

uint8_t KindMask(uint32_t typeCode, bool formulaResult)
{
    uint8_t mask = 0;
    switch (typeCode) {
    case 0: mask = DI; break;
    case 1: mask = AI; break;
    case 2: mask = CN; break;
    case 100:
    case 102: mask = DO; break;
    case 101: mask = AO; break;
    default: break;
    }
    return static_cast<uint8_t>(mask | (formulaResult ? FR : 0));
}

// Whether a key applies to an object of the given kinds.
bool Applies(const KeySpec& spec, uint8_t kinds)
{
    if ((kinds & L::kFormulaResult) && spec.field == &L::Object::rawMin)
        return false;  // byte 16 of a formula result is its delay count
    if (spec.kinds == L::kAllKinds)
        return true;
    return (spec.kinds & kinds) != 0;
}


// The mask of the record bits the keys of a section write (for objects: of
// the given kinds).
std::vector<uint8_t> CoveredBits(Section section, uint8_t kinds, std::size_t size)
{
    std::vector<uint8_t> mask(size, 0);
    for (const KeySpec& spec : Keys()) {
        if (spec.section != section || spec.field == nullptr || spec.tcpIp)
            continue;
        if (section == Section::Object && !Applies(spec, kinds))
            continue;
        if (spec.field->offset + spec.field->width > size)
            continue;
        L::Cover(*spec.field, mask.data());
        if (spec.second != nullptr)
            L::Cover(*spec.second, mask.data());
    }
    // Fields written together with a key's own field.
    auto cover = [&](const L::Field& f) { L::Cover(f, mask.data()); };
    switch (section) {
    case Section::General:
        for (const L::Field* f : {&L::General::hostBits, &L::General::hasMainBoardFilter, &L::General::didoFilterCount,
                                  &L::General::hasModem, &L::General::tcpIpCount, &L::General::portCount,
                                  &L::General::subdeviceCount, &L::General::objectCount,
                                  &L::General::formulaMemberCount})
            cover(*f);
        break;
    case Section::Port: break;
    case Section::Device: cover(L::Subdevice::objectCount); break;
    case Section::Object: break;
    case Section::DiFilter:
    case Section::AiFilter: break;
    case Section::MainBoardFilter:
        for (std::size_t i = 0; i < L::MainBoardFilter::kDiFilterCount; ++i)
            std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(L::MainBoardFilter::kDiFilters + i * L::DiFilter::kSize),
                        L::DiFilter::kSize, 0xFF);
        for (std::size_t i = 0; i < L::MainBoardFilter::kAiFilterCount; ++i)
            std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(L::MainBoardFilter::kAiFilters + i * L::AiFilter::kSize),
                        L::AiFilter::kSize, 0xFF);
        break;
    case Section::DidoFilter:
        std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(L::DidoFilter::kDiFilters),
                    L::DidoFilter::kDiFilterCount * L::DiFilter::kSize, 0xFF);
        std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(L::DidoFilter::kDoPulseLengths),
                    2 * L::DidoFilter::kDoPulseLengthCount, 0xFF);
        break;
    case Section::Xml: break;
    }
    return mask;
}


std::string KeyReference()
{
    std::ostringstream out;
    out << "# Plant description keys\n\n"
           "This reference is printed by `kavex-setup keys` from the tables the tool\n"
           "reads and writes descriptions with; do not edit it by hand.\n\n"
           "A plant description is a TOML file. Times are strings with a unit (\"500 ms\",\n"
           "\"20 s\", \"5 min\") or plain numbers in the unit the table gives. Names\n"
           "(`name =`) of ports and devices are for references inside the file. A key\n"
           "left out has its default. `extra` (any record) holds, as hex, record bits\n"
           "no key names; `show` writes it for setups made by other tools, your own\n"
           "files leave it out. An enumerated key also takes `KEY-code = N` for a code\n"
           "no name stands for.\n";
    struct Part {
        Section section;
        const char* title;
        const char* text;
    };
    const Part parts[] = {
        {Section::General, "[general]", "The general block: the gateway's own network settings and options."},
        {Section::Xml, "[xml]", "Settings of the XML setup only (no binary field)."},
        {Section::Port, "[[port]]",
         "One per physical port, in port order (the first is port 0); each is a channel."},
        {Section::Device, "[[device]]",
         "The devices polled on master ports, the formulas, the virtual device and the board's modules, in "
         "record order."},
        {Section::Object, "[[device.object]], [[object]] and point-list columns",
         "One per process object ([[object]]: an object of no device, after the devices' objects). A point list (`points = \"file.csv\"`) has a header row naming these keys "
         "and one row per object; an empty cell is the default."},
        {Section::MainBoardFilter, "[main-board-filter]", "The RTU main board's input filters."},
        {Section::DidoFilter, "[[dido-filter]]", "One per DI/DO extension module."},
        {Section::DiFilter, "DI filter (in di = [...])", "Values passed to the I/O co-processor."},
        {Section::AiFilter, "AI filter (in ai = [...])", "Values passed to the I/O co-processor."},
    };
    for (const Part& part : parts) {
        out << "\n## " << part.title << "\n\n" << part.text << "\n\n";
        const bool objects = part.section == Section::Object;
        out << (objects ? "| key | kinds | values | default | binary field | meaning |\n|---|---|---|---|---|---|\n"
                        : "| key | values | default | binary field | meaning |\n|---|---|---|---|---|\n");
        for (const KeySpec& spec : Keys()) {
            if (spec.section != part.section)
                continue;
            const std::string meaning =
                spec.meaning[0] != '\0' ? spec.meaning : (spec.field ? spec.field->meaning : "");
            out << "| `" << spec.key << "` | ";
            if (objects)
                out << KindsText(spec.kinds) << " | ";
            out << ValuesText(spec) << " | " << DefaultText(spec) << " | " << FieldText(spec) << " | " << meaning
                << " |\n";
        }
    }
    out << "\n## Register formats (Modbus)\n\n"
           "`format` of an analog input, counter or set-point output of a Modbus device.\n"
           "A value of two registers takes two consecutive register addresses from the\n"
           "object's master-address on; \"high word first\" is the usual Modbus order: the\n"
           "first (lower-addressed) register holds the high 16 bits. Within a register\n"
           "the high byte comes first. A counter takes an integer format; an unsigned\n"
           "32-bit reading beyond 2147483647 reaches the centres less 2^31, with the\n"
           "carry (CY) set, as the integrated total is a signed 32-bit number.\n\n"
           "| format | code | registers |\n|---|---|---|\n";
    for (const ValueFormatName& f : kValueFormats)
        out << "| `" << f.name << "` | " << f.code << " | " << f.text << " |\n";
    out << "\nA Modbus analog input or counter names its format, `int16` too: the device\n"
           "decides whether a value is one register or two and in which word order, and\n"
           "`build` and `check` refuse one without (`check` lists each Modbus object's\n"
           "format).\n";
    out << ReadingReference();
    out << "\n## Removal from polling\n\n"
           "A master port's `remove-count` counts failed exchanges in a row with one\n"
           "device; at that count the device is removed from polling: its link state\n"
           "goes on and its objects not topical. After `remove-time` it is tried again\n"
           "with one exchange; a failed retry removes it again for `remove-time`, a\n"
           "good one puts it back. What one failed exchange takes:\n\n"
           "| protocol | tries per request | one failed exchange | removed after (no answer at all) |\n"
           "|---|---|---|---|\n"
           "| Modbus RTU and TCP | 1 | a request unanswered for `polling-timeout` | `remove-count` x (`polling-timeout` + `delay`) |\n"
           "| IEC 62056-21 | 1 | a readout without a byte for `polling-timeout` (each byte received restarts it) | `remove-count` x (`polling-timeout` + `delay`) |\n"
           "| SPA-Bus | 5 (the first and 4 repetitions, `polling-timeout` apart) | a value read unanswered 5 times; or the event read `L` and then `B`, each unanswered 5 times | `remove-count` x 10 x `polling-timeout`, 5 x `polling-timeout` less when a value read failed first |\n"
           "| IEC 60870-5-101 master (`iec101`, unbalanced) | 1 (no repetition: the next request follows) | a request (link status, reset, class 1 or 2 poll, user data) unanswered for `polling-timeout` after `delay`, or answered with a frame that does not fit it | `remove-count` x (`polling-timeout` + `delay`) |\n"
           "| IEC 60870-5-103 master (`iec103`) | 1 (no repetition: the next request follows) | a request (reset, class 1 or 2 poll, user data) unanswered for `polling-timeout` after `delay`, or answered with a frame that does not fit it | `remove-count` x (`polling-timeout` + `delay`) |\n"
           "| IEC 60870-5-104 master (`iec104`) | 1 (TCP carries the frames; the link waits t1 = `remove-time` for each confirmation) | a connection lost: closed by the station, or closed by the gateway when a STARTDT, test frame or I frame stays unconfirmed for t1 or the station's bytes are wrong | `remove-time` after the last frame received from the station (the end of its test period t3 = `remove-time`) when no connection to it is left then, whatever `remove-count`; else `remove-count` connections lost in a row |\n"
           "\n"
           "An IEC 60870-5-101 or -103 device is tried again after `remove-time` with\n"
           "one request (after `delay`): so with `polling-timeout = \"500 ms\"`,\n"
           "`remove-count = 3` and no `delay`, a device switched off is removed after\n"
           "1.5 s and tried again every `remove-time` + 0.5 s. On a 104 link\n"
           "`remove-time` is also its t1 and t3 (see docs/interoperability-104.md): a\n"
           "station whose connection is lost is removed at the end of its test period,\n"
           "at most `remove-time` after its last frame, and tried again every\n"
           "`remove-time`; a station on two addresses (`standby-address`) is removed\n"
           "only when neither address is connected, and a connection still awaiting its\n"
           "STARTDT con counts as connected.\n"
           "\n"
           "A SPA-Bus relay is tried again after `remove-time` with its event read `L`.\n"
           "So with `polling-timeout = \"500 ms\"` and `remove-count = 3` a relay switched\n"
           "off is removed after 12.5 s (its value read fails, then two event reads) to\n"
           "15 s (three event reads), and tried again every `remove-time`.\n";
    out << "\n## Formulas\n\n"
           "`formula = \"OPERAND [OP OPERAND]...\"` on an object of the formulas device:\n"
           "the operands are taken left to right, each combined with the running value\n"
           "by the operation before it. OPERAND: `KIND:ADDRESS` (the object of that kind\n"
           "and address, `di:11`), `@N` (object record N), a number, `operand:N` (the\n"
           "result of operand N), `time`. OP: `+ - * / ^ and or xor < > dp` (two\n"
           "operands), `copy`, `time-of-day`, or a function of the operand that follows:\n"
           "`not square sqrt sin cos tan asin acos atan`; `op:N` for a code no name\n"
           "stands for.\n";
    out << "\n## Machine actions\n\n"
           "`[general] machine-actions` lists what the gateway may do to the machine it\n"
           "runs on; left out (or `[]`), it does none of it. The grant is no part of the\n"
           "binary setup: `kavex-setup build` with `--run-dir` or `--state-dir` writes it\n"
           "into the state folder's `machine-actions.conf` as the option\n"
           "`machine.actions`, which the run tree's option file names\n"
           "(`conf.grants.path`); `machine.actions` in the option file or the user option\n"
           "file wins over it, so a binary setup from elsewhere runs with the grants of\n"
           "the option files it is started with.\n\n"
           "| value | what it allows | capability kept |\n|---|---|---|\n"
           "| `clock` | setting the system clock: a control centre's clock synchronisation, the GPS and RTC time "
           "modules, and the real-time clock after it (`hwclock -w`) | CAP_SYS_TIME |\n"
           "| `network` | with `configuration-version` 3 or below, eth0's address and prefix from `ip-address`, "
           "the other interfaces and the default route (`ifconfig`, `route`); the service address of reset "
           "code 102; the web server's address blocks after failed logins (`iptables`, each rule at the top of the "
           "INPUT chain, kept until removed by hand; never of a loopback "
           "address, one of the box's own addresses, or one the plant names as a centre, peer, pair partner or "
           "witness: one WARN says so instead); the GPRS link (PPP); on a pair, a side that stops acting drops "
           "what its kernel still queues for its centres and devices below their connections (an unresolved "
           "next hop's neighbour entry deleted, where its own link lost its carrier), and sends the reset that "
           "went with that queue again once the next hop is resolved (TCP repair): docs/pair.md "
           "| CAP_NET_ADMIN |\n"
           "| `reboot` | restarts, reboot and power-off: a control centre's reset process command 1 (the "
           "gateway restarts) and 3 (the setup cleared, then the restart), reset codes 100 and 101, the reboot "
           "command file and console command, the board's watchdog | CAP_SYS_BOOT |\n\n"
           "An action not granted is refused with a warning naming `machine-actions`\n"
           "(at most one a minute per kind); a control centre's reset or clock\n"
           "synchronisation gets a negative confirmation (cause 7 with P/N) and the\n"
           "clock keeps its time. A granted reset is confirmed before it is carried\n"
           "out; a granted reboot or power-off is done after the gateway has stopped in\n"
           "order: under a service manager (NOTIFY_SOCKET or INVOCATION_ID set, as\n"
           "systemd sets them) it is asked of the manager (`systemctl reboot` or\n"
           "`systemctl poweroff`), so every other unit stops and the file systems are\n"
           "unmounted (the package's polkit rule lets the service's user ask it while\n"
           "the asking process holds CAP_SYS_BOOT, which the gateway keeps only with\n"
           "the grant; polkitd, which the package recommends, must be installed);\n"
           "elsewhere (or where systemctl fails) the gateway flushes the file\n"
           "systems and asks the kernel itself; one line says which. After reading its options the gateway drops every\n"
           "capability its grants do not need (CAP_NET_BIND_SERVICE, for ports below\n"
           "1024, stays). `kavex-setup check PLANT.toml` lists every change the plant\n"
           "would make to the machine and whether it is granted. `machine.log-only`\n"
           "(`--log-only`, the demo) logs a granted action instead of doing it; one not\n"
           "granted is refused all the same.\n\n"
           "A control centre's clock synchronisation (C_CS_NA_1) on an IEC 60870-5-101\n"
           "or 104 slave port sets the clock where the port takes time from its centre\n"
           "(`time-sync-receiving`, true by default), `clock` is granted and `gps-sync`\n"
           "is off. It is confirmed positively only when the clock was set (with\n"
           "`machine.log-only`: when the line \"Clock not set (log only): ...\" was\n"
           "logged); otherwise negatively, and one warning says why (the port takes no\n"
           "time, the grant, the time the centre sent, a failed setting such as\n"
           "\"Setting system time failed: Operation not permitted\" where the process\n"
           "lacks CAP_SYS_TIME); the same refusal again on that connection is a debug\n"
           "line. A reset process command (C_RP_NA_1) with qualifier 2 (reset of the\n"
           "time-tagged event buffer) needs no grant and restarts nothing: the events\n"
           "waiting for that centre in its event buffer are dropped (one line says how\n"
           "many; those already in a frame on its way still arrive).\n";
    out << "\n## [pair]\n\n"
           "Two gateways built from one plant, side `a` and side `b`, joined by a pair\n"
           "link (README: \"Two boxes, one station\"; docs/pair.md). Build the plant once for each box:\n"
           "`kavex-setup build PLANT.toml --run-dir DIR --pair-side a` (and `b`); the table\n"
           "goes into the state folder's `pair.conf`, which the option file names\n"
           "(`conf.pair.path`). No part of the binary setup; a plant without it runs on\n"
           "one box as ever.\n\n"
           "| key | value | default |\n|---|---|---|\n"
           "| `link-a`, `link-b` | each side's IPv4 address on the pair link (required) | |\n"
           "| `station-a`, `station-b` | each side's IPv4 address on the station network: a second path for "
           "the heartbeats | none |\n"
           "| `port` | the pair port: side b listens on it at its `link-b` address (and at `station-b`, when "
           "given), never on every address; side a connects to it from its `link-a` (`station-a`) address | 2407 |\n"
           "| `port-a`, `port-b` | one side's pair port, where the sides' ports differ (side b listens on "
           "`port-b`; side a only connects, from a port the system picks) | `port` |\n"
           "| `preferred` | the side that wins a tie when neither is active: `a` or `b` | `a` |\n"
           "| `witness` | `ADDRESS:PORT` on the station network that answers a TCP connection (a router, the "
           "centre's front-end); with both station addresses it lets a standby take over a partner it hears on "
           "no path | none |\n"
           "| `heartbeat-ms` | a heartbeat on each path this often (at least 10) | 100 |\n"
           "| `dead-ms` | a path silent this long is lost (at least three heartbeats) | 400 |\n"
           "| `guard-ms` | a standby waits this much longer before it takes over a silent partner (at least two "
           "heartbeats) | 300 |\n"
           "| `key-file` | the file that holds the pair key, the same at both boxes (required): its first line, "
           "at least 32 characters (`openssl rand -hex 32`), in a file its owner alone may read (`chmod 600`); "
           "every frame on the pair link is sealed with it (docs/pair.md) | |\n"
           "| `tls-ca`, `tls-certificate-a`, `tls-key-a`, `tls-certificate-b`, `tls-key-b` | TLS on the pair "
           "link: the authority both certificates chain to, each side's certificate and key (PEM files); all or "
           "none | none |\n"
           "| `force-address-a`, `force-address-b` | the operator's force from a centre: the information "
           "object address of each side's single command (ON forces that side active, OFF ends its force); "
           "both or none | none |\n"
           "| `force-centres` | the centres that may force a side: a list of the names of iec104 or iec101 "
           "slave ports (`[\"scada\"]`: the port's `name`, whatever its `comment`); another centre's force is "
           "refused (negative confirmation) | none |\n\n"
           "The operator's page can force a side too (a logged-in operator; docs/pair.md).\n"
           "The sides exchange a checksum of the setup file and this table when the\n"
           "link connects; a side refuses a partner whose checksum differs, with an\n"
           "ERROR naming both.\n";
    out << "\n## [journal]\n\n"
           "The event journal in the data folder (docs/journal.md): every input event\n"
           "the centres, the Sparkplug edge node and the page's trends read, kept on disk\n"
           "until each of them has confirmed it. The table goes into the run tree's option\n"
           "file as the `journal.*` options; a key the plant does not give keeps the\n"
           "gateway's default (and the user option file may set it).\n\n"
           "| key | value | default |\n|---|---|---|\n"
           "| `enabled` | keep the events in the journal; false: in memory only, lost on a restart | true |\n"
           "| `capacity-events` | events kept at least before the oldest are dropped (1,000 to 100,000,000) "
           "| 100000 |\n"
           "| `capacity-mb` | disk space at most, in MiB (1 to 1,048,576) | 64 |\n"
           "| `sync-ms` | longest time an event stays unsynced (0 to 3,600,000); what a power cut can take: "
           "docs/journal.md, \"Writing, and what a power cut costs\" | 500 |\n"
           "| `sync-events` | most events unsynced (1 to 10,000,000) | 1000 |\n";
    return out.str();
}

} // namespace Gateway::SetupTool
