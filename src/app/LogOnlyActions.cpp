#include "app/LogOnlyActions.h"

#include <cstdio>
#include <string>

#include <sys/timex.h>
#include <unistd.h>

#include <log4cxx/logger.h>

#include "system/SysCall.h"

namespace Gateway::App {

namespace {

log4cxx::LoggerPtr CommandLogger()
{
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Gateway.SysCall");
    return logger;
}

log4cxx::LoggerPtr ClockLogger()
{
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Gateway.Clock");
    return logger;
}

std::string Text(const timeval& tv)
{
    char micro[8];
    std::snprintf(micro, sizeof micro, "%06ld", static_cast<long>(tv.tv_usec));
    return std::to_string(tv.tv_sec) + "." + micro + " s";
}

} // namespace

int LogOnlyCommand(const std::string& command)
{
    LOG4CXX_INFO(CommandLogger(), "Not run (log only): " << command);
    return 0;
}

int LogOnlyProgram(const Gateway::System::ProgramCall& call, std::string* /*output*/)
{
    LOG4CXX_INFO(CommandLogger(), "Not run (log only): " << Gateway::System::ProgramText(call));
    return 0;
}

timeval LogOnlyClock::Now() const
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return tv;
}

int LogOnlyClock::SetTime(const timeval& tv)
{
    LOG4CXX_INFO(ClockLogger(), "Clock not set (log only): " << Text(tv) << " since the epoch");
    return 0;
}

int LogOnlyClock::AdjTime(const timeval* delta, timeval* oldDelta)
{
    if (delta != nullptr)
        LOG4CXX_INFO(ClockLogger(), "Clock not adjusted (log only): " << Text(*delta));
    if (oldDelta != nullptr)
        *oldDelta = timeval{0, 0};
    return 0;
}

int LogOnlyClock::AdjTimex(struct timex* tx)
{
    if (tx->modes != 0) {
        LOG4CXX_INFO(ClockLogger(), "Clock discipline not changed (log only), modes " << tx->modes);
        tx->modes = 0;
    }
    // With no mode bits the call only reads the kernel's clock state.
    return adjtimex(tx);
}

void LogOnlyClock::Sync()
{
    sync();
}

void InstallLogOnlyActions()
{
    static LogOnlyClock clock;
    Gateway::System::SetCommandRunner(LogOnlyCommand);
    Gateway::System::SetProgramRunner(LogOnlyProgram);
    Gateway::System::SetClock(&clock);
}

} // namespace Gateway::App
