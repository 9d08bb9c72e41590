#pragma once
// The application layer of IEC 60870-5-101 (balanced, unbalanced master and
// slave) and IEC 60870-5-104 (controlling and controlled station).
//
// One call of main() is one processing step: the send side fills m_txAsdu
// with at most one ASDU (test replies, confirmations, interrogation answers,
// events of the core, commands for a device), the link layer runs once, and
// its result is acted on: a received ASDU is decoded, its process values
// stored through the protocol's input store at once, its other content
// turned into core messages or state for the next send steps; a
// confirmation acknowledges the events the sent ASDU carried, a closed
// connection hands the events that were sent but never confirmed back to
// the database.
//
// Inputs: the core-to-protocol queue (events, commands, responses, the
// gateway-initialized and time-sync notices), the received ASDUs, the
// protocol's input store and the clock. Outputs: the ASDU offered to the
// link layer, the values stored and the protocol-to-core queue.
//
// Threads: main and everything it calls run on the channel's polling step.
// m_stateLock guards the interrogation list and the wake-up data (touched by
// the redirection partner and the gateway's wake-up signal); m_queueLock the
// queues that partner layers fill.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "iec/C101Data.h"
#include "iec/CEventQueue.h"
#include "iec/CIecDataLayer.h"
#include "iec/InterrogationWatch.h"
#include "iec/app/FrameTags.h"
#include "protocol/CommandRules.h"
#include "system/time/Timer.h"

namespace boost::system {
class error_code;
}

namespace Gateway {
class ErrTaskIo;
}

namespace Retranslation2 {
class Data;
}

namespace coreToProt {
class SEventDigitalInputWithTimetag;
class SEventAnalogInputWithTimetag;
class SEventCounterInputWithTimetag;
} // namespace coreToProt

class CConfigurationEngine;
class CIecLinkLayer;
class CSetupObjectBase;
class CProtocol;

class CIec104LinkLayer;

namespace Iec101Types {
struct Type;
}

class CIec101DataLayer : public CIecDataLayer {
public:
    // A controlling station out of polling: see refuseCommandsOfLostLink.
    void RefuseHeldCommands() override;
    // "No data": the polled class has nothing to send.
    class NoData : public std::runtime_error {
    public:
        NoData() : std::runtime_error("No data") {}
    };

    struct SInterrogationStatus {
        uint8_t qualifier = 0;
        // Station/group interrogation: value requests not yet answered.
        // Setup reads: 0 ready, 1 read outstanding, -1 no more data.
        int32_t counter = 0;
        // 0 new (confirmation due), 1 new without confirmation, 2 running,
        // 3 finished (termination due), 4 confirmed, waiting for the
        // changes stored before it to go out.
        int32_t state = 0;
        // The connection that asked for it (its connection buffer's
        // identity): the interrogation ends with that connection.
        uint64_t connection = 0;
        // The originator address of the request: its confirmation, values
        // and termination carry it back.
        uint8_t originator = 0;
        // The station's own pass after its event buffer lost events (see
        // watchLosses): the values of a station interrogation without its
        // confirmation and termination. A centre's station interrogation
        // takes it over.
        bool unsolicited = false;
    };

    // One input event of the core, converted for its object of the
    // station: what every kind shares.
    struct InputEvent {
        uint32_t code = 0;    // 1000 + kind, 1100 + kind with a time tag, 600 + kind a status
        uint32_t index = 0;   // database index
        boost::posix_time::ptime time;
        bool timeInvalid = false;
        uint32_t value = 0;   // element value
        uint32_t quality = 0; // quality octet
        uint8_t type = 0;     // ASDU type id; 0: the station has no object for the index
        uint32_t address = 0; // information object address
    };

    // Time fields of a clock synchronisation; -1 (0xFFFF) = not set.
    struct SClockFields {
        int8_t year = -1, month = -1, day = -1, hour = -1, minute = -1, second = -1;
        uint16_t millisecond = 0xFFFF;
        // The local time is summer time (the SU bit of a CP56 tag).
        bool summer = false;
    };

    CIec101DataLayer(CProtocol* protocol, CIecLinkLayer* linkLayer, CEventQueue* coreToProtocol,
                     CEventQueue* protocolToCore, CConfigurationEngine* masterConfiguration,
                     CConfigurationEngine* slaveConfiguration, bool twoOctetCause, int32_t commonAddressLength,
                     int32_t objectAddressLength, int32_t commonAddress, bool shortTimeTags, bool timeSyncEnabled);
    ~CIec101DataLayer() override;

    // ---- Data-layer slots ----

    int32_t main() override;
    bool IsAsduQueueEmpty() override { return true; }
    int64_t CommandRefusalsDueInMs() override;
    void RequestDataImpl(uint32_t requestClass) override;
    bool IsDataImpl(uint32_t requestClass) override;
    uint32_t GetQueuedAsduCountImpl(uint32_t commonAddress) override;
    bool IsAnswerWaiting() override;
    bool IsAnswerOffered() override;
    void GiveUpOwedAnswers() override;

    // ---- Step schedule ----

    // How long from now the layer can go without a step, in the state its
    // last step left it in, for what it does on its own (StepSchedule's
    // kNow: something to send or to answer; kNever: nothing until received
    // bytes, a core message or a command ask for a step). The link layer's
    // own timers are not included. Called under the channel's lock.
    std::chrono::milliseconds DueIn();

    // ---- Partners and wake-up ----

    // The queue of buffered ASDUs for a common address (the caller holds
    // m_queueLock of this layer).
    std::deque<std::unique_ptr<C101Data>>& GetAsduQueue(uint32_t commonAddress);
    bool HasLinkRedirection();
    CIecLinkLayer* GetLinkRedirection();
    uint32_t getAsduAddress() const { return static_cast<uint32_t>(m_commonAddress); }
    // The I/O board's next wake-up, at a wall-clock instant (the core's
    // announcement) or after a time; either way it counts down on the
    // monotonic clock from the call, so a step of the wall clock before the
    // message leaves changes none of its minutes.
    void setWakeUpTime(const boost::posix_time::ptime& wakeUp);
    void setWakeUpIn(const boost::posix_time::time_duration& after);
    void OnGiRequestTimer(const boost::system::error_code& ec);
    std::recursive_mutex& QueueLock() { return m_queueLock; }
    // ASDUs forwarded to this layer and dropped because its queue was full.
    uint64_t GetForwardDroppedCount() const { return m_forwardDropped; }

    // ---- Interrogation (controlled and controlling station) ----

    void RequestGI();
    bool isStationInterrogationRunning();
    void insertInterrogationStatusFirst(uint8_t qualifier, int32_t counter, int32_t state);
    uint32_t getCurrentInterrogationQualifier();
    // The originator address of the interrogation being answered (0 when none).
    uint8_t getCurrentInterrogationOriginator();
    bool internal_decreaseGeneralInterrogationCounter(uint32_t qualifier);
    void internal_setDataInterrogationStatus(uint32_t qualifier, int32_t status);

    // ---- Small services ----

    void sendProtocolInitialized();
    void acknowledgeSentEvents();
    // The link took the send message into a frame it keeps until the peer
    // confirms it: the message's events are acknowledged to the database.
    void handOverSentEvents(uint64_t taken);
    // The fate of a tagged frame (see FrameTags.h): its events are
    // acknowledged to the core, or handed back to the event buffer.
    void FrameOutcome(uint64_t tag, bool confirmed);
    // Completes the fields a short time tag does not carry: year to hour from
    // the last received clock synchronisation, the rest from the local clock.
    void completeTimeFields(SClockFields& fields) const;
    // The time tag of a received object as it stands on the line (fields
    // the tag does not carry read as missing); invalid: the tag's IV bit.
    static SClockFields ObjectClock(const C101Data& asdu, uint32_t index, bool& invalid);
    const SClockFields& receivedClockSync() const { return m_receivedClockSync; }
    const std::deque<std::pair<uint32_t, uint32_t>>& pendingAcknowledgements() const
    {
        return m_pendingAcknowledgements;
    }
    const C101Data& txAsdu() const { return m_txAsdu; }

    // Splits a UTC time into the local fields of a zone (year modulo 100).
    static boost::posix_time::ptime PreciseUtcNow();
    static void splitLocalTime(const boost::posix_time::ptime& utc, const CProtocol& protocol, SClockFields& out);

private:
    // ---- Main step and received dispatch ----
    int32_t general_procReceivedData();
    int32_t receiveLocally(uint8_t type);
    // A received ASDU of a type of the standard, by the handler of its row.
    void receiveStandardType(const Iec101Types::Type& row);
    void forwardAsdu(CIec101DataLayer& receiver, uint32_t commonAddress, uint8_t type);
    void onConnectionClosed();
    void releaseUnconfirmedEvents();
    bool sendData_linkTranslation(uint32_t requestClass);
    bool LinkTranslate(std::deque<std::unique_ptr<C101Data>>& queue, uint32_t requestClass);
    void copyAsduInto(C101Data& message, uint32_t commonAddress, C101Data& source);
    bool admitMaintenance(uint8_t type);
    // The reset process command's qualifier for the reset of the time-tagged
    // event buffer.
    static constexpr uint32_t kResetEventBuffer = 2;
    // Drops the input events of this protocol's event buffer that it has not
    // yet read (the reset of the event buffer), with one line.
    void discardWaitingEvents();
    // A controlled station answers a request it cannot serve with the
    // request itself, the P/N bit and the refusing cause (44 to 47).
    void refuse(uint8_t cause);
    // The received request sent back with another cause octet (P/N bit
    // included), its test bit kept, before anything else is sent.
    void mirror(uint8_t causeOctet);
    // The connection the received ASDUs come from now: the 104 connection
    // with data transfer started, else the first connection buffer's.
    uint64_t servingConnection();
    // A peer's mistake (a refusing cause 44 to 47, or one of the kinds
    // below): the first of its kind on the serving connection is logged as
    // a warning, the repetitions at debug level; never as an error.
    // Kinds of peer mistakes besides the refusing causes 44 to 47; a
    // device's refusals take the four kinds from MistakeRefusedByDevice.
    enum PeerMistake : uint32_t {
        MistakeTimeTag = 1,
        MistakeObjectCount = 2,
        MistakeCause = 3,
        // Not the peer's mistake, logged the same way: a clock
        // synchronisation the station could not carry out.
        MistakeClockNotSet = 4,
        MistakeRefusedByDevice = 50
    };
    void peerMistake(uint32_t kind, const std::string& text);
    // A centre's command refused for its value or type: the request is
    // mirrored with the cause octet, a DEBUG line says why, and the burst
    // is one WARN (m_commandRefusals).
    void commandRefused(uint8_t causeOctet, const std::string& text);
    // The milliseconds of the monotonic clock (the clock seam).
    static int64_t clockMs();
    // Interrogations whose connection ended are dropped with the values
    // still asked of the core for them and what was built to send for them.
    void dropInterrogationsOfEndedConnections();
    // Removes an interrogation entry; the values the core still has to
    // answer for it are dropped when it was the one being answered.
    void removeInterrogation(std::deque<SInterrogationStatus>::iterator entry);
    // The set-point type of a slave analog output's object (48, 49 or 50).
    static uint8_t SlaveSetpointType(const CSetupObjectBase* object);
    // A centre's set-point element of type 48 (as its fraction), 49 or 50
    // as the value it says.
    static double CentreSetpoint(uint8_t typeId, uint32_t raw);
    bool peerAdmitted();
    // Whether a controlled station sets the clock from its centre's clock
    // synchronisation (see procData_timeSyncronisation).
    bool IsTimeSource() const;

    // ---- Send dispatch ----
    void general_procSendData();
    bool sendItems();
    void dispatchCoreEvent(bool fromSetpoints);
    bool handleCoreEvent(CEventQueue::CEvent& event, bool broadcast, bool refresh);
    void pollCoreEvents(bool fromSetpoints);
    void sendData_TimesyncCommand();
    void sendData_spontaneousTimesync(int8_t year, int8_t month, int8_t day, int8_t hour, bool summer = false);
    bool sendSetpointCommand();
    // A controlling station whose device's link is down refuses every
    // command it holds for the device (in the send message, in its queues
    // and in the database) with a negative confirmation and drops it: a
    // command is never kept to be carried out once the device is back.
    void refuseCommandsOfLostLink();
    bool deviceLinkLost();
    bool sendSetpointConfirmation();
    void buildTimeSyncMessage(uint8_t cause, const SClockFields& time, uint8_t originator = 0);
    void buildEndOfInitialization();
    void buildInterrogationCommand(uint8_t qualifier, uint8_t cause, uint8_t originator = 0);
    void newTx(uint8_t type, uint8_t cause, bool sequence = false, uint8_t originator = 0);

    // ---- Received commands, setup data, redirection ----
    void procData_interrogationCommand();
    void procData_timeSyncronisation();
    void procData_digitalOutputCommand(uint8_t type);
    void pairForceCommand(uint8_t type, uint8_t state, bool select, uint8_t cause, uint32_t address);
    void procData_analogOutputCommand();
    void procData_ioModuleSetupData();
    void procData_setupData();
    void RedirectData(uint32_t device);

    // ---- Interrogation and tunnel sending ----
    bool sendData_interrogationCommand();
    int32_t internal_checkGeneralInterrogationData(SInterrogationStatus& entry, bool start);
    int32_t requestSetupRead(SInterrogationStatus& entry, bool start);
    int32_t gatherInterrogation(SInterrogationStatus& entry, bool start);
    bool olderChangesFirst(const SInterrogationStatus& entry);
    // Input changes the station holds that have not reached the centre: read
    // and unconfirmed, held for the next ASDU, in the queues, in the buffer.
    bool inputChangesWaiting();
    // A controlled station whose event buffer lost events it had not taken
    // (a full event journal or history) sends the present value of every
    // object from the image, as a station interrogation answers (cause 20),
    // once the changes still waiting have gone: the centre's image is true
    // again where the changes that brought it are gone.
    void watchLosses();
    bool m_lossBaseline = false;  // the losses before the first centre are its own interrogation's
    uint64_t m_lostSeen = 0;
    bool sendData_retranslation();
    template <class Message>
    void sendSetupData(const Message& message, uint8_t cause, uint8_t qualifier, uint8_t typeId,
                       uint8_t qualifierOctet);
    template <class Message>
    void sendIoModuleSetupData(const Message& message, uint8_t cause);
    bool isSetupReadPending();

    // ---- Received process data ----
    void procData_digitalInput();
    void procData_analogInput();
    void procData_counterInput();
    bool GetObjectTimeTag(boost::posix_time::ptime& utc, C101Data& message, int32_t index, bool& invalid);
    // Stores a received object's value (a CProtocol::InputValue with its
    // kind, number, value and quality filled) through the protocol in this
    // step, with the cause's flags and the object's time tag when it has one.
    template <class Input>
    void storeReceived(Input& input, uint32_t object, uint8_t cause);

    // ---- Event transmission and class polls ----
    void procEvent_digitalInputEvent(CEventQueue::CEvent& event);
    void procEvent_analogInputEvent(CEventQueue::CEvent& event);
    void procEvent_counterInputEvent(CEventQueue::CEvent& event);
    template <class Kind>
    void packInputEvents();
    // A station interrogation's values on a 104 link, read from the image
    // a frame's worth at a time (see the definition).
    static constexpr uint32_t kMaxInterrogationRun = 127;
    int32_t packInterrogationValues(SInterrogationStatus& entry);
    template <class Kind>
    int32_t packInterrogationRun(SInterrogationStatus& entry, uint32_t& position);
    // Packs events of the protocol's event buffer, read from the database
    // in this step, straight into the empty send message: one ASDU of one
    // type, of the first kind from firstKind to lastKind (0 DI, 1 AI, 2 CI)
    // that has events. True when the send message was filled.
    bool packBufferEvents(uint32_t firstKind, uint32_t lastKind);
    // Makes the next event of a kind of the event buffer the held one
    // (reading it from the database when none is held); false when the
    // buffer has none.
    bool nextBufferEvent(uint32_t kind);
    int32_t readBufferEvent(uint32_t kind, InputEvent& out);
    // An event of the kind is held or waits in the event buffer.
    bool bufferEventsWaiting(uint32_t kind);
    void acknowledgeInputEvent(uint32_t kind, uint32_t index);
    void procEvent_digitalOutputCommand(CEventQueue::CEvent& event);
    void procEvent_digitalOutputResponse(CEventQueue::CEvent& event);
    void procEvent_refreshValues(CEventQueue::CEvent& event);
    void PollClass1();
    void PollClass2();
    bool hasInputEvents(uint32_t kind);
    bool hasCommandsToSend(bool digital);

    // ---- Core messages ----
    template <class Message>
    void toCore(const Message& message)
    {
        toCoreImage(message.getEventCode(), message.image(), static_cast<uint32_t>(sizeof message));
    }
    void toCoreImage(uint32_t code, const uint8_t* image, uint32_t size);
    void digitalOutputResponseToCore(uint32_t index, uint8_t state, bool select, bool negative, bool termination,
                                     bool activation);

    std::recursive_mutex m_queueLock;
    std::recursive_mutex m_stateLock;
    C101Data m_rxAsdu;
    C101Data m_txAsdu;
    // (kind, object index) of events in sent ASDUs, per ASDU in send order:
    // the front group belongs to the ASDU the link layer confirms next.
    std::deque<std::pair<uint32_t, uint32_t>> m_pendingAcknowledgements;
    // With a tagging link layer: the events of the sent frames not yet
    // confirmed by the peer, oldest first, each with its frame's tag (one
    // ring-like deque: no allocation per event in the steady state).
    struct SentEvent {
        uint64_t tag;
        uint32_t kind;
        uint32_t index;
        uint64_t sequence = 0;  // its event journal sequence when handed over (0: none)
    };
    std::function<uint64_t()> m_sentFrameTag;
    // Set on an IEC 60870-5-104 link: one call of main() then goes on with
    // further steps while each one sent an ASDU and the link can send more.
    CIec104LinkLayer* m_link104 = nullptr;
    int32_t step();
    std::deque<SentEvent> m_sentEvents;
    // The events a 104 link took in its frames (handOverSentEvents), until
    // the peer confirms each frame (FrameOutcome).
    std::deque<SentEvent> m_handedOver;
    static constexpr std::size_t MaxHandedOver = 65536;
    // The journal sequences of the events of the frames the peer confirmed
    // in the link's step, per kind (their vectors kept from step to step);
    // confirmCollected confirms them together once the step is over.
    std::vector<uint64_t> m_confirming[3];
    void confirmCollected();
    // The tag of entries whose ASDU the link has not taken yet.
    static constexpr uint64_t Untaken = UINT64_MAX;
    // The newest tag of a frame the link dropped unconfirmed (FrameOutcome):
    // a frame it took and dropped in the same step is known by it.
    uint64_t m_lastDroppedTag = 0;
    void tagHandedOver(uint64_t taken);
    // Per kind (0 DI, 1 AI, 2 CI): the event read from the event buffer
    // that did not fit the ASDU being packed, converted for its object; it
    // leaves first in a later ASDU. Its read stays pending in the database,
    // so a lost link hands it out again.
    struct HeldEvent {
        bool valid = false;
        InputEvent event;
    };
    HeldEvent m_held[3];
    uint64_t m_lastSentTag = UINT64_MAX;
    std::deque<SInterrogationStatus> m_interrogationStatus;
    uint8_t m_originatorAddressLength;
    int32_t m_commonAddressLength;
    int32_t m_objectAddressLength;
    int32_t m_commonAddress;
    bool m_shortTimeTags;
    bool m_timeSyncEnabled;
    uint32_t m_setupReadOffset = 0;
    uint32_t m_interrogationDiIndex = 0;
    uint32_t m_interrogationAiIndex = 0;
    uint32_t m_interrogationCiIndex = 0;
    int32_t m_clockSyncConfirmationPending = 0;
    // The originator address of the clock synchronisation to confirm.
    uint8_t m_clockSyncOriginator = 0;
    // Per analog output (database index): the originator address of its
    // last set-point, which its confirmation carries back.
    std::map<uint32_t, uint8_t> m_setpointOriginators;
    bool m_redirectConfirmationPending = false;
    SClockFields m_receivedClockSync;
    SClockFields m_spontaneousClockSync;
    bool m_protocolInitializedSent = false;
    bool m_gatewayInitialized = false;
    bool m_timeSyncRequested = false;
    uint32_t m_nextSetupIndex = 0;
    bool m_setupReadPending = false;
    libcpp::Timer m_setupReadTimer{5000};
    uint32_t m_redirectionTarget = 0;
    int32_t m_timeSyncCorrection = 0;
    bool m_linkLoggerSet = false;
    bool m_giRequested = false;
    // Our station interrogation went out and its confirmation has not come:
    // another request meanwhile is the same interrogation.
    bool m_giAwaitingConfirmation = false;
    std::deque<std::unique_ptr<C101Data>> m_forwardQueue;
    uint64_t m_forwardDropped = 0;
    bool m_forwardDropBurst = false;
    std::map<uint32_t, std::deque<std::unique_ptr<C101Data>>> m_linkTranslationQueues;
    std::map<uint32_t, std::deque<std::unique_ptr<C101Data>>>::iterator m_linkTranslationCursor;
    std::unique_ptr<Gateway::ErrTaskIo> m_giRequestTask;
    bool m_isUnbalancedSlave = false;
    bool mIsRequestClass1 = false;
    bool misRequestClass2 = false;
    CEventQueue m_class1Events;
    CEventQueue m_class2Events;
    bool m_batteryPowered = false;
    bool m_ioBoard = false;
    bool m_powerOffPending = false;
    bool m_wakeUpPending = false;
    bool m_firstWakeUp = true;
    int64_t m_wakeUpDueUs = 0;  // monotonic microseconds of the wake-up
    std::deque<C101Data> m_priorityAsdus;
    // A reset process command is confirmed first and handed to the core
    // only once the link has taken its confirmation (Offered, then sent), so
    // the confirmation leaves before the reset is carried out. Dropped with
    // the confirmation when the connection ends before.
    enum class ResetConfirmation { None, Queued, Offered };
    ResetConfirmation m_resetConfirmation = ResetConfirmation::None;
    uint32_t m_confirmedResetCode = 0;
    int32_t m_reportedCommunicationState = 255;
    // A controlling station's link state at the last step (balanced 101
    // links keep theirs in m_reportedCommunicationState).
    bool m_communicationWasOk = false;
    std::map<uint32_t, CIecDataLayer*> m_linkTranslationTargets;
    bool m_isMaster = false;
    // The command the send message holds while it waits for the link layer
    // (valid only while the send message is not empty).
    struct CommandInTx {
        bool valid = false;
        bool digital = true;
        uint32_t number = 0;  // digital: database index; analog: object
        uint8_t state = 0;
        bool select = false;
        bool activation = true;
        float value = 0.0f;
        bool normalized = false;
        // The link has written it to the line (once is enough: a
        // repetition of a frame on the line is the link's own).
        bool written = false;
    };
    CommandInTx m_commandInTx;
    // A centre's command handed to the output's owner (a field device's
    // master) whose answer has not come back: the request as received, and
    // whether its positive confirmation went and its termination is owed.
    // By (digital output, database index), oldest first: a command may
    // follow another to the same output before the first is answered, and
    // the device answers them in turn. withdrawn: the commands were given up
    // (GiveUpOwedAnswers); the one left awaits the device that has it.
    struct OwedCommand {
        C101Data request;
        bool terminationOwed = false;
    };
    struct OwedCommands {
        std::deque<OwedCommand> commands;
        bool withdrawn = false;
    };
    std::map<std::pair<bool, uint32_t>, OwedCommands> m_commandsOwed;
    void commandOwed(bool digital, uint32_t index);
    // The answer to a centre's command built: what is owed for it changes.
    void commandAnswered(bool digital, uint32_t index, uint8_t cause, bool execute);
    // A device's answer to this station's commands is on its way through
    // the database or the core's queue.
    bool commandAnswersInTransit();
    // A controlled station on a 101 link whose side may no longer act gives
    // its centre's commands up once the devices' answers have had their
    // time (m_yieldHold, started at the yield).
    void giveUpAtAYield();
    bool m_yieldHoldSet = false;
    libcpp::Timer m_yieldHold;
    // The send message is an answer this layer built (a confirmation, a
    // termination, a mirror), taken from m_priorityAsdus (valid only while
    // the send message is not empty).
    bool m_answerInTx = false;
    // Digital commands sent to the device whose confirmation has not come,
    // by database index: refused when the device's link is lost.
    std::map<uint32_t, CommandInTx> m_commandsAwaitingConfirmation;
    // Ends our station interrogation when it brings no answer within its
    // bound.
    InterrogationWatch m_giWatch{WatchHost(m_protocol)};
    bool m_isBalanced = false;
    // The peer mistakes logged as warnings on the connection named, one bit
    // per kind (see peerMistake).
    uint64_t m_mistakeConnection = UINT64_MAX;
    // The 104 connection with data transfer at the last step (0: none yet).
    uint64_t m_servedConnection = 0;
    uint64_t m_mistakesLogged = 0;
    // A centre's refused commands (a value the output cannot take, a type
    // not the output's): one WARN per burst.
    Gateway::Commands::RefusalLog m_commandRefusals{"the 101 station"};
    uint32_t m_wakeUpConnection = 0;
    // Expires with the layer: a queued timer run does nothing then.
    std::shared_ptr<int> m_life = std::make_shared<int>(0);
};
