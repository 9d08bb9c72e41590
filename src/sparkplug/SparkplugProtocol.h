#pragma once
// The Sparkplug B edge node as a protocol of the gateway: a consumer of the
// database with its own event buffer (every change once, in order), each
// field device a Sparkplug device named by its plant name, each object a
// metric named by its metric key or else its comment. Its MQTT session runs
// in the channel's step (libmosquitto without a thread of its own); the
// step comes when the session's socket is ready, at libmosquitto's own
// deadlines (keep-alive, the next connection attempt) and when the
// database or the store has work.
//
// Settings (children of the port's Protocol element): Broker (one per
// broker, tried in turn), GroupId, EdgeNodeId, PrimaryHostId, LegacyState,
// ClientId, KeepAlive, MqttVersion (4: 3.1.1, 5), Qos, CaFile,
// CertificateFile, KeyFile, StoreSize, FlushRate, Metric (one per object
// with an explicit metric name: "<object record> <name>"). Files in the data
// directory: "sparkplug-<edge node>.bdseq", and the store file an earlier
// version left ("sparkplug-<edge node>.store"), published first and removed.
//
// The node is a road of the event journal: it reads its input events from
// it and hands each over to the node's store-and-forward; the journal keeps
// the event until its change has left the node (the broker's PUBACK, or the
// QoS 0 message written; a birth that carries it; a full store's drop), so
// a restart hands every change not yet published to the node again. Without
// the journal the store is in memory only.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/Channel2Protocol.h"
#include "sparkplug/EdgeNode.h"
#include "sparkplug/MqttSession.h"
#include "sparkplug/StoreFile.h"

namespace Gateway::Port::Network {
class SocketManager;
}

namespace Gateway::Sparkplug {

class SparkplugProtocol : public Channel2Protocol {
public:
    // The step's period when the socket cannot be watched (no socket
    // manager: a node without the gateway's core).
    static constexpr int kStepMs = 10;
    // Events of each kind taken from the database in one step.
    static constexpr int kEventsPerStep = 1024;
    // How often the image is looked at for a device that waits for its
    // birth.
    static constexpr uint64_t kImageScanMs = 100;
    // A device that has begun to answer is born once its whole answer is
    // in the image (every input read, not merely not topical), once its
    // master has polled a whole cycle since (an input whose own read keeps
    // failing stays as it is), or at the latest this long after it began.
    static constexpr uint64_t kWholeAnswerMs = 10000;

    SparkplugProtocol(CChannel* channel, CSetupProtocol* setup, const SetupNode& deviceNode);
    ~SparkplugProtocol() override;

    uint32_t GetProtocolKind() const override { return KIND_SPARKPLUG; }
    void Configure(const SetupNode& protocolNode) override;
    ProcessReturnValue Process() override;
    std::chrono::milliseconds NextDeadline() override;
    // The node executes no output itself: its commands go to the outputs'
    // own protocols.
    bool OwnsDigitalOutput(uint32_t) override { return false; }
    bool OwnsAnalogOutput(uint32_t) override { return false; }

    // A node control that touches the machine, for the core: "Node
    // Control/Reboot" asks the core for the reboot (code 100: an orderly
    // stop, then the machine's reboot) when the plant grants it; otherwise
    // it is refused with the grants' warning naming machine-actions.
    // Answers whether it was accepted.
    static bool NodeControl(IGatewayCore* core, const std::string& control);

    const EdgeNode* Node() const { return m_node.get(); }
    std::optional<uint64_t> StoreDroppedTotal() const override { return m_storeDropped.load(); }
    // It reads every input kind from the event journal.
    uint32_t EventJournalKinds() const override { return 7u; }
    // The node's session with its births sent: data transfer since then
    // (for the page and /metrics: the channel is connected).
    std::optional<DataTransfer> GetDataTransfer() const override;

private:
    enum Kind { KindDI, KindAI, KindCN, KindDO, KindAO, KindCount };
    struct Place {
        int32_t device = -1;
        uint32_t metric = 0;
    };
    struct DeviceSource {
        CProtocol* master = nullptr;  // null: the gateway's own objects
        bool up = true;
        bool answered = false;   // a value of its own, not merely not topical, since it last died
        bool hasInputs = false;  // it has inputs to answer with
        int64_t statusDi = -1;   // the database index of its link state ("Link failure"), if any
        // The journal's next sequence when its last birth took the image:
        // its events below it are older than what the birth carried.
        uint64_t bornAt = 0;
        // Down, it has answered (and its link state says the link is
        // there): its birth waits for the rest of its answer, since when
        // (the pace clock) and its master's poll cycles then.
        bool answering = false;
        uint64_t answeringSinceMs = 0;
        uint64_t answeringCycles = 0;
    };
    // The present value of an input in the gateway's image, with its
    // quality; false for one never read (NeverRead: its start state).
    bool imageOf(Kind kind, uint32_t index, Value& value, int32_t& quality, uint64_t& timestampMs,
                 bool& notTopical);
    // Puts the image's present values of the device's inputs into the node
    // (just before its birth).
    void seedDevice(uint32_t device);
    // The device answered since it last died: one of its inputs (its link
    // state aside) holds a value of its own, not merely not topical, in
    // the image (a read that made no event counts too). every: each of its
    // inputs does.
    bool answeredInImage(uint32_t device, bool every = false);
    // The device's birth may come now: it has no inputs, or its whole
    // answer is in (see kWholeAnswerMs). scan: the image may be looked at.
    bool wholeAnswer(uint32_t device, uint64_t paceMs, bool scan);
    // Its link state, where it has one, says the link is there.
    bool linkStateUp(uint32_t device);
    void start();
    void buildModel(std::vector<DeviceModel>& devices);
    void takeEvents(uint64_t nowMs);
    void takeResponses(uint64_t nowMs);
    // nowMs: the wall clock for time stamps; paceMs: the monotonic clock
    // for the image scan's and the loss rebirth's intervals.
    void watchLinks(uint64_t nowMs, uint64_t paceMs);
    WriteResult write(uint32_t device, uint32_t metric, const Value& value);
    float scaled(uint32_t index, float value, bool normalized);
    // A change's source: the journal kind (0 DI, 1 AI, 2 CI) and sequence of
    // its event, or the earlier version's store file.
    static constexpr uint64_t SourceOf(uint32_t kind, uint64_t sequence) { return sequence << 2 | kind; }
    static constexpr uint64_t kFileSource = 3;
    // A change has left the node: its event is confirmed in the journal.
    void done(const StoredChange& change);
    // The journal sequences of the changes that left in this step, by
    // journal kind: confirmed together once the step ends (one hold of the
    // database's lock and one write of the moved marks a step, not a change).
    std::vector<uint64_t> m_left[3];
    void confirmLeft();
    void restoreStoreFile(const std::string& path, uint64_t fingerprint);

    NodeSettings m_nodeSettings;
    SessionSettings m_sessionSettings;
    uint64_t m_storeSize = 100000;
    bool m_started = false;
    bool m_failed = false;
    std::vector<Place> m_places[KindCount];
    std::vector<std::pair<Kind, uint32_t>> m_objectOf;  // by (device, metric) flattened: see m_firstMetric
    std::vector<uint32_t> m_firstMetric;
    std::vector<DeviceSource> m_sources;
    // Input events the node's road lost unread (a full journal), as last
    // seen: more of them is a rebirth, so the host has the present values
    // the lost changes would have brought.
    uint64_t m_lostSeen = 0;
    uint64_t m_lostUnborn = 0;  // lost since the last births
    uint64_t m_lastLossRebirthMs = 0;
    static constexpr uint64_t kLossRebirthMs = 10000;
    void watchLosses(uint64_t nowMs, uint64_t paceMs);
    // A polled device is down and waits to be born (the last step saw it).
    bool m_awaitingBirth = false;
    uint64_t m_lastImageScanMs = 0;
    // Outputs (by database index, DO and AO) whose command's result is
    // still to be published.
    std::vector<bool> m_awaiting[KindCount];
    // Explicit metric names by object record (the setup's Metric elements).
    std::map<uint32_t, std::string> m_metricNames;
    std::unique_ptr<BdSeqFile> m_bdSeq;
    std::unique_ptr<StoreFile> m_storeFile;  // an earlier version's, until published
    std::string m_storeFilePath;
    std::unique_ptr<EdgeNode> m_node;
    std::unique_ptr<MqttSession> m_session;
    // The store's drop count, for the metrics document's threads.
    std::atomic<uint64_t> m_storeDropped{0};
    // Since when the node is online (ms since the epoch; 0: not online).
    std::atomic<int64_t> m_onlineSinceMs{0};
    // The session's traffic already counted on the channel's port: the
    // node's MQTT messages are the channel's frames.
    MqttSession::Traffic m_counted;
    void countTraffic(uint64_t nowMs);
    // The session's socket in the socket manager's poll set: set by the
    // socket thread when it is ready (shared: the flag outlives a report
    // that comes after this protocol is gone).
    void watchSocket();
    Gateway::Port::Network::SocketManager* m_sockets = nullptr;
    std::weak_ptr<void> m_socketsLife;
    std::shared_ptr<std::atomic<bool>> m_socketReady = std::make_shared<std::atomic<bool>>(false);
};

} // namespace Gateway::Sparkplug
