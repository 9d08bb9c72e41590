// Runs the built kavex-gw as a child process in a temporary directory and
// checks what a user sees: exit codes, printed lines and the log.
#include <string>
#include <vector>

#include <cerrno>
#include <chrono>
#include <csignal>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TempDir.h"

namespace {

struct Outcome {
    int exitCode = -1;  // -1: did not exit by itself within the time allowed
    std::string out;    // standard output; standard error passes through to the test's
};

// The gateway stops at once; one that is still running after this long hangs.
constexpr std::chrono::seconds kRunLimit{30};

// Starts the gateway with args, working directory dir, and waits for it. A
// gateway that hangs is killed after kRunLimit.
Outcome RunGateway(const std::string& dir, const std::vector<std::string>& args)
{
    std::vector<std::string> all = {KAVEX_GW_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    Outcome outcome;
    int fds[2];
    if (pipe(fds) != 0)
        return outcome;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        if (chdir(dir.c_str()) == 0)
            execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p = {fds[0], POLLIN, 0};
        const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            if (pid > 0)
                kill(pid, SIGKILL);
            break;
        }
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        outcome.out.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        outcome.exitCode = WEXITSTATUS(status);
    return outcome;
}

class GatewayProcess : public kavex::test::TempDirTest {
protected:
    // The two option files of the test; the option file names every other
    // file inside the temporary directory.
    std::vector<std::string> Args(std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> args = {"--conf-path", tmp / "kavex-gw.conf", "--conf.user.path",
                                         tmp / "kavex-gw.user.conf"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    std::string OptionFile(const std::string& more = "") const
    {
        return "hw-conf=" + (tmp / "hardware.xml") + "\n" + "conf.log.path=" + (tmp / "log-conf.xml") + "\n"
               + "conf.xml.path=" + (tmp / "config.xml") + "\n" + "conf.bin.path=" + (tmp / "gwSetup.bin")
               + "\n" + more;
    }
};

TEST_F(GatewayProcess, ExitCodesAndPrintedLines)
{
    const struct {
        const char* name;
        std::vector<std::string> extra;
        std::string optionFile;
        int exitCode;
        std::string printed;    // must appear on standard output
        std::string notPrinted; // must not
    } cases[] = {
        {"help", {"--help"}, OptionFile(), 1, "Allowed options:\n", "can not open"},
        {"console log without a logging file", {}, OptionFile(), 0, "SW version: 19062", "Failed"},
        {"command-line switch in the option file", {}, OptionFile("xml=1\n"), 2, "unrecognised option 'xml'",
         "SW version"},
        {"unknown command-line option", {"--bogus"}, OptionFile(), 2, "unrecognised option '--bogus'",
         "SW version"},
        {"no hardware description", {}, "", 2, "boost::bad_any_cast", "SW version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tmp.Write("kavex-gw.conf", c.optionFile);
        tmp.Write("kavex-gw.user.conf", "");
        const Outcome run = RunGateway(tmp.Path(), Args(c.extra));
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
        EXPECT_NE(run.out.find(c.printed), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find(c.notPrinted), std::string::npos) << run.out;
    }
}

TEST_F(GatewayProcess, LogsThroughTheConfiguredLogger)
{
    tmp.Write("log-conf.xml",
              "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
              "<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\">\n"
              "  <appender name=\"file\" class=\"org.apache.log4j.FileAppender\">\n"
              "    <param name=\"File\" value=\"" + (tmp / "gateway.log") + "\"/>\n"
              "    <param name=\"Append\" value=\"false\"/>\n"
              "    <layout class=\"org.apache.log4j.PatternLayout\">\n"
              "      <param name=\"ConversionPattern\" value=\"%c %p %m%n\"/>\n"
              "    </layout>\n"
              "  </appender>\n"
              "  <root><priority value=\"info\"/><appender-ref ref=\"file\"/></root>\n"
              "</log4j:configuration>\n");
    tmp.Write("kavex-gw.conf", OptionFile("log.root=Station\n"));
    tmp.Write("kavex-gw.user.conf", "log.root=Ignored\n");

    const Outcome run = RunGateway(tmp.Path(), Args());
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.out, "");

    const std::string log = kavex::test::TempDir::Read(tmp / "gateway.log");
    const std::string expected[] = {
        "Station INFO Config file: \"" + (tmp / "kavex-gw.conf") + "\"\n",
        "Station INFO XML setup: \"" + (tmp / "config.xml") + "\"\n",
        "Station INFO Binary setup: \"" + (tmp / "gwSetup.bin") + "\"\n",
        "Station INFO Logging setup: \"" + (tmp / "log-conf.xml") + "\"\n",
        "Station INFO HW config: \"" + (tmp / "hardware.xml") + "\"\n",
        "Station INFO SW version: 19062\n",
    };
    std::string::size_type at = 0;
    for (const auto& line : expected) {
        const auto found = log.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << log;
        if (found != std::string::npos)
            at = found + line.size();
    }
}

TEST_F(GatewayProcess, StartsOnTheDemoSetup)
{
    // The demo's files, laid out as scripts/demo does, below this test's directory.
    for (const char* name : {"kavex-gw.conf", "kavex-gw.user.conf", "hardware.xml", "config.xml", "log-conf.xml"}) {
        const std::string text = kavex::test::TempDir::Read(std::string(KAVEX_SOURCE_DIR) + "/demo/" + name);
        ASSERT_FALSE(text.empty()) << name;
        tmp.Write(std::string("demo/run/") + name, text);
    }
    tmp.Write("demo/run/var/log/.keep", "");

    const Outcome run = RunGateway(
        tmp.Path(), {"--conf-path", "demo/run/kavex-gw.conf", "--conf.user.path", "demo/run/kavex-gw.user.conf"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_NE(run.out.find("HW config: \"demo/run/hardware.xml\""), std::string::npos) << run.out;
    const std::string log = kavex::test::TempDir::Read(tmp / "demo/run/var/log/kavex-gw.log");
    EXPECT_NE(log.find("SW version: 19062"), std::string::npos) << log;
}

} // namespace
