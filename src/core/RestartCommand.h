#pragma once
// The codes that CGateway::ScheduleRestart carries out after a short delay.
#include <cstdint>

namespace RestartCommand {

enum Code : uint32_t {
    Restart = 1,                // restart; a setup received remotely is stored first as "<setup>.new"
    RestartClearBuffers = 2,    // restart; a received setup is not stored
    ClearSetupAndRestart = 3,   // default setup, then restart
    Reboot = 100,               // "reboot", then stop
    PowerOff = 101,             // "poweroff", then stop
    ServiceAddress = 102,       // the service address on eth0:2; the program goes on
    DelayedRestart = 200,       // accepted, does nothing
    DelayedClearSetup = 201,    // accepted, does nothing
    IoBoardPowerOff = 202,      // announce the I/O board's next wake-up; the program goes on
};

// Milliseconds between the request and its execution.
inline uint32_t DelayMs(uint32_t code)
{
    if (code == PowerOff)
        return 1000;
    if (code == IoBoardPowerOff)
        return 10000;
    return 1500;
}

// The codes after which the I/O service is stopped and the program ends.
inline bool StopsProgram(uint32_t code)
{
    return code == Restart || code == RestartClearBuffers || code == ClearSetupAndRestart || code == Reboot ||
           code == PowerOff;
}

} // namespace RestartCommand
