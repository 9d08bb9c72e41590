// The main tick, the configuration pass and the initialisation check.
#include "core/CGateway.h"

#include <filesystem>

#include <malloc.h>

#include <boost/date_time/local_time/posix_time_zone.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <log4cxx/logger.h>

#include "core/ConsoleTimeZone.h"
#include "core/CoreSupport.h"
#include "core/SystemLink.h"
#include "database/engine/CDatabaseEngine.h"
#include "port/network/SocketManager.h"
#include "protocol/CChannel.h"
#include "protocol/CProtocol.h"
#include "protocol/StepSchedule.h"
#include "setup/reader/CQv3Setup.h"
#include "system/ActingGate.h"
#include "system/SystemPaths.h"
#include "system/time/Clock.h"
#include "system/watchdog/Watchdog.h"
#include "system/watchdog/WatchdogThread.h"

using Gateway::Core::OptionDuration;
using Gateway::Core::OptionText;
namespace pt = boost::posix_time;

namespace {

// A channel with protocols runs its polling step for them; a transparent
// channel only copies bytes between its ports and needs no protocol, so it
// is polled whatever its protocol count (the setup's protocol for it may be
// one that was left out).
bool IsPolled(CChannel* channel)
{
    return channel->getProtocolCount() > 0 || channel->WorksWithoutProtocols();
}

// A transparent channel steps none of its protocols, so none of them would
// ever report itself initialised: it counts as up from the start.
bool IsChannelUp(CChannel* channel)
{
    return channel->WorksWithoutProtocols() || channel->isChannelInitialized();
}

} // namespace

// ---- Main tick ----

void CGateway::Process(Gateway::PeriodicErrTask& task)
{
    if (Tick())
        task.StartFromNow(pt::milliseconds(2));
}

// The thread sleeps until the earliest step any channel has due (at most a
// heartbeat, StepSchedule::kHeartbeat), and at least a tick period after
// the end of the previous pass. Whatever makes a step due sooner on another
// thread (received bytes, a database event, a connection, a timer task, a
// time sync, a refresh of all values) reports it through StepSchedule and
// wakes it; a stop interrupts the sleep.
void CGateway::StartTickThread()
{
    std::lock_guard<std::mutex> hold(m_tickLock);
    if (m_tickThread.joinable())
        return;
    m_tickStop = false;
    m_tickSleeper = std::make_unique<StepSchedule::Sleeper>();
    // A side of a pair that stops acting has no step due of its own: its
    // centres' data transfer ends, and its masters let their devices go, in
    // the step this wakes, not at the next step something else asks for (up
    // to a heartbeat later, while a cut-off side's kernel still holds what it
    // sent as it acted).
    m_actingEndedListener = Gateway::System::AddActingEndedListener([] { StepSchedule::DueNow(); });
    m_tickThread = std::thread([this, sleeper = m_tickSleeper.get()] {
        using Clock = StepSchedule::Clock;
        Clock::time_point next = Clock::now() + std::chrono::milliseconds(1);
        Clock::time_point notBefore = next;
        for (;;) {
            if (!sleeper->SleepUntil(next, notBefore) || m_tickStop.load())
                return;
            sleeper->BeginPass();
            if (!Tick())
                return;
            const Clock::time_point end = Clock::now();
            notBefore = end + StepSchedule::kTickPeriod;
            next = end + NextTickIn();
            ++m_tickPasses;
        }
    });
}

std::chrono::milliseconds CGateway::NextTickIn()
{
    // Until the configuration pass is done, and while priority channels are
    // stepped between the others, the tick keeps its period.
    if (m_selfConfigure || !m_configured)
        return StepSchedule::kTickPeriod;
    StepSchedule::Duration due = m_tickHeartbeat;
    for (auto* list : {&m_priorityChannels, &m_channels}) {
        for (CChannel* channel : *list) {
            if (!IsPolled(channel) && list == &m_channels)
                continue;
            try {
                due = StepSchedule::Earliest(due, channel->NextStepIn());
            } catch (const std::exception&) {
                return StepSchedule::kTickPeriod;
            }
            if (due <= StepSchedule::kTickPeriod)
                return StepSchedule::kTickPeriod;
        }
    }
    return due;
}

void CGateway::StopTickThread()
{
    std::lock_guard<std::mutex> hold(m_tickLock);
    m_tickStop = true;
    if (m_actingEndedListener != 0) {
        Gateway::System::RemoveActingEndedListener(m_actingEndedListener);
        m_actingEndedListener = 0;
    }
    if (m_tickSleeper)
        m_tickSleeper->Interrupt();
    // A tick that stops the core ends its own thread; it is joined later.
    if (m_tickThread.joinable() && m_tickThread.get_id() != std::this_thread::get_id())
        m_tickThread.join();
}

bool CGateway::Tick()
{
    if (m_selfConfigure) {
        m_selfConfigure = false;
        try {
            Configure();
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(m_setupLogger, "Configure() failed, " << e.what());
        }
    }
    try {
        PollChannels();
        m_database->scanActiveEvents();
        // The journal's sync runs on the monotonic clock (the clock seam's).
        m_database->journalTick(static_cast<uint64_t>(Gateway::System::MonotonicUs() / 1000));
    } catch (const std::exception& e) {
        std::lock_guard<std::recursive_mutex> hold(m_restartMutex);
        m_stopped = true;
        LOG4CXX_FATAL(m_logger, e.what());
    } catch (...) {
        std::lock_guard<std::recursive_mutex> hold(m_restartMutex);
        m_stopped = true;
        LOG4CXX_FATAL(m_logger, "gwMain() Unknown exception");
    }
    {
        std::lock_guard<std::recursive_mutex> hold(m_restartMutex);
        if (m_stopped)
            return false;
    }
    if (m_tickedHook)
        m_tickedHook();
    return true;
}

void CGateway::SetServiceHooks(std::function<void()> configured, std::function<void()> ticked)
{
    m_configuredHook = std::move(configured);
    m_tickedHook = std::move(ticked);
}

void CGateway::KickWatchdog()
{
    if (m_watchdog)
        m_watchdog->Kick();
}

// The lists may grow during a pass (the configuration pass runs inside the
// system channel's step): they are walked by index, reading the size anew.
void CGateway::PollChannels()
{
    KickWatchdog();
    if (m_pollPriorityChannels)
        PollPriorityChannels();
    for (std::size_t i = 0; i < m_channels.size(); ++i) {
        CChannel* channel = m_channels[i];
        if (IsPolled(channel)) {
            try {
                channel->Step();
            } catch (const std::exception& e) {
                LOG4CXX_ERROR(channel->getLogger(), e.what());
            }
        }
        if (m_pollPriorityChannels)
            PollPriorityChannels();
        KickWatchdog();
    }
}

void CGateway::PollPriorityChannels()
{
    for (std::size_t i = 0; i < m_priorityChannels.size(); ++i) {
        m_priorityChannels[i]->Step();
        KickWatchdog();
    }
}

bool CGateway::CheckChannelsInitialized()
{
    if (!m_configured)
        return false;
    std::size_t initialised = 0;
    for (auto* list : {&m_channels, &m_priorityChannels})
        for (CChannel* channel : *list)
            if (IsChannelUp(channel))
                ++initialised;
    const std::size_t all = m_channels.size() + m_priorityChannels.size();
    auto isFormulaChannel = [](CChannel* channel) {
        return channel->getProtocolCount() > 0 &&
               channel->getProtocols().front()->GetProtocolKind() == CProtocol::KIND_FORMULA;
    };
    if (all == initialised + 1) {
        if (!m_initializedEventSent) {
            for (CChannel* channel : m_channels)
                if (isFormulaChannel(channel))
                    channel->sendGatewayInitializationToProtocols();
            m_initializedEventSent = true;
        }
        return false;
    }
    if (all != initialised)
        return false;
    for (CChannel* channel : m_channels)
        if (!(m_initializedEventSent && isFormulaChannel(channel)))
            channel->sendGatewayInitializationToProtocols();
    for (CChannel* channel : m_priorityChannels)
        channel->sendGatewayInitializationToProtocols();
    return true;
}

void CGateway::InitializationCheck(Gateway::PeriodicErrTask& task)
{
    if (!m_initialized && CheckChannelsInitialized()) {
        m_initialized = true;
        m_notInitializedFlag->Clear();
    }
    if (!m_initialized)
        task.Reschedule();
}

// ---- Configuration pass ----

void CGateway::Configure()
{
    if (m_configured) {
        // A second pass would build every channel and protocol again.
        LOG4CXX_WARN(m_setupLogger, "Configure() already done, ignored");
        return;
    }
    LOG4CXX_INFO(m_setupLogger, "Configure()");
    const pt::ptime start = CProtocol::getMonotonicTime();
    ReadPathOptions();
    ReadBinarySetup();
    TakeXmlSetup();
    try {
        SetLogger(log4cxx::Logger::getLogger(m_deviceNode.GetAttribute("logger")));
    } catch (const std::exception&) {
        LOG4CXX_DEBUG(m_logger, "Did not find logger name for root from XML");
    }
    if (m_writeXmlSetup && !m_xmlParseFailed)
        XmlSetupToFile();
    try {
        mPortManager->SetInterfacesSetup(m_deviceNode.GetChild("Interfaces"));
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(m_setupLogger, "Configure() error, " << e.what());
    } catch (...) {
        LOG4CXX_ERROR(m_setupLogger, "Configure() mPortManager.Interfaces() failed");
    }
    ConfigureTimeZone();
    LOG4CXX_INFO(m_setupLogger, "Local timezone: " << m_timeZone->to_posix_string());
    LOG4CXX_DEBUG(m_setupLogger, "Configure() configureInterfaces()");
    configureInterfaces();
    ReplaceDatabase();

    if (CSetupChannel* auxiliary = m_setup->getAuxiliaryChannel()) {
        LOG4CXX_INFO(m_setupLogger, "Configure() USB gadget");
        CreateChannelWithProtocols(auxiliary, m_internalChannelNumber - 2);
    }
    LOG4CXX_DEBUG(m_setupLogger, "Configure() Create master channels");
    Gateway::Core::SystemLink* link = SystemChannelLink();
    if (link != nullptr) {
        CProtocol* protocol = m_systemChannel->getProtocols().front();
        const std::string id = protocol->getDeviceNode().GetAttribute("id");
        protocol->SetSetupNode(m_xmlSetup.FindByAttribute("id", id, -1));
        link->ConfigureSecond(protocol->getProtocolNode());
    }
    const uint32_t count = m_setup->getChannelCount();
    CreateSetupChannels(true, count);
    LOG4CXX_DEBUG(m_setupLogger, "Configure() Create slave channels");
    CreateSetupChannels(false, count);
    LOG4CXX_DEBUG(m_setupLogger, "Configure() Create channels DONE");
    if (link != nullptr)
        link->ConfigureFinished();
    for (std::size_t i = 0; i < m_channels.size(); ++i) {
        try {
            m_channels[i]->CoreConfigured();
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(m_channels[i]->getLogger(), e.what());
        }
    }
    StartConfiguredTasks();
    m_configured = true;
    for (std::size_t i = 0; i < m_priorityChannels.size(); ++i)
        m_priorityChannels[i]->CoreConfigured();
    // From now on a channel the main tick polls also steps as soon as its
    // ports receive bytes; the tick stays for its timers and polls.
    for (CChannel* channel : m_channels)
        if (IsPolled(channel))
            channel->EnableStepOnReceive();
    for (CChannel* channel : m_priorityChannels)
        channel->EnableStepOnReceive();
    {
        std::lock_guard<std::mutex> hold(m_wakeLock);
        for (auto* list : {&m_channels, &m_priorityChannels})
            for (CChannel* channel : *list)
                if (channel->IsStepOnReceiveEnabled())
                    m_wakeChannels.push_back(channel);
    }
    m_tasks.Add([this](Gateway::PeriodicErrTask& task) { InitializationCheck(task); }, true, pt::seconds(1), false,
                pt::seconds(1));
    const bool firstPass = !m_configuredOnce;
    if (!m_configuredOnce) {
        // Serial ports in automatic mode are served from now on.
        m_configuredOnce = true;
        mPortManager->StartIoThread();
    }
    // The object records of the binary setup were read for building the
    // model and the XML tree, both done now; nothing reads them again in
    // this process (a second pass is refused above, and clearing the setup
    // writes the default setup's own records).
    m_setup->releaseBuildRecords();
    // The pass built the setup model, the XML tree and the database from
    // many small blocks, most of them freed again: hand the free pages back
    // to the system, so the process keeps only what it serves with.
    malloc_trim(0);
    const pt::time_duration elapsed = CProtocol::getMonotonicTime() - start;
    // How long the pass took: for the operator's information, no warning.
    LOG4CXX_INFO(m_setupLogger, "Configure() Total time - " << pt::to_simple_string(elapsed));
    WriteConfigTime(elapsed);
    LOG4CXX_INFO(m_setupLogger, "Configure() done");
    if (firstPass && m_configuredHook)
        m_configuredHook();
}

void CGateway::ReadBinarySetup()
{
    try {
        m_setup->ReadSetupFromBinaryFile(m_binSetupPath.c_str());
        try {
            m_setup->fillGatewaySetupStructures();
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(m_setupLogger, "Fill setup structures: " << e.what());
            throw;
        }
    } catch (const std::exception& e) {
        const std::string reason = e.what();
        LOG4CXX_ERROR(m_setupLogger, "Resetting setup to default, because: " << reason);
        m_setup->ResetToDefault();
        m_setup->fillGatewaySetupStructures();
        m_setup->getMessageText() += reason;
    }
}

void CGateway::TakeXmlSetup()
{
    m_xmlParseFailed = false;
    try {
        LOG4CXX_DEBUG(m_setupLogger, "Configure() get gw_device node");
        if (m_setup->isExtractXml()) {
            LOG4CXX_DEBUG(m_setupLogger, "Extracting XML from binary file");
            m_writeXmlSetup = true;
            const std::string custom = OptionText("conf.xml.custom.path");
            if (std::filesystem::exists(custom)) {
                XMLResults result{eXMLErrorNone, 0, 0};
                m_xmlSetup = XMLNode::parseFile(custom.c_str(), "Setup", &result);
                // A tree that did not parse whole is used as far as it goes,
                // but never written over the XML setup file.
                m_xmlParseFailed = result.error != eXMLErrorNone;
                if (m_xmlParseFailed)
                    LOG4CXX_ERROR(m_setupLogger, "Failed to parse " << custom << ": " << XMLNode::getError(result.error)
                                                                     << " (line " << result.line << ")");
            } else {
                m_xmlSetup = m_setup->GetNode();
            }
        }
        m_deviceNode = m_xmlSetup.getChildNodeWithAttribute("Device", "id", m_xmlSetup.GetAttribute("device"));
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(m_setupLogger, "Configure() Can't get XML setup: " << e.what());
    }
}

void CGateway::ConfigureTimeZone()
{
    std::string text;
    try {
        const char* element = m_deviceNode.GetChild("Timezone").GetText();
        if (element == nullptr)
            throw std::runtime_error("no time zone text");
        text = element;
        m_timeZone.reset(new boost::local_time::posix_time_zone(text));
    } catch (const std::exception&) {
        LOG4CXX_ERROR(m_setupLogger, "Failed to get Timezone setting from XML, using default");
        return;
    }
    if (m_setup->getVersion() > Gateway::Core::kLastSelfManagedVersion)
        return;
    std::string console;
    try {
        // Only a zone that parses, rebuilt from its parts, reaches the file.
        console = Gateway::Core::ConsoleTimeZoneText(text);
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(m_setupLogger, "Console timezone not written, " << e.what());
        return;
    }
    LOG4CXX_INFO(m_setupLogger, "Console timezone: " << console);
    const std::string path = Gateway::System::ResolveRootPath("/etc/TZ");
    try {
        if (!Gateway::Core::ReplaceFile(path, console + "\n"))
            LOG4CXX_ERROR(m_setupLogger, "Failed to write " << path);
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(m_setupLogger, "Configure() failed to write config elapsed time to file, " << e.what());
    }
}

bool CGateway::ReadDatabaseFromFile() { return false; }

void CGateway::WakeChannels()
{
    std::lock_guard<std::mutex> hold(m_wakeLock);
    for (CChannel* channel : m_wakeChannels)
        channel->RequestStep();
}

void CGateway::ReplaceDatabase()
{
    m_databaseRestored = ReadDatabaseFromFile();
    LOG4CXX_TRACE(m_setupLogger, "ReadDatabaseFromFile() - FAILED");
    CSetupObjects* objects = m_setup->getObjects();
    m_database = objects != nullptr ? std::make_unique<CDatabaseEngine>(*objects) : std::make_unique<CDatabaseEngine>();
    AttachJournal();
    // Set before any protocol can store: the channels to wake are named
    // once they step on receive.
    m_database->SetEventSignal([this] { WakeChannels(); });
    // The protocols made before the pass (those of the system channel) held
    // buffers of the old database: each gets a buffer of the new one, in
    // creation order, so the link protocol holds the first.
    for (CProtocol* protocol : m_hProtocols)
        if (protocol != nullptr)
            protocol->setEventBufferId(m_database->registerNewEventBuffer());
}

bool CGateway::ChannelHasPorts(uint32_t number) const
{
    const std::string channelId = "chan_" + std::to_string(number);
    const SetupNode channelNode = m_deviceNode.getChildNodeWithAttribute("Channel", "id", channelId.c_str());
    return !channelNode.isEmpty() && channelNode.nChildNode("Port") > 0;
}

void CGateway::CreateSetupChannels(bool masters, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        try {
            CSetupChannel* channel = m_setup->getChannel(i);
            // A channel without protocols that has no port to serve either
            // (the formula channel of a setup without formulas) is not
            // needed: it is left out without an error. One whose element
            // names ports still needs a protocol, and its "no protocols" is
            // reported.
            if (channel->getProtocolCount() == 0 && !ChannelHasPorts(i)) {
                if (masters)
                    LOG4CXX_DEBUG(m_setupLogger, "Configure() channel " << i << " has no protocols and no ports");
                continue;
            }
            // isMaster throws "no protocols" for a channel without any.
            const bool master = channel->isMaster();
            const uint32_t type = static_cast<uint32_t>(channel->getProtocol(0)->getType());
            if (master == masters && !CSetupProtocol::CreatesNoChannel(type, master)) {
                LOG4CXX_DEBUG(m_setupLogger, "Configure() Create channel " << i);
                CreateChannelWithProtocols(channel, i);
            }
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(m_setupLogger, "Configure() create channel " << i << " and protocols, " << e.what());
        }
    }
}

void CGateway::StartConfiguredTasks()
{
    const pt::time_duration syncInterval = OptionDuration("db.sync.interval");
    LOG4CXX_DEBUG(m_setupLogger, "Database sync interval: " << pt::to_simple_string(syncInterval));
    m_periodicHookTask.SetPeriod(syncInterval);
    m_periodicHookTask.StartFromNow(syncInterval);
    m_lowPowerTask.RunNow();
    m_tasks.Add([this](Gateway::PeriodicErrTask&) { ProcessRetranslation(); }, true, pt::seconds(0), true,
                pt::milliseconds(500));
    const auto timeout = static_cast<uint32_t>(OptionDuration("watchdog.interval").total_milliseconds());
    m_watchdog = m_watchdogThread->Create(timeout, "Gateway main thread");
    mPortManager->GetSocketManager().SetWatchdog(m_watchdogThread->Create(timeout, "SocketManager thread"));
}

void CGateway::WriteConfigTime(const pt::time_duration& elapsed)
{
    try {
        const std::string path = Gateway::System::DataDirectory() + "/stats/config_time";
        Gateway::Core::ReplaceFile(path, pt::to_simple_string(elapsed));
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(m_setupLogger, "Configure() failed to write config elapsed time to file, " << e.what());
    }
}
