/*
 * Turns output commands from the database into values of virtual inputs and keeps the digital ones
 * across restarts. The constructor builds the entries from the setup, restores the saved values
 * and then arms the save task. A Process step answers waiting commands, stores the inputs they set
 * and applies fallbacks whose time has run out. A digital change goes from noteChange through the
 * task's timer to Serialize, saveChanges and buildDocument, which writes the entries as XML. The
 * step and the save task share the DI values and m_changed, so once the task runs both are written
 * under m_lock.
 */
#include "compute/virtual/VirtualProtocol.h"

#include <stdexcept>

#include <boost/asio/error.hpp>
#include <log4cxx/logger.h>

#include "core/CoreSupport.h"
#include "database/engine/CDatabaseEngine.h"
#include "object/xml/XMLNode.h"
#include "protocol/IGatewayCore.h"
#include "protocol/StepSchedule.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/model/ClearLedsCommands.h"
#include "setup/model/VirtualDeviceObjectSetup.h"
#include "system/SystemPaths.h"
#include "system/tasks/ErrTaskIo.h"
#include "system/time/Clock.h"

namespace {

// The callers treat a command type other than these two as an execute, so a further select type
// must be added here or it would change the input.
bool IsSelect(int32_t commandType)
{
    return commandType == Database::CommandSelect || commandType == Database::CommandInternalSelect;
}

// Accepts 0 to 3; 4 and above are refused. Fallback values, saved values and command values all
// pass this check, which also keeps the later casts to uint8_t free of loss.
bool IsDigitalState(uint32_t value)
{
    return value <= 3;
}

// Copies the setup records into entries of the protocol's own, so commands can change a value
// without touching the setup. The record's sourceIndex becomes the command number the input
// listens to, valueA the fallback delay in milliseconds and valueB the fallback value.
std::vector<VirtualProtocol::Entry> EntriesOf(VirtualDeviceObjectSetup::const_iterator begin,
                                              VirtualDeviceObjectSetup::const_iterator end)
{
    std::vector<VirtualProtocol::Entry> entries;
    for (auto it = begin; it != end; ++it) {
        VirtualProtocol::Entry entry;
        entry.value = it->stateWord;
        entry.objectIndex = it->objectIndex;
        entry.commandIndex = it->sourceIndex;
        entry.fallbackEnabled = it->flag;
        entry.fallbackTimeMs = it->valueA;
        entry.fallbackValue = it->valueB;
        entries.push_back(entry);
    }
    return entries;
}

} // namespace

std::string VirtualProtocol::FilePath()
{
    return Gateway::System::DataDirectory() + "/" + FileName;
}

VirtualProtocol::VirtualProtocol(CChannel* channel, CSetupProtocol* setup, bool zeroAll, const SetupNode& deviceNode)
    : Channel2Protocol(channel, setup, deviceNode)
{
    // The save task below is built on the core's I/O service, so there is no way to go on without
    // a core.
    if (getGateway() == nullptr)
        throw std::runtime_error("virtual objects need the gateway core");
    m_saveTask = std::make_unique<Gateway::ErrTaskIo>(getGateway()->GetIoService());
    ProtocolIdString("VirtualProtocol");

    // A null setup and a setup without this block end the same way: both lists stay empty and the
    // protocol runs without virtual inputs.
    auto* block = setup ? dynamic_cast<VirtualDeviceObjectSetup*>(setup->getSetupByType(VirtualDeviceObjectSetup::kSetupType))
                        : nullptr;
    if (block != nullptr) {
        m_digital = EntriesOf(block->digitalInputsBegin(), block->digitalInputsEnd());
        m_analog = EntriesOf(block->analogInputsBegin(), block->analogInputsEnd());
    } else {
        LOG4CXX_ERROR(getSetupLogger(), "Virtual device without its object setup: no virtual objects");
    }
    // A bad fallback value costs only the fallback: with a value of 4 the DI still follows its
    // commands but stays where they put it.
    for (Entry& entry : m_digital) {
        if (entry.fallbackEnabled && !IsDigitalState(entry.fallbackValue)) {
            LOG4CXX_ERROR(getSetupLogger(), "Fallback value " << entry.fallbackValue << " of virtual DI "
                                                              << entry.objectIndex
                                                              << " is no digital state: fallback off");
            entry.fallbackEnabled = false;
        }
    }

    // The zeros go to the database only and leave entry.value alone, so they do not reach the
    // saved file by themselves.
    if (zeroAll) {
        for (const Entry& entry : m_digital)
            StoreInput(InputValue::Digital(entry.objectIndex, 0));
        for (const Entry& entry : m_analog)
            StoreInput(InputValue::Analog(entry.objectIndex, 0.0f));
    }

    // Comes after the zeroing so that restored values replace the zeros, and before the task is
    // started so that no save can run on half-restored entries.
    loadSavedValues();

    m_saveTask->SetHandler([this](const boost::system::error_code& ec) { Serialize(ec); });
    // This first run writes nothing unless a command has changed a DI by then; a change made
    // during the delay is saved by it.
    m_saveTask->StartFromNow(boost::posix_time::seconds(SaveDelaySeconds));
    setAsInitialized();
}

VirtualProtocol::~VirtualProtocol()
{
    // A change is saved 10 s after it was made; the protocol ends (a stop or
    // a restart) before that, so what is still pending is written now. The
    // task is stopped first: no save of its own starts after this one.
    try {
        m_saveTask->ExpiresFromNow(boost::posix_time::seconds(0));
        if (!saveChanges())
            LOG4CXX_ERROR(GetLogger(), "Failed to save virtual objects to " << FilePath() << " at the stop");
    } catch (const std::exception& e) {
        // An exception that left the destructor would end the program, so a failed last save is
        // only logged.
        LOG4CXX_ERROR(GetLogger(), "Failed to save virtual objects at the stop: " << e.what());
    }
}

// Gives each DI found in the file its saved value, both in its entry and in the database.
// m_changed stays false, so restoring alone does not cause the file to be written again.
void VirtualProtocol::loadSavedValues()
{
    const std::string path = FilePath();
    XMLResults results{};
    const SetupNode document(XMLNode::parseFile(path.c_str(), "Virtual", &results));
    // Without a readable file the DIs keep the values the setup gave them.
    if (results.error != eXMLErrorNone || document.isEmpty())
        return;
    int position = 0;
    for (int element = 0;; ++element) {
        SetupNode di;
        try {
            // GetChild moves position on to the next DI element; the exception it raises when none
            // is left is the normal end of the loop. The element counter serves the log messages
            // only.
            di = document.GetChild("DI", &position);
        } catch (const EmptyNodeException&) {
            break;
        }
        int index = 0;
        uint32_t value = 0;
        try {
            index = di.GetAttribute<int>("index");
            value = di.GetAttribute<uint32_t>("value");
        } catch (const std::exception& e) {
            // One bad element costs only itself: the others are restored.
            LOG4CXX_ERROR(getSetupLogger(), path << ": DI element " << element << " skipped: " << e.what());
            continue;
        }
        if (!IsDigitalState(value)) {
            LOG4CXX_ERROR(getSetupLogger(), path << ": DI element " << element << " skipped: value " << value
                                                 << " is no digital state");
            continue;
        }
        // The search does not stop at the first match, so entries sharing an object index all get
        // the value. An index no longer in the setup matches nothing and is dropped at the next
        // save.
        for (Entry& entry : m_digital) {
            if (static_cast<int>(entry.objectIndex) != index)
                continue;
            try {
                {
                    std::lock_guard<std::mutex> hold(m_lock);
                    entry.value = value;
                }
                StoreInput(InputValue::Digital(entry.objectIndex, static_cast<uint8_t>(value)));
            } catch (const std::exception& e) {
                LOG4CXX_ERROR(getSetupLogger(), e.what());
            }
        }
    }
}

// Commands left over after this step are picked up by the next one, which NextDeadline asks for at
// once.
CProtocol::ProcessReturnValue VirtualProtocol::Process()
{
    handleDigitalCommand();
    handleAnalogCommand();
    applyDueFallbacks();
    return PROCESS_EXCHANGE_COMPLETE;
}

std::chrono::milliseconds VirtualProtocol::NextDeadline()
{
    CDatabaseEngine& database = getDatabase();
    const uint32_t buffer = getEventBufferId();
    if (database.hasDigitalOutputCommands(buffer) || database.hasAnalogOutputCommands(buffer))
        return StepSchedule::kNow;
    std::chrono::milliseconds due = StepSchedule::kNever;
    // Delays differ per DI, so the queue is not in order of time and every entry is looked at:
    // with 5000 ms queued first and 2000 ms right after it, the second one decides.
    for (const auto& fallback : m_fallbacks)
        due = StepSchedule::Earliest(due, std::chrono::milliseconds(fallback->timer.GetRemaining()));
    return due;
}

// Takes one command and offers it to the virtual DIs and then to the LED commands. A select is
// only confirmed; an execute is answered with ExecOk, carried out and then answered with
// ExecDoneOk.
void VirtualProtocol::handleDigitalCommand()
{
    Database::SDigitalOutputCommand command;
    const int32_t number = GetDigitalOutputCommand(command);
    if (number < 0)
        return;
    const auto index = static_cast<uint32_t>(number);
    const bool select = IsSelect(command.commandType);
    // No break after a match: one command number may drive several DIs, and each of them sends its
    // own responses.
    for (Entry& entry : m_digital) {
        if (entry.commandIndex != index)
            continue;
        if (select) {
            AddDigitalOutputResponse(index, command.value, Database::ResponseSelectOk, true);
        } else if (!IsDigitalState(command.value)) {
            LOG4CXX_WARN(GetLogger(), "DO cmd id: " << index << " value " << unsigned(command.value)
                                                    << " is no digital state, refused");
            AddDigitalOutputResponse(index, command.value, Database::ResponseExecNack, true);
        } else {
            // The fallback holds a copy of the entry, and its delay counts from this command, not
            // from the end of the step.
            if (entry.fallbackEnabled)
                m_fallbacks.push_back(std::make_unique<Fallback>(entry));
            AddDigitalOutputResponse(index, command.value, Database::ResponseExecOk, true);
            InputValue input = InputValue::Digital(entry.objectIndex, command.value);
            input.spontaneous = true;
            StoreInput(input);
            noteChange(entry, command.value);
            AddDigitalOutputResponse(index, command.value, Database::ResponseExecDoneOk, true);
        }
        AckDigitalOutputCommand(index);
    }
    ClearLedsCommands& leds = getClearLedsCommands();
    if (leds.contains(index)) {
        if (select) {
            AddDigitalOutputResponse(index, command.value, Database::ResponseSelectOk, true);
        } else {
            AddDigitalOutputResponse(index, command.value, Database::ResponseExecOk, true);
            leds.invokeCallback();
            AddDigitalOutputResponse(index, command.value, Database::ResponseExecDoneOk, true);
        }
        AckDigitalOutputCommand(index);
    }
}

// Records the new value and makes sure a save is coming. Later changes do not push a planned save
// back: with changes at 0 s and 8 s, one save at 10 s writes both.
void VirtualProtocol::noteChange(Entry& entry, uint8_t value)
{
    std::lock_guard<std::mutex> hold(m_lock);
    entry.value = value;
    // An expiry still ahead means the task will run anyway, such as the run armed by the
    // constructor; starting it again would only delay the save.
    const bool pending = m_saveTask->GetExpiry() >= Gateway::Core::NowUtc();
    if (!m_changed && !pending)
        m_saveTask->StartFromNow(boost::posix_time::seconds(SaveDelaySeconds));
    m_changed = true;
}

// Works like the digital case, but without range check, fallback or noteChange: analog values are
// neither kept in the entry nor saved.
void VirtualProtocol::handleAnalogCommand()
{
    Database::SAnalogOutputCommand command;
    const int32_t number = GetAnalogOutputCommand(command);
    if (number < 0)
        return;
    const auto index = static_cast<uint32_t>(number);
    for (const Entry& entry : m_analog) {
        if (entry.commandIndex != index)
            continue;
        if (IsSelect(command.commandType)) {
            AddAnalogOutputResponse(index, command.value, command.normalized, Database::ResponseSelectOk);
        } else {
            AddAnalogOutputResponse(index, command.value, command.normalized, Database::ResponseExecOk);
            InputValue input = InputValue::Analog(entry.objectIndex, command.value);
            // The normalized flag is passed on from the command, so the input's value is read on
            // the same scale as the command's.
            input.normalized = command.normalized;
            StoreInput(input);
            AddAnalogOutputResponse(index, command.value, command.normalized, Database::ResponseExecDoneOk);
        }
        AckAnalogOutputCommand(index);
    }
}

void VirtualProtocol::applyDueFallbacks()
{
    for (auto it = m_fallbacks.begin(); it != m_fallbacks.end();) {
        if (!(*it)->timer.IsExpired()) {
            ++it;
            continue;
        }
        // This refers into the Fallback itself, so the input must be built and stored before the
        // erase below destroys it.
        const Entry& entry = (*it)->entry;
        InputValue input = InputValue::Digital(entry.objectIndex, static_cast<uint8_t>(entry.fallbackValue));
        input.spontaneous = true;
        StoreInput(input);
        it = m_fallbacks.erase(it);
    }
}

std::string VirtualProtocol::buildDocument()
{
    SetupNode root("Virtual");
    {
        std::lock_guard<std::mutex> hold(m_lock);
        for (const Entry& entry : m_digital) {
            // A DI that never got a value is left out, so the next start does not restore one for
            // it.
            if (entry.value == NoValue)
                continue;
            SetupNode di = root.AddChild("DI");
            di.SetAttribute("index", static_cast<int>(entry.objectIndex));
            di.SetAttribute("value", entry.value);
        }
        // Cleared under the same lock that covers reading the values: a change made after this
        // point sets the flag again and gets a save of its own.
        m_changed = false;
    }
    // The XML library allocates this text, so it is copied into the string and given back through
    // the library's own free function.
    char* text = root.createXMLString(0);
    std::string document = text != nullptr ? text : "";
    freeXMLString(text);
    return document;
}

// m_saveLock is taken first and held throughout, m_lock only for short stretches inside it. The
// file is written without m_lock, so a slow disk does not hold up a command in noteChange.
bool VirtualProtocol::saveChanges()
{
    // One save at a time: the task's on a pool thread, the last one at the
    // stop.
    std::lock_guard<std::mutex> saving(m_saveLock);
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_changed)
            return true;
    }
    const std::string document = buildDocument();
    // Written beside the file and renamed into place: a crash or a full disk
    // leaves the old file, never a truncated one.
    if (!Gateway::Core::ReplaceFile(FilePath(), document)) {
        // buildDocument has already cleared the flag, so it is set again here; otherwise the
        // unsaved values would wait for the next command.
        std::lock_guard<std::mutex> hold(m_lock);
        m_changed = true;
        return false;
    }
    Gateway::System::GetClock().Sync();
    LOG4CXX_TRACE(GetLogger(), document);
    return true;
}

void VirtualProtocol::Serialize(const boost::system::error_code& ec)
{
    // The timer was cancelled or set anew, so this call stands for no save that is due.
    if (ec == boost::asio::error::operation_aborted)
        return;
    if (saveChanges())
        return;
    LOG4CXX_ERROR(GetLogger(), "Failed to save virtual objects to " << FilePath() << ", retried in "
                                                                    << SaveDelaySeconds << " s");
    // noteChange checks and starts the same task under m_lock, so the retry is armed under it too.
    std::lock_guard<std::mutex> hold(m_lock);
    m_saveTask->StartFromNow(boost::posix_time::seconds(SaveDelaySeconds));
}
