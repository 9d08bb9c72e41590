#pragma once
// The pair of a plant: two gateways built from one plant description, side
// a and side b, joined by a dedicated pair link. kavex-setup build writes the
// plant's [pair] table into the state folder's "pair.conf" (one
// "key = value" line per key, the keys of the table) together with the side
// the box is built for; the option conf.pair.path names the file. No file:
// no pair, the gateway runs alone as ever.
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Gateway::Pair {

enum class Side : uint8_t { A = 0, B = 1 };

inline Side Other(Side s) { return s == Side::A ? Side::B : Side::A; }
inline const char* SideName(Side s) { return s == Side::A ? "a" : "b"; }
inline int Index(Side s) { return static_cast<int>(s); }

// A pair file that cannot be used; the text names the line and the key.
class PairSettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PairSettings {
    Side side = Side::A;       // the box this file is for
    Side preferred = Side::A;  // wins a tie when neither side is active
    // Each side's IPv4 address on the pair link (required), and on the
    // station network (optional: a second path for the heartbeats).
    std::array<std::string, 2> link;
    std::array<std::string, 2> station;
    // Each side's pair port, on every address of that side.
    std::array<uint16_t, 2> port{{2407, 2407}};
    // An address:port of the station network that a side can reach when it
    // is on that network (a router, the centre's front-end); optional.
    std::string witness;
    uint32_t heartbeatMs = 100;  // a heartbeat on each path this often
    uint32_t deadMs = 400;       // a path silent this long is lost
    uint32_t guardMs = 300;      // a standby waits this much longer before it takes over
    // The file that holds the pair key (its first line, at least 32
    // characters; the file its owner's alone), the same key at both sides:
    // every frame of the pair link is sealed with it (PairAuth.h). Required:
    // a pair never runs on an unauthenticated link.
    std::string keyFile;
    // TLS on the pair link: the authority both certificates chain to, and
    // each side's own certificate and key; all or none.
    std::string tlsCa;
    std::array<std::string, 2> tlsCertificate;
    std::array<std::string, 2> tlsKey;
    // The operator's force from a centre: each side's single command (an
    // information object address; both or none) and the centres (port
    // names) granted it; none by default.
    std::array<std::optional<uint32_t>, 2> forceAddress;
    std::vector<std::string> forceCentres;

    // A standby may take over a silent partner only where the plant gives
    // the station path of both sides and a witness: silence on the pair
    // link alone is never taken for the partner's death.
    bool SilentTakeover() const { return !witness.empty() && !station[0].empty() && !station[1].empty(); }
    bool Tls() const { return !tlsCa.empty(); }

    // Every key but the side, one "key = value" line each in a fixed order:
    // what both sides of one plant share, part of the plant checksum.
    std::string SharedText() const;
    // The whole file: the shared text and the side.
    std::string FileText() const;
};

// Reads a pair file's text; name is the file name the errors give. Checks
// every value and the timers against each other (CheckTimers). Throws
// PairSettingsError.
PairSettings ParsePairSettings(const std::string& text, const std::string& name);

// The fault of timers that cannot keep two sides from acting at once, or
// none: heartbeat-ms at least 10, dead-ms at least three heartbeats,
// guard-ms at least two heartbeats (a partner that has lost every path
// stops within dead-ms of the last heartbeat it heard, which reached the
// standby at most one heartbeat later).
std::optional<std::string> CheckTimers(uint32_t heartbeatMs, uint32_t deadMs, uint32_t guardMs);

} // namespace Gateway::Pair
