#pragma once
// The built kavex-gw as a child process on a copy of the demo tree in a
// temporary directory.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <chrono>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Listening.h"
#include "TempDir.h"
#include "port/network/LoopbackPeer.h"
#include "setuptool/PlantDescription.h"
#include "Wait.h"

namespace kavex::test {

namespace fs = std::filesystem;

// A program run as a child process (the built kavex-gw unless another is
// named). It writes standard output and error into a file of its directory;
// the test reads it while the program runs.
class ChildProcess {
public:
    // program: the built kavex-gw unless another program is named (its
    // output then goes to outName in the directory). inChild, when given,
    // runs in the child in the directory right before the program starts
    // (it ends the child with _exit to refuse the start). added: entries
    // ("NAME=value") put in the program's environment.
    ChildProcess(const std::string& dir, const std::vector<std::string>& args,
                 const std::string& program = KAVEX_GW_BINARY, const std::string& outName = "out.txt",
                 const std::function<void()>& inChild = {}, const std::vector<std::string>& added = {})
        : m_outPath(dir + "/" + outName),
          m_logPath(program == KAVEX_GW_BINARY ? dir + "/demo/run/var/log/kavex-gw.log" : std::string())
    {
        std::vector<std::string> all = {program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // The environment, built before the fork: the gateway's own takes
        // one more sanitizer option. log4cxx 1.0 deletes the rolling policy
        // of its rolling file appenders (the demo's rotating log files)
        // through a base class of another size whenever it replaces or ends
        // them: harmless, but AddressSanitizer would stop the gateway on it.
        // Only that check is turned off, and only in the gateway.
        std::vector<std::string> environment;
        std::string sanitizer;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text(*entry);
            if (text.rfind("ASAN_OPTIONS=", 0) == 0)
                sanitizer = text.substr(13);
            else
                environment.push_back(text);
        }
        if (!m_logPath.empty())
            sanitizer += (sanitizer.empty() ? "" : ":") + std::string("new_delete_type_mismatch=0");
        for (const std::string& entry : added) {
            environment.push_back(entry);
            // A preloaded library comes ahead of the sanitizers' runtime.
            if (entry.rfind("LD_PRELOAD=", 0) == 0)
                sanitizer += (sanitizer.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
        }
        if (!sanitizer.empty())
            environment.push_back("ASAN_OPTIONS=" + sanitizer);
        std::vector<char*> envp;
        for (auto& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            const int out = ::open(m_outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = ::open("/dev/null", O_RDONLY);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            dup2(in, STDIN_FILENO);
            if (chdir(dir.c_str()) == 0) {
                if (inChild)
                    inChild();
                execve(argv[0], argv.data(), envp.data());
            }
            _exit(127);
        }
    }
    ~ChildProcess()
    {
        if (m_pid > 0 && m_exitCode == kRunning) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }

    // What the program printed; for the gateway followed by its log file:
    // the demo's console shows only warnings and errors, its log file
    // everything from INFO up. The log file rolls over at 2 MB (two older
    // files kept): a busy gateway's early lines are in the older files,
    // read first.
    std::string Out() const
    {
        std::string out = Console();
        if (!m_logPath.empty())
            for (const char* suffix : {".2", ".1", ""})
                out += TempDir::Read(m_logPath + suffix);
        return out;
    }
    // What the program printed on standard output and error.
    std::string Console() const { return TempDir::Read(m_outPath); }
    bool Prints(const std::string& text, int timeoutMs = 20000) const
    {
        return WaitUntil([&] { return Out().find(text) != std::string::npos || Exited(); }, timeoutMs) &&
               Out().find(text) != std::string::npos;
    }
    void Signal(int number) const { kill(m_pid, number); }
    pid_t Pid() const { return m_pid; }
    // For a failure's message: the process's state as the kernel has it
    // ("R", "S", "T" for stopped ...), or its exit code (128 + the signal
    // that ended it).
    std::string State() const
    {
        if (Exited())
            return "process " + std::to_string(m_pid) + " ended: " + std::to_string(m_exitCode);
        const std::string stat = TempDir::Read("/proc/" + std::to_string(m_pid) + "/stat");
        const std::size_t close = stat.rfind(')');
        return "process " + std::to_string(m_pid) + " state " +
               (close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?");
    }
    // The exit code; kKilled when the process is still running after the
    // time allowed (it is then killed). An orderly stop of the gateway takes
    // some 1.5 s of its own (the stop's delay) and, in the sanitizer build,
    // the leak check at its exit, which scans the whole heap: 2.7 s on a
    // quiet machine, and more than 20 s was seen with six sanitizer suites
    // on two busy cores. The bound is only reached by a stop that hangs.
    int Wait(int timeoutMs = 90000)
    {
        WaitUntil([&] { return Exited(); }, timeoutMs);
        if (m_exitCode == kRunning) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_exitCode = kKilled;
        }
        return m_exitCode;
    }

    static constexpr int kRunning = -1;
    static constexpr int kKilled = -2;

private:
    bool Exited() const
    {
        if (m_exitCode != kRunning)
            return true;
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) != m_pid)
            return false;
        m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

    std::string m_outPath;
    std::string m_logPath;
    pid_t m_pid = -1;
    mutable int m_exitCode = kRunning;
};

inline std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A copy of the demo tree, laid out as scripts/demo lays it out, in this
// test's temporary directory, with every fixed demo port moved to a free one
// (the transparent channel's 2401 and 2402, the IEC 104 slave's 2404, the
// Modbus device's 1502, the web server's 8080).
class GatewayProcess : public kavex::test::TempDirTest {
protected:
    void SetUp() override
    {
        portA = ListenPort();
        portB = ListenPort();
        iec104Port = ListenPort();
        modbusPort = ListenPort();
        webPort = ListenPort();
        const std::vector<std::pair<std::string, uint16_t>> moved = {
            {"2401", portA}, {"2402", portB}, {"2404", iec104Port}, {"1502", modbusPort}, {"8080", webPort}};
        for (const char* name : {"kavex-gw.conf", "kavex-gw.user.conf", "hardware.xml", "config.xml", "log-conf.xml",
                                 "gwSetup.bin"}) {
            std::string text = TempDir::Read(std::string(KAVEX_SOURCE_DIR) + "/demo/" + name);
            ASSERT_FALSE(text.empty()) << name;
            for (const auto& [from, to] : moved)
                text = Replace(text, "<PortNumber>" + from + "<", "<PortNumber>" + std::to_string(to) + "<");
            tmp.Write(std::string("demo/run/") + name, text);
        }
        for (const char* dir : {"root/etc", "root/usr/local/etc/kavex", "root/sys/bus/w1/devices", "var/errors",
                                "var/stats", "var/log", "var/sms", "log", "tmp", "www/svg/screens", "ssl/private",
                                "ssl/certs", "pinger"})
            fs::create_directories(tmp / ("demo/run/" + std::string(dir)));
        tmp.Write("demo/run/www/index.html", TempDir::Read(std::string(KAVEX_SOURCE_DIR) + "/demo/www/index.html"));
        tmp.Write("demo/run/watchdog", "");
    }

    void TearDown() override
    {
        for (const uint16_t port : m_taken)
            ::unlink(ClaimPath(port).c_str());
    }

    // A free port for a listener, below the range the system hands out to
    // outgoing connections (the gateway's Modbus client, the test's
    // clients), so none of them can take it before the gateway listens;
    // each port once per test. Tests of this kind run as parallel processes
    // that pick from the same range: a port is claimed with a file made
    // exclusively, so no two of them hand one port to their gateways (a
    // claim older than ten minutes was left by a test that died).
    uint16_t ListenPort()
    {
        static std::mt19937 random(static_cast<unsigned>(getpid()));
        for (int attempt = 0; attempt < 1000; ++attempt) {
            const auto port = static_cast<uint16_t>(20000 + random() % 12000);
            if (std::find(m_taken.begin(), m_taken.end(), port) != m_taken.end() || !Claim(port))
                continue;
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address = Loopback(port);
            const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            close(fd);
            m_taken.push_back(port);
            if (free)
                return port;
        }
        return FreePort();
    }

    std::vector<std::string> Args(std::vector<std::string> extra = {}) const
    {
        // The web server's content directory by its full path, as
        // scripts/demo names it.
        std::vector<std::string> args = {"--conf-path", "demo/run/kavex-gw.conf", "--conf.user.path",
                                         "demo/run/kavex-gw.user.conf", "--www.path",
                                         fs::canonical(tmp / "demo/run/www").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    std::string Log() const { return TempDir::Read(tmp / "demo/run/var/log/kavex-gw.log"); }
    // The demo's plant description with the ports the fixture moved (built
    // with the demo folder as its folder, for its point lists).
    std::string DemoPlant() const
    {
        const std::string demo = TempDir::Read(std::string(KAVEX_SOURCE_DIR) + "/demo/plant.toml");
        // Every port in one pass over the demo's text: a port already put in
        // (24044) must not be taken for a demo port it starts with (2404).
        const std::map<std::string, uint16_t> ports{
            {"2401", portA}, {"2402", portB}, {"2404", iec104Port}, {"1502", modbusPort}, {"8080", webPort}};
        const std::string key = "tcp-port = ";
        std::string plant;
        std::set<std::string> seen;
        std::size_t from = 0;
        for (std::size_t at = demo.find(key); at != std::string::npos; at = demo.find(key, from)) {
            const std::size_t digits = at + key.size();
            std::size_t end = digits;
            while (end < demo.size() && std::isdigit(static_cast<unsigned char>(demo[end])))
                ++end;
            const auto port = ports.find(demo.substr(digits, end - digits));
            plant += demo.substr(from, digits - from);
            plant += port != ports.end() ? std::to_string(port->second) : demo.substr(digits, end - digits);
            if (port != ports.end())
                seen.insert(port->first);
            from = end;
        }
        plant += demo.substr(from);
        for (const auto& [demoPort, unused] : ports)
            EXPECT_EQ(seen.count(demoPort), 1u) << key << demoPort;
        return plant;
    }
    // The demo's plant with other timers for its Modbus master: how long it
    // waits for an answer, after how many unanswered requests in a row it
    // gives its device up, and how long until it tries the device again
    // (the demo's: "1000 ms", five, "5 s").
    std::string DemoPlantWithModbusTimers(const std::string& pollingTimeout, unsigned removeCount,
                                          const std::string& removeTime) const
    {
        const std::string timers = "polling-timeout = \"1000 ms\"\nremove-time = \"5 s\"\n";
        std::string plant = DemoPlant();
        EXPECT_NE(plant.find(timers), std::string::npos) << timers;
        return Replace(plant, timers,
                       "polling-timeout = \"" + pollingTimeout + "\"\nremove-count = " + std::to_string(removeCount) +
                           "\nremove-time = \"" + removeTime + "\"\n");
    }
    // For tests that run no Modbus device: the master gives it up at the
    // first unanswered request (100 ms), so the gateway counts as
    // initialised (and answers interrogations) within about a second of its
    // start instead of ten.
    std::string DemoPlantWithoutItsModbusDevice() const { return DemoPlantWithModbusTimers("100 ms", 1, "5 s"); }
    // Writes the setup files built from a plant description (its point
    // lists read from the demo folder) over the demo's.
    void WritePlant(const std::string& plant)
    {
        const auto built =
            ::Gateway::SetupTool::BuildPlant(plant, "plant.toml", std::string(KAVEX_SOURCE_DIR) + "/demo/");
        tmp.Write("demo/run/gwSetup.bin", std::string(built.setup.begin(), built.setup.end()));
        tmp.Write("demo/run/config.xml", built.xml);
    }
    // The demo's XML setup with a web user, "operator" with the password
    // "s3cret": the page and the documents stand behind the login.
    void WithWebUser()
    {
        std::string xml = TempDir::Read(tmp / "demo/run/config.xml");
        const std::string web = "<Type SubVersion=\"0\" isMaster=\"false\">Webserver</Type>";
        const auto at = xml.find(web);
        ASSERT_NE(at, std::string::npos);
        xml.insert(at, "<User><![CDATA[operator]]></User><Password><![CDATA[s3cret]]></Password>\n          ");
        tmp.Write("demo/run/config.xml", xml);
    }
    void SetOption(const std::string& line)
    {
        tmp.Write("demo/run/kavex-gw.conf", TempDir::Read(tmp / "demo/run/kavex-gw.conf") + line + "\n");
    }

    uint16_t portA = 0;
    uint16_t portB = 0;
    uint16_t iec104Port = 0;
    uint16_t modbusPort = 0;
    uint16_t webPort = 0;

private:
    static std::string ClaimPath(uint16_t port) { return "/tmp/kavex-test-port-" + std::to_string(port); }
    static bool Claim(uint16_t port)
    {
        const std::string path = ClaimPath(port);
        for (int tries = 0; tries < 2; ++tries) {
            const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
            struct stat info {};
            if (::stat(path.c_str(), &info) != 0 || std::time(nullptr) - info.st_mtime < 600)
                return false;
            ::unlink(path.c_str());
        }
        return false;
    }

    // Ports claimed by this test (given out or found busy), released at its end.
    std::vector<uint16_t> m_taken;
};

} // namespace kavex::test
