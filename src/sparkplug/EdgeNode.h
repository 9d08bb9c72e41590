#pragma once
// One Sparkplug B edge node: the births, deaths, data and commands of one
// node and its devices over one MQTT session, and the store-and-forward
// queue behind it. Driven by explicit inputs (the session's events, the
// values, the devices' link states, the time) and writing through the
// Transport it is given; it owns no socket and reads no clock.
//
// Aliases: the node's own metrics other than bdSeq and the node controls,
// then every device's metrics in order, numbered from 1; fixed for the
// life of the model, announced in every birth.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sparkplug/CommandValue.h"
#include "sparkplug/ForwardStore.h"
#include "sparkplug/Payload.h"

namespace Gateway::Sparkplug {

struct MetricModel {
    std::string name;
    DataType type = DataType::Double;
    std::string unit;       // empty: no engineering unit
    bool writable = false;  // an output: DCMD may write it
};

struct DeviceModel {
    std::string name;  // the device id
    std::vector<MetricModel> metrics;
};

struct NodeSettings {
    std::string group;
    std::string edgeNode;
    std::string primaryHost;      // empty: births without waiting for a host
    bool legacyState = false;     // the host publishes ONLINE/OFFLINE on STATE/<host>
    uint32_t flushPerSecond = 1000;  // stored changes published per second after the births
    uint32_t metricsPerMessage = 500;
    // Births, data and DDEATH go out at QoS 0, as Sparkplug asks; only the
    // will and the node's own NDEATH are QoS 1.
};

// What the node needs of its MQTT session.
class Transport {
public:
    virtual ~Transport() = default;
    // Queues a message; answers its message id (> 0), or 0 when it cannot
    // be sent (no connection).
    virtual int Publish(const std::string& topic, const std::string& payload, int qos, bool retain) = 0;
    virtual void Subscribe(const std::string& topic, int qos) = 0;
    // Ends the session (after what was queued) and connects to the next
    // broker of the list.
    virtual void MoveToNextServer() = 0;
};

// The outcome of a command handed to the gateway.
enum class WriteResult { Accepted, Refused };

class EdgeNode {
public:
    // The bdSeq of the next connection; a source that keeps it on disk.
    struct BdSeqKeeper {
        virtual ~BdSeqKeeper() = default;
        virtual uint64_t Load() = 0;
        virtual void Save(uint64_t next) = 0;
        // Whether a partner that could be born in this node's place holds
        // `next` or a later value (one side of a pair of gateways); always
        // where there is none.
        virtual bool PartnerHolds(uint64_t /*next*/) { return true; }
        // Whether the value Load would give is settled (a pair's partner
        // that may have acted unheard has not yet said what it took);
        // always where there is no pair.
        virtual bool Settled() { return true; }
    };
    // device index, metric index, value: the gateway carries the command out.
    using WriteHandler = std::function<WriteResult(uint32_t, uint32_t, const Value&)>;
    // Carries out a node control that touches the machine ("Node
    // Control/Reboot"); answers false when refused (the handler says why in
    // the log). Without a handler every such control is refused.
    using NodeControl = std::function<bool(const std::string&)>;
    using Warn = std::function<void(const std::string&)>;
    // A change given with a source has left the node: published and
    // confirmed (the broker's PUBACK, or the QoS 0 message written), passed
    // on in a birth, or dropped from a full store. Each such change is
    // reported once.
    using Done = std::function<void(const StoredChange&)>;
    // Called just before a device's birth is built: the gateway puts the
    // present value and quality of each of the device's metrics into the
    // node (Seed), whatever made it present (an event or a read that made
    // none), so every birth carries the gateway's image as it is now.
    using BeforeBirth = std::function<void(uint32_t device)>;

    EdgeNode(NodeSettings settings, std::vector<DeviceModel> devices, std::unique_ptr<ForwardStore> store,
             BdSeqKeeper& bdSeq);

    void SetWriteHandler(WriteHandler handler) { m_write = std::move(handler); }
    void SetNodeControl(NodeControl control) { m_control = std::move(control); }
    void SetWarn(Warn warn) { m_warn = std::move(warn); }
    void SetDone(Done done) { m_done = std::move(done); }
    void SetBeforeBirth(BeforeBirth before) { m_beforeBirth = std::move(before); }

    // ---- the session ----
    // Before each CONNECT: the bdSeq of this connection (kept on disk first)
    // and the will's topic and payload.
    struct Will {
        std::string topic;
        std::string payload;
    };
    // Whether PrepareConnect may take a bdSeq now (BdSeqKeeper::Settled).
    bool MayPrepareConnect() const { return m_bdSeqKeeper.Settled(); }
    Will PrepareConnect(uint64_t nowMs);
    // Whether the CONNECT PrepareConnect was for may leave: the side of a
    // pair that could take the node over next holds the bdSeq after this
    // connection's, so it is never born again with this one's.
    bool MayConnect() const;
    void Connected(Transport& transport, uint64_t nowMs);
    // The attempt PrepareConnect was for ended before its TCP connection
    // was made, so its CONNECT never left: the next attempt takes the same
    // bdSeq (one more per CONNECT sent, not per attempt).
    void ConnectAbandoned();
    void ConnectionLost();
    void MessageArrived(const std::string& topic, const uint8_t* data, std::size_t length, uint64_t nowMs);
    // A message id the session confirmed (written, or acknowledged at QoS 1).
    void Published(int messageId);
    // The NDEATH of an orderly end; 0 when not connected.
    int PublishDeath(uint64_t nowMs);

    // ---- the gateway ----
    // A change of a device's metric (device index, metric index). The value
    // bits as StoredChange holds them. source (not 0): the change is
    // reported to the Done handler when it has left the node. history: the
    // change is older than the value the device's last birth carried (the
    // birth took the gateway's image after it): it goes out as history and
    // leaves the metric's present value as it is.
    void Change(uint32_t device, uint32_t metric, const Value& value, int32_t quality, uint64_t timestampMs,
                uint64_t source = 0, bool history = false);
    // A change kept from before (an earlier version's store file): into the
    // store as it is, published after the births as history.
    void Restore(const StoredChange& change);
    // The value a metric has when the node starts (no change: not stored,
    // not published; the births carry it).
    void Seed(uint32_t device, uint32_t metric, const Value& value, int32_t quality, uint64_t timestampMs);
    // The births again, as at an NCMD Rebirth (online only): what waited to
    // be published goes out after them as history. For changes the node
    // never got (dropped before it took them), so the host has the
    // gateway's present values again.
    void Rebirth(uint64_t nowMs);
    // A device's link: down gives DDEATH, up a fresh DBIRTH.
    void DeviceLink(uint32_t device, bool up, uint64_t nowMs);
    // Publishes what waits: live changes, then stored ones at the rate.
    void Step(uint64_t nowMs);

    // ---- state, for the gateway's figures and the tests ----
    bool Online() const { return m_phase == Phase::Online; }
    bool Connected() const { return m_transport != nullptr; }
    uint64_t BdSeq() const { return m_bdSeq; }
    const ForwardStore& Store() const { return *m_store; }
    ForwardStore& Store() { return *m_store; }
    uint64_t Published() const { return m_publishedChanges; }
    // Whether a step has work now (live changes, or stored ones the rate lets out).
    bool HasWork(uint64_t nowMs) const;
    // When a step next has work of the node's own (nowMs when it has now;
    // the rate's next stored change), or nullopt until something from
    // outside (a change, a message, a connection) gives it some.
    std::optional<uint64_t> NextWorkMs(uint64_t nowMs) const;
    // Nothing waits: no live change, nothing stored, nothing unconfirmed.
    bool Drained() const { return m_live.empty() && m_store->Size() == 0 && m_inFlight.empty(); }
    std::size_t DeviceCount() const { return m_devices.size(); }
    const DeviceModel& Device(uint32_t index) const { return m_devices[index].model; }

    static Value ValueOfBits(DataType type, uint64_t bits);
    static uint64_t BitsOfValue(const Value& value);

private:
    enum class Phase { Offline, WaitingForHost, Online };
    struct Current {
        uint64_t bits = 0;
        bool known = false;
        int32_t quality = kQualityBad;
        uint64_t timestamp = 0;
    };
    struct DeviceState {
        DeviceModel model;
        std::vector<Current> current;
        std::vector<uint64_t> aliases;
        bool up = true;
        bool born = false;  // DBIRTH sent in this session
    };
    struct InFlight {
        bool fromStore = false;
        uint64_t count = 0;
        bool confirmed = false;
        std::vector<StoredChange> live;
    };

    // Why a DCMD metric is refused; each kind is warned of once per burst.
    enum class Refusal { UnknownDevice, UnknownMetric, NotOutput, LinkDown, Value, Gateway, UnknownNodeMetric, NodeControl, Count };
    struct RefusalBurst {
        bool open = false;
        uint64_t lastMs = 0;
        uint64_t more = 0;  // refusals of the burst after its WARN
    };
    // A burst ends after this long without a refusal of its kind.
    static constexpr uint64_t kRefusalBurstMs = 10000;

    std::string topic(const char* type, const std::string* device = nullptr) const;
    uint64_t nextSeq();
    int publish(const std::string& topic, const Payload& payload, int qos = 0);
    void births(uint64_t nowMs);
    void deviceBirth(uint32_t device, uint64_t nowMs);
    void deviceDeath(uint32_t device, uint64_t nowMs);
    Metric metricOf(uint32_t device, uint32_t metric, const StoredChange& change, bool withName) const;
    // One DDATA per run of changes of one device; answers false when the
    // transport took nothing (the connection went).
    bool publishChanges(const std::vector<StoredChange>& changes, bool historical, uint64_t nowMs);
    void toStore(const StoredChange& change);
    void liveToStore();
    void unpublishedToStore();
    void nodeCommand(const Payload& payload, uint64_t nowMs);
    void deviceCommand(const std::string& device, const Payload& payload, uint64_t nowMs);
    void refuse(Refusal kind, const std::string& text, uint64_t nowMs);
    // Store messages leave the store in their publishing order: the head
    // moves over the confirmed ones at the front.
    void confirmStoreInOrder();
    void hostState(const std::string& topic, const uint8_t* data, std::size_t length, uint64_t nowMs);
    void warn(const std::string& text);
    void done(const StoredChange& change);

    NodeSettings m_settings;
    std::vector<DeviceState> m_devices;
    std::map<std::string, uint32_t> m_deviceByName;
    std::unique_ptr<ForwardStore> m_store;
    BdSeqKeeper& m_bdSeqKeeper;
    WriteHandler m_write;
    NodeControl m_control;
    Warn m_warn;
    Done m_done;
    BeforeBirth m_beforeBirth;

    Transport* m_transport = nullptr;
    Phase m_phase = Phase::Offline;
    uint64_t m_bdSeq = 0;
    uint64_t m_seq = 0;
    // The primary host's STATE timestamps in this connection: of the last
    // STATE taken (online or offline) and of the last online one.
    std::optional<uint64_t> m_hostTimestamp;
    std::optional<uint64_t> m_hostOnlineTimestamp;
    RefusalBurst m_refusals[static_cast<int>(Refusal::Count)];
    int m_localId = 0;  // ids (below 0) of store runs confirmed without a message
    std::vector<StoredChange> m_live;          // live changes not yet published
    std::map<int, InFlight> m_inFlight;
    std::deque<int> m_storeOrder;              // store messages in publishing order
    uint64_t m_flushCredit = 0;                // stored changes the rate lets out (thousandths)
    uint64_t m_lastStepMs = 0;
    uint64_t m_publishedChanges = 0;
    bool m_publishing = false;
    std::vector<int> m_early;  // confirmed during the Publish call itself
    std::vector<StoredChange> m_scratch;
    std::string m_buffer;
};

// bdSeq kept in a file: written to a temporary file and renamed. On one
// side of a pair of gateways it shares the value with the partner
// (system/PairBirthSequence.h).
class BdSeqFile : public EdgeNode::BdSeqKeeper {
public:
    explicit BdSeqFile(std::string path) : m_path(std::move(path)) {}
    uint64_t Load() override;
    void Save(uint64_t next) override;
    bool PartnerHolds(uint64_t next) override;
    bool Settled() override;

private:
    std::string m_path;
};

// A fingerprint of the model's metric names and types (the store's file
// must belong to this model).
uint64_t ModelFingerprint(const std::vector<DeviceModel>& devices);

} // namespace Gateway::Sparkplug
