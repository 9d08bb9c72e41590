#pragma once
// The monitoring document of the web server ("/metrics"): the gateway's
// figures in the Prometheus text exposition format, version 0.0.4. One
// family per metric: its "# HELP" and "# TYPE" lines, then its samples, each
// "name{label="value",...} number". Label values are escaped (backslash,
// double quote, line feed), and so is the help text (backslash, line feed).
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/engine/CDatabaseEngine.h"
#include "port/Port.h"


class CChannel;
class CSetupChannel;
namespace Database::Journal {
class EventJournal;
}

namespace Gateway::Web {

// One protocol of a channel (a device polled by a master, or a centre's
// protocol), read with its channel.
struct DeviceFigures {
    std::string id;
    std::string type;      // the text of its setup's Type element ("IEC104", "MODBUS" ...)
    std::string comment;
    bool master = false;
    bool removed = false;
    int64_t removedSinceMs = 0;
    uint64_t timeouts = 0;
    uint64_t retries = 0;
    // The connection on which a centre has data transfer (IEC 104): its
    // port's index in the channel, its peer and since when.
    bool transfer = false;
    uint32_t transferPort = 0;
    std::string transferPeer;
    int64_t transferSinceMs = 0;
};

// One port of a channel: open or not, and its connection's peer.
struct LinkFigures {
    bool open = false;
    std::string peer;  // "10.0.0.7:50123"; empty where the port knows none
};

// What the document shows of one channel, read under its lock.
struct ChannelFigures {
    std::string id;
    // The protocol its first protocol speaks ("IEC104", "Webserver" ...).
    std::string protocol;
    // The port's comment in the plant description, or its name there.
    std::string comment;
    bool connected = false;
    bool internal = false;  // no port or only virtual ones: no line of its own
    uint32_t removed = 0;
    Gateway::Port::Port::Traffic traffic;
    uint64_t timeouts = 0;
    uint64_t retries = 0;
    std::vector<const Gateway::Port::Port*> ports;
    std::vector<LinkFigures> links;  // by port index
    std::vector<DeviceFigures> devices;
};

// One consumer of events: a protocol with an event buffer that is no master.
struct CentreFigures {
    std::string channel;
    std::string protocol;  // what it speaks
    std::string device;    // its protocol element's id
    std::string comment;
    CDatabaseEngine::EventBufferCounts counts;
    std::optional<uint64_t> storeDropped;
};

// The figures of every channel of the gateway, shared by the monitoring
// document and the operator's page.
struct PlantFigures {
    std::vector<ChannelFigures> channels;
    std::vector<CentreFigures> centres;
};

// A line of the board's own that is no line of the plant: a channel with
// neither setup nor port (the board's USB serial line where the setup does
// not describe it), or the board's USB serial line (auxiliary, when the
// board has one) on virtual ports only (a PC, where nothing reaches it).
// Neither the monitoring document nor the operator's page shows it: both
// ask here.
bool IsAbsentLine(CChannel& channel, const CSetupChannel* auxiliary);

// The Content-Type of the document.
constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

class MetricsWriter {
public:
    using Label = std::pair<const char*, std::string_view>;
    enum class Type { Counter, Gauge };

    explicit MetricsWriter(std::string& out) : m_out(out) {}

    // Starts the family: its help and type lines. Names are the program's
    // own ("kavexgw_..." and the standard "process_..."), never outside text.
    void Family(const char* name, const char* help, Type type);
    // One sample of the family begun last.
    void Sample(std::initializer_list<Label> labels, double value);
    void Sample(double value) { Sample({}, value); }

    // Appends the label value with \, " and line feed escaped.
    static void AppendLabelValue(std::string& out, std::string_view value);
    // The number as the format writes it: integers without a fraction,
    // others with up to 17 significant digits, NaN and infinities by name.
    static void AppendNumber(std::string& out, double value);

private:
    std::string& m_out;
    const char* m_name = "";
};

// The event journal's families: what it holds, the blocks the disk refused,
// the events held in memory only while it refuses, the events a start found
// lost, and per road (those showRoad names) the events dropped before the
// road confirmed them.
void WriteJournalMetrics(MetricsWriter& w, const Database::Journal::EventJournal& journal,
                         const std::function<bool(const std::string& road)>& showRoad);

} // namespace Gateway::Web
