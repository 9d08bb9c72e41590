// The station's page in a real browser: Debian's chromium, driven headless
// through its DevTools protocol by puppeteer-core (tests/web/browser), over
// the demo gateway with its outside peers: the demo's Modbus device (which
// the driver switches off and on) and a lib60870-C control centre on the
// IEC 104 slave. First without a web user (read-only: commands refused,
// traffic hidden), then with the login (commands confirmed, traffic shown).
// With KAVEX_SCREENSHOTS set, the screenshots go there (docs/screenshots);
// with KAVEX_PAGE_WATCH_SECONDS, the gateway's processor time while the
// browser watches is measured and printed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "Listening.h"
#include "WebTestSupport.h"
#include "app/GatewayProcess.h"
#include "setuptool/PlantCheck.h"
#include "setuptool/PlantDescription.h"
#include "system/SysCall.h"
#ifdef KAVEX_HAVE_LIB60870
#include "app/InterrogatingCentre.h"
#endif

namespace {

using kavex::test::ChildProcess;
using kavex::test::GatewayProcess;
using kavex::test::TempDir;
namespace fs = std::filesystem;

const std::string kDriverDir = KAVEX_PAGE_DRIVER_DIR;
const char* const kChromium = "/usr/bin/chromium";

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// User and system time of a process in clock ticks, from its stat line.
double ProcessTicks(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Fields 3 (state) to 15: utime is field 14, stime field 15.
    for (int n = 3; n <= 15 && (fields >> field); ++n)
        if (n == 14 || n == 15)
            ticks += std::atof(field.c_str());
    return ticks;
}

// The lines of the gateway's log about output commands and its devices'
// polling.
std::string CommandLines(const std::string& log)
{
    std::istringstream lines(log);
    std::string out;
    for (std::string line; std::getline(lines, line);)
        if (line.find("cmd") != std::string::npos || line.find("refused") != std::string::npos ||
            line.find("emoved") != std::string::npos || line.find("polling") != std::string::npos)
            out += line + "\n";
    return out;
}

class WebPage : public GatewayProcess {
protected:
    void SetUp() override
    {
        GatewayProcess::SetUp();
        // The page as the package installs it, and the charting library
        // where the system keeps it, under the gateway's root.
        for (const char* name : {"index.html", "page.js", "page.css"})
            tmp.Write(std::string("demo/run/www/") + name,
                      TempDir::Read(std::string(KAVEX_SOURCE_DIR) + "/src/web/www/" + name));
        for (const char* name : {"dygraph.min.js", "dygraph.min.css"})
            tmp.Write(std::string("demo/run/root/usr/share/javascript/dygraphs/") + name,
                      TempDir::Read(std::string("/usr/share/javascript/dygraphs/") + name));
        fs::create_directories(tmp / "profile");
    }

    // Starts the gateway (KAVEX_PAGE_GATEWAY names another build of it, a
    // release build for the processor figures) and waits for its web server.
    std::unique_ptr<ChildProcess> StartGateway()
    {
        const std::string started = "Daemon started on port: " + std::to_string(webPort);
        auto count = [&] {
            const std::string log = Log();
            std::size_t n = 0;
            for (std::size_t at = log.find(started); at != std::string::npos; at = log.find(started, at + 1))
                ++n;
            return n;
        };
        const std::size_t before = count();
        const char* other = std::getenv("KAVEX_PAGE_GATEWAY");
        auto gateway = other != nullptr ? std::make_unique<ChildProcess>(tmp.Path(), Args(), other)
                                        : std::make_unique<ChildProcess>(tmp.Path(), Args());
        EXPECT_TRUE(kavex::test::WaitUntil([&] { return count() > before; }, 30000)) << gateway->Out() << Log();
        return gateway;
    }

    // Runs the driver's phase; answers its exit status and output. Each line
    // is printed as it comes (a run that hangs shows the step it hangs in);
    // lines, when given, sees each line too.
    int Drive(const std::string& phase, std::string& output,
              const std::function<void(const std::string&)>& lines = {})
    {
        const char* shots = std::getenv("KAVEX_SCREENSHOTS");
        std::string command = "cd " + Gateway::System::ShellQuote(kDriverDir) +
                              " && KAVEX_URL=http://127.0.0.1:" + std::to_string(webPort) + "/" +
                              " KAVEX_DEVICE=" + Gateway::System::ShellQuote(KAVEX_MODBUS_DEMO_DEVICE) +
                              " KAVEX_DEVICE_PORT=" + std::to_string(modbusPort) +
                              " KAVEX_PROFILE=" + Gateway::System::ShellQuote(tmp.Path() + "/profile/" + phase) +
                              " KAVEX_USER=operator KAVEX_PASSWORD=s3cret" +
                              (shots != nullptr ? " KAVEX_SHOTS=" + Gateway::System::ShellQuote(shots) : "") +
                              " node page-test.js " + phase + " 2>&1";
        fs::create_directories(tmp / ("profile/" + phase));
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr)
            return -1;
        char line[4096];
        while (std::fgets(line, sizeof line, pipe) != nullptr) {
            output += line;
            std::cout << line << std::flush;
            if (lines)
                lines(line);
        }
        const int status = ::pclose(pipe);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// A unit written in the plant reaches the running gateway's object
// description, which the page, the event log and the other slaves read.
TEST_F(WebPage, UnitWrittenInThePlantReachesTheRunningGatewaysObjects)
{
    WritePlant(DemoPlant() + "\n[[object]]\nkind = \"ai\"\naddress = 9001\ncomment = \"Busbar voltage\"\nunit = \"kV\"\n"
               "\n[[object]]\nkind = \"counter\"\naddress = 9002\nunit = \"MWh\"\n"
               "\n[[object]]\nkind = \"ao\"\naddress = 9003\nunit = \"m³/h\"\n");
    ASSERT_FALSE(HasFailure());
    const std::unique_ptr<ChildProcess> running = StartGateway();
    ASSERT_FALSE(HasFailure());
    const kavex::test::HttpAnswer answer =
        kavex::test::Curl({"-s", "http://127.0.0.1:" + std::to_string(webPort) + "/objects.json"});
    ASSERT_EQ(answer.status, 200) << answer.body;
    for (const char* object : {"{\"n\":\"Busbar voltage\",\"a\":\"9001\",\"l\":\"\",\"d\":\"\",\"u\":\"kV\"}",
                               "\"a\":\"9002\",\"l\":\"\",\"d\":\"\",\"u\":\"MWh\"}",
                               "\"a\":\"9003\",\"l\":\"\",\"d\":\"\",\"u\":\"m³/h\"}",
                               // An object without a unit has none.
                               "\"a\":\"112\",\"l\":\"40011\",\"d\":\"Modbus demo device\"}"})
        EXPECT_NE(answer.body.find(object), std::string::npos) << object << "\n" << answer.body;
}

// The board's USB serial line on a PC (the demo's chan_65533, a virtual
// port nothing reaches) is no line of the plant: neither the monitoring
// document nor the page's documents show it, its protocol or its events'
// backlog; the plant's own internal channels stay.
TEST_F(WebPage, TheBoardsUnusedLineIsNeitherInMetricsNorOnThePage)
{
    const std::unique_ptr<ChildProcess> running = StartGateway();
    ASSERT_FALSE(HasFailure());
    const std::string base = "http://127.0.0.1:" + std::to_string(webPort);
    for (const char* document : {"/metrics", "/plant.json", "/objects.json"}) {
        const kavex::test::HttpAnswer answer = kavex::test::Curl({"-s", base + document});
        ASSERT_EQ(answer.status, 200) << document;
        for (const char* absent : {"chan_65533", "USB serial line", "prot_65533"})
            EXPECT_EQ(answer.body.find(absent), std::string::npos) << document << " shows " << absent << "\n" << answer.body;
    }
    const std::string plant = kavex::test::Curl({"-s", base + "/plant.json"}).body;
    EXPECT_NE(plant.find("\"comment\":\"Event generator\""), std::string::npos) << plant;
    EXPECT_NE(plant.find("\"comment\":\"Modbus demo device\""), std::string::npos) << plant;
}

#ifdef KAVEX_HAVE_LIB60870
// Main and standby front-ends of a centre, lib60870-C clients on the two
// ports of a redundancy group: the plant document names the connection with
// data transfer (the peer of its port's connection) and since when. A
// STARTDT on the standby moves data transfer there; when that connection
// ends, none has it, though the first is still open.
TEST_F(WebPage, PlantNamesTheCentreConnectionWithDataTransfer)
{
    const uint16_t standbyPort = ListenPort();
    std::string plant = DemoPlant();
    ASSERT_NE(plant.find("[general]\n"), std::string::npos);
    plant = kavex::test::Replace(plant, "[general]\n", "[general]\nredundancy-group-0 = [\"iec104\", \"standby\"]\n");
    plant += "\n[[port]]\nname = \"standby\"\ntype = \"tcp-server\"\ntcp-port = " + std::to_string(standbyPort) +
             "\nclient-mask = \"127.0.0.1\"\ninterface = \"lo\"\nlisten-address = \"127.0.0.1\"\nprotocol = \"iec104\"\n"
             "role = \"slave\"\nlink-address = 1\nasdu-address = 1\nobject-address-length = 3\n";
    WritePlant(plant);
    ASSERT_FALSE(HasFailure());
    const std::unique_ptr<ChildProcess> running = StartGateway();
    ASSERT_FALSE(HasFailure());

    // The group's channel as the plant document shows it: its links (open,
    // peer) and its centre's data transfer (port, peer, since), "" where
    // it has none.
    struct Group {
        std::vector<std::pair<bool, std::string>> links;
        std::string transferPort, transferPeer;
        int64_t since = 0;
    };
    auto read = [&] {
        Group group;
        const kavex::test::HttpAnswer answer =
            kavex::test::Curl({"-s", "http://127.0.0.1:" + std::to_string(webPort) + "/plant.json"});
        boost::property_tree::ptree document;
        try {
            std::istringstream text(answer.body);
            boost::property_tree::read_json(text, document);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << answer.body;
            return group;
        }
        for (const auto& [unused, channel] : document.get_child("channels")) {
            // The group's channel holds the ports of both members.
            if (channel.get<std::string>("protocol") != "IEC104" || channel.get_child("links").size() != 2)
                continue;
            for (const auto& [unused2, link] : channel.get_child("links"))
                group.links.emplace_back(link.get<bool>("open"), link.get<std::string>("peer"));
            for (const auto& [unused3, device] : channel.get_child("devices"))
                if (const auto transfer = device.get_child_optional("transfer")) {
                    group.transferPort = transfer->get<std::string>("port");
                    group.transferPeer = transfer->get<std::string>("peer");
                    group.since = transfer->get<int64_t>("since");
                }
        }
        return group;
    };
    auto nowMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    using Connection = std::unique_ptr<sCS104_Connection, void (*)(CS104_Connection)>;
    Group group;

    // The web server starts first: the centre connects once the 104 ports listen.
    ASSERT_TRUE(kavex::test::WaitListening(iec104Port));
    ASSERT_TRUE(kavex::test::WaitListening(standbyPort));
    const int64_t beforeMain = nowMs();
    Connection main(CS104_Connection_create("127.0.0.1", iec104Port), CS104_Connection_destroy);
    ASSERT_TRUE(CS104_Connection_connect(main.get()));
    CS104_Connection_sendStartDT(main.get());
    Connection standby(CS104_Connection_create("127.0.0.1", standbyPort), CS104_Connection_destroy);
    ASSERT_TRUE(CS104_Connection_connect(standby.get()));
    EXPECT_TRUE(kavex::test::WaitUntil(
        [&] {
            group = read();
            return group.links.size() == 2 && group.links[0].first && group.links[1].first && group.transferPort == "0";
        },
        20000));
    ASSERT_EQ(group.links.size(), 2u);
    EXPECT_EQ(group.transferPeer, group.links[0].second);
    EXPECT_EQ(group.transferPeer.rfind("127.0.0.1:", 0), 0u) << group.transferPeer;
    EXPECT_NE(group.links[0].second, group.links[1].second);
    EXPECT_GE(group.since, beforeMain);
    EXPECT_LE(group.since, nowMs());
    const int64_t mainSince = group.since;

    // The standby takes over.
    const int64_t beforeStandby = nowMs();
    CS104_Connection_sendStartDT(standby.get());
    EXPECT_TRUE(kavex::test::WaitUntil([&] { return (group = read()).transferPort == "1"; }, 20000));
    EXPECT_EQ(group.transferPeer, group.links.size() == 2 ? group.links[1].second : "") << group.transferPeer;
    EXPECT_GE(group.since, std::max(beforeStandby, mainSince));

    // Its connection ends: the main one is open, stopped, and has none.
    standby.reset();
    EXPECT_TRUE(kavex::test::WaitUntil(
        [&] {
            group = read();
            return group.links.size() == 2 && !group.links[1].first && group.transferPort.empty();
        },
        20000));
    EXPECT_TRUE(group.links.size() == 2 && group.links[0].first);
}
#endif

TEST_F(WebPage, OperatorWatchesSwitchesAndReadsTheLineInChromium)
{
    if (!Exists(kChromium))
        GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
    ASSERT_TRUE(Exists(kDriverDir + "/node_modules/puppeteer-core"))
        << "puppeteer-core is not installed in " << kDriverDir << ": npm ci failed when building";
#ifndef KAVEX_HAVE_LIB60870
    GTEST_SKIP() << "the lib60870-C peer was not found";
#else
    // The driver switches the Modbus device off and on again, twice, and
    // waits for the gateway to give it up and to poll it again: the master
    // gives it up after two unanswered requests (not five) and tries it
    // again 2 s later (not 5).
    // The generator's toggling input alarms when on.
    const std::string web = "WebConfiguration = false, GeneralInterrogationForwarding = false }";
    std::string plant = DemoPlantWithModbusTimers("1000 ms", 2, "2 s");
    ASSERT_NE(plant.find(web), std::string::npos);
    WritePlant(kavex::test::Replace(plant, web,
                                    "WebConfiguration = false, GeneralInterrogationForwarding = false, "
                                    "Alarms = \"di 31 on\" }"));
    ASSERT_FALSE(HasFailure());
    {
        SCOPED_TRACE("without a web user: read-only");
        const std::unique_ptr<ChildProcess> running = StartGateway();
        ASSERT_FALSE(HasFailure());
        kavex::test::InterrogatingCentre centre;
        ASSERT_TRUE(kavex::test::WaitUntil([&] { return centre.Connect(iec104Port); }, 20000));
        std::string output;
        EXPECT_EQ(Drive("open", output), 0) << "the driver's output is above";
    }
    // With the login the device stays on: the master waits longer before it
    // gives the device up (a loaded machine may hold its answers back a
    // second), since an output of a device given up is refused at once.
    WritePlant(kavex::test::Replace(DemoPlantWithModbusTimers("3000 ms", 5, "2 s"), web,
                                    "WebConfiguration = false, GeneralInterrogationForwarding = false, "
                                    "Alarms = \"di 31 on\" }"));
    WithWebUser();
    {
        SCOPED_TRACE("with the login");
        const std::unique_ptr<ChildProcess> running = StartGateway();
        ASSERT_FALSE(HasFailure());
        ChildProcess& gateway = *running;
        kavex::test::InterrogatingCentre centre;
        ASSERT_TRUE(kavex::test::WaitUntil([&] { return centre.Connect(iec104Port); }, 20000));
        std::string output;
        // The gateway's lines of the commands and the device's polling say
        // why an output was refused.
        EXPECT_EQ(Drive("login", output), 0) << "the driver's output is above; the gateway's lines of commands:\n"
                                             << CommandLines(Log());

        if (const char* seconds = std::getenv("KAVEX_PAGE_WATCH_SECONDS")) {
            // The gateway's processor time while nobody watches, then while
            // one browser watches the plant view for as long.
            const double watchSeconds = std::atof(seconds);
            const double idleStart = ProcessTicks(gateway.Pid());
            const auto idleFrom = std::chrono::steady_clock::now();
            kavex::test::WaitUntil([&] { return std::chrono::steady_clock::now() - idleFrom >
                                                std::chrono::duration<double>(watchSeconds); },
                                   static_cast<int>(watchSeconds * 1000) + 5000);
            const double idle = (ProcessTicks(gateway.Pid()) - idleStart) / static_cast<double>(::sysconf(_SC_CLK_TCK)) /
                                std::chrono::duration<double>(std::chrono::steady_clock::now() - idleFrom).count();
            std::cout << "gateway processor unwatched: " << idle * 100 << " % of one core\n";
            double before = 0;
            auto start = std::chrono::steady_clock::now();
            double share = -1;
            std::string watched;
            ::setenv("KAVEX_WATCH_SECONDS", seconds, 1);
            Drive("watch", watched, [&](const std::string& line) {
                if (line.rfind("WATCHING", 0) == 0) {
                    before = ProcessTicks(gateway.Pid());
                    start = std::chrono::steady_clock::now();
                } else if (line.rfind("WATCHED", 0) == 0) {
                    const double ticks = ProcessTicks(gateway.Pid()) - before;
                    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                    share = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)) / wall;
                }
            });
            std::cout << "gateway processor while watched: " << share * 100 << " % of one core\n";
        }
    }
#endif
}

// The page at plant scale: the demo plant grown to 65,535 objects, 20,000
// of them changed by an event generator every 2 s, watched with the login
// until the web server has taken 100,000 events. The driver checks what the
// page shows: every object and event its filters let through and none
// other, the changes as they come, the older events paged back. How fast
// the page is at this scale is bench/bench_page.cpp's to measure.
// A suite of its own: ctest gives each suite its time, and this one waits
// minutes for the gateway to take its events.
class WebPageAtScale : public WebPage {};

TEST_F(WebPageAtScale, ShowsAndFiltersAPlantOf65535ObjectsAnd100000Events)
{
    if (!Exists(kChromium))
        GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
    ASSERT_TRUE(Exists(kDriverDir + "/node_modules/puppeteer-core"))
        << "puppeteer-core is not installed in " << kDriverDir << ": npm ci failed when building";
    std::string plant = DemoPlant();
    const auto demo = ::Gateway::SetupTool::BuildPlant(plant, "plant.toml", std::string(KAVEX_SOURCE_DIR) + "/demo/");
    const std::string table = ::Gateway::SetupTool::CheckSetup(demo.setup, demo.xml).table;
    const std::size_t counted = table.find(" objects in ");
    ASSERT_NE(counted, std::string::npos) << table;
    const long demoObjects = std::atol(table.substr(table.rfind('\n', counted) + 1).c_str());
    ASSERT_GT(demoObjects, 0);
    const long generated = 20000;
    const long standing = 65535 - demoObjects - generated;
    plant += "\n[[port]]\nname = \"bulk\"\ntype = \"virtual\"\nprotocol = \"event-generator\"\nrole = \"master\"\n"
             "xml = { GeneralInterrogationForwarding = false }\n"
             "\n[[device]]\nname = \"bulk\"\ncomment = \"Generated load\"\nport = \"bulk\"\ntime-sync-forwarding = false\n";
    // The generator's objects start with an analog input (a digital input
    // first would be its link state).
    // The web server takes one event of each kind a step: all three kinds
    // change.
    static const char* const kChanging[] = {"ai", "di", "counter"};
    for (long n = 0; n < generated; ++n)
        plant += std::string("\n  [[device.object]]\n  kind = \"") + kChanging[n % 3] +
                 "\"\n  address = " + std::to_string(200000 + n) + "\n  comment = \"Load " + std::to_string(n) + "\"\n";
    static const char* const kKinds[] = {"di", "ai", "counter"};
    for (long n = 0; n < standing; ++n)
        plant += std::string("\n[[object]]\nkind = \"") + kKinds[n % 3] + "\"\naddress = " +
                 std::to_string(300000 + n) + "\ncomment = \"Station point " + std::to_string(n) + "\"\n";
    WritePlant(plant);
    ASSERT_FALSE(HasFailure());
    WithWebUser();
    const std::unique_ptr<ChildProcess> running = StartGateway();
    ASSERT_FALSE(HasFailure());
    std::string output;
    EXPECT_EQ(Drive("scale", output), 0) << "the driver's output is above";
}

} // namespace
