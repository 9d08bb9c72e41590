#pragma once
// The process image of the gateway: every digital input, analog input,
// counter, digital output and analog output in seven tables behind one lock.
//
// The engine decides when a newly stored input value is an event, keeps one
// event buffer per consuming protocol (the same buffer id in all seven
// tables), and routes output commands from the protocol that sends them to
// the protocol that executes them, and the responses back to the sender only.
//
// Every stored value, command and response is reported to the storing
// protocol's EventLogger. The add operations never change the caller's
// record: inversion, fallback and changes of command or response type are made
// on the engine's working copy, which is what is stored and reported.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "database/engine/DatabaseReturnValue.h"
#include "database/engine/SelectHolds.h"
#include "database/table/CDatabaseTable.h"
#include "database/table/DatabaseRecords.h"
#include "system/lock/Lock.h"

class CSetupObjects;
class EventLogger;
namespace Database {
class JournalRoads;
namespace Journal {
class EventJournal;
struct EventRecord;
}
} // namespace Database

class CDatabaseEngine {
public:
    using Event = Database::Event;
    using SDigitalInput = Database::SDigitalInput;
    using SAnalogInput = Database::SAnalogInput;
    using SCounterInput = Database::SCounterInput;
    using SDigitalOutputCommand = Database::SDigitalOutputCommand;
    using SDigitalOutputResponse = Database::SDigitalOutputResponse;
    using SAnalogOutputCommand = Database::SAnalogOutputCommand;
    using SAnalogOutputResponse = Database::SAnalogOutputResponse;
    using SInputConf = Database::SInputConf;
    using SDigitalInputConf = Database::SDigitalInputConf;
    using SAnalogInputConf = Database::SAnalogInputConf;
    using SCounterInputConf = Database::SCounterInputConf;
    using SDigitalOutputCommandConf = Database::SDigitalOutputCommandConf;
    using SDigitalOutputResponseConf = Database::SDigitalOutputResponseConf;
    using SAnalogOutputConf = Database::SAnalogOutputConf;
    using SDigitalOutputState = Database::OutputState<SDigitalOutputCommand, SDigitalOutputResponse>;
    using SAnalogOutputState = Database::OutputState<SAnalogOutputCommand, SAnalogOutputResponse>;

    // History depths of the tables.
    static constexpr uint32_t DigitalInputDepth = 20;
    static constexpr uint32_t AnalogInputDepth = 5;
    static constexpr uint32_t CounterInputDepth = 5;
    static constexpr uint32_t OutputDepth = 2;
    // An output's commands waiting for one executing protocol (stored, not
    // handed out yet): a commander's command beyond them is refused, never
    // queued to drop an older one. The command table keeps one entry more,
    // so the execute the database stores itself behind a confirmed internal
    // select always has its place.
    static constexpr uint32_t CommandsWaiting = 3;
    static constexpr uint32_t OutputCommandDepth = CommandsWaiting;
    // The response buffer id of an output that has received no command yet.
    static constexpr uint32_t NoResponseBuffer = 0xFFFF;

    // Seven empty tables; the core's form before configuration.
    CDatabaseEngine();
    // Every object of the setup with its initial value and configuration.
    explicit CDatabaseEngine(CSetupObjects& objects);
    ~CDatabaseEngine();
    CDatabaseEngine(const CDatabaseEngine&) = delete;
    CDatabaseEngine& operator=(const CDatabaseEngine&) = delete;

    // A new event buffer, the same id in every table: 0, 1, 2, ...
    uint32_t registerNewEventBuffer();

    // The event journal: every input event stored from now on is appended to
    // it, and the current values of the objects it holds events of are
    // restored from it, marked not topical until the field answers. Answers
    // what was restored, and how many journal events belong to objects the
    // plant no longer has (those are dropped).
    struct RestoredImage {
        uint32_t objects = 0;
        uint64_t objectsGone = 0;
    };
    RestoredImage AttachJournal(std::shared_ptr<Database::Journal::EventJournal> journal);
    // One field value stored into several objects (links merged onto one
    // protocol object): while a scope lives, the engine's lock is held (no
    // road reads a part of it) and the journal writes the scope's events
    // with one write at its end, behind a record that counts them, so a
    // kill between the stores or inside that write keeps all of them or
    // none, never the first objects' alone.
    class StoreScope {
    public:
        explicit StoreScope(CDatabaseEngine& engine);
        ~StoreScope();
        StoreScope(const StoreScope&) = delete;
        StoreScope& operator=(const StoreScope&) = delete;

    private:
        CDatabaseEngine& m_engine;
        libcpp::Lock m_hold;
    };
    // The buffer reads its input events of the kinds it reads (bit 0 digital,
    // 1 analog, 2 counters) from the journal as the named road: everything
    // the road has not confirmed, in the journal's order, also after a
    // restart. Without a journal, or with no kinds, it changes nothing.
    void setJournalRoad(uint32_t bufferId, const std::string& road, uint32_t kinds);
    bool isJournalRoad(uint32_t bufferId);
    // A reader of the journal's history (the page's trends and events): the
    // input events it holds from sequence from on, oldest first, at most
    // max, each decoded at its object's index in this plant (events of
    // objects the plant no longer has are passed over). Answers the
    // sequence to read on from; 0 without a journal.
    struct JournalInput {
        uint32_t kind = 0;  // 0 digital, 1 analog, 2 counter
        uint32_t index = 0;
        uint64_t sequence = 0;
        SDigitalInput digital;
        SAnalogInput analog;
        SCounterInput counter;
        // When an event without a time tag was stored (not a date time
        // for one with a time tag).
        boost::posix_time::ptime stored;
    };
    // With end, only events below that sequence.
    uint64_t readJournalInputs(uint64_t from, std::size_t max, std::vector<JournalInput>& out,
                               uint64_t end = UINT64_MAX);
    // The oldest sequence the journal holds (0 without a journal).
    uint64_t journalFirstSequence();
    // The sequence the journal's next event will take (0 without a
    // journal): every event below it is in the image already.
    uint64_t journalNextSequence();
    // For a buffer that is a journal road: the input kind (0 digital, 1
    // analog, 2 counter) whose next event comes first in the journal, or -1
    // when none waits (or the buffer is no road). A reader that takes that
    // kind next takes the events in the journal's order across kinds.
    int nextJournalKind(uint32_t bufferId);
    // The journal sequence of the buffer's oldest read of the object, handed
    // out and not yet acknowledged; 0 when there is none (or no road).
    uint64_t journalReadSequence(uint32_t bufferId, uint32_t kind, uint32_t index);
    // The first sequence of each kind the buffer's road has not confirmed (0
    // for a kind it does not read); false when the buffer is no road.
    bool journalRoadMarks(uint32_t bufferId, uint64_t (&marks)[3]);
    // The journal's sync policy, once per main tick (any steady ms count).
    void journalTick(uint64_t nowMs);
    // Called, without the engine's lock, after each operation that stored an
    // event for the buffers (an input event, a command or a response), so
    // the protocols that read them can be stepped at once. Set while no
    // other thread uses the engine; an empty function switches it off.
    void SetEventSignal(std::function<void()> signal);
    // One refill step of every table (once per main tick).
    void scanActiveEvents();
    // Takes back every read of the buffer that was not acknowledged, in all
    // seven tables: those events are handed out again, oldest first, by the
    // buffer's next reads. A protocol calls it whenever it loses its peer, so
    // that events the peer never confirmed are neither lost nor consumed twice.
    void releasePendingReads(uint32_t bufferId);

    // Monitoring. The input events (digital, analog, counter) the buffer
    // has not yet consumed, and those it lost unread to a full history.
    struct EventBufferCounts {
        uint64_t backlog = 0;
        uint64_t lost = 0;
    };
    EventBufferCounts getEventBufferCounts(uint32_t bufferId);
    // Only the events the buffer lost unread (EventBufferCounts::lost),
    // without counting its backlog: cheap enough for every step.
    uint64_t getEventBufferLost(uint32_t bufferId);
    // The events of the input (kind 0 digital, 1 analog, 2 counter) in its
    // history that the buffer has not read yet: none of them newer than its
    // present value. 0 for a journal road (its reader tells an event's age
    // by its journal sequence) and for no such input.
    uint32_t unreadInputEvents(uint32_t bufferId, uint32_t kind, uint32_t index);
    // Inputs whose current value is not topical, and those that are invalid.
    struct QualityCounts {
        uint32_t notTopical = 0;
        uint32_t invalid = 0;
    };
    QualityCounts getQualityCounts();

    // A peer (a centre's interrogation, a birth, a formula's operand) was
    // told the input's present value (kind 0 digital, 1 analog, 2
    // counter). While that is the journal's value restored at the start,
    // not topical until the field answers, the field's first read is then
    // an event whatever its value, so the peer learns the value is topical
    // again.
    void noteImageReported(uint32_t kind, uint32_t index);
    // The input's present value told to a peer: the value read and the
    // report noted (noteImageReported) under one hold of the lock, as an
    // interrogation does for each of its objects.
    void reportDigitalInputValue(uint32_t index, SDigitalInput& out);
    void reportAnalogInputValue(uint32_t index, SAnalogInput& out);
    void reportCounterInputValue(uint32_t index, SCounterInput& out);
    // The same for a run of inputs (indexes[i] into out[i]) under one hold
    // of the lock, as an interrogation reads a frame's worth of objects.
    void reportDigitalInputValues(const uint32_t* indexes, uint32_t count, SDigitalInput* out);
    void reportAnalogInputValues(const uint32_t* indexes, uint32_t count, SAnalogInput* out);
    void reportCounterInputValues(const uint32_t* indexes, uint32_t count, SCounterInput* out);

    // Inputs. read... answer the object index or -1 when the buffer has
    // nothing to read.
    uint32_t getDigitalInputCount();
    void addDigitalInput(uint32_t index, SDigitalInput& value, bool generateEvent, EventLogger& logger);
    void setDigitalInputNotTopical(uint32_t index, bool generateEvent, EventLogger& logger);
    // Sets the invalid and/or not-topical flag of the current value, which
    // keeps its value and other flags.
    void markDigitalInput(uint32_t index, bool invalid, bool notTopical, bool generateEvent, EventLogger& logger);
    void getDigitalInputValue(uint32_t index, SDigitalInput& out);
    int readDigitalInput(uint32_t bufferId, SDigitalInput& out);
    void ackDigitalInput(uint32_t index, uint32_t bufferId);
    bool hasDigitalInputEvents(uint32_t bufferId);

    uint32_t getAnalogInputCount();
    void addAnalogInput(uint32_t index, SAnalogInput& value, bool generateEvent, EventLogger& logger);
    void setAnalogInputNotTopical(uint32_t index, bool generateEvent, EventLogger& logger);
    void markAnalogInput(uint32_t index, bool invalid, bool notTopical, bool generateEvent, EventLogger& logger);
    void getAnalogInputValue(uint32_t index, SAnalogInput& out);
    int readAnalogInput(uint32_t bufferId, SAnalogInput& out);
    void ackAnalogInput(uint32_t index, uint32_t bufferId);
    bool hasAnalogInputEvents(uint32_t bufferId);

    uint32_t getCounterInputCount();
    void addCounterInput(uint32_t index, SCounterInput& value, bool generateEvent, EventLogger& logger);
    void setCounterInputNotTopical(uint32_t index, bool generateEvent, EventLogger& logger);
    void markCounterInput(uint32_t index, bool invalid, bool notTopical, bool generateEvent, EventLogger& logger);
    void getCounterInputValue(uint32_t index, SCounterInput& out);
    int readCounterInput(uint32_t bufferId, SCounterInput& out);
    void ackCounterInput(uint32_t index, uint32_t bufferId);
    bool hasCounterInputEvents(uint32_t bufferId);

    // Input events of a kind (0 digital, 1 analog, 2 counters) on a link that
    // keeps the frames it took until its peer confirms them: the hand-over
    // consumes the read (as the acknowledgement does); for a journal road
    // the journal is told only by the confirmation, when the peer confirmed
    // the frame, and a returned event (its frame dropped) is handed out
    // again. For other buffers the hand-over is the acknowledgement and the
    // other two do nothing.
    // The hand-over answers the journal sequence of the event (0 for a
    // buffer that is no journal road: it was acknowledged).
    uint64_t handOverInput(uint32_t kind, uint32_t index, uint32_t bufferId);
    void confirmInput(uint32_t kind, uint32_t index, uint32_t bufferId);
    // Confirms the handed-over event of that journal sequence.
    void confirmInputSequence(uint32_t kind, uint64_t sequence, uint32_t bufferId);
    // The same for n sequences of one kind under one hold of the lock, their
    // marks flushed once.
    void confirmInputSequences(uint32_t kind, const uint64_t* sequences, std::size_t n, uint32_t bufferId);
    // Hands the event out again: the one of that journal sequence, or
    // without one (0) the object's oldest handed over.
    void returnInput(uint32_t kind, uint32_t index, uint32_t bufferId, uint64_t sequence = 0);

    // Digital outputs. The commanding protocol stores a command with its own
    // buffer id; the executing protocol reads and acknowledges it and stores
    // the response; the commanding protocol reads the response, which
    // acknowledges it at once.
    uint32_t getDigitalOutputCount();
    // The command a protocol stored last for the output; before the first,
    // the record made at start (value 0).
    void getDigitalOutputCommandValue(uint32_t index, SDigitalOutputCommand& out);
    // That command and the response that came to it, if any; all empty for
    // an index out of range.
    SDigitalOutputState getDigitalOutputState(uint32_t index);
    // Answers what the select rule (SelectHolds.h) made of the command: a
    // refused one reaches no device, and its commander alone reads its
    // negative response (select NACK or exec NACK). executors: the buffers
    // of the protocols that execute the output; where one of them has
    // CommandsWaiting commands of the output waiting, the command does not
    // fit and is refused the same way (QueueFull).
    Database::SelectVerdict addDigitalOutputCommand(uint32_t bufferId, uint32_t index, SDigitalOutputCommand& command,
                                                    EventLogger& logger,
                                                    const std::vector<uint32_t>& executors = {});
    int readDigitalOutputCommand(uint32_t bufferId, SDigitalOutputCommand& out);
    void ackDigitalOutputCommand(uint32_t index, uint32_t bufferId);
    // The command a response answers, as its executing protocol was handed
    // it: a device's answers come in the order the commands were read, and
    // later commands of the output may already be stored behind it.
    struct AnsweredCommand {
        int32_t commandType = 0;
        bool activation = true;
    };
    // The device's answer to the output's command. answered: the command it
    // answers; null: the output's newest stored command (a response no
    // command was handed out for, a refusal).
    void addDigitalOutputResponse(uint32_t index, SDigitalOutputResponse& response, EventLogger& logger,
                                  const AnsweredCommand* answered = nullptr);
    // -1 also when the next response belonged to another protocol: it is
    // consumed unseen, and more may follow (see hasDigitalOutputResponses).
    int readDigitalOutputResponse(uint32_t bufferId, SDigitalOutputResponse& out);
    bool hasDigitalOutputCommands(uint32_t bufferId);
    bool hasDigitalOutputResponses(uint32_t bufferId);

    // Analog outputs: the same road without inversion and status DI.
    uint32_t getAnalogOutputCount();
    void getAnalogOutputCommandValue(uint32_t index, SAnalogOutputCommand& out);
    SAnalogOutputState getAnalogOutputState(uint32_t index);
    Database::SelectVerdict addAnalogOutputCommand(uint32_t bufferId, uint32_t index, SAnalogOutputCommand& command,
                                                   EventLogger& logger, const std::vector<uint32_t>& executors = {});
    int readAnalogOutputCommand(uint32_t bufferId, SAnalogOutputCommand& out);
    void ackAnalogOutputCommand(uint32_t index, uint32_t bufferId);
    void addAnalogOutputResponse(uint32_t index, SAnalogOutputResponse& response, EventLogger& logger,
                                 const AnsweredCommand* answered = nullptr);
    int readAnalogOutputResponse(uint32_t bufferId, SAnalogOutputResponse& out);
    bool hasAnalogOutputCommands(uint32_t bufferId);
    bool hasAnalogOutputResponses(uint32_t bufferId);

    // The select rule's settings and ends. The commander's select time-out
    // (0: the default, 10 s).
    void setSelectTimeout(uint32_t bufferId, uint32_t ms);
    // The commander's select of an output ends (a road's own cancel).
    void cancelSelect(uint32_t bufferId, bool digital, uint32_t index);
    // The commander lost its peer: its selects end, and the answers still
    // to come to its commands (a late confirmation, a termination) are
    // dropped instead of reaching whoever it serves next.
    void releaseCommander(uint32_t bufferId);
    // The commander gives its commands of an output up (its side of a pair
    // may no longer act): where the output's latest command is the
    // commander's, every command of the output that a buffer has not read
    // yet is withdrawn from that buffer's queue, so no device ever gets it,
    // and a device's confirmation of an internal select already handed out
    // stores no execute (it ends as exec NACK). The next command of the
    // output ends the withdrawal. Answers how many commands the executing
    // buffers had not taken yet (the most of any; 0 where the output is
    // another commander's now).
    uint32_t withdrawCommands(uint32_t commanderBufferId, bool digital, uint32_t index,
                              const std::vector<uint32_t>& executorBuffers);
    // Whether output commands are taken now: not while this gateway is a
    // side of a pair that may not act (Gateway::System::MayAct). A command
    // given then is refused (SelectVerdict::Standby, the commander's
    // negative answer) and never queued; a road that must answer its
    // commander at once (the page) asks here first.
    static bool TakesCommands();

private:
    class EventSignal;
    // Milliseconds of the monotonic clock (the clock seam): select timeouts.
    static int64_t nowMs();

    void journalAppend(uint32_t index, const SDigitalInput& record);
    void journalAppend(uint32_t index, const SAnalogInput& record);
    void journalAppend(uint32_t index, const SCounterInput& record);

    libcpp::Lock m_lock;
    std::function<void()> m_eventSignal;
    CDatabaseTable<SDigitalInput, SDigitalInputConf> digitalInputs;
    CDatabaseTable<SAnalogInput, SAnalogInputConf> analogInputs;
    CDatabaseTable<SCounterInput, SCounterInputConf> counterInputs;
    CDatabaseTable<SDigitalOutputCommand, SDigitalOutputCommandConf> m_digitalOutputCommands;
    CDatabaseTable<SDigitalOutputResponse, SDigitalOutputResponseConf> m_digitalOutputResponses;
    CDatabaseTable<SAnalogOutputCommand, SAnalogOutputConf> m_analogOutputCommands;
    CDatabaseTable<SAnalogOutputResponse, SAnalogOutputConf> m_analogOutputResponses;
    // Per output: the buffer id of the protocol that sent the last command.
    std::vector<uint32_t> m_doResponseBufferId;
    std::vector<uint32_t> m_aoResponseBufferId;
    // Per output: its last command and the response to it.
    std::vector<SDigitalOutputState> m_doStates;
    std::vector<SAnalogOutputState> m_aoStates;
    // The select rule's holds, and the negative responses of refused
    // commands, each for its commander alone (buffer id to index and
    // response, oldest first).
    Database::SelectHolds m_doHolds;
    Database::SelectHolds m_aoHolds;
    std::map<uint32_t, std::deque<std::pair<uint32_t, SDigitalOutputResponse>>> m_doRefusals;
    std::map<uint32_t, std::deque<std::pair<uint32_t, SAnalogOutputResponse>>> m_aoRefusals;
    // Outputs whose commands were withdrawn (withdrawCommands), until their
    // next command.
    std::set<uint32_t> m_doWithdrawn;
    std::set<uint32_t> m_aoWithdrawn;
    uint32_t m_nextBufferId = 0;
    // The input objects' identities (digital, analog, counters), shared with
    // the journal's roads when a journal is attached (never null), and the
    // roads.
    std::shared_ptr<const std::vector<uint32_t>> m_identities[3];
    std::unique_ptr<Database::JournalRoads> m_journal;
    // The image follows the records the journal takes from the other side
    // of a pair (the standby's): each object's newest replicated value, not
    // topical, so a side that becomes active answers and counts on from it.
    // Called with the lock held by every read and store of an input's value.
    void followReplicaLocked();
    // The input tables keep (or give back) the buffer's read states: a
    // journal road's are given back while it is one.
    void trackInputsLocked(uint32_t bufferId, bool tracked);
    void markImageNotTopicalLocked();
    // The values of a run of inputs of one table, each noted as reported.
    template <class Table, class Record>
    void reportValues(Table& table, uint32_t kind, const uint32_t* indexes, uint32_t count, Record* out);
    // Puts the journal record's value into the image, not topical.
    // atStart: the image of this box's own last run (AttachJournal), not a
    // partner's record followed.
    bool restoreLocked(uint32_t kind, uint32_t index, const Database::Journal::EventRecord& record,
                       bool atStart = false);
    // Per input kind and object: the image still holds the journal's value
    // restored at the start (no read since), whether the journal's record
    // itself was not topical, and whether a peer was told the restored,
    // not topical, state.
    struct Restored {
        bool pending = false;
        bool ownNotTopical = false;
        bool reported = false;
    };
    std::vector<Restored> m_restored[3];
    // The first read after the start: answers the not-topical flag the
    // event rule compares it with. The restored state's flag is the
    // restore's own, not the field's: unless a peer was told it, the rule
    // compares with the journal's record, the value every road has or will
    // have, so a read equal to it is no change. Ends the restored state.
    template <class Record>
    void firstReadLocked(uint32_t kind, uint32_t index, Record& reference, bool apply);
    // noteImageReported with the lock held.
    void noteImageReportedLocked(uint32_t kind, uint32_t index);
    // Per input kind and object: its image was last set from a journal
    // record (the other side's, or this side's own read back at the start),
    // not by an event of its own since. Its next event is judged against
    // that image, not against its own event history: a side that was active
    // before holds its own last event there, older than what the other side
    // served meanwhile, and a first read equal to that old event would make
    // no event though the centres have a newer value.
    std::vector<bool> m_imageRestored[3];
    // Whether the object's next event is judged against its current value
    // (and ends that for it).
    bool judgeAgainstImageLocked(uint32_t kind, uint32_t index);
    uint64_t m_replicaSeen = 0;     // the journal's ReplicaChanges() last followed
    uint64_t m_clearsSeen = 0;      // the journal's Clears() last followed
    uint64_t m_replicaApplied = 0;  // the next journal sequence the image has not taken
};
