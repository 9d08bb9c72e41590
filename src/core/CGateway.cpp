// Construction, start-up, accessors and clean-up of the gateway core.
#include "core/CGateway.h"
#include "protocol/ChannelStepper.h"

#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/local_time/posix_time_zone.hpp>
#include <boost/program_options/variables_map.hpp>
#include <log4cxx/logger.h>

#include "core/CoreSupport.h"
#include "core/SystemLink.h"
#include "database/engine/CDatabaseEngine.h"
#include "database/journal/EventJournal.h"
#include "database/journal/JournalSyncer.h"
#include "object/model/Logging.h"
#include "port/serial/PortError.h"
#include "protocol/CChannel.h"
#include "protocol/CProtocol.h"
#include "setup/reader/CQv3Setup.h"
#include "system/LineLog.h"
#include "system/OrderlyStop.h"
#include "system/tasks/IoServiceThreads.h"
#include "system/thread/Thread.h"
#include "system/time/Timer.h"
#include "system/watchdog/DevWatchdog.h"
#include "system/watchdog/WatchdogThread.h"

using Gateway::Core::OptionDuration;
using Gateway::Core::OptionText;
namespace pt = boost::posix_time;

namespace {

// The "Ports" element of the hardware description: what the port factory
// reads of it. A description without one gives the empty node.
SetupNode HardwarePorts(const SetupNode& hardware)
{
    if (hardware.isEmpty())
        return SetupNode();
    return SetupNode(hardware.getChildNode("Ports"));
}

} // namespace

CGateway::CGateway(bool, CQv3Setup* setup, libcpp::Hardware::HalBase* hal, const SetupNode& hardware,
                   const SetupNode& xmlSetup, bool newSetup, boost::program_options::variables_map* options,
                   Gateway::IoServiceThreads& ioServiceThreads)
    : m_ioServiceThreads(ioServiceThreads),
      m_setup(setup),
      m_newSetup(newSetup),
      mPortManager(std::make_unique<Gateway::Port::Manager>(&m_objectLocator, HardwarePorts(hardware),
                                                             &ioServiceThreads, SetupNode("Interfaces"))),
      m_logger(log4cxx::Logger::getLogger("Gateway")),
      m_console(this),
      m_hal(hal),
      m_xmlSetup(xmlSetup),
      m_writeXmlSetup(newSetup),
      m_periodicHookTask(
          ioServiceThreads.GetIoService(), [this](Gateway::PeriodicErrTask&) { StateHook(false, "periodic"); },
          false, pt::seconds(0), true, pt::seconds(5)),
      m_lowPowerTask(
          ioServiceThreads.GetIoService(), [this](Gateway::PeriodicErrTask& task) { LowPowerCheck(task); }, false,
          pt::seconds(0), false, pt::seconds(1)),
      m_timeInvalidLock(false),
      m_giTimeoutTask(ioServiceThreads.GetIoService(),
                      [this](const boost::system::error_code& ec) {
                          if (!ec)
                              InterrogationBoundPassed();
                      }),
      m_giTimeout(pt::seconds(30)),
      m_tasks(ioServiceThreads.GetIoService()),
      m_sessionTask(ioServiceThreads.GetIoService(),
                    [this](const boost::system::error_code& ec) {
                        if (!ec)
                            SendIoBoardPowerOff(Gateway::Core::NowUtc() +
                                                OptionDuration("protocol.session.retry-period"));
                    }),
      m_restartTask(
          ioServiceThreads.GetIoService(), [this](Gateway::PeriodicErrTask&) { ExecuteRestartCommand(); }, false,
          pt::seconds(0), false, pt::seconds(1)),
      m_notInitializedFlag(std::make_unique<FlagFile>(FlagFile::ErrorDirectory(), "gateway_not_initialized"))
{
    try {
        m_objectLocator.Register(options, "program-options");
        m_database = std::make_unique<CDatabaseEngine>();
        m_timeZone.reset(new boost::local_time::posix_time_zone(OptionText("timezone.default")));
        m_notInitializedFlag->Set();
        m_watchdogThread = std::make_unique<libcpp::WatchdogThread>(
            std::make_unique<libcpp::DevWatchdog>(OptionText("watchdog.dev").c_str()));
        SetLogger(log4cxx::Logger::getLogger(OptionText("log.root")));
        // TCP server ports listen on every local address unless an address
        // is named (a test or the PC demo names 127.0.0.1).
        mPortManager->SetListenAddress(OptionText("tcp.listen.address"));
        InitializeSystemChannel();
        if (std::filesystem::exists(OptionText("ordercode.batterypowered.path")))
            m_sessionTask.StartFromNow(OptionDuration("protocol.session.connect-timeout"));
        ReadPathOptions();
        // Without a co-processor link on the system channel nothing would ever
        // ask for the configuration pass: the first main tick runs it.
        m_selfConfigure = SystemChannelLink() == nullptr;
        LOG4CXX_DEBUG(m_logger, "constructor finished!");
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(m_logger, e.what());
        cleanUp();
        throw;
    } catch (...) {
        LOG4CXX_ERROR(m_logger, "exception in constructor");
        cleanUp();
        throw;
    }
}

CGateway::~CGateway() { cleanUp(); }

boost::asio::io_service& CGateway::GetIoService() { return m_ioServiceThreads.GetIoService(); }

log4cxx::LoggerPtr& CGateway::GetLogger()
{
    thread_local log4cxx::LoggerPtr copy;
    std::lock_guard<std::mutex> hold(m_loggerLock);
    copy = m_logger;
    return copy;
}

void CGateway::SetLogger(const log4cxx::LoggerPtr& logger)
{
    // Usually the XML setup names the logger installed at construction:
    // then nothing is written, so nothing races with the threads that log
    // meanwhile (the console's thread among them).
    if (logger == m_logger && m_setupLogger)
        return;
    {
        std::lock_guard<std::mutex> hold(m_loggerLock);
        m_logger = logger;
    }
    if (m_watchdogThread)
        m_watchdogThread->SetLogger(Gateway::Object::GetChildLogger(logger, "Watchdog"));
    m_setupLogger = Gateway::Object::GetChildLogger(logger, "Setup");
    m_console.SetLogger(Gateway::Object::GetChildLogger(logger, "cmd"));
    m_translator.SetLogger(Gateway::Object::GetChildLogger(logger, "retranslation"));
}

void CGateway::ReadPathOptions()
{
    try {
        m_dbBackupPath = OptionText("db.backup.path");
        m_binSetupPath = OptionText("conf.bin.path");
        m_xmlSetupPath = OptionText("conf.xml.path");
        m_logPath = OptionText("log.kavex.path");
    } catch (const std::exception&) {
    }
}

void CGateway::InitializeSystemChannel()
{
    const bool enabled = m_setup->isSystemChannelEnabled();
    LOG4CXX_INFO(m_logger, "System channel is: " << (enabled ? "enabled" : "disabled"));
    if (m_newSetup || m_setup->isExtractXml()) {
        m_xmlSetup = SetupNode("Setup");
        m_xmlSetup.SetAttribute("device", "kavex-gw");
        m_deviceNode = m_xmlSetup.AddChild("Device");
        m_deviceNode.SetAttribute("id", "kavex-gw");
        m_setup->ChannelNode(m_deviceNode, m_setup->getModuleChannel(), m_internalChannelNumber - 1);
        LOG4CXX_DEBUG(m_logger, "XML Setup: " << m_xmlSetup);
    }
    m_deviceNode = m_xmlSetup.getChildNodeWithAttribute("Device", "id", m_xmlSetup.GetAttribute("device"));
    if (enabled)
        m_systemChannel = CreateChannelWithProtocols(m_setup->getModuleChannel(), m_internalChannelNumber - 1);
}

Gateway::Core::SystemLink* CGateway::SystemChannelLink() const
{
    if (m_systemChannel == nullptr || m_systemChannel->getProtocolCount() == 0)
        return nullptr;
    return dynamic_cast<Gateway::Core::SystemLink*>(m_systemChannel->getProtocols().front());
}

void CGateway::StartMDXA()
{
    for (CChannel* channel : m_channels) {
        try {
            if (channel->getProtocolCount() > 0 &&
                channel->getProtocols().front()->GetProtocolKind() == CProtocol::KIND_GW_MODULE)
                channel->startTcpIpPorts();
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(channel->getLogger(), e.what());
        }
    }
}

Gateway::Port::Port& CGateway::GetPort(uint32_t number)
{
    auto entry = m_ports.find(number);
    if (entry == m_ports.end())
        throw libcpp::Communication::PortError("get port", "port " + std::to_string(number) + " doesn't exist");
    return *entry->second;
}

CProtocol* CGateway::FindProtocol(const std::string& name)
{
    for (CProtocol* protocol : m_hProtocols)
        if (protocol != nullptr && protocol->getId() == name)
            return protocol;
    throw std::runtime_error("protocol not found!");
}

uint32_t CGateway::GetRestartCode()
{
    std::lock_guard<std::recursive_mutex> hold(m_restartMutex);
    return m_restartCode;
}

bool CGateway::IsStopped()
{
    std::lock_guard<std::recursive_mutex> hold(m_restartMutex);
    return m_stopped;
}

void CGateway::cleanUp()
{
    LOG4CXX_INFO(m_logger, "CleanUp");
    // The main tick steps no channel from now on.
    StopTickThread();
    if (m_tickThread.joinable())
        m_tickThread.detach();  // only a tick cleaning up its own core gets here
    // No handler may run on a protocol or channel being destroyed: bytes
    // received from now on step no channel, and the I/O service is stopped
    // and its threads joined (a handler in progress, a periodic
    // interrogation or a channel step holding its channel's lock, finishes
    // first) before anything is deleted. Called on a pool thread, that
    // thread is the one left out of the join.
    {
        std::lock_guard<std::mutex> hold(m_wakeLock);
        m_wakeChannels.clear();
    }
    for (auto* list : {&m_channels, &m_priorityChannels, &m_unlistedChannels})
        for (CChannel* channel : *list) {
            channel->DisableStepOnReceive();
            // A step that began on the stepper thread ends first.
            ChannelStepper::Forget(channel);
        }
    m_ioServiceThreads.GetIoService().stop();
    m_ioServiceThreads.GetThreadGroup().join_all();
    // Nor does the port I/O thread serve a port whose protocol, channel or
    // setup goes below.
    if (mPortManager)
        mPortManager->StopIoThread();
    libcpp::Timer countdown(2000);
    for (CProtocol* protocol : m_hProtocols) {
        if (auto* thread = dynamic_cast<libcpp::Thread*>(protocol)) {
            LOG4CXX_DEBUG(m_logger,
                          "Requesting protocol: " << protocol->getProtocolIdStringCopy() << " thread to finish");
            thread->RequestStop();
        }
    }
    while (!m_hProtocols.empty()) {
        CProtocol* protocol = m_hProtocols.back();
        if (protocol == nullptr) {
            LOG4CXX_TRACE(m_logger, "m_hProtocols null pointer");
        } else {
            auto* thread = dynamic_cast<libcpp::Thread*>(protocol);
            while (thread != nullptr && thread->IsRunning() && !countdown.IsExpired()) {
                LOG4CXX_DEBUG(m_logger,
                              "Waiting protocol: " << protocol->getProtocolIdStringCopy() << " thread to finish");
                libcpp::Thread::Sleep(100);
            }
            if (thread != nullptr) {
                // A protocol is never deleted under its own running thread:
                // one that outlasts the wait is joined first.
                if (thread->IsRunning())
                    LOG4CXX_WARN(m_logger, "Protocol: " << protocol->getProtocolIdStringCopy()
                                                        << " thread still running, waiting for it to end");
                try {
                    thread->Join();
                } catch (const std::exception& e) {
                    LOG4CXX_ERROR(m_logger, e.what());
                }
            }
            delete protocol;
        }
        m_hProtocols.pop_back();
    }
    libcpp::consoleLog.CarbonCopy(nullptr);
    m_console.Kill();
    // Only what the configuration brought up goes down: a setup that leaves
    // the network to the system (version 4 and later, the PC) keeps it.
    for (auto& interface : m_interfaces)
        if (interface->IsBroughtUp())
            interface->Down();
    for (CChannel* channel : m_unlistedChannels) {
        const std::vector<CProtocol*> left = channel->getProtocols();
        for (CProtocol* protocol : left)
            delete protocol;
    }
    for (auto* list : {&m_channels, &m_priorityChannels, &m_unlistedChannels}) {
        while (!list->empty()) {
            delete list->back();
            list->pop_back();
        }
    }
    m_systemChannel = nullptr;
    m_ports.clear();
    m_database.reset();
    delete m_setup;
    m_setup = nullptr;
    if (m_watchdogThread)
        m_watchdogThread->Join();
    // The stop this core began is over with it: a core made after it (in
    // the tests' processes) serves its centres as usual.
    Gateway::System::CancelOrderlyStop();
}
