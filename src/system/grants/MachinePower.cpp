#include "system/grants/MachinePower.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include <sys/reboot.h>
#include <unistd.h>

#include <log4cxx/logger.h>

#include "system/SysCall.h"
#include "system/time/Clock.h"

namespace Gateway::System {
namespace {

int KernelPowerAction(PowerAction action)
{
    return ::reboot(action == PowerAction::Reboot ? RB_AUTOBOOT : RB_POWER_OFF);
}

int RealPowerAction(PowerAction action)
{
    static const PowerRunner runner = MachinePowerRunner(KernelPowerAction);
    return runner(action);
}

bool IsSet(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

std::mutex g_mutex;
std::optional<PowerAction> g_requested;

PowerRunner& PowerRunnerSlot()
{
    static PowerRunner runner = RealPowerAction;
    return runner;
}

} // namespace

const char* PowerActionName(PowerAction action)
{
    return action == PowerAction::Reboot ? "reboot" : "power-off";
}

bool UnderServiceManager()
{
    return IsSet("NOTIFY_SOCKET") || IsSet("INVOCATION_ID");
}

PowerRunner MachinePowerRunner(PowerRunner kernel)
{
    return [kernel = std::move(kernel)](PowerAction action) {
        static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Gateway.MachineActions");
        const char* name = PowerActionName(action);
        if (UnderServiceManager()) {
            const Gateway::System::ProgramCall call{{"systemctl", action == PowerAction::Reboot ? "reboot" : "poweroff"}};
            LOG4CXX_INFO(logger, "Machine " << name << " through the service manager: " << ProgramText(call));
            const int status = libcpp::RunProgram(call);
            if (status == 0)
                return 0;
            LOG4CXX_WARN(logger, ProgramText(call) << " failed (status " << status << "); the kernel is asked directly");
        } else {
            LOG4CXX_INFO(logger, "Machine " << name << " by the kernel: no service manager runs the gateway");
        }
        return kernel(action);
    };
}

PowerRunner SetPowerRunner(PowerRunner runner)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    PowerRunner before = PowerRunnerSlot();
    PowerRunnerSlot() = runner ? std::move(runner) : PowerRunner(RealPowerAction);
    return before;
}

int RunPowerAction(PowerAction action)
{
    PowerRunner runner;
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        runner = PowerRunnerSlot();
    }
    GetClock().Sync();
    return runner(action);
}

void RequestPowerAction(PowerAction action)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    g_requested = action;
}

std::optional<PowerAction> TakeRequestedPowerAction()
{
    std::lock_guard<std::mutex> hold(g_mutex);
    std::optional<PowerAction> requested = g_requested;
    g_requested.reset();
    return requested;
}

} // namespace Gateway::System
