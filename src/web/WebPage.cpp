// The JSON documents of the operator's page: the plant (channels, their
// ports' state and counters, their devices and centres), the objects' names
// and addresses, their values with quality, the trends and the traffic.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <log4cxx/logger.h>

#include "core/CGateway.h"
#include "database/engine/CDatabaseEngine.h"
#include "object/setup/Option.h"
#include "port/TrafficRecorder.h"
#include "protocol/CChannel.h"
#include "protocol/CProtocol.h"
#include "setup/model/CSetupFormulas.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/model/CSetupSlaveObjects.h"
#include "system/PairOrders.h"
#include "system/time/Clock.h"
#include "web/MicrohttpdLibrary.h"
#include "web/WebMetrics.h"
#include "web/WebServer.h"
#include "web/WebValueVersions.h"
#include "web/WebAlarms.h"
#include "web/WebPcapng.h"

namespace Gateway::Web {

namespace {

// Indexed by object kind and used as the keys of the JSON documents. The order has to stay that of
// the kinds: the three inputs first, then the two outputs, since code below tests for an output
// with kind >= KindDO.
const char* const kKindNames[] = {"DI", "AI", "CN", "DO", "AO"};

// The seconds are widened to 64 bits before the multiplication, which would overflow 32 bits.
// Microseconds are cut, not rounded: 5 s and 250999 us give 5250.
int64_t NowMs()
{
    const timeval now = Gateway::System::Now();
    return int64_t{now.tv_sec} * 1000 + now.tv_usec / 1000;
}

// A special value such as not-a-date-time gives 0, which the documents use for no time known. Such
// a value has no usable distance from the epoch, so it is sorted out before the subtraction.
int64_t TimeMs(const boost::posix_time::ptime& time)
{
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    if (time.is_special())
        return 0;
    return (time - epoch).total_milliseconds();
}

// The key goes out unescaped, so it must be a plain name from the program. Outside text belongs in
// the value, where Field escapes it.
void Key(std::string& out, const char* key)
{
    out += '"';
    out += key;
    out += "\":";
}

// Each Field and Flag leaves a comma behind, so members can be written in a row without asking
// which is the last. Close turns the final comma into the bracket.
void Field(std::string& out, const char* key, std::string_view text)
{
    Key(out, key);
    AppendJsonString(out, text);
    out += ',';
}

// Counters and times pass through a double here, which is exact for whole numbers up to 2^53.
void Field(std::string& out, const char* key, double value)
{
    Key(out, key);
    AppendJsonNumber(out, value);
    out += ',';
}

void Flag(std::string& out, const char* key, bool value)
{
    Key(out, key);
    out += value ? "true," : "false,";
}

// Ends an object or array begun with '{' or '[' whose last member left a
// trailing comma.
void Close(std::string& out, char bracket)
{
    // The text {"a":1, becomes {"a":1}, and a lone [ becomes []. The string must not be empty,
    // which holds as the opening bracket was written before.
    if (out.back() == ',')
        out.back() = bracket;
    else
        out += bracket;
}

// IEC104 has to match exactly, while for MODBUS the beginning is enough, so longer type names that
// start with it count as well. Other types are Unknown, which TrafficJson and TrafficPcapngFile
// take as a reason to look at the next device.
FrameFamily FamilyOf(const std::string& type)
{
    if (type == "IEC104")
        return FrameFamily::Iec104;
    if (type.rfind("MODBUS", 0) == 0)
        return FrameFamily::ModbusTcp;
    return FrameFamily::Unknown;
}

// Every protocol of every channel the plant view shows, under its
// channel's lock.
void ForEachProtocol(CProtocol& self, const CSetupChannel* auxiliary, const std::function<void(CProtocol&)>& visit)
{
    auto* gateway = dynamic_cast<CGateway*>(self.getGateway());
    // The visitor runs while the channel's lock is held, which keeps the protocol list and the
    // protocol itself in place during the visit. It should therefore stay short.
    auto one = [&visit, auxiliary](CChannel& channel) {
        std::lock_guard<std::recursive_mutex> hold(channel.getMutex());
        // Asked under the lock, as the test goes through the channel's ports.
        if (IsAbsentLine(channel, auxiliary))
            return;
        for (CProtocol* protocol : channel.getProtocols())
            if (protocol != nullptr)
                visit(*protocol);
    };
    // Without the core there is just the channel this protocol runs on, the same fallback
    // CollectPlantFigures takes.
    if (gateway == nullptr) {
        if (self.getChannel() != nullptr)
            one(*self.getChannel());
        return;
    }
    for (const auto* list : {&gateway->GetPriorityChannels(), &gateway->GetChannels()})
        for (CChannel* channel : *list)
            if (channel != nullptr)
                one(*channel);
}

// The channel of that id among the plant's; null for none.
const ChannelFigures* ChannelNamed(const PlantFigures& plant, const std::string& id)
{
    // The pointer leads into the plant passed in and is good as long as that object lives and its
    // list isn't changed. With equal ids the first channel wins.
    for (const ChannelFigures& c : plant.channels)
        if (c.id == id)
            return &c;
    return nullptr;
}

} // namespace

// Reads all figures first and then writes from the copy, so no channel lock is held while the text
// is built.
std::string WebServer::PlantJson()
{
    const PlantFigures plant = CollectPlantFigures();
    std::string out;
    out.reserve(512 + 512 * plant.channels.size());
    out += '{';
    // The gateway's own time in ms, on the same scale as the since values below, so that ages can
    // be worked out from this one document.
    Field(out, "now", static_cast<double>(NowMs()));
    Key(out, "channels");
    out += '[';
    for (const ChannelFigures& c : plant.channels) {
        out += '{';
        Field(out, "id", c.id);
        Field(out, "comment", c.comment);
        // The channel's role is that of its first protocol.
        const bool master = !c.devices.empty() && c.devices.front().master;
        Field(out, "protocol", c.protocol);
        // A channel without any device counts as slave.
        Field(out, "role", master ? "master" : "slave");
        Flag(out, "connected", c.connected);
        Flag(out, "internal", c.internal);
        // Counts the ports that could be had, whereas links below has one entry per port index and
        // may be longer.
        Field(out, "ports", static_cast<double>(c.ports.size()));
        Field(out, "framesIn", static_cast<double>(c.traffic.framesIn));
        Field(out, "framesOut", static_cast<double>(c.traffic.framesOut));
        Field(out, "bytesIn", static_cast<double>(c.traffic.bytesIn));
        Field(out, "bytesOut", static_cast<double>(c.traffic.bytesOut));
        Field(out, "timeouts", static_cast<double>(c.timeouts));
        Field(out, "retries", static_cast<double>(c.retries));
        Field(out, "removed", static_cast<double>(c.removed));
        // Each port: open or not, and its connection's peer.
        Key(out, "links");
        out += '[';
        for (const LinkFigures& l : c.links) {
            out += '{';
            Flag(out, "open", l.open);
            Field(out, "peer", l.peer);
            Close(out, '}');
            out += ',';
        }
        Close(out, ']');
        out += ',';
        Key(out, "devices");
        out += '[';
        for (const DeviceFigures& d : c.devices) {
            out += '{';
            Field(out, "id", d.id);
            Field(out, "comment", d.comment);
            Field(out, "type", d.type);
            Flag(out, "master", d.master);
            Flag(out, "removed", d.removed);
            // Zero while the device is in polling, whatever time its figures still hold.
            Field(out, "since", static_cast<double>(d.removed ? d.removedSinceMs : 0));
            Field(out, "timeouts", static_cast<double>(d.timeouts));
            Field(out, "retries", static_cast<double>(d.retries));
            // The member is left out where there is no data transfer, so its presence is the
            // signal.
            if (d.transfer) {
                // The connection with data transfer, since when.
                Key(out, "transfer");
                out += '{';
                Field(out, "port", static_cast<double>(d.transferPort));
                Field(out, "peer", d.transferPeer);
                Field(out, "since", static_cast<double>(d.transferSinceMs));
                Close(out, '}');
                out += ',';
            }
            Close(out, '}');
            out += ',';
        }
        Close(out, ']');
        // Written directly, not through Close: the devices array has just been closed and left no
        // comma to replace.
        out += '}';
        out += ',';
    }
    Close(out, ']');
    out += ',';
    Key(out, "centres");
    out += '[';
    // The optional store figure of a centre isn't part of this document; backlog and losses are.
    for (const CentreFigures& c : plant.centres) {
        out += '{';
        Field(out, "channel", c.channel);
        Field(out, "protocol", c.protocol);
        Field(out, "device", c.device);
        Field(out, "comment", c.comment);
        Field(out, "backlog", static_cast<double>(c.counts.backlog));
        Field(out, "lost", static_cast<double>(c.counts.lost));
        Close(out, '}');
        out += ',';
    }
    Close(out, ']');
    // The pair of gateways this box is a side of, if any: the page's view
    // of it and its control (the operator's force).
    if (const auto pair = Gateway::System::GetPairView()) {
        // The centres array was closed without a comma after it, so the pair brings its own.
        // Without a pair the document ends cleanly after the centres.
        out += ',';
        Key(out, "pair");
        out += '{';
        Field(out, "side", std::string(pair->side == 0 ? "a" : "b"));
        Field(out, "role", pair->role);
        Flag(out, "partnerHeard", pair->partnerHeard);
        Flag(out, "partnerRefused", pair->partnerRefused);
        // Three states in one text: a or b for the side that is forced, and empty for no force.
        Field(out, "force", pair->force ? std::string(*pair->force == 0 ? "a" : "b") : std::string());
        Close(out, '}');
    }
    out += '}';
    return out;
}

// Works in two passes. The first goes through the master protocols and notes for each object its
// device and the address there; the second calls the visitor for each object, kind by kind and
// with rising index from 0, named or not. ObjectsJson and ObjectColumnsJson both build on that
// order and on the absence of gaps.
void WebServer::forEachListedObject(
    const std::function<void(int kind, uint32_t index, const ListedObject&)>& each)
{
    CDatabaseEngine& database = getDatabase();
    objectTables();
    // The entries stand in the order of the kinds, as this array is indexed by kind from here on.
    const uint32_t counts[KindCount] = {database.getDigitalInputCount(), database.getAnalogInputCount(),
                                        database.getCounterInputCount(), database.getDigitalOutputCount(),
                                        database.getAnalogOutputCount()};
    // The device of each object: the master protocol that reads or
    // commands it, and the object's address at that device.
    std::vector<std::string> device[KindCount];
    std::vector<std::string> lower[KindCount];
    // Sized up front, so an object no master serves keeps empty texts and the marking below can
    // write by index.
    for (int kind = 0; kind < KindCount; ++kind) {
        device[kind].resize(counts[kind]);
        lower[kind].resize(counts[kind]);
    }
    ForEachProtocol(*this, AuxiliaryChannel(), [&](CProtocol& p) {
        // Protocols that aren't masters serve the objects to others and don't say where they come
        // from.
        if (!p.isMaster())
            return;
        CSetupProtocol* own = p.getSetup();
        if (own == nullptr)
            return;
        // A formula's result belongs to no device: it is computed here.
        if (auto* formulas = dynamic_cast<CSetupFormulas*>(own->getSetupByType(CSetupFormulas::kSetupType))) {
            // Marks the result objects with the word formula in place of a device name and leaves
            // their lower address empty. Kind and index are both checked against the tables before
            // the write.
            for (uint32_t n = 0; n < formulas->getFormulaCount(); ++n)
                if (const CSetupObjectBase* result = formulas->getResultObject(n)) {
                    const uint32_t kind = result->getType();
                    if (kind < KindCount && result->getIndex() < counts[kind])
                        device[kind][result->getIndex()] = "formula";
                }
            return;
        }
        auto* links = dynamic_cast<CSetupMasterObjects*>(own->getSetupByType(CSetupMasterObjects::kSetupType));
        CChannel* channel = p.getChannel();
        if (links == nullptr || channel == nullptr)
            return;
        // The comment is the name people gave the device; the id steps in where there is none.
        const std::string name = !p.getComment().empty() ? p.getComment() : p.getId();
        // Links that read the same value at the device were merged into
        // one when the protocol was made: the channel's map lists every
        // object the link serves under the first one's index.
        auto mark = [&](int kind, const CChannel::IndexMap& served, const auto& link) {
            // A link without an object has nothing to mark.
            if (link.object == nullptr)
                return;
            const std::string address = std::to_string(link.masterAddress);
            // Indexes beyond the table are passed over. If two links reach the same object, the
            // one visited later sets device and address.
            auto one = [&](uint32_t index) {
                if (index >= counts[kind])
                    return;
                device[kind][index] = name;
                lower[kind][index] = address;
            };
            // Marks the link's own object first and then those listed under it. If the link holds
            // object 5 and the map lists 5 and 9 there, both get the same device and address. An
            // object without an entry in the map is still marked by itself.
            const uint32_t key = link.object->getIndex();
            one(key);
            const auto listed = served.find(key);
            if (listed != served.end())
                for (uint32_t index : listed->second)
                    one(index);
        };
        // Each kind goes with its own index map of the channel. The maps are read inside the
        // visit, that is, under the channel's lock.
        for (uint32_t n = 0; n < links->getDigitalInputCount(); ++n)
            mark(KindDI, channel->GetDiIndexMap(), links->getDigitalInput(n));
        for (uint32_t n = 0; n < links->getAnalogInputCount(); ++n)
            mark(KindAI, channel->GetAiIndexMap(), links->getAnalogInput(n));
        for (uint32_t n = 0; n < links->getCounterInputCount(); ++n)
            mark(KindCN, channel->GetCnIndexMap(), links->getCounterInput(n));
        for (uint32_t n = 0; n < links->getDigitalOutputCount(); ++n)
            mark(KindDO, channel->GetDoIndexMap(), links->getDigitalOutput(n));
        for (uint32_t n = 0; n < links->getAnalogOutputCount(); ++n)
            mark(KindAO, channel->GetAoIndexMap(), links->getAnalogOutput(n));
    });

    // The codes under which the comments of each kind are looked up, in the order of the kinds.
    static const uint32_t kCommentCodes[KindCount] = {0, 1, 2, 100, 101};
    const CSetupProtocol* setup = getSetup();
    for (int kind = 0; kind < KindCount; ++kind) {
        for (uint32_t i = 0; i < counts[kind]; ++i) {
            std::string name, unit;
            if (setup != nullptr) {
                // A lookup that throws is an ordinary case: the object is still listed, with an
                // empty name and unit.
                try {
                    const ObjectComment& comment = setup->getObjectComments().find(i, kCommentCodes[kind]);
                    name = comment.getComment();
                    unit = comment.getUnit();
                } catch (const std::exception&) {
                    // Digital outputs get a second lookup under code 102 when the one under 100
                    // throws. It supplies the name but not the unit.
                    if (kind == KindDO) {
                        try {
                            name = setup->getObjectComments().find(i, 102).getComment();
                        } catch (const std::exception&) {
                        }
                    }
                }
            }
            ListedObject listed;
            // Asked for outputs alone. If the lookup throws, the select mark stays as ListedObject
            // sets it.
            try {
                if (kind == KindDO)
                    listed.select = GetSlaveObjectsSetup().findDigitalOutput(i).isSelectCommand;
                else if (kind == KindAO)
                    listed.select = GetSlaveObjectsSetup().findAnalogOutput(i).isSelectCommand;
            } catch (const std::exception&) {
            }
            listed.name = name;
            listed.unit = unit;
            listed.address = addressOf(static_cast<ObjectKind>(kind), i);
            listed.lower = lower[kind][i];
            listed.device = device[kind][i];
            // The object and the texts behind it belong to this turn of the loop. A visitor has to
            // copy what it wants to keep, as both visitors below do.
            each(kind, i, listed);
        }
    }
}

// Writes one array of small objects per kind. The arrays are opened as the walk reaches a kind, so
// it needs no count in advance.
std::string WebServer::ObjectsJson()
{
    std::string out = "{";
    Flag(out, "outputs", !m_forbidOutputs->Get());
    Flag(out, "login", m_authRequired);
    // The kind whose array is open at present, with -1 for none yet.
    int open = -1;
    forEachListedObject([&](int kind, uint32_t, const ListedObject& o) {
        // Closes the open array and opens the next until the object's kind is reached, so kinds
        // without objects become empty arrays. If the first object is an AI, the loop opens DI,
        // closes it as [] and opens AI. For a further object of the same kind it does nothing.
        for (; open < kind; ++open) {
            if (open >= 0) {
                Close(out, ']');
                out += ',';
            }
            Key(out, kKindNames[open + 1]);
            out += '[';
        }
        out += '{';
        Field(out, "n", o.name);
        Field(out, "a", o.address);
        Field(out, "l", o.lower);
        Field(out, "d", o.device);
        // Unit and select mark are written just where there is one, which keeps the text short for
        // the many objects without.
        if (!o.unit.empty())
            Field(out, "u", o.unit);
        if (o.select)
            Flag(out, "s", true);
        Close(out, '}');
        out += ',';
    });
    // Finishes what the walk left: closes the last array and adds empty ones for the kinds after
    // it. On the last turn there is an array to close but none to open. With no objects at all,
    // the five arrays come out empty.
    for (; open < KindCount; ++open) {
        if (open >= 0) {
            Close(out, ']');
            out += ',';
        }
        if (open + 1 < KindCount) {
            Key(out, kKindNames[open + 1]);
            out += '[';
        }
    }
    Close(out, '}');
    return out;
}

namespace {

// An address as a JSON number where it is a plain decimal one (no sign, no
// leading zero, below 2^53: the page reads it back as the same text), else
// as a string.
void AppendAddress(std::string& out, std::string_view text)
{
    // Fifteen digits end at 999999999999999, which is below 2^53, about 9.007e15. So 120 goes out
    // as a number and 0 too, while 007, an empty text and 1.2.3 go out as strings and keep their
    // exact form.
    const bool plain = !text.empty() && text.size() <= 15 && (text[0] != '0' || text.size() == 1) &&
                       std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (plain)
        out += text;
    else
        AppendJsonString(out, text);
}

} // namespace

// The result is one JSON array: first a head with the counts and the device names, then the
// slices, each on a line of its own. The slices are gathered in body first, because counts and
// device names are known only after the walk.
std::string WebServer::ObjectColumnsJson(uint32_t sliceSize)
{
    // The columns of one slice, filled object by object.
    struct Slice {
        // Each column is the inside of a JSON array as text, without brackets. All but selects
        // have one entry per object; selects lists just the indexes of those outputs that need a
        // select.
        std::string names, addresses, lowers, devices, units, selects;
        uint32_t from = 0, count = 0;
        bool anyUnit = false;
    } slice;
    std::string body;
    std::vector<std::string> deviceNames;
    std::map<std::string, uint32_t, std::less<>> deviceOf;
    uint32_t counts[KindCount] = {};
    int kindOfSlice = 0;
    auto flush = [&]() {
        // Keeps an empty slice out of the text, so a gateway without objects yields the head
        // alone.
        if (slice.count == 0)
            return;
        body += ",\n{\"k\":\"";
        body += kKindNames[kindOfSlice];
        body += "\",\"from\":";
        body += std::to_string(slice.from);
        // These four columns are present in each slice, even if all their entries are empty.
        for (auto [key, column] : {std::pair<const char*, std::string*>{"n", &slice.names}, {"a", &slice.addresses},
                                   {"l", &slice.lowers}, {"d", &slice.devices}}) {
            body += ",\"";
            body += key;
            body += "\":[";
            body += *column;
            body += ']';
        }
        // The unit column is complete or missing: one object with a unit is enough to write an
        // entry for each object of the slice, so positions still match.
        if (slice.anyUnit) {
            body += ",\"u\":[";
            body += slice.units;
            body += ']';
        }
        if (!slice.selects.empty()) {
            body += ",\"s\":[";
            body += slice.selects;
            body += ']';
        }
        body += '}';
        // Starts afresh, including the mark for units, so one slice's unit doesn't force the
        // column on the next.
        slice = Slice{};
    };
    forEachListedObject([&](int kind, uint32_t index, const ListedObject& o) {
        // A slice ends when it is full or the kind changes, so it holds one kind and the object at
        // position p has index from + p. With slices of 2, three DI and one AI give DI from 0, DI
        // from 2 and AI from 0.
        if (slice.count >= sliceSize || (slice.count > 0 && kind != kindOfSlice))
            flush();
        if (slice.count == 0) {
            kindOfSlice = kind;
            slice.from = index;
        }
        const char* comma = slice.count == 0 ? "" : ",";
        slice.names += comma;
        AppendJsonString(slice.names, o.name);
        slice.addresses += comma;
        // Addresses that are plain decimals go out as numbers, which saves two quotes per entry.
        AppendAddress(slice.addresses, o.address);
        slice.lowers += comma;
        AppendAddress(slice.lowers, o.lower);
        // A device by its place in the head's list, counted from 1 (0: none).
        uint32_t device = 0;
        if (!o.device.empty()) {
            // Device names are numbered in the order in which they first appear, and each name
            // goes out once in the head. With objects at A, B and A again the column reads 1,2,1.
            auto found = deviceOf.find(o.device);
            if (found == deviceOf.end()) {
                deviceNames.emplace_back(o.device);
                // The name is already in the list at this point, so its size is the number counted
                // from 1.
                found = deviceOf.emplace(deviceNames.back(), static_cast<uint32_t>(deviceNames.size())).first;
            }
            device = found->second;
        }
        slice.devices += comma;
        slice.devices += std::to_string(device);
        slice.units += comma;
        AppendJsonString(slice.units, o.unit);
        slice.anyUnit = slice.anyUnit || !o.unit.empty();
        // Outputs that want a select: their indexes.
        if (o.select) {
            if (!slice.selects.empty())
                slice.selects += ',';
            slice.selects += std::to_string(index);
        }
        ++slice.count;
        // Indexes rise without gaps within a kind, so the last one plus 1 is the count. A kind
        // without objects stays at 0.
        counts[kind] = index + 1;
    });
    // The last slice has no successor to trigger its end and is written here.
    flush();
    std::string out = "[{";
    Flag(out, "outputs", !m_forbidOutputs->Get());
    Flag(out, "login", m_authRequired);
    Key(out, "counts");
    out += '[';
    for (int kind = 0; kind < KindCount; ++kind) {
        AppendJsonNumber(out, counts[kind]);
        out += ',';
    }
    Close(out, ']');
    out += ',';
    Key(out, "devices");
    out += '[';
    for (const std::string& name : deviceNames) {
        AppendJsonString(out, name);
        out += ',';
    }
    Close(out, ']');
    out += '}';
    // Each slice in body begins with its own comma and line feed, so it can follow the head
    // directly and no comma is left before the closing bracket.
    out += body;
    out += "\n]\n";
    return out;
}

// Keeps the time of the last change for the three input kinds, and for AI and CN also a point of
// the trend. Takes m_trendLock itself, so the caller must not hold it.
void WebServer::RecordChange(int kind, uint32_t index, int64_t timeMs, float value)
{
    std::lock_guard<std::mutex> hold(m_trendLock);
    if (kind < 0 || kind > KindCN)
        return;
    std::vector<int64_t>& changed = m_changedMs[kind];
    // The table grows as indexes turn up. The gap is filled with 0, which means no change seen.
    if (index >= changed.size())
        changed.resize(index + 1, 0);
    changed[index] = timeMs;
    // Digital inputs have a change time but no trend.
    if (kind == KindDI)
        return;
    // There are two sets of trends: 0 for AI and 1 for CN. TrendJson uses the same mapping.
    std::vector<TrendRing>& trends = m_trends[kind == KindAI ? 0 : 1];
    if (index >= trends.size())
        trends.resize(index + 1);
    trends[index].Add(static_cast<uint32_t>(timeMs / 1000), value);
}

// Reads the current state of each kind into records, at most limit objects per kind, beginning
// with index 0. An exception from the database passes to the caller and leaves the kinds not
// reached as they were.
void WebServer::readValueRecords(std::vector<ValueRecord> (&records)[KindCount], uint32_t limit)
{
    CDatabaseEngine& database = getDatabase();
    const bool outputs = !m_forbidOutputs->Get();
    // The change times are copied under the lock in one go, so the many database reads that follow
    // don't hold up RecordChange.
    std::vector<int64_t> changed[3];
    {
        std::lock_guard<std::mutex> hold(m_trendLock);
        for (int k = 0; k < 3; ++k)
            changed[k] = m_changedMs[k];
    }
    // The time stored with the value wins. Where there is none, the time RecordChange noted steps
    // in, and 0 is left if that is missing too.
    auto changedAt = [&changed](int kind, uint32_t i, const boost::posix_time::ptime& time) {
        const int64_t own = TimeMs(time);
        if (own != 0)
            return own;
        return i < changed[kind].size() ? changed[kind][i] : int64_t{0};
    };
    // Quality bits: 1 invalid, 2 not topical, 4 overflow, 8 substituted,
    // 16 blocked.
    auto input = [](double value, bool invalid, bool notTopical, bool overflow, int64_t time, bool substituted,
                    bool blocked) {
        ValueRecord r;
        r.value = value;
        r.time = time;
        // The bits are added into one small number: invalid and not topical together give 1 + 2 =
        // 3.
        r.a = (invalid ? 1 : 0) | (notTopical ? 2 : 0) | (overflow ? 4 : 0) | (substituted ? 8 : 0) |
              (blocked ? 16 : 0);
        return r;
    };
    // An output: its last commanded value, command type + 1, response type
    // + 1 (0 while none) and the count of commands stored for it, so the
    // page tells a repeated command's answer from the one before.
    auto output = [](double value, const auto& state) {
        ValueRecord r;
        r.value = value;
        // For an output this field isn't a time but the count of stored commands. Whoever reads a
        // record must therefore know whether it belongs to an input or an output.
        r.time = state.stored;
        // The offset of 1 leaves 0 free for none, so a command type of 0 is stored as 1. A
        // confirmation counts only together with a command.
        if (state.commanded) {
            r.a = static_cast<uint32_t>(state.command.commandType) + 1;
            if (state.confirmed)
                r.b = static_cast<uint32_t>(state.confirmation.responseType) + 1;
        }
        return r;
    };
    records[KindDI].resize(std::min<uint32_t>(database.getDigitalInputCount(), limit));
    for (uint32_t i = 0; i < records[KindDI].size(); ++i) {
        Database::SDigitalInput r;
        database.getDigitalInputValue(i, r);
        records[KindDI][i] =
            input(r.value, r.invalid, r.notTopical, false, changedAt(KindDI, i, r.time), r.substituted, r.blocked);
    }
    records[KindAI].resize(std::min<uint32_t>(database.getAnalogInputCount(), limit));
    for (uint32_t i = 0; i < records[KindAI].size(); ++i) {
        Database::SAnalogInput r;
        database.getAnalogInputValue(i, r);
        // TrendJson takes the value through analogValue as well, so value list and trend show the
        // same scale.
        records[KindAI][i] = input(analogValue(i, r), r.invalid, r.notTopical, r.overflow,
                                   changedAt(KindAI, i, r.time), r.substituted, r.blocked);
    }
    records[KindCN].resize(std::min<uint32_t>(database.getCounterInputCount(), limit));
    for (uint32_t i = 0; i < records[KindCN].size(); ++i) {
        Database::SCounterInput r;
        database.getCounterInputValue(i, r);
        // Counters have no substituted and blocked bits here, so both are passed as false.
        records[KindCN][i] =
            input(r.value, r.invalid, r.notTopical, r.overflow, changedAt(KindCN, i, r.time), false, false);
    }
    // With outputs forbidden both output lists are empty, and the documents show the kinds without
    // any object.
    records[KindDO].resize(outputs ? std::min<uint32_t>(database.getDigitalOutputCount(), limit) : 0);
    for (uint32_t i = 0; i < records[KindDO].size(); ++i) {
        Database::SDigitalOutputCommand r;
        database.getDigitalOutputCommandValue(i, r);
        records[KindDO][i] = output(r.value, database.getDigitalOutputState(i));
    }
    records[KindAO].resize(outputs ? std::min<uint32_t>(database.getAnalogOutputCount(), limit) : 0);
    for (uint32_t i = 0; i < records[KindAO].size(); ++i) {
        Database::SAnalogOutputCommand r;
        database.getAnalogOutputCommandValue(i, r);
        records[KindAO][i] = output(r.value, database.getAnalogOutputState(i));
    }
}

namespace {

// One object's reading: an input as [value, quality bits, time of its last
// change in ms or 0]; an output as [last commanded value, command,
// confirmation, commands stored] with the command ("select", "execute") and
// the device's answer as the centre gets it ("select OK", "exec done NACK"
// ...), "" while none, and the count of commands stored for the output
// since the start (a repeat of the same command changes it).
// An output's command and the device's answer as texts, "" while none.
std::string CommandText(const ValueRecord& r)
{
    // Undoes the offset of 1 from readValueRecords: a stored 1 asks for the text of command type
    // 0.
    return r.a != 0 ? Database::CommandTypeText(static_cast<int32_t>(r.a - 1)) : "";
}

std::string AnswerText(const ValueRecord& r)
{
    // Needs a command as well as an answer, and undoes the same offset. Blanks at the end of the
    // text are cut off, so the page gets the bare words.
    std::string answer = r.a != 0 && r.b != 0 ? Database::ResponseTypeText(static_cast<int32_t>(r.b - 1)) : "";
    while (!answer.empty() && answer.back() == ' ')
        answer.pop_back();
    return answer;
}

// Writes the fields without brackets and without a final comma; ValuesJson puts the brackets
// around them. An output has one field more than an input.
void AppendRecord(std::string& out, bool isOutput, const ValueRecord& r)
{
    AppendJsonNumber(out, r.value);
    out += ',';
    if (!isOutput) {
        AppendJsonNumber(out, r.a);
        out += ',';
        AppendJsonNumber(out, static_cast<double>(r.time));
        return;
    }
    AppendJsonString(out, CommandText(r));
    out += ',';
    AppendJsonString(out, AnswerText(r));
    out += ',';
    AppendJsonNumber(out, static_cast<double>(r.time));
}

// What changed of one kind, column by column, each a flat array of numbers
// (a change a few bytes, and a browser parses flat arrays of numbers far
// faster than one small array per object):
//   "i" the object's index, as the step from the index before (the first
//       from 0), so runs of neighbours are runs of small numbers;
//   "v" the value (an output's last commanded one);
//   an input: "q" its quality bits, "t" the time of its last change in ms
//       (0: none) as the step from the time before (the first from 0): the
//       changes of one read carry one time, so mostly 0;
//   an output: "c" the command, "r" the device's answer (texts, "" while
//       none), "n" the count of commands stored for it since the start.
// The columns of one kind as they are written: each record in turn, then
// closed into one object.
class ValueColumns {
public:
    explicit ValueColumns(bool isOutput) : m_isOutput(isOutput)
    {
        // The columns begin as text with their key and open bracket. Inputs have four columns, so
        // the fifth stays empty and AppendTo passes over it.
        m_third = isOutput ? "\"c\":[" : "\"q\":[";
        m_fourth = isOutput ? "\"r\":[" : "\"t\":[";
        m_fifth = isOutput ? "\"n\":[" : "";
    }
    void Add(uint32_t i, const ValueRecord& r)
    {
        // The subtraction is unsigned, so the indexes have to come in rising order. Indexes 3, 4
        // and 7 go out as 3, 1 and 3.
        AppendJsonNumber(m_index, static_cast<double>(i - m_lastIndex));
        m_index += ',';
        m_lastIndex = i;
        AppendJsonNumber(m_value, r.value);
        m_value += ',';
        if (!m_isOutput) {
            AppendJsonNumber(m_third, r.a);
            m_third += ',';
            // The difference is signed, as a later index may have an older change. Times 1000,
            // 1000 and 900 go out as 1000, 0 and -100.
            AppendJsonNumber(m_fourth, static_cast<double>(r.time - m_lastTime));
            m_fourth += ',';
            m_lastTime = r.time;
            return;
        }
        AppendJsonString(m_third, CommandText(r));
        m_third += ',';
        AppendJsonString(m_fourth, AnswerText(r));
        m_fourth += ',';
        AppendJsonNumber(m_fifth, static_cast<double>(r.time));
        m_fifth += ',';
    }
    // Closes the columns in place, so it may be called once per object, after the last Add.
    void AppendTo(std::string& out)
    {
        for (std::string* column : {&m_index, &m_value, &m_third, &m_fourth, &m_fifth}) {
            // Tells an unused column from one without entries: the latter still holds its key and
            // bracket and goes out as an empty array.
            if (column->empty())
                continue;
            Close(*column, ']');
            out += *column;
            out += ',';
        }
        Close(out, '}');
    }

private:
    bool m_isOutput;
    // The index column also carries the opening brace of the whole object and must therefore be
    // written first.
    std::string m_index = "{\"i\":[", m_value = "\"v\":[", m_third, m_fourth, m_fifth;
    uint32_t m_lastIndex = 0;
    int64_t m_lastTime = 0;
};

void AppendChangedColumns(std::string& out, const WebValueVersions& versions, int kind, bool isOutput, uint64_t from)
{
    // The values go out as steps from the entry before, so the columns must begin anew for each
    // kind and each answer.
    ValueColumns columns(isOutput);
    versions.ChangedSince(kind, from, [&](uint32_t i, const ValueRecord& r) { columns.Add(i, r); });
    columns.AppendTo(out);
}

} // namespace

// Answers in one of three forms. With first it sends the first objects of each kind as columns,
// without a version; with neither parameter, each object as a small array; with since, what
// changed after that version. If both are given, first wins.
std::string WebServer::ValuesJson(const std::string& url)
{
    std::vector<ValueRecord> records[KindCount];
    std::string out;
    const std::string firstText = QueryValue(url, "first");
    if (!firstText.empty()) {
        // Each kind's first objects as they read now: a few locked reads
        // where the whole answer reads every object, and no version taken
        // or moved.
        const unsigned long first = std::min<unsigned long>(std::strtoul(firstText.c_str(), nullptr, 10), kFirstValues);
        // A failed read is logged and the answer still goes out, with the kinds read up to then.
        // The other kinds appear empty.
        try {
            readValueRecords(records, static_cast<uint32_t>(first));
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(GetLogger(), e.what());
        }
        out += '{';
        Field(out, "now", static_cast<double>(NowMs()));
        Field(out, "first", static_cast<double>(first));
        for (int kind = 0; kind < KindCount; ++kind) {
            Key(out, kKindNames[kind]);
            ValueColumns columns(kind >= KindDO);
            // Uses the same columns as the answer to since, so the page can read both with one
            // routine. The records are walked in index order, as Add requires.
            for (uint32_t i = 0; i < records[kind].size(); ++i)
                columns.Add(i, records[kind][i]);
            columns.AppendTo(out);
            out += ',';
        }
        Close(out, '}');
        return out;
    }
    const std::string sinceText = QueryValue(url, "since");
    if (sinceText.empty()) {
        // Every object, each kind an array in index order.
        try {
            readValueRecords(records);
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(GetLogger(), e.what());
        }
        std::size_t count = 0;
        for (const auto& r : records)
            count += r.size();
        // About 40 bytes per object are set aside: 1000 objects give 40064 bytes.
        out.reserve(64 + 40 * count);
        out += '{';
        Field(out, "now", static_cast<double>(NowMs()));
        for (int kind = 0; kind < KindCount; ++kind) {
            Key(out, kKindNames[kind]);
            out += '[';
            for (const ValueRecord& r : records[kind]) {
                out += '[';
                AppendRecord(out, kind >= KindDO, r);
                out += "],";
            }
            Close(out, ']');
            out += ',';
        }
        Close(out, '}');
        return out;
    }
    // What changed after the version the page holds: each kind its columns
    // (AppendChangedColumns). Each request reads every object (a plain copy
    // of its record, a few milliseconds for 65,535 objects) and compares it
    // with the reading before.
    const uint64_t since = std::strtoull(sinceText.c_str(), nullptr, 10);
    // The epoch tells one set of versions from another. A version number means something just
    // together with the epoch it was given under.
    const std::string epoch = QueryValue(url, "e");
    // Held to the end of the method, so that taking the new reading, asking for the version and
    // writing the changes belong together. A second request would otherwise move the version in
    // between.
    std::lock_guard<std::mutex> hold(m_valuesLock);
    // Made on the first request of this form, with a random epoch. A page that still holds a
    // version from an earlier run of the gateway then shows another epoch.
    if (!m_valueVersions)
        m_valueVersions = std::make_unique<WebValueVersions>(RandomHex(8));
    try {
        // The reading is complete before the first Take, so a read that fails changes no version
        // at all. EndPass comes after all kinds have been taken.
        readValueRecords(records);
        for (int kind = 0; kind < KindCount; ++kind)
            m_valueVersions->Take(kind, records[kind]);
        m_valueVersions->EndPass();
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(GetLogger(), e.what());
    }
    // Where the page's version or epoch can't serve as a base, the changes are asked from 0, and
    // the flag all tells the page so.
    const bool all = m_valueVersions->NeedsAll(since, epoch);
    const uint64_t from = all ? 0 : since;
    out += '{';
    Field(out, "now", static_cast<double>(NowMs()));
    // Version and epoch go back to the page, which sends them as since and e in its next request.
    Field(out, "v", static_cast<double>(m_valueVersions->Version()));
    Field(out, "e", m_valueVersions->Epoch());
    Flag(out, "all", all);
    for (int kind = 0; kind < KindCount; ++kind) {
        Key(out, kKindNames[kind]);
        AppendChangedColumns(out, *m_valueVersions, kind, kind >= KindDO, from);
        out += ',';
    }
    Close(out, '}');
    return out;
}

// Gives the points of one AI or CN object. An empty text stands for a request that names no such
// object, and answerPageDocument turns it into 404.
std::string WebServer::TrendJson(const std::string& url)
{
    const std::string kindText = QueryValue(url, "k");
    const std::string indexText = QueryValue(url, "i");
    char* end = nullptr;
    const unsigned long index = std::strtoul(indexText.c_str(), &end, 10);
    // The end pointer has to reach the end of the text, so 12x is refused and not read as 12.
    // Kinds other than AI and CN have no trend.
    if (indexText.empty() || *end != '\0' || (kindText != "AI" && kindText != "CN"))
        return {};
    const bool analog = kindText == "AI";
    CDatabaseEngine& database = getDatabase();
    // Checked as the wide type it was parsed into, before the index is narrowed to 32 bits.
    if (index >= (analog ? database.getAnalogInputCount() : database.getCounterInputCount()))
        return {};
    const auto i = static_cast<uint32_t>(index);
    std::vector<TrendRing::Sample> samples;
    {
        // The points are copied out and the lock is let go before anything else. RecordChange
        // below takes the same lock, which isn't recursive, and would hang if it were still held.
        std::lock_guard<std::mutex> hold(m_trendLock);
        const std::vector<TrendRing>& trends = m_trends[analog ? 0 : 1];
        if (i < trends.size())
            trends[i].CopyTo(samples);
    }
    // A point that has not changed since the start shows its value now.
    if (samples.empty()) {
        float value = 0;
        if (analog) {
            Database::SAnalogInput r;
            database.getAnalogInputValue(i, r);
            value = analogValue(i, r);
        } else {
            Database::SCounterInput r;
            database.getCounterInputValue(i, r);
            value = static_cast<float>(r.value);
        }
        // The present value is also kept as the first point of the ring, so the trend has a start
        // from which the next change goes on.
        RecordChange(analog ? KindAI : KindCN, i, NowMs(), value);
        samples.push_back({static_cast<uint32_t>(NowMs() / 1000), value});
    }
    std::string out = "{";
    Field(out, "k", kindText);
    Field(out, "i", static_cast<double>(i));
    Field(out, "now", static_cast<double>(NowMs()));
    Key(out, "points");
    out += '[';
    for (const TrendRing::Sample& s : samples) {
        out += '[';
        // The ring keeps whole seconds; the document gives ms like its other times.
        AppendJsonNumber(out, static_cast<double>(s.seconds) * 1000);
        out += ',';
        AppendJsonNumber(out, s.value);
        out += "],";
    }
    Close(out, ']');
    out += '}';
    return out;
}

// Returns the line's recorded reads and writes after the sequence number in after, with a hex dump
// and a meaning for each. A missing after reads as 0.
std::string WebServer::TrafficJson(const std::string& url)
{
    const std::string channelText = QueryValue(url, "ch");
    const uint64_t after = std::strtoull(QueryValue(url, "after").c_str(), nullptr, 10);
    const PlantFigures plant = CollectPlantFigures();
    const ChannelFigures* channel = ChannelNamed(plant, channelText);
    Gateway::Port::TrafficRecorder& recorder = Gateway::Port::TrafficRecorder::Instance();
    // Each request arms the recorder anew for the channel's ports, so recording goes on as long as
    // a page keeps asking often enough. An unknown channel arms nothing.
    if (channel != nullptr)
        recorder.Arm(channel->ports, kTrafficWatchSeconds);
    std::vector<Gateway::Port::TrafficRecorder::Chunk> chunks;
    uint64_t last = 0;
    uint64_t overwritten = 0;
    uint64_t passedOver = 0;
    FrameFamily family = FrameFamily::Unknown;
    // Decides which direction is a request, through chunk.in != master. With false an incoming
    // chunk is the request, with true an outgoing one.
    bool master = false;
    if (channel != nullptr) {
        last = recorder.After(channel->ports, after, kTrafficFrames, chunks, &overwritten, &passedOver);
        // The first device of a known family decides for the line. If none is known, the last
        // device's role stays and the family is Unknown.
        for (const DeviceFigures& d : channel->devices) {
            family = FamilyOf(d.type);
            master = d.master;
            if (family != FrameFamily::Unknown)
                break;
        }
    } else {
        // An unknown channel is answered with an empty list of frames but still with a last
        // number, so the page has a place to go on from.
        last = recorder.After({}, after, 0, chunks);
    }
    std::string out = "{";
    Field(out, "last", static_cast<double>(last));
    // The line's reads and writes after the one asked from that the
    // recorder overwrote before this answer.
    Field(out, "overwritten", static_cast<double>(overwritten));
    // And those the recorder still held that this answer passes over: it
    // brings the newest kTrafficFrames, and the next look asks from last.
    Field(out, "skipped", static_cast<double>(passedOver));
    Key(out, "frames");
    out += '[';
    static const char kHex[] = "0123456789ABCDEF";
    for (const auto& chunk : chunks) {
        out += '{';
        Field(out, "seq", static_cast<double>(chunk.sequence));
        // The recorder counts in microseconds, the page in ms.
        Field(out, "t", static_cast<double>(chunk.timeUs / 1000));
        Field(out, "dir", chunk.in ? "in" : "out");
        Field(out, "length", static_cast<double>(chunk.length));
        std::string hex;
        // Three characters per byte: two digits and the blank between.
        hex.reserve(chunk.stored * 3);
        // The dump covers the bytes stored, while length above is the chunk's own figure, so the
        // two can differ.
        for (unsigned k = 0; k < chunk.stored; ++k) {
            if (k > 0)
                hex += ' ';
            // High half first, then the low one: the byte 0x3F becomes 3F.
            hex += kHex[chunk.bytes[k] >> 4];
            hex += kHex[chunk.bytes[k] & 0x0F];
        }
        Field(out, "hex", hex);
        // The master's requests go out, a slave's come in.
        Field(out, "meaning", DescribeFrames(family, chunk.in != master, chunk.bytes, chunk.stored));
        Close(out, '}');
        out += ',';
    }
    Close(out, ']');
    out += '}';
    return out;
}

// Makes a capture file of what the recorder holds for the line. Unlike TrafficJson it doesn't arm
// the recorder, so a download alone starts no recording.
std::string WebServer::TrafficPcapngFile(const std::string& url)
{
    const std::string channelText = QueryValue(url, "ch");
    const uint64_t after = std::strtoull(QueryValue(url, "after").c_str(), nullptr, 10);
    const PlantFigures plant = CollectPlantFigures();
    const ChannelFigures* channel = ChannelNamed(plant, channelText);
    // The empty text becomes 404 in answerPageDocument.
    if (channel == nullptr)
        return {};
    PcapngSource source;
    source.ports = channel->ports;
    // The same choice as in TrafficJson, so the file and the page take the line for the same
    // protocol and role.
    for (const DeviceFigures& d : channel->devices) {
        source.family = FamilyOf(d.type);
        source.gatewayIsClient = d.master;
        if (source.family != FrameFamily::Unknown)
            break;
    }
    // A channel c1 with the comment North and the protocol IEC104 gives kavex-gw c1 (North)
    // IEC104. Without a comment the parentheses are left out.
    source.comment = "kavex-gw " + channel->id + (channel->comment.empty() ? "" : " (" + channel->comment + ")") +
                     " " + channel->protocol;
    Gateway::Port::TrafficRecorder& recorder = Gateway::Port::TrafficRecorder::Instance();
    std::vector<Gateway::Port::TrafficRecorder::Chunk> chunks;
    // Every chunk the line's rings hold.
    recorder.After(channel->ports, after, channel->ports.size() * Gateway::Port::TrafficRecorder::kChunks, chunks,
                   &source.overwritten);
    return TrafficPcapng(source, chunks);
}

// The text is made under the lock, so the document shows the alarm list in one state.
std::string WebServer::AlarmsJson()
{
    WebAlarms& list = alarms();
    std::lock_guard<std::mutex> hold(m_alarmsLock);
    return list.Json();
}

// Used by the monitoring document and by the header count of the page, so the two show the same
// number.
std::size_t WebServer::UnacknowledgedAlarms()
{
    WebAlarms& list = alarms();
    std::lock_guard<std::mutex> hold(m_alarmsLock);
    return list.Unacknowledged();
}

// Checks in a fixed order: the session and its token (403), then the form (400), then the alarm
// itself (404). A caller without a session thus learns nothing about which alarms exist.
unsigned int WebServer::acknowledgeAlarm(const FormFields& fields, const std::string& sessionId,
                                         const std::string& user)
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        const int slot = m_sessions.Find(sessionId);
        // A session without a token is refused outright. Otherwise an empty token in the form
        // would equal it and pass.
        if (slot == WebSessionTable::kNone || m_sessions[slot].Token().empty() ||
            m_sessions[slot].Token() != fields.token) {
            LOG4CXX_INFO(GetLogger(), "Alarm acknowledgement refused: no session or wrong token");
            return MHD_HTTP_FORBIDDEN;
        }
    }
    char* end = nullptr;
    const unsigned long long id = std::strtoull(fields.id.c_str(), &end, 10);
    // The id has to be a number to its last character; an empty one is caught separately, because
    // it would parse as 0.
    if (fields.action != "acknowledge" || fields.id.empty() || *end != '\0')
        return MHD_HTTP_BAD_REQUEST;
    WebAlarms& list = alarms();
    bool taken = false;
    {
        // The session lock was let go at the end of its block, so the two locks are never held
        // together here.
        std::lock_guard<std::mutex> hold(m_alarmsLock);
        taken = list.Acknowledge(id, user, NowMs());
    }
    // No alarm was acknowledged under this id, so the answer is 404 and nothing is logged as done.
    if (!taken)
        return MHD_HTTP_NOT_FOUND;
    LOG4CXX_INFO(GetLogger(), "Alarm " << id << " acknowledged by " << user);
    return MHD_HTTP_OK;
}

// Picks the document by its name and sends it in one of three ways: a capture as a download, the
// object list with a validator, the others as plain text answers. An unknown name leaves the text
// empty and ends as 404.
int WebServer::answerPageDocument(MHD_Connection* connection, WebConnection* record, const std::string& name,
                                  const std::string& cookie)
{
    std::string text;
    unsigned int status = MHD_HTTP_OK;
    const char* type = "application/json";
    std::string disposition;
    if (name == "/traffic.pcapng") {
        text = TrafficPcapngFile(record->target);
        type = "application/vnd.tcpdump.pcap";
        // The channel's name is one of the plant's ids (letters, digits, _).
        std::string channel = QueryValue(record->target, "ch");
        // The name comes from the request and goes into a header line, so just letters, digits, _
        // and - are kept. A quote or line break would otherwise change the header. The parameter
        // is an unsigned char because isalnum isn't defined for negative values.
        channel.erase(std::remove_if(channel.begin(), channel.end(),
                                     [](unsigned char c) { return !std::isalnum(c) && c != '_' && c != '-'; }),
                      channel.end());
        disposition = "attachment; filename=\"kavex-" + channel + ".pcapng\"";
    } else if (name == "/alarms.json") {
        // The header's count alone, or the whole list.
        if (QueryValue(record->target, "count").empty()) {
            text = AlarmsJson();
        } else {
            // Written by hand as it is a single number; the list itself isn't turned into text for
            // it.
            text = "{\"unacknowledged\":";
            AppendJsonNumber(text, static_cast<double>(UnacknowledgedAlarms()));
            text += '}';
        }
    } else if (name == "/plant.json") {
        text = PlantJson();
    } else if (name == "/objects.json") {
        // This form has its own answer with its own cache and returns right away, past the common
        // end below.
        if (QueryValue(record->target, "form") == "columns")
            return answerObjectColumns(connection, cookie);
        text = ObjectsJson();
    } else if (name == "/values.json") {
        text = ValuesJson(record->target);
    } else if (name == "/trend.json") {
        text = TrendJson(record->target);
    } else if (name == "/traffic.json") {
        // A line's frames may carry what only an operator should see: the
        // view needs the login, which the read-only mode has none of.
        if (m_authRequired)
            text = TrafficJson(record->target);
        else
            status = MHD_HTTP_FORBIDDEN;
    }
    // An empty text is the sign of the methods above for nothing found.
    if (status == MHD_HTTP_OK && text.empty())
        status = MHD_HTTP_NOT_FOUND;
    // An error replaces whatever was prepared. Type and disposition are set back as well, or the
    // error text would be saved by the browser as a capture file.
    if (status != MHD_HTTP_OK) {
        text = status == MHD_HTTP_FORBIDDEN ? "{\"error\":\"login required\"}" : "{\"error\":\"not found\"}";
        type = "application/json";
        disposition.clear();
    }
    if (!disposition.empty()) {
        // A capture file goes out as it is, to be saved.
        MHD_Response* response =
            Microhttpd().MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
        // Nothing has been queued at this point, and MHD_NO makes the library close the
        // connection.
        if (response == nullptr)
            return MHD_NO;
        if (!cookie.empty())
            Microhttpd().MHD_add_response_header(response, MHD_HTTP_HEADER_SET_COOKIE, cookieText(cookie).c_str());
        Microhttpd().MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
        Microhttpd().MHD_add_response_header(response, "Content-Disposition", disposition.c_str());
        Microhttpd().MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        const int result = Microhttpd().MHD_queue_response(connection, status, response);
        // Gives up this method's own reference. The library keeps the response until it has been
        // sent, so this is right directly after queueing.
        Microhttpd().MHD_destroy_response(response);
        return result;
    }
    // Errors and documents that change by themselves go out with an empty tag, which queueBody
    // turns into no-store.
    if (status != MHD_HTTP_OK || name != "/objects.json")
        return queueText(connection, status, text, type, cookie, std::string(), nullptr);
    // The objects' list changes only with the setup: its validator is a hash
    // of its text, and a browser that holds it is answered 304.
    const std::string tag = TextTag(text);
    const char* match =
        Microhttpd().MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_NONE_MATCH);
    // The browser may hold the plain or the compressed form, and each has its own tag, so both are
    // accepted. The comparison is exact: a header with several tags doesn't match and gets the
    // full answer.
    if (match != nullptr && (tag == match || GzipTag(tag) == match))
        return answerUnchanged(connection, match, cookie);
    // The list is compressed once for its validator.
    std::shared_ptr<const std::string> kept;
    {
        // Just the shared pointer is copied under the lock. The text stays alive through it even
        // if another request replaces the kept one meanwhile.
        std::lock_guard<std::mutex> hold(m_gzipLock);
        if (m_gzipObjects.tag == tag)
            kept = m_gzipObjects.body;
    }
    if (kept == nullptr &&
        AcceptsGzip(Microhttpd().MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                             MHD_HTTP_HEADER_ACCEPT_ENCODING))) {
        // Compressed outside the lock, so other requests needn't wait. Two requests may do this
        // work at the same time; both then store the same result.
        kept = std::make_shared<const std::string>(GzipText(text));
        std::lock_guard<std::mutex> hold(m_gzipLock);
        m_gzipObjects = GzipKept{tag, kept};
    }
    // The pointer may be null, for a browser that takes no gzip. The text then goes out as it is.
    return queueText(connection, status, text, type, cookie, tag, kept.get());
}

// Sends a 304 without a body. The validator goes back in the form the browser sent it, whether
// plain or compressed, since that is the form it holds.
int WebServer::answerUnchanged(MHD_Connection* connection, const char* match, const std::string& cookie, bool vary)
{
    MHD_Response* unchanged = Microhttpd().MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (unchanged == nullptr)
        return MHD_NO;
    if (!cookie.empty())
        Microhttpd().MHD_add_response_header(unchanged, MHD_HTTP_HEADER_SET_COOKIE, cookieText(cookie).c_str());
    Microhttpd().MHD_add_response_header(unchanged, MHD_HTTP_HEADER_ETAG, match);
    // With no-cache the browser may keep the text but has to ask again before each use, which is
    // what leads it back to this answer.
    Microhttpd().MHD_add_response_header(unchanged, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    if (vary)
        Microhttpd().MHD_add_response_header(unchanged, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    const int result = Microhttpd().MHD_queue_response(connection, MHD_HTTP_NOT_MODIFIED, unchanged);
    Microhttpd().MHD_destroy_response(unchanged);
    return result;
}

int WebServer::answerObjectColumns(MHD_Connection* connection, const std::string& cookie)
{
    // The objects do not change while the protocol lives: the columns are
    // made once, and only their compressed form and validator are kept (the
    // text is about eight times larger and can be made again).
    std::string text;
    GzipKept kept;
    {
        // The lock is held while the columns are made, so requests that arrive together wait for
        // one result and don't each build their own.
        std::lock_guard<std::mutex> hold(m_columnsLock);
        if (m_gzipColumns.body == nullptr) {
            text = ObjectColumnsJson();
            std::string packed = GzipText(text);
            // An empty result of the compression isn't kept, so the next request tries again. The
            // tag is that of the plain text, and the compressed form's tag is derived from it.
            if (!packed.empty())
                m_gzipColumns = GzipKept{TextTag(text), std::make_shared<const std::string>(std::move(packed))};
        }
        // Copies the tag and the shared pointer, so the rest runs without the lock.
        kept = m_gzipColumns;
    }
    const char* type = "application/json";
    const char* match =
        Microhttpd().MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_NONE_MATCH);
    if (kept.body != nullptr && match != nullptr && (kept.tag == match || GzipTag(kept.tag) == match))
        return answerUnchanged(connection, match, cookie);
    const bool gzip = AcceptsGzip(
        Microhttpd().MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING));
    if (gzip && kept.body != nullptr)
        return queueBody(connection, MHD_HTTP_OK, *kept.body, true, true, type, cookie, GzipTag(kept.tag));
    // The text is still there if this very request made it. Otherwise it is built again for a
    // browser that takes no gzip.
    if (text.empty())
        text = ObjectColumnsJson();
    return queueBody(connection, MHD_HTTP_OK, text, false, true, type, cookie, TextTag(text));
}

// Decides between the plain and the compressed text and hands the choice to queueBody. A
// compressed form from the caller, kept, saves the work and may be null.
int WebServer::queueText(MHD_Connection* connection, unsigned int status, const std::string& text, const char* type,
                         const std::string& cookie, const std::string& tag, const std::string* kept)
{
    const bool compressible = text.size() >= kGzipFrom;
    std::string packed;
    const std::string* body = &text;
    if (compressible && AcceptsGzip(Microhttpd().MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                                            MHD_HTTP_HEADER_ACCEPT_ENCODING))) {
        // With nothing usable from the caller the text is compressed here. The pointer then leads
        // to the local packed, which lives until the body has been copied in queueBody.
        if (kept == nullptr || kept->empty()) {
            packed = GzipText(text);
            kept = &packed;
        }
        // The compressed form has to exist and be smaller; otherwise the plain text goes out.
        if (!kept->empty() && kept->size() < text.size())
            body = kept;
    }
    const bool gzipped = body != &text;
    // Vary depends on whether the text could have been compressed, not on whether it was, so a
    // cache keeps both forms apart. The tag follows the form sent, and an empty tag stays empty.
    return queueBody(connection, status, *body, gzipped, compressible, type, cookie,
                     tag.empty() ? tag : gzipped ? GzipTag(tag) : tag);
}

// The common end of the text answers. The tag also sets the caching: without one the answer may
// not be stored, with one it may be kept but must be checked before each use.
int WebServer::queueBody(MHD_Connection* connection, unsigned int status, const std::string& body, bool gzipped,
                         bool vary, const char* type, const std::string& cookie, const std::string& tag)
{
    // The library copies the body, because the callers pass local strings that are gone before the
    // sending ends.
    MHD_Response* response =
        Microhttpd().MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
        return MHD_NO;
    if (!cookie.empty())
        Microhttpd().MHD_add_response_header(response, MHD_HTTP_HEADER_SET_COOKIE, cookieText(cookie).c_str());
    Microhttpd().MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (gzipped)
        Microhttpd().MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
    if (vary)
        Microhttpd().MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    if (tag.empty()) {
        Microhttpd().MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    } else {
        Microhttpd().MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, tag.c_str());
        Microhttpd().MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    }
    // The response is released whatever the result of queueing, so a refused one doesn't stay in
    // memory.
    const int result = Microhttpd().MHD_queue_response(connection, status, response);
    Microhttpd().MHD_destroy_response(response);
    return result;
}

} // namespace Gateway::Web
