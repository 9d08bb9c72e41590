// Runs the built kavex-gw as a child process on a copy of the demo tree and
// checks what a user sees: exit codes, printed lines, the log and the files it
// writes.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "GatewayProcess.h"
#include "NotifySocket.h"

namespace {

namespace fs = std::filesystem;
using kavex::test::ChildProcess;
using kavex::test::GatewayProcess;
using kavex::test::PeerSocket;
using kavex::test::TempDir;
using kavex::test::ListeningAddresses;
using kavex::test::Replace;
using kavex::test::WaitUntil;

TEST_F(GatewayProcess, StartFailuresAndTheirExitCodes)
{
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* optionLine;  // appended to the option file
        int exitCode;
        std::string printed;
    } cases[] = {
        {"help", {"--help"}, "", 1, "Allowed options:\n"},
        {"unknown option", {"--bogus"}, "", 2, "unrecognised option '--bogus'"},
        {"stray positional argument", {"start"}, "", 2, "too many positional options"},
        // A setup error: the service manager is told not to restart the
        // gateway (EX_CONFIG).
        {"command-line switch in the option file", {}, "xml = 1", 78, "unrecognised option 'xml'"},
        // A value the gateway cannot use is a setup error too, also one it
        // reads only once the core starts.
        {"time zone the gateway cannot read", {}, "timezone.default = Europe/Berlin", 78,
         "for option 'timezone.default' is invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (*c.optionLine)
            SetOption(c.optionLine);
        ChildProcess gateway(tmp.Path(), Args(c.args));
        EXPECT_EQ(gateway.Wait(), c.exitCode) << gateway.Out();
        EXPECT_NE(gateway.Out().find(c.printed), std::string::npos) << gateway.Out();
        EXPECT_EQ(gateway.Out().find("SW version"), std::string::npos) << gateway.Out();
    }
}

TEST_F(GatewayProcess, MissingHardwareDescriptionOptionIsNamed)
{
    tmp.Write("demo/run/kavex-gw.conf",
              Replace(TempDir::Read(tmp / "demo/run/kavex-gw.conf"), "hw-conf = demo/run/hardware.xml", ""));
    ChildProcess gateway(tmp.Path(), Args());
    EXPECT_EQ(gateway.Wait(), 78);
    EXPECT_NE(gateway.Out().find("the option '--hw-conf' is required but missing"), std::string::npos)
        << gateway.Out();
}

TEST_F(GatewayProcess, OptionFileThatIsADirectory)
{
    fs::create_directories(tmp / "options.d");
    ChildProcess gateway(tmp.Path(), {"--conf-path", "options.d"});
    EXPECT_EQ(gateway.Wait(), 78);
    EXPECT_NE(gateway.Out().find("option file is a directory: \"options.d\""), std::string::npos) << gateway.Out();
}

TEST_F(GatewayProcess, UnparsableHardwareDescription)
{
    tmp.Write("demo/run/hardware.xml", "<Hardware device=\"PC\"><Ports></Hardware>");
    ChildProcess gateway(tmp.Path(), Args());
    EXPECT_EQ(gateway.Wait(), 78);
    EXPECT_NE(gateway.Out().find("hw config file error.\n"), std::string::npos) << gateway.Out();
    const std::string log = Log();
    EXPECT_NE(log.find("Failed to parse hardware config file: "), std::string::npos) << log;
    const std::string failed = "Failed to start Gateway - hw config file error.";
    const auto first = log.find(failed);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(failed, first + 1), std::string::npos) << "logged once only:\n" << log;
}

// A refused start (exit 78) is an error wherever it is read: the printed
// reason carries the journal's error priority on the journal's stream, the
// logged one (once logging is set up) is at ERROR, and a fault of an option
// file names that file, quoted as every line quotes a path.
TEST_F(GatewayProcess, ARefusedStartIsAnErrorThatNamesItsOptionFile)
{
    const struct {
        const char* name;
        const char* confPath;    // the option file the command line names
        const char* optionLine;  // appended to it
        const char* userLine;    // appended to the user option file
        const char* hardware;    // replaces the hardware description
        std::string printed;
        bool logged;  // logging was set up before the start was refused
    } cases[] = {
        {"unknown key in the option file", "demo/run/kavex-gw.conf", "xml = 1", "", nullptr,
         "option file \"demo/run/kavex-gw.conf\": unrecognised option 'xml'", false},
        {"bad value in the user option file", "demo/run/kavex-gw.conf", "", "thread.count = 0", nullptr,
         "option file \"demo/run/kavex-gw.user.conf\": the argument ('0') for option 'thread.count' is invalid",
         false},
        {"option file with & in its name", "demo/run/R&D.conf", "thread.count = two", "", nullptr,
         "option file \"demo/run/R&&D.conf\": the argument ('two') for option 'thread.count' is invalid", false},
        {"hardware description that does not parse", "demo/run/kavex-gw.conf", "", "",
         "<Hardware device=\"PC\"><Ports></Hardware>", "hw config file error.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::remove((tmp / "demo/run/var/log/kavex-gw.log").c_str());
        SetOption(c.optionLine);
        tmp.Write(c.confPath, TempDir::Read(tmp / "demo/run/kavex-gw.conf"));
        tmp.Write("demo/run/kavex-gw.user.conf",
                  TempDir::Read(tmp / "demo/run/kavex-gw.user.conf") + c.userLine + "\n");
        if (c.hardware)
            tmp.Write("demo/run/hardware.xml", c.hardware);
        // Standard output as systemd hands it over: the journal's stream.
        tmp.Write("out.txt", "");
        struct stat status {};
        ASSERT_EQ(stat((tmp / "out.txt").c_str(), &status), 0);
        kavex::test::ScopedEnvironment journal(
            "JOURNAL_STREAM", std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino));
        std::vector<std::string> args = Args();
        args[1] = c.confPath;
        ChildProcess gateway(tmp.Path(), args);
        ASSERT_EQ(gateway.Wait(), 78) << gateway.Out();
        std::istringstream console(gateway.Console());
        bool printed = false;
        // The reason main prints (the log lines, which the demo's console
        // shows too, have their own layout).
        for (std::string line; std::getline(console, line);)
            if (line.find(c.printed) != std::string::npos && line.find(" Gateway - ") == std::string::npos) {
                printed = true;
                EXPECT_EQ(line.rfind("<3>", 0), 0u) << line;
            }
        EXPECT_TRUE(printed) << gateway.Console();
        std::istringstream log(Log());
        bool logged = false;
        for (std::string line; std::getline(log, line);)
            if (line.find("Failed to start Gateway - " + c.printed) != std::string::npos) {
                logged = true;
                EXPECT_NE(line.find(" ERROR "), std::string::npos) << line;
            }
        EXPECT_EQ(logged, c.logged) << Log();
    }
}

// The start-up lines show each path as every other line does: in double
// quotes, with "&" before each quote and "&" of the path.
TEST_F(GatewayProcess, StartUpLinesQuoteTheirPaths)
{
    const std::pair<const char*, const char*> moved[] = {
        {"config.xml", "con&fig.xml"},
        {"hardware.xml", "hw&1.xml"},
        {"gwSetup.bin", "gw\"Setup.bin"},
        {"log-conf.xml", "log&&conf.xml"},
    };
    std::string options = TempDir::Read(tmp / "demo/run/kavex-gw.conf");
    for (const auto& [from, to] : moved) {
        tmp.Write(std::string("demo/run/") + to, TempDir::Read(tmp / ("demo/run/" + std::string(from))));
        options = Replace(options, std::string("demo/run/") + from + "\n", std::string("demo/run/") + to + "\n");
    }
    tmp.Write("demo/run/kavex&gw.conf", options);
    std::vector<std::string> args = Args();
    args[1] = "demo/run/kavex&gw.conf";
    ChildProcess gateway(tmp.Path(), args);
    ASSERT_TRUE(gateway.Prints("Configure() done")) << gateway.Out();
    gateway.Signal(SIGTERM);
    EXPECT_EQ(gateway.Wait(), 0) << gateway.Out();
    const std::string log = Log();
    for (const char* line : {"Config file: \"demo/run/kavex&&gw.conf\"\n", "XML setup: \"demo/run/con&&fig.xml\"\n",
                             "Binary setup: \"demo/run/gw&\"Setup.bin\"\n",
                             "Logging setup: \"demo/run/log&&&&conf.xml\"\n", "HW config: \"demo/run/hw&&1.xml\"\n",
                             "Using XML setup from: \"demo/run/con&&fig.xml\"\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
}

// A start writes the feature list and counts itself; a signal ends it in
// order with exit code 0.
TEST_F(GatewayProcess, StartTracesAndAnOrderlyStopBySignal)
{
    tmp.Write("demo/run/var/enabled_features", "something else entirely");
    tmp.Write("demo/run/var/stats/app_start_count", "41\n");
    ChildProcess gateway(tmp.Path(), Args());
    ASSERT_TRUE(gateway.Prints("Configure() done")) << gateway.Out();
    EXPECT_EQ(TempDir::Read(tmp / "demo/run/var/enabled_features"), "DO_FN");
    EXPECT_EQ(TempDir::Read(tmp / "demo/run/var/stats/app_start_count"), "42\n");

    gateway.Signal(SIGTERM);
    EXPECT_EQ(gateway.Wait(), 0) << gateway.Out();
    const std::string log = Log();
    for (const char* line : {"Application start count: 42", "SW version: 19062", "Caught signal: Closing application",
                             "Thread finished!"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_LT(log.find("Caught signal: Closing application"), log.find("Thread finished!"));
}

// The shared objects of the web server, TLS and MQTT a gateway maps: those
// of the plant's features only. The demo's web page loads libmicrohttpd
// and GnuTLS under it when the page starts; without the page, and with no
// TLS port or edge node, neither is mapped (some 2.5 MB resident spared).
TEST_F(GatewayProcess, TheWebAndTlsLibrariesAreMappedOnlyWhereThePlantUsesThem)
{
    const auto mapped = [](pid_t pid) {
        const std::string maps = TempDir::Read("/proc/" + std::to_string(pid) + "/maps");
        std::vector<std::string> found;
        for (const char* library : {"libgnutls.so", "libmicrohttpd.so", "libmosquitto.so"}) {
            if (maps.find(library) != std::string::npos)
                found.push_back(library);
        }
        return found;
    };
    const std::string plant = DemoPlantWithoutItsModbusDevice();
    const std::size_t web = plant.find("[[port]]\nname = \"web\"");
    ASSERT_NE(web, std::string::npos);
    const std::size_t next = plant.find("[[port]]", web + 1);
    ASSERT_NE(next, std::string::npos);
    for (const bool withWeb : {true, false}) {
        SCOPED_TRACE(withWeb ? "with the web page" : "without the web page");
        WritePlant(withWeb ? plant : plant.substr(0, web) + plant.substr(next));
        // Each run's lines alone: the log file and the console's are new.
        std::remove((tmp / "demo/run/var/log/kavex-gw.log").c_str());
        ChildProcess gateway(tmp.Path(), Args(), KAVEX_GW_BINARY, withWeb ? "out-web.txt" : "out.txt");
        ASSERT_TRUE(gateway.Prints("Configure() done")) << gateway.Out();
        ASSERT_TRUE(gateway.Prints("Socket listener created for 127.0.0.1:" + std::to_string(iec104Port)))
            << gateway.Out();
        if (withWeb) {
            ASSERT_TRUE(WaitUntil(
                [&] { return Log().find("Daemon started on port: " + std::to_string(webPort)) != std::string::npos; },
                20000))
                << Log();
        }
        const std::vector<std::string> expected =
            withWeb ? std::vector<std::string>{"libgnutls.so", "libmicrohttpd.so"} : std::vector<std::string>{};
        EXPECT_EQ(mapped(gateway.Pid()), expected);
        gateway.Signal(SIGTERM);
        EXPECT_EQ(gateway.Wait(), 0) << gateway.Out();
    }
}

std::size_t CountOf(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// The demo gateway: its transparent channel joins the two TCP server ports,
// which listen on 127.0.0.1 only; what a client sends into one comes out of
// the other, both ways, a block longer than one copy step whole and in
// order; SIGTERM then ends the gateway in order.
TEST_F(GatewayProcess, DemoPassesBytesBetweenItsTwoPortsBothWays)
{
    ChildProcess gateway(tmp.Path(), Args());
    ASSERT_TRUE(gateway.Prints("Configure() done")) << gateway.Out();
    PeerSocket first = PeerSocket::Connect(portA, 20000);
    PeerSocket second = PeerSocket::Connect(portB, 20000);
    ASSERT_TRUE(first.IsValid() && second.IsValid()) << gateway.Out();
    // The channel passes bytes only to a port whose client the gateway has
    // taken over.
    ASSERT_TRUE(WaitUntil([&] { return CountOf(Log(), "Incoming connection from 127.0.0.1 established.") == 2; },
                          20000))
        << Log();
    for (const uint16_t port : {portA, portB})
        EXPECT_EQ(ListeningAddresses(port), std::vector<std::string>{"0100007F"}) << port;

    ASSERT_TRUE(first.Send("typed into 2401\n"));
    EXPECT_EQ(second.Read(16), "typed into 2401\n");
    ASSERT_TRUE(second.Send("and back from 2402\n"));
    EXPECT_EQ(first.Read(19), "and back from 2402\n");
    std::string block;
    for (int i = 0; i < 4000; ++i)
        block += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(second.Send(block));
    EXPECT_EQ(first.Read(block.size()), block);

    gateway.Signal(SIGTERM);
    EXPECT_EQ(gateway.Wait(), 0) << gateway.Out();
    EXPECT_NE(Log().find("Caught signal: Closing application"), std::string::npos) << Log();
}

// The lines of the log at one of the levels from a logger whose name starts
// with one of the prefixes.
std::vector<std::string> LinesAt(const std::string& log, const std::vector<std::string>& levels,
                                 const std::vector<std::string>& loggers)
{
    std::vector<std::string> found;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        for (const std::string& level : levels) {
            for (const std::string& logger : loggers) {
                const std::string head = " " + level + std::string(6 - level.size(), ' ') + logger;
                if (line.find(head) != std::string::npos)
                    found.push_back(line);
            }
        }
    }
    return found;
}

// A control centre that leaves the demo's IEC 104 slave, closing its
// connection or resetting it, is an ordinary event: one INFO line on the
// slave's port ("Close connection, " and why), nothing at WARN or ERROR, so
// the console (warnings and errors only) stays quiet. The slave's channel
// logs at debug level here, so the test sees when the slave has counted the
// end of each connection.
TEST_F(GatewayProcess, AControlCentreLeavingTheIec104SlaveIsOneInfoLine)
{
    const std::string conf = TempDir::Read(tmp / "demo/run/log-conf.xml");
    tmp.Write("demo/run/log-conf.xml",
              Replace(conf, "  <root>", "  <logger name=\"Gateway.iec104\"><level value=\"debug\"/></logger>\n  <root>"));
    ChildProcess gateway(tmp.Path(), Args());
    ASSERT_TRUE(gateway.Prints("Socket listener created for 127.0.0.1:" + std::to_string(iec104Port)))
        << gateway.Out();
    const std::string startDtAct("\x68\x04\x07\x00\x00\x00", 6);
    const std::string startDtCon("\x68\x04\x0B\x00\x00\x00", 6);
    const std::string closed = "INFO  Gateway.iec104.port - Close connection, ";
    const std::string counted = "DEBUG Gateway.iec104 - Timeout, suppressing following timeout messages!";
    for (int client = 0; client < 2; ++client) {
        PeerSocket peer = PeerSocket::Connect(iec104Port, 20000);
        ASSERT_TRUE(peer.IsValid()) << gateway.Out();
        ASSERT_TRUE(peer.Send(startDtAct));
        ASSERT_EQ(peer.Read(6, 20000), startDtCon) << client << "\n" << Log();
        if (client == 1) {
            // A reset instead of an orderly close.
            const linger reset{1, 0};
            ASSERT_EQ(setsockopt(peer.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
        }
        peer.Close();
        const auto ends = static_cast<std::size_t>(client + 1);
        ASSERT_TRUE(WaitUntil([&] { return CountOf(Log(), closed) == ends && CountOf(Log(), counted) == ends; },
                              20000))
            << client << "\n" << Log();
    }
    gateway.Signal(SIGTERM);
    EXPECT_EQ(gateway.Wait(), 0) << gateway.Out();
    const std::string log = Log();
    EXPECT_EQ(LinesAt(log, {"WARN", "ERROR"}, {"Gateway.iec104", "Gateway.Port.SocketManager"}),
              std::vector<std::string>{})
        << log;
    EXPECT_EQ(gateway.Console().find(" INFO "), std::string::npos) << gateway.Console();
}

// The demo's log file rolls over by size and keeps the two files before it:
// with its 2 MB cut to 4 KB, kavex-gw.log.1 and .2 appear, no .3, and no
// file grows much past the size.
TEST_F(GatewayProcess, DemoLogFileRollsOverBySize)
{
    const std::string conf = TempDir::Read(tmp / "demo/run/log-conf.xml");
    ASSERT_EQ(CountOf(conf, "<param name=\"MaxFileSize\" value=\"2MB\"/>"), 2u) << conf;
    ASSERT_EQ(CountOf(conf, "<param name=\"MaxBackupIndex\" value=\"2\"/>"), 2u) << conf;
    tmp.Write("demo/run/log-conf.xml", Replace(conf, "value=\"2MB\"", "value=\"4KB\""));
    ChildProcess gateway(tmp.Path(), Args());
    const std::string log = tmp / "demo/run/var/log/kavex-gw.log";
    ASSERT_TRUE(WaitUntil([&] { return TempDir::Exists(log + ".2"); }, 60000)) << gateway.Out();
    gateway.Signal(SIGTERM);
    EXPECT_EQ(gateway.Wait(), 0) << gateway.Console();
    EXPECT_FALSE(TempDir::Exists(log + ".3"));
    for (const std::string& file : {log, log + ".1", log + ".2"})
        EXPECT_LE(fs::file_size(file), 4096u + 1024u) << file;
}

TEST_F(GatewayProcess, ResetFileEndsTheProgram)
{
    tmp.Write("demo/run/var/reset_1", "");
    const auto start = std::chrono::steady_clock::now();
    ChildProcess gateway(tmp.Path(), Args());
    EXPECT_EQ(gateway.Wait(), 0) << gateway.Out();
    // The restart delay is 1.5 s; a slow (sanitizer) build may take a few
    // seconds to start and stop.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_NE(Log().find("Command file, reset_1, found"), std::string::npos) << Log();
    EXPECT_NE(Log().find("Thread finished!"), std::string::npos) << Log();
    EXPECT_FALSE(TempDir::Exists(tmp / "demo/run/var/reset_1"));
}

// A logging configuration that exists but gives nothing usable leaves the log
// on the console, with one warning that names the file.
TEST_F(GatewayProcess, UnusableLoggingConfigurationFallsBackToTheConsole)
{
    const struct {
        const char* name;
        void (*make)(const TempDir&);
    } cases[] = {
        {"malformed", [](const TempDir& t) { t.Write("demo/run/log-conf.xml", "<log4j:configuration><appender"); }},
        {"empty", [](const TempDir& t) { t.Write("demo/run/log-conf.xml", ""); }},
        {"directory",
         [](const TempDir& t) {
             fs::remove(t / "demo/run/log-conf.xml");
             fs::create_directories(t / "demo/run/log-conf.xml");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.make(tmp);
        tmp.Write("demo/run/var/reset_1", "");
        ChildProcess gateway(tmp.Path(), Args());
        EXPECT_EQ(gateway.Wait(), 0) << gateway.Out();
        const std::string out = gateway.Out();
        const std::string warning = "Logging configuration \"demo/run/log-conf.xml\" could not be loaded; logging to the console";
        const auto first = out.find(warning);
        EXPECT_NE(first, std::string::npos) << out;
        EXPECT_EQ(out.find(warning, first + 1), std::string::npos) << out;
        EXPECT_NE(out.find("SW version: 19062"), std::string::npos) << out;
        EXPECT_NE(out.find("Thread finished!"), std::string::npos) << out;
        fs::remove_all(tmp / "demo");
    }
}

} // namespace
