#pragma once
// The only way the program runs a shell command, or a program without a
// shell (an argument vector, for arguments that come from the setup).
// Production hands the command to the system shell and the program to fork
// and exec; tests install runners that record and execute nothing. What
// production starts gets the gateway's environment less the service
// manager's words for the main process alone (NOTIFY_SOCKET, WATCHDOG_PID,
// WATCHDOG_USEC).
#include <functional>
#include <string>
#include <vector>

namespace libcpp {

// Logs the command at debug level on "Gateway.SysCall", runs it through the
// current command runner and answers the runner's result unchanged.
int SysCall(const std::string& command);

} // namespace libcpp

namespace Gateway::System {

// One program run without a shell: argv[0] is the program (an absolute path,
// or a name looked up in PATH), every further element one argument handed
// over unchanged, whatever characters it holds.
struct ProgramCall {
    std::vector<std::string> argv;
    // Started detached in the background with its output discarded; the
    // call does not wait for it.
    bool background = false;
};

// Runs a program call. Waited for: its exit status (0-255), or -1 when it
// could not be started or was ended by a signal; output (may be null)
// receives at most 64 KiB of its standard output. In the background: 0
// once started, -1 when it could not be.
using ProgramRunner = std::function<int(const ProgramCall&, std::string* output)>;

// Replaces the process-wide program runner; an empty runner restores the
// real one (fork and exec). Answers the runner installed before.
ProgramRunner SetProgramRunner(ProgramRunner runner);

// The call as one line for the log: the arguments joined by blanks, each
// quoted when it holds anything but letters, digits and "/._-+=:,@%".
std::string ProgramText(const ProgramCall& call);

using CommandRunner = std::function<int(const std::string&)>;

// Replaces the process-wide command runner; an empty runner restores the
// system shell. Answers the runner that was installed before.
CommandRunner SetCommandRunner(CommandRunner runner);

// Quotes one argument for the POSIX shell (single quotes, embedded quotes
// escaped), for commands built from setup or peer text.
std::string ShellQuote(const std::string& argument);

} // namespace Gateway::System

namespace libcpp {

// Logs the program call at debug level on "Gateway.SysCall" and runs it
// through the current program runner, without a shell.
int RunProgram(const Gateway::System::ProgramCall& call, std::string* output = nullptr);

} // namespace libcpp
