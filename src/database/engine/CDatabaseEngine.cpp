#include "database/engine/CDatabaseEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "database/engine/EventLogger.h"
#include "database/engine/JournalRoads.h"
#include "database/journal/EventJournal.h"
#include "object/log/NErrorLogger.h"
#include "setup/model/CSetupObjectBase.h"
#include "setup/model/CSetupObjects.h"
#include "system/ActingGate.h"
#include "system/time/Clock.h"

namespace {

// Swaps the two bits of a two-bit state: OFF (1) and ON (2) change places,
// 0 and 3 stay.
uint8_t SwapState(uint8_t value)
{
    return static_cast<uint8_t>((value & ~3u) | ((value & 1u) << 1) | ((value & 2u) >> 1));
}

// The difference of two counts as a counter sees it: modulo 2^32, so a count
// that wraps from the largest to the smallest value has moved by one. Done in
// unsigned arithmetic, because the signed subtraction overflows there.
float CountDistance(int32_t a, int32_t b)
{
    const uint32_t diff = static_cast<uint32_t>(a) - static_cast<uint32_t>(b);
    const int64_t signedDiff = static_cast<int32_t>(diff);
    return static_cast<float>(signedDiff < 0 ? -signedDiff : signedDiff);
}

// Set by every store of an event on this thread; the outermost EventSignal
// of the thread reads it once the engine's lock is released.
thread_local bool t_eventStored = false;
thread_local int t_signalDepth = 0;

// The output state of a stored command: a new command waits for its
// response; the execute the database stores after its own select keeps
// waiting; a response confirms the command.
template <class State, class Command>
void NoteCommand(std::vector<State>& states, uint32_t index, const Command& command, bool waitsAgain = true)
{
    if (index >= states.size())
        return;
    states[index].commanded = true;
    ++states[index].stored;
    states[index].command = command;
    if (waitsAgain)
        states[index].confirmed = false;
}

template <class State, class Response>
void NoteResponse(std::vector<State>& states, uint32_t index, const Response& response)
{
    if (index >= states.size())
        return;
    states[index].confirmed = true;
    states[index].confirmation = response;
}

// The last command a protocol stored for the output; before the first, the
// table's record made at start.
template <class State, class Table, class Command>
void LastCommand(const std::vector<State>& states, const Table& table, uint32_t index, Command& out)
{
    if (index < states.size() && states[index].commanded)
        out = states[index].command;
    else
        table.getObjectCurrentValue(index, out);
}

template <class State>
State StateAt(const std::vector<State>& states, uint32_t index)
{
    return index < states.size() ? states[index] : State();
}

// An object's identity in its plant, for events kept across a restart: its
// kind, its protocol address and its sub types. A plant changed between stop
// and start keeps the events of the objects whose identity stayed.
uint32_t ObjectIdentity(uint32_t kind, const CSetupObjectBase& setup, uint32_t extra)
{
    const uint32_t fields[4] = {kind, setup.getObjectAddress(), static_cast<uint32_t>(setup.getSubType()), extra};
    return Database::Journal::Crc32c(fields, sizeof fields);
}

template <class Table, class Record>
void StoreEvent(Table& table, uint32_t index, const Record& record)
{
    table.addObjectEvent(index, record);
    t_eventStored = true;
}

// A command the select rule refused: the output's state shows it with its
// refusal, and its commander alone reads the refusal (no device sees it).
template <class State, class Refusals, class Command, class Response>
void StoreRefusal(std::vector<State>& states, Refusals& refusals, uint32_t bufferId, uint32_t index,
                  const Command& command, const Response& refusal)
{
    NoteCommand(states, index, command);
    NoteResponse(states, index, refusal);
    refusals[bufferId].emplace_back(index, refusal);
    t_eventStored = true;
}

// What the select rule makes of an output's command: a digital select
// without activation is its cancel.
Database::SelectHolds::Step SelectStep(const Database::SDigitalOutputCommand& command)
{
    using Step = Database::SelectHolds::Step;
    return command.commandType != Database::CommandSelect ? Step::Execute
           : command.activation                           ? Step::Select
                                                          : Step::Cancel;
}

Database::SelectHolds::Step SelectStep(const Database::SAnalogOutputCommand& command)
{
    using Step = Database::SelectHolds::Step;
    return command.commandType == Database::CommandSelect ? Step::Select : Step::Execute;
}

// A device's answer to a select (its own or an internal one).
bool IsSelectAnswer(int32_t responseType)
{
    return responseType == Database::ResponseSelectOk || responseType == Database::ResponseSelectNack;
}

// The negative answer of a command the select rule refused: a select's (or
// a cancel's) select NACK, an execute's execute NACK, with its value.
Database::SDigitalOutputResponse SelectRefusal(const Database::SDigitalOutputCommand& command)
{
    Database::SDigitalOutputResponse refusal;
    refusal.value = command.value;
    refusal.activation = command.activation;
    refusal.responseType =
        command.commandType == Database::CommandSelect ? Database::ResponseSelectNack : Database::ResponseExecNack;
    return refusal;
}

Database::SAnalogOutputResponse SelectRefusal(const Database::SAnalogOutputCommand& command)
{
    Database::SAnalogOutputResponse refusal;
    refusal.value = command.value;
    refusal.normalized = command.normalized;
    refusal.responseType =
        command.commandType == Database::CommandSelect ? Database::ResponseSelectNack : Database::ResponseExecNack;
    return refusal;
}

// The select rule a commander's command of an output meets before it is
// stored, for either kind of output. Refused, no device sees it: it is
// logged as discarded and its commander alone reads the refusal. Taken, an
// execute that does not take a confirmed select of its own commander is
// carried out as a select first (an internal select).
template <class State, class Refusals, class Command, class Table>
Database::SelectVerdict MeetSelectRule(Database::SelectHolds& holds, std::vector<State>& states, Refusals& refusals,
                                       const Table& commands, const std::vector<uint32_t>& executors,
                                       uint32_t bufferId, uint32_t index, Command& record, int64_t nowMs,
                                       EventLogger& logger)
{
    // A side of a pair that may not act takes no command, whatever road
    // gives it: nothing is queued, the commander gets its negative answer
    // now, and nothing reaches a device once the side acts again.
    if (!CDatabaseEngine::TakesCommands()) {
        logger(Database::DISCARD, index, record);
        StoreRefusal(states, refusals, bufferId, index, record, SelectRefusal(record));
        return Database::SelectVerdict::Standby;
    }
    // A command that does not fit behind those waiting for the output's
    // device is refused now, before it changes a select: queued, it would
    // push an older one out of the table unanswered.
    for (const uint32_t executor : executors) {
        if (commands.getWaitingCount(index, executor) >= CDatabaseEngine::CommandsWaiting) {
            logger(Database::DISCARD, index, record);
            StoreRefusal(states, refusals, bufferId, index, record, SelectRefusal(record));
            return Database::SelectVerdict::QueueFull;
        }
    }
    bool direct = false;
    const Database::SelectVerdict verdict = holds.Command(index, bufferId, SelectStep(record), nowMs, direct);
    if (verdict != Database::SelectVerdict::Taken) {
        logger(Database::DISCARD, index, record);
        StoreRefusal(states, refusals, bufferId, index, record, SelectRefusal(record));
        return verdict;
    }
    if (record.commandType == Database::CommandExecute && !direct)
        record.commandType = Database::CommandInternalSelect;
    return verdict;
}

// The commander's oldest refusal not read yet: its output's index, or -1.
template <class Refusals, class Response>
int TakeRefusal(Refusals& refusals, uint32_t bufferId, Response& out)
{
    const auto found = refusals.find(bufferId);
    if (found == refusals.end() || found->second.empty())
        return -1;
    out = found->second.front().second;
    const uint32_t index = found->second.front().first;
    found->second.pop_front();
    return static_cast<int>(index);
}

template <class Refusals>
bool HasRefusal(const Refusals& refusals, uint32_t bufferId)
{
    const auto found = refusals.find(bufferId);
    return found != refusals.end() && !found->second.empty();
}

} // namespace

CDatabaseEngine::CDatabaseEngine()
    : m_lock(true),
      digitalInputs(DigitalInputDepth),
      analogInputs(AnalogInputDepth),
      counterInputs(CounterInputDepth),
      m_digitalOutputCommands(OutputCommandDepth),
      m_digitalOutputResponses(OutputDepth),
      m_analogOutputCommands(OutputCommandDepth),
      m_analogOutputResponses(OutputDepth)
{
    for (auto& identities : m_identities)
        identities = std::make_shared<const std::vector<uint32_t>>();
}

CDatabaseEngine::CDatabaseEngine(CSetupObjects& objects) : CDatabaseEngine()
{
    std::vector<uint32_t> identities[3];
    identities[0].reserve(objects.getDigitalInputCount());
    identities[1].reserve(objects.getAnalogInputCount());
    identities[2].reserve(objects.getCounterInputCount());
    digitalInputs.reserve(objects.getDigitalInputCount());
    analogInputs.reserve(objects.getAnalogInputCount());
    counterInputs.reserve(objects.getCounterInputCount());
    m_digitalOutputCommands.reserve(objects.getDigitalOutputCount());
    m_digitalOutputResponses.reserve(objects.getDigitalOutputCount());
    m_analogOutputCommands.reserve(objects.getAnalogOutputCount());
    m_analogOutputResponses.reserve(objects.getAnalogOutputCount());
    m_doResponseBufferId.reserve(objects.getDigitalOutputCount());
    m_aoResponseBufferId.reserve(objects.getAnalogOutputCount());
    for (uint32_t n = 0; n < objects.getDigitalInputCount(); ++n) {
        const CSetupObjectDigitalInput* setup = objects.getDigitalInput(n);
        const bool flagged = !setup->isInitWithoutFlags();
        SDigitalInput value;
        value.value = 1;
        value.invalid = flagged;
        value.notTopical = flagged;
        SDigitalInputConf conf;
        conf.initWithoutFlags = setup->isInitWithoutFlags();
        conf.inverted = setup->isInverted();
        conf.fallback = setup->isForceFallback();
        digitalInputs.addObject(value, conf);
        identities[0].push_back(ObjectIdentity(0, *setup, setup->getSlaveSubType()));
    }
    for (uint32_t n = 0; n < objects.getAnalogInputCount(); ++n) {
        const CSetupObjectAnalogInput* setup = objects.getAnalogInput(n);
        const bool flagged = !setup->isInitWithoutFlags();
        SAnalogInput value;
        value.normalized = true;
        value.invalid = flagged;
        value.notTopical = flagged;
        SAnalogInputConf conf;
        conf.initWithoutFlags = setup->isInitWithoutFlags();
        conf.deadband = setup->getDeadband();
        conf.deadband2 = setup->getDeadband2();
        conf.scaleMin = setup->getScaleMin();
        conf.scaleMax = setup->getScaleMax();
        analogInputs.addObject(value, conf);
        identities[1].push_back(ObjectIdentity(1, *setup, 0));
    }
    for (uint32_t n = 0; n < objects.getCounterInputCount(); ++n) {
        const CSetupObjectCounterInput* setup = objects.getCounterInput(n);
        const bool flagged = !setup->isInitWithoutFlags();
        SCounterInput value;
        value.invalid = flagged;
        value.notTopical = flagged;
        SCounterInputConf conf;
        conf.initWithoutFlags = setup->isInitWithoutFlags();
        conf.threshold = static_cast<float>(setup->getDeadband() / 100.0);
        counterInputs.addObject(value, conf);
        identities[2].push_back(ObjectIdentity(2, *setup, 0));
    }
    for (uint32_t k = 0; k < 3; ++k)
        m_identities[k] = std::make_shared<const std::vector<uint32_t>>(std::move(identities[k]));
    for (uint32_t n = 0; n < objects.getDigitalOutputCount(); ++n) {
        const CSetupObjectDigitalOutput* setup = objects.getDigitalOutput(n);
        SDigitalOutputCommand command;
        command.value = 0;
        command.activation = true;
        command.commandType = Database::CommandExecute;
        command.qualifier = 0;
        SDigitalOutputCommandConf commandConf;
        commandConf.inverted = setup->isInverted();
        commandConf.hasStatusDi = setup->hasStatusDi();
        commandConf.statusDiIndex = setup->getStatusDiIndex();
        // A status DI that does not exist could never be read when a command
        // arrives: the output is built without one, and the setup fault is
        // reported now rather than with the first command.
        if (commandConf.hasStatusDi && commandConf.statusDiIndex >= digitalInputs.size()) {
            NErrorLogger::logError("Warning: CDatabaseEngine::CDatabaseEngine DO " + std::to_string(n)
                                   + " statusDiIndex " + std::to_string(commandConf.statusDiIndex)
                                   + " >= digitalInputs.size() " + std::to_string(digitalInputs.size())
                                   + ", the output has no status DI");
            commandConf.hasStatusDi = false;
        }
        m_digitalOutputCommands.addObject(command, commandConf);

        SDigitalOutputResponse response;
        response.value = 0;
        response.activation = true;
        response.responseType = Database::ResponseExecDoneOk;
        SDigitalOutputResponseConf responseConf;
        responseConf.inverted = setup->isInverted();
        m_digitalOutputResponses.addObject(response, responseConf);

        m_doResponseBufferId.push_back(NoResponseBuffer);
        m_doStates.emplace_back();
    }
    for (uint32_t n = 0; n < objects.getAnalogOutputCount(); ++n) {
        SAnalogOutputCommand command;
        command.commandType = Database::CommandExecute;
        m_analogOutputCommands.addObject(command, SAnalogOutputConf());
        SAnalogOutputResponse response;
        response.responseType = Database::ResponseExecDoneOk;
        m_analogOutputResponses.addObject(response, SAnalogOutputConf());
        m_aoResponseBufferId.push_back(NoResponseBuffer);
        m_aoStates.emplace_back();
    }
    m_doHolds.Resize(m_doResponseBufferId.size());
    m_aoHolds.Resize(m_aoResponseBufferId.size());
}

CDatabaseEngine::~CDatabaseEngine() = default;

// ---------------------------------------------------------------- event journal

void CDatabaseEngine::journalAppend(uint32_t index, const SDigitalInput& record)
{
    if (m_journal)
        m_journal->Append(index, record);
}

void CDatabaseEngine::journalAppend(uint32_t index, const SAnalogInput& record)
{
    if (m_journal)
        m_journal->Append(index, record);
}

void CDatabaseEngine::journalAppend(uint32_t index, const SCounterInput& record)
{
    if (m_journal)
        m_journal->Append(index, record);
}

namespace {

// A side of a pair that acts now, having followed its partner's journal
// (for however short): the centres were served by the partner, so what its
// field answers is an event from the first answer on, before the gateway
// has heard every device once; a box that runs alone makes no events until
// then (its centres interrogate it).
bool TookOver(Database::JournalRoads* roads)
{
    if (roads == nullptr)
        return false;
    Database::Journal::EventJournal& journal = roads->GetJournal();
    return journal.Epoch() > 0 && !journal.Following();
}

} // namespace

CDatabaseEngine::StoreScope::StoreScope(CDatabaseEngine& engine) : m_engine(engine), m_hold(engine.m_lock)
{
    if (m_engine.m_journal)
        m_engine.m_journal->HoldWrites();
}

CDatabaseEngine::StoreScope::~StoreScope()
{
    if (m_engine.m_journal)
        m_engine.m_journal->ReleaseWrites();
}

CDatabaseEngine::RestoredImage CDatabaseEngine::AttachJournal(std::shared_ptr<Database::Journal::EventJournal> journal)
{
    libcpp::Lock hold(m_lock);
    RestoredImage restored;
    // The roads of the journal attached before end with it: their buffers
    // read the tables again, from now on.
    if (m_journal)
        for (uint32_t bufferId = 0; bufferId < m_nextBufferId; ++bufferId)
            if (m_journal->IsRoad(bufferId))
                trackInputsLocked(bufferId, true);
    if (!journal) {
        m_journal.reset();
        return restored;
    }
    m_journal = std::make_unique<Database::JournalRoads>(std::move(journal));
    // An engine built without a setup keys its objects by index.
    const uint32_t counts[3] = {static_cast<uint32_t>(digitalInputs.size()), static_cast<uint32_t>(analogInputs.size()),
                                static_cast<uint32_t>(counterInputs.size())};
    for (uint32_t k = 0; k < 3; ++k) {
        const auto kind = static_cast<Database::JournalRoads::Kind>(k);
        if (m_identities[k]->size() >= counts[k]) {
            m_journal->SetIdentities(kind, m_identities[k]);
            continue;
        }
        std::vector<uint32_t> identities = *m_identities[k];
        for (uint32_t i = static_cast<uint32_t>(identities.size()); i < counts[k]; ++i)
            identities.push_back(i);
        m_journal->SetIdentities(kind, std::move(identities));
    }
    // The image the field has not refreshed yet: each object's newest
    // journal value, not topical until the field answers.
    restored.objectsGone = m_journal->ForEachNewest(
        [&](Database::JournalRoads::Kind kind, uint32_t index, const Database::Journal::EventRecord& record) {
            if (restoreLocked(kind, index, record, true))
                ++restored.objects;
        });
    m_replicaSeen = m_journal->GetJournal().ReplicaChanges();
    m_clearsSeen = m_journal->GetJournal().Clears();
    m_replicaApplied = m_journal->GetJournal().NextSequence();
    return restored;
}

uint64_t CDatabaseEngine::readJournalInputs(uint64_t from, std::size_t max, std::vector<JournalInput>& out,
                                           uint64_t until)
{
    libcpp::Lock hold(m_lock);
    if (!m_journal)
        return 0;
    Database::Journal::EventJournal& journal = m_journal->GetJournal();
    const uint64_t end = std::min(until, journal.NextSequence());
    uint64_t s = std::max(from, journal.FirstSequence());
    Database::Journal::EventRecord record;
    for (std::size_t taken = 0; s < end && taken < max; ++s) {
        if (!journal.Get(s, record))
            continue;
        const int index = m_journal->Resolve(record);
        if (index < 0)
            continue;
        JournalInput input;
        input.kind = record.kind;
        input.index = static_cast<uint32_t>(index);
        input.sequence = s;
        input.stored = Database::JournalRoads::StoredTime(record);
        const bool decoded = record.kind == Database::JournalRoads::DigitalInput
                                 ? Database::JournalRoads::Decode(record, input.digital)
                             : record.kind == Database::JournalRoads::AnalogInput
                                 ? Database::JournalRoads::Decode(record, input.analog)
                                 : Database::JournalRoads::Decode(record, input.counter);
        if (decoded) {
            // A reader of the history places an event without a time tag
            // at the time it was stored.
            if (!input.stored.is_special()) {
                input.digital.time = input.digital.time.is_special() ? input.stored : input.digital.time;
                input.analog.time = input.analog.time.is_special() ? input.stored : input.analog.time;
                input.counter.time = input.counter.time.is_special() ? input.stored : input.counter.time;
            }
            out.push_back(input);
            ++taken;
        }
    }
    return s;
}

uint64_t CDatabaseEngine::journalFirstSequence()
{
    libcpp::Lock hold(m_lock);
    return m_journal ? m_journal->GetJournal().FirstSequence() : 0;
}

void CDatabaseEngine::noteImageReported(uint32_t kind, uint32_t index)
{
    libcpp::Lock hold(m_lock);
    noteImageReportedLocked(kind, index);
}

void CDatabaseEngine::noteImageReportedLocked(uint32_t kind, uint32_t index)
{
    if (kind < 3 && index < m_restored[kind].size() && m_restored[kind][index].pending)
        m_restored[kind][index].reported = true;
}

void CDatabaseEngine::reportDigitalInputValue(uint32_t index, SDigitalInput& out)
{
    libcpp::Lock hold(m_lock);
    followReplicaLocked();
    digitalInputs.getObjectCurrentValue(index, out);
    noteImageReportedLocked(0, index);
}

void CDatabaseEngine::reportAnalogInputValue(uint32_t index, SAnalogInput& out)
{
    libcpp::Lock hold(m_lock);
    followReplicaLocked();
    analogInputs.getObjectCurrentValue(index, out);
    noteImageReportedLocked(1, index);
}

void CDatabaseEngine::reportCounterInputValue(uint32_t index, SCounterInput& out)
{
    libcpp::Lock hold(m_lock);
    followReplicaLocked();
    counterInputs.getObjectCurrentValue(index, out);
    noteImageReportedLocked(2, index);
}

template <class Table, class Record>
void CDatabaseEngine::reportValues(Table& table, uint32_t kind, const uint32_t* indexes, uint32_t count, Record* out)
{
    libcpp::Lock hold(m_lock);
    followReplicaLocked();
    for (uint32_t i = 0; i < count; ++i) {
        table.getObjectCurrentValue(indexes[i], out[i]);
        noteImageReportedLocked(kind, indexes[i]);
    }
}

void CDatabaseEngine::reportDigitalInputValues(const uint32_t* indexes, uint32_t count, SDigitalInput* out)
{
    reportValues(digitalInputs, 0, indexes, count, out);
}

void CDatabaseEngine::reportAnalogInputValues(const uint32_t* indexes, uint32_t count, SAnalogInput* out)
{
    reportValues(analogInputs, 1, indexes, count, out);
}

void CDatabaseEngine::reportCounterInputValues(const uint32_t* indexes, uint32_t count, SCounterInput* out)
{
    reportValues(counterInputs, 2, indexes, count, out);
}

template <class Record>
void CDatabaseEngine::firstReadLocked(uint32_t kind, uint32_t index, Record& reference, bool apply)
{
    if (kind >= 3 || index >= m_restored[kind].size() || !m_restored[kind][index].pending)
        return;
    Restored& restored = m_restored[kind][index];
    if (apply && !restored.reported)
        reference.notTopical = restored.ownNotTopical;
    restored = Restored{};
}

uint64_t CDatabaseEngine::journalNextSequence()
{
    libcpp::Lock hold(m_lock);
    return m_journal ? m_journal->GetJournal().NextSequence() : 0;
}

int CDatabaseEngine::nextJournalKind(uint32_t bufferId)
{
    libcpp::Lock hold(m_lock);
    return m_journal ? m_journal->NextKind(bufferId) : -1;
}

uint64_t CDatabaseEngine::journalReadSequence(uint32_t bufferId, uint32_t kind, uint32_t index)
{
    libcpp::Lock hold(m_lock);
    if (!m_journal || kind >= Database::JournalRoads::KindCount)
        return 0;
    return m_journal->ReadSequence(bufferId, static_cast<Database::JournalRoads::Kind>(kind), index);
}

bool CDatabaseEngine::journalRoadMarks(uint32_t bufferId, uint64_t (&marks)[3])
{
    libcpp::Lock hold(m_lock);
    return m_journal && m_journal->Marks(bufferId, marks);
}

bool CDatabaseEngine::restoreLocked(uint32_t kind, uint32_t index, const Database::Journal::EventRecord& record,
                                    bool atStart)
{
    auto restore = [&](auto& table, auto value) {
        if (index >= table.size() || !Database::JournalRoads::Decode(record, value))
            return false;
        if (kind < 3) {
            std::vector<Restored>& restored = m_restored[kind];
            if (restored.size() < table.size())
                restored.resize(table.size());
            // A partner's record followed: the first answer after a
            // takeover is an event whatever its value.
            restored[index] = atStart ? Restored{true, value.notTopical, false} : Restored{};
        }
        value.notTopical = true;
        table.setObjectCurrentValue(index, value);
        std::vector<bool>& restored = m_imageRestored[kind < 3 ? kind : 2];
        if (restored.size() <= index)
            restored.resize(table.size(), false);
        restored[index] = true;
        return true;
    };
    if (kind == Database::JournalRoads::DigitalInput)
        return restore(digitalInputs, SDigitalInput());
    if (kind == Database::JournalRoads::AnalogInput)
        return restore(analogInputs, SAnalogInput());
    return restore(counterInputs, SCounterInput());
}

bool CDatabaseEngine::judgeAgainstImageLocked(uint32_t kind, uint32_t index)
{
    std::vector<bool>& restored = m_imageRestored[kind];
    if (index >= restored.size() || !restored[index])
        return false;
    restored[index] = false;
    return true;
}

void CDatabaseEngine::markImageNotTopicalLocked()
{
    auto mark = [](auto& table, auto value) {
        for (uint32_t i = 0; i < table.size(); ++i) {
            table.getObjectCurrentValue(i, value);
            value.notTopical = true;
            table.setObjectCurrentValue(i, value);
        }
    };
    mark(digitalInputs, SDigitalInput());
    mark(analogInputs, SAnalogInput());
    mark(counterInputs, SCounterInput());
    // Its own events are older than what the other side may have served:
    // each object's next event is judged against this image.
    m_imageRestored[0].assign(digitalInputs.size(), true);
    m_imageRestored[1].assign(analogInputs.size(), true);
    m_imageRestored[2].assign(counterInputs.size(), true);
}

void CDatabaseEngine::followReplicaLocked()
{
    if (!m_journal)
        return;
    Database::Journal::EventJournal& journal = m_journal->GetJournal();
    const uint64_t changes = journal.ReplicaChanges();
    if (changes == m_replicaSeen)
        return;
    m_replicaSeen = changes;
    // Emptied and taken again from the other side: every record of the new
    // copy is taken, also at sequences the old journal had held (they are
    // the other side's now). The copy starts at the oldest record a road has
    // not confirmed, so it may not reach every object: what the image holds
    // of its own is not topical, since the other side may have served a
    // newer value, and the field's first answer after a takeover is then an
    // event whatever its value.
    const uint64_t clears = journal.Clears();
    if (clears != m_clearsSeen) {
        m_clearsSeen = clears;
        m_replicaApplied = 0;
        markImageNotTopicalLocked();
    }
    if (m_replicaApplied > journal.NextSequence() || m_replicaApplied < journal.FirstSequence())
        m_replicaApplied = journal.FirstSequence();
    std::vector<Database::Journal::EventRecord> records;
    while (journal.Read(m_replicaApplied, 1024, records) > 0) {
        for (const Database::Journal::EventRecord& record : records) {
            const int index = m_journal->Resolve(record);
            if (index >= 0)
                restoreLocked(record.kind, static_cast<uint32_t>(index), record);
            m_replicaApplied = record.sequence + 1;
        }
        records.clear();
    }
}

void CDatabaseEngine::setJournalRoad(uint32_t bufferId, const std::string& road, uint32_t kinds)
{
    libcpp::Lock hold(m_lock);
    if (!m_journal || kinds == 0)
        return;
    m_journal->Attach(bufferId, road, kinds);
    // A road reads and acknowledges every input kind through the journal:
    // the tables keep no read state of its for any object.
    trackInputsLocked(bufferId, false);
    // Until a centre first confirms, the road keeps what the tables' event
    // histories would keep for a buffer nobody reads: their depth per object.
    using Kind = Database::JournalRoads::Kind;
    m_journal->KeepWhileIdle(bufferId, Kind::DigitalInput, uint64_t(DigitalInputDepth) * digitalInputs.size());
    m_journal->KeepWhileIdle(bufferId, Kind::AnalogInput, uint64_t(AnalogInputDepth) * analogInputs.size());
    m_journal->KeepWhileIdle(bufferId, Kind::CounterInput, uint64_t(CounterInputDepth) * counterInputs.size());
}

void CDatabaseEngine::trackInputsLocked(uint32_t bufferId, bool tracked)
{
    digitalInputs.setBufferTracked(bufferId, tracked);
    analogInputs.setBufferTracked(bufferId, tracked);
    counterInputs.setBufferTracked(bufferId, tracked);
}

bool CDatabaseEngine::isJournalRoad(uint32_t bufferId)
{
    libcpp::Lock hold(m_lock);
    return m_journal && m_journal->IsRoad(bufferId);
}

uint64_t CDatabaseEngine::handOverInput(uint32_t kind, uint32_t index, uint32_t bufferId)
{
    {
        libcpp::Lock hold(m_lock);
        if (m_journal && m_journal->IsRoad(bufferId) && kind < Database::JournalRoads::KindCount)
            return m_journal->HandOver(bufferId, static_cast<Database::JournalRoads::Kind>(kind), index);
    }
    if (kind == 0)
        ackDigitalInput(index, bufferId);
    else if (kind == 1)
        ackAnalogInput(index, bufferId);
    else
        ackCounterInput(index, bufferId);
    return 0;
}

void CDatabaseEngine::confirmInputSequence(uint32_t kind, uint64_t sequence, uint32_t bufferId)
{
    libcpp::Lock hold(m_lock);
    if (m_journal && kind < Database::JournalRoads::KindCount)
        m_journal->ConfirmSequence(bufferId, static_cast<Database::JournalRoads::Kind>(kind), sequence);
}

void CDatabaseEngine::confirmInputSequences(uint32_t kind, const uint64_t* sequences, std::size_t n,
                                            uint32_t bufferId)
{
    if (n == 0)
        return;
    libcpp::Lock hold(m_lock);
    if (m_journal && kind < Database::JournalRoads::KindCount)
        m_journal->ConfirmSequences(bufferId, static_cast<Database::JournalRoads::Kind>(kind), sequences, n);
}

void CDatabaseEngine::confirmInput(uint32_t kind, uint32_t index, uint32_t bufferId)
{
    libcpp::Lock hold(m_lock);
    if (m_journal && kind < Database::JournalRoads::KindCount)
        m_journal->Confirm(bufferId, static_cast<Database::JournalRoads::Kind>(kind), index);
}

void CDatabaseEngine::returnInput(uint32_t kind, uint32_t index, uint32_t bufferId, uint64_t sequence)
{
    libcpp::Lock hold(m_lock);
    if (m_journal && kind < Database::JournalRoads::KindCount)
        m_journal->Return(bufferId, static_cast<Database::JournalRoads::Kind>(kind), index, sequence);
}

void CDatabaseEngine::journalTick(uint64_t nowMs)
{
    std::shared_ptr<Database::Journal::EventJournal> journal;
    {
        libcpp::Lock hold(m_lock);
        if (!m_journal)
            return;
        journal = m_journal->SharedJournal();
    }
    // The disk is written without the engine's lock: the stores go on.
    journal->Tick(nowMs);
}

uint32_t CDatabaseEngine::registerNewEventBuffer()
{
    libcpp::Lock hold(m_lock);
    const uint32_t id = m_nextBufferId++;
    if (digitalInputs.registerNewEventBuffer() != id)
        NErrorLogger::logError("CDatabaseEngine::registerNewEventBuffer newBufferId != digitalInputs->registerNewEventBuffer()");
    if (analogInputs.registerNewEventBuffer() != id)
        NErrorLogger::logError("CDatabaseEngine::registerNewEventBuffer newBufferId != analogInputs->registerNewEventBuffer()");
    if (counterInputs.registerNewEventBuffer() != id)
        NErrorLogger::logError("CDatabaseEngine::registerNewEventBuffer newBufferId != counterInputs->registerNewEventBuffer()");
    if (m_digitalOutputCommands.registerNewEventBuffer() != id)
        NErrorLogger::logError("CDatabaseEngine::registerNewEventBuffer newBufferId != m_digitalOutputCommands->registerNewEventBuffer()");
    if (m_digitalOutputResponses.registerNewEventBuffer() != id)
        NErrorLogger::logError("CDatabaseEngine::registerNewEventBuffer newBufferId != m_digitalOutputResponses->registerNewEventBuffer()");
    if (m_analogOutputCommands.registerNewEventBuffer() != id)
        NErrorLogger::logError("CDatabaseEngine::registerNewEventBuffer newBufferId != m_analogOutputCommands->registerNewEventBuffer()");
    if (m_analogOutputResponses.registerNewEventBuffer() != id)
        NErrorLogger::logError("CDatabaseEngine::registerNewEventBuffer newBufferId != m_analogOutputResponses->registerNewEventBuffer()");
    return id;
}

// Declared before the lock holder of an operation that may store events, so
// it runs after the lock is released: then tells the signal's owner when the
// operation stored one. An operation called by another signals through the
// outer one, once its lock is released too.
class CDatabaseEngine::EventSignal {
public:
    explicit EventSignal(const CDatabaseEngine& engine) : m_engine(engine)
    {
        if (t_signalDepth++ == 0)
            t_eventStored = false;
    }
    ~EventSignal()
    {
        if (--t_signalDepth > 0 || !t_eventStored)
            return;
        t_eventStored = false;
        if (!m_engine.m_eventSignal)
            return;
        try {
            m_engine.m_eventSignal();
        } catch (const std::exception& e) {
            NErrorLogger::logError(std::string("Warning: CDatabaseEngine event signal failed: ") + e.what());
        }
    }
    EventSignal(const EventSignal&) = delete;
    EventSignal& operator=(const EventSignal&) = delete;

private:
    const CDatabaseEngine& m_engine;
};

void CDatabaseEngine::SetEventSignal(std::function<void()> signal)
{
    libcpp::Lock hold(m_lock);
    m_eventSignal = std::move(signal);
}

void CDatabaseEngine::scanActiveEvents()
{
    libcpp::Lock hold(m_lock);
    digitalInputs.scanActiveEvents();
    analogInputs.scanActiveEvents();
    counterInputs.scanActiveEvents();
    m_digitalOutputCommands.scanActiveEvents();
    m_digitalOutputResponses.scanActiveEvents();
    m_analogOutputCommands.scanActiveEvents();
    m_analogOutputResponses.scanActiveEvents();
}

void CDatabaseEngine::releasePendingReads(uint32_t bufferId)
{
    libcpp::Lock hold(m_lock);
    if (m_journal)
        m_journal->Release(bufferId);
    digitalInputs.releasePendingReads(bufferId);
    analogInputs.releasePendingReads(bufferId);
    counterInputs.releasePendingReads(bufferId);
    m_digitalOutputCommands.releasePendingReads(bufferId);
    m_digitalOutputResponses.releasePendingReads(bufferId);
    m_analogOutputCommands.releasePendingReads(bufferId);
    m_analogOutputResponses.releasePendingReads(bufferId);
}

// ---------------------------------------------------------------- digital inputs

uint32_t CDatabaseEngine::getDigitalInputCount()
{
    libcpp::Lock hold(m_lock);
    return static_cast<uint32_t>(digitalInputs.size());
}

void CDatabaseEngine::addDigitalInput(uint32_t index, SDigitalInput& value, bool generateEvent, EventLogger& logger)
{
    EventSignal signal(*this);
    libcpp::Lock hold(m_lock);
    followReplicaLocked();
    const bool tookOver = TookOver(m_journal.get());
    generateEvent = generateEvent || tookOver;
    const SDigitalInputConf& conf = digitalInputs.getObjectConf(index);
    SDigitalInput record(value);
    if (conf.inverted)
        record.value = SwapState(record.value);

    SDigitalInput oldValue;
    digitalInputs.getObjectCurrentValue(index, oldValue);
    logger(Database::UPDATE, index, record);
    digitalInputs.setObjectCurrentValue(index, record);
    if (!generateEvent) {
        // The read ends the restored state all the same.
        SDigitalInput unused;
        firstReadLocked(0, index, unused, false);
        logger(Database::DISCARD, index, record);
        return;
    }

    SDigitalInput reference;
    const bool history = digitalInputs.getLastObjectEvent(index, reference);
    // An image set from a journal record (the partner's, or this box's own
    // at the start) is the reference, not an older event of this side's own.
    if (judgeAgainstImageLocked(0, index) || !history)
        reference = oldValue;
    firstReadLocked(0, index, reference, !history && !tookOver);
    // The source kind (single) and the time stamp alone make no event.
    const bool isEvent = reference.value != record.value || reference.invalid != record.invalid
                         || reference.notTopical != record.notTopical || reference.timeInvalid != record.timeInvalid
                         || reference.substituted != record.substituted || reference.blocked != record.blocked;
    if (!isEvent) {
        logger(Database::DISCARD, index, record);
        return;
    }
    logger(Database::EVENT, index, record);
    StoreEvent(digitalInputs, index, record);
    journalAppend(index, record);
    // A fallback input returns to OFF in its history after every other state;
    // the current value keeps the state received.
    if (conf.fallback && record.value != 1) {
        record.value = 1;
        logger(Database::EVENT, index, record);
        StoreEvent(digitalInputs, index, record);
        journalAppend(index, record);
    }
}

void CDatabaseEngine::setDigitalInputNotTopical(uint32_t index, bool generateEvent, EventLogger& logger)
{
    markDigitalInput(index, false, true, generateEvent, logger);
}

void CDatabaseEngine::markDigitalInput(uint32_t index, bool invalid, bool notTopical, bool generateEvent,
                                      EventLogger& logger)
{
    EventSignal signal(*this);
    libcpp::Lock hold(m_lock);
    SDigitalInput copy;
    digitalInputs.getObjectCurrentValue(index, copy);
    copy.invalid = copy.invalid || invalid;
    copy.notTopical = copy.notTopical || notTopical;
    // The add operation inverts again, which restores the stored state.
    if (digitalInputs.getObjectConf(index).inverted)
        copy.value = SwapState(copy.value);
    addDigitalInput(index, copy, generateEvent, logger);
}

CDatabaseEngine::EventBufferCounts CDatabaseEngine::getEventBufferCounts(uint32_t bufferId)
{
    libcpp::Lock hold(m_lock);
    EventBufferCounts counts;
    counts.backlog = digitalInputs.getUnreadCount(bufferId) + analogInputs.getUnreadCount(bufferId) +
                     counterInputs.getUnreadCount(bufferId);
    counts.lost = digitalInputs.getLostCount(bufferId) + analogInputs.getLostCount(bufferId) +
                  counterInputs.getLostCount(bufferId);
    if (m_journal && m_journal->IsRoad(bufferId)) {
        counts.backlog = m_journal->Backlog(bufferId);
        counts.lost = m_journal->Lost(bufferId);
    }
    return counts;
}

uint64_t CDatabaseEngine::getEventBufferLost(uint32_t bufferId)
{
    libcpp::Lock hold(m_lock);
    if (m_journal && m_journal->IsRoad(bufferId))
        return m_journal->Lost(bufferId);
    return digitalInputs.getLostCount(bufferId) + analogInputs.getLostCount(bufferId) +
           counterInputs.getLostCount(bufferId);
}

uint32_t CDatabaseEngine::unreadInputEvents(uint32_t bufferId, uint32_t kind, uint32_t index)
{
    libcpp::Lock hold(m_lock);
    if (m_journal && m_journal->IsRoad(bufferId))
        return 0;
    const auto unread = [&](const auto& table) -> uint32_t {
        try {
            return table.getReadState(index, bufferId).unreadCount;
        } catch (const std::out_of_range&) {
            return 0;  // no such input or buffer, or one that keeps no read state
        }
    };
    return kind == 0 ? unread(digitalInputs) : kind == 1 ? unread(analogInputs) : kind == 2 ? unread(counterInputs) : 0;
}

namespace {

template <class Table, class Value>
void CountQuality(const Table& table, Value value, CDatabaseEngine::QualityCounts& counts)
{
    for (uint32_t index = 0; index < table.getObjectCount(); ++index) {
        table.getObjectCurrentValue(index, value);
        counts.notTopical += value.notTopical ? 1 : 0;
        counts.invalid += value.invalid ? 1 : 0;
    }
}

} // namespace

CDatabaseEngine::QualityCounts CDatabaseEngine::getQualityCounts()
{
    libcpp::Lock hold(m_lock);
    QualityCounts counts;
    CountQuality(digitalInputs, SDigitalInput(), counts);
    CountQuality(analogInputs, SAnalogInput(), counts);
    CountQuality(counterInputs, SCounterInput(), counts);
    return counts;
}

void CDatabaseEngine::getDigitalInputValue(uint32_t index, SDigitalInput& out)
{
    libcpp::Lock hold(m_lock);
    followReplicaLocked();
    digitalInputs.getObjectCurrentValue(index, out);
}

int CDatabaseEngine::readDigitalInput(uint32_t bufferId, SDigitalInput& out)
{
    libcpp::Lock hold(m_lock);
    if (m_journal && m_journal->IsRoad(bufferId))
        return m_journal->Read(bufferId, out);
    return digitalInputs.readActiveEvent(bufferId, out);
}

void CDatabaseEngine::ackDigitalInput(uint32_t index, uint32_t bufferId)
{
    libcpp::Lock hold(m_lock);
    if (m_journal && m_journal->IsRoad(bufferId)) {
        m_journal->Ack(bufferId, Database::JournalRoads::DigitalInput, index);
        return;
    }
    digitalInputs.ackObjectEvent(index, bufferId);
}

bool CDatabaseEngine::hasDigitalInputEvents(uint32_t bufferId)
{
    // Taken here too: the queues change under the writers.
    libcpp::Lock hold(m_lock);
    if (m_journal && m_journal->IsRoad(bufferId))
        return m_journal->Has(bufferId, Database::JournalRoads::DigitalInput);
    return digitalInputs.hasActiveEvents(bufferId);
}

// ---------------------------------------------------------------- analog inputs

uint32_t CDatabaseEngine::getAnalogInputCount()
{
    libcpp::Lock hold(m_lock);
    return static_cast<uint32_t>(analogInputs.size());
}

void CDatabaseEngine::addAnalogInput(uint32_t index, SAnalogInput& value, bool generateEvent, EventLogger& logger)
{
    EventSignal signal(*this);
    libcpp::Lock hold(m_lock);
    followReplicaLocked();
    const bool tookOver = TookOver(m_journal.get());
    generateEvent = generateEvent || tookOver;
    const SAnalogInputConf& conf = analogInputs.getObjectConf(index);
    const SAnalogInput record(value);
    SAnalogInput oldValue;
    analogInputs.getObjectCurrentValue(index, oldValue);
    analogInputs.setObjectCurrentValue(index, record);
    logger(Database::UPDATE, index, record);
    if (!generateEvent) {
        // The read ends the restored state all the same.
        SAnalogInput unused;
        firstReadLocked(1, index, unused, false);
        logger(Database::DISCARD, index, record);
        return;
    }

    // With an empty history the reference is the value the object had, as
    // for digital inputs and counters: an input never read (invalid and not
    // topical) whose first good read is 0.0 makes an event, or the roads
    // that follow events would never learn that it is good.
    SAnalogInput reference;
    const bool history = analogInputs.getLastObjectEvent(index, reference);
    // An image set from a journal record (the partner's, or this box's own
    // at the start) is the reference, not an older event of this side's own.
    if (judgeAgainstImageLocked(1, index) || !history)
        reference = oldValue;
    firstReadLocked(1, index, reference, !history && !tookOver);
    const float deadband =
        record.normalized ? conf.deadband / 100.0f : (conf.scaleMax - conf.scaleMin) * conf.deadband / 100.0f;
    const bool isEvent = std::fabs(reference.value - record.value) > deadband
                         || (record.value == 0.0f && reference.value != 0.0f) || reference.overflow != record.overflow
                         || reference.step != record.step || reference.invalid != record.invalid
                         || reference.notTopical != record.notTopical || reference.timeInvalid != record.timeInvalid
                         || reference.substituted != record.substituted || reference.blocked != record.blocked;
    if (!isEvent) {
        logger(Database::DISCARD, index, record);
        return;
    }
    StoreEvent(analogInputs, index, record);
    journalAppend(index, record);
    logger(Database::EVENT, index, record);
}

void CDatabaseEngine::setAnalogInputNotTopical(uint32_t index, bool generateEvent, EventLogger& logger)
{
    markAnalogInput(index, false, true, generateEvent, logger);
}

void CDatabaseEngine::markAnalogInput(uint32_t index, bool invalid, bool notTopical, bool generateEvent,
                                      EventLogger& logger)
{
    EventSignal signal(*this);
    libcpp::Lock hold(m_lock);
    SAnalogInput copy;
    analogInputs.getObjectCurrentValue(index, copy);
    copy.invalid = copy.invalid || invalid;
    copy.notTopical = copy.notTopical || notTopical;
    addAnalogInput(index, copy, generateEvent, logger);
}

void CDatabaseEngine::getAnalogInputValue(uint32_t index, SAnalogInput& out)
{
    libcpp::Lock hold(m_lock);
    followReplicaLocked();
    analogInputs.getObjectCurrentValue(index, out);
}

int CDatabaseEngine::readAnalogInput(uint32_t bufferId, SAnalogInput& out)
{
    libcpp::Lock hold(m_lock);
    if (m_journal && m_journal->IsRoad(bufferId))
        return m_journal->Read(bufferId, out);
    return analogInputs.readActiveEvent(bufferId, out);
}

void CDatabaseEngine::ackAnalogInput(uint32_t index, uint32_t bufferId)
{
    libcpp::Lock hold(m_lock);
    if (m_journal && m_journal->IsRoad(bufferId)) {
        m_journal->Ack(bufferId, Database::JournalRoads::AnalogInput, index);
        return;
    }
    analogInputs.ackObjectEvent(index, bufferId);
}

bool CDatabaseEngine::hasAnalogInputEvents(uint32_t bufferId)
{
    libcpp::Lock hold(m_lock);
    if (m_journal && m_journal->IsRoad(bufferId))
        return m_journal->Has(bufferId, Database::JournalRoads::AnalogInput);
    return analogInputs.hasActiveEvents(bufferId);
}

// ---------------------------------------------------------------- counters

uint32_t CDatabaseEngine::getCounterInputCount()
{
    libcpp::Lock hold(m_lock);
    return static_cast<uint32_t>(counterInputs.size());
}

void CDatabaseEngine::addCounterInput(uint32_t index, SCounterInput& value, bool generateEvent, EventLogger& logger)
{
    EventSignal signal(*this);
    libcpp::Lock hold(m_lock);
    followReplicaLocked();
    const bool tookOver = TookOver(m_journal.get());
    generateEvent = generateEvent || tookOver;
    const SCounterInputConf& conf = counterInputs.getObjectConf(index);
    const SCounterInput record(value);
    SCounterInput oldValue;
    counterInputs.getObjectCurrentValue(index, oldValue);
    counterInputs.setObjectCurrentValue(index, record);
    logger(Database::UPDATE, index, record);
    if (!generateEvent) {
        // The read ends the restored state all the same.
        SCounterInput unused;
        firstReadLocked(2, index, unused, false);
        logger(Database::DISCARD, index, record);
        return;
    }

    SCounterInput reference;
    const bool history = counterInputs.getLastObjectEvent(index, reference);
    // An image set from a journal record (the partner's, or this box's own
    // at the start) is the reference, not an older event of this side's own.
    if (judgeAgainstImageLocked(2, index) || !history)
        reference = oldValue;
    firstReadLocked(2, index, reference, !history && !tookOver);
    // The sequence number alone makes no event, as the time stamp alone
    // makes none: the event that a change makes carries it.
    const bool isEvent = CountDistance(reference.value, record.value) > conf.threshold
                         || reference.invalid != record.invalid || reference.notTopical != record.notTopical
                         || reference.overflow != record.overflow || reference.adjusted != record.adjusted
                         || reference.timeInvalid != record.timeInvalid;
    if (!isEvent) {
        logger(Database::DISCARD, index, record);
        return;
    }
    StoreEvent(counterInputs, index, record);
    journalAppend(index, record);
    logger(Database::EVENT, index, record);
}

void CDatabaseEngine::setCounterInputNotTopical(uint32_t index, bool generateEvent, EventLogger& logger)
{
    markCounterInput(index, false, true, generateEvent, logger);
}

void CDatabaseEngine::markCounterInput(uint32_t index, bool invalid, bool notTopical, bool generateEvent,
                                      EventLogger& logger)
{
    EventSignal signal(*this);
    libcpp::Lock hold(m_lock);
    SCounterInput copy;
    counterInputs.getObjectCurrentValue(index, copy);
    copy.invalid = copy.invalid || invalid;
    copy.notTopical = copy.notTopical || notTopical;
    addCounterInput(index, copy, generateEvent, logger);
}

void CDatabaseEngine::getCounterInputValue(uint32_t index, SCounterInput& out)
{
    libcpp::Lock hold(m_lock);
    followReplicaLocked();
    counterInputs.getObjectCurrentValue(index, out);
}

int CDatabaseEngine::readCounterInput(uint32_t bufferId, SCounterInput& out)
{
    libcpp::Lock hold(m_lock);
    if (m_journal && m_journal->IsRoad(bufferId))
        return m_journal->Read(bufferId, out);
    return counterInputs.readActiveEvent(bufferId, out);
}

void CDatabaseEngine::ackCounterInput(uint32_t index, uint32_t bufferId)
{
    libcpp::Lock hold(m_lock);
    if (m_journal && m_journal->IsRoad(bufferId)) {
        m_journal->Ack(bufferId, Database::JournalRoads::CounterInput, index);
        return;
    }
    counterInputs.ackObjectEvent(index, bufferId);
}

bool CDatabaseEngine::hasCounterInputEvents(uint32_t bufferId)
{
    libcpp::Lock hold(m_lock);
    if (m_journal && m_journal->IsRoad(bufferId))
        return m_journal->Has(bufferId, Database::JournalRoads::CounterInput);
    return counterInputs.hasActiveEvents(bufferId);
}

// ---------------------------------------------------------------- digital outputs

uint32_t CDatabaseEngine::getDigitalOutputCount()
{
    libcpp::Lock hold(m_lock);
    return static_cast<uint32_t>(m_digitalOutputCommands.size());
}

void CDatabaseEngine::getDigitalOutputCommandValue(uint32_t index, SDigitalOutputCommand& out)
{
    libcpp::Lock hold(m_lock);
    LastCommand(m_doStates, m_digitalOutputCommands, index, out);
}

CDatabaseEngine::SDigitalOutputState CDatabaseEngine::getDigitalOutputState(uint32_t index)
{
    libcpp::Lock hold(m_lock);
    return StateAt(m_doStates, index);
}

Database::SelectVerdict CDatabaseEngine::addDigitalOutputCommand(uint32_t bufferId, uint32_t index,
                                                                 SDigitalOutputCommand& command, EventLogger& logger,
                                                                 const std::vector<uint32_t>& executors)
{
    EventSignal signal(*this);
    libcpp::Lock hold(m_lock);
    SDigitalOutputCommand record(command);
    const Database::SelectVerdict verdict = MeetSelectRule(m_doHolds, m_doStates, m_doRefusals, m_digitalOutputCommands,
                                                           executors, bufferId, index, record, nowMs(), logger);
    if (verdict != Database::SelectVerdict::Taken)
        return verdict;

    logger(Database::EVENT, index, record);
    m_doWithdrawn.erase(index);
    StoreEvent(m_digitalOutputCommands, index, record);
    NoteCommand(m_doStates, index, record);

    if (index < m_doResponseBufferId.size()) {
        m_doResponseBufferId[index] = bufferId;
        // The commanding protocol receives only responses of this output that
        // follow this command; its other outputs' answers still come.
        m_digitalOutputResponses.clearObjectEvents(index, bufferId);
    } else {
        NErrorLogger::logError("Warning: CDatabaseEngine::addDigitalOutputCommand doIndex >= m_doResponseBufferId.size()");
    }
    return verdict;
}

int CDatabaseEngine::readDigitalOutputCommand(uint32_t bufferId, SDigitalOutputCommand& out)
{
    EventSignal signal(*this);
    libcpp::Lock hold(m_lock);
    const int index = m_digitalOutputCommands.readActiveEvent(bufferId, out);
    if (index < 0)
        return -1;
    const uint32_t object = static_cast<uint32_t>(index);
    if (m_digitalOutputResponses.getObjectConf(object).inverted)
        out.value = SwapState(out.value);

    const SDigitalOutputCommandConf& conf = m_digitalOutputCommands.getObjectConf(object);
    if (conf.hasStatusDi) {
        // The index was checked when the database was built.
        SDigitalInput status;
        digitalInputs.getObjectCurrentValue(conf.statusDiIndex, status);
        if (status.value == 2) {
            // The status DI is ON: the command is refused at once and the
            // executing protocol never sees it.
            ackDigitalOutputCommand(object, bufferId);
            SDigitalOutputResponse refusal;
            refusal.value = out.value;
            refusal.activation = true;
            refusal.responseType =
                out.commandType == Database::CommandSelect ? Database::ResponseSelectNack : Database::ResponseExecNack;
            StoreEvent(m_digitalOutputResponses, object, refusal);
            NoteResponse(m_doStates, object, refusal);
            if (out.commandType == Database::CommandSelect && object < m_doResponseBufferId.size())
                m_doHolds.SelectAnswered(object, m_doResponseBufferId[object], false, nowMs());
            return -1;
        }
    }
    return index;
}

void CDatabaseEngine::ackDigitalOutputCommand(uint32_t index, uint32_t bufferId)
{
    libcpp::Lock hold(m_lock);
    m_digitalOutputCommands.ackObjectEvent(index, bufferId);
}

void CDatabaseEngine::addDigitalOutputResponse(uint32_t index, SDigitalOutputResponse& response, EventLogger& logger,
                                               const AnsweredCommand* answered)
{
    EventSignal signal(*this);
    libcpp::Lock hold(m_lock);
    SDigitalOutputResponse record(response);
    if (m_digitalOutputResponses.getObjectConf(index).inverted)
        record.value = SwapState(record.value);

    // The command answered: the one handed out, not a later one of the
    // output stored meanwhile (a second internal select queued behind the
    // first must not take the first's answer, nor the first's execute come
    // after it). Without it, the newest stored; no stored command counts as
    // a select.
    SDigitalOutputCommand lastCommand;
    m_digitalOutputCommands.getLastObjectEvent(index, lastCommand);
    if (answered != nullptr) {
        lastCommand.commandType = answered->commandType;
        lastCommand.activation = answered->activation;
    }
    // The answer to a select the database made itself (an execute's
    // internal select). An answer to an execution is the execution's, also
    // where a later command of the output (an internal select) waits behind
    // it.
    if (lastCommand.commandType == Database::CommandInternalSelect && IsSelectAnswer(record.responseType)) {
        // A withdrawn command is not carried on, nor one of a side that may
        // no longer act: its select confirmed ends it, nothing executed.
        if (record.responseType == Database::ResponseSelectOk && m_doWithdrawn.count(index) == 0 && TakesCommands()) {
            // The select the database made itself succeeded: now the execute.
            SDigitalOutputCommand execute;
            execute.value = record.value;
            execute.activation = true;
            execute.commandType = Database::CommandExecute;
            StoreEvent(m_digitalOutputCommands, index, execute);
            NoteCommand(m_doStates, index, execute, false);
            return;
        }
        record.responseType = Database::ResponseExecNack;
    } else if (lastCommand.commandType == Database::CommandSelect && lastCommand.activation
               && index < m_doResponseBufferId.size()
               && (record.responseType == Database::ResponseSelectOk
                   || record.responseType == Database::ResponseSelectNack)) {
        // The device's answer to a commander's select: confirmed, it waits
        // for the execute from now on.
        m_doHolds.SelectAnswered(index, m_doResponseBufferId[index],
                                 record.responseType == Database::ResponseSelectOk && record.activation, nowMs());
    }
    logger(Database::EVENT, index, record);
    StoreEvent(m_digitalOutputResponses, index, record);
    NoteResponse(m_doStates, index, record);
}

int CDatabaseEngine::readDigitalOutputResponse(uint32_t bufferId, SDigitalOutputResponse& out)
{
    libcpp::Lock hold(m_lock);
    if (const int refused = TakeRefusal(m_doRefusals, bufferId, out); refused >= 0)
        return refused;
    const int index = m_digitalOutputResponses.readActiveEvent(bufferId, out);
    if (index < 0)
        return -1;
    const uint32_t object = static_cast<uint32_t>(index);
    m_digitalOutputResponses.ackObjectEvent(object, bufferId);
    if (object < m_doResponseBufferId.size())
        return m_doResponseBufferId[object] == bufferId ? index : -1;
    NErrorLogger::logError("Warning: CDatabaseEngine::readDigitalOutputResponse doIndex >= m_doResponseBufferId.size()");
    return -1;
}

bool CDatabaseEngine::hasDigitalOutputCommands(uint32_t bufferId)
{
    libcpp::Lock hold(m_lock);
    return m_digitalOutputCommands.hasActiveEvents(bufferId);
}

bool CDatabaseEngine::hasDigitalOutputResponses(uint32_t bufferId)
{
    libcpp::Lock hold(m_lock);
    if (HasRefusal(m_doRefusals, bufferId))
        return true;
    return m_digitalOutputResponses.hasActiveEvents(bufferId);
}

// ---------------------------------------------------------------- analog outputs

uint32_t CDatabaseEngine::getAnalogOutputCount()
{
    libcpp::Lock hold(m_lock);
    return static_cast<uint32_t>(m_analogOutputCommands.size());
}

void CDatabaseEngine::getAnalogOutputCommandValue(uint32_t index, SAnalogOutputCommand& out)
{
    libcpp::Lock hold(m_lock);
    LastCommand(m_aoStates, m_analogOutputCommands, index, out);
}

CDatabaseEngine::SAnalogOutputState CDatabaseEngine::getAnalogOutputState(uint32_t index)
{
    libcpp::Lock hold(m_lock);
    return StateAt(m_aoStates, index);
}

Database::SelectVerdict CDatabaseEngine::addAnalogOutputCommand(uint32_t bufferId, uint32_t index,
                                                                SAnalogOutputCommand& command, EventLogger& logger,
                                                                const std::vector<uint32_t>& executors)
{
    EventSignal signal(*this);
    libcpp::Lock hold(m_lock);
    SAnalogOutputCommand record(command);
    const Database::SelectVerdict verdict = MeetSelectRule(m_aoHolds, m_aoStates, m_aoRefusals, m_analogOutputCommands,
                                                           executors, bufferId, index, record, nowMs(), logger);
    if (verdict != Database::SelectVerdict::Taken)
        return verdict;

    logger(Database::EVENT, index, record);
    m_aoWithdrawn.erase(index);
    StoreEvent(m_analogOutputCommands, index, record);
    NoteCommand(m_aoStates, index, record);

    if (index < m_aoResponseBufferId.size()) {
        m_aoResponseBufferId[index] = bufferId;
        m_analogOutputResponses.clearObjectEvents(index, bufferId);
    } else {
        NErrorLogger::logError("Warning: CDatabaseEngine::addAnalogOutputCommand doIndex >= m_aoResponseBufferId.size()");
    }
    return verdict;
}

int CDatabaseEngine::readAnalogOutputCommand(uint32_t bufferId, SAnalogOutputCommand& out)
{
    libcpp::Lock hold(m_lock);
    return m_analogOutputCommands.readActiveEvent(bufferId, out);
}

void CDatabaseEngine::ackAnalogOutputCommand(uint32_t index, uint32_t bufferId)
{
    libcpp::Lock hold(m_lock);
    m_analogOutputCommands.ackObjectEvent(index, bufferId);
}

void CDatabaseEngine::addAnalogOutputResponse(uint32_t index, SAnalogOutputResponse& response, EventLogger& logger,
                                              const AnsweredCommand* answered)
{
    EventSignal signal(*this);
    libcpp::Lock hold(m_lock);
    SAnalogOutputResponse record(response);
    // The command answered, as for a digital output.
    SAnalogOutputCommand lastCommand;
    m_analogOutputCommands.getLastObjectEvent(index, lastCommand);
    if (answered != nullptr)
        lastCommand.commandType = answered->commandType;
    if (lastCommand.commandType == Database::CommandInternalSelect && IsSelectAnswer(record.responseType)) {
        if (record.responseType == Database::ResponseSelectOk && m_aoWithdrawn.count(index) == 0 && TakesCommands()) {
            SAnalogOutputCommand execute;
            execute.value = record.value;
            execute.normalized = record.normalized;
            execute.commandType = Database::CommandExecute;
            StoreEvent(m_analogOutputCommands, index, execute);
            NoteCommand(m_aoStates, index, execute, false);
            return;
        }
        record.responseType = Database::ResponseExecNack;
    } else if (lastCommand.commandType == Database::CommandSelect && index < m_aoResponseBufferId.size()
               && (record.responseType == Database::ResponseSelectOk
                   || record.responseType == Database::ResponseSelectNack)) {
        m_aoHolds.SelectAnswered(index, m_aoResponseBufferId[index],
                                 record.responseType == Database::ResponseSelectOk, nowMs());
    }
    logger(Database::EVENT, index, record);
    StoreEvent(m_analogOutputResponses, index, record);
    NoteResponse(m_aoStates, index, record);
}

int CDatabaseEngine::readAnalogOutputResponse(uint32_t bufferId, SAnalogOutputResponse& out)
{
    libcpp::Lock hold(m_lock);
    if (const int refused = TakeRefusal(m_aoRefusals, bufferId, out); refused >= 0)
        return refused;
    const int index = m_analogOutputResponses.readActiveEvent(bufferId, out);
    if (index < 0)
        return -1;
    const uint32_t object = static_cast<uint32_t>(index);
    m_analogOutputResponses.ackObjectEvent(object, bufferId);
    if (object < m_aoResponseBufferId.size())
        return m_aoResponseBufferId[object] == bufferId ? index : -1;
    // The text names the DO vector; the test is made on the AO one.
    NErrorLogger::logError("Warning: CDatabaseEngine::readAnalogOutputResponse doIndex >= m_doResponseBufferId.size()");
    return -1;
}

bool CDatabaseEngine::hasAnalogOutputCommands(uint32_t bufferId)
{
    libcpp::Lock hold(m_lock);
    return m_analogOutputCommands.hasActiveEvents(bufferId);
}

bool CDatabaseEngine::hasAnalogOutputResponses(uint32_t bufferId)
{
    libcpp::Lock hold(m_lock);
    if (HasRefusal(m_aoRefusals, bufferId))
        return true;
    return m_analogOutputResponses.hasActiveEvents(bufferId);
}

// ---------------------------------------------------------------- the select rule

int64_t CDatabaseEngine::nowMs()
{
    return Gateway::System::MonotonicUs() / 1000;
}

void CDatabaseEngine::setSelectTimeout(uint32_t bufferId, uint32_t ms)
{
    libcpp::Lock hold(m_lock);
    m_doHolds.SetTimeout(bufferId, ms);
    m_aoHolds.SetTimeout(bufferId, ms);
}

void CDatabaseEngine::cancelSelect(uint32_t bufferId, bool digital, uint32_t index)
{
    libcpp::Lock hold(m_lock);
    (digital ? m_doHolds : m_aoHolds).Cancel(index, bufferId);
}

void CDatabaseEngine::releaseCommander(uint32_t bufferId)
{
    libcpp::Lock hold(m_lock);
    m_doHolds.Release(bufferId);
    m_aoHolds.Release(bufferId);
    // The answers still to come go to no one: the outputs' responses are
    // read as another's (consumed unseen).
    for (uint32_t& owner : m_doResponseBufferId)
        if (owner == bufferId)
            owner = NoResponseBuffer;
    for (uint32_t& owner : m_aoResponseBufferId)
        if (owner == bufferId)
            owner = NoResponseBuffer;
    m_doRefusals.erase(bufferId);
    m_aoRefusals.erase(bufferId);
}

bool CDatabaseEngine::TakesCommands() { return Gateway::System::MayAct(); }

uint32_t CDatabaseEngine::withdrawCommands(uint32_t commanderBufferId, bool digital, uint32_t index,
                                           const std::vector<uint32_t>& executorBuffers)
{
    libcpp::Lock hold(m_lock);
    const std::vector<uint32_t>& commanders = digital ? m_doResponseBufferId : m_aoResponseBufferId;
    if (index >= commanders.size() || commanders[index] != commanderBufferId)
        return 0;
    (digital ? m_doWithdrawn : m_aoWithdrawn).insert(index);
    uint32_t untaken = 0;
    for (uint32_t buffer = 0; buffer < m_nextBufferId; ++buffer) {
        const uint32_t dropped = digital ? m_digitalOutputCommands.dropUnread(index, buffer)
                                         : m_analogOutputCommands.dropUnread(index, buffer);
        if (std::find(executorBuffers.begin(), executorBuffers.end(), buffer) != executorBuffers.end())
            untaken = std::max(untaken, dropped);
    }
    return untaken;
}
