#pragma once
// Reboot and power-off of the machine. The gateway asks for one while it
// runs (RequestPowerAction) and carries it out once it has stopped in order
// (main, after every channel and socket is closed): the file systems are
// flushed, then the machine's service manager is asked where one runs the
// gateway (as "systemctl reboot" does, so every other unit stops in order and
// the file systems are unmounted), else the kernel directly (reboot(2), which
// needs CAP_SYS_BOOT). In a container the kernel's call ends the container's
// processes and the container manager sees a reboot or power-off.
//
// A process-wide runner does it: production calls the kernel; tests install
// one that records, and log-only mode one that logs.
#include <functional>
#include <optional>

namespace Gateway::System {

enum class PowerAction { Reboot, PowerOff };

// "reboot" or "power-off".
const char* PowerActionName(PowerAction action);

// Answers 0 when done (the real one does not return then), -1 with errno
// set when the machine refused.
using PowerRunner = std::function<int(PowerAction)>;

// Replaces the runner; an empty one restores the real one. Answers the
// runner installed before.
PowerRunner SetPowerRunner(PowerRunner runner);

// True when a service manager runs the process: NOTIFY_SOCKET or
// INVOCATION_ID is set (and not empty) in its environment.
bool UnderServiceManager();

// The machine's runner over a kernel call: under a service manager it runs
// "systemctl reboot" or "systemctl poweroff" through the program runner
// (answers 0 when systemctl took the job, which the manager then carries out
// after stopping this process in order); where none runs, or where systemctl
// fails, it calls kernel. Says which on "Gateway.MachineActions" (INFO; a
// failed systemctl WARN). The real runner is this over reboot(2).
PowerRunner MachinePowerRunner(PowerRunner kernel);

// Flushes the file systems through the clock seam and runs the action
// through the current runner.
int RunPowerAction(PowerAction action);

// The action asked for while the gateway runs, to be carried out after its
// orderly stop; a later request replaces an earlier one.
void RequestPowerAction(PowerAction action);
// Takes the request (none after it).
std::optional<PowerAction> TakeRequestedPowerAction();

} // namespace Gateway::System
