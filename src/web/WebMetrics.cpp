// The monitoring document: what an operator's monitoring scrapes from the
// running gateway. Per channel its line state and traffic, per consumer of
// events (a control centre's protocol) its backlog and losses, the quality
// of the process image, the log lines lost, the process's own figures and
// the checksum of the setup it runs.
#include "web/WebMetrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "core/CGateway.h"
#include "database/engine/CDatabaseEngine.h"
#include "database/journal/EventJournal.h"
#include "object/log/LogWriteGuard.h"
#include "port/Port.h"
#include "port/VirtualPort.h"
#include "protocol/CChannel.h"
#include "protocol/CProtocol.h"
#include "setup/reader/CQv3Setup.h"
#include "system/PairOrders.h"
#include "web/WebPageText.h"
#include "web/WebServer.h"

namespace Gateway::Web {

// Works byte by byte, so UTF-8 text passes through unchanged and only three characters gain a
// backslash. A raw double quote would end the value early, and a raw line feed would cut the
// sample in two. The value say "hi" goes out as say \"hi\".
void MetricsWriter::AppendLabelValue(std::string& out, std::string_view value)
{
    for (const char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        default: out += c; break;
        }
    }
}

// Handles NaN and the infinities here, before the call that writes finite numbers. An unlimited
// descriptor limit from ReadProcess, for example, reaches this method as infinity and goes out as
// +Inf.
void MetricsWriter::AppendNumber(std::string& out, double value)
{
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
        return;
    }
    // Seventeen significant digits are enough for a double to be read back as the same double.
    AppendFiniteNumber(out, value, 17);
}

// Opens a family, and the Sample calls that follow belong to it until the next Family call. The
// help text gets backslash and line feed escaped but keeps its double quotes, since it isn't
// quoted in the format. The name is written without any escaping.
void MetricsWriter::Family(const char* name, const char* help, Type type)
{
    // Only the pointer is kept, so the name has to outlive the samples of its family. String
    // literals, as used throughout this document, do.
    m_name = name;
    m_out += "# HELP ";
    m_out += name;
    m_out += ' ';
    for (const char* c = help; *c != '\0'; ++c) {
        if (*c == '\\')
            m_out += "\\\\";
        else if (*c == '\n')
            m_out += "\\n";
        else
            m_out += *c;
    }
    m_out += "\n# TYPE ";
    m_out += name;
    m_out += type == Type::Counter ? " counter\n" : " gauge\n";
}

// Writes one line from the name kept by Family, so a family must have been begun first. With the
// family kavexgw_x, the label channel set to c1 and the value 3, the line reads
// kavexgw_x{channel="c1"} 3. Label texts are copied into the output before the call returns, so
// views of temporaries are fine here.
void MetricsWriter::Sample(std::initializer_list<Label> labels, double value)
{
    m_out += m_name;
    // Without labels the braces are left out altogether and the line is just the name and the
    // number.
    if (labels.size() > 0) {
        m_out += '{';
        bool first = true;
        for (const Label& label : labels) {
            if (!first)
                m_out += ',';
            first = false;
            m_out += label.first;
            m_out += "=\"";
            AppendLabelValue(m_out, label.second);
            m_out += '"';
        }
        m_out += '}';
    }
    m_out += ' ';
    AppendNumber(m_out, value);
    m_out += '\n';
}

namespace {

using Type = MetricsWriter::Type;

// Gives the fallback for an empty node and for a read that throws a standard exception, so one
// incomplete setup element doesn't cost the whole document.
std::string AttributeOr(const SetupNode& node, const char* name, const std::string& fallback)
{
    try {
        if (!node.isEmpty())
            return node.GetAttribute(name);
    } catch (const std::exception&) {
    }
    return fallback;
}

// The text of a protocol element's "Type" child: what it speaks.
std::string TypeOf(const SetupNode& node)
{
    // A missing child, a child without text and a failed read all give the empty string.
    // ReadChannel relies on that: it keeps asking further protocols while the channel's text is
    // still empty.
    try {
        if (!node.isEmpty() && node.nChildNode("Type") > 0) {
            const char* text = node.GetChild("Type").GetText();
            return text ? text : "";
        }
    } catch (const std::exception&) {
    }
    return {};
}

std::string ProtocolType(const CProtocol& protocol) { return TypeOf(protocol.getProtocolNode()); }

// What a channel without protocol objects (the transparent channel) speaks:
// its first device's protocol element says.
std::string ChannelType(const SetupNode& channel)
{
    // The child counts are asked before each GetChild, and an exception on the way still ends in
    // the empty string. The figures of such a channel are then shown without a protocol name.
    try {
        if (!channel.isEmpty() && channel.nChildNode("Device") > 0) {
            const SetupNode device = channel.GetChild("Device");
            if (device.nChildNode("Protocol") > 0)
                return TypeOf(device.GetChild("Protocol"));
        }
    } catch (const std::exception&) {
    }
    return {};
}

// Adds one entry to channels and one to centres for each protocol that consumes events, or nothing
// at all for an absent line. The number serves just to make an id where the setup gives none. The
// database may be null: the channel is then read as usual but yields no centres.
void ReadChannel(CChannel& channel, std::size_t number, CDatabaseEngine* database, const CSetupChannel* auxiliary,
                 std::vector<ChannelFigures>& channels, std::vector<CentreFigures>& centres)
{
    // The channel's lock keeps its protocol list as it is (a protocol
    // leaves it under the lock); the figures themselves are atomics.
    std::lock_guard<std::recursive_mutex> hold(channel.getMutex());
    // No series of its own, no centre.
    if (IsAbsentLine(channel, auxiliary))
        return;
    // Collected in a local first and appended at the very end, so an exception on the way leaves
    // no half-filled channel in the list.
    ChannelFigures figures;
    // The fallback id comes from the position in the walk: number 2 without an id attribute
    // becomes chan_2.
    figures.id = AttributeOr(channel.getSetupNode(), "id", "chan_" + std::to_string(number));
    figures.comment = channel.getComment();
    // No port, or only virtual ones, until a real one is found.
    figures.internal = true;
    for (uint32_t i = 0; i < channel.getPortCount(); ++i) {
        Gateway::Port::Port* port = nullptr;
        try {
            port = channel.GetPortByIndex(i);
        } catch (const std::exception&) {
        }
        // An entry is added for each port index, even where the port can't be had, so that
        // links[i] stays the link of port i. The transfer lookup below indexes this list by port
        // number. The ports list differs: it skips the missing ones.
        figures.links.emplace_back();
        if (port == nullptr)
            continue;
        figures.links.back().open = port->IsOpen();
        figures.links.back().peer = port->GetPeerName();
        // One open port is enough for the channel to count as connected.
        figures.connected = figures.connected || port->IsOpen();
        figures.ports.push_back(port);
        // A single port that isn't virtual makes this a channel with a line of its own, whatever
        // its other ports are.
        if (dynamic_cast<Gateway::Port::VirtualPort*>(port) == nullptr)
            figures.internal = false;
        // The channel's traffic is the sum over its ports. The copy is taken once per port, so its
        // four counters come from one call.
        const Gateway::Port::Port::Traffic traffic = port->GetTraffic();
        figures.traffic.bytesIn += traffic.bytesIn;
        figures.traffic.bytesOut += traffic.bytesOut;
        figures.traffic.framesIn += traffic.framesIn;
        figures.traffic.framesOut += traffic.framesOut;
    }
    // With no protocol object to ask, the setup of the channel is the remaining source for the
    // name.
    if (channel.getProtocols().empty())
        figures.protocol = ChannelType(channel.getSetupNode());
    for (const CProtocol* protocol : channel.getProtocols()) {
        if (protocol == nullptr)
            continue;
        // The first protocol with a non-empty type names the channel; later ones no longer change
        // it.
        if (figures.protocol.empty())
            figures.protocol = ProtocolType(*protocol);
        figures.removed += protocol->isRemovedFromPolling() ? 1 : 0;
        figures.timeouts += protocol->getTimeoutsTotal();
        figures.retries += protocol->getRetriesTotal();
        DeviceFigures device;
        // Read with its own guard: if the element has no readable type, the device keeps an empty
        // type and is still listed with its other figures.
        try {
            if (const char* type = protocol->getProtocolNode().GetChild("Type").GetText())
                device.type = type;
        } catch (const std::exception&) {
        }
        device.id = AttributeOr(protocol->getProtocolNode(), "id", protocol->getId());
        device.comment = protocol->getComment();
        device.master = protocol->isMaster();
        device.removed = protocol->isRemovedFromPolling();
        device.removedSinceMs = protocol->getRemovedSinceMs();
        device.timeouts = protocol->getTimeoutsTotal();
        device.retries = protocol->getRetriesTotal();
        if (const auto transfer = protocol->GetDataTransfer()) {
            // A protocol with a link of its own (the Sparkplug node's MQTT
            // session) is connected while it has data transfer.
            figures.connected = true;
            device.transfer = true;
            // The port number is taken over as reported, but the peer is looked up only if the
            // number is within the links read above. Otherwise the peer stays empty.
            device.transferPort = transfer->port;
            device.transferSinceMs = transfer->sinceMs;
            if (transfer->port < figures.links.size())
                device.transferPeer = figures.links[transfer->port].peer;
        }
        figures.devices.push_back(std::move(device));
        // The device is already in the list at this point, so this skips nothing but the centre
        // entry. A centre needs a database, a protocol that isn't a master and an event buffer of
        // its own.
        if (database == nullptr || protocol->isMaster() || protocol->getEventBufferId() == CProtocol::NoEventBuffer)
            continue;
        CentreFigures centre;
        centre.channel = figures.id;
        centre.protocol = ProtocolType(*protocol);
        centre.device = AttributeOr(protocol->getProtocolNode(), "id", protocol->getId());
        centre.comment = protocol->getComment();
        centre.counts = database->getEventBufferCounts(protocol->getEventBufferId());
        // This stays an optional, so the document can tell a consumer without a store from one
        // whose store has dropped nothing.
        centre.storeDropped = protocol->StoreDroppedTotal();
        centres.push_back(std::move(centre));
    }
    // The move comes last because the centre entries above copy figures.id; after it the id could
    // no longer be relied on.
    channels.push_back(std::move(figures));
}

// The process's own figures, from the kernel's view of this process.
struct ProcessFigures {
    double cpuSeconds = 0;
    double residentBytes = 0;
    double virtualBytes = 0;
    double openFiles = 0;
    double maxFiles = 0;
    double startTime = 0;
    // The two flags tell a figure that was read from one left at zero. MetricsDocument leaves the
    // memory and start time families out when they are false, as a start time of 0 would read as
    // 1970. CPU time and the descriptor figures have no flag and go out as 0 if their source
    // fails.
    bool haveMemory = false;
    bool haveStart = false;
};

// Each source is read on its own, so one that fails leaves its fields at their defaults and
// doesn't disturb the others.
ProcessFigures ReadProcess()
{
    ProcessFigures figures;
    rusage usage{};
    // User and system time are added, whole seconds and microseconds apart. With 1 s and 700000 us
    // of user time and 0 s and 500000 us of system time the sum is 1 + 1.2 = 2.2 seconds.
    if (::getrusage(RUSAGE_SELF, &usage) == 0)
        figures.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    const long page = ::sysconf(_SC_PAGESIZE);
    // The process's own entries of /proc describe this process, not the
    // machine: they are read where the kernel shows them.
    {
        // The first two numbers are the total and the resident size, counted in pages, hence the
        // multiplication by the page size. With pages of 4096 bytes, 1000 pages are 4096000 bytes.
        // Both must parse before either is used.
        std::ifstream statm("/proc/self/statm");
        double size = 0;
        double resident = 0;
        if (statm >> size >> resident) {
            figures.virtualBytes = size * static_cast<double>(page);
            figures.residentBytes = resident * static_cast<double>(page);
            figures.haveMemory = true;
        }
    }
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        // Listing the directory takes a descriptor itself, and that one shows up in the listing.
        // It is left out, so the reading doesn't count its own means.
        const int own = ::dirfd(dir);
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            if (std::atoi(entry->d_name) != own)
                figures.openFiles += 1;
        }
        ::closedir(dir);
    }
    // The soft limit is the one in force for the process. No limit becomes infinity, which
    // AppendNumber writes as +Inf.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        figures.maxFiles = limit.rlim_cur == RLIM_INFINITY ? INFINITY : static_cast<double>(limit.rlim_cur);
    // Start: the boot time plus the process's start in clock ticks after
    // boot (field 22 of its stat line, counted after the command's closing
    // parenthesis, as the command may hold blanks and parentheses).
    std::ifstream statFile("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // Searched from the end, because the command name in parentheses may hold a closing one too.
    // In 12 (a) b) S 1 the last parenthesis is the true end of the name.
    const std::size_t close = stat.rfind(')');
    // A negative value marks the boot time as not found and is checked before the start time is
    // worked out.
    double bootTime = -1;
    std::ifstream machine("/proc/stat");
    // The blank belongs to the compared prefix, so just the line whose first word is exactly btime
    // counts. Lines shorter than the prefix simply don't match.
    for (std::string line; std::getline(machine, line);)
        if (line.compare(0, 6, "btime ") == 0)
            bootTime = std::atof(line.c_str() + 6);
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (close != std::string::npos && bootTime >= 0 && ticks > 0) {
        // The text after the parenthesis begins with field 3, so the loop's counter starts there
        // and n is the field number of the proc format.
        std::istringstream fields(stat.substr(close + 1));
        std::string field;
        // Fields 3 to 22: the state is field 3, the start time field 22.
        for (int n = 3; n <= 22 && (fields >> field); ++n)
            if (n == 22) {
                // Ticks become seconds before they are added to the boot time. Booted at
                // 1700000000 and started at tick 250000 with 100 ticks a second, the process began
                // at 1700002500.
                figures.startTime = bootTime + std::atof(field.c_str()) / static_cast<double>(ticks);
                figures.haveStart = true;
            }
    }
    return figures;
}

} // namespace

// Both callers in this document, ReadChannel and the page's walk over the protocols, ask while
// they hold the channel's lock, so the ports don't need a lock here.
bool IsAbsentLine(CChannel& channel, const CSetupChannel* auxiliary)
{
    if (channel.getSetupNode().isEmpty() && channel.getPortCount() == 0)
        return true;
    // Without an auxiliary channel to compare with, only the test above can make a line absent. A
    // null auxiliary is therefore a normal argument.
    if (auxiliary == nullptr || channel.getSetup() != auxiliary)
        return false;
    // Looks for one port that isn't virtual. A port that can't be had counts as none, and an
    // auxiliary channel without ports is absent as well, since the loop then finds nothing.
    for (uint32_t i = 0; i < channel.getPortCount(); ++i) {
        Gateway::Port::Port* port = nullptr;
        try {
            port = channel.GetPortByIndex(i);
        } catch (const std::exception&) {
        }
        if (port != nullptr && dynamic_cast<Gateway::Port::VirtualPort*>(port) == nullptr)
            return false;
    }
    return true;
}

// Null where the gateway isn't a CGateway or has no setup loaded. IsAbsentLine accepts that.
const CSetupChannel* WebServer::AuxiliaryChannel()
{
    auto* gateway = dynamic_cast<CGateway*>(getGateway());
    return gateway != nullptr && gateway->GetSetup() != nullptr ? gateway->GetSetup()->getAuxiliaryChannel() : nullptr;
}

// The channels are locked one after another, never all together, so the figures of two channels
// may be a moment apart. The result holds copies, apart from the port pointers, and is used
// without a channel lock.
PlantFigures WebServer::CollectPlantFigures()
{
    PlantFigures plant;
    std::vector<ChannelFigures>& channels = plant.channels;
    std::vector<CentreFigures>& centres = plant.centres;
    // A database that can't be had is no failure here: the pointer stays null, and the channels
    // are read without centres.
    CDatabaseEngine* database = nullptr;
    try {
        database = &getDatabase();
    } catch (const std::exception&) {
    }
    auto* gateway = dynamic_cast<CGateway*>(getGateway());
    if (gateway != nullptr) {
        // Counts on across both lists, priority channels first, and also past absent lines.
        // Fallback ids therefore stay unique and don't depend on which lines are shown.
        std::size_t number = 0;
        for (const auto* list : {&gateway->GetPriorityChannels(), &gateway->GetChannels()})
            for (CChannel* channel : *list)
                if (channel != nullptr)
                    ReadChannel(*channel, number++, database, AuxiliaryChannel(), channels, centres);
    } else if (getChannel() != nullptr) {
        // Without the core: the web server's own channel.
        ReadChannel(*getChannel(), 0, database, nullptr, channels, centres);
    }
    return plant;
}

// Expects a writer at a point where a new family may begin, and leaves it inside the road family.
// The filter showRoad is called once for each road mark.
void WriteJournalMetrics(MetricsWriter& w, const Database::Journal::EventJournal& journal,
                         const std::function<bool(const std::string& road)>& showRoad)
{
    using Type = MetricsWriter::Type;
    // One copy of the counters feeds all the families below, so they come from the same call.
    const Database::Journal::JournalCounters counters = journal.Counters();
    w.Family("kavexgw_journal_events", "Events the event journal holds.", Type::Gauge);
    w.Sample(static_cast<double>(counters.events));
    w.Family("kavexgw_journal_bytes", "Bytes of the event journal's files on disk.", Type::Gauge);
    w.Sample(static_cast<double>(counters.bytes));
    w.Family("kavexgw_journal_write_failures_total",
             "Blocks of events the disk refused (their events were kept in memory only).", Type::Counter);
    w.Sample(static_cast<double>(counters.writeFailures));
    w.Family("kavexgw_journal_memory_only_events",
             "Events held in memory only while the disk refuses the journal (written once it takes them again; lost "
             "if the gateway stops first).",
             Type::Gauge);
    w.Sample(static_cast<double>(counters.memoryOnlyEvents));
    w.Family("kavexgw_journal_lost_events_total",
             "Events this start found lost in the journal (sequences damaged or missing; where the start could not "
             "count them, its ERROR line says so and they are not in this count).",
             Type::Counter);
    w.Sample(static_cast<double>(counters.lostEvents));
    w.Family("kavexgw_journal_dropped_events_total",
             "Events of a journal road (a centre's events of one kind) dropped before it confirmed them: the "
             "journal was full, or no centre had served the road yet and it kept only its newest.",
             Type::Counter);
    // Where no road passes the filter, the family still has its help and type lines but no sample.
    for (const Database::Journal::RoadMark& mark : journal.Marks())
        if (showRoad(mark.road))
            w.Sample({{"road", mark.road}}, static_cast<double>(mark.dropped));
}

// Builds the whole text in one string, family by family. The format wants a family's samples
// together below its header, which is why the channels are walked again for each metric instead of
// once for all.
std::string WebServer::MetricsDocument()
{
    // Taken once, so each channel family lists the same channels in the same order. The lines
    // below work on this copy and can't hold up a channel's traffic.
    const PlantFigures plant = CollectPlantFigures();
    const std::vector<ChannelFigures>& channels = plant.channels;
    const std::vector<CentreFigures>& centres = plant.centres;
    CDatabaseEngine* database = nullptr;
    try {
        database = &getDatabase();
    } catch (const std::exception&) {
    }
    auto* gateway = dynamic_cast<CGateway*>(getGateway());

    std::string out;
    // A first estimate that spares regrowing: three channels give 4096 + 3072 = 7168 bytes. A
    // longer document still fits, as the string grows.
    out.reserve(4096 + 1024 * channels.size());
    // The writer holds a reference to out, so out is declared first and outlives it.
    MetricsWriter w(out);

    w.Family("kavexgw_web_alarms_unacknowledged", "Alarms of the page that no operator has acknowledged yet.",
             Type::Gauge);
    w.Sample({}, static_cast<double>(UnacknowledgedAlarms()));
    w.Family("kavexgw_channel_connected", "1 while a line or connection of the channel's ports is open.", Type::Gauge);
    // The channel families carry the same three labels, so their series can be matched with each
    // other by them.
    for (const auto& c : channels)
        w.Sample({{"channel", c.id}, {"protocol", c.protocol}, {"comment", c.comment}}, c.connected ? 1 : 0);
    w.Family("kavexgw_channel_removed_from_polling",
             "Devices of the channel taken out of polling after repeated timeouts.", Type::Gauge);
    for (const auto& c : channels)
        w.Sample({{"channel", c.id}, {"protocol", c.protocol}, {"comment", c.comment}}, c.removed);
    w.Family("kavexgw_channel_frames_received_total", "Frames the channel's protocols took from its ports.",
             Type::Counter);
    for (const auto& c : channels)
        w.Sample({{"channel", c.id}, {"protocol", c.protocol}, {"comment", c.comment}}, static_cast<double>(c.traffic.framesIn));
    w.Family("kavexgw_channel_frames_sent_total", "Frames the channel's protocols sent on its ports.", Type::Counter);
    for (const auto& c : channels)
        w.Sample({{"channel", c.id}, {"protocol", c.protocol}, {"comment", c.comment}}, static_cast<double>(c.traffic.framesOut));
    w.Family("kavexgw_channel_received_bytes_total", "Bytes read from the channel's lines.", Type::Counter);
    for (const auto& c : channels)
        w.Sample({{"channel", c.id}, {"protocol", c.protocol}, {"comment", c.comment}}, static_cast<double>(c.traffic.bytesIn));
    w.Family("kavexgw_channel_sent_bytes_total", "Bytes written to the channel's lines.", Type::Counter);
    for (const auto& c : channels)
        w.Sample({{"channel", c.id}, {"protocol", c.protocol}, {"comment", c.comment}}, static_cast<double>(c.traffic.bytesOut));
    w.Family("kavexgw_channel_timeouts_total", "Exchanges of the channel's protocols that timed out.", Type::Counter);
    for (const auto& c : channels)
        w.Sample({{"channel", c.id}, {"protocol", c.protocol}, {"comment", c.comment}}, static_cast<double>(c.timeouts));
    w.Family("kavexgw_channel_retries_total",
             "Polls tried again after a timeout's back-off or a device's remove time.", Type::Counter);
    for (const auto& c : channels)
        w.Sample({{"channel", c.id}, {"protocol", c.protocol}, {"comment", c.comment}}, static_cast<double>(c.retries));

    w.Family("kavexgw_centre_event_backlog", "Input events a consumer (a control centre's protocol) has not yet taken.",
             Type::Gauge);
    for (const auto& c : centres)
        w.Sample({{"channel", c.channel}, {"protocol", c.protocol}, {"device", c.device}, {"comment", c.comment}},
                 static_cast<double>(c.counts.backlog));
    w.Family("kavexgw_centre_events_lost_total",
             "Input events a consumer lost unread because an object's event history overran.", Type::Counter);
    for (const auto& c : centres)
        w.Sample({{"channel", c.channel}, {"protocol", c.protocol}, {"device", c.device}, {"comment", c.comment}},
                 static_cast<double>(c.counts.lost));
    w.Family("kavexgw_centre_store_dropped_total",
             "Changes a consumer with a store of its own (a Sparkplug edge node) dropped, oldest first, because the "
             "store was full.",
             Type::Counter);
    // Consumers without a store of their own get no sample here, rather than a 0 that would claim
    // one.
    for (const auto& c : centres)
        if (c.storeDropped)
            w.Sample({{"channel", c.channel}, {"protocol", c.protocol}, {"comment", c.comment}},
                     static_cast<double>(*c.storeDropped));

    // Without a database both quality families are missing, which differs from a count of 0.
    if (database != nullptr) {
        const CDatabaseEngine::QualityCounts quality = database->getQualityCounts();
        w.Family("kavexgw_objects_not_topical", "Inputs whose current value is not topical (NT).", Type::Gauge);
        w.Sample(quality.notTopical);
        w.Family("kavexgw_objects_invalid", "Inputs whose current value is invalid (IV).", Type::Gauge);
        w.Sample(quality.invalid);
    }
    if (gateway != nullptr && gateway->GetEventJournal()) {
        // The roads of the centres shown above ("<protocol id>/<kind>"): a
        // line the plant does not describe (the board's USB line) shows none.
        WriteJournalMetrics(w, *gateway->GetEventJournal(), [&centres](const std::string& road) {
            // The part before the slash names the road's owner and is compared with the centres'
            // device ids. The road 12/x belongs to the centre with id 12. Without a slash the
            // whole name is compared.
            const std::string owner = road.substr(0, road.find('/'));
            return std::any_of(centres.begin(), centres.end(), [&](const CentreFigures& c) { return c.device == owner; });
        });
    }
    if (const auto pair = Gateway::System::GetPairView()) {
        // A gateway with a pair: which side acts, whether the partner is
        // heard and on which path, and whether the standby keeps up.
        const char* const paths[2] = {"link", "station"};
        const std::string side(1, pair->side == 0 ? 'a' : 'b');
        // One sample per path the plant gives.
        const auto perPath = [&](const auto& value) {
            // Index 0 is the link and 1 the station, in the names as in the pair's arrays. A path
            // the plant lacks gets no sample, so it can't be taken for one that is down.
            for (int p = 0; p < 2; ++p)
                if (pair->hasPath[p])
                    w.Sample({{"path", paths[p]}}, value(p));
        };
        w.Family("kavexgw_pair_role",
                 "The role of this side of the pair: 1 for the role it has (active, claiming or standby), 0 for the "
                 "others.",
                 Type::Gauge);
        // Writes a sample for each of the three roles, so the series stay the same when the role
        // changes. On a standby the values are 0, 0 and 1.
        for (const char* role : {"active", "claiming", "standby"})
            w.Sample({{"side", side}, {"role", role}}, pair->role == role ? 1 : 0);
        w.Family("kavexgw_pair_partner_heard",
                 "1 while the partner's heartbeats arrive on the path (link: the pair link, station: the station "
                 "network).",
                 Type::Gauge);
        perPath([&](int p) { return pair->heardOn[p] ? 1.0 : 0.0; });
        w.Family("kavexgw_pair_partner_refused",
                 "1 while the partner is heard but refused (its plant or pair version differs): it can neither take "
                 "the work over nor hand it over.",
                 Type::Gauge);
        w.Sample(pair->partnerRefused ? 1 : 0);
        w.Family("kavexgw_pair_role_changes_total", "Role changes of this side since the gateway started.",
                 Type::Counter);
        w.Sample(static_cast<double>(pair->roleChanges));
        w.Family("kavexgw_pair_path_losses_total",
                 "Connections to the partner on the path lost since the gateway started (link: the pair link, "
                 "station: the station network).",
                 Type::Counter);
        perPath([&](int p) { return static_cast<double>(pair->losses[p]); });
        w.Family("kavexgw_pair_refusals_total",
                 "Connections refused on the path since the gateway started, by reason (address: not the partner's; "
                 "hello: no hello first; version: another pair version; side: the same side; plant: another plant; "
                 "key: no proof of the pair key).",
                 Type::Counter);
        // Here a sample has two dimensions, path and reason, so perPath doesn't fit. Reasons with
        // a count of 0 are written too.
        for (int p = 0; p < 2; ++p)
            if (pair->hasPath[p])
                for (std::size_t r = 0; r < Gateway::System::kPairRefusals; ++r)
                    w.Sample({{"path", paths[p]},
                              {"reason", Gateway::System::PairRefusalName(static_cast<Gateway::System::PairRefusal>(r))}},
                             static_cast<double>(pair->refusals[p][r]));
        // Present just when the pair view has a figure. An absent family means no report to go by,
        // not a lag of 0.
        if (pair->replicationLag) {
            w.Family("kavexgw_pair_replication_lag_records",
                     "On the active side: records of its event journal the standby's journal lacks, by the "
                     "standby's latest report.",
                     Type::Gauge);
            w.Sample(static_cast<double>(*pair->replicationLag));
        }
    }
    w.Family("kavexgw_log_lines_lost_total", "Log lines dropped because an appender could not write them.",
             Type::Counter);
    w.Sample(static_cast<double>(Gateway::Object::LogWriteGuard::LostLines()));

    if (gateway != nullptr && gateway->GetSetup() != nullptr && gateway->GetSetup()->HasChecksum()) {
        // Four hex digits and the terminator take five of the eight bytes. Short values are
        // padded, so 2F goes out as 002F.
        char checksum[8];
        std::snprintf(checksum, sizeof checksum, "%04X", gateway->GetSetup()->GetChecksum());
        // The information is in the label and the value is fixed at 1. Another setup shows as
        // another series.
        w.Family("kavexgw_setup_info", "The setup the gateway runs: the checksum word of its binary setup.",
                 Type::Gauge);
        w.Sample({{"checksum", checksum}}, 1);
    }

    // These families bear the standard process names instead of the gateway's prefix, so common
    // dashboards find them.
    const ProcessFigures process = ReadProcess();
    w.Family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", Type::Counter);
    w.Sample(process.cpuSeconds);
    if (process.haveMemory) {
        w.Family("process_resident_memory_bytes", "Resident memory size in bytes.", Type::Gauge);
        w.Sample(process.residentBytes);
        w.Family("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::Gauge);
        w.Sample(process.virtualBytes);
    }
    w.Family("process_open_fds", "Number of open file descriptors.", Type::Gauge);
    w.Sample(process.openFiles);
    w.Family("process_max_fds", "Maximum number of open file descriptors.", Type::Gauge);
    w.Sample(process.maxFiles);
    if (process.haveStart) {
        w.Family("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                 Type::Gauge);
        w.Sample(process.startTime);
    }
    return out;
}

} // namespace Gateway::Web
