// kavex-gw: start-up and shutdown of the gateway program.
//
// main reads the options and files, sets up logging, counts the start and
// publishes the device identity, starts the pool of I/O service threads,
// creates the hardware layer, the application object and through it the
// gateway core, schedules the maintenance command check and the main tick,
// and waits until a restart, reboot or power-off stops the I/O service.
//
// Run by a service manager (systemd, Type=notify), it tells the manager when
// it is configured, what it serves, when it stops, and feeds the manager's
// watchdog from the main tick (ServiceNotifier).
//
// Exit codes: 0 after an orderly stop, 1 after printing the option help or on
// a failure that is not a standard exception, 78 (EX_CONFIG) when start-up
// fails on the setup it was given (an option file, the hardware description:
// starting again would fail the same way, so the service manager is told not
// to restart it), 2 when start-up fails otherwise (the command line
// included).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <cstdint>
#include <csignal>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <sysexits.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>

#include "app/DeviceIdentity.h"
#include "app/HardwareDescription.h"
#include "app/LogOnlyActions.h"
#include "app/LoggingSetup.h"
#include "app/OutputBlinker.h"
#include "app/ServiceNotifier.h"
#include "app/ServiceStatus.h"
#include "app/SignalWatch.h"
#include "app/TickHold.h"
#include "app/Qv7.h"
#include "compute/Registration.h"
#include "coprocessor/Registration.h"
#include "field/Registration.h"
#include "iec/Registration.h"
#include "sparkplug/Registration.h"
#include "web/Registration.h"
#include "core/CGateway.h"
#include "object/log/DeferredLog.h"
#include "object/log/LogWriteGuard.h"
#include "protocol/ChannelStepper.h"
#include "object/settings/BuildNumber.h"
#include "object/settings/FillSettings.h"
#include "object/settings/QuotedPath.h"
#include "object/settings/Settings.h"
#include "object/setup/SetupNode.h"
#include "setup/reader/CQv3Setup.h"
#include "system/ActingGate.h"
#include "protocol/StepSchedule.h"
#include "system/FlagFile.h"
#include "system/JournalStream.h"
#include "system/ServiceStateWatch.h"
#include "system/grants/Capabilities.h"
#include "database/journal/EventJournal.h"
#include "pair/JournalReplication.h"
#include "pair/PairService.h"
#include "pair/Voter.h"
#include "system/grants/MachineGrants.h"
#include "system/grants/MachinePower.h"
#include "system/hardware/FakeIo.h"
#include "system/tasks/IoServiceThreads.h"
#include "system/tasks/PeriodicErrTask.h"
#include "system/watchdog/Heartbeat.h"

namespace {

namespace fs = std::filesystem;
using Gateway::System::Settings;

// The logger main writes to; set once logging is configured.
log4cxx::LoggerPtr g_logger;

// A start-up failure caused by the setup files the gateway was given (the
// hardware description, the board's setup object made from it).
class SetupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The exit code of a start that failed on its setup.
constexpr int kExitSetupError = EX_CONFIG;
// The slow-box seam of a pair's tests (milliseconds; see where the pair starts).
constexpr const char* kSlowPairVariable = "KAVEX_TEST_SLOW_PAIR_MS";

// Logs from a catch block: a log that cannot be written must not replace the
// exception being handled, nor escape the handler.
void LogCaught(const std::string& text) noexcept
{
    try {
        if (g_logger)
            LOG4CXX_ERROR(g_logger, text);
    } catch (...) {
    }
}

// Stops the I/O service and waits for the pool's threads when start-up fails
// after the pool exists, so no task runs on objects being destroyed.
class PoolStopper {
public:
    explicit PoolStopper(Gateway::IoServiceThreads& pool) : m_pool(pool) {}
    ~PoolStopper()
    {
        m_pool.GetIoService().stop();
        m_pool.GetThreadGroup().join_all();
    }

private:
    Gateway::IoServiceThreads& m_pool;
};

fs::path PathOption(const Settings& settings, const char* key)
{
    return settings[key].as<fs::path>();
}

// Reads the XML setup file unless new-setup was given; answers whether it was
// read without error (the core then uses this tree rather than the one the
// binary setup carries).
bool ReadXmlSetup(const fs::path& path, bool newSetup, SetupNode& tree)
{
    if (newSetup || !fs::exists(path))
        return false;
    LOG4CXX_INFO(g_logger, "Using XML setup from: " << Gateway::System::QuotedPath(path));
    XMLResults result{eXMLErrorNone, 0, 0};
    tree = XMLNode::parseFile(path.string().c_str(), "Setup", &result);
    if (result.error != eXMLErrorNone) {
        LOG4CXX_ERROR(g_logger, "Failed to open XML setup file: " << XMLNode::getError(result.error));
        return false;
    }
    return true;
}

// The setup object of the board the hardware description names, filled from
// it. Unless the xml switch was given, a failure in the description's content
// is logged and the setup object reset to its defaults; with the switch, or
// when not even the setup object could be made, the failure ends the start.
std::unique_ptr<CQv3Setup> MakeSetupObject(const SetupNode& hardware, bool xmlSwitch, bool extract)
{
    std::unique_ptr<CQv3Setup> setup;
    try {
        setup = Gateway::App::CreateSetupObject(hardware, g_logger);
        Gateway::App::FillSetupFromHardware(*setup, hardware);
    } catch (const std::exception& e) {
        if (xmlSwitch)
            throw;
        LogCaught(std::string("Failed to load setup from XML... ") + e.what());
        if (!setup)
            throw;
        setup->ResetToDefault();
    }
    setup->setExtractXml(extract);
    return setup;
}

// Steps from the pool on; the pool's threads end when the core stops the I/O
// service.
void RunGateway(Settings& settings, Gateway::IoServiceThreads& pool, Gateway::App::ServiceNotifier& notifier,
                Gateway::Pair::PairService* pair, std::atomic<uint8_t>& pairFaults)
{
    const bool xmlSwitch = settings.count("xml") != 0;
    const bool newSetup = settings.count("new-setup") != 0;
    // Before the signal watch, whose handler uses it, and before the
    // application, whose core's tick uses them until the core is deleted.
    Gateway::App::TickHold tickHold;
    // When the tick next tells the service manager what is served.
    std::chrono::steady_clock::time_point ticks = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    Gateway::App::SignalWatch signals(pool.GetIoService(), g_logger);
    if (notifier.Enabled()) {
        const auto watchdogMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(notifier.WatchdogInterval()).count();
        if (watchdogMs > 0)
            LOG4CXX_INFO(g_logger, "Service manager notified; its watchdog is fed by the main tick every "
                                       << watchdogMs / 2 << " ms");
        else
            LOG4CXX_INFO(g_logger, "Service manager notified; no watchdog");
    }
    if (tickHold.Delay())
        LOG4CXX_WARN(g_logger, "The main tick is held " << tickHold.Delay()->count() << " ms after configuration ("
                                                        << Gateway::App::TickHold::kVariable << ", for tests only)");
    else if (tickHold.Invalid())
        LOG4CXX_WARN(g_logger, Gateway::App::TickHold::kVariable << " is not a number of milliseconds; ignored");
    if (const auto loopHold = Gateway::System::Heartbeats::ArmHoldFromEnvironment())
        LOG4CXX_WARN(g_logger, *loopHold);

    Qv7 application(new libcpp::Hardware::FakeIo::Hal());
    PoolStopper stopPool(pool);

    const fs::path hwConfig = PathOption(settings, "hw-conf");
    XMLResults result{eXMLErrorNone, 0, 0};
    SetupNode hardware(XMLNode::parseFile(hwConfig.string().c_str(), "Hardware", &result));
    if (result.error != eXMLErrorNone) {
        LOG4CXX_ERROR(g_logger, "Failed to parse hardware config file: " << XMLNode::getError(result.error));
        throw SetupError("hw config file error.");
    }

    SetupNode xmlSetup;
    const bool xmlRead = ReadXmlSetup(PathOption(settings, "conf.xml.path"), newSetup, xmlSetup);
    std::unique_ptr<CQv3Setup> setup;
    try {
        setup = MakeSetupObject(hardware, xmlSwitch, !xmlRead);
    } catch (const std::exception& e) {
        throw SetupError(e.what());
    }

    // The core takes over the setup object.
    application.SetCore(setup.release(), hardware, xmlSetup, newSetup, &settings, pool);
    CGateway* core = application.GetCore();
    // The service manager's watchdog hears of a tick in every half of its
    // interval: the tick sleeps no longer.
    core->SetTickHeartbeat(
        Gateway::App::TickHeartbeat(notifier.Enabled() ? notifier.WatchdogInterval() : std::chrono::microseconds(0)));
    // A pair's voter weighs this side's faults, which the tick counts: a
    // change of what they are counted from wakes the tick (nothing else
    // makes it look at them).
    if (pair != nullptr)
        Gateway::System::SetServiceStateWaker([] { StepSchedule::DueNow(); });
    // A tick held by the test seam goes on before the core is deleted (its
    // deletion waits for the tick's thread).
    struct ReleaseHold {
        Gateway::App::TickHold& hold;
        ~ReleaseHold() { hold.Release(); }
    } releaseHold{tickHold};
    // The active side of a pair that hears its partner hands the work over
    // before it stops: the partner claims, this side yields with its
    // journal, and the stop goes on once the partner is active (or at the
    // pair's bound). A second signal meanwhile stops at once.
    boost::asio::io_context& io = pool.GetIoService();
    bool stopAsked = false;  // the signal watch calls its handler one at a time
    // A stop's handover that has not ended when this function ends (the
    // gateway stopped for another reason meanwhile, or failed) no longer
    // asks this application to stop.
    struct CancelHandover {
        Gateway::Pair::PairService* pair;
        ~CancelHandover()
        {
            if (pair != nullptr)
                pair->CancelStopHandover();
        }
    } cancelHandover{pair};
    signals.Attach([&application, &notifier, &tickHold, &io, &stopAsked, pair] {
        notifier.Stopping();
        tickHold.Release();
        Gateway::System::Heartbeats::ReleaseHolds();
        const bool first = !stopAsked;
        stopAsked = true;
        if (first && pair != nullptr &&
            pair->HandOverBeforeStop([&io, &application] {
                boost::asio::post(io, [&application] { application.RequestRestart(1); });
            }))
            return;
        application.RequestRestart(1);
    });

    // The service manager hears of the configuration, of changes in what is
    // served (looked at about once a second, on the tick's thread, which
    // alone may read the channels) and of every tick.
    // The pair replicates the event journal the configuration pass made
    // (kept across later passes): the active's records and its roads'
    // marks reach the standby's journal.
    std::shared_ptr<Database::Journal::EventJournal> replicated;
    // The count of service state changes the faults were last counted at
    // (none yet: the first tick counts).
    uint64_t faultsCountedAt = UINT64_MAX;
    uint64_t faultsCountedMs = 0;
    Gateway::App::PairFaultsJudge faultsJudge(Gateway::System::SteadyMs());
    core->SetServiceHooks(
        [&notifier, &tickHold, core, pair, &replicated] {
            if (pair && core->GetJournal() && core->GetJournal() != replicated) {
                replicated = core->GetJournal();
                pair->SetReplicationLog(std::make_shared<Gateway::Pair::JournalReplication>(replicated));
            }
            if (notifier.Enabled())
                notifier.Ready(Gateway::App::ServiceStatusText(Gateway::App::CountServiceState(*core)));
            tickHold.Configured();
            // The channels are all made: what the faults are counted from.
            Gateway::System::ServiceStateChanged();
        },
        [&notifier, &tickHold, &ticks, core, pair, &pairFaults, &faultsCountedAt, &faultsCountedMs, &faultsJudge] {
            notifier.Ticked();
            tickHold.Tick();
            // The tick runs only when something is due (at least once a
            // second): the status is looked at by the clock, not by count.
            const auto now = std::chrono::steady_clock::now();
            // The faults the pair's voter weighs, counted again once what
            // they are counted from has changed (the change woke this tick)
            // or the centre's hold has ended; a new word wakes the pair's
            // thread, which reports it to the partner at once.
            if (pair != nullptr) {
                const uint64_t changes = Gateway::System::ServiceStateChanges();
                const uint64_t nowMs = Gateway::System::SteadyMs();
                const std::optional<uint64_t> holdEnds = faultsJudge.NextChangeMs();
                // Once a second besides (the tick runs at least that often):
                // a source that failed to report its change is late by that
                // much at most, never left out.
                if (changes != faultsCountedAt || (holdEnds && nowMs >= *holdEnds) ||
                    nowMs >= faultsCountedMs + 1000) {
                    faultsCountedAt = changes;
                    faultsCountedMs = nowMs;
                    const auto& journal = core->GetJournal();
                    const uint8_t faults = faultsJudge.Judge(Gateway::App::CountServiceState(*core),
                                                             journal && journal->DiskFailing(), nowMs);
                    if (pairFaults.exchange(faults) != faults)
                        pair->FaultsChanged();
                }
                // What is due is forgotten at each pass: the hold's end is
                // due again until it comes.
                if (const std::optional<uint64_t> next = faultsJudge.NextChangeMs())
                    StepSchedule::DueIn(std::chrono::milliseconds(*next > nowMs ? *next - nowMs : 0));
            }
            if (notifier.Enabled() && now >= ticks) {
                ticks = now + std::chrono::seconds(1);
                notifier.Status(Gateway::App::ServiceStatusText(Gateway::App::CountServiceState(*core)));
            }
        });

    namespace pt = boost::posix_time;
    core->GetTaskList().Add([&application](Gateway::PeriodicErrTask&) { application.CheckCommandFiles(); }, true,
                            pt::seconds(0), true, pt::seconds(1));
    LOG4CXX_INFO(g_logger, "SW version: " << GetBuildNumber());
    core->StartMDXA();
    // The main tick on its own thread, first after 1 ms; its first pass is
    // the configuration pass.
    core->StartTickThread();

    // The core's operator console, when a person can type into it.
    InterpreterThread<CommandInterpreter>& console = core->GetConsole();
    if (isatty(STDIN_FILENO))
        console.Start();

    pool.GetThreadGroup().join_all();
    // The I/O service has stopped (a signal, a restart or reboot request):
    // the orderly stop begins.
    notifier.Stopping();
    tickHold.Release();

    // Ended here, between two looks at its input, so the core's clean-up
    // finds it stopped (a running console would be ended with signal 9,
    // which ends the whole process).
    console.Join();
    signals.Detach();
    LOG4CXX_INFO(core->GetLogger(), "Thread finished!");
    application.GetErrorLed().On();
}

// A reboot or power-off asked for while the gateway ran (and granted then),
// now that every channel and socket is closed. One that the machine refuses
// leaves the program to end as after a restart, without the marker that
// tells a supervisor not to start it again.
void CarryOutPowerAction()
{
    const std::optional<Gateway::System::PowerAction> action = Gateway::System::TakeRequestedPowerAction();
    if (!action)
        return;
    const char* name = Gateway::System::PowerActionName(*action);
    LOG4CXX_INFO(g_logger, "Machine " << name << " after the orderly stop");
    if (Gateway::System::RunPowerAction(*action) == 0)
        return;
    const int error = errno;
    LOG4CXX_ERROR(g_logger, "Machine " << name << " failed: " << std::strerror(error) << "; the program ends instead");
    FlagFile("no-restart-kavexgw").Clear();
}

int Run(int argc, char* argv[], Gateway::App::ServiceNotifier& notifier)
{
    try {
        Settings& settings = Settings::Instance();
        if (Gateway::System::FillSettings(argc, argv, std::cout, settings) == Gateway::System::FillOutcome::HelpShown)
            return 1;

        // The plant's grants, and the capabilities they need: before any
        // thread starts, since each thread holds its own capabilities.
        Gateway::System::MachineGrants grants;
        try {
            grants = Gateway::System::ParseMachineActions(settings["machine.actions"].as<std::string>());
        } catch (const std::invalid_argument& e) {
            throw Gateway::System::OptionFileError(std::string("machine.actions: ") + e.what());
        }
        const bool logOnly = settings["machine.log-only"].as<bool>();
        Gateway::System::SetMachineGrants(grants);
        const Gateway::System::CapabilityDrop capabilities = Gateway::System::DropCapabilities(grants, logOnly);

        Gateway::App::WriteFeatureList(PathOption(settings, "feature.list.path").string());
        if (settings.count("hw-conf") == 0)
            throw SetupError("the option '--hw-conf' is required but missing");
        const fs::path logConfig = PathOption(settings, "conf.log.path");

        const std::optional<std::string> loggingWarning = Gateway::App::ConfigureLogging(logConfig.string());
        g_logger = log4cxx::Logger::getLogger(settings["log.root"].as<std::string>());
        // The per-object lines of an interrogation are written by their own
        // thread, so a 10,000-object interrogation does not wait for them.
        Gateway::Object::DeferredLog::Start();
        // Channels whose ports received bytes are stepped by their own
        // thread, one wake-up after the bytes.
        ChannelStepper::Start();
        if (loggingWarning)
            LOG4CXX_WARN(g_logger, *loggingWarning);
        if (logOnly) {
            Gateway::App::InstallLogOnlyActions();
            LOG4CXX_INFO(g_logger, "Machine actions are only logged: no command runs, the clock is never set");
        }
        // Over the log-only clock too: a change of the time not granted is
        // refused, whoever asks.
        Gateway::System::InstallGrantedClock();
        LOG4CXX_INFO(g_logger, "Machine actions granted (machine-actions): "
                                   << Gateway::System::MachineActionsText(grants));
        std::string kept;
        for (const std::string& name : capabilities.kept)
            kept += (kept.empty() ? "" : ", ") + name;
        LOG4CXX_INFO(g_logger, "Capabilities kept: " << (kept.empty() ? std::string("none") : kept)
                                                     << (capabilities.boundingNarrowed ? " (bounding set too)" : ""));
        if (!capabilities.error.empty())
            LOG4CXX_ERROR(g_logger, "Capabilities not dropped as planned, " << capabilities.error);
        for (const auto& [action, name] : capabilities.lacking)
            LOG4CXX_WARN(g_logger, "\"" << Gateway::System::MachineActionName(action)
                                         << "\" is granted (machine-actions) but the process lacks " << name
                                         << ": the action will fail (a service unit must allow it, e.g. the "
                                            "packaged unit's drop-in for the grant)");

        // Paths quoted as every other line shows them.
        using Gateway::System::QuotedPath;
        LOG4CXX_INFO(g_logger, "Config file: " << QuotedPath(PathOption(settings, "conf-path")));
        LOG4CXX_INFO(g_logger, "XML setup: " << QuotedPath(PathOption(settings, "conf.xml.path")));
        LOG4CXX_INFO(g_logger, "Binary setup: " << QuotedPath(PathOption(settings, "conf.bin.path")));
        LOG4CXX_INFO(g_logger, "Logging setup: " << QuotedPath(logConfig));
        LOG4CXX_INFO(g_logger, "HW config: " << QuotedPath(PathOption(settings, "hw-conf")));

        Gateway::App::CountStartAndPublishIdentity(settings, g_logger);

        // The pair of gateways the plant runs on, if any: its own thread keeps
        // the pair link and chooses the active side.
        // Its voter weighs this side's faults, which the main tick counts
        // (the pair's thread reads them). Until the first count every fault
        // the side cannot rule out counts: a box still starting never wins
        // over one that knows it is sound, and claims no work meanwhile (two
        // boxes starting together would give it to the preferred side, only
        // to move it at the first count of the other).
        std::atomic<uint8_t> pairFaults{Gateway::Pair::FieldLost | Gateway::Pair::CentreLost |
                                        Gateway::Pair::JournalFault | Gateway::Pair::kFaultsUncounted};
        std::unique_ptr<Gateway::Pair::PairService> pair;
        try {
            Gateway::Pair::PairHooks hooks;
            hooks.faults = [&pairFaults] { return pairFaults.load(); };
            // The standby's channels of masters ask the tick for no step:
            // the lease that lets this side act wakes it at once.
            hooks.lease = [](uint64_t until) {
                const bool acted = Gateway::System::MayAct();
                Gateway::System::SetActingLease(until);
                if (!acted && Gateway::System::MayAct())
                    StepSchedule::DueNow();
            };
            // A seam for tests of a pair on a slow box: while this side may
            // act, its pair thread is held that long after each of its waits,
            // as a loaded machine's scheduler holds it up, so the active's
            // journal records, reports and witness probes go out that much
            // later. Unset, as in every production start, nothing is held.
            bool slowInvalid = false;
            if (const auto slow = Gateway::App::TestMilliseconds(kSlowPairVariable, slowInvalid)) {
                LOG4CXX_WARN(g_logger, "The pair's thread is held " << slow->count()
                                                                    << " ms after each wait while this side acts ("
                                                                    << kSlowPairVariable << ", for tests only)");
                hooks.waited = [slow] {
                    if (Gateway::System::MayAct())
                        std::this_thread::sleep_for(*slow);
                };
            } else if (slowInvalid) {
                LOG4CXX_WARN(g_logger, kSlowPairVariable << " is not a number of milliseconds; ignored");
            }
            pair = Gateway::Pair::StartConfiguredPair(PathOption(settings, "conf.pair.path").string(),
                                                      PathOption(settings, "conf.bin.path").string(), hooks);
        } catch (const std::exception& e) {
            throw Gateway::System::OptionFileError(std::string("conf.pair.path: ") + e.what());
        }

        Gateway::IoServiceThreads pool;
        pool.AddThreads(settings["thread.count"].as<uint32_t>());
        try {
            RunGateway(settings, pool, notifier, pair.get(), pairFaults);
        } catch (const std::exception& e) {
            LogCaught(std::string("Failed to start Gateway - ") + e.what());
            throw;
        }
        CarryOutPowerAction();
        return 0;
    } catch (const std::exception& e) {
        // Under systemd the reason is filed as an error: `journalctl -p
        // warning` shows why the start was refused, even before the log
        // could be set up.
        std::cout << libcpp::JournalLines(STDOUT_FILENO, 3, e.what()) << std::endl;
        LogCaught(std::string("Failed to start Gateway - ") + e.what());
        const bool setupError = dynamic_cast<const SetupError*>(&e) != nullptr ||
                                dynamic_cast<const Gateway::System::OptionFileError*>(&e) != nullptr;
        return setupError ? kExitSetupError : 2;
    } catch (...) {
        std::cout << "main: Caught something unexpected (...)" << std::endl;
        return 1;
    }
}

} // namespace

int main(int argc, char* argv[])
{
    std::signal(SIGPIPE, SIG_IGN);
    std::setlocale(LC_ALL, "");
    // The protocols of the board's own I/O and time hardware, before the core
    // creates its system channel.
    Gateway::Coprocessor::RegisterProtocols();
    // The protocols of the channels the setup describes.
    Gateway::Iec::RegisterProtocols();
    Gateway::Field::RegisterProtocols();
    Gateway::Web::RegisterProtocols();
    Gateway::Compute::RegisterProtocols();
    Gateway::Sparkplug::RegisterProtocols();

    // Before any thread starts: it reads the service manager's environment.
    Gateway::App::ServiceNotifier notifier;
    const int exitCode = Run(argc, argv, notifier);
    // Stops the watcher of the logging configuration file while the logging
    // library is still whole; left to the library's own exit handlers, its
    // thread and the exit can wait on each other for ever.
    ChannelStepper::Stop();
    Gateway::Object::DeferredLog::Stop();
    if (g_logger)
        log4cxx::LogManager::shutdown();
    // Lines a full disk cost the log are said where they can still be read.
    if (const std::uint64_t lost = Gateway::Object::LogWriteGuard::LostLines())
        std::cout << "Log lines lost because the log could not be written: " << lost << std::endl;
    return exitCode;
}
