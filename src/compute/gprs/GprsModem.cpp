/*
 * Keeps a PPP link up from a thread of its own. Configure reads the check period, writes the chat
 * script if the setup carries one and starts the thread; the thread then looks for the ppp0
 * interface each time the check timer expires, mirrors the result in a status input and runs the
 * start script when both the interface and a running script are missing. The channel's polling
 * step does none of this work and only reports the status under the lock. Failures during a check
 * or a start are logged, and the loop goes on to the next check.
 */
#include "compute/gprs/GprsModem.h"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <boost/format.hpp>
#include <log4cxx/logger.h>

#include "core/CoreSupport.h"
#include "port/Port.h"
#include "port/serial/PortError.h"
#include "port/serial/PosixSerialPort.h"
#include "protocol/CChannel.h"
#include "protocol/IGatewayCore.h"
#include "protocol/StepSchedule.h"
#include "system/SysCall.h"
#include "system/SystemPaths.h"
#include "system/grants/MachineGrants.h"

namespace Gateway::Protocol {

namespace {

// The thread sleeps this long between passes, in short slices so a stop
// request is seen at once.
constexpr uint32_t PassMs = 1000;
constexpr uint32_t SliceMs = 50;

// Both words are judged on the same line: with "StartPPP" and "grep", a line "grep StartPPP" is
// passed over, while a separate line naming the script alone still counts. Empty output answers
// false.
bool OutputHasLine(const std::string& output, const std::string& word, const char* except)
{
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
        if (line.find(word) != std::string::npos && (except == nullptr || line.find(except) == std::string::npos))
            return true;
    return false;
}

} // namespace

GprsModem::GprsModem(CChannel* channel, CSetupProtocol* setup, const SetupNode& deviceNode)
    : Channel2Protocol(channel, setup, deviceNode)
{
    ProtocolIdString("GprsModem");
}

GprsModem::~GprsModem()
{
    // The thread uses this object: it must have ended before the members go.
    try {
        Join();
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(GetLogger(), e.what());
    }
}

std::string GprsModem::StartScriptPath()
{
    return Gateway::System::ResolveRootPath(StartScript);
}

std::string GprsModem::ChatFilePath()
{
    return Gateway::System::ResolveRootPath(std::string(PeersDirectory) + ChatFileName);
}

std::string GprsModem::CommandFilePath()
{
    return Gateway::System::DataDirectory() + "/" + CommandFileName;
}

bool GprsModem::IsTtyDevicePath(const std::string& path)
{
    // A configured root is cut off first, without its trailing slash: with root "/sandbox/",
    // "/sandbox/dev/ttyS1" is judged as "/dev/ttyS1". A path outside the root is judged as it
    // stands.
    std::string rest = path;
    const std::string root = Gateway::System::RootPath();
    if (root != "/" && !root.empty()) {
        const std::string prefix = root.back() == '/' ? root.substr(0, root.size() - 1) : root;
        if (rest.compare(0, prefix.size(), prefix) == 0)
            rest = rest.substr(prefix.size());
    }
    // At least one character must follow the eight of "/dev/tty", so "/dev/ttyS0" passes and
    // "/dev/tty" does not. Refusing ".." keeps a path from climbing out of /dev behind a valid
    // beginning.
    if (rest.size() <= 8 || rest.compare(0, 8, "/dev/tty") != 0 || rest.find("..") != std::string::npos)
        return false;
    // Spaces and control characters are refused. The cast matters where char is signed: a byte
    // such as 0xC3 would otherwise be negative and count as a control character.
    return std::none_of(rest.begin(), rest.end(),
                        [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7F; });
}

void GprsModem::Configure(const SetupNode& protocolNode)
{
    CProtocol::Configure(protocolNode);
    try {
        const SetupNode port = getChannel()->GetPort()->GetSetup();

        try {
            const uint32_t seconds = port.GetChild("ConnectionCheckPeriod").GetText<uint32_t>();
            LOG4CXX_INFO(getSetupLogger(), boost::format("%1%: %2%") % "Connection check period" % seconds);
            // Reached only if the text converts to a number; otherwise neither the timer nor the
            // stored period is changed here and initialization continues.
            m_checkTimer.Start(timeval{static_cast<time_t>(seconds), 0});
            m_checkPeriodSeconds = seconds;
        } catch (const EmptyNodeException& e) {
            // Left out: the default taken.
            LOG4CXX_DEBUG(getSetupLogger(), boost::format("%1%: %2% (default, %3%)") % "Connection check period"
                                                % "20 seconds" % e.what());
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(getSetupLogger(), boost::format("%1%: %2% (default, %3%)") % "Connection check period"
                                                % "20 seconds" % e.what());
        }

        try {
            InitializeGpio();
            LOG4CXX_INFO(getSetupLogger(), "Initialize GPIO - success");
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(getSetupLogger(), "Failed to initialize GPIO: " << e.what());
        }

        // Unlike the steps around it, which catch their own failures, this one leaves to the outer
        // handler: without the script the thread is not started and no check ever runs.
        if (!std::filesystem::exists(StartScriptPath()))
            throw std::runtime_error("StartPPP script does not exist");

        try {
            const XMLClearSection chat = port.GetChild("ChatFile").getClear(0);
            if (chat.value != nullptr) {
                LOG4CXX_WARN(GetLogger(), "Using chat from .bin");
                std::string text = chat.value;
                text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
                // Written beside the target and renamed into place, so the PPP
                // daemon never reads a half-written script.
                const std::string path = ChatFilePath();
                if (!Gateway::Core::ReplaceFile(path, text))
                    throw std::runtime_error("Failed to create chat file: " + path);
            }
        } catch (const std::exception& e) {
            LOG4CXX_INFO(GetLogger(), "Chat file is empty, using sim1_chat or sim2_chat - " << e.what());
        }

        LOG4CXX_INFO(GetLogger(), "Initialization OK");
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(getSetupLogger(), e.what() << ", GPRS initialization failed!");
        return;
    }
    // Comes last because the thread uses the check timer without a lock, so the timer must be set
    // up by now.
    Start();
}

CProtocol::ProcessReturnValue GprsModem::Process()
{
    std::lock_guard<std::mutex> hold(m_lock);
    return static_cast<ProcessReturnValue>(m_status);
}

std::chrono::milliseconds GprsModem::NextDeadline()
{
    // The thread keeps its own time, so the channel has no deadline to wake up for on the modem's
    // behalf.
    return StepSchedule::kNever;
}

void GprsModem::InitializeGpio() {}

void GprsModem::ModemPowerOn() {}

void GprsModem::ModemPowerOff() {}

void GprsModem::main()
{
    m_checkTimer.Stop();
    while (!IsStopRequested()) {
        if (m_checkTimer.IsExpired()) {
            // Restarted before the check, so the period runs from the start of one check to the
            // next, and a check that throws waits a full period instead of being repeated on the
            // next pass.
            m_checkTimer.Restart();
            try {
                CheckConnection();
            } catch (const std::exception& e) {
                LOG4CXX_ERROR(GetLogger(), e.what());
            }
        }
        // Up to 20 slices of 50 ms: a stop request waits for one slice at most, and an expired
        // timer is noticed about a second late at worst.
        for (uint32_t slept = 0; slept < PassMs && !IsStopRequested(); slept += SliceMs)
            libcpp::Thread::Sleep(SliceMs);
    }
}

void GprsModem::CheckConnection()
{
    // "ppp0" among the interfaces that are up.
    std::string interfaces;
    libcpp::RunProgram(Gateway::System::ProgramCall{{"ifconfig"}, false}, &interfaces);
    if (OutputHasLine(interfaces, "ppp0", nullptr)) {
        LOG4CXX_DEBUG(GetLogger(), "Interface ppp0 - OK");
        // The status input is written only when it differs, so repeated checks with the same
        // result store nothing.
        if (!getStatusDi())
            SetStatusDi(true);
        return;
    }
    LOG4CXX_WARN(GetLogger(), "Interface ppp0 - not found");
    if (getStatusDi())
        SetStatusDi(false);

    const std::string commandFile = CommandFilePath();
    if (std::filesystem::exists(commandFile)) {
        LOG4CXX_WARN(GetLogger(), "Command file, ppp-ip-down, found");
        // Removed before the clients are closed, so one file causes one round of closing; it goes
        // even when there is no gateway to ask. If removal throws, the rest of this check,
        // including the restart, is skipped.
        std::filesystem::remove(commandFile);
        if (IGatewayCore* core = getGateway())
            core->CloseAllSocketClients();
    }

    // The start script among the running processes.
    std::string processes;
    libcpp::RunProgram(Gateway::System::ProgramCall{{"ps", "aux"}, false}, &processes);
    // A script that is still running may yet bring the link up, so a second one is not started
    // beside it.
    if (!OutputHasLine(processes, "StartPPP", "grep"))
        RestartModem();
}

void GprsModem::RestartModem()
{
    ModemPowerOff();
    ModemPowerOn();
    StartPPP();
}

std::string GprsModem::GetModemAddress()
{
    // The cast gives null for a port of another kind, which then ends in the same PortError as a
    // serial port without a finder.
    auto* serial = dynamic_cast<libcpp::Communication::PosixSerialPort*>(getChannel()->GetPort());
    Gateway::Port::SerialPortFinder* finder = serial != nullptr ? serial->GetPortFinder() : nullptr;
    if (finder == nullptr)
        throw libcpp::Communication::PortError("get modem address", "unknown");
    // A scanning finder hands over the device it finds, not the directory
    // it scans: the script gets a device path either way.
    const std::string path = finder->Find();
    if (!IsTtyDevicePath(path))
        throw std::runtime_error("Modem device " + path + " is not a /dev/tty device");
    return path;
}

void GprsModem::StartPPP()
{
    // The PPP link brings up an interface and its routes.
    if (!Gateway::System::RequireGrant(Gateway::System::MachineAction::Network, "Starting the GPRS link (PPP)"))
        return;
    try {
        // The device is looked up while the call is being built, so a missing or unsuitable one
        // throws before anything is run, and the handler below logs it.
        Gateway::System::ProgramCall call{{StartScriptPath(), GetModemAddress()}, true};
        LOG4CXX_INFO(GetLogger(), "Start GPRS application with command line: " << Gateway::System::ProgramText(call));
        if (libcpp::RunProgram(call) != 0) {
            LOG4CXX_ERROR(GetLogger(), "GPRS application could not be started");
            return;
        }
        LOG4CXX_INFO(GetLogger(), "GPRS application started");
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(GetLogger(), e.what());
    }
}

} // namespace Gateway::Protocol
