#include "sparkplug/SparkplugProtocol.h"

#include <cctype>
#include <cmath>
#include <poll.h>
#include <map>
#include <cstdio>
#include <set>

#include <sys/stat.h>

#include <log4cxx/logger.h>

#include "database/engine/CDatabaseEngine.h"
#include "protocol/CChannel.h"
#include "protocol/CommandRules.h"
#include "protocol/IGatewayCore.h"
#include "port/Manager.h"
#include "port/Port.h"
#include "port/network/SocketManager.h"
#include "protocol/StepSchedule.h"
#include "setup/model/CSetupObjectBase.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/reader/CQv3Setup.h"
#include "setup/model/CSetupSlaveObjects.h"
#include "system/ActingGate.h"
#include "system/SystemPaths.h"
#include "system/grants/MachineGrants.h"
#include "system/time/Clock.h"

namespace Gateway::Sparkplug {

namespace {

uint64_t MsOf(const boost::posix_time::ptime& t)
{
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    return static_cast<uint64_t>((t - epoch).total_milliseconds());
}

// The wall clock in UTC ms: the time stamps of what the node publishes.
uint64_t NowMs()
{
    return MsOf(CProtocol::getUtcTime());
}

// The monotonic clock in ms: every wait, retry and keep-alive of the
// session and the protocol's own intervals, which no step of the wall
// clock may stretch or cut.
uint64_t PaceMs()
{
    return static_cast<uint64_t>(Gateway::System::MonotonicUs() / 1000);
}

// The core's restart code of a reboot.
constexpr uint32_t kRestartReboot = 100;

int32_t QualityOf(bool invalid, bool notTopical)
{
    return QualityOfValue(invalid, notTopical);
}

// A double point's intermediate (0) and faulty (3) states are no valid
// state of the Boolean: bad, as an invalid value is.
int32_t DigitalQuality(const Database::SDigitalInput& r)
{
    return QualityOf(r.invalid || r.value == 0 || r.value == 3, r.notTopical);
}

// An input the image holds no value of: its state at the start (invalid
// and not topical, no time) unchanged, as the plant initialises an input
// until its first read. A read without a time tag (a Modbus register, a
// meter's reading) is a value all the same, and so is the journal's value
// of the run before, restored not topical.
template <class Record>
bool NeverRead(const Record& r)
{
    return r.invalid && r.notTopical && r.time.is_not_a_date_time();
}

// A value's time stamp: its time tag, or for a value read without one
// now, when the node takes it from the image.
template <class Record>
uint64_t TimeOf(const Record& r)
{
    return r.time.is_not_a_date_time() ? NowMs() : MsOf(r.time);
}

std::string ChildText(const XMLNode& node, const char* name, int index = 0)
{
    const XMLNode child = node.getChildNode(name, index);
    if (child.isEmpty() || child.getText() == nullptr)
        return {};
    return child.getText();
}

// A name in lower case: Sparkplug asks that no two device ids of a node,
// nor two metric names of a device, match in lower case.
std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A Sparkplug device id must not hold the topic characters + / #.
std::string DeviceId(std::string name)
{
    for (char& c : name)
        if (c == '+' || c == '/' || c == '#')
            c = '_';
    return name;
}

} // namespace

SparkplugProtocol::SparkplugProtocol(CChannel* channel, CSetupProtocol* setup, const SetupNode& deviceNode)
    : Channel2Protocol(channel, setup, deviceNode)
{
}

SparkplugProtocol::~SparkplugProtocol()
{
    if (m_sockets != nullptr && !m_socketsLife.expired())
        m_sockets->Unwatch(this);
    // The orderly end: NDEATH before the DISCONNECT. The standby of a pair
    // (a stopped active that handed its work over first) ends a session
    // its step has not ended yet as a standby does, with its will: the new
    // active's session may already have taken this one's place, and an
    // NDEATH of its own would be a second death at the host.
    if (m_session) {
        if (Gateway::System::MayAct())
            m_session->Stop(NowMs());
        else
            m_session->Hold(NowMs());
        // What left with the last messages is confirmed before the node goes.
        confirmLeft();
    }
}

void SparkplugProtocol::watchSocket()
{
    if (m_sockets == nullptr || m_socketsLife.expired())
        return;
    const int fd = m_session->Socket();
    if (fd < 0) {
        m_sockets->Unwatch(this);
        return;
    }
    const short events = static_cast<short>(POLLIN | (m_session->WantsWrite() ? POLLOUT : 0));
    try {
        m_sockets->WatchOnce(this, fd, events, [ready = m_socketReady] {
            ready->store(true);
            StepSchedule::DueNow();
        });
    } catch (const std::exception& e) {
        // A socket service that watches nothing: the step comes every
        // kStepMs instead.
        LOG4CXX_INFO(GetLogger(), "Sparkplug socket not watched (" << e.what() << "): stepped every " << kStepMs
                                                                   << " ms");
        m_sockets = nullptr;
    }
}

bool SparkplugProtocol::NodeControl(IGatewayCore* core, const std::string& control)
{
    if (control != "Node Control/Reboot" || core == nullptr)
        return false;
    if (!Gateway::System::RequireGrant(Gateway::System::MachineAction::Reboot, control))
        return false;
    // The core's reboot: the node's NDEATH goes out in the orderly stop.
    core->ScheduleRestart(kRestartReboot);
    return true;
}

void SparkplugProtocol::Configure(const SetupNode& protocolNode)
{
    CProtocol::Configure(protocolNode);
    const XMLNode& n = protocolNode;
    for (int i = 0; i < n.nChildNode("Broker"); ++i)
        m_sessionSettings.brokers.push_back(ChildText(n, "Broker", i));
    m_nodeSettings.group = ChildText(n, "GroupId");
    m_nodeSettings.edgeNode = ChildText(n, "EdgeNodeId");
    m_nodeSettings.primaryHost = ChildText(n, "PrimaryHostId");
    m_nodeSettings.legacyState = ChildText(n, "LegacyState") == "true";
    for (int i = 0; i < n.nChildNode("Metric"); ++i) {
        const std::string text = ChildText(n, "Metric", i);
        const std::size_t space = text.find(' ');
        try {
            if (space == std::string::npos || space == 0 || space + 1 == text.size())
                throw std::invalid_argument(text);
            m_metricNames[static_cast<uint32_t>(std::stoul(text.substr(0, space)))] = text.substr(space + 1);
        } catch (const std::exception&) {
            LOG4CXX_ERROR(GetLogger(), "Sparkplug Metric is not \"<object record> <name>\": " << text);
        }
    }
    m_sessionSettings.clientId = ChildText(n, "ClientId");
    if (m_sessionSettings.clientId.empty())
        m_sessionSettings.clientId = m_nodeSettings.group + "." + m_nodeSettings.edgeNode;
    auto number = [&](const char* name, uint64_t fallback) -> uint64_t {
        const std::string text = ChildText(n, name);
        try {
            return text.empty() ? fallback : std::stoull(text);
        } catch (const std::exception&) {
            LOG4CXX_ERROR(GetLogger(), "Sparkplug setting " << name << " is not a number: " << text);
            return fallback;
        }
    };
    m_sessionSettings.keepAliveSeconds = static_cast<int>(number("KeepAlive", 30));
    m_sessionSettings.mqttVersion = number("MqttVersion", 4) == 5 ? 5 : 4;
    // Births and data are QoS 0 whatever a setup says (Sparkplug asks it).
    if (number("Qos", 0) != 0)
        LOG4CXX_INFO(GetLogger(), "Sparkplug Qos " << ChildText(n, "Qos") << " not taken: births and data are QoS 0");
    m_sessionSettings.caFile = ChildText(n, "CaFile");
    m_sessionSettings.certificateFile = ChildText(n, "CertificateFile");
    m_sessionSettings.keyFile = ChildText(n, "KeyFile");
    m_storeSize = number("StoreSize", 100000);
    m_nodeSettings.flushPerSecond = static_cast<uint32_t>(number("FlushRate", 1000));
    if (m_sessionSettings.brokers.empty() || m_nodeSettings.group.empty() || m_nodeSettings.edgeNode.empty()) {
        LOG4CXX_ERROR(GetLogger(), "Sparkplug edge node without Broker, GroupId or EdgeNodeId: not started");
        m_failed = true;
    }
}

void SparkplugProtocol::buildModel(std::vector<DeviceModel>& devices)
{
    CDatabaseEngine& database = getDatabase();
    const uint32_t counts[KindCount] = {database.getDigitalInputCount(), database.getAnalogInputCount(),
                                        database.getCounterInputCount(), database.getDigitalOutputCount(),
                                        database.getAnalogOutputCount()};
    static const char* const kKindText[KindCount] = {"DI", "AI", "CN", "DO", "AO"};
    static const uint32_t kCommentCodes[KindCount] = {0, 1, 2, 100, 101};
    static const DataType kTypes[KindCount] = {DataType::Boolean, DataType::Float, DataType::Int64,
                                               DataType::Boolean, DataType::Float};
    for (int k = 0; k < KindCount; ++k)
        m_places[k].assign(counts[k], Place{});

    // The field devices: each master protocol of the gateway, in order.
    std::map<std::string, uint32_t> used;
    auto addDevice = [&](const std::string& name, CProtocol* master) {
        std::string id = DeviceId(name);
        if (used.count(Lower(id)) != 0)
            id += "_" + std::to_string(devices.size() + 1);
        used[Lower(id)] = static_cast<uint32_t>(devices.size());
        devices.push_back(DeviceModel{id, {}});
        m_sources.push_back(DeviceSource{master, true});
        return static_cast<int32_t>(devices.size() - 1);
    };
    // The explicit names, by kind and database index.
    std::map<std::pair<int, uint32_t>, std::string> explicitNames;
    if (!m_metricNames.empty()) {
        IGatewayCore* core = getGateway();
        const CQv3Setup* setup = core != nullptr ? core->GetSetup() : nullptr;
        for (const auto& [record, name] : m_metricNames) {
            const CSetupObjectBase* object = setup != nullptr ? setup->getRecordObject(record) : nullptr;
            if (object == nullptr || object->getType() > CSetupObjectBase::ANALOG_OUTPUT) {
                LOG4CXX_ERROR(GetLogger(), "Sparkplug metric " << name << ": object record " << record << " not found");
                continue;
            }
            // The setup's object types run DI, AI, counter, DO, AO as the kinds do.
            explicitNames[{static_cast<int>(object->getType()), object->getIndex()}] = name;
        }
    }
    std::vector<std::set<std::string>> names;
    auto addMetric = [&](int32_t device, Kind kind, uint32_t index) {
        if (index >= counts[kind] || m_places[kind][index].device >= 0)
            return;
        std::string name;
        // The object's description: its comment (the name when no metric
        // key gives one) and its unit (the metric's engineering unit).
        // The registry answers a copy of the stored texts.
        ObjectComment found;
        const ObjectComment* described = nullptr;
        if (const CSetupProtocol* setup = getSetup()) {
            for (const uint32_t code : {kCommentCodes[kind], kind == KindDO ? 102u : kCommentCodes[kind]}) {
                try {
                    found = setup->getObjectComments().find(index, code);
                    described = &found;
                    break;
                } catch (const std::exception&) {
                }
            }
        }
        const auto named = explicitNames.find({kind, index});
        if (named != explicitNames.end())
            name = named->second;
        else if (described != nullptr)
            name = described->getComment();
        const std::string unit = described != nullptr ? described->getUnit() : std::string();
        const std::string fallback = std::string(kKindText[kind]) + " " + std::to_string(index);
        if (name.empty())
            name = fallback;
        if (names.size() <= static_cast<std::size_t>(device))
            names.resize(static_cast<std::size_t>(device) + 1);
        if (!names[device].insert(Lower(name)).second) {
            name += " (" + fallback + ")";
            names[device].insert(Lower(name));
        }
        DeviceModel& d = devices[static_cast<std::size_t>(device)];
        m_places[kind][index] = Place{device, static_cast<uint32_t>(d.metrics.size())};
        d.metrics.push_back(MetricModel{name, kTypes[kind], unit, kind == KindDO || kind == KindAO});
        m_objectOf.emplace_back(kind, index);
    };

    IGatewayCore* core = getGateway();
    if (core != nullptr) {
        for (CProtocol* p : core->Protocols()) {
            if (p == nullptr || p == this || !p->isMaster())
                continue;
            std::string name = ChildText(p->getProtocolNode(), "SparkplugDevice");
            if (name.empty())
                name = p->getComment().empty() ? p->getId() : p->getComment();
            const int32_t device = addDevice(name, p);
            m_firstMetric.push_back(static_cast<uint32_t>(m_objectOf.size()));
            for (uint32_t n = 0; n < p->getMasterDigitalInputCount(); ++n)
                addMetric(device, KindDI, p->getMasterDigitalInputId(n));
            for (uint32_t n = 0; n < p->getMasterAnalogInputCount(); ++n)
                addMetric(device, KindAI, p->getMasterAnalogInputId(n));
            for (uint32_t n = 0; n < p->getMasterCounterInputCount(); ++n)
                addMetric(device, KindCN, p->getMasterCounterInputId(n));
            if (p->hasStatusDi()) {
                addMetric(device, KindDI, p->getStatusDiIndex());
                m_sources.back().statusDi = p->getStatusDiIndex();
            }
            for (uint32_t i = 0; i < counts[KindDO]; ++i)
                if (p->OwnsDigitalOutput(i))
                    addMetric(device, KindDO, i);
            for (uint32_t i = 0; i < counts[KindAO]; ++i)
                if (p->OwnsAnalogOutput(i))
                    addMetric(device, KindAO, i);
        }
    }
    // The gateway's own objects (virtual objects, formula results, objects
    // of no field device) make the device "Gateway".
    int32_t own = -1;
    for (int k = 0; k < KindCount; ++k)
        for (uint32_t i = 0; i < counts[k]; ++i)
            if (m_places[k][i].device < 0) {
                if (own < 0) {
                    own = addDevice("Gateway", nullptr);
                    m_firstMetric.push_back(static_cast<uint32_t>(m_objectOf.size()));
                }
                addMetric(own, static_cast<Kind>(k), i);
            }
}

float SparkplugProtocol::scaled(uint32_t index, float value, bool normalized)
{
    if (!normalized)
        return value;
    try {
        const auto& link = GetSlaveObjectsSetup().findAnalogInput(index);
        if (link.scaleMax != link.scaleMin)
            return (link.scaleMax - link.scaleMin) * value + link.scaleMin;
    } catch (const std::exception&) {
    }
    return value;
}

void SparkplugProtocol::start()
{
    m_started = true;
    if (m_failed)
        return;
    try {
        std::vector<DeviceModel> devices;
        buildModel(devices);
        const std::string base = Gateway::System::DataDirectory() + "/sparkplug-" + m_nodeSettings.edgeNode;
        const uint64_t fingerprint = ModelFingerprint(devices);
        m_bdSeq = std::make_unique<BdSeqFile>(base + ".bdseq");
        m_node = std::make_unique<EdgeNode>(m_nodeSettings, std::move(devices),
                                            std::make_unique<ForwardStore>(m_storeSize), *m_bdSeq);
        m_node->SetWarn([this](const std::string& text) { LOG4CXX_WARN(GetLogger(), text); });
        m_node->SetDone([this](const StoredChange& change) { done(change); });
        restoreStoreFile(base + ".store", fingerprint);
        m_node->SetNodeControl([this](const std::string& control) { return NodeControl(getGateway(), control); });
        m_node->SetWriteHandler([this](uint32_t d, uint32_t m, const Value& v) { return write(d, m, v); });
        // Every birth takes the present values of the device's inputs from
        // the gateway's image just before it is built, with their quality
        // (a read without a time tag included): an object never read (its
        // start state, invalid and not topical with no time) and an output
        // never commanded are born null.
        m_node->SetBeforeBirth([this](uint32_t device) { seedDevice(device); });
        const uint64_t now = NowMs();
        m_awaiting[KindDO].assign(m_places[KindDO].size(), false);
        m_awaiting[KindAO].assign(m_places[KindAO].size(), false);
        // A field device is born once it has answered, all of it (its link
        // state, where it has one, saying the link is there): until then it
        // is down.
        for (int k : {KindDI, KindAI, KindCN})
            for (uint32_t i = 0; i < m_places[k].size(); ++i) {
                const Place& p = m_places[k][i];
                if (p.device >= 0 && static_cast<std::size_t>(p.device) < m_sources.size() &&
                    !(k == KindDI && m_sources[static_cast<std::size_t>(p.device)].statusDi == int64_t{i}))
                    m_sources[static_cast<std::size_t>(p.device)].hasInputs = true;
            }
        for (uint32_t d = 0; d < m_sources.size(); ++d) {
            DeviceSource& source = m_sources[d];
            if (source.master == nullptr)
                continue;
            source.answered = source.hasInputs && answeredInImage(d);
            // Born at the first births only with its whole answer in.
            if (source.master->isRemovedFromPolling() || (source.hasInputs && !answeredInImage(d, true)) ||
                !linkStateUp(d)) {
                source.up = false;
                m_node->DeviceLink(d, false, now);
            }
        }
        // The session's socket wakes the step through the socket manager's
        // poll set; without one (no core) the step comes every kStepMs.
        if (IGatewayCore* core = getGateway()) {
            try {
                m_sockets = &core->GetPortManager().GetSocketManager();
                m_socketsLife = m_sockets->LifeToken();
            } catch (const std::exception&) {
                m_sockets = nullptr;
            }
        }
        m_session = std::make_unique<MqttSession>(m_sessionSettings, *m_node, [this](bool warn, const std::string& t) {
            if (warn)
                LOG4CXX_WARN(GetLogger(), t);
            else
                LOG4CXX_INFO(GetLogger(), t);
        });
        LOG4CXX_INFO(GetLogger(), "Sparkplug edge node " << m_nodeSettings.group << "/" << m_nodeSettings.edgeNode
                                                         << " with " << m_node->DeviceCount() << " devices");
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(GetLogger(), "Sparkplug edge node not started: " << e.what());
        m_failed = true;
        m_session.reset();
        m_node.reset();
    }
}

WriteResult SparkplugProtocol::write(uint32_t device, uint32_t metric, const Value& value)
{
    // The node has checked the value against the output's type (a Boolean
    // for a digital output, a Float or Double for a set-point).
    if (device >= m_firstMetric.size())
        return WriteResult::Refused;
    const uint32_t flat = m_firstMetric[device] + metric;
    if (flat >= m_objectOf.size())
        return WriteResult::Refused;
    const auto [kind, index] = m_objectOf[flat];
    try {
        if (kind == KindDO && value.type == DataType::Boolean) {
            AddDigitalOutputCommand(index, value.boolean ? 2 : 1, false, true, false, 0);
            m_awaiting[KindDO][index] = true;
            return WriteResult::Accepted;
        }
        if (kind == KindAO && (value.type == DataType::Float || value.type == DataType::Double) &&
            std::isfinite(value.real)) {
            // The set-point means what a centre's set-point of the output
            // means (its type and raw range), as on every other road.
            namespace C = Gateway::Commands;
            C::SetpointShape shape;
            if (!C::FindShape(*this, index, shape))
                shape.type = C::SetpointType::Float;  // no centre commands it: the value itself
            C::DatabaseSetpoint setpoint;
            const C::Refusal refusal = C::Setpoint(shape, value.real, setpoint);
            if (refusal != C::Refusal::None) {
                LOG4CXX_DEBUG(GetLogger(), "DCMD set-point " << value.real << " refused: " << C::RefusalText(refusal));
                return WriteResult::Refused;
            }
            AddAnalogOutputCommand(index, setpoint.value, false, setpoint.normalised, false);
            m_awaiting[KindAO][index] = true;
            return WriteResult::Accepted;
        }
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(GetLogger(), e.what());
    }
    return WriteResult::Refused;
}

void SparkplugProtocol::takeEvents(uint64_t nowMs)
{
    auto timeOf = [nowMs](const auto& r) { return r.time.is_not_a_date_time() ? nowMs : MsOf(r.time); };
    // Each event is handed over to the node: on a journal road it stays in
    // the journal until the node says its change has left (SourceOf names
    // the event), so a restart before that hands it to the node again.
    auto change = [this](Kind kind, int32_t index, const Value& v, int32_t quality, uint64_t ts, bool notTopical) {
        const uint32_t journalKind = kind == KindDI ? 0u : kind == KindAI ? 1u : 2u;
        const uint64_t sequence = HandOverInputEvent(journalKind, static_cast<uint32_t>(index));
        const uint64_t source = sequence == 0 ? 0 : SourceOf(journalKind, sequence);
        if (index < 0 || static_cast<std::size_t>(index) >= m_places[kind].size()) {
            ConfirmInputSequence(journalKind, sequence);
            return;
        }
        const Place& p = m_places[kind][static_cast<std::size_t>(index)];
        if (p.device < 0) {
            ConfirmInputSequence(journalKind, sequence);
            return;
        }
        // A value that is not "not topical" is the device's answer; its
        // link state is the gateway's own word about it, no answer.
        bool history = false;
        if (static_cast<std::size_t>(p.device) < m_sources.size()) {
            DeviceSource& s = m_sources[static_cast<std::size_t>(p.device)];
            if (!notTopical && !(kind == KindDI && s.statusDi == int64_t{index}))
                s.answered = true;
            // An event the device's last birth had in the image already.
            history = sequence != 0 && sequence < s.bornAt;
        }
        m_node->Change(static_cast<uint32_t>(p.device), p.metric, v, quality, ts, source, history);
    };
    for (int n = 0; n < kEventsPerStep; ++n) {
        Database::SDigitalInput r;
        const int32_t index = GetDigitalInputEvent(r);
        if (index < 0)
            break;
        change(KindDI, index, Value::Boolean(r.value == 2), DigitalQuality(r), timeOf(r), r.notTopical);
    }
    for (int n = 0; n < kEventsPerStep; ++n) {
        Database::SAnalogInput r;
        const int32_t index = GetAnalogInputEvent(r);
        if (index < 0)
            break;
        change(KindAI, index, Value::Float(scaled(static_cast<uint32_t>(index), r.value, r.normalized)),
               QualityOf(r.invalid, r.notTopical), timeOf(r), r.notTopical);
    }
    for (int n = 0; n < kEventsPerStep; ++n) {
        Database::SCounterInput r;
        const int32_t index = GetCounterInputEvent(r);
        if (index < 0)
            break;
        change(KindCN, index, Value::Int64(r.value), QualityOf(r.invalid, r.notTopical), timeOf(r), r.notTopical);
    }
}

void SparkplugProtocol::takeResponses(uint64_t nowMs)
{
    // A command's result is the output's value in the next DDATA, once, when
    // the device has carried it out (its termination): the confirmation that
    // the write went out is no result, and a command the device refuses,
    // answers late or never, or loses its link for leaves the value as it
    // was, with a WARN. A set-point's value is said in the output's own type,
    // as the host sent it.
    auto executed = [](int32_t type) { return type == Database::ResponseExecDoneOk; };
    auto refused = [](int32_t type) {
        return type == Database::ResponseExecNack || type == Database::ResponseExecDoneNack;
    };
    auto result = [this](Kind kind, int32_t index) {
        std::vector<bool>& awaiting = m_awaiting[kind];
        const bool first = static_cast<std::size_t>(index) < awaiting.size() && awaiting[static_cast<std::size_t>(index)];
        if (first)
            awaiting[static_cast<std::size_t>(index)] = false;
        return first;
    };
    auto warnRefused = [this](const Place& p) {
        LOG4CXX_WARN(GetLogger(), "Command for " << m_node->Device(static_cast<uint32_t>(p.device)).name << "/"
                                                 << m_node->Device(static_cast<uint32_t>(p.device)).metrics[p.metric].name
                                                 << " refused");
    };
    Database::SDigitalOutputResponse digital;
    for (int32_t index; (index = GetDigitalOutputResponse(digital)) >= 0;) {
        if (static_cast<std::size_t>(index) >= m_places[KindDO].size())
            continue;
        const Place& p = m_places[KindDO][static_cast<std::size_t>(index)];
        if (p.device < 0 || !(executed(digital.responseType) || refused(digital.responseType)) || !result(KindDO, index))
            continue;
        if (executed(digital.responseType))
            m_node->Change(static_cast<uint32_t>(p.device), p.metric, Value::Boolean(digital.value == 2), kQualityGood,
                           nowMs);
        else
            warnRefused(p);
    }
    Database::SAnalogOutputResponse analog;
    for (int32_t index; (index = GetAnalogOutputResponse(analog)) >= 0;) {
        if (static_cast<std::size_t>(index) >= m_places[KindAO].size())
            continue;
        const Place& p = m_places[KindAO][static_cast<std::size_t>(index)];
        if (p.device < 0 || !(executed(analog.responseType) || refused(analog.responseType)) || !result(KindAO, index))
            continue;
        if (executed(analog.responseType)) {
            namespace C = Gateway::Commands;
            C::SetpointShape shape;
            if (!C::FindShape(*this, static_cast<uint32_t>(index), shape))
                shape.type = C::SetpointType::Float;
            const double value = C::SetpointValue(shape, C::DatabaseSetpoint{analog.value, analog.normalized});
            m_node->Change(static_cast<uint32_t>(p.device), p.metric, Value::Float(static_cast<float>(value)),
                           kQualityGood, nowMs);
        } else {
            warnRefused(p);
        }
    }
}

void SparkplugProtocol::watchLinks(uint64_t nowMs, uint64_t paceMs)
{
    // A device out of polling is dead (DDEATH), not a device of old values.
    // Polling resumes on its own after the remove time; the device is born
    // again (DBIRTH) only once it has answered: a value of its own that is
    // not "not topical" came since it died (a device of no inputs: once it
    // is polled again).
    //
    // Its birth carries what it answered: it waits for the device's whole
    // answer (wholeAnswer), not only its first read, so no input is born
    // not topical (or null) that a DDATA makes good a moment later.
    const bool scan = paceMs - m_lastImageScanMs >= kImageScanMs;
    for (uint32_t d = 0; d < m_sources.size(); ++d) {
        DeviceSource& s = m_sources[d];
        if (s.master == nullptr)
            continue;
        const bool removed = s.master->isRemovedFromPolling();
        if (removed)
            s.answering = false;
        if (s.up && removed) {
            s.up = false;
            s.answered = false;
            m_node->DeviceLink(d, false, nowMs);
        } else if (!s.up && !removed) {
            m_awaitingBirth = true;
            // A read that made no event (the gateway's first seconds, a value
            // that stayed within its deadband) is an answer too: the image
            // is looked at, at most every kImageScanMs.
            if (s.hasInputs && !s.answered && scan)
                s.answered = answeredInImage(d);
            if ((s.answered || !s.hasInputs) && linkStateUp(d) && wholeAnswer(d, paceMs, scan)) {
                s.up = true;
                s.answering = false;
                m_node->DeviceLink(d, true, nowMs);
            }
        }
    }
    if (scan)
        m_lastImageScanMs = paceMs;
}

void SparkplugProtocol::watchLosses(uint64_t nowMs, uint64_t paceMs)
{
    if (getEventBufferId() == NoEventBuffer)
        return;
    const uint64_t lost = getDatabase().getEventBufferLost(getEventBufferId());
    if (lost > m_lostSeen)
        m_lostUnborn += lost - m_lostSeen;
    m_lostSeen = lost;
    // Offline, the next births carry the image anyway.
    if (!m_node->Online()) {
        m_lostUnborn = 0;
        return;
    }
    // A flood loses events on and on: one rebirth (and one WARN) per
    // kLossRebirthMs at most, for what was lost since the last.
    if (m_lostUnborn == 0 || (m_lastLossRebirthMs != 0 && paceMs - m_lastLossRebirthMs < kLossRebirthMs))
        return;
    LOG4CXX_WARN(GetLogger(), "Sparkplug road lost " << m_lostUnborn
                                  << " event(s) it had not taken (the event journal was full): births again with "
                                     "the present values");
    m_lostUnborn = 0;
    m_lastLossRebirthMs = paceMs;
    m_node->Rebirth(nowMs);
}

bool SparkplugProtocol::imageOf(Kind kind, uint32_t index, Value& value, int32_t& quality, uint64_t& timestampMs,
                                bool& notTopical)
{
    CDatabaseEngine& database = getDatabase();
    if (kind == KindDI && index < database.getDigitalInputCount()) {
        Database::SDigitalInput r;
        database.getDigitalInputValue(index, r);
        if (NeverRead(r))
            return false;
        value = Value::Boolean(r.value == 2);
        quality = DigitalQuality(r);
        timestampMs = TimeOf(r);
        notTopical = r.notTopical;
        return true;
    }
    if (kind == KindAI && index < database.getAnalogInputCount()) {
        Database::SAnalogInput r;
        database.getAnalogInputValue(index, r);
        if (NeverRead(r))
            return false;
        value = Value::Float(scaled(index, r.value, r.normalized));
        quality = QualityOf(r.invalid, r.notTopical);
        timestampMs = TimeOf(r);
        notTopical = r.notTopical;
        return true;
    }
    if (kind == KindCN && index < database.getCounterInputCount()) {
        Database::SCounterInput r;
        database.getCounterInputValue(index, r);
        if (NeverRead(r))
            return false;
        value = Value::Int64(r.value);
        quality = QualityOf(r.invalid, r.notTopical);
        timestampMs = TimeOf(r);
        notTopical = r.notTopical;
        return true;
    }
    return false;
}

void SparkplugProtocol::seedDevice(uint32_t device)
{
    if (device >= m_firstMetric.size() || device >= m_sources.size())
        return;
    // Taken before the image: every event below it is in the values read.
    m_sources[device].bornAt = getDatabase().journalNextSequence();
    const uint32_t first = m_firstMetric[device];
    const std::size_t end = device + 1 < m_firstMetric.size() ? m_firstMetric[device + 1] : m_objectOf.size();
    for (std::size_t flat = first; flat < end; ++flat) {
        const auto [kind, index] = m_objectOf[flat];
        Value value;
        int32_t quality = kQualityBad;
        uint64_t timestamp = 0;
        bool notTopical = false;
        if (imageOf(kind, index, value, quality, timestamp, notTopical)) {
            m_node->Seed(device, static_cast<uint32_t>(flat - first), value, quality, timestamp);
            // The host is told a restored, not topical value: the field's
            // first read of it is a change for the host.
            if (notTopical)
                getDatabase().noteImageReported(static_cast<uint32_t>(kind), index);
        }
    }
}

bool SparkplugProtocol::wholeAnswer(uint32_t device, uint64_t paceMs, bool scan)
{
    DeviceSource& s = m_sources[device];
    if (!s.hasInputs)
        return true;
    if (!s.answering) {
        s.answering = true;
        s.answeringSinceMs = paceMs;
        s.answeringCycles = s.master != nullptr ? s.master->getPollCycles() : 0;
    }
    // The cycle under way when it began may have passed some reads before
    // its answer: two cycle ends make one whole cycle since.
    const bool cycled = s.master != nullptr && s.master->getPollCycles() >= s.answeringCycles + 2;
    return cycled || paceMs - s.answeringSinceMs >= kWholeAnswerMs || (scan && answeredInImage(device, true));
}

bool SparkplugProtocol::answeredInImage(uint32_t device, bool every)
{
    if (device >= m_firstMetric.size() || device >= m_sources.size())
        return false;
    const uint32_t first = m_firstMetric[device];
    const std::size_t end = device + 1 < m_firstMetric.size() ? m_firstMetric[device + 1] : m_objectOf.size();
    for (std::size_t flat = first; flat < end; ++flat) {
        const auto [kind, index] = m_objectOf[flat];
        if (kind == KindDI && m_sources[device].statusDi == int64_t{index})
            continue;
        // A read is an answer whether or not its value carries a time (a
        // Modbus read carries none): only "not topical" says it is old.
        CDatabaseEngine& database = getDatabase();
        bool fresh = false;
        if (kind == KindDI && index < database.getDigitalInputCount()) {
            Database::SDigitalInput r;
            database.getDigitalInputValue(index, r);
            fresh = !r.notTopical;
        } else if (kind == KindAI && index < database.getAnalogInputCount()) {
            Database::SAnalogInput r;
            database.getAnalogInputValue(index, r);
            fresh = !r.notTopical;
        } else if (kind == KindCN && index < database.getCounterInputCount()) {
            Database::SCounterInput r;
            database.getCounterInputValue(index, r);
            fresh = !r.notTopical;
        } else {
            continue;  // an output: no answer of the device's inputs
        }
        if (fresh != every)
            return fresh;
    }
    return every;
}

bool SparkplugProtocol::linkStateUp(uint32_t device)
{
    if (device >= m_sources.size() || m_sources[device].statusDi < 0)
        return true;
    const uint32_t index = static_cast<uint32_t>(m_sources[device].statusDi);
    CDatabaseEngine& database = getDatabase();
    if (index >= database.getDigitalInputCount())
        return true;
    // 1: connected, written since the start (not the restored state).
    Database::SDigitalInput r;
    database.getDigitalInputValue(index, r);
    return r.value == 1 && !r.notTopical && !r.time.is_not_a_date_time();
}

CProtocol::ProcessReturnValue SparkplugProtocol::Process()
{
    if (!m_started)
        start();
    if (!m_node)
        return PROCESS_NOTHING_COMPLETED;
    const uint64_t now = NowMs();
    const uint64_t pace = PaceMs();
    // The standby of a pair of gateways holds no MQTT session: the active
    // side's node is the one node; this one is born when its side becomes
    // the active one, with the bdSeq that follows the old active's (the
    // pair carries it, BdSeqFile adopts it).
    if (!Gateway::System::MayAct()) {
        if (m_session->IsConnected() || m_session->Socket() >= 0) {
            LOG4CXX_INFO(GetLogger(), "Sparkplug session ended: this gateway is the standby of its pair");
            m_session->Hold(now);
            watchSocket();
        } else if (m_session->Waiting()) {
            m_session->Hold(now);
        }
        confirmLeft();
        countTraffic(now);
        return PROCESS_NOTHING_COMPLETED;
    }
    try {
        takeEvents(now);
        takeResponses(now);
        watchLosses(now, pace);
        m_awaitingBirth = false;
        watchLinks(now, pace);
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(GetLogger(), e.what());
    }
    // Cleared before the session reads: readiness reported from now on
    // asks for the next step.
    m_socketReady->store(false);
    m_session->Step(pace, now);
    m_node->Step(now);
    m_session->Step(pace, now);
    confirmLeft();
    watchSocket();
    m_storeDropped.store(m_node->Store().Dropped());
    if (m_storeFile)
        m_storeFile->Sync();
    countTraffic(now);
    return PROCESS_EXCHANGE_COMPLETE;
}

void SparkplugProtocol::countTraffic(uint64_t nowMs)
{
    if (!m_node->Online())
        m_onlineSinceMs.store(0);
    else if (m_onlineSinceMs.load() == 0)
        m_onlineSinceMs.store(static_cast<int64_t>(nowMs));
    const MqttSession::Traffic& t = m_session->GetTraffic();
    Gateway::Port::Port* port = nullptr;
    try {
        port = getChannel() != nullptr ? getChannel()->FindPort() : nullptr;
    } catch (const std::exception&) {
    }
    if (port != nullptr) {
        port->CountBytesOut(t.bytesOut - m_counted.bytesOut);
        port->CountBytesIn(t.bytesIn - m_counted.bytesIn);
        for (uint64_t n = m_counted.messagesOut; n < t.messagesOut; ++n)
            port->CountFrameOut();
        for (uint64_t n = m_counted.messagesIn; n < t.messagesIn; ++n)
            port->CountFrameIn();
    }
    m_counted = t;
}

std::optional<CProtocol::DataTransfer> SparkplugProtocol::GetDataTransfer() const
{
    const int64_t since = m_onlineSinceMs.load();
    if (since == 0)
        return std::nullopt;
    return DataTransfer{0, since};
}

std::chrono::milliseconds SparkplugProtocol::NextDeadline()
{
    if (!m_started)
        return StepSchedule::kNow;
    if (!m_node)
        return StepSchedule::kNever;
    // Database events ask for a step themselves; the session's socket is
    // watched by the socket manager, which reports it ready. What is left
    // are the deadlines of the session (keep-alive, the next connection
    // attempt) and of the store's rate.
    if (m_socketReady->load())
        return StepSchedule::kNow;
    const uint64_t now = NowMs();
    if (m_node->HasWork(now))
        return StepSchedule::kNow;
    if (m_sockets == nullptr)
        return std::chrono::milliseconds(kStepMs);
    // The session's deadlines and the image scan are on the pace clock, the
    // node's store rate on the clock of its time stamps: each is taken as a
    // time from now.
    const uint64_t pace = PaceMs();
    const auto left = [](uint64_t due, uint64_t from) { return due > from ? due - from : 0; };
    uint64_t dueIn = left(m_session->NextDeadlineMs(pace), pace);
    // A device waits for its birth: its reads may make no event, so the
    // image is looked at again.
    if (m_awaitingBirth && m_node->Online())
        dueIn = std::min(dueIn, left(m_lastImageScanMs + kImageScanMs, pace));
    if (const std::optional<uint64_t> work = m_node->NextWorkMs(now))
        dueIn = std::min(dueIn, left(*work, now));
    return dueIn == 0 ? StepSchedule::kNow : std::chrono::milliseconds(dueIn);
}

void SparkplugProtocol::done(const StoredChange& change)
{
    if (change.source == kFileSource) {
        if (!m_storeFile)
            return;
        m_storeFile->Confirm(1);
        if (m_storeFile->Size() == 0) {
            m_storeFile.reset();
            if (std::remove(m_storeFilePath.c_str()) == 0)
                LOG4CXX_INFO(GetLogger(), "Sparkplug store " << m_storeFilePath
                                              << " published to its end and removed: the node keeps its store in "
                                                 "the event journal");
        }
        return;
    }
    const uint32_t kind = static_cast<uint32_t>(change.source & 3u);
    if (kind < 3 && (change.source >> 2) != 0)
        m_left[kind].push_back(change.source >> 2);
}

void SparkplugProtocol::confirmLeft()
{
    for (uint32_t kind = 0; kind < 3; ++kind) {
        if (m_left[kind].empty())
            continue;
        if (getGateway() && getEventBufferId() != NoEventBuffer)
            getDatabase().confirmInputSequences(kind, m_left[kind].data(), m_left[kind].size(), getEventBufferId());
        m_left[kind].clear();
    }
}

void SparkplugProtocol::restoreStoreFile(const std::string& path, uint64_t fingerprint)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return;
    std::unique_ptr<StoreFile> file;
    try {
        file = std::make_unique<StoreFile>(path, m_storeSize, fingerprint);
    } catch (const std::exception& e) {
        LOG4CXX_WARN(GetLogger(), e.what());
        return;
    }
    if (file->HowOpened() != StoreFile::Opened::Kept || file->Size() == 0) {
        if (file->HowOpened() == StoreFile::Opened::Discarded)
            LOG4CXX_WARN(GetLogger(), "Sparkplug store " << path << " belongs to another set of metrics: removed");
        file.reset();
        std::remove(path.c_str());
        return;
    }
    // The earlier version's changes are the oldest: they go into the store
    // first and out first after the births; the file follows each
    // confirmation and is removed once all are confirmed.
    std::vector<FileChange> kept;
    file->TakeUnsent(static_cast<std::size_t>(file->Size()), kept);
    LOG4CXX_INFO(GetLogger(), "Sparkplug store " << path << ": " << kept.size()
                                                 << " change(s) of the earlier version to publish");
    m_storeFile = std::move(file);
    m_storeFilePath = path;
    for (const FileChange& f : kept) {
        StoredChange c;
        c.device = f.device;
        c.metric = f.metric;
        c.timestamp = f.timestamp;
        c.bits = f.bits;
        c.quality = f.quality;
        c.source = kFileSource;
        m_node->Restore(c);
    }
    // A change the model no longer has was not taken: it is confirmed at once.
    for (uint64_t n = m_node->Store().Size(); n < kept.size() && m_storeFile; ++n)
        done(StoredChange{0, 0, 0, 0, 0, kFileSource});
}

} // namespace Gateway::Sparkplug
