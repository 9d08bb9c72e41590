#pragma once
// The built kavex-gw as a child process of a benchmark, on a demo tree in a
// temporary folder: the setup files copied from demo/ as scripts/demo lays
// them out (option file with path.root, the data directory and every other
// path inside the tree, machine.log-only, listeners on 127.0.0.1 only), so
// the gateway never acts on the machine. Needs KAVEX_SOURCE_DIR and
// KAVEX_GW_BINARY; the environment's KAVEX_BENCH_GATEWAY names another
// kavex-gw program to run instead (an earlier build, for a before and after
// on the same benchmark).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bench {

inline void CopyFile(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    if (!in || !out)
        throw std::runtime_error("cannot copy " + from);
}

inline void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The demo tree of scripts/demo below dir: the setup files fresh from demo/,
// the data directories, start counters at 0 and a plain file as watchdog.
inline void MakeDemoTree(const std::string& dir)
{
    const std::string run = dir + "/demo/run";
    for (const char* sub : {"root/etc", "root/usr/local/etc/kavex", "root/sys/bus/w1/devices", "var/errors",
                            "var/stats", "var/log", "var/sms", "log", "tmp", "www/svg/screens", "ssl/private",
                            "ssl/certs", "pinger"})
        std::filesystem::create_directories(run + "/" + sub);
    for (const char* file :
         {"kavex-gw.conf", "kavex-gw.user.conf", "hardware.xml", "config.xml", "log-conf.xml", "gwSetup.bin"})
        CopyFile(std::string(KAVEX_SOURCE_DIR) + "/demo/" + file, run + "/" + file);
    for (const auto& page : std::filesystem::directory_iterator(std::string(KAVEX_SOURCE_DIR) + "/demo/www"))
        if (page.is_regular_file())
            CopyFile(page.path().string(), run + "/www/" + page.path().filename().string());
    WriteText(run + "/watchdog", "");
    for (const char* counter : {"app_start_count", "app_start_count_total", "boot_count"})
        WriteText(run + "/var/stats/" + counter, "0\n");
}

// kavex-gw started in dir with the arguments after the program's name, its
// console output to /dev/null.
inline pid_t StartGatewayWith(const std::string& dir, const std::vector<std::string>& arguments)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr) ||
            !std::freopen("/dev/null", "r", stdin))
            _exit(127);
        // log4cxx 1.0 deletes the rolling policy of its rolling file
        // appenders (the demo's log files) through a base class of another
        // size when it replaces them: harmless, but AddressSanitizer (the
        // smoke run's build) would stop the gateway on it. Only that check
        // is turned off, and only in the gateway.
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        const std::string options = std::string(sanitizer != nullptr && *sanitizer != '\0' ? sanitizer : "") +
                                    (sanitizer != nullptr && *sanitizer != '\0' ? ":" : "") +
                                    "new_delete_type_mismatch=0";
        setenv("ASAN_OPTIONS", options.c_str(), 1);
        const char* other = std::getenv("KAVEX_BENCH_GATEWAY");
        const char* program = other != nullptr && *other != '\0' ? other : KAVEX_GW_BINARY;
        std::vector<char*> argv{const_cast<char*>(program)};
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(program, argv.data());
        _exit(127);
    }
    return pid;
}

// kavex-gw started in dir on the tree MakeDemoTree made there, its console
// output to /dev/null.
inline pid_t StartGateway(const std::string& dir)
{
    // As scripts/demo starts it: the web server's content directory by its
    // absolute name.
    return StartGatewayWith(dir, {"--conf-path", "demo/run/kavex-gw.conf", "--conf.user.path",
                                  "demo/run/kavex-gw.user.conf", "--www.path", dir + "/demo/run/www"});
}

// SIGTERM, then SIGKILL after 5 s.
inline void StopProcess(pid_t pid)
{
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// The processor time all threads of a process have taken so far, in
// seconds (0 once it is gone).
inline double ProcessorSecondsOf(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    double seconds = 0;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        unsigned long long ns = 0;
        if (schedstat >> ns)
            seconds += static_cast<double>(ns) / 1e9;
    }
    return seconds;
}

// Waits (at most 5 s) until the process has finished the work a round left
// behind (its log writer, say): until it takes less than a twentieth of a
// processor over 20 ms, as an idle gateway does. A peer measured next is not
// slowed by it.
inline void WaitUntilQuiet(pid_t pid)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    double before = ProcessorSecondsOf(pid);
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const double now = ProcessorSecondsOf(pid);
        if (now - before < 0.001)
            return;
        before = now;
    }
}

// Runs a program (the setup tool) to its end with its standard output
// discarded; its exit status, or -1 when it did not exit.
inline int RunProgram(const std::vector<std::string>& args)
{
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (!std::freopen("/dev/null", "w", stdout))
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace bench
