#pragma once
// A channel is the polling unit of the gateway: an ordered set of protocols
// that share an ordered set of ports. CChannel keeps the protocols, the ports,
// the index maps that turn a protocol's object numbers into database indexes,
// the event buffer, a strand on the shared I/O service and a lock, and runs
// one polling step (channelMain) each time the core's main tick visits it:
// it moves at most 300 received bytes from the current port to the current
// protocol, writes the protocol's answer, dispatches the protocol's messages
// to the database and the core, counts timeouts and moves on.
//
// Channel2 (protocols that do their own I/O) and TransparentChannel (byte
// copying between ports) reuse everything here except the polling step.
//
// Protocols add themselves (CProtocol's constructor calls AddProtocol); the
// core adds the ports (AddPort) and, once the whole gateway is configured,
// calls CoreConfigured, then isChannelInitialized and
// sendGatewayInitializationToProtocols.
//
// Lock: the polling step holds the channel's recursive lock for its whole
// run, and so do the handlers the channel runs through its strand (the
// port-opened handling, the protocols' timer tasks), so none of them overlaps
// a polling step. Lock order: channel lock, then the database lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "object/model/LoggerFwd.h"
#include "object/setup/SetupNode.h"
#include "port/Port.h"
#include "system/time/Timer.h"

namespace boost::posix_time {
class ptime;
}

namespace boost::asio {
class io_context;
using io_service = io_context;
} // namespace boost::asio

namespace boost::system {
class error_code;
}

class CDatabaseEngine;
class CProtocol;
class CSetupChannel;
class IGatewayCore;

// The strand of a channel on the core's I/O service. Handlers run through it
// never run at the same time as each other, and they hold the channel's lock
// while they run, so they never overlap the channel's polling step either.
class ChannelStrand {
public:
    using ErrHandler = std::function<void(const boost::system::error_code&)>;

    // io may be null (a channel without core): handlers then run at once on
    // the calling thread, under the channel lock.
    ChannelStrand(boost::asio::io_service* io, std::recursive_mutex& channelLock);
    ~ChannelStrand();
    ChannelStrand(const ChannelStrand&) = delete;
    ChannelStrand& operator=(const ChannelStrand&) = delete;

    // What the main tick is told once a handler has run: to look at the
    // channels again at once (a timer task or the port-opened handling may
    // have made a step due), or nothing, for a handler that reports the step
    // it made due itself.
    enum class TickAfter { Look, Nothing };
    // Posts handler to the strand; with a delay, the handler is posted only
    // once the delay has passed (without an I/O service: at once all the
    // same).
    void Post(std::function<void()> handler, std::chrono::milliseconds delay = std::chrono::milliseconds(0),
              TickAfter after = TickAfter::Look);
    // A handler that, when called, runs handler through the strand.
    ErrHandler Wrap(ErrHandler handler);

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

class CChannel {
public:
    // Protocol object number -> the database indexes that receive its value.
    using IndexMap = std::map<uint32_t, std::vector<uint32_t>>;

    // Bytes moved from the port to the protocol per step, and the size of the
    // transmit area.
    static constexpr uint32_t ReceiveAreaSize = 300;
    static constexpr uint32_t TransmitAreaSize = 300;
    // Size of the buffer that holds one protocol-to-core message.
    static constexpr uint32_t EventBufferSize = 500;

    // gateway: the owning core (not owned; may be null only in tests that
    // never poll). setup: may be null. node: the channel's "Channel" element
    // (may be empty).
    CChannel(IGatewayCore* gateway, CSetupChannel* setup, const SetupNode& node);
    CChannel(const CChannel&) = delete;
    CChannel& operator=(const CChannel&) = delete;
    // Closes the ports ("Cleanup"); deletes no protocol and no port.
    virtual ~CChannel();

    // One polling step.
    virtual void channelMain();
    // A channel that does its work without protocols (the transparent
    // channel copies bytes between its ports): stepped and counted as up
    // whatever its protocol count. Asked on every pass of the main tick.
    virtual bool WorksWithoutProtocols() const { return false; }
    // One polling step as the core runs it: channelMain, then every port
    // whose connection is held back for want of room is told (its
    // dataTaken), so it is read again at once. On a channel that steps on
    // receive, a step in which channelMain took bytes queues another at once.
    void Step();
    // How long from now the channel can go without a step of the main tick
    // (see StepSchedule): zero while a port holds received bytes, while a
    // port's connection is not served yet and on a channel that serves
    // several ports in turn (unless each protocol's deadline covers every
    // port); else the earliest of its protocols' StepDueIn
    // (StepSchedule::kNever without protocols). Takes the channel's lock.
    // A channel of masters on the side of a pair that may not act polls
    // nothing: once its steps have let go of its devices (standbyStepIn) it
    // asks for no step until received bytes or a connection do, or the side
    // may act again (the pair's grant of a lease wakes the tick).
    virtual std::chrono::milliseconds NextStepIn();

    // Close every port with the reason "Cleanup"; exceptions are swallowed.
    void closePorts();
    // Appends the protocol and makes the first protocol the current one.
    void AddProtocol(CProtocol* protocol);
    // Takes the protocol out of the list (a protocol being destroyed).
    void RemoveProtocol(CProtocol* protocol);
    // Connects the port's opened signal and appends the port.
    void AddPort(const Gateway::Port::PortPtr& port);

    // The current port; throws std::runtime_error "port doesn't exist." when
    // the channel has none.
    Gateway::Port::Port* GetPort();
    // The current port; null when the channel has none (throws nothing, for
    // steps that run on every tick).
    Gateway::Port::Port* FindPort();
    // The port at index; the same exception when the channel has no port or
    // the index is not below the port count.
    Gateway::Port::Port* GetPortByIndex(uint32_t index);
    uint32_t getPortCount() const;
    uint32_t getProtocolCount() const;
    const std::vector<CProtocol*>& getProtocols() const { return m_protocols; }
    // The current port's index, below the port count (0 without ports).
    uint32_t getCurrentPortIndex() const
    {
        const uint32_t index = m_currentPort.load(std::memory_order_relaxed);
        return index < m_ports.size() ? index : 0;
    }
    // The protocol polled next; null when the channel has none.
    CProtocol* getCurrentProtocol() const;

    IGatewayCore* getGateway() const { return m_gateway; }
    CSetupChannel* getSetup() const { return m_setupChannel; }
    CDatabaseEngine& getDatabase() const;
    ChannelStrand& getStrand() { return *m_strand; }
    log4cxx::LoggerPtr& getLogger() { return m_logger; }
    const log4cxx::LoggerPtr& getLogger() const { return m_logger; }
    const std::string& getLoggerName() const { return m_loggerName; }
    const std::string& getComment() const { return m_comment; }
    const SetupNode& getSetupNode() const { return m_setupNode; }
    // The setup's redundancy group; -1 without setup.
    int32_t getRedundancyGroup() const;
    std::recursive_mutex& getMutex() { return m_mutex; }

    IndexMap& GetAiIndexMap() { return m_aiIndexMap; }
    IndexMap& GetDiIndexMap() { return m_diIndexMap; }
    IndexMap& GetDoIndexMap() { return m_doIndexMap; }
    IndexMap& GetAoIndexMap() { return m_aoIndexMap; }
    IndexMap& GetCnIndexMap() { return m_cnIndexMap; }

    // Append databaseIndex to the list of key (creating it); logs
    // "AddIndexToDiMap( key, index )" and its likes at trace.
    void AddIndexToAiMap(uint32_t key, uint32_t databaseIndex);
    void AddIndexToDiMap(uint32_t key, uint32_t databaseIndex);
    void AddIndexToDoMap(uint32_t key, uint32_t databaseIndex);
    void AddIndexToAoMap(uint32_t key, uint32_t databaseIndex);
    void AddIndexToCnMap(uint32_t key, uint32_t databaseIndex);

    // The whole gateway is configured: CoreConfigured of every protocol,
    // TCP/IP ports started (unless the first protocol is the co-processor
    // link), time-sync tasks started, periodic GI of every master started.
    void CoreConfigured();
    void startTcpIpPorts();
    void startTimeSyncTasks();
    // Every protocol is initialised, or the initialisation timeout expired.
    bool isChannelInitialized();
    // GatewayInitialized and the gateway-initialized message to every protocol.
    void sendGatewayInitializationToProtocols();
    // Raises the time-sync request of every other protocol with forwarding.
    void forwardTimeSync(CProtocol* source);
    // Sets the gateway's clock to utc, a time the protocol received from its
    // peer, through the core (the plant's "clock" grant and the clock seam
    // are checked there) and passes it on to the protocols that forward it.
    // Answers an empty text when the clock was set (or, with
    // machine.log-only, the setting logged), else why it was not: the GPS
    // time module keeps the clock, the time cannot be set, the call failed.
    std::string TakeTime(CProtocol* protocol, const boost::posix_time::ptime& utc);
    // The port at portIndex opened the connection of that identity: unless a
    // later connection has begun meanwhile, the channel serves it now
    // (serveCurrentConnection), when no step has yet.
    void OnPortOpenCallback(uint32_t portIndex, uint64_t connection);

    // The connection of the port at portIndex (its identity, see
    // Gateway::Port::Port::GetConnectionId) that the channel's protocols
    // serve: every byte a step takes from the port and every byte it writes
    // belongs to it, and every close the protocols ask for names it. 0
    // before the first.
    uint64_t GetServedConnection(uint32_t portIndex) const;
    // Closes the served connection of the port at portIndex when it is an
    // open TCP/IP connection, with the reason; a later connection of the
    // port stays open. Answers whether a close was asked for.
    bool closeServedConnection(uint32_t portIndex, const char* reason);
    // A test seam: the handlers that a port's opened and closed
    // notifications post run this much later (the option
    // "test.port-handler-delay", read when the channel is made; 0: at once).
    std::chrono::milliseconds GetPortHandlerDelay() const { return m_portHandlerDelay; }

    // Steps on receive: once enabled (the core enables the channels it polls,
    // when they are configured), bytes received on any port of the channel
    // run a step through the strand, so a protocol answers without waiting
    // for the main tick; a step that took bytes runs another (so a request
    // the protocol can only send in its next step leaves at once). Requests
    // while a step is queued are folded into it. An exception of the step
    // is logged on the channel's logger.
    void EnableStepOnReceive();
    // Steps already queued do nothing once disabled.
    void DisableStepOnReceive();
    bool IsStepOnReceiveEnabled() const;
    // Queues one step (on the channel stepper thread when it runs, else
    // through the strand), when enabled and none is queued.
    void RequestStep();
    // The stepper dropped the step it had queued for this channel (it
    // stopped): the next request asks anew.
    void StepRequestDropped();
    // The queued step, run by the channel stepper thread.
    void StepQueued();
    // The queued step when the channel's lock is free at once; false, with
    // nothing done, while another thread holds it (the socket thread never
    // waits for a channel).
    bool TryStepQueued();

    // Fetches and handles every message the protocol has for the core. A
    // message whose handling throws is logged and dropped; the next one is
    // handled.
    void dispatchProtocolEvents(CProtocol* protocol);

protected:
    // The lone TCP/IP port of a channel with one port and one protocol is
    // closed with the reason "Removed from polling" when it is open.
    void closeLoneTcpIpPort();
    // The served connection of the port at portIndex, when it is an open
    // TCP/IP connection: the protocol's pending reads are released and the
    // connection is closed with the reason.
    void closeTcpIpPort(CProtocol* protocol, uint32_t portIndex, const char* reason);
    // Makes the current connection of the port at portIndex the served one,
    // before any byte of it reaches a protocol: each protocol ends the
    // earlier connection (CProtocol::EndConnection; its messages dispatched
    // and a failed end counted as a timeout, as in a step, while every close
    // still names the earlier connection), then begins the new one
    // (CProtocol::BeginConnection); on a channel with one port every
    // protocol then retries connecting (RetryConnecting). Nothing when the
    // current connection is served already. Called with the channel lock held.
    void serveCurrentConnection(uint32_t portIndex);
    void nextProtocol();
    // A step is due whatever the protocols say: a port holds received bytes,
    // a port's connection is not served yet, or the channel serves several
    // ports in turn for a protocol whose deadline does not cover them all.
    // Called with the channel lock held.
    bool portsNeedStep();
    // Message handlers of the dispatch; data is the image in the event buffer.
    void dispatchOne(CProtocol* protocol, uint32_t code, uint32_t length);
    void procEventAcknowledge(CProtocol* protocol, const uint8_t* data);
    void procClearComBuffers(CProtocol* protocol);
    void procPortDisconnect(CProtocol* protocol, const uint8_t* data);
    void procTimeSync(CProtocol* protocol, const uint8_t* data);
    void procInputStatusPoll(CProtocol* protocol, const uint8_t* data);
    void procEventsPoll(CProtocol* protocol, const uint8_t* data);
    // True when a command or a response was handed to the protocol.
    bool procDigitalOutputEventsPoll(CProtocol* protocol);
    void procDigitalOutputResponse(CProtocol* protocol, const uint8_t* data);
    void addIndex(IndexMap& map, const char* name, uint32_t key, uint32_t databaseIndex);

    std::vector<CProtocol*> m_protocols;
    std::size_t m_currentProtocol = 0;
    IGatewayCore* m_gateway;
    std::vector<Gateway::Port::PortPtr> m_ports;
    CSetupChannel* m_setupChannel;
    // Read by other threads (the service status, a protocol's look at its
    // port) while the step moves it: it is stored once per move, never
    // past the last port, and read once (getCurrentPortIndex).
    std::atomic<uint32_t> m_currentPort{0};
    // Moves to the next port, round.
    void nextPort();
    libcpp::Timer m_initTimer;
    // A side of a pair that may not act: what its masters' queues hold is
    // withdrawn at once; once the side has waited for the answers of the
    // devices (m_standbyHold, from the first step it could not act), the
    // commands its masters still hold or handed out without an answer end
    // negatively, once per yield.
    void standbyCommands();
    bool m_standbyHoldSet = false;
    bool m_standbyCommandsEnded = false;
    libcpp::Timer m_standbyHold;
    // Whether every protocol of the channel is a master and this side of a
    // pair may not act: the channel's steps only stand by.
    bool standingBy() const;
    // While standingBy: when the next standby step is owed. One step per
    // port from the moment the side may not act (each port lets go of its
    // connection), then one when the wait for the devices' answers
    // (m_standbyHold) ends; after that none.
    virtual std::chrono::milliseconds standbyStepIn();
    // Steps taken standing by since the side last acted.
    std::size_t m_standbySteps = 0;
    // A side of a pair that begins to act (it was the standby, or it has
    // just started): a master on a serial line sends nothing for one polling
    // timeout of its line. The other side's last request (sent before it
    // yielded, or as it was killed or frozen) may still be on the shared
    // line, and its answer has come or its wait has ended within that time.
    // True while that wait lasts; call on every step the side may act, and
    // set m_lineActing false on every step it may not.
    bool sharedLineWaits();
    // The connections the channel's ports make to devices (Port::
    // HoldConnection): held while the side may not act, released (made
    // again at once) when it may. Asked on every step: only a change
    // reaches a port's service; no allocation.
    void holdDeviceConnections(bool held);
    // The standby's connections to devices: held, but where a master of the
    // channel has its device out of polling (lost while the side acted, it
    // counts as a lost field line towards the pair's choice), the port
    // connects as it would to reach the device again; the connection, once
    // served (the device back in polling), ends at the next step.
    void standbyDeviceConnections();
    // A connection to a device that the standby's hold closed is ended for
    // the channel's protocols at once, as a planned end: each ends it as a
    // step that finds its port closed does (a 104 controlling station drops
    // data transfer and the interrogation under way, quietly), and it counts
    // no timeout, then or when the next connection begins. Without it the
    // masters, not stepped while the side stands by, would find the old
    // connection's state when the side acts again, its timers run out by
    // the time the side stood by.
    void endHeldConnection(uint32_t portIndex);
    // Per port: the last connection ended by endHeldConnection.
    std::vector<uint64_t> m_plannedEnds;
    // The channel's masters stood by since their last step as the active
    // side: the first step that may act tells them (CProtocol::
    // SideBeginsToAct).
    bool m_stoodBy = false;
    uint32_t sharedLineWaitMs() const;
    bool m_lineActing = false;
    bool m_lineWaiting = false;
    libcpp::Timer m_lineWait;
    IndexMap m_aiIndexMap;
    IndexMap m_diIndexMap;
    IndexMap m_doIndexMap;
    IndexMap m_aoIndexMap;
    IndexMap m_cnIndexMap;
    uint8_t m_eventBuffer[EventBufferSize];
    SetupNode m_setupNode;
    log4cxx::LoggerPtr m_logger;
    std::string m_comment;
    mutable std::recursive_mutex m_mutex;
    std::string m_loggerName;
    std::vector<Gateway::Port::PortConnection> m_portConnections;
    std::unique_ptr<ChannelStrand> m_strand;
    // Per port: the served connection.
    std::vector<uint64_t> m_servedConnections;
    std::chrono::milliseconds m_portHandlerDelay{0};

private:
    // What the ports' signal handlers reach the channel through: a handler
    // running on a port's thread while the channel is destroyed either
    // finishes first or finds the channel gone.
    struct PortSlots;
    void StepOnReceive();
    // Step without the follow-up.
    void StepOnly();
    uint32_t WaitingInput() const;
    std::shared_ptr<PortSlots> m_portSlots;
    // Counts the steps of this class's channelMain that took bytes (the
    // tick's and the stepper's steps may both look at it); an idle step
    // only reads it.
    std::atomic<uint32_t> m_takes{0};
    // Status polls served (under m_mutex): a dispatch that served one asks
    // for the next step.
    uint64_t m_statusesServed = 0;
};
