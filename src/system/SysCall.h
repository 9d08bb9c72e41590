#pragma once
// The only way the program runs a shell command. Production hands the command
// to the system shell; tests install a runner that records and executes nothing.
#include <functional>
#include <string>

namespace libcpp {

// Logs the command at debug level on "Gateway.SysCall", runs it through the
// current command runner and answers the runner's result unchanged.
int SysCall(const std::string& command);

} // namespace libcpp

namespace Gateway::System {

using CommandRunner = std::function<int(const std::string&)>;

// Replaces the process-wide command runner; an empty runner restores the
// system shell. Answers the runner that was installed before.
CommandRunner SetCommandRunner(CommandRunner runner);

// Quotes one argument for the POSIX shell (single quotes, embedded quotes
// escaped), for commands built from setup or peer text.
std::string ShellQuote(const std::string& argument);

} // namespace Gateway::System
