#include "system/SysCall.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <log4cxx/logger.h>

namespace Gateway::System {
namespace {

std::mutex g_runnerMutex;

// The environment a child gets: the gateway's own, less what the service
// manager meant for the main process alone (its notification socket and
// watchdog). A child that inherited the socket could speak for the service
// (systemd logs each such message as refused, "reception only permitted
// for main PID"). Built before a fork: the child may only exec.
class ChildEnvironment {
public:
    ChildEnvironment()
    {
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
            if (!ManagersOwn(*entry))
                m_entries.push_back(*entry);
        m_entries.push_back(nullptr);
    }
    char* const* Get() const { return m_entries.data(); }

private:
    static bool ManagersOwn(const char* entry)
    {
        for (const char* name : {"NOTIFY_SOCKET=", "WATCHDOG_PID=", "WATCHDOG_USEC="})
            if (std::strncmp(entry, name, std::strlen(name)) == 0)
                return true;
        return false;
    }
    std::vector<char*> m_entries;
};

// Runs the command with the system shell and answers its wait status, as
// system() does (-1 when no shell could be started). Unlike system(), the
// calling process keeps its signal dispositions while the command runs: a
// Ctrl-C or SIGTERM that arrives meanwhile still reaches the gateway. The
// shell starts with the default dispositions and an empty signal mask.
int RunWithShell(const std::string& command)
{
    posix_spawnattr_t attributes;
    if (::posix_spawnattr_init(&attributes) != 0)
        return -1;
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGCHLD})
        sigaddset(&defaults, signal);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::string text = command;
    char shell[] = "sh";
    char dashC[] = "-c";
    char endOfOptions[] = "--";
    char* argv[] = {shell, dashC, endOfOptions, &text[0], nullptr};
    pid_t child = -1;
    const ChildEnvironment environment;
    const int error =
        ::posix_spawn(&child, "/bin/sh", nullptr, &attributes, argv, const_cast<char* const*>(environment.Get()));
    ::posix_spawnattr_destroy(&attributes);
    if (error != 0)
        return -1;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

CommandRunner& Runner()
{
    static CommandRunner runner = RunWithShell;
    return runner;
}

constexpr std::size_t MaxProgramOutput = 64 * 1024;

// In a forked child only async-signal-safe calls may follow the fork: the
// argument vector and the descriptor limit are prepared before it.
[[noreturn]] void ExecChild(char* const* argv, char* const* envp, int stdoutFd, long maxFd)
{
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(stdoutFd >= 0 ? stdoutFd : null, 1);
        ::dup2(null, 2);
    }
    for (long fd = 3; fd < maxFd; ++fd)
        ::close(static_cast<int>(fd));
    ::execvpe(argv[0], argv, envp);
    ::_exit(127);
}

int RunProgramForReal(const ProgramCall& call, std::string* output)
{
    if (call.argv.empty() || call.argv[0].empty())
        return -1;
    std::vector<std::string> args = call.argv;
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    const ChildEnvironment environment;
    long maxFd = ::sysconf(_SC_OPEN_MAX);
    if (maxFd < 0 || maxFd > 65536)
        maxFd = 65536;

    if (call.background) {
        // Fork twice so the program belongs to init and leaves no zombie.
        const pid_t child = ::fork();
        if (child < 0)
            return -1;
        if (child == 0) {
            ::setsid();
            const pid_t grandchild = ::fork();
            if (grandchild == 0)
                ExecChild(argv.data(), environment.Get(), -1, maxFd);
            ::_exit(grandchild < 0 ? 1 : 0);
        }
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
    }

    int pipeFds[2] = {-1, -1};
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return -1;
    }
    if (child == 0)
        ExecChild(argv.data(), environment.Get(), pipeFds[1], maxFd);
    ::close(pipeFds[1]);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Read to the end so the program never blocks on a full pipe; keep
        // only the first part.
        if (output != nullptr && output->size() < MaxProgramOutput)
            output->append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), MaxProgramOutput - output->size()));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::mutex g_programMutex;

ProgramRunner& ProgramRunnerSlot()
{
    static ProgramRunner runner = RunProgramForReal;
    return runner;
}

bool IsPlain(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
           || std::string("/._-+=:,@%").find(c) != std::string::npos;
}

} // namespace

ProgramRunner SetProgramRunner(ProgramRunner runner)
{
    std::lock_guard<std::mutex> g(g_programMutex);
    ProgramRunner old = ProgramRunnerSlot();
    ProgramRunnerSlot() = runner ? std::move(runner) : ProgramRunner(RunProgramForReal);
    return old;
}

std::string ProgramText(const ProgramCall& call)
{
    std::string text;
    for (const std::string& arg : call.argv) {
        if (!text.empty())
            text += ' ';
        bool plain = !arg.empty();
        for (char c : arg)
            plain = plain && IsPlain(c);
        text += plain ? arg : ShellQuote(arg);
    }
    return text;
}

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

int RunProgram(const Gateway::System::ProgramCall& call, std::string* output)
{
    static log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Gateway.SysCall");
    LOG4CXX_DEBUG(logger, Gateway::System::ProgramText(call) << (call.background ? " (background)" : ""));
    Gateway::System::ProgramRunner runner;
    {
        std::lock_guard<std::mutex> g(Gateway::System::g_programMutex);
        runner = Gateway::System::ProgramRunnerSlot();
    }
    return runner(call, output);
}

} // namespace libcpp
