#pragma once
// The protocol class of the IEC 60870-5 types: 101 unbalanced slave (0) and
// master (1), 101 balanced (2), 103 master (3), 104 slave (4) and master (9).
// It holds no protocol logic: it turns the protocol's setup into the stack's
// configuration record and object records, builds the stack, wires every port
// of its channel to a port buffer of the stack's link layer, and forwards the
// channel's polling steps and events to the stack interface. Without a stack
// (an unknown type, a stack that could not be built) it never completes an
// exchange and never has events.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "iec/IecStack.h"
#include "port/Port.h"
#include "protocol/CProtocol.h"

class CPortBuffer;
class CIecDataLayer;
class CIecLinkLayer;

class CProtocolIec : public CProtocol {
public:
    CProtocolIec(CChannel* channel, CSetupProtocol* setup, const SetupNode& deviceNode);
    ~CProtocolIec() override;

    uint32_t GetProtocolKind() const override { return KIND_IEC; }
    int ProcessData(const uint8_t* rx, uint32_t rxLength, uint8_t* tx, uint32_t& txLength,
                    uint32_t txCapacity) override;
    int ProcessDataEx(const uint8_t* rx, uint32_t rxLength, uint8_t* tx, uint32_t& txLength, uint32_t txCapacity,
                      uint32_t portIndex, bool portOpen) override;
    // The stack last saw the earlier connection of the port open: one step
    // with nothing received and the port closed ends it, as a step that
    // finds the port closed does (what it had received and not taken yet
    // goes with it).
    int EndConnection(uint32_t portIndex) override;
    // The port buffer serves the new connection (CPortBuffer::BeginConnection,
    // and a 104 master's idle timer stopped, so its first step starts data
    // transfer); the link forgets what it kept of the earlier one.
    void BeginConnection(uint32_t portIndex, uint64_t connection) override;
    // A 104 controlling station whose side of a pair begins to act: the
    // silence of each connection not made yet is timed from now (t3), so
    // the station counts as lost only when no connection to it is made
    // within t3, as after a connection lost while acting, not at the first
    // step, before the connection the side now makes could be there.
    void SideBeginsToAct() override;
    uint32_t GetEvent(uint8_t* buffer, uint32_t& length, uint32_t capacity) override;
    void PutEvent(uint32_t code, const void* data, uint32_t length) override;
    void Configure(const SetupNode& protocolNode) override;
    // Adds the commands the application layer holds (send message, queues,
    // commands awaiting the device's confirmation).
    void RefuseHeldCommands() override;
    // The earliest of the link's timers and the application layer's own
    // deadline, for every type and side (Iec101Deadline.cpp,
    // Iec104Deadline.cpp); a step on every tick while a time sync or a reset
    // is requested, the link is redirected or messages wait for the core.
    std::chrono::milliseconds NextDeadline() override;
    // A 104 station's deadline looks at every connection of its link.
    bool DeadlineCoversEveryPort() const override { return m_conf.type == 20 || m_conf.type == 21; }
    // A controlling station's interrogation ends with its termination, its
    // bound or the loss of the link (InterrogationWatch).
    bool EndsInterrogation() const override { return true; }
    // A controlled station (101, 104) reads its events of every kind from
    // the journal (it reads them all, acknowledging at once those of objects
    // it does not report).
    uint32_t EventJournalKinds() const override { return isMaster() ? 0u : 7u; }
    // A 104 station's connection with data transfer (the link's).
    std::optional<DataTransfer> GetDataTransfer() const override;

    // The record the stack was (or would have been) built from.
    const SIecConf& GetStackConf() const { return m_conf; }

    // The protocol types this class serves (0, 1, 2, 3, 4, 9), and the
    // stack's link-layer type and application-layer kind of each.
    static bool IsIecType(uint32_t protocolType);
    static bool StackSelectors(uint32_t protocolType, uint32_t& type, int32_t& kind);

private:
    // NextDeadline once the common cases (no stack, a time sync or reset
    // requested, a redirected link, messages for the core) asked for none:
    // a controlling station's (IecMasterDeadline.cpp) and a controlled
    // station's.
    std::chrono::milliseconds ControllingDeadline(CIecDataLayer& layer, CIecLinkLayer& link);
    std::chrono::milliseconds ControlledDeadline(CIecDataLayer& layer, CIecLinkLayer& link);
    // Either station of a 104 link (Iec104Deadline.cpp): the earliest of
    // its link's timers and its application layer's own deadline.
    std::chrono::milliseconds Deadline104(CIecDataLayer& layer, CIecLinkLayer& link);

    void Build();
    void SendObjects(bool masterObjects, bool slaveObjects);
    void WirePorts();

    SIecConf m_conf;
    uint32_t m_objectAddressLimit = 0;
    // Dropped before the stack goes, so no port event reaches it after.
    std::vector<Gateway::Port::PortConnection> m_portConnections;
    // Tells handlers already posted to the strand that this object is gone
    // (the core drains the strands before it destroys protocols; this only
    // guards a late one).
    std::shared_ptr<std::atomic<bool>> m_alive = std::make_shared<std::atomic<bool>>(true);

    // The deadlines of the FT1.2 types (Iec101Deadline.cpp): the link
    // layer's next act and the application layer's, the earlier of both.
    std::chrono::milliseconds Controlling101Deadline(CIecDataLayer& layer, CIecLinkLayer& link);
    std::chrono::milliseconds Controlled101Deadline(CIecDataLayer& layer, CIecLinkLayer& link);
    std::chrono::milliseconds Balanced101Deadline(CIecDataLayer& layer, CIecLinkLayer& link);
    std::chrono::milliseconds Controlling103Deadline(CIecDataLayer& layer, CIecLinkLayer& link);
    // A step would first tell the link of a port opened or closed since, or
    // hand the port what it could not take: due at once.
    bool LinePortChanged(CIecLinkLayer& link);
};
