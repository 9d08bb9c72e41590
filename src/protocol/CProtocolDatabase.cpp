// The protocol's access to the process-object database: inputs of master
// protocols by protocol object number, events and acknowledgements of slave
// protocols, and the road of output commands and responses.
#include <mutex>
#include <sstream>

#include <boost/format.hpp>
#include <log4cxx/logger.h>

#include "database/engine/CDatabaseEngine.h"
#include "object/FractionalMilliseconds.h"
#include "protocol/CChannel.h"
#include "protocol/CProtocol.h"
#include "protocol/CommandRules.h"
#include "protocol/IGatewayCore.h"
#include "setup/model/CSetupMasterObjects.h"
#include "setup/model/CSetupObjectBase.h"
#include "setup/model/CSetupProtocol.h"
#include "system/ActingGate.h"
#include "system/time/Clock.h"

namespace pt = boost::posix_time;

// Tells whether the digital input named in the setup currently holds this protocol's traffic back.
// A missing setup, a negative address or an address past the database's digital inputs all count
// as not blocked, so a protocol without such an input runs freely. The input is read anew at each
// call; nothing is cached, so a block takes effect or ends with the next call of a method that
// asks.
bool CProtocol::isSignalBlocked()
{
    if (!m_setup)
        return false;
    const int32_t address = m_setup->getSignalBlockingAddress();
    if (address < 0)
        return false;
    CDatabaseEngine& database = getDatabase();
    const uint32_t index = static_cast<uint32_t>(address);
    // With 100 digital inputs, address 99 is the last one looked up and address 100 already
    // answers "not blocked" instead of reaching the read.
    if (index >= database.getDigitalInputCount())
        return false;
    Database::SDigitalInput value;
    database.getDigitalInputValue(index, value);
    // Exactly the state 2 blocks. The states 0, 1 and 3 let the traffic run, so this must not be
    // turned into a test for nonzero.
    return value.value == 2;
}

// ---------------------------------------------------------------- inputs

namespace {

// The result points into the map itself, so it may be used only as long as that map entry stands.
// Null means the number has no entry; an entry with an empty list gives a non-null pointer, and
// the loops over it then do nothing.
const std::vector<uint32_t>* FindList(const CChannel::IndexMap& map, uint32_t number)
{
    auto it = map.find(number);
    return it == map.end() ? nullptr : &it->second;
}

// A record with a time tag carries it, invalid also while the gateway's own
// time is not valid; one without keeps no time.
template <class Record>
void StampTime(Record& record, const pt::ptime& time, bool timeInvalid, IGatewayCore* gateway)
{
    if (time.is_not_a_date_time())
        return;
    record.time = time;
    // The gateway is asked only for a record that has a time. An input tagged as valid still ends
    // up with timeInvalid set if the gateway reports its own time as invalid; a tag that is
    // already invalid stays so whatever the gateway says.
    record.timeInvalid = timeInvalid || gateway->IsTimeInvalid();
}

// The quality every kind of input record takes from the input, and its
// time tag.
template <class Record>
void TakeQualityAndTime(Record& record, const CProtocol::InputValue& input, IGatewayCore* gateway)
{
    record.invalid = input.invalid;
    record.notTopical = input.notTopical;
    StampTime(record, input.time, input.timeInvalid, gateway);
}

} // namespace

// Turns a protocol object number into the database indexes linked to it through the channel's map
// for the kind, builds one record and stores that same record under each index. A number without
// an entry in the map is dropped silently. While the signals are blocked the value is dropped too,
// not kept for later.
void CProtocol::StoreInput(const InputValue& input)
{
    IGatewayCore* gateway = getGateway();
    if (!gateway || !m_channel || isSignalBlocked())
        return;
    try {
        CDatabaseEngine& database = gateway->GetDatabase();
        switch (input.kind) {
        case InputDigital: {
            const std::vector<uint32_t>* list = FindList(m_channel->GetDiIndexMap(), input.number);
            if (!list)
                return;
            Database::SDigitalInput record;
            record.value = input.state;
            record.single = input.single;
            record.substituted = input.substituted;
            record.blocked = input.blocked;
            TakeQualityAndTime(record, input, gateway);
            // Until the gateway is initialized, just a spontaneous value that is not part of an
            // interrogation counts as an event; an interrogated one is stored with the flag false.
            // Once the gateway is initialized the flag is true for both.
            const bool event = (input.spontaneous && !input.interrogated) || gateway->IsInitialized();
            // The objects of merged links take the value all or none (a kill between them).
            CDatabaseEngine::StoreScope scope(database);
            for (uint32_t index : *list)
                database.addDigitalInput(index, record, event, m_eventLogger);
            break;
        }
        case InputAnalog: {
            const std::vector<uint32_t>* list = FindList(m_channel->GetAiIndexMap(), input.number);
            if (!list)
                return;
            Database::SAnalogInput record;
            record.value = input.value;
            record.normalized = input.normalized;
            record.overflow = input.overflow;
            record.step = input.step;
            record.substituted = input.substituted;
            record.blocked = input.blocked;
            TakeQualityAndTime(record, input, gateway);
            CDatabaseEngine::StoreScope scope(database);
            // Unlike digital inputs, analog values and counters do not look at the spontaneous
            // flag: their event flag depends on the gateway's initialization alone.
            for (uint32_t index : *list)
                database.addAnalogInput(index, record, gateway->IsInitialized(), m_eventLogger);
            break;
        }
        case InputCounter: {
            const std::vector<uint32_t>* list = FindList(m_channel->GetCnIndexMap(), input.number);
            if (!list)
                return;
            Database::SCounterInput record;
            record.value = input.count;
            record.overflow = input.overflow;
            record.adjusted = input.adjusted;
            // Keeps the lower five bits, so the stored sequence lies between 0 and 31: 31 stays
            // 31, 32 becomes 0 and 35 becomes 3.
            record.sequence = input.sequence & 0x1F;
            TakeQualityAndTime(record, input, gateway);
            CDatabaseEngine::StoreScope scope(database);
            for (uint32_t index : *list)
                database.addCounterInput(index, record, gateway->IsInitialized(), m_eventLogger);
            break;
        }
        }
    } catch (const std::exception& e) {
        // A value the database refuses (an object index out of its table)
        // must cost only itself: the protocol's next values go on.
        if (m_logger)
            LOG4CXX_ERROR(m_logger, "Input " << input.kind << "/" << input.number << " dropped: " << e.what());
    }
}

// ---------------------------------------------------------------- events for slaves

template <class Record>
int32_t CProtocol::readEvent(Record& out, int (CDatabaseEngine::*read)(uint32_t, Record&))
{
    // Blocked and "nothing to read" look alike to the caller, both negative. The database is not
    // asked while blocked, so this call takes no event out of the buffer.
    if (isSignalBlocked())
        return -1;
    // The member pointer chooses the engine's read for the record type, which lets one body serve
    // all three input kinds. The buffer id makes it this protocol's own view of the events.
    const int index = (getDatabase().*read)(m_eventBufferId, out);
    if (index >= 0)
        m_eventLogger(Database::EVENT, static_cast<uint32_t>(index), out);
    return index;
}

// Returns the database index of the event, not a protocol object number, or a negative value if
// there is none. The same index goes back into AckDigitalInputEvent once the event has been dealt
// with. The analog and counter versions work in the same way.
int32_t CProtocol::GetDigitalInputEvent(Database::SDigitalInput& out)
{
    return readEvent(out, &CDatabaseEngine::readDigitalInput);
}

int32_t CProtocol::GetAnalogInputEvent(Database::SAnalogInput& out)
{
    return readEvent(out, &CDatabaseEngine::readAnalogInput);
}

int32_t CProtocol::GetCounterInputEvent(Database::SCounterInput& out)
{
    return readEvent(out, &CDatabaseEngine::readCounterInput);
}

// Ack is deduced as a pointer to one of the engine's acknowledge methods, called with the index
// first and the buffer id second. The kind is an EventLogger value used for the log line alone;
// the engine learns the kind from the method chosen. While the signals are blocked the
// acknowledgement is neither passed on nor logged.
template <class Ack>
void CProtocol::ackEvent(uint32_t index, uint32_t kind, Ack ack)
{
    if (isSignalBlocked())
        return;
    (getDatabase().*ack)(index, m_eventBufferId);
    m_eventLogger.PrintAck(index, kind);
}

// Expects the database index that GetDigitalInputEvent returned. Method pointer and logger kind
// must name the same input kind, since nothing checks that they match.
void CProtocol::AckDigitalInputEvent(uint32_t index)
{
    ackEvent(index, EventLogger::KindDigitalInput, &CDatabaseEngine::ackDigitalInput);
}

void CProtocol::AckAnalogInputEvent(uint32_t index)
{
    ackEvent(index, EventLogger::KindAnalogInput, &CDatabaseEngine::ackAnalogInput);
}

void CProtocol::AckCounterInputEvent(uint32_t index)
{
    ackEvent(index, EventLogger::KindCounterInput, &CDatabaseEngine::ackCounterInput);
}

// Hands an input event over under a sequence number instead of acknowledging it at once. The
// caller keeps the returned number and later settles it with ConfirmInputSequence, or gives the
// event back with ReturnInputEvent. The result 0 stands for "nothing handed over", which is also
// what a blocked protocol or one without an event buffer gets.
uint64_t CProtocol::HandOverInputEvent(uint32_t kind, uint32_t index)
{
    if (isSignalBlocked() || !getGateway() || m_eventBufferId == NoEventBuffer)
        return 0;
    const uint64_t sequence = getDatabase().handOverInput(kind, index, m_eventBufferId);
    static const uint32_t kinds[3] = {EventLogger::KindDigitalInput, EventLogger::KindAnalogInput,
                                      EventLogger::KindCounterInput};
    // The table turns the numeric kind into the logger's kind: 0 is digital, 1 analog, 2 counter.
    // A larger kind is clamped to the last entry to stay inside the array, so 7 is logged as a
    // counter. The database call above gets the kind unclamped.
    m_eventLogger.PrintAck(index, kinds[kind < 3 ? kind : 2]);
    return sequence;
}

// Settles a hand-over by the number HandOverInputEvent returned. Zero is ignored because it stands
// for a hand-over that did not take place. The signal block is not asked here, so what was handed
// over before a block began can still be confirmed during it.
void CProtocol::ConfirmInputSequence(uint32_t kind, uint64_t sequence)
{
    if (!getGateway() || m_eventBufferId == NoEventBuffer || sequence == 0)
        return;
    getDatabase().confirmInputSequence(kind, sequence, m_eventBufferId);
}

// Confirms by object index, for a caller that holds no sequence number. As in
// ConfirmInputSequence, a signal block does not stop it.
void CProtocol::ConfirmInputEvent(uint32_t kind, uint32_t index)
{
    if (!getGateway() || m_eventBufferId == NoEventBuffer)
        return;
    getDatabase().confirmInput(kind, index, m_eventBufferId);
}

// The other outcome of a hand-over: the event goes back to the database under its index and
// sequence. Mind the argument order of the engine call, where the buffer id stands between the
// two. A block does not stop this either.
void CProtocol::ReturnInputEvent(uint32_t kind, uint32_t index, uint64_t sequence)
{
    if (!getGateway() || m_eventBufferId == NoEventBuffer)
        return;
    getDatabase().returnInput(kind, index, m_eventBufferId, sequence);
}

// A channel without digital inputs answers without asking the database. This version looks at the
// channel's map but not at the buffer id; HasBufferedInputEvents does the reverse.
bool CProtocol::hasDigitalInputEvents()
{
    if (!m_channel || m_channel->GetDiIndexMap().empty())
        return false;
    return getDatabase().hasDigitalInputEvents(m_eventBufferId);
}

bool CProtocol::hasAnalogInputEvents()
{
    if (!m_channel || m_channel->GetAiIndexMap().empty())
        return false;
    return getDatabase().hasAnalogInputEvents(m_eventBufferId);
}

bool CProtocol::hasCounterInputEvents()
{
    if (!m_channel || m_channel->GetCnIndexMap().empty())
        return false;
    return getDatabase().hasCounterInputEvents(m_eventBufferId);
}

// Covers both directions in one question: commands this protocol has to execute and responses to
// commands it gave. The responses are looked up only if no command is waiting.
// hasDigitalOutputResponse asks for the second half alone.
bool CProtocol::hasDigitalOutputEvents()
{
    CDatabaseEngine& database = getDatabase();
    return database.hasDigitalOutputCommands(m_eventBufferId) || database.hasDigitalOutputResponses(m_eventBufferId);
}

bool CProtocol::hasAnalogOutputEvents()
{
    CDatabaseEngine& database = getDatabase();
    return database.hasAnalogOutputCommands(m_eventBufferId) || database.hasAnalogOutputResponses(m_eventBufferId);
}

bool CProtocol::hasDigitalOutputResponse() { return getDatabase().hasDigitalOutputResponses(m_eventBufferId); }

bool CProtocol::hasAnalogOutputResponse() { return getDatabase().hasAnalogOutputResponses(m_eventBufferId); }

// Changes the quality of the inputs linked to a number without a new value: just the two quality
// flags are passed on, to each database index in the list. Unlinked numbers and blocked signals
// are ignored, as in StoreInput.
void CProtocol::MarkInput(InputKind kind, uint32_t number, bool invalid, bool notTopical)
{
    IGatewayCore* gateway = getGateway();
    if (!m_channel || !gateway || isSignalBlocked())
        return;
    // A kind that is neither digital nor analog is taken as a counter. The branches in the loop
    // below fall through in the same order, so the map and the mark method always belong together;
    // a new kind has to be added in both places.
    const CChannel::IndexMap& map = kind == InputDigital  ? m_channel->GetDiIndexMap()
                                    : kind == InputAnalog ? m_channel->GetAiIndexMap()
                                                          : m_channel->GetCnIndexMap();
    const std::vector<uint32_t>* list = FindList(map, number);
    if (!list)
        return;
    CDatabaseEngine& database = gateway->GetDatabase();
    const bool event = gateway->IsInitialized();
    for (uint32_t index : *list) {
        if (kind == InputDigital)
            database.markDigitalInput(index, invalid, notTopical, event, m_eventLogger);
        else if (kind == InputAnalog)
            database.markAnalogInput(index, invalid, notTopical, event, m_eventLogger);
        else
            database.markCounterInput(index, invalid, notTopical, event, m_eventLogger);
    }
}

// Asks the buffer directly, without regard to the channel's maps, and can be called before a
// gateway or buffer exists: it then answers false.
bool CProtocol::HasBufferedInputEvents(InputKind kind)
{
    if (m_eventBufferId == NoEventBuffer || !getGateway())
        return false;
    CDatabaseEngine& database = getDatabase();
    switch (kind) {
    case InputDigital:
        return database.hasDigitalInputEvents(m_eventBufferId);
    case InputAnalog:
        return database.hasAnalogInputEvents(m_eventBufferId);
    default:
        return database.hasCounterInputEvents(m_eventBufferId);
    }
}

// Looks at commands alone; waiting responses do not count here, in contrast to
// hasDigitalOutputEvents and hasAnalogOutputEvents.
bool CProtocol::HasBufferedCommands(bool digital)
{
    if (m_eventBufferId == NoEventBuffer || !getGateway())
        return false;
    CDatabaseEngine& database = getDatabase();
    return digital ? database.hasDigitalOutputCommands(m_eventBufferId)
                   : database.hasAnalogOutputCommands(m_eventBufferId);
}

// Clears up the executing side of this protocol: commands it handed out are brought to an end,
// then the reads it left open are released. A standard exception is logged and goes no further, so
// the caller gets no sign of a failure.
void CProtocol::ReleasePendingReads()
{
    IGatewayCore* gateway = getGateway();
    if (!gateway || m_eventBufferId == NoEventBuffer)
        return;
    try {
        // Must come before the release. Ending a command consumes it in the database, so that it
        // cannot be handed to the device a second time; the release should find no such command
        // still open.
        endHandedOutCommands();
        gateway->GetDatabase().releasePendingReads(m_eventBufferId);
        if (m_logger)
            LOG4CXX_DEBUG(m_logger, "Pending reads released");
    } catch (const std::exception& e) {
        if (m_logger)
            LOG4CXX_ERROR(m_logger, "ReleasePendingReads() " << e.what());
    }
}

// The commanding side's counterpart of ReleasePendingReads: it drops what this protocol holds as
// the giver of commands and leaves alone the commands it was handed to execute.
void CProtocol::ReleaseCommands()
{
    IGatewayCore* gateway = getGateway();
    if (!gateway || m_eventBufferId == NoEventBuffer)
        return;
    gateway->GetDatabase().releaseCommander(m_eventBufferId);
    if (m_logger)
        LOG4CXX_DEBUG(m_logger, "Selects and pending command answers released");
}

namespace {

// Guards every protocol's record of the commands it handed out: a
// commander's protocol reads the executing protocols' records when it
// gives its commands up (WithdrawCommands), from its own channel's step.
// Taken before the database's lock, never inside it.
std::mutex g_handedOutLock;

} // namespace

// Gives up this protocol's commands for one output and reports two separate things: what the
// database could still take out of the executors' queues, and whether a device already has a
// command whose final answer is outstanding. The lock is held from the look at the records to the
// end of the withdrawal, so no executor can store an answer in between.
CProtocol::Withdrawal CProtocol::WithdrawCommands(bool digital, uint32_t index)
{
    Withdrawal result;
    IGatewayCore* gateway = getGateway();
    if (!gateway || m_eventBufferId == NoEventBuffer)
        return result;
    // The output's executing protocols (one, unless the plant links the
    // output twice): what their queues still held, and what they handed to
    // a device that has not answered it for good.
    std::vector<uint32_t> executors;
    std::lock_guard<std::mutex> hold(g_handedOutLock);
    // Runs with g_handedOutLock held. A std::mutex must not be locked twice by one thread, so
    // executingProtocols and executesOutput must never take this lock themselves.
    for (CProtocol* protocol : executingProtocols(digital, index)) {
        // If this protocol also executes the output, its own records are not examined and its
        // buffer is not among the executors.
        if (protocol == this)
            continue;
        executors.push_back(protocol->m_eventBufferId);
        // The records are keyed by protocol object number, but the command is sought by database
        // index, hence the walk through them all. An execution that was confirmed but not yet
        // terminated still counts as awaiting the device, because a confirmation does not set the
        // answered flag.
        for (const auto& [number, command] : protocol->m_handedOutCommands[digital ? 0 : 1])
            if (command.index == index && !command.answered && !command.endedByLinkLoss)
                result.awaitingDevice = true;
    }
    result.withdrawn = gateway->GetDatabase().withdrawCommands(m_eventBufferId, digital, index, executors);
    return result;
}

// ---------------------------------------------------------------- commands

namespace {

// Milliseconds of the monotonic clock, rounded down: 1999999 microseconds give 1999. Setting the
// wall clock neither shortens nor stretches the intervals measured with it, but the number is no
// time of day.
int64_t ClockMs()
{
    return Gateway::System::MonotonicUs() / 1000;
}

} // namespace

// Writes each refusal as a debug line and also counts it in the burst log of the rule that caused
// it. tellSelectRefusals later turns such a burst into a warning, so a commander that repeats a
// refused command does not fill the log with warnings.
void CProtocol::selectRefused(Database::SelectVerdict verdict, bool digital, uint32_t index,
                              const std::string& command)
{
    const std::string text = command + ": " + Database::SelectVerdictText(verdict);
    if (m_logger)
        LOG4CXX_DEBUG(m_logger, "Command refused: " << text);
    // A side of a pair that may not act refuses a command before the select
    // rule is asked. A road that checks first refuses it itself; one the
    // side yielded under on its way (after the road's check) is refused by
    // the database: each rule has its own burst, so a line counts only the
    // refusals of the rule it names. An output whose device has its fill of
    // commands waiting has a burst of its own.
    const bool standby = verdict == Database::SelectVerdict::Standby;
    const bool full = verdict == Database::SelectVerdict::QueueFull;
    // A reference to the member's pointer, not a copy: the log created below is thereby kept for
    // the next refusal. For a full queue, operator[] makes an empty slot for the pair of kind and
    // index, so DO 5 and AO 5 have separate bursts.
    std::shared_ptr<Gateway::Commands::RefusalLog>& refusals =
        full ? m_queueRefusals[{digital, index}] : standby ? m_standbyRefusals : m_selectRefusals;
    // Created at the first refusal of the rule. A protocol that is never refused has no such log,
    // which is why tellSelectRefusals has to accept null.
    if (!refusals) {
        const std::string rule = full      ? "the command queue rule"
                                 : standby ? "the pair's standby rule"
                                           : "the select rule";
        refusals = std::make_shared<Gateway::Commands::RefusalLog>(m_logger ? rule + " of " + m_logger->getName()
                                                                            : rule);
    }
    refusals->Refused(text, ClockMs());
}

// Writes the summary lines that have become due. No timer drives this: in these methods it runs
// when a command is added and when a response is read, so a burst can still be reported after its
// last refusal without waiting for a further command.
void CProtocol::tellSelectRefusals()
{
    const auto tell = [&](Gateway::Commands::RefusalLog* refusals) {
        if (refusals == nullptr || !refusals->Open())
            return;
        if (const auto line = refusals->Due(ClockMs()); line && m_logger)
            LOG4CXX_WARN(m_logger, *line);
    };
    tell(m_selectRefusals.get());
    tell(m_standbyRefusals.get());
    for (auto& [output, refusals] : m_queueRefusals)
        tell(refusals.get());
}

namespace {

// The entry of the map whose list holds the database index, or null.
const CChannel::IndexMap::value_type* EntryListing(const CChannel::IndexMap& map, uint32_t index)
{
    for (const auto& entry : map)
        for (uint32_t listed : entry.second)
            if (listed == index)
                return &entry;
    return nullptr;
}

// The protocol object number whose list holds the database index, or -1.
int32_t CommandNumber(const CChannel::IndexMap& map, uint32_t index)
{
    const auto* entry = EntryListing(map, index);
    return entry ? static_cast<int32_t>(entry->first) : -1;
}

} // namespace

// Answers for the channel, not for the single protocol: where several protocols share a channel,
// each of them owns its outputs in this sense. executesOutput draws the finer line.
bool CProtocol::OwnsDigitalOutput(uint32_t databaseIndex)
{
    return m_channel && EntryListing(m_channel->GetDoIndexMap(), databaseIndex) != nullptr;
}

bool CProtocol::OwnsAnalogOutput(uint32_t databaseIndex)
{
    return m_channel && EntryListing(m_channel->GetAoIndexMap(), databaseIndex) != nullptr;
}

// Collects the gateway's protocols that execute the output and have an event buffer to receive it.
// The calling protocol is included if it qualifies, so a caller that wants the others must skip
// itself. Without a gateway the list is empty.
std::vector<CProtocol*> CProtocol::executingProtocols(bool digital, uint32_t index)
{
    std::vector<CProtocol*> executing;
    IGatewayCore* gateway = getGateway();
    if (!gateway)
        return executing;
    for (CProtocol* protocol : gateway->Protocols())
        if (protocol != nullptr && protocol->m_eventBufferId != NoEventBuffer &&
            protocol->executesOutput(digital, index))
            executing.push_back(protocol);
    return executing;
}

std::vector<uint32_t> CProtocol::executorBuffers(bool digital, uint32_t index)
{
    std::vector<uint32_t> buffers;
    for (const CProtocol* protocol : executingProtocols(digital, index))
        buffers.push_back(protocol->m_eventBufferId);
    return buffers;
}

// Without a gateway the answer is true on purpose of the callers' logic: they refuse a command on
// false, and no refusal should be made up when the protocols cannot be examined.
bool CProtocol::anyProtocolOwnsOutput(bool digital, uint32_t index)
{
    IGatewayCore* gateway = getGateway();
    if (!gateway)
        return true;
    for (CProtocol* protocol : gateway->Protocols()) {
        if (protocol && (digital ? protocol->OwnsDigitalOutput(index) : protocol->OwnsAnalogOutput(index)))
            return true;
    }
    return false;
}

// Gives a command to the database on behalf of this protocol as commander. It ends in one of three
// ways: the database refuses it and the refusal is counted, it is taken and a protocol of the
// gateway owns the output, or it is taken without an owner and is answered negatively right here.
// The index is a database index. While the signals are blocked the command is dropped without an
// answer.
void CProtocol::AddDigitalOutputCommand(uint32_t index, uint8_t value, bool select, bool activation,
                                        bool internalSelect, uint8_t /*qualifier*/)
{
    if (isSignalBlocked())
        return;
    Database::SDigitalOutputCommand command;
    command.value = value;
    command.activation = activation;
    // The internal select takes precedence: if both flags are set the command becomes
    // CommandInternalSelect, and with neither it is an execute.
    command.commandType = internalSelect ? Database::CommandInternalSelect
                          : select       ? Database::CommandSelect
                                         : Database::CommandExecute;
    CDatabaseEngine& database = getDatabase();
    tellSelectRefusals();
    // Set anew with each command and before it is added, so the database has this protocol's
    // present timeout when it judges the command.
    database.setSelectTimeout(m_eventBufferId, m_selectTimeoutMs);
    const Database::SelectVerdict verdict = database.addDigitalOutputCommand(m_eventBufferId, index, command,
                                                                             m_eventLogger, executorBuffers(true, index));
    if (verdict != Database::SelectVerdict::Taken) {
        // The text names the command for the log. A select of DO 5 with activation false reads "DO
        // 5 cancel", with activation true "DO 5 select".
        selectRefused(verdict, true, index, "DO " + std::to_string(index) + " " +
                                   (command.commandType == Database::CommandSelect
                                        ? (activation ? "select" : "cancel")
                                        : "execute"));
        // Ends the method before the ownership test, so no response is added here for a command
        // the database did not take.
        return;
    }
    if (anyProtocolOwnsOutput(true, index))
        return;
    // No protocol of the gateway executes this output: answer the commanding
    // protocol once instead of leaving its control centre waiting for ever.
    if (m_logger)
        LOG4CXX_WARN(m_logger, "DO cmd id: " << index << " has no executing protocol, refused");
    Database::SDigitalOutputResponse refusal;
    refusal.value = value;
    refusal.activation = activation;
    refusal.responseType = command.commandType == Database::CommandSelect ? Database::ResponseSelectNack
                                                                            : Database::ResponseExecNack;
    // Goes to the database by index and not through AddDigitalOutputResponse: that method looks
    // for the record of a handed-out command, and with no executor there is none, so the answer
    // would be ignored.
    database.addDigitalOutputResponse(index, refusal, m_eventLogger);
}

// Follows the same course as AddDigitalOutputCommand, but knows just select and execute. The
// command is logged before the database judges it, so the info log shows refused commands too.
void CProtocol::AddAnalogOutputCommand(uint32_t index, float value, bool select, bool normalized, bool /*unused*/)
{
    if (isSignalBlocked())
        return;
    Database::SAnalogOutputCommand command;
    command.value = value;
    command.commandType = select ? Database::CommandSelect : Database::CommandExecute;
    command.normalized = normalized;
    const log4cxx::LoggerPtr logger = m_eventLogger.getLogger();
    // The level is tested first so that the stream text is built only when it will be written.
    if (logger && logger->isInfoEnabled()) {
        std::ostringstream text;
        text << "AO cmd id: " << index << " ";
        command.ToStream(text);
        LOG4CXX_INFO(logger, text.str());
    }
    CDatabaseEngine& database = getDatabase();
    tellSelectRefusals();
    database.setSelectTimeout(m_eventBufferId, m_selectTimeoutMs);
    const Database::SelectVerdict verdict = database.addAnalogOutputCommand(m_eventBufferId, index, command,
                                                                            m_eventLogger, executorBuffers(false, index));
    if (verdict != Database::SelectVerdict::Taken) {
        selectRefused(verdict, false, index, "AO " + std::to_string(index) + " " + (select ? "select" : "execute"));
        return;
    }
    if (anyProtocolOwnsOutput(false, index))
        return;
    if (m_logger)
        LOG4CXX_WARN(m_logger, "AO cmd id: " << index << " has no executing protocol, refused");
    Database::SAnalogOutputResponse refusal;
    refusal.value = value;
    refusal.normalized = normalized;
    refusal.responseType =
        command.commandType == Database::CommandSelect ? Database::ResponseSelectNack : Database::ResponseExecNack;
    database.addAnalogOutputResponse(index, refusal, m_eventLogger);
}

// Fetches the next command for the device and returns its protocol object number, or -1. The
// standby test stands here and not in takeDigitalOutputCommand because refuseQueuedCommands must
// be able to empty the queue on a side that may not act.
int32_t CProtocol::GetDigitalOutputCommand(Database::SDigitalOutputCommand& out)
{
    // A side of a pair that may not act hands no command to a device: what
    // the queue holds is withdrawn (WithdrawQueuedCommands, or the
    // commander that gives it up: WithdrawCommands).
    if (!Gateway::System::MayAct())
        return -1;
    return takeDigitalOutputCommand(out);
}

// Reads commands from this protocol's buffer until one is its own to execute, records it and
// returns the number the device knows it by. The caller must afterwards use that number, not the
// database index, for AckDigitalOutputCommand and AddDigitalOutputResponse.
int32_t CProtocol::takeDigitalOutputCommand(Database::SDigitalOutputCommand& out)
{
    if (!m_channel || isSignalBlocked())
        return -1;
    CDatabaseEngine& database = getDatabase();
    int index = -1;
    int32_t number = -1;
    // The commands of another device on the channel are consumed for this
    // protocol alone: the protocol that links the output reads them from its
    // own buffer.
    for (;;) {
        index = database.readDigitalOutputCommand(m_eventBufferId, out);
        if (index < 0)
            return -1;
        number = CommandNumber(m_channel->GetDoIndexMap(), static_cast<uint32_t>(index));
        if (number < 0)
            return -1;
        if (executesOutput(true, static_cast<uint32_t>(index)))
            break;
        // Acknowledged at the database directly, because the command has not been recorded with
        // noteHandedOut and AckDigitalOutputCommand would find nothing for its number. The loop
        // then goes on to the next command.
        database.ackDigitalOutputCommand(static_cast<uint32_t>(index), m_eventBufferId);
    }
    // Must happen before the number is returned: acknowledgement and responses are looked up in
    // this record and ignored without it. The false stands for normalized, which a digital command
    // does not have.
    noteHandedOut(true, static_cast<uint32_t>(number), static_cast<uint32_t>(index), out.commandType, out.value, false,
                  out.activation);
    if (m_logger && m_logger->isDebugEnabled()) {
        std::ostringstream printed;
        out.ToStream(printed);
        // The placeholders are numbered, so the order of the arguments differs from that of the
        // text: index 12 and number 7 give "Command ... for 12 sent to 7".
        LOG4CXX_DEBUG(m_logger, (boost::format("Command %3% for %1% sent to %2%") % index % number % printed.str()).str());
    }
    m_eventLogger(Database::EVENT, static_cast<uint32_t>(index), out);
    return number;
}

// Same division as for digital commands: the standby test here, the reading in
// takeAnalogOutputCommand, which the draining of the queue uses directly.
int32_t CProtocol::GetAnalogOutputCommand(Database::SAnalogOutputCommand& out)
{
    if (!Gateway::System::MayAct())
        return -1;
    return takeAnalogOutputCommand(out);
}

int32_t CProtocol::takeAnalogOutputCommand(Database::SAnalogOutputCommand& out)
{
    if (!m_channel || isSignalBlocked())
        return -1;
    // A standard exception is logged and becomes -1, which the caller cannot tell from an empty
    // queue.
    try {
        CDatabaseEngine& database = getDatabase();
        int index = -1;
        int32_t number = -1;
        for (;;) {
            index = database.readAnalogOutputCommand(m_eventBufferId, out);
            if (index < 0)
                return -1;
            number = CommandNumber(m_channel->GetAoIndexMap(), static_cast<uint32_t>(index));
            if (number < 0)
                return -1;
            if (executesOutput(false, static_cast<uint32_t>(index)))
                break;
            database.ackAnalogOutputCommand(static_cast<uint32_t>(index), m_eventBufferId);
        }
        // An analog command has no activation flag, so true is recorded in its place; it goes back
        // to the database as part of the answered command when a response is stored.
        noteHandedOut(false, static_cast<uint32_t>(number), static_cast<uint32_t>(index), out.commandType, out.value,
                      out.normalized, true);
        m_eventLogger(Database::EVENT, static_cast<uint32_t>(index), out);
        if (m_logger)
            LOG4CXX_DEBUG(m_logger, "log done");
        return number;
    } catch (const std::exception& e) {
        if (m_logger)
            LOG4CXX_ERROR(m_logger, "GetAnalogOutputCommand() " << e.what());
        return -1;
    }
}

// For a device that is out of polling: what waits in its queue is answered negatively and noted as
// a warning. No standby test is made here.
void CProtocol::RefuseHeldCommands()
{
    refuseQueuedCommands(false);
}

void CProtocol::WithdrawQueuedCommands()
{
    // As long as the database takes commands the queue is left alone; it is emptied only on the
    // side that no longer takes them.
    if (!CDatabaseEngine::TakesCommands())
        refuseQueuedCommands(true);
}

// Empties the queues of this master protocol. Each command goes the normal way of take,
// acknowledge and respond, so its commander gets one negative answer instead of silence. The flag
// chooses just the wording and level of the log line, not the answer.
void CProtocol::refuseQueuedCommands(bool standby)
{
    if (!m_channel || !m_isMaster || isSignalBlocked() || m_eventBufferId == NoEventBuffer)
        return;
    // A withdrawal at a yield is the pair's ordinary course (INFO); a device
    // out of polling is a fault (WARN).
    const auto note = [&](const char* kind, int32_t number) {
        if (!m_logger)
            return;
        if (standby)
            LOG4CXX_INFO(m_logger, kind << " cmd " << number << " withdrawn, this gateway is the standby of its pair");
        else
            LOG4CXX_WARN(m_logger, kind << " cmd " << number << " refused, device out of polling");
    };
    CDatabaseEngine& database = getDatabase();
    if (!m_channel->GetDoIndexMap().empty() && database.hasDigitalOutputCommands(m_eventBufferId)) {
        Database::SDigitalOutputCommand command;
        // Uses the take method and not GetDigitalOutputCommand, which would return -1 at once on a
        // standby and leave the queue full. The loop ends at the first negative number.
        for (int32_t number; (number = takeDigitalOutputCommand(command)) >= 0;) {
            // Works on the record the take above has just made, as does the response below. Both
            // calls lock g_handedOutLock themselves, so this loop must not hold it.
            AckDigitalOutputCommand(static_cast<uint32_t>(number));
            note("DO", number);
            // An execute gets the execution's refusal; a plain or internal select gets the
            // select's. Both count as final answers, so the record is closed as answered and
            // WithdrawCommands no longer sees a device at work on it.
            AddDigitalOutputResponse(static_cast<uint32_t>(number), command.value,
                                     command.commandType == Database::CommandExecute ? Database::ResponseExecNack
                                                                                     : Database::ResponseSelectNack,
                                     command.activation);
        }
    }
    if (!m_channel->GetAoIndexMap().empty() && database.hasAnalogOutputCommands(m_eventBufferId)) {
        Database::SAnalogOutputCommand command;
        // The analog queue is drained in the same way. An error inside takeAnalogOutputCommand
        // yields -1 and therefore also ends this loop.
        for (int32_t number; (number = takeAnalogOutputCommand(command)) >= 0;) {
            AckAnalogOutputCommand(static_cast<uint32_t>(number));
            note("AO", number);
            AddAnalogOutputResponse(static_cast<uint32_t>(number), command.value, command.normalized,
                                    command.commandType == Database::CommandExecute ? Database::ResponseExecNack
                                                                                    : Database::ResponseSelectNack);
        }
    }
}

namespace {

bool IsAnySelect(int32_t commandType)
{
    return commandType == Database::CommandSelect || commandType == Database::CommandInternalSelect;
}

} // namespace

// Remembers what was handed to the device under a number, so that later calls that know only the
// number can find the index, type and value. There is one record per kind and number: a new
// command for the same number replaces the previous one.
void CProtocol::noteHandedOut(bool digital, uint32_t number, uint32_t index, int32_t commandType, float value,
                              bool normalized, bool activation)
{
    std::lock_guard<std::mutex> hold(g_handedOutLock);
    HandedOutCommand& command = m_handedOutCommands[digital ? 0 : 1][number];
    // Wipes the flags of the previous command. If endedByLinkLoss stayed set from an earlier link
    // loss, handedOutCommand would ignore each acknowledgement and answer of the new command.
    command = HandedOutCommand();
    command.index = index;
    command.commandType = commandType;
    command.value = value;
    command.normalized = normalized;
    command.activation = activation;
}

// The caller must hold g_handedOutLock, and keep it as long as it uses the returned pointer, since
// another command may overwrite the record. Null tells the caller to do nothing; the operation
// name serves the log line. A record already answered is still returned.
CProtocol::HandedOutCommand* CProtocol::handedOutCommand(bool digital, uint32_t number, const char* operation)
{
    auto& handedOut = m_handedOutCommands[digital ? 0 : 1];
    auto it = handedOut.find(number);
    if (it == handedOut.end()) {
        if (m_logger)
            LOG4CXX_WARN(m_logger, operation << "() no command was handed out for " << number << ", ignored");
        return nullptr;
    }
    if (it->second.endedByLinkLoss) {
        // The command has had its one negative end: a late answer of the
        // protocol (its response timer running out after the link's loss)
        // changes nothing.
        if (m_logger)
            LOG4CXX_DEBUG(m_logger, operation << "() command " << number << " ended with the link's loss, ignored");
        return nullptr;
    }
    return &it->second;
}

// Decides whether this protocol itself carries out commands for an output, by its module setup, by
// its own links or, failing both, by its channel. The result steers which queued commands are
// handed out, which are merely consumed, and which protocols count as executors.
bool CProtocol::executesOutput(bool digital, uint32_t index)
{
    // The devices of one line may share a channel, and each one's protocol
    // is handed every command of the channel: its own links say which it
    // executes. A protocol without output links goes by its channel, unless
    // the channel serves other devices too: their outputs are theirs. A
    // protocol whose outputs come from its module setup has no output links
    // at all: the channel's maps list its outputs.
    if (OutputsFromModuleSetup())
        return digital ? OwnsDigitalOutput(index) : OwnsAnalogOutput(index);
    const CSetupMasterObjects* links = findSetup<CSetupMasterObjects>(m_setup);
    const uint32_t count = links ? (digital ? links->getDigitalOutputCount() : links->getAnalogOutputCount()) : 0;
    if (count == 0) {
        // Applies to a protocol that has a setup with links but none of this kind. If it is alone
        // on the channel, the channel's map decides; if the channel has two or more protocols, it
        // executes none of these outputs.
        if (links != nullptr && m_channel != nullptr && m_channel->getProtocolCount() > 1)
            return false;
        return digital ? OwnsDigitalOutput(index) : OwnsAnalogOutput(index);
    }
    // Outputs linked to one device output alike (register, object address,
    // sub type) are merged when the protocol is made: its links keep the
    // first, and the channel's map lists the others under its number.
    const int32_t number =
        m_channel ? CommandNumber(digital ? m_channel->GetDoIndexMap() : m_channel->GetAoIndexMap(), index) : -1;
    for (uint32_t i = 0; i < count; ++i) {
        const CSetupObjectBase* object = digital ? links->getDigitalOutput(i).object : links->getAnalogOutput(i).object;
        // The second comparison finds merged outputs. If the map lists 12 and 30 under number 12
        // and the links kept object 12, then index 30 has the number 12 and matches that link. A
        // link without an object is passed over.
        if (object && (object->getIndex() == index
                       || (number >= 0 && object->getIndex() == static_cast<uint32_t>(number))))
            return true;
    }
    return false;
}

// Ends what the devices still had when this side stops acting. The true makes it cover
// acknowledged commands as well, since the protocol will not be stepped again to answer them.
void CProtocol::EndHandedOutCommandsAtYield()
{
    if (!m_channel || !m_isMaster || isSignalBlocked() || m_eventBufferId == NoEventBuffer || !getGateway())
        return;
    endHandedOutCommands(true);
}

// Brings open handed-out commands to a negative end and marks them, leaving the records in place
// so that a late answer is recognised and ignored. The lock is held throughout, including the
// database calls, which keeps the order of protocol lock first and database lock second.
void CProtocol::endHandedOutCommands(bool standby)
{
    CDatabaseEngine& database = getDatabase();
    std::lock_guard<std::mutex> hold(g_handedOutLock);
    for (int kind = 0; kind < 2; ++kind) {
        const bool digital = kind == 0;
        // An acknowledged command is passed over at a link's loss but ended at a yield. One that
        // was ended before is skipped in both cases, so repeated calls do not answer it twice.
        for (auto& [number, command] : m_handedOutCommands[kind]) {
            // A command the protocol consumed is its own to answer at a
            // link's loss; at a yield the protocol is no longer stepped.
            if ((command.acknowledged && !standby) || command.endedByLinkLoss ||
                !executesOutput(digital, command.index))
                continue;
            // Consumed, never handed out again: the device may have it.
            command.endedByLinkLoss = true;
            if (!command.acknowledged) {
                // Calls the database directly: AckDigitalOutputCommand would lock g_handedOutLock
                // again in the same thread, and would also refuse the record now that
                // endedByLinkLoss is set. The responses below bypass their methods for the same
                // reason.
                if (digital)
                    database.ackDigitalOutputCommand(command.index, m_eventBufferId);
                else
                    database.ackAnalogOutputCommand(command.index, m_eventBufferId);
            }
            // The command had its final answer already; it needed consuming, but a second answer
            // would contradict the first.
            if (command.answered)
                continue;
            // The answer fits the stage reached. An execution that was confirmed gets a negative
            // termination, ExecDoneNack; without a confirmation a select gets SelectNack and an
            // execute ExecNack.
            const int32_t responseType = command.confirmed                   ? Database::ResponseExecDoneNack
                                         : IsAnySelect(command.commandType) ? Database::ResponseSelectNack
                                                                            : Database::ResponseExecNack;
            if (m_logger)
                LOG4CXX_INFO(m_logger, (digital ? "DO" : "AO")
                                           << " cmd id: " << number << " ended negatively, "
                                           << (standby ? "this gateway became the standby of its pair before its "
                                                         "device answered"
                                                       : "device link lost"));
            const CDatabaseEngine::AnsweredCommand answered{command.commandType, command.activation};
            if (digital) {
                Database::SDigitalOutputResponse response;
                // The record keeps values as float for both kinds. A digital value came from a
                // uint8_t, which a float holds exactly, so the way back loses nothing.
                response.value = static_cast<uint8_t>(command.value);
                response.responseType = responseType;
                response.activation = command.activation;
                database.addDigitalOutputResponse(command.index, response, m_eventLogger, &answered);
            } else {
                Database::SAnalogOutputResponse response;
                response.value = command.value;
                response.normalized = command.normalized;
                response.responseType = responseType;
                database.addAnalogOutputResponse(command.index, response, m_eventLogger, &answered);
            }
        }
    }
}

namespace {

// Whether a response is the command's last: all but the confirmation of an
// execution, which its termination follows.
bool IsFinalAnswer(int32_t responseType) { return responseType != Database::ResponseExecOk; }

} // namespace

// Tells the database that the device's protocol has consumed the command. It takes the number that
// GetDigitalOutputCommand returned and finds the database index in the record; an unknown or ended
// command is ignored.
void CProtocol::AckDigitalOutputCommand(uint32_t number)
{
    if (isSignalBlocked())
        return;
    std::lock_guard<std::mutex> hold(g_handedOutLock);
    HandedOutCommand* command = handedOutCommand(true, number, "AckDigitalOutputCommand");
    if (!command)
        return;
    // From here on a link loss leaves the command to the protocol, which has to answer it itself;
    // endHandedOutCommands then ends it only at a yield.
    command->acknowledged = true;
    getDatabase().ackDigitalOutputCommand(command->index, m_eventBufferId);
    m_eventLogger.PrintAck(command->index, EventLogger::KindDigitalOutput);
}

// The analog twin of AckDigitalOutputCommand, with the same lock and the same effect on a later
// link loss.
void CProtocol::AckAnalogOutputCommand(uint32_t number)
{
    if (isSignalBlocked())
        return;
    std::lock_guard<std::mutex> hold(g_handedOutLock);
    HandedOutCommand* command = handedOutCommand(false, number, "AckAnalogOutputCommand");
    if (!command)
        return;
    command->acknowledged = true;
    getDatabase().ackAnalogOutputCommand(command->index, m_eventBufferId);
    m_eventLogger.PrintAck(command->index, EventLogger::KindAnalogOutput);
}

// Stores the device's answer under the command's database index and updates the record. A command
// may get more than one: first the confirmation of an execution, then its termination. Answers to
// unknown or ended commands are ignored.
void CProtocol::AddDigitalOutputResponse(uint32_t number, uint8_t value, int32_t responseType, bool activation)
{
    if (isSignalBlocked())
        return;
    // The answer is stored under the lock too: a command seen answered has
    // its answer in the database.
    std::lock_guard<std::mutex> hold(g_handedOutLock);
    HandedOutCommand* command = handedOutCommand(true, number, "AddDigitalOutputResponse");
    if (!command)
        return;
    // Both flags, once set, stay set until the next command for the number. ResponseExecOk sets
    // confirmed and leaves answered false; the termination that follows sets answered while
    // confirmed remains true.
    command->confirmed = command->confirmed || responseType == Database::ResponseExecOk;
    command->answered = command->answered || IsFinalAnswer(responseType);
    Database::SDigitalOutputResponse response;
    response.value = value;
    response.responseType = responseType;
    response.activation = activation;
    // Type and activation come from the record, not from the arguments, so the database is told
    // which command is being answered even if the response carries a different activation.
    const CDatabaseEngine::AnsweredCommand answered{command->commandType, command->activation};
    getDatabase().addDigitalOutputResponse(command->index, response, m_eventLogger, &answered);
}

// Keeps the record as AddDigitalOutputResponse does; here the response carries the normalized
// flag, while the activation is the one noted at the hand-out.
void CProtocol::AddAnalogOutputResponse(uint32_t number, float value, bool normalized, int32_t responseType)
{
    if (isSignalBlocked())
        return;
    // The answer is stored under the lock too: a command seen answered has
    // its answer in the database.
    std::lock_guard<std::mutex> hold(g_handedOutLock);
    HandedOutCommand* command = handedOutCommand(false, number, "AddAnalogOutputResponse");
    if (!command)
        return;
    command->confirmed = command->confirmed || responseType == Database::ResponseExecOk;
    command->answered = command->answered || IsFinalAnswer(responseType);
    Database::SAnalogOutputResponse response;
    response.value = value;
    response.normalized = normalized;
    response.responseType = responseType;
    const CDatabaseEngine::AnsweredCommand answered{command->commandType, command->activation};
    getDatabase().addAnalogOutputResponse(command->index, response, m_eventLogger, &answered);
}

// The commander's end of the road: reads the next response to a command this protocol gave and
// returns the output's database index, or the engine's negative value unchanged if there is none.
// The signal block is not asked here.
int32_t CProtocol::GetDigitalOutputResponse(Database::SDigitalOutputResponse& out)
{
    // Done before the read, and so even when no response is waiting; a finished burst of refusals
    // is then reported although no new command arrives.
    tellSelectRefusals();
    const int index = getDatabase().readDigitalOutputResponse(m_eventBufferId, out);
    if (index < 0)
        return index;
    if (m_logger && m_logger->isInfoEnabled()) {
        std::ostringstream text;
        text << "DO resp id: " << index << " ";
        out.ToStream(text);
        LOG4CXX_INFO(m_logger, text.str());
    }
    m_eventLogger(Database::EVENT, static_cast<uint32_t>(index), out);
    return index;
}

int32_t CProtocol::GetAnalogOutputResponse(Database::SAnalogOutputResponse& out)
{
    tellSelectRefusals();
    const int index = getDatabase().readAnalogOutputResponse(m_eventBufferId, out);
    if (index < 0)
        return index;
    // The text goes to the event logger's logger, as for analog commands, whereas the digital
    // responses are written to the protocol's own logger.
    const log4cxx::LoggerPtr logger = m_eventLogger.getLogger();
    if (logger && logger->isInfoEnabled()) {
        std::ostringstream text;
        text << "AO resp id: " << index << " ";
        out.ToStream(text);
        LOG4CXX_INFO(logger, text.str());
    }
    m_eventLogger(Database::EVENT, static_cast<uint32_t>(index), out);
    return index;
}
