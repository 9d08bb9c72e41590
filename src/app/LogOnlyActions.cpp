/*
 * Replaces the process-wide hooks for commands, programs, power, clock and neighbour entries with
 * versions that log a change instead of making it. InstallLogOnlyActions puts them in place, and
 * from then on callers reach them through the usual system functions and see success. Programs
 * take one extra step: LogOnlyPrograms asks RunsInLogOnlyMode about each call and hands the
 * accepted ones to the runner that was installed before.
 */
#include "app/LogOnlyActions.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <sys/timex.h>
#include <unistd.h>

#include <log4cxx/logger.h>

#include "core/CoreSupport.h"
#include "system/SysCall.h"
#include "system/SystemPaths.h"
#include "system/grants/MachinePower.h"
#include "system/grants/NeighbourQueue.h"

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
    // The micro part is padded to six digits: 5 s and 42 us read "5.000042 s", where plain digits
    // would read as 5.42.
    std::snprintf(micro, sizeof micro, "%06ld", static_cast<long>(tv.tv_usec));
    return std::to_string(tv.tv_sec) + "." + micro + " s";
}

// The option's text; the fallback when the option is not set.
std::string OptionOrDefault(const char* key, const std::string& fallback)
{
    try {
        return Gateway::Core::OptionText(key);
    } catch (const std::runtime_error&) {
        return fallback;
    }
}

std::filesystem::path Folder(const std::string& text)
{
    // DirectlyIn compares paths element by element, so both sides must be brought to the same
    // normal form. This works on the text alone and the folder need not exist.
    std::filesystem::path folder = std::filesystem::path(text).lexically_normal();
    if (!folder.has_filename())
        folder = folder.parent_path();  // "dir/" names the same folder as "dir"
    return folder;
}

// A file lies directly in the folder, by name: "..", "." and an empty name
// do not count.
bool DirectlyIn(const std::string& file, const std::filesystem::path& folder)
{
    // Normalising comes first so that ".." is resolved before the folders are compared:
    // "/etc/ssl/private/../certs/a.pem" counts as lying in /etc/ssl/certs, and a file in a
    // subfolder does not count.
    const std::filesystem::path path = std::filesystem::path(file).lexically_normal();
    const std::string name = path.filename().string();
    return !name.empty() && name != "." && name != ".." && path.parent_path() == folder;
}

} // namespace

bool RunsInLogOnlyMode(const Gateway::System::ProgramCall& call)
{
    const std::vector<std::string>& argv = call.argv;
    // The size test has to come before argv[0] and argv[1] are read. The program must equal the
    // option's text exactly; another path to the same binary is only logged.
    if (call.background || argv.size() < 2 || argv[0] != OptionOrDefault("ssl.bin", "/usr/bin/openssl")
        || (argv[1] != "genpkey" && argv[1] != "req"))
        return false;
    const std::filesystem::path keys =
        Folder(OptionOrDefault("ssl.server.keys.path", Gateway::System::ResolveRootPath("/etc/ssl/private")));
    const std::filesystem::path certs =
        Folder(OptionOrDefault("ssl.server.cert.path", Gateway::System::ResolveRootPath("/etc/ssl/certs")));
    for (std::size_t i = 2; i < argv.size(); ++i) {
        // openssl takes "-name", "--name" and "-name=value" alike.
        std::string name = argv[i];
        // The two-dash case is tested first, since "--out" also starts with one dash and would
        // otherwise be left as "-out".
        if (name.rfind("--", 0) == 0)
            name.erase(0, 2);
        else if (name.rfind("-", 0) == 0)
            name.erase(0, 1);
        else
            continue;
        const std::size_t equals = name.find('=');
        const bool inlineValue = equals != std::string::npos;
        if (inlineValue)
            name.erase(equals);
        // Other options are passed over without their value, which the next turn sees as an
        // argument of its own and skips if it has no dash.
        if (name != "out" && name != "keyout" && name != "writerand")
            continue;
        // An output option at the very end has no file to check, so the call is refused.
        if (!inlineValue && i + 1 >= argv.size())
            return false;
        // Only the first "=" separates name and value, so a file name may contain more of them. In
        // the two-argument form ++i consumes the file name, so it is not taken for an option.
        const std::string file = inlineValue ? argv[i].substr(argv[i].find('=') + 1) : argv[++i];
        if (!DirectlyIn(file, keys) && !DirectlyIn(file, certs))
            return false;
    }
    return true;
}

Gateway::System::ProgramRunner LogOnlyPrograms(Gateway::System::ProgramRunner run)
{
    // The runner is moved into the closure and lives as long as it does; it must hold a callable,
    // as the first accepted call invokes it.
    return [run = std::move(run)](const Gateway::System::ProgramCall& call, std::string* output) {
        return RunsInLogOnlyMode(call) ? run(call, output) : LogOnlyProgram(call, output);
    };
}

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

timespec LogOnlyClock::Monotonic() const
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

int LogOnlyClock::SetTime(const timeval& tv)
{
    LOG4CXX_INFO(ClockLogger(), "Clock not set (log only): " << Text(tv) << " since the epoch");
    return 0;
}

int LogOnlyClock::AdjTime(const timeval* delta, timeval* oldDelta)
{
    // A null delta is a pure query and logs nothing. The kernel is not asked in either case: the
    // old adjustment is answered as zero.
    if (delta != nullptr)
        LOG4CXX_INFO(ClockLogger(), "Clock not adjusted (log only): " << Text(*delta));
    if (oldDelta != nullptr)
        *oldDelta = timeval{0, 0};
    return 0;
}

int LogOnlyClock::AdjTimex(struct timex* tx)
{
    // The bits are cleared in the caller's own structure, which adjtimex then fills with the
    // kernel's current state. The caller therefore gets real values back, not the ones it tried to
    // set, and tx must not be null.
    if (tx->modes != 0) {
        LOG4CXX_INFO(ClockLogger(), "Clock discipline not changed (log only), modes " << tx->modes);
        tx->modes = 0;
    }
    // With no mode bits the call only reads the kernel's clock state.
    return adjtimex(tx);
}

void LogOnlyClock::Sync()
{
    // Carried out for real: it flushes file data to disk and changes no machine setting.
    sync();
}

int LogOnlyPower(Gateway::System::PowerAction action)
{
    // The call returns and the process goes on, so a caller must not count on the machine going
    // down.
    LOG4CXX_INFO(CommandLogger(), "Not run (log only): " << Gateway::System::PowerActionName(action));
    return 0;
}

Gateway::System::NeighbourQueue LogOnlyNeighbourQueue(const std::string& peer, bool drop)
{
    // The kernel is asked, never changed.
    Gateway::System::NeighbourQueue queue = Gateway::System::KernelNeighbourQueue(peer, false);
    if (drop && queue.unresolved)
        LOG4CXX_INFO(CommandLogger(), "Not done (log only): drop the unresolved neighbour entry "
                                          << queue.nextHop << " on " << queue.device << " toward " << peer);
    return queue;
}

void InstallLogOnlyActions()
{
    // Static because SetClock is given a pointer, so the clock has to outlive this function.
    static LogOnlyClock clock;
    Gateway::System::SetCommandRunner(LogOnlyCommand);
    Gateway::System::SetPowerRunner(LogOnlyPower);
    // Key and certificate generation goes on to the runner installed before:
    // at start-up the real one (fork and exec).
    Gateway::System::ProgramRunner before = Gateway::System::SetProgramRunner(LogOnlyProgram);
    Gateway::System::SetProgramRunner(LogOnlyPrograms(std::move(before)));
    Gateway::System::SetClock(&clock);
    Gateway::System::SetNeighbourQueueHandler(LogOnlyNeighbourQueue);
}

} // namespace Gateway::App
