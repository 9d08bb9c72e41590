#pragma once
// The status line the service manager shows for the gateway (systemctl
// status): how many channels it runs and how many of its control centres
// are connected.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

class CGateway;

namespace Gateway::App {

struct ServiceCounts {
    // Channels the setup made for the plant (the board's own system channel
    // and service line not counted).
    std::size_t channels = 0;
    // Channels that serve a control centre as an IEC 60870-5 controlled
    // station (101 or 104 slave).
    std::size_t centres = 0;
    // Of those, the ones whose line or connection is open now.
    std::size_t centresConnected = 0;
    // Channels that poll field devices as master, and of those the ones
    // whose every device is out of polling (failed or silent).
    std::size_t fieldLines = 0;
    std::size_t fieldLinesLost = 0;
};

// Counts the core's channels. Reads the channel lists and their ports: on
// the tick thread only.
ServiceCounts CountServiceState(CGateway& core);

// "3 channels, 1 of 2 control centres connected".
std::string ServiceStatusText(const ServiceCounts& counts);

// The faults a side of a pair reports to the voter (Gateway::Pair::Fault
// bits) from the counts: lost field devices where a field line has lost
// every device, lost centre connection where the plant has centres and none
// is connected, and a journal fault where the journal cannot write.
uint8_t PairFaults(const ServiceCounts& counts, bool journalFailing);

// How long a side of a pair goes without any centre's connection before it
// reports lost centre connection to the voter: a centre reaches the two
// boxes one after the other (at the start, and when it opens a connection
// again), and the moment between the two is no fault of the side it
// reaches second. Counted from the gateway's start as from its last
// connection.
constexpr uint64_t kCentreLostHoldMs = 3000;

// PairFaults over time: lost centre connection only once no centre has held
// a connection to this side (from its start on) for the hold. Judged when
// an input changes (Gateway::System::ServiceStateChanged wakes the tick)
// and at NextChangeMs: a connection found gone held, as far as this side
// can tell, until the judgement that found it gone.
class PairFaultsJudge {
public:
    explicit PairFaultsJudge(uint64_t startMs, uint64_t holdMs = kCentreLostHoldMs)
        : m_lastConnectedMs(startMs), m_holdMs(holdMs)
    {
    }
    // The faults at nowMs (any steady millisecond count, never going back).
    uint8_t Judge(const ServiceCounts& counts, bool journalFailing, uint64_t nowMs);
    // When the faults of the last judgement change though no input does:
    // the end of the hold, while lost centre connection waits for it; none
    // otherwise.
    std::optional<uint64_t> NextChangeMs() const { return m_holdEndsMs; }

private:
    uint64_t m_lastConnectedMs;
    uint64_t m_holdMs;
    // The last judgement found a centre connected (or none needed).
    bool m_connected = false;
    std::optional<uint64_t> m_holdEndsMs;
};

// The longest the main tick may sleep: a quarter of the service manager's
// watchdog interval where it has one (so every half of it hears a tick), at
// most the tick's heartbeat.
std::chrono::milliseconds TickHeartbeat(std::chrono::microseconds watchdogInterval);

} // namespace Gateway::App
