#include "system/grants/MachinePower.h"

#include <mutex>

#include <sys/reboot.h>
#include <unistd.h>

#include "system/time/Clock.h"

namespace Gateway::System {
namespace {

int RealPowerAction(PowerAction action)
{
    return ::reboot(action == PowerAction::Reboot ? RB_AUTOBOOT : RB_POWER_OFF);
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
