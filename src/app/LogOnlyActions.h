#pragma once
// Log-only machine actions: a command runner that logs each shell command
// (reboot, power-off, interface and route changes, ...) and runs none, a
// program runner that does the same for every program but the web server's
// key and certificate generation, a clock that reads the real time but logs
// every change of it instead of making it, and a neighbour handler that reads
// the kernel's tables but changes none. Installed by main when the option
// machine.log-only is set, so a gateway on an ordinary PC never acts on the
// machine.
#include <string>

#include "system/SysCall.h"
#include "system/grants/MachinePower.h"
#include "system/grants/NeighbourQueue.h"
#include "system/time/Clock.h"

namespace Gateway::App {

// Logs the command at info level on "Gateway.SysCall" as "Not run (log
// only): <command>" and answers 0, as a command that succeeded.
int LogOnlyCommand(const std::string& command);
// The same for a program run without a shell; its output stays empty.
int LogOnlyProgram(const Gateway::System::ProgramCall& call, std::string* output);

// Whether log-only mode still runs the call: openssl (the program option
// ssl.bin names) making a key ("genpkey") or a certificate ("req"), waited
// for, with every file it writes ("-out", "-keyout", "-writerand") directly
// in the key or certificate folder the options ssl.server.keys.path and
// ssl.server.cert.path name. Such a call writes only those files and changes
// nothing else on the machine, and HTTPS cannot start without them.
bool RunsInLogOnlyMode(const Gateway::System::ProgramCall& call);

// A program runner that hands the calls RunsInLogOnlyMode allows to run and
// logs every other one as LogOnlyProgram does.
Gateway::System::ProgramRunner LogOnlyPrograms(Gateway::System::ProgramRunner run);

// Logs "Not run (log only): reboot" (or "power-off") and answers 0.
int LogOnlyPower(Gateway::System::PowerAction action);

// Reads the next hop toward peer as the kernel's handler does, but deletes
// nothing: an unresolved entry it was asked to drop is logged as "Not done
// (log only): drop the unresolved neighbour entry <hop> on <device> toward
// <peer>".
Gateway::System::NeighbourQueue LogOnlyNeighbourQueue(const std::string& peer, bool drop);

class LogOnlyClock : public Gateway::System::Clock {
public:
    timeval Now() const override;
    timespec Monotonic() const override;
    // Logs "Clock not set (log only): <time>" and answers 0.
    int SetTime(const timeval& tv) override;
    // A read of the outstanding adjustment passes; an adjustment is logged and
    // answered as done with nothing outstanding.
    int AdjTime(const timeval* delta, timeval* oldDelta) override;
    // A read passes; any change is logged and left out.
    int AdjTimex(struct timex* tx) override;
    void Sync() override;
};

// Installs the command runner, the program runner (over the one installed
// before), the reboot and power-off runner and the clock for the rest of the
// process.
void InstallLogOnlyActions();

} // namespace Gateway::App
