#include "pair/PairSettings.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <limits>
#include <sstream>

namespace Gateway::Pair {

namespace {

std::string Trim(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return std::string();
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

bool IsIpv4(const std::string& text)
{
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// "host:port" with an IPv4 host and a port 1..65535.
bool IsEndpoint(const std::string& text)
{
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 >= text.size() || text.size() - colon > 6)
        return false;
    for (std::size_t i = colon + 1; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    const long port = std::strtol(text.c_str() + colon + 1, nullptr, 10);
    return port >= 1 && port <= 65535 && IsIpv4(text.substr(0, colon));
}

std::optional<Side> ParseSide(const std::string& v)
{
    if (v == "a")
        return Side::A;
    if (v == "b")
        return Side::B;
    return std::nullopt;
}

} // namespace

std::optional<std::string> CheckTimers(uint32_t heartbeatMs, uint32_t deadMs, uint32_t guardMs)
{
    if (heartbeatMs < 10)
        return "heartbeat-ms must be at least 10";
    if (deadMs < 3 * static_cast<uint64_t>(heartbeatMs))
        return "dead-ms must be at least three heartbeats (" + std::to_string(3 * static_cast<uint64_t>(heartbeatMs)) + ")";
    if (guardMs < 2 * static_cast<uint64_t>(heartbeatMs))
        return "guard-ms must be at least two heartbeats (" + std::to_string(2 * static_cast<uint64_t>(heartbeatMs)) + ")";
    if (deadMs > 600000 || guardMs > 600000)
        return "dead-ms and guard-ms must be at most 600000";
    return std::nullopt;
}

std::string PairSettings::SharedText() const
{
    std::ostringstream out;
    out << "link-a = " << link[0] << "\n"
        << "link-b = " << link[1] << "\n"
        << "station-a = " << station[0] << "\n"
        << "station-b = " << station[1] << "\n"
        << "port-a = " << port[0] << "\n"
        << "port-b = " << port[1] << "\n"
        << "preferred = " << SideName(preferred) << "\n"
        << "witness = " << witness << "\n"
        << "heartbeat-ms = " << heartbeatMs << "\n"
        << "dead-ms = " << deadMs << "\n"
        << "guard-ms = " << guardMs << "\n"
        << "key-file = " << keyFile << "\n"
        << "tls-ca = " << tlsCa << "\n"
        << "tls-certificate-a = " << tlsCertificate[0] << "\n"
        << "tls-key-a = " << tlsKey[0] << "\n"
        << "tls-certificate-b = " << tlsCertificate[1] << "\n"
        << "tls-key-b = " << tlsKey[1] << "\n";
    // Written only where the plant gives them: a pair file of a plant
    // without them reads as before.
    for (int i = 0; i < 2; ++i)
        if (forceAddress[i])
            out << "force-address-" << (i == 0 ? "a" : "b") << " = " << *forceAddress[i] << "\n";
    if (!forceCentres.empty()) {
        out << "force-centres = ";
        for (std::size_t i = 0; i < forceCentres.size(); ++i)
            out << (i == 0 ? "" : ", ") << forceCentres[i];
        out << "\n";
    }
    return out.str();
}

std::string PairSettings::FileText() const
{
    return "# The plant's [pair] table, written by kavex-setup build; build again\n"
           "# rather than edit it. side: the box this file is for.\n"
           "side = " + std::string(SideName(side)) + "\n" + SharedText();
}

PairSettings ParsePairSettings(const std::string& text, const std::string& name)
{
    PairSettings s;
    bool haveSide = false;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    auto fail = [&](const std::string& key, const std::string& what) {
        throw PairSettingsError(name + (number > 0 ? ":" + std::to_string(number) : std::string()) + ": " + key +
                                ": " + what);
    };
    auto number32 = [&](const std::string& key, const std::string& v, uint64_t min, uint64_t max) {
        if (v.empty() || v.size() > 10 || v.find_first_not_of("0123456789") != std::string::npos)
            fail(key, "expected a number");
        const uint64_t n = std::strtoull(v.c_str(), nullptr, 10);
        if (n < min || n > max)
            fail(key, "expected a number from " + std::to_string(min) + " to " + std::to_string(max));
        return static_cast<uint32_t>(n);
    };
    auto address = [&](const std::string& key, const std::string& v, bool required) {
        if (v.empty() ? required : !IsIpv4(v))
            fail(key, "expected an IPv4 address");
        return v;
    };
    while (std::getline(in, line)) {
        ++number;
        const std::string t = Trim(line);
        if (t.empty() || t[0] == '#')
            continue;
        const auto eq = t.find('=');
        if (eq == std::string::npos)
            fail(t, "expected key = value");
        const std::string key = Trim(t.substr(0, eq));
        const std::string v = Trim(t.substr(eq + 1));
        if (key == "side" || key == "preferred") {
            const auto side = ParseSide(v);
            if (!side)
                fail(key, "expected a or b");
            (key == "side" ? s.side : s.preferred) = *side;
            haveSide = haveSide || key == "side";
        } else if (key == "link-a" || key == "link-b") {
            s.link[key == "link-a" ? 0 : 1] = address(key, v, true);
        } else if (key == "station-a" || key == "station-b") {
            s.station[key == "station-a" ? 0 : 1] = address(key, v, false);
        } else if (key == "port") {
            s.port[0] = s.port[1] = static_cast<uint16_t>(number32(key, v, 1, 65535));
        } else if (key == "port-a" || key == "port-b") {
            s.port[key == "port-a" ? 0 : 1] = static_cast<uint16_t>(number32(key, v, 1, 65535));
        } else if (key == "witness") {
            if (!v.empty() && !IsEndpoint(v))
                fail(key, "expected an IPv4 address and a port (10.0.0.1:2404)");
            s.witness = v;
        } else if (key == "heartbeat-ms") {
            s.heartbeatMs = number32(key, v, 1, 60000);
        } else if (key == "dead-ms") {
            s.deadMs = number32(key, v, 1, 600000);
        } else if (key == "guard-ms") {
            s.guardMs = number32(key, v, 1, 600000);
        } else if (key == "key-file") {
            s.keyFile = v;
        } else if (key == "tls-ca") {
            s.tlsCa = v;
        } else if (key == "tls-certificate-a" || key == "tls-certificate-b") {
            s.tlsCertificate[key == "tls-certificate-a" ? 0 : 1] = v;
        } else if (key == "tls-key-a" || key == "tls-key-b") {
            s.tlsKey[key == "tls-key-a" ? 0 : 1] = v;
        } else if (key == "force-address-a" || key == "force-address-b") {
            s.forceAddress[key == "force-address-a" ? 0 : 1] = number32(key, v, 1, 16777215);
        } else if (key == "force-centres") {
            s.forceCentres.clear();
            std::istringstream names(v);
            for (std::string name; std::getline(names, name, ',');) {
                name = Trim(name);
                if (name.empty())
                    fail(key, "expected the names of centres' ports, separated by commas");
                s.forceCentres.push_back(name);
            }
        } else {
            fail(key, "unknown key");
        }
    }
    number = 0;
    if (!haveSide)
        fail("side", "missing (a or b)");
    if (s.link[0].empty() || s.link[1].empty())
        fail("link-a, link-b", "both sides' pair link addresses are required");
    if (s.link[0] == s.link[1] && s.port[0] == s.port[1])
        fail("link-b", "is side a's address and port too");
    if (!s.station[0].empty() && s.station[0] == s.station[1] && s.port[0] == s.port[1])
        fail("station-b", "is side a's address and port too");
    if (s.station[0].empty() != s.station[1].empty())
        fail(s.station[0].empty() ? "station-a" : "station-b", "the station path needs both sides' addresses");
    for (int i = 0; i < 2; ++i)
        if (s.station[i] == s.link[i])
            fail(i == 0 ? "station-a" : "station-b", "is the side's pair link address: the station path is another network");
    if (s.keyFile.empty())
        fail("key-file", "missing: the pair link is sealed with the pair key, a file of at least 32 characters "
                         "readable by its owner only (openssl rand -hex 32 > FILE; chmod 600 FILE)");
    if (auto timers = CheckTimers(s.heartbeatMs, s.deadMs, s.guardMs))
        fail("timers", *timers);
    const bool anyTls = !s.tlsCa.empty() || !s.tlsCertificate[0].empty() || !s.tlsCertificate[1].empty() ||
                        !s.tlsKey[0].empty() || !s.tlsKey[1].empty();
    const bool allTls = !s.tlsCa.empty() && !s.tlsCertificate[0].empty() && !s.tlsCertificate[1].empty() &&
                        !s.tlsKey[0].empty() && !s.tlsKey[1].empty();
    if (anyTls && !allTls)
        fail("tls-ca", "TLS needs tls-ca and each side's tls-certificate and tls-key");
    if (s.forceAddress[0].has_value() != s.forceAddress[1].has_value())
        fail(s.forceAddress[0] ? "force-address-b" : "force-address-a", "the force needs both sides' addresses");
    if (s.forceAddress[0] && s.forceAddress[0] == s.forceAddress[1])
        fail("force-address-b", "is side a's force address too");
    if (!s.forceCentres.empty() && !s.forceAddress[0])
        fail("force-centres", "the centres need force-address-a and force-address-b to force a side");
    return s;
}

} // namespace Gateway::Pair
