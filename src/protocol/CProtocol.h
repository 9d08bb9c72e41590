#pragma once
// Base of every protocol object of the gateway. One CProtocol speaks one
// protocol towards one device (master) or one control centre (slave) on the
// ports of its channel. The base holds what every protocol needs: its place in
// the channel, its setup, loggers and time zone, the options every protocol
// element may carry (time synchronisation, timeouts, GI forwarding), the
// polling state with its timers, the periodic general interrogation and
// time-sync tasks, and the operations through which protocols store values in
// the database and read events and commands back.
//
// A subclass implements GetProtocolKind, ProcessData, GetEvent and PutEvent
// (or derives from Channel2Protocol and implements Process). Its constructor
// takes (CChannel*, CSetupProtocol*, const SetupNode& deviceNode) and passes
// them to this constructor, which adds the protocol to the channel.
//
// Order of calls over a protocol's life: constructor (by the factory), setId,
// ConfigureFromSetup (Configure, ConfigureTimezone), setEventBufferId,
// CoreConfigured and the periodic tasks, GatewayInitialized, polling steps
// (ProcessDataEx/ProcessData or Channel2Protocol::Process, GetEvent,
// PutEvent and the polling-state operations), destructor.
//
// Threads: the protocol is driven by its channel's polling step (one main
// tick at a time); its timer tasks and the port-opened handling run through
// the channel's strand under the channel's lock, so they never overlap a
// polling step of the channel. Only m_timeSyncRequest is shared with other
// threads: an atomic flag, which the polling step reads without a lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "database/engine/EventLogger.h"
#include "database/engine/SelectHolds.h"
#include "database/table/DatabaseRecords.h"
#include "object/model/Core.h"
#include "object/setup/SetupNode.h"
#include "system/lock/Lock.h"
#include "system/time/Timer.h"

namespace boost::system {
class error_code;
}

namespace Gateway {
class ErrTaskIo;
namespace Commands {
class RefusalLog;
}
}

class CChannel;
class CDatabaseEngine;
class CSetupGeneralConf;
class CSetupMasterObjects;
class CSetupProtocol;
class CSetupSlaveObjects;
class IGatewayCore;

class CProtocol : public Gateway::Object::Core, public EventLogger::Owner {
public:
    enum EPollingState {
        POLLING_ACTIVE = 0,           // normal polling
        POLLING_REMOVED = 1,          // a master was just removed from polling
        POLLING_WAIT_REMOVE_TIME = 2, // waiting out the remove time
        POLLING_RETRY = 3,            // trying the device again
        POLLING_TIMEOUT_BACKOFF = 4,  // back-off after a timeout
    };

    // Result of one step of a protocol that does its own input and output
    // (Channel2Protocol::Process); the byte-level ProcessData answers the same
    // values in an int (any negative value is a timeout, any positive value a
    // completed exchange).
    enum ProcessReturnValue {
        PROCESS_TIMEOUT = -1,            // an exchange timed out
        PROCESS_NOTHING_COMPLETED = 0,   // an exchange is under way, or nothing to do
        PROCESS_EXCHANGE_COMPLETE = 1,   // an exchange completed successfully
    };

    // Codes answered by GetProtocolKind.
    enum EProtocolKind : uint32_t {
        KIND_IEC = 0,           // IEC 60870-5 adapter, random event generator
        KIND_FORMULA = 1,
        KIND_GW_MODULE = 2,     // I/O co-processor link
        KIND_MODBUS = 3,        // Modbus master and its VIP variant
        KIND_RTC_MODULE = 4,
        KIND_VIRTUAL = 6,
        KIND_SPABUS = 7,
        KIND_IEC62056 = 8,      // IEC 62056-21 master and slave
        KIND_WEB_SERVER = 9,
        KIND_GPRS_MODEM = 10,
        KIND_SPARKPLUG = 11,    // Sparkplug B edge node
    };

    // The value of m_statusDiIndex when the protocol has no status DI.
    static constexpr uint32_t NoStatusDi = 0xFFFF;
    // The value of m_eventBufferId before the core registers a buffer.
    static constexpr uint32_t NoEventBuffer = 0xFFFFFFFF;

    // channel: the owning channel (not owned; the protocol adds itself to
    // it). setup: the protocol's setup (not owned; may be null). deviceNode:
    // the device element holding the "Protocol" element (may be empty).
    CProtocol(CChannel* channel, CSetupProtocol* setup, const SetupNode& deviceNode);
    CProtocol(const CProtocol&) = delete;
    CProtocol& operator=(const CProtocol&) = delete;
    // Takes the protocol out of its channel's list, so a protocol whose
    // subclass constructor threw leaves no dangling entry behind.
    ~CProtocol() override;

    // ---- Virtual interface ----

    log4cxx::LoggerPtr& GetLogger() override;
    const log4cxx::LoggerPtr& GetLogger() const override;
    virtual uint32_t GetProtocolKind() const = 0;
    // Called by the channel just before it sends the gateway-initialized
    // message; does nothing here.
    virtual void GatewayInitialized();
    // One polling step with the received bytes: fills tx (at most txCapacity
    // bytes) and sets txLength. Negative = timeout or failure, 0 = nothing
    // completed, positive = exchange complete. rx and tx may be null with
    // lengths 0 (a Channel2 gives no areas).
    virtual int ProcessData(const uint8_t* rx, uint32_t rxLength, uint8_t* tx, uint32_t& txLength,
                            uint32_t txCapacity) = 0;
    // The channel's call: ProcessData plus the index of the current port and
    // whether it is open. Here: ProcessData with the first five arguments.
    virtual int ProcessDataEx(const uint8_t* rx, uint32_t rxLength, uint8_t* tx, uint32_t& txLength,
                              uint32_t txCapacity, uint32_t portIndex, bool portOpen);
    // The channel's port at portIndex has begun a new connection that the
    // protocol has not seen yet. First EndConnection: when the protocol
    // last saw the earlier connection open (a new one replaced it between
    // two steps), it ends that one as a step that finds the port closed
    // does, and answers that step's result (0 here: nothing to end). Then
    // BeginConnection: the protocol's state of the new connection is set
    // (nothing here), before any byte of it is read or written. Both run
    // under the channel's lock; the channel dispatches the protocol's
    // messages after EndConnection while its closes still name the earlier
    // connection.
    virtual int EndConnection(uint32_t portIndex);
    virtual void BeginConnection(uint32_t portIndex, uint64_t connection);
    // A master's channel calls it in the first step its side of a pair may
    // act after it stood by (its connections to devices were held, and
    // their ends are behind it): what the master supervises starts afresh
    // from now, not from before the side stood by. Nothing here.
    virtual void SideBeginsToAct();
    // Copies the next protocol-to-core message into buffer (at most capacity
    // bytes), sets length and answers its event code; 0 when there is none
    // (also when the next message would not fit).
    virtual uint32_t GetEvent(uint8_t* buffer, uint32_t& length, uint32_t capacity) = 0;
    // Delivers a core-to-protocol message (code, image, image length); the
    // protocol copies what it keeps.
    virtual void PutEvent(uint32_t code, const void* data, uint32_t length) = 0;
    // Reads the options every "Protocol" element may carry (see the .cpp).
    virtual void Configure(const SetupNode& protocolNode);
    // The protocol's zone from the channel element's "Timezone", else the
    // core's zone.
    virtual void ConfigureTimezone(const SetupNode& protocolNode);
    virtual bool IsTimeSyncRequested();
    // Takes a master out of polling; slaves are never removed.
    virtual void RemoveFromPolling();
    // A master whose device is out of polling refuses (negative
    // confirmation) and drops every command it holds for the device, so none
    // is carried out late, once the device is back. The base refuses the
    // commands of the database; protocols that hold commands themselves add
    // theirs.
    virtual void RefuseHeldCommands();
    // A master of a side of a pair that may not act (CDatabaseEngine::
    // TakesCommands) withdraws what its queue still holds: each command is
    // answered negatively to its commander and never reaches the device,
    // not even once the side acts again. Its channel calls it on every step
    // while the side may not act.
    void WithdrawQueuedCommands();
    // A master of a side that may not act is not stepped, so no answer of
    // its device can reach it: once the side has waited for its devices'
    // answers (Gateway::System::kDeviceAnswerHoldMs), its channel ends every
    // command the master holds or handed to its device without an answer,
    // negatively, as a lost link does; a later answer of the device is
    // dropped, and nothing held is written once the side acts again.
    // RefuseHeldCommands (the protocol's own queues) comes first, and the
    // channel passes its answers on (dispatchProtocolEvents).
    void EndHandedOutCommandsAtYield();
    virtual bool hasPortRetryTime();
    // Answers the pending retry time and clears the pending flag.
    virtual boost::posix_time::ptime takePortRetryTime();
    virtual void setPortRetryTime(const boost::posix_time::ptime& time);
    // Called for every protocol when the whole gateway is configured.
    virtual void CoreConfigured();
    // The protocol executes commands for the output with that database index.
    // Here: the channel's DO (AO) index map lists it. A protocol that reads
    // its commands from the database by other means overrides these.
    virtual bool OwnsDigitalOutput(uint32_t databaseIndex);
    virtual bool OwnsAnalogOutput(uint32_t databaseIndex);
    // The protocol's outputs come from its own module setup, never from
    // output links: it executes what the channel's maps list for it, even on
    // a channel shared with other devices.
    virtual bool OutputsFromModuleSetup() const { return false; }

    // ---- Step schedule ----

    // How long from now the protocol can go without a polling step while it
    // is polled (active or retrying), in the state its last step left it
    // in. Received bytes, a connection opened or closed, a database event
    // and a command ask for a step of their own and need no deadline. Zero
    // (this default) asks for a step on every main tick, 2 ms apart;
    // StepSchedule::kNever for none until such an event. Read by the channel
    // under its lock, after a step.
    virtual std::chrono::milliseconds NextDeadline();
    // NextDeadline within the polling state's own timers (the remove time,
    // the back-off after a timeout). A protocol whose NextDeadline is not
    // zero looks at the requests it serves itself (time sync, refresh,
    // reset of the communication).
    std::chrono::milliseconds StepDueIn();
    // On a channel with several ports, which the channel steps in turn:
    // NextDeadline is now while any port has something for the step of its
    // turn (a port's open state the link has not seen, bytes left to send).
    // The channel itself looks at every port's connection and received
    // bytes. Without that (this default) such a channel steps on every tick.
    virtual bool DeadlineCoversEveryPort() const { return false; }

    // ---- Setup, identity, loggers ----

    // Stores the device node and hands its "Protocol" child to
    // Core::SetSetup; without such a child nothing changes.
    void SetSetupNode(const SetupNode& deviceNode);
    // Configure with the "Protocol" element.
    void ConfigureFromSetup();
    // Sets the protocol id string and logs "Protocol ID string: <text>".
    void ProtocolIdString(const std::string& text);
    const std::string& getProtocolIdString() const { return m_protocolIdString; }
    std::string getProtocolIdStringCopy() const { return m_protocolIdString; }
    void setId(const std::string& id) { m_id = id; }
    const std::string& getId() const { return m_id; }
    void setEventBufferId(uint32_t id) { m_eventBufferId = id; }
    uint32_t getEventBufferId() const { return m_eventBufferId; }
    // Marks the protocol initialised ("protocol initialized").
    void setAsInitialized();
    bool isInitialized() const { return m_initialized; }
    // The protocol's logger; the event logger gets its child "db", the setup
    // readings its child "setup".
    void setLogger(const log4cxx::LoggerPtr& logger);
    const log4cxx::LoggerPtr& getSetupLogger() const { return m_setupLogger; }
    EventLogger& getEventLogger() { return m_eventLogger; }

    // ---- Time ----

    // The protocol's zone from a POSIX zone text; a bad text throws.
    void setTimezone(const std::string& posixZone);
    const Database::TimeZonePtr& getTimeZone() const { return m_timeZone; }
    // The present UTC time with the clock's microseconds (time tags of
    // events the gateway makes itself carry their milliseconds).
    static boost::posix_time::ptime getUtcTime();
    // The monotonic clock's now as a time (counted from an unspecified start):
    // for intervals, timeouts and deadlines only, which no step of the wall
    // clock may move. Never a time tag.
    static boost::posix_time::ptime getMonotonicTime();
    // The present wall-clock time of the protocol's zone (UTC without zone).
    boost::posix_time::ptime getLocalTime() const;
    // A wall-clock time of the protocol's zone as UTC. A time in the hour that
    // repeats when daylight-saving time ends is summer time when summer says
    // so (the SU bit of a time tag), else takes the present moment's season;
    // a time in the skipped hour throws the date library's
    // time_label_invalid.
    boost::posix_time::ptime localTimeToUtc(const boost::gregorian::date& date,
                                            const boost::posix_time::time_duration& timeOfDay,
                                            std::optional<bool> summer = std::nullopt) const;

    // ---- Accessors ----

    CChannel* getChannel() const { return m_channel; }
    CSetupProtocol* getSetup() const { return m_setup; }
    const SetupNode& getDeviceNode() const { return m_deviceNode; }
    const SetupNode& getProtocolNode() const { return m_protocolNode; }
    const std::string& getComment() const { return m_comment; }
    // The name the plant gives the protocol's port (the protocol's PortName,
    // written for a centre's port on a pair of gateways): the pair grants a
    // centre its force by that name. Empty where the setup gives none.
    const std::string& getPortName() const { return m_portName; }
    bool isMaster() const { return m_isMaster; }
    bool isGiForwarding() const { return m_giForwarding; }
    bool IsTimeSyncSource() const { return m_timeSyncSource; }
    // True when the XML setup says whether the protocol is a time source
    // (TimeSync's isEnabled): its "false" then holds over the binary setup.
    bool IsTimeSyncSourceGiven() const { return m_timeSyncSourceGiven; }
    bool IsTimeSyncTarget() const { return m_timeSyncTarget; }
    bool hasTimeSyncInterval() const { return m_timeSyncIntervalSet; }
    const boost::posix_time::time_duration& getTimeSyncInterval() const { return m_timeSyncInterval; }
    // Switches the periodic time sync on or off after the common configuration
    // (a protocol whose own settings overrule the setup's interval).
    void setPeriodicTimeSync(bool on) { m_timeSyncIntervalSet = on; }
    void* getEngine() const { return m_engine; }
    void setEngine(void* engine) { m_engine = engine; }
    // The channel's core; null for a protocol on a channel without core.
    IGatewayCore* getGateway() const;
    // The core's database (the core must exist).
    CDatabaseEngine& getDatabase() const;
    // Setup block 0 (general), or null.
    CSetupGeneralConf* getProtocolConf() const;
    // Setup blocks 1 and 2; a missing block throws std::runtime_error
    // "requested setup doesn't exist", a block of another class std::bad_cast.
    CSetupMasterObjects& GetMasterObjectsSetup() const;
    CSetupSlaveObjects& GetSlaveObjectsSetup() const;

    // Database indexes of the master DI, AI and counter objects. A position
    // beyond the end logs "Warning: CProtocol::getMaster...Id
    // index>=m_masterObjectIDs.size()" and answers 0.
    uint32_t getMasterDigitalInputId(uint32_t n) const;
    uint32_t getMasterAnalogInputId(uint32_t n) const;
    uint32_t getMasterCounterInputId(uint32_t n) const;
    uint32_t getMasterDigitalInputCount() const { return static_cast<uint32_t>(m_masterObjectIDs[0].size()); }
    uint32_t getMasterAnalogInputCount() const { return static_cast<uint32_t>(m_masterObjectIDs[1].size()); }
    uint32_t getMasterCounterInputCount() const { return static_cast<uint32_t>(m_masterObjectIDs[2].size()); }
    // Appends a database index to the master list of a kind (0 DI, 1 AI,
    // 2 counter); for protocols that learn their objects after construction.
    void addMasterObjectId(uint32_t kind, uint32_t databaseIndex);

    uint32_t getStatusDiIndex() const { return m_statusDiIndex; }
    uint32_t getTimeoutRemoveCount() const { return m_timeoutRemoveCount; }
    uint32_t getTimeoutCounter() const { return m_timeoutCounter; }
    const boost::posix_time::time_duration& getTimeoutRemoveTime() const { return m_timeoutRemoveTime; }
    const boost::posix_time::time_duration& getPollingTimeout() const { return m_pollingTimeout; }
    EPollingState getPollingState() const { return m_pollingState; }

    // ---- Time-sync request ----

    void requestTimeSync();
    void clearTimeSyncRequest();

    // ---- Database access ----

    // The protocol's signal-blocking DI is ON (evaluated on every call).
    bool isSignalBlocked();

    // Events of the protocol's event buffer (slave protocols): the database
    // index, or a negative value when there is none or the protocol is blocked.
    int32_t GetDigitalInputEvent(Database::SDigitalInput& out);
    int32_t GetAnalogInputEvent(Database::SAnalogInput& out);
    int32_t GetCounterInputEvent(Database::SCounterInput& out);
    void AckDigitalInputEvent(uint32_t index);
    void AckAnalogInputEvent(uint32_t index);
    void AckCounterInputEvent(uint32_t index);
    // A link that keeps its frames until the peer confirms them (the 104
    // link): the event of a kind (0 DI, 1 AI, 2 CI) is handed over with its
    // frame, confirmed when the peer confirms the frame, or returned to be
    // handed out again when the frame was dropped (CDatabaseEngine::handOverInput).
    // The hand-over answers the event's journal sequence (0: no journal
    // road, the event was acknowledged), which ConfirmInputSequence takes.
    uint64_t HandOverInputEvent(uint32_t kind, uint32_t index);
    void ConfirmInputEvent(uint32_t kind, uint32_t index);
    void ConfirmInputSequence(uint32_t kind, uint64_t sequence);
    // sequence: the one HandOverInputEvent answered (0: the object's oldest
    // handed over).
    void ReturnInputEvent(uint32_t kind, uint32_t index, uint64_t sequence = 0);
    bool hasDigitalInputEvents();
    bool hasAnalogInputEvents();
    bool hasCounterInputEvents();
    bool hasDigitalOutputEvents();
    bool hasAnalogOutputEvents();
    bool hasDigitalOutputResponse();
    bool hasAnalogOutputResponse();

    // Commands from slave protocols, by database index. A command for an
    // output that no protocol of the gateway executes is answered negatively
    // at once.
    void AddDigitalOutputCommand(uint32_t index, uint8_t value, bool select, bool activation, bool internalSelect,
                                 uint8_t qualifier);
    void AddAnalogOutputCommand(uint32_t index, float value, bool select, bool normalized, bool unused);

    // Commands for master protocols: the protocol object number of the next
    // command this protocol executes, or -1. A protocol with master links
    // executes only the outputs it links: a command for another device's
    // output on its channel (another protocol on the same line, as the units
    // behind one Modbus TCP gateway) is passed over and consumed for this
    // protocol alone, never answered by it.
    int32_t GetDigitalOutputCommand(Database::SDigitalOutputCommand& out);
    int32_t GetAnalogOutputCommand(Database::SAnalogOutputCommand& out);
    // By the protocol object number a Get...Command answered; a number never
    // handed out is ignored with a warning, and so is every answer to a
    // command the loss of the link has ended already.
    void AckDigitalOutputCommand(uint32_t number);
    void AckAnalogOutputCommand(uint32_t number);
    void AddDigitalOutputResponse(uint32_t number, uint8_t value, int32_t responseType, bool activation);
    void AddAnalogOutputResponse(uint32_t number, float value, bool normalized, int32_t responseType);

    // Responses for slave protocols: the database index, or negative.
    int32_t GetDigitalOutputResponse(Database::SDigitalOutputResponse& out);
    int32_t GetAnalogOutputResponse(Database::SAnalogOutputResponse& out);

    // Everything this protocol has read from its event buffer and not yet
    // acknowledged is handed out again, oldest first. Called on every loss of
    // the protocol's connection; protocols call it too when they drop a link.
    // An output command is the exception: one this protocol executes and has
    // not acknowledged (it may have reached the device) is never handed out
    // again; it is consumed and ends negatively, once: a confirmed execution
    // with a negative termination, a select or an unconfirmed execute with a
    // negative confirmation, a command already answered with nothing more.
    void ReleasePendingReads();
    // The protocol lost the peer it commands for (a centre's connection):
    // its selects end and the answers still to come to its commands go to
    // no one, so a later peer never gets them as its own.
    void ReleaseCommands();
    // This protocol's commander gives its commands of an output up (its
    // side of a pair may no longer act): those that no executing protocol
    // has taken yet are withdrawn from every queue and never reach a device
    // (CDatabaseEngine::withdrawCommands). Answers how many were withdrawn,
    // and whether a device has one of the output's commands and has not
    // given its last answer to it yet (its answer or its time-out is still
    // to come).
    struct Withdrawal {
        uint32_t withdrawn = 0;
        bool awaitingDevice = false;
    };
    Withdrawal WithdrawCommands(bool digital, uint32_t index);
    // How long a select of this protocol's commander waits for its execute
    // (the protocol's SelectTimeout, in seconds; 10 s by default).
    void setSelectTimeoutMs(uint32_t ms) { m_selectTimeoutMs = ms; }
    uint32_t selectTimeoutMs() const { return m_selectTimeoutMs; }

    // ---- Input store ----
    //
    // The one face through which a protocol and its helpers (the object
    // refresh, the interrogation watch, the IEC application layer) store and
    // read the gateway's inputs, instead of reaching for the core's database
    // and the channel's index maps: store a received value with StoreInput
    // (a master's object number), mark
    // the quality with MarkInput, read and acknowledge a consumer's events
    // with the Get...Event and Ack...Event operations above, ask for waiting
    // events and commands with the two operations below.
    enum InputKind : uint32_t { InputDigital = 0, InputAnalog = 1, InputCounter = 2 };
    // One value of an input as a master received it, named by the master's
    // object number. Only the fields of its kind are read. Digital, Analog
    // and Counter make one of their kind with every flag clear; the flags
    // are then set by name.
    struct InputValue {
        static InputValue Digital(uint32_t number, uint8_t state)
        {
            InputValue input;
            input.number = number;
            input.state = state;
            return input;
        }
        static InputValue Analog(uint32_t number, float value)
        {
            InputValue input;
            input.kind = InputAnalog;
            input.number = number;
            input.value = value;
            return input;
        }
        static InputValue Counter(uint32_t number, int32_t count)
        {
            InputValue input;
            input.kind = InputCounter;
            input.number = number;
            input.count = count;
            return input;
        }

        InputKind kind = InputDigital;
        uint32_t number = 0;
        uint8_t state = 0;       // digital: the two-bit state (1 off, 2 on), stored as given
        float value = 0.0f;      // analog
        int32_t count = 0;       // counter
        bool normalized = false; // analog
        bool overflow = false;   // analog; counter: the carry
        bool step = false;       // analog: a step position in transient state
        bool single = false;     // digital: a single point
        bool adjusted = false;   // counter
        uint8_t sequence = 0;    // counter: the reading's sequence number, 0 to 31 (bits 0-4 kept)
        bool invalid = false;
        bool notTopical = false;
        bool substituted = false; // digital, analog: set by an operator or an automatic source
        bool blocked = false;     // digital, analog: blocked for transmission at its source
        // The value's time tag (UTC); not-a-date-time for a value without.
        boost::posix_time::ptime time;
        bool timeInvalid = false;
        // A digital input's change is an event even before the gateway is
        // initialised, unless it answers an interrogation; analog and
        // counter values are events once the gateway is initialised.
        bool spontaneous = false;
        bool interrogated = false;
    };
    // Stores the value in every database object its number stands for (the
    // channel's index map of its kind), in the step that received it; a
    // time tag is kept as given (an IEC master cuts its tags to whole ms),
    // and is marked invalid while the gateway's time is. Nothing
    // without a core or a channel, nor while the protocol is signal-blocked.
    // A value the database refuses costs only itself (logged). Virtual so
    // that a harness can watch what a protocol stores; an override calls
    // this one to store.
    virtual void StoreInput(const InputValue& input);
    // Sets the invalid and not-topical flags on the present value of every
    // database object the master's object number stands for; the value and
    // its other flags stay, and the change is an event once the gateway is
    // initialised. Nothing while the protocol is signal-blocked, nor for a
    // number that stands for no object.
    void MarkInput(InputKind kind, uint32_t number, bool invalid, bool notTopical);
    // The protocol's event buffer holds an input event of the kind (asked of
    // the database, whatever the channel maps: a slave maps no inputs of its
    // own). False without a buffer or a core.
    bool HasBufferedInputEvents(InputKind kind);
    // The protocol's event buffer holds a digital (analog) output command.
    bool HasBufferedCommands(bool digital);

    // ---- Polling state, timeouts, status DI ----

    EPollingState updatePollingState();
    void increaseTimeoutCounter();
    // True when the protocol has just become connected (the channel then
    // asks for a refresh of all values).
    bool clearTimeoutCounter();
    // Each change is reported to Gateway::System::ServiceStateChanged.
    bool isRemovedFromPolling() const { return m_removedFromPolling.load(std::memory_order_relaxed); }
    // When the master was last taken out of polling, in milliseconds since the
    // epoch (0: never); for the operator's page, read from any thread.
    int64_t getRemovedSinceMs() const { return m_removedSinceMs.load(std::memory_order_relaxed); }
    // Timeouts counted since the start, and polls tried again (after a
    // timeout's back-off or after the remove time); for monitoring, read
    // from any thread.
    uint64_t getTimeoutsTotal() const { return m_timeoutsTotal.load(std::memory_order_relaxed); }
    uint64_t getRetriesTotal() const { return m_retriesTotal.load(std::memory_order_relaxed); }
    // Poll cycles the master has ended (each of its reads sent once since
    // the cycle before), for a consumer that waits for a device's whole
    // answer; read from any thread. A master that polls in cycles counts
    // them (PollCycleEnded); another leaves 0.
    uint64_t getPollCycles() const { return m_pollCycles.load(std::memory_order_relaxed); }
    void PollCycleEnded() { m_pollCycles.fetch_add(1, std::memory_order_relaxed); }
    // Changes a consumer with a store of its own (the Sparkplug edge node's
    // store-and-forward) dropped, oldest first, because the store was full;
    // none for a protocol without such a store. Read from any thread.
    virtual std::optional<uint64_t> StoreDroppedTotal() const { return std::nullopt; }
    // A protocol that hands input events to a peer that confirms them (a
    // control centre, the edge node's broker) reads them from the event
    // journal: everything its peer has not confirmed survives a restart. It
    // answers the kinds it reads (bit 0 digital, 1 analog, 2 counters): every
    // event of those kinds must be read and acknowledged, or the journal
    // keeps it for the protocol; 0 reads none from the journal.
    virtual uint32_t EventJournalKinds() const { return 0; }
    // The connection on which a centre has data transfer with this protocol
    // (an IEC 104 STARTDT): the index of the channel's port it came on and
    // since when, in milliseconds since the epoch. None while no connection
    // has it, and for a protocol that knows no data transfer. For the
    // operator's page, read under the channel's lock.
    struct DataTransfer {
        uint32_t port = 0;
        int64_t sinceMs = 0;
    };
    virtual std::optional<DataTransfer> GetDataTransfer() const { return std::nullopt; }
    void EnablePolling();
    // The channel's port reopened: back into polling when it is a TCP/IP port.
    void RetryConnecting();
    void ResetCommunication();
    bool isResetCommunication() const { return m_resetCommunication; }
    void ResetCommunicationDone();
    void RefreshAllValues();
    bool isRefreshAllValues() const { return m_refreshAllValues; }
    void clearRefreshAllValues() { m_refreshAllValues = false; }

    // ---- End of an interrogation ----

    // True for a protocol that tells the end of its own general
    // interrogation (InterrogationEnded): the core waits for these when it
    // forwards a control centre's interrogation, and for no other.
    virtual bool EndsInterrogation() const { return false; }
    // Runs ended once, at the next end of this protocol's own interrogation
    // (replacing one set before and not yet run).
    void AwaitInterrogationEnd(std::function<void()> ended);
    // The protocol's own interrogation has ended: terminated, given up after
    // its bound, lost with the link, or never needed (nothing to ask). Safe
    // from any thread; the awaited function runs without a lock held.
    void InterrogationEnded();
    void SetStatusDi(bool connected);
    // The status DI index lies inside the database's DI table.
    bool hasStatusDi();
    // True when the status DI shows "connected"; throws std::runtime_error
    // "no status di" when the protocol has none.
    bool getStatusDi();
    // Retry time = now + delay.
    void schedulePortRetry(const boost::posix_time::time_duration& delay);

    // ---- Periodic tasks ----

    // Binds DoTimeSync (through the channel's strand) to the time-sync task
    // and answers the task; the channel runs it at once.
    Gateway::ErrTaskIo& BindTimeSyncTask();
    void DoTimeSync(const boost::system::error_code& ec);
    // Binds DoPeriodicGi and runs it at once.
    void StartPeriodicalGI();
    void DoPeriodicGi(const boost::system::error_code& ec);
    const boost::posix_time::ptime& getNextPeriodicGi() const { return m_nextPeriodicGi; }

    // ---- EventLogger::Owner ----

    const CSetupProtocol* GetEventLogSetup() const override { return m_setup; }
    Database::TimeZonePtr GetEventLogTimeZone() const override;

protected:
    // Looks the master links of setup block 1 up and the status DI of block 6.
    void collectMasterObjectIds();

private:
    template <class Record>
    int32_t readEvent(Record& out, int (CDatabaseEngine::*read)(uint32_t, Record&));
    template <class Ack>
    void ackEvent(uint32_t index, uint32_t kind, Ack ack);
    // An output command as this protocol was handed it, from its read until
    // the next read of the same protocol object number.
    struct HandedOutCommand {
        uint32_t index = 0;  // the database index
        int32_t commandType = 0;
        float value = 0.0f;  // a DO command's state, or the set-point
        bool normalized = false;
        bool activation = true;
        bool acknowledged = false;     // the protocol has consumed it
        bool confirmed = false;        // its execution was confirmed (ExecOk)
        bool answered = false;         // its final answer was given
        bool endedByLinkLoss = false;  // ended when the link was lost: later answers are ignored
    };
    bool anyProtocolOwnsOutput(bool digital, uint32_t index);
    // The gateway's protocols that execute the output (executesOutput),
    // each with its event buffer.
    std::vector<CProtocol*> executingProtocols(bool digital, uint32_t index);
    // Their event buffers: the queues a command of the output must fit in.
    std::vector<uint32_t> executorBuffers(bool digital, uint32_t index);
    // The command handed out for the number, or null (logged) when none was
    // or the link loss has ended it.
    HandedOutCommand* handedOutCommand(bool digital, uint32_t number, const char* operation);
    void noteHandedOut(bool digital, uint32_t number, uint32_t index, int32_t commandType, float value,
                       bool normalized, bool activation);
    // Whether this protocol's own links (else its channel) execute the output.
    bool executesOutput(bool digital, uint32_t index);
    // standby: the side may no longer act (the commands the protocol took
    // and answered itself end too, so a late answer is dropped).
    void endHandedOutCommands(bool standby = false);
    // The next command of the protocol's queue, as Get...OutputCommand,
    // whether or not the side may act.
    int32_t takeDigitalOutputCommand(Database::SDigitalOutputCommand& out);
    int32_t takeAnalogOutputCommand(Database::SAnalogOutputCommand& out);
    // Refuses every command of the queue (RefuseHeldCommands), or withdraws
    // it (standby: WithdrawQueuedCommands).
    void refuseQueuedCommands(bool standby);
    void logInfo(const std::string& text) const;
    void bindTask(Gateway::ErrTaskIo& task, void (CProtocol::*handler)(const boost::system::error_code&));

    CChannel* m_channel;
    void* m_engine = nullptr;
    CSetupProtocol* m_setup;
    std::string m_protocolIdString = "protocol";
    std::atomic<bool> m_timeSyncRequest{false};
    uint32_t m_eventBufferId = NoEventBuffer;
    uint32_t m_selectTimeoutMs = 10000;
    // The commands the database's select rule refused, and those it refused
    // because this side of a pair may not act: one WARN per burst of each.
    std::shared_ptr<Gateway::Commands::RefusalLog> m_selectRefusals;
    std::shared_ptr<Gateway::Commands::RefusalLog> m_standbyRefusals;
    // Those refused because they did not fit behind the commands waiting
    // for their output's device: one WARN per burst and output (digital,
    // database index).
    std::map<std::pair<bool, uint32_t>, std::shared_ptr<Gateway::Commands::RefusalLog>> m_queueRefusals;
    // command: what was refused ("DO 3 execute").
    void selectRefused(Database::SelectVerdict verdict, bool digital, uint32_t index, const std::string& command);
    void tellSelectRefusals();
    std::vector<uint32_t> m_masterObjectIDs[3];
    bool m_initialized = false;
    uint32_t m_statusDiIndex = NoStatusDi;
    uint32_t m_timeoutRemoveCount = 5;
    uint32_t m_timeoutCounter = 0;
    EPollingState m_pollingState = POLLING_ACTIVE;
    boost::posix_time::time_duration m_timeoutRemoveTime = boost::posix_time::seconds(20);
    libcpp::Timer m_removeTimer{20000};
    bool m_resetCommunication = false;
    bool m_refreshAllValues = false;
    std::mutex m_interrogationEndLock;
    std::function<void()> m_interrogationEnd;
    EventLogger m_eventLogger;
    log4cxx::LoggerPtr m_logger;
    log4cxx::LoggerPtr m_setupLogger;
    SetupNode m_deviceNode;
    SetupNode m_protocolNode;
    bool m_giForwarding = true;
    bool m_statusDiWritten = false;
    bool m_timeoutMessagesSuppressed = false;
    // Read by the monitoring from another thread.
    std::atomic<bool> m_removedFromPolling{false};
    std::atomic<int64_t> m_removedSinceMs{0};
    std::atomic<uint64_t> m_timeoutsTotal{0};
    std::atomic<uint64_t> m_pollCycles{0};
    std::atomic<uint64_t> m_retriesTotal{0};
    std::string m_id;
    Database::TimeZonePtr m_timeZone;
    bool m_timeSyncSource = false;
    bool m_timeSyncSourceGiven = false;
    bool m_timeSyncTarget = false;
    bool m_timeSyncIntervalSet = false;
    boost::posix_time::time_duration m_timeSyncInterval;
    std::unique_ptr<Gateway::ErrTaskIo> m_timeSyncTask;
    std::unique_ptr<Gateway::ErrTaskIo> m_periodicGiTask;
    std::string m_comment;
    std::string m_portName;
    bool m_portRetryPending = false;
    // On the monotonic clock (getMonotonicTime), as the last timeout's time.
    boost::posix_time::ptime m_portRetryTime;
    bool m_isMaster = false;
    boost::posix_time::time_duration m_pollingTimeout = boost::posix_time::milliseconds(500);
    boost::posix_time::ptime m_lastTimeoutTime;
    boost::posix_time::ptime m_nextPeriodicGi;
    // The output commands handed out to this protocol, by protocol object
    // number: [0] DO, [1] AO.
    std::map<uint32_t, HandedOutCommand> m_handedOutCommands[2];
    // Expires when the protocol goes: a task run still queued on the
    // channel's strand then does nothing.
    std::shared_ptr<int> m_life = std::make_shared<int>(0);
};
