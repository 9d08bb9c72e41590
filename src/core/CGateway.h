#pragma once
// The gateway core: the one object that holds what the running gateway
// consists of. It owns the object registry, the port manager (and through it
// every port), the channels and every protocol, the process-object database,
// the retranslation queues and the timer tasks that drive them; it runs the
// main tick, the configuration pass that builds channels, protocols and ports
// from the setup, restarts, time synchronisation, remote maintenance, low
// power, network interfaces, the time zone and the XML setup file.
//
// Use (the application object):
//   core = new CGateway(false, setup, hal, hardware, xmlSetup, newSetup, &options, pool);
//   core->StartMDXA();
//   core->StartTickThread();   // (tests run Process as a task on their clock)
//   ... pool threads run until a restart command stops the I/O service ...
//   delete core;   // clean-up: protocols, channels, database, setup object
//
// The configuration pass runs when the I/O co-processor link of the system
// channel asks for it (see SystemLink.h); on a board whose system channel is
// not that link, or is disabled, the core runs it once by itself in its first
// main tick.
//
// Threads: the main tick and the configuration pass run on the tick thread
// (or, in tests, as a task of the I/O service pool), one main tick at a time;
// the core's timer tasks run on the pool. The restart code, the
// stop flag, the low-power state and the general-interrogation flag are kept
// under m_restartMutex; the time-invalid flag under its own lock.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "core/ReceivedSetup.h"
#include "core/console/CommandInterpreter.h"
#include "core/console/InterpreterThread.h"
#include "core/interrogation/Controller.h"
#include "core/retranslation/Translator.h"
#include "object/registry/TemplateLocator.h"
#include "object/setup/SetupNode.h"
#include "port/Manager.h"
#include "port/network/Interface.h"
#include "protocol/IGatewayCore.h"
#include "protocol/StepSchedule.h"
#include "system/FlagFile.h"
#include "system/grants/MachinePower.h"
#include "system/lock/Lock.h"
#include "system/tasks/ErrTaskIo.h"
#include "system/tasks/PeriodicErrTask.h"
#include "system/tasks/PeriodicTaskList.h"

namespace boost::program_options {
class variables_map;
}

namespace Gateway {
class IoServiceThreads;
namespace System {
class Watchdog;
}
namespace Core {
class SystemLink;
}
} // namespace Gateway

namespace libcpp::Hardware {
class HalBase;
}

class CChannel;
class CSetupChannel;
namespace Database::Journal {
class EventJournal;
class JournalSyncer;
}

// The 7-bit buffers of an IEC 62056-21 master's port node: a "DataMask" with
// the mask when the node has none, and, when it names no "Buffer", the
// buffers "portBufferIn<Name>" and "portBufferOut<Name>" joined by an
// "IoBuffer". The elements go into the setup tree itself.
void AddDataMaskToPort(SetupNode& portNode, uint32_t mask);

class CGateway : public IGatewayCore {
public:
    // Receives the wake-up time when the I/O board's power-off is scheduled.
    using IoBoardPowerOffSlot = std::function<void(const boost::posix_time::ptime&)>;

    // unused: passed as false. setup: owned from now on (the clean-up deletes
    // it). hal: not owned. hardware: the hardware description's root
    // ("Hardware"); its "Ports" element goes to the port manager. xmlSetup:
    // the XML setup tree main parsed (root "Setup"). newSetup: the program was
    // started with "new-setup". options: registered as "program-options".
    // Builds the members, an empty database, the marker
    // "errors/gateway_not_initialized" and, when enabled, the system channel.
    // A std::exception is logged and rethrown; anything else is logged as
    // "exception in constructor", cleaned up and rethrown.
    CGateway(bool unused, CQv3Setup* setup, libcpp::Hardware::HalBase* hal, const SetupNode& hardware,
             const SetupNode& xmlSetup, bool newSetup, boost::program_options::variables_map* options,
             Gateway::IoServiceThreads& ioServiceThreads);
    CGateway(const CGateway&) = delete;
    CGateway& operator=(const CGateway&) = delete;
    // cleanUp, then the members.
    ~CGateway() override;

    // ---- What protocols and channels use (IGatewayCore) ----

    boost::asio::io_service& GetIoService() override;
    // The core's logger. SetLogger may replace it on another thread (the
    // configuration pass takes the XML setup's logger), so the answer is the
    // calling thread's own copy, taken under the lock; it stays valid until
    // the same thread asks again.
    log4cxx::LoggerPtr& GetLogger() override;
    CDatabaseEngine& GetDatabase() override { return *m_database; }
    // The event journal (null: none; made by the first configuration pass,
    // kept across later ones).
    const std::shared_ptr<Database::Journal::EventJournal>& GetJournal() const { return m_journal; }
    CQv3Setup* GetSetup() override { return m_setup; }
    // The event journal, when one is open (for the monitoring document).
    const std::shared_ptr<Database::Journal::EventJournal>& GetEventJournal() const { return m_journal; }
    Database::TimeZonePtr GetTimeZone() override { return m_timeZone; }
    Gateway::Port::Manager& GetPortManager() override { return *mPortManager; }
    Gateway::Port::Port& GetPort(uint32_t number) override;
    libcpp::WatchdogThread& GetWatchdogThread() override { return *m_watchdogThread; }
    Retranslation2::Translator& GetTranslator() override { return m_translator; }
    bool IsInitialized() override { return m_initialized; }
    bool IsTimeInvalid() override;
    void SetTimeInvalid() override;
    void ClearTimeInvalid() override;
    void TimeSync(const boost::posix_time::ptime& time, const boost::posix_time::time_duration& correction,
                  CProtocol* source, const std::string& sourceName, bool noForward) override;
    void Configure() override;
    void ClearSetup() override;
    void ScheduleRestart(uint32_t code) override;
    const std::vector<CProtocol*>& Protocols() override { return m_hProtocols; }
    CProtocol* FindProtocol(const std::string& name) override;
    void RefreshAllValues(CProtocol* requester) override;
    void* FindRetranslationTarget(uint32_t device) override;
    void CloseAllSocketClients() override;

    // ---- Start-up and main tick ----

    // Starts the TCP/IP ports of every ordinary channel whose first protocol
    // is the co-processor link.
    void StartMDXA();
    // The main tick: one polling pass and the database's refill step, then
    // the task is re-armed 2 ms after the end unless the core was stopped.
    void Process(Gateway::PeriodicErrTask& task);
    // One main tick (the first runs the configuration pass when it is due);
    // answers false once the core was stopped.
    bool Tick();
    // Runs the main tick on a thread of its own instead of a task on the
    // I/O service: the first after 1 ms, then when the earliest step any
    // channel has due (NextTickIn), at least 2 ms and at most a heartbeat
    // (1 s) after the end of the previous tick, or sooner when a step is
    // reported due from another thread (StepSchedule). The thread wakes
    // once per tick; as a task of the two-thread pool a tick also woke the
    // second thread to wait for the timers. Stopped and joined when the
    // core stops or is cleaned up.
    void StartTickThread();
    void StopTickThread();
    // How long the tick thread sleeps after a pass: until the earliest step
    // a channel has due (CChannel::NextStepIn), at least a tick period
    // (2 ms), at most a heartbeat (1 s). On the tick's thread.
    std::chrono::milliseconds NextTickIn();
    // Passes the tick thread has run (for monitoring and tests).
    uint64_t TickPasses() const { return m_tickPasses.load(std::memory_order_relaxed); }
    // The longest sleep of the tick thread (StepSchedule::kHeartbeat by
    // default); the program shortens it to what the service manager's
    // watchdog needs. Set before StartTickThread.
    void SetTickHeartbeat(std::chrono::milliseconds heartbeat) { m_tickHeartbeat = heartbeat; }
    // What the program tells its service manager. configured runs once, on
    // the tick thread, at the end of the first configuration pass (after
    // "Configure() done"); ticked after every main tick that leaves the core
    // running, on the tick's thread. Set before the main tick starts.
    void SetServiceHooks(std::function<void()> configured, std::function<void()> ticked);
    // One polling pass: P, A, P, B, P for priority channel P and channels A, B.
    void PollChannels();
    // Every channel initialised and the notices sent (after configuration).
    bool CheckChannelsInitialized();
    // Handler of the initialisation-check task.
    void InitializationCheck(Gateway::PeriodicErrTask& task);
    Gateway::PeriodicTaskList& GetTaskList() { return m_tasks; }

    // ---- Channels ----

    // One channel from its setup with its ports and protocols, filed in the
    // priority or the ordinary list; or the channel already serving the same
    // redundancy group.
    CChannel* CreateChannelWithProtocols(CSetupChannel* setup, uint32_t number);
    CChannel* CreateChannel(CSetupChannel* setup, const SetupNode& channelNode);
    // The first ordinary channel whose setup has that redundancy group; null
    // for a negative group or none.
    CChannel* FindChannelByRedundancyGroup(int group);
    // The database is never restored from a backup: false.
    bool ReadDatabaseFromFile();
    const std::vector<CChannel*>& GetChannels() const { return m_channels; }
    const std::vector<CChannel*>& GetPriorityChannels() const { return m_priorityChannels; }
    CChannel* GetSystemChannel() const { return m_systemChannel; }

    // ---- Restarts ----

    // Carries out the restart code recorded last (handler of the restart task).
    void ExecuteRestartCommand();
    uint32_t GetRestartCode();
    bool IsStopped();

    // ---- Power ----

    // The low-power input is active / inactive.
    void SetLowPower();
    void ClearLowPower();
    // Handler of the low-power check (every 300 ms once configured).
    void LowPowerCheck(Gateway::PeriodicErrTask& task);
    // Announces the next wake-up of the I/O board (UTC) to the connected
    // slots and records it in "next_scheduled_wakeup".
    void SendIoBoardPowerOff(const boost::posix_time::ptime& wakeUp);
    // Connects a slot to the I/O-board power-off; answers its id for
    // DisconnectIoBoardPowerOff.
    uint32_t ConnectIoBoardPowerOff(IoBoardPowerOffSlot slot) override;
    void DisconnectIoBoardPowerOff(uint32_t id) override;

    // ---- Remote maintenance ----

    // Works off one message queued for the core (handler of a 500 ms task).
    void ProcessRetranslation();

    // ---- Network interfaces, time zone, XML setup file ----

    // One interface object per interface setup (each over its own copy of
    // the setup), brought up for setups of version 3 or less.
    void configureInterfaces();
    // Writes the XML setup tree in use to the file of "conf.xml.path",
    // through a temporary file; an empty tree writes nothing.
    void XmlSetupToFile();

    // ---- Accessors ----

    Gateway::TemplateLocator<Gateway::IdImpl>& GetObjectLocator() { return m_objectLocator; }
    libcpp::Hardware::HalBase* GetHal() { return m_hal; }
    SetupNode& GetXmlSetupNode() { return m_xmlSetup; }
    log4cxx::LoggerPtr& GetSetupLogger() { return m_setupLogger; }
    const std::vector<std::unique_ptr<Gateway::Port::Network::Interface>>& GetNetworkInterfaces() const
    {
        return m_interfaces;
    }
    Gateway::Interrogation::Controller& GetInterrogationController() { return m_interrogation; }
    InterpreterThread<CommandInterpreter>& GetConsole() { return m_console; }
    bool IsConfigured() const { return m_configured; }
    // Installs the core's logger and its children "Watchdog", "Setup", "cmd"
    // and "retranslation". The logger already installed is kept as it is.
    void SetLogger(const log4cxx::LoggerPtr& logger);
    // Handler of the periodic hook task; does nothing.
    void StateHook(bool, const std::string&) {}

private:
    // The bound of the general interrogation in progress has passed.
    void InterrogationBoundPassed();
    void InitializeSystemChannel();
    // The backup, setup and log paths from the options; a missing option
    // leaves it and the paths after it as they were.
    void ReadPathOptions();
    // The co-processor link: the system channel's first protocol when it is
    // one; null otherwise.
    Gateway::Core::SystemLink* SystemChannelLink() const;
    void PollPriorityChannels();
    void KickWatchdog();
    // Parts of the configuration pass.
    void ReadBinarySetup();
    void TakeXmlSetup();
    void ConfigureTimeZone();
    void ReplaceDatabase();
    // Requests a step of every channel in m_wakeChannels (the database's
    // event signal).
    void WakeChannels();
    void CreateSetupChannels(bool masters, uint32_t count);
    // The device element has a "chan_<number>" element with ports.
    bool ChannelHasPorts(uint32_t number) const;
    void StartConfiguredTasks();
    void WriteConfigTime(const boost::posix_time::time_duration& elapsed);
    // Parts of channel creation.
    void CreatePorts(CChannel* channel, const SetupNode& channelNode, uint32_t number, bool readWrite,
                     int32_t firstType);
    void CreateProtocols(CChannel* channel, CSetupChannel* setup, const SetupNode& channelNode, uint32_t number);
    // Opens the event journal (once) and attaches it to the new database.
    void AttachJournal();
    // A protocol that reads the journal (a centre, the edge node) gets its road.
    void AttachJournalRoad(CProtocol* protocol, uint32_t bufferId);
    // Restart actions.
    void StoreReceivedSetup();
    bool RequestMachinePower(Gateway::System::PowerAction action);
    // Remote maintenance answers.
    void AnswerReadSetup(Retranslation2::Data& message, bool generalBlockOnly);
    void StoreSetupSlice(Retranslation2::Data& message);
    void AnswerErrorLog(Retranslation2::Data& message);
    void cleanUp();

    // Members in the order they are built.
    Gateway::TemplateLocator<Gateway::IdImpl> m_objectLocator;
    Gateway::IoServiceThreads& m_ioServiceThreads;
    CQv3Setup* m_setup;
    std::unique_ptr<CDatabaseEngine> m_database;
    // The event journal in the data directory, opened once with the first
    // database and kept across configuration passes (CGatewayJournal.cpp).
    std::shared_ptr<Database::Journal::EventJournal> m_journal;
    bool m_journalTried = false;
    // Makes the journal's fsyncs off the main tick (stopped before the
    // journal goes).
    std::unique_ptr<Database::Journal::JournalSyncer> m_journalSyncer;
    std::vector<CChannel*> m_channels;
    std::vector<CChannel*> m_priorityChannels;
    std::vector<CProtocol*> m_hProtocols;
    // Channels whose creation failed after some of their protocols existed:
    // in neither list, kept until the clean-up has deleted those protocols.
    std::vector<CChannel*> m_unlistedChannels;
    std::map<uint32_t, Gateway::Port::Port*> m_ports;
    bool m_initialized = false;
    bool m_initializedEventSent = false;
    uint32_t m_internalChannelNumber = 65535;
    uint32_t m_restartCode = 0;
    bool m_databaseRestored = false;
    bool m_newSetup;
    bool m_lowPower = false;
    std::vector<std::unique_ptr<Gateway::Port::Network::Interface>> m_interfaces;
    std::string m_binSetupPath;
    std::string m_xmlSetupPath;
    std::string m_logPath;
    std::unique_ptr<libcpp::WatchdogThread> m_watchdogThread;
    bool m_pollPriorityChannels = true;
    bool m_configured = false;
    // The configuration pass has run once to its end (the port I/O thread
    // is started then).
    bool m_configuredOnce = false;
    // The core runs the pass itself in its first main tick: no co-processor
    // link will ask for it.
    bool m_selfConfigure = false;
    std::unique_ptr<Gateway::Port::Manager> mPortManager;
    // Guards the replacement of m_logger against GetLogger on other threads.
    std::mutex m_loggerLock;
    log4cxx::LoggerPtr m_logger;
    log4cxx::LoggerPtr m_setupLogger;
    // The console thread; nothing starts it, the clean-up kills it.
    InterpreterThread<CommandInterpreter> m_console;
    libcpp::Hardware::HalBase* m_hal;
    Retranslation2::Translator m_translator;
    Gateway::Interrogation::Controller m_interrogation;
    Gateway::Core::ReceivedSetup m_receivedSetup;
    std::stringstream m_logStream;
    std::unique_ptr<Gateway::System::Watchdog> m_watchdog;
    SetupNode m_xmlSetup;
    SetupNode m_deviceNode;
    bool m_writeXmlSetup;
    // The custom XML setup file did not parse: the tree is not written back.
    bool m_xmlParseFailed = false;
    Database::TimeZonePtr m_timeZone;
    std::string m_dbBackupPath;
    Gateway::PeriodicErrTask m_periodicHookTask;
    Gateway::PeriodicErrTask m_lowPowerTask;
    CChannel* m_systemChannel = nullptr;
    std::mutex m_powerOffSlotsLock;
    // The channels a stored event wakes (their steps read the event buffers
    // at once instead of on the next tick); filled once step on receive is
    // enabled, emptied before the clean-up deletes anything.
    std::mutex m_wakeLock;
    std::vector<CChannel*> m_wakeChannels;
    // The main tick's own thread (StartTickThread); the lock guards its
    // start and stop, the flag is read by the thread at each wake-up.
    std::thread m_tickThread;
    std::mutex m_tickLock;
    std::atomic<bool> m_tickStop{false};
    // Wakes the tick when this side of a pair stops acting (0: none).
    uint64_t m_actingEndedListener = 0;
    std::unique_ptr<StepSchedule::Sleeper> m_tickSleeper;
    std::atomic<uint64_t> m_tickPasses{0};
    std::chrono::milliseconds m_tickHeartbeat = StepSchedule::kHeartbeat;
    // SetServiceHooks.
    std::function<void()> m_configuredHook;
    std::function<void()> m_tickedHook;
    std::map<uint32_t, IoBoardPowerOffSlot> m_powerOffSlots;
    uint32_t m_nextPowerOffSlot = 1;
    bool m_timeInvalid = false;
    libcpp::Lock m_timeInvalidLock;
    // Ends the general interrogation still in progress when its bound
    // (m_giTimeout) has passed.
    Gateway::ErrTaskIo m_giTimeoutTask;
    boost::posix_time::time_duration m_giTimeout;
    Gateway::PeriodicTaskList m_tasks;
    Gateway::ErrTaskIo m_sessionTask;
    Gateway::PeriodicErrTask m_restartTask;
    std::recursive_mutex m_restartMutex;
    bool m_stopped = false;
    bool m_lowPowerHandled = false;
    std::unique_ptr<FlagFile> m_notInitializedFlag;
};
