#include "system/SysCall.h"

#include <cstdlib>
#include <mutex>

#include <log4cxx/logger.h>

namespace Gateway::System {
namespace {

std::mutex g_runnerMutex;

int RunWithShell(const std::string& command)
{
    return std::system(command.c_str());
}

CommandRunner& Runner()
{
    static CommandRunner runner = RunWithShell;
    return runner;
}

} // namespace

CommandRunner SetCommandRunner(CommandRunner runner)
{
    std::lock_guard<std::mutex> g(g_runnerMutex);
    CommandRunner old = Runner();
    Runner() = runner ? std::move(runner) : CommandRunner(RunWithShell);
    return old;
}

std::string ShellQuote(const std::string& argument)
{
    std::string out = "'";
    for (char c : argument) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

} // namespace Gateway::System

namespace libcpp {

int SysCall(const std::string& command)
{
    static log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Gateway.SysCall");
    LOG4CXX_DEBUG(logger, command);
    Gateway::System::CommandRunner runner;
    {
        std::lock_guard<std::mutex> g(Gateway::System::g_runnerMutex);
        runner = Gateway::System::Runner();
    }
    return runner(command);
}

} // namespace libcpp
