#include "sparkplug/EdgeNode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <unistd.h>

#include "system/PairBirthSequence.h"

namespace Gateway::Sparkplug {

namespace {

const char* const kNamespace = "spBv1.0";
const char* const kRebirth = "Node Control/Rebirth";
const char* const kReboot = "Node Control/Reboot";
const char* const kNextServer = "Node Control/Next Server";
constexpr uint64_t kBdSeqLimit = 256;

// The text of a JSON member's value after "name": the literal up to the
// next ',' or '}' (bounded by the text given); empty when absent.
std::string JsonMember(const std::string& text, const char* name)
{
    const std::string key = std::string("\"") + name + "\"";
    std::size_t at = text.find(key);
    if (at == std::string::npos)
        return {};
    at = text.find(':', at + key.size());
    if (at == std::string::npos)
        return {};
    ++at;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
        ++at;
    std::size_t end = at;
    while (end < text.size() && text[end] != ',' && text[end] != '}' && text[end] != ' ' && text[end] != '\n')
        ++end;
    return text.substr(at, end - at);
}

bool ParseUnsigned(const std::string& text, uint64_t& out)
{
    if (text.empty() || text.size() > 20)
        return false;
    uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    out = v;
    return true;
}

} // namespace

Value EdgeNode::ValueOfBits(DataType type, uint64_t bits)
{
    Value v;
    v.type = type;
    switch (type) {
    case DataType::Boolean: v.boolean = bits != 0; break;
    case DataType::Float:
    case DataType::Double: std::memcpy(&v.real, &bits, sizeof bits); break;
    case DataType::Int32:
    case DataType::Int64: v.integer = static_cast<int64_t>(bits); break;
    case DataType::UInt32:
    case DataType::UInt64: v.unsignedInteger = bits; break;
    case DataType::String: v.isNull = true; break;
    }
    return v;
}

uint64_t EdgeNode::BitsOfValue(const Value& value)
{
    uint64_t bits = 0;
    switch (value.type) {
    case DataType::Boolean: bits = value.boolean ? 1 : 0; break;
    case DataType::Float:
    case DataType::Double: std::memcpy(&bits, &value.real, sizeof bits); break;
    case DataType::Int32:
    case DataType::Int64: bits = static_cast<uint64_t>(value.integer); break;
    case DataType::UInt32:
    case DataType::UInt64: bits = value.unsignedInteger; break;
    case DataType::String: break;
    }
    return bits;
}

EdgeNode::EdgeNode(NodeSettings settings, std::vector<DeviceModel> devices, std::unique_ptr<ForwardStore> store,
                   BdSeqKeeper& bdSeq)
    : m_settings(std::move(settings)), m_store(std::move(store)), m_bdSeqKeeper(bdSeq)
{
    if (m_settings.metricsPerMessage == 0)
        m_settings.metricsPerMessage = 1;
    uint64_t alias = 1;
    m_devices.reserve(devices.size());
    for (DeviceModel& d : devices) {
        DeviceState state;
        state.model = std::move(d);
        state.current.resize(state.model.metrics.size());
        for (std::size_t i = 0; i < state.model.metrics.size(); ++i)
            state.aliases.push_back(alias++);
        m_deviceByName[state.model.name] = static_cast<uint32_t>(m_devices.size());
        m_devices.push_back(std::move(state));
    }
    m_bdSeq = m_bdSeqKeeper.Load() % kBdSeqLimit;
    m_store->SetLeaving([this](const StoredChange& change, bool) { done(change); });
}

std::string EdgeNode::topic(const char* type, const std::string* device) const
{
    std::string t = std::string(kNamespace) + "/" + m_settings.group + "/" + type + "/" + m_settings.edgeNode;
    if (device != nullptr)
        t += "/" + *device;
    return t;
}

uint64_t EdgeNode::nextSeq()
{
    const uint64_t s = m_seq;
    m_seq = (m_seq + 1) % 256;
    return s;
}

int EdgeNode::publish(const std::string& t, const Payload& payload, int qos)
{
    if (m_transport == nullptr)
        return 0;
    m_buffer.clear();
    Encode(payload, m_buffer);
    // A session that writes at once confirms the message before Publish
    // answers its id: such confirmations wait in m_early.
    m_early.clear();
    m_publishing = true;
    const int id = m_transport != nullptr ? m_transport->Publish(t, m_buffer, qos, false) : 0;
    m_publishing = false;
    return id;
}

EdgeNode::Will EdgeNode::PrepareConnect(uint64_t nowMs)
{
    // The value of this connection; the next one's is on disk before the
    // CONNECT leaves, so a restart never repeats it.
    m_bdSeq = m_bdSeqKeeper.Load() % kBdSeqLimit;
    m_bdSeqKeeper.Save((m_bdSeq + 1) % kBdSeqLimit);
    Payload death;
    death.timestamp = nowMs;
    Metric bd;
    bd.name = "bdSeq";
    bd.timestamp = nowMs;
    bd.value = Value::Int64(static_cast<int64_t>(m_bdSeq));
    death.metrics.push_back(bd);
    return Will{topic("NDEATH"), Encode(death)};
}

bool EdgeNode::MayConnect() const
{
    return m_bdSeqKeeper.PartnerHolds((m_bdSeq + 1) % kBdSeqLimit);
}

void EdgeNode::ConnectAbandoned()
{
    m_bdSeqKeeper.Save(m_bdSeq);
}

void EdgeNode::Connected(Transport& transport, uint64_t nowMs)
{
    m_transport = &transport;
    m_phase = Phase::WaitingForHost;
    transport.Subscribe(topic("NCMD"), 1);
    transport.Subscribe(topic("DCMD") + "/+", 1);
    if (m_settings.primaryHost.empty()) {
        births(nowMs);
    } else {
        m_hostTimestamp.reset();
        m_hostOnlineTimestamp.reset();
        transport.Subscribe(m_settings.legacyState ? "STATE/" + m_settings.primaryHost
                                                   : std::string(kNamespace) + "/STATE/" + m_settings.primaryHost,
                            1);
    }
}

void EdgeNode::ConnectionLost()
{
    liveToStore();
    m_transport = nullptr;
    m_phase = Phase::Offline;
    for (DeviceState& d : m_devices)
        d.born = false;
}

void EdgeNode::unpublishedToStore()
{
    for (const StoredChange& c : m_live)
        toStore(c);
    m_live.clear();
}

void EdgeNode::liveToStore()
{
    // Published but unconfirmed changes go back, oldest first: the store's
    // own ones by rewinding, the live ones appended after what the store
    // holds (they are younger than every change it holds).
    m_store->Rewind();
    m_storeOrder.clear();
    for (auto& [id, flight] : m_inFlight)
        if (!flight.fromStore)
            for (const StoredChange& c : flight.live)
                m_store->Append(c);
    m_inFlight.clear();
    for (const StoredChange& c : m_live)
        m_store->Append(c);
    m_live.clear();
}

void EdgeNode::Published(int messageId)
{
    if (m_publishing) {
        m_early.push_back(messageId);
        return;
    }
    const auto it = m_inFlight.find(messageId);
    if (it == m_inFlight.end())
        return;
    if (!it->second.fromStore) {
        for (const StoredChange& c : it->second.live)
            done(c);
        m_inFlight.erase(it);
        return;
    }
    it->second.confirmed = true;
    confirmStoreInOrder();
}

void EdgeNode::confirmStoreInOrder()
{
    while (!m_storeOrder.empty()) {
        const auto front = m_inFlight.find(m_storeOrder.front());
        if (front == m_inFlight.end()) {
            m_storeOrder.pop_front();
            continue;
        }
        if (!front->second.confirmed)
            break;
        m_store->Confirm(front->second.count);
        m_inFlight.erase(front);
        m_storeOrder.pop_front();
    }
}

int EdgeNode::PublishDeath(uint64_t nowMs)
{
    if (m_transport == nullptr)
        return 0;
    Payload death;
    death.timestamp = nowMs;
    Metric bd;
    bd.timestamp = nowMs;
    bd.name = "bdSeq";
    bd.value = Value::Int64(static_cast<int64_t>(m_bdSeq));
    death.metrics.push_back(bd);
    return publish(topic("NDEATH"), death, 1);
}

Metric EdgeNode::metricOf(uint32_t device, uint32_t metric, const StoredChange& change, bool withName) const
{
    const DeviceState& d = m_devices[device];
    const MetricModel& model = d.model.metrics[metric];
    Metric m;
    if (withName) {
        m.name = model.name;
        if (!model.unit.empty())
            m.unit = model.unit;
    }
    m.alias = d.aliases[metric];
    m.timestamp = change.timestamp;
    m.typeSent = withName;
    m.value = ValueOfBits(model.type, change.bits);
    if (change.quality != kQualityGood)
        m.quality = change.quality;
    return m;
}

void EdgeNode::births(uint64_t nowMs)
{
    m_seq = 0;
    Payload nbirth;
    nbirth.timestamp = nowMs;
    nbirth.seq = nextSeq();
    Metric bd;
    bd.name = "bdSeq";
    bd.timestamp = nowMs;
    bd.value = Value::Int64(static_cast<int64_t>(m_bdSeq));
    nbirth.metrics.push_back(bd);
    for (const char* control : {kRebirth, kReboot, kNextServer}) {
        Metric c;
        c.name = control;
        c.timestamp = nowMs;
        c.value = Value::Boolean(false);
        nbirth.metrics.push_back(c);
    }
    publish(topic("NBIRTH"), nbirth);
    m_phase = Phase::Online;
    for (uint32_t i = 0; i < m_devices.size(); ++i) {
        m_devices[i].born = false;
        if (m_devices[i].up)
            deviceBirth(i, nowMs);
    }
    m_lastStepMs = nowMs;
    m_flushCredit = 0;
}

void EdgeNode::deviceBirth(uint32_t device, uint64_t nowMs)
{
    if (m_beforeBirth)
        m_beforeBirth(device);
    DeviceState& d = m_devices[device];
    Payload birth;
    birth.timestamp = nowMs;
    birth.seq = nextSeq();
    for (uint32_t i = 0; i < d.current.size(); ++i) {
        const Current& c = d.current[i];
        StoredChange s;
        s.bits = c.bits;
        s.quality = c.known ? c.quality : kQualityBad;
        s.timestamp = c.known ? c.timestamp : nowMs;
        Metric m = metricOf(device, i, s, true);
        if (!c.known) {
            // Never read yet: a null value of its type, quality bad.
            m.value.isNull = true;
            m.quality = kQualityBad;
        }
        birth.metrics.push_back(std::move(m));
    }
    publish(topic("DBIRTH", &d.model.name), birth);
    d.born = true;
}

void EdgeNode::deviceDeath(uint32_t device, uint64_t nowMs)
{
    DeviceState& d = m_devices[device];
    Payload death;
    death.timestamp = nowMs;
    death.seq = nextSeq();
    publish(topic("DDEATH", &d.model.name), death);
    d.born = false;
}

void EdgeNode::toStore(const StoredChange& change)
{
    const uint64_t dropped = m_store->Dropped();
    m_store->Append(change);
    if (m_store->Dropped() != dropped && dropped == 0)
        warn("Store full: the oldest stored changes are dropped");
}

void EdgeNode::Change(uint32_t device, uint32_t metric, const Value& value, int32_t quality, uint64_t timestampMs,
                      uint64_t source, bool history)
{
    if (device >= m_devices.size() || metric >= m_devices[device].current.size())
        return;
    DeviceState& d = m_devices[device];
    StoredChange change;
    change.device = device;
    change.metric = metric;
    change.timestamp = timestampMs;
    Value typed = value;
    typed.type = d.model.metrics[metric].type;
    change.bits = BitsOfValue(typed);
    change.quality = quality;
    change.source = source;
    if (history) {
        // The host has a newer value from the birth: this one is history.
        if (m_phase == Phase::Online && !d.born)
            done(change);
        else
            toStore(change);
        return;
    }
    Current& c = d.current[metric];
    c.bits = change.bits;
    c.known = true;
    c.quality = quality;
    c.timestamp = timestampMs;
    if (m_phase == Phase::Online && d.born)
        m_live.push_back(change);
    else if (m_phase != Phase::Online)
        toStore(change);
    else
        done(change);  // online and the device dead: its next birth carries the value
}

void EdgeNode::Restore(const StoredChange& change)
{
    if (change.device < m_devices.size() && change.metric < m_devices[change.device].current.size())
        toStore(change);
}

void EdgeNode::Seed(uint32_t device, uint32_t metric, const Value& value, int32_t quality, uint64_t timestampMs)
{
    if (device >= m_devices.size() || metric >= m_devices[device].current.size())
        return;
    Value typed = value;
    typed.type = m_devices[device].model.metrics[metric].type;
    Current& c = m_devices[device].current[metric];
    c.bits = BitsOfValue(typed);
    c.known = true;
    c.quality = quality;
    c.timestamp = timestampMs;
}

void EdgeNode::Rebirth(uint64_t nowMs)
{
    if (m_phase != Phase::Online)
        return;
    unpublishedToStore();
    births(nowMs);
}

void EdgeNode::DeviceLink(uint32_t device, bool up, uint64_t nowMs)
{
    if (device >= m_devices.size() || m_devices[device].up == up)
        return;
    m_devices[device].up = up;
    if (m_phase != Phase::Online)
        return;
    if (up) {
        deviceBirth(device, nowMs);
    } else {
        // The device's changes before its link went are published first.
        Step(nowMs);
        deviceDeath(device, nowMs);
    }
}

bool EdgeNode::publishChanges(const std::vector<StoredChange>& changes, bool historical, uint64_t nowMs)
{
    std::size_t start = 0;
    while (start < changes.size()) {
        const uint32_t device = changes[start].device;
        std::size_t end = start;
        Payload p;
        p.timestamp = nowMs;
        while (end < changes.size() && changes[end].device == device && end - start < m_settings.metricsPerMessage) {
            const StoredChange& c = changes[end];
            if (c.device < m_devices.size() && c.metric < m_devices[c.device].current.size()) {
                Metric m = metricOf(c.device, c.metric, c, false);
                m.historical = historical;
                p.metrics.push_back(std::move(m));
            }
            ++end;
        }
        // A device without its DBIRTH in this session (dead, or not yet
        // answered) publishes nothing: its next birth carries its value.
        if (device < m_devices.size() && m_devices[device].born && !p.metrics.empty()) {
            const uint64_t seqBefore = m_seq;
            p.seq = nextSeq();
            const int id = publish(topic("DDATA", &m_devices[device].model.name), p);
            if (id <= 0) {
                m_seq = seqBefore;
                return false;
            }
            InFlight& flight = m_inFlight[id];
            flight.fromStore = historical;
            flight.count = end - start;
            if (historical)
                m_storeOrder.push_back(id);
            else
                flight.live.assign(changes.begin() + static_cast<std::ptrdiff_t>(start),
                                   changes.begin() + static_cast<std::ptrdiff_t>(end));
            if (std::find(m_early.begin(), m_early.end(), id) != m_early.end())
                Published(id);
        } else if (historical) {
            // Records of no metric of this model, or of a device not born:
            // confirmed in their turn, after the store messages before them.
            InFlight& run = m_inFlight[--m_localId];
            run.fromStore = true;
            run.count = end - start;
            run.confirmed = true;
            m_storeOrder.push_back(m_localId);
            confirmStoreInOrder();
            if (m_localId < -1000000)
                m_localId = 0;
        } else {
            // Live changes of a device not born: its next birth carries them.
            for (std::size_t i = start; i < end; ++i)
                done(changes[i]);
        }
        m_publishedChanges += end - start;
        start = end;
    }
    return true;
}

bool EdgeNode::HasWork(uint64_t nowMs) const
{
    if (m_phase != Phase::Online)
        return false;
    if (!m_live.empty())
        return true;
    if (m_store->Unsent() == 0)
        return false;
    const uint64_t credit = m_flushCredit + (nowMs - m_lastStepMs) * m_settings.flushPerSecond;
    return credit >= 1000;
}

std::optional<uint64_t> EdgeNode::NextWorkMs(uint64_t nowMs) const
{
    if (m_phase != Phase::Online || (m_live.empty() && m_store->Unsent() == 0))
        return std::nullopt;
    if (HasWork(nowMs))
        return nowMs;
    // The credit (thousandths of a change) reaches one change.
    const uint64_t credit = m_flushCredit + (nowMs > m_lastStepMs ? (nowMs - m_lastStepMs) * m_settings.flushPerSecond : 0);
    const uint64_t rate = m_settings.flushPerSecond == 0 ? 1 : m_settings.flushPerSecond;
    return nowMs + (1000 - credit + rate - 1) / rate;
}

void EdgeNode::Step(uint64_t nowMs)
{
    if (m_phase == Phase::Online) {
        if (!m_live.empty()) {
            m_scratch.swap(m_live);
            m_live.clear();
            if (!publishChanges(m_scratch, false, nowMs)) {
                // Not taken: they wait in the store.
                for (const StoredChange& c : m_scratch)
                    toStore(c);
            }
            m_scratch.clear();
        }
        if (nowMs > m_lastStepMs)
            m_flushCredit += (nowMs - m_lastStepMs) * m_settings.flushPerSecond;
        m_lastStepMs = nowMs;
        // At most one second's worth waits as credit.
        const uint64_t cap = static_cast<uint64_t>(m_settings.flushPerSecond) * 1000;
        if (m_flushCredit > cap)
            m_flushCredit = cap;
        const std::size_t allowed = static_cast<std::size_t>(m_flushCredit / 1000);
        if (allowed > 0 && m_store->Unsent() > 0) {
            const uint64_t sentBefore = m_store->Unsent();
            m_store->TakeUnsent(allowed, m_scratch);
            const uint64_t taken = sentBefore - m_store->Unsent();
            m_flushCredit -= taken * 1000;
            if (!publishChanges(m_scratch, true, nowMs))
                m_store->Rewind();
            m_scratch.clear();
        }
    }
}

void EdgeNode::MessageArrived(const std::string& t, const uint8_t* data, std::size_t length, uint64_t nowMs)
{
    const std::string prefix = std::string(kNamespace) + "/" + m_settings.group + "/";
    if (!m_settings.primaryHost.empty() &&
        (t == std::string(kNamespace) + "/STATE/" + m_settings.primaryHost || t == "STATE/" + m_settings.primaryHost)) {
        hostState(t, data, length, nowMs);
        return;
    }
    if (t.compare(0, prefix.size(), prefix) != 0)
        return;
    const std::string rest = t.substr(prefix.size());
    const std::string ncmd = "NCMD/" + m_settings.edgeNode;
    const std::string dcmd = "DCMD/" + m_settings.edgeNode + "/";
    const std::optional<Payload> payload = Decode(data, length);
    if (!payload) {
        warn("Command on " + t + " is no Sparkplug B payload: ignored");
        return;
    }
    if (rest == ncmd)
        nodeCommand(*payload, nowMs);
    else if (rest.compare(0, dcmd.size(), dcmd) == 0)
        deviceCommand(rest.substr(dcmd.size()), *payload, nowMs);
}

void EdgeNode::nodeCommand(const Payload& payload, uint64_t nowMs)
{
    for (const Metric& m : payload.metrics) {
        const bool set = m.value.type == DataType::Boolean && !m.value.isNull && m.value.boolean;
        if (m.name == kRebirth) {
            if (!set || m_phase != Phase::Online)
                continue;
            // No DATA after the request: what waited to be published goes
            // to the store and out again after the births, as history.
            Rebirth(nowMs);
        } else if (m.name == kNextServer) {
            if (set && m_transport != nullptr) {
                PublishDeath(nowMs);
                m_transport->MoveToNextServer();
            }
        } else if (m.name == kReboot) {
            if (set && !m_control)
                refuse(Refusal::NodeControl, "Node control " + m.name + " refused: the plant does not grant it", nowMs);
            else if (set)
                m_control(m.name);
        } else {
            refuse(Refusal::UnknownNodeMetric,
                   "Node command for unknown metric " + (m.name.empty() ? "(alias)" : m.name) + ": ignored", nowMs);
        }
    }
}

void EdgeNode::refuse(Refusal kind, const std::string& text, uint64_t nowMs)
{
    // One WARN per burst of refusals of one kind, with the count of the
    // burst before it; a burst ends after kRefusalBurstMs without one.
    RefusalBurst& b = m_refusals[static_cast<int>(kind)];
    if (b.open && nowMs >= b.lastMs && nowMs - b.lastMs < kRefusalBurstMs) {
        b.lastMs = nowMs;
        ++b.more;
        return;
    }
    const uint64_t before = b.open ? b.more : 0;
    b.open = true;
    b.lastMs = nowMs;
    b.more = 0;
    warn(before == 0 ? text : text + " (" + std::to_string(before) + " more refused in the burst before)");
}

void EdgeNode::deviceCommand(const std::string& device, const Payload& payload, uint64_t nowMs)
{
    const auto found = m_deviceByName.find(device);
    if (found == m_deviceByName.end()) {
        refuse(Refusal::UnknownDevice, "Command for unknown device " + device + ": ignored", nowMs);
        return;
    }
    DeviceState& d = m_devices[found->second];
    for (const Metric& m : payload.metrics) {
        std::optional<uint32_t> index;
        for (uint32_t i = 0; i < d.model.metrics.size(); ++i)
            if ((!m.name.empty() && d.model.metrics[i].name == m.name) ||
                (m.name.empty() && m.alias && d.aliases[i] == *m.alias))
                index = i;
        if (!index) {
            refuse(Refusal::UnknownMetric, "Command for unknown metric " + m.name + " of " + device + ": refused", nowMs);
            continue;
        }
        const MetricModel& model = d.model.metrics[*index];
        if (!model.writable) {
            refuse(Refusal::NotOutput, "Command for metric " + model.name + " of " + device + ", which is no output: refused",
                   nowMs);
            continue;
        }
        if (!d.up) {
            refuse(Refusal::LinkDown, "Command for " + device + ", whose link is down: refused", nowMs);
            continue;
        }
        if (const std::optional<std::string> why = CommandValueRefusal(model.type, m.value)) {
            refuse(Refusal::Value, "Command for metric " + model.name + " of " + device + " refused: " + *why, nowMs);
            continue;
        }
        if (!m_write || m_write(found->second, *index, m.value) != WriteResult::Accepted)
            refuse(Refusal::Gateway, "Command for metric " + model.name + " of " + device + " refused by the gateway",
                   nowMs);
    }
}

void EdgeNode::hostState(const std::string& t, const uint8_t* data, std::size_t length, uint64_t nowMs)
{
    const std::string text(reinterpret_cast<const char*>(data), std::min<std::size_t>(length, 1024));
    bool online = false;
    std::optional<uint64_t> timestamp;
    if (m_settings.legacyState) {
        if (t.rfind("STATE/", 0) != 0)
            return;
        if (text == "ONLINE")
            online = true;
        else if (text != "OFFLINE")
            return;
    } else {
        if (t.rfind("STATE/", 0) == 0)
            return;
        const std::string o = JsonMember(text, "online");
        uint64_t ts = 0;
        if ((o != "true" && o != "false") || !ParseUnsigned(JsonMember(text, "timestamp"), ts)) {
            warn("STATE of host " + m_settings.primaryHost + " is not what the host publishes: ignored");
            return;
        }
        online = o == "true";
        timestamp = ts;
    }
    // A STATE older than the last one taken in this connection (online or
    // offline) is stale: a retained message or one overtaken on the way.
    if (timestamp && m_hostTimestamp && *timestamp < *m_hostTimestamp)
        return;
    if (online) {
        m_hostTimestamp = timestamp.value_or(0);
        m_hostOnlineTimestamp = m_hostTimestamp;
        if (m_phase == Phase::WaitingForHost)
            births(nowMs);
        return;
    }
    if (timestamp)
        m_hostTimestamp = timestamp;
    // Offline: the host the births were for went; before any online STATE
    // there is nothing to end (the node keeps waiting).
    if (!m_hostOnlineTimestamp)
        return;
    m_hostOnlineTimestamp.reset();
    if (m_transport != nullptr) {
        unpublishedToStore();
        PublishDeath(nowMs);
        Transport* t2 = m_transport;
        m_phase = Phase::Offline;
        t2->MoveToNextServer();
    }
}

void EdgeNode::warn(const std::string& text)
{
    if (m_warn)
        m_warn(text);
}

void EdgeNode::done(const StoredChange& change)
{
    if (change.source != 0 && m_done)
        m_done(change);
}

uint64_t BdSeqFile::Load()
{
    std::ifstream in(m_path);
    uint64_t v = 0;
    std::optional<uint64_t> saved;
    if (in >> v)
        saved = v;
    // One side of a pair of gateways: the partner's next bdSeq, where it is
    // later than this side's own (the partner acted since), is this node's
    // next.
    return Gateway::System::BdSeqToTake(saved);
}

void BdSeqFile::Save(uint64_t next)
{
    // What the pair's reports carry to the partner.
    Gateway::System::NoteNextBdSeq(next);
    const std::string temporary = m_path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << next << "\n";
        out.flush();
        if (!out)
            return;
    }
    std::rename(temporary.c_str(), m_path.c_str());
}

bool BdSeqFile::PartnerHolds(uint64_t next)
{
    return Gateway::System::PartnerKnowsBdSeq(next);
}

bool BdSeqFile::Settled()
{
    return Gateway::System::BdSeqSettled();
}

uint64_t ModelFingerprint(const std::vector<DeviceModel>& devices)
{
    // FNV-1a over every device and metric name and type.
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const std::string& s) {
        for (const unsigned char c : s) {
            h ^= c;
            h *= 1099511628211ull;
        }
        h ^= 0xff;
        h *= 1099511628211ull;
    };
    for (const DeviceModel& d : devices) {
        mix(d.name);
        for (const MetricModel& m : d.metrics) {
            mix(m.name);
            mix(std::to_string(static_cast<uint32_t>(m.type)));
        }
    }
    return h;
}

} // namespace Gateway::Sparkplug
