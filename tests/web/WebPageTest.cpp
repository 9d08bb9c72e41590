// The station's page in a real browser: Debian's chromium, driven headless
// through its DevTools protocol by puppeteer-core (tests/web/browser), over
// the demo gateway with its outside peers: the demo's Modbus device (which
// the driver switches off and on) and a lib60870-C control centre on the
// IEC 104 slave. First without a web user (read-only: commands refused,
// traffic hidden), then with the login (commands confirmed, traffic shown).
// The page's command request as docs/commands.md gives it is sent by the
// browser too, to a libmodbus device that records what it receives.
// With KAVEX_SCREENSHOTS set, the screenshots go there (docs/screenshots);
// with KAVEX_PAGE_WATCH_SECONDS, the gateway's processor time while the
// browser watches is measured and printed.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "FloodPlant.h"
#include "LibmodbusSlave.h"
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

    // The plant grown to 65,535 objects: 20,000 of them an event generator's
    // (every 2 s each changes), the rest standing objects of the station.
    std::string GrownTo65535Objects(std::string plant)
    {
        const auto base =
            ::Gateway::SetupTool::BuildPlant(plant, "plant.toml", std::string(KAVEX_SOURCE_DIR) + "/demo/");
        const std::string table = ::Gateway::SetupTool::CheckSetup(base.setup, base.xml).table;
        const std::size_t counted = table.find(" objects in ");
        EXPECT_NE(counted, std::string::npos) << table;
        const long baseObjects =
            counted == std::string::npos ? 0 : std::atol(table.substr(table.rfind('\n', counted) + 1).c_str());
        EXPECT_GT(baseObjects, 0);
        const long generated = 20000;
        const long standing = 65535 - baseObjects - generated;
        kavex::test::AppendFlood(plant, generated, standing);
        return plant;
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

// Every object shows the device it belongs to: each of a generated device's
// many objects of every kind, not the first of each kind only; a formula's
// result shows "formula".
TEST_F(WebPage, EveryObjectShowsItsDevice)
{
    std::string plant = DemoPlant() +
                        "\n[[port]]\nname = \"bulk\"\ntype = \"virtual\"\nprotocol = \"event-generator\"\n"
                        "role = \"master\"\nxml = { GeneralInterrogationForwarding = false }\n"
                        "\n[[device]]\nname = \"bulk\"\ncomment = \"Generated load\"\nport = \"bulk\"\n"
                        "time-sync-forwarding = false\n";
    static const char* const kKinds[] = {"ai", "di", "counter"};
    const int generated = 30;
    for (int n = 0; n < generated; ++n)
        plant += std::string("\n  [[device.object]]\n  kind = \"") + kKinds[n % 3] + "\"\n  address = " +
                 std::to_string(200000 + n) + "\n  comment = \"Load " + std::to_string(n) + "\"\n";
    WritePlant(plant);
    ASSERT_FALSE(HasFailure());
    const std::unique_ptr<ChildProcess> running = StartGateway();
    ASSERT_FALSE(HasFailure());
    const kavex::test::HttpAnswer answer =
        kavex::test::Curl({"-s", "http://127.0.0.1:" + std::to_string(webPort) + "/objects.json"});
    ASSERT_EQ(answer.status, 200) << answer.body;
    // Each object's address and device, as the page reads them.
    std::map<std::string, std::string> device;
    static const std::regex object("\\{\"n\":\"[^\"]*\",\"a\":\"([^\"]*)\",\"l\":\"[^\"]*\",\"d\":\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(answer.body.begin(), answer.body.end(), object); it != std::sregex_iterator();
         ++it)
        device[(*it)[1].str()] = (*it)[2].str();
    for (int n = 0; n < generated; ++n)
        EXPECT_EQ(device[std::to_string(200000 + n)], "Generated load") << n;
    EXPECT_EQ(device["121"], "Event generator");
    EXPECT_EQ(device["41"], "formula");
    EXPECT_EQ(device["131"], "formula");
    EXPECT_EQ(device["112"], "Modbus demo device");
    // The page's columns name the same devices for every object.
    const kavex::test::HttpAnswer columns = kavex::test::Curl(
        {"-s", "http://127.0.0.1:" + std::to_string(webPort) + "/objects.json?form=columns"});
    ASSERT_EQ(columns.status, 200) << columns.body;
    EXPECT_EQ(kavex::test::ListedColumns(columns.body), kavex::test::ListedObjects(answer.body));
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

// The gzip member's inflated bytes; empty with a failure when it is none.
std::string Inflated(const std::string& packed)
{
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
    std::string out;
    char block[65536];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    stream.avail_in = static_cast<uInt>(packed.size());
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(block);
        stream.avail_out = sizeof block;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(block, sizeof block - stream.avail_out);
    }
    inflateEnd(&stream);
    EXPECT_EQ(result, Z_STREAM_END) << "no complete gzip member";
    return result == Z_STREAM_END ? out : std::string();
}

// The page's first load as a browser asks for it: the files and the large
// documents come gzip-compressed and inflate to the plain answer's bytes; a
// request that does not ask for gzip (or refuses it with q=0) gets them
// plain. The whole first load of the demo, headers and bodies as they go
// over the wire, stays within 60 kB.
TEST_F(WebPage, TheFirstLoadGoesCompressedToABrowserThatAsksForGzip)
{
    const std::unique_ptr<ChildProcess> running = StartGateway();
    ASSERT_FALSE(HasFailure());
    const std::string base = "http://127.0.0.1:" + std::to_string(webPort);
    std::size_t plainBytes = 0;
    std::size_t wireBytes = 0;
    // The objects' list in its object form is no part of the page's load.
    for (const char* document : {"/", "/page.js", "/page.css", "/plant.json", "/objects.json?form=columns",
                                 "/objects.json", "/values.json?since=0", "/alarms.json?count=1"}) {
        SCOPED_TRACE(document);
        const kavex::test::HttpAnswer plain = kavex::test::Curl({"-s", base + document});
        const kavex::test::HttpAnswer refused =
            kavex::test::Curl({"-s", "-H", "Accept-Encoding: gzip;q=0, identity", base + document});
        const kavex::test::HttpAnswer packed =
            kavex::test::Curl({"-s", "-H", "Accept-Encoding: deflate, gzip;q=0.8, br", base + document});
        ASSERT_EQ(plain.status, 200);
        ASSERT_EQ(packed.status, 200);
        EXPECT_FALSE(plain.HasHeader("Content-Encoding")) << plain.headers;
        EXPECT_FALSE(refused.HasHeader("Content-Encoding")) << refused.headers;
        if (std::string(document) != "/objects.json") {
            plainBytes += plain.headers.size() + plain.body.size();
            wireBytes += packed.headers.size() + packed.body.size();
        }
        if (plain.body.size() < 1024) {
            // Too small to gain: as it is.
            EXPECT_FALSE(packed.HasHeader("Content-Encoding")) << packed.headers;
            continue;
        }
        EXPECT_TRUE(packed.HasHeader("Content-Encoding: gzip")) << packed.headers;
        EXPECT_TRUE(packed.HasHeader("Vary: Accept-Encoding")) << packed.headers;
        EXPECT_TRUE(plain.HasHeader("Vary: Accept-Encoding")) << plain.headers;
        // The values and the lines' counters move between requests; the
        // rest is the same text.
        const std::string name = document;
        if (name.rfind("/values.json", 0) != 0 && name != "/plant.json") {
            EXPECT_EQ(Inflated(packed.body), plain.body);
            EXPECT_EQ(refused.body, plain.body);
        } else {
            EXPECT_EQ(Inflated(packed.body).rfind("{", 0), 0u);
        }
    }
    std::cout << "first load of the demo: " << plainBytes << " bytes plain, " << wireBytes << " with gzip\n";
    EXPECT_LE(wireBytes, 60u * 1000u);
}

// The objects' list carries a validator (plain and compressed each their
// own); asked again with it, the answer is 304 without a body, in either
// form; a validator that no longer holds gets the whole list. The same for
// its columns.
TEST_F(WebPage, TheObjectsListIsRevalidatedWithItsETag)
{
    const std::unique_ptr<ChildProcess> running = StartGateway();
    ASSERT_FALSE(HasFailure());
    auto tagOf = [](const kavex::test::HttpAnswer& answer) {
        std::smatch found;
        static const std::regex etag("ETag: (\"[^\"\r\n]*\")", std::regex::icase);
        return std::regex_search(answer.headers, found, etag) ? found[1].str() : std::string();
    };
    for (const char* form : {"", "?form=columns"}) {
        SCOPED_TRACE(form);
        const std::string url = "http://127.0.0.1:" + std::to_string(webPort) + "/objects.json" + form;
        const kavex::test::HttpAnswer plain = kavex::test::Curl({"-s", url});
        const kavex::test::HttpAnswer packed = kavex::test::Curl({"-s", "-H", "Accept-Encoding: gzip", url});
        ASSERT_EQ(plain.status, 200);
        const std::string plainTag = tagOf(plain);
        const std::string packedTag = tagOf(packed);
        ASSERT_FALSE(plainTag.empty()) << plain.headers;
        ASSERT_FALSE(packedTag.empty()) << packed.headers;
        EXPECT_NE(plainTag, packedTag);
        EXPECT_FALSE(plain.HasHeader("no-store")) << plain.headers;
        for (const std::string& tag : {plainTag, packedTag}) {
            const kavex::test::HttpAnswer again =
                kavex::test::Curl({"-s", "-H", "Accept-Encoding: gzip", "-H", "If-None-Match: " + tag, url});
            EXPECT_EQ(again.status, 304) << tag << "\n" << again.headers;
            EXPECT_TRUE(again.body.empty());
        }
        const kavex::test::HttpAnswer stale =
            kavex::test::Curl({"-s", "-H", "If-None-Match: \"0-0000000000000000\"", url});
        EXPECT_EQ(stale.status, 200);
        EXPECT_EQ(stale.body, plain.body);
    }
    // The page's own file: its compressed form revalidates as well.
    const std::string page = "http://127.0.0.1:" + std::to_string(webPort) + "/page.js";
    const kavex::test::HttpAnswer script = kavex::test::Curl({"-s", "-H", "Accept-Encoding: gzip", page});
    ASSERT_TRUE(script.HasHeader("Content-Encoding: gzip")) << script.headers;
    EXPECT_EQ(kavex::test::Curl({"-s", "-H", "Accept-Encoding: gzip", "-H", "If-None-Match: " + tagOf(script), page})
                  .status,
              304);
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

// ---- The page's command request, judged by chromium ----
namespace page_commands {

using kavex::test::modbus::LibmodbusSlave;

// The driver's command terminal (page-test.js, phase "commands") as a child
// process: one request a line on its input, one "ANSWER <json>" line back.
class CommandTerminal {
public:
    explicit CommandTerminal(const std::string& command)
    {
        // Its input is a socket, so a write to a terminal that has ended
        // fails instead of raising SIGPIPE in the test. Close-on-exec: the
        // gateway started later must not hold the terminal's input open
        // (it would never see its end).
        int in[2], out[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
            return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[1], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(out[1], STDERR_FILENO);
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[1]);
        ::close(out[1]);
        m_in = in[0];
        m_out = out[0];
    }
    ~CommandTerminal()
    {
        if (m_in >= 0)
            ::close(m_in);
        // At the end of its input the terminal closes chromium and ends.
        if (m_pid > 0 && !kavex::test::WaitUntil([&] { return ::waitpid(m_pid, nullptr, WNOHANG) == m_pid; }, 20000)) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0)
            ::close(m_out);
    }
    // The next line that starts with the prefix (the lines before it kept
    // in Output()), without the prefix; nullopt when none came in time.
    std::optional<std::string> Line(const std::string& prefix, int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const std::size_t end = m_pending.find('\n');
            if (end != std::string::npos) {
                const std::string line = m_pending.substr(0, end);
                m_pending.erase(0, end + 1);
                if (line.rfind(prefix, 0) == 0)
                    return line.substr(prefix.size());
                m_output += line + "\n";
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            pollfd readable{m_out, POLLIN, 0};
            if (m_out < 0 || left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char buffer[65536];
            const ssize_t n = ::read(m_out, buffer, sizeof buffer);
            if (n <= 0)
                return std::nullopt;
            m_pending.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Asks one request (a JSON object); answers the terminal's answer. A
    // terminal that did not answer is asked nothing more (Alive()).
    boost::property_tree::ptree Ask(const std::string& request)
    {
        boost::property_tree::ptree answer;
        if (!m_alive)
            return answer;
        const std::string line = request + "\n";
        if (m_in < 0 || ::send(m_in, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
            m_alive = false;
            ADD_FAILURE() << "the terminal takes no request: " << request << "\n" << Output();
            return answer;
        }
        const std::optional<std::string> text = Line("ANSWER ", 30000);
        if (!text) {
            m_alive = false;
            ADD_FAILURE() << "no answer to " << request << "\n" << Output();
            return answer;
        }
        std::istringstream json(*text);
        boost::property_tree::read_json(json, answer);
        return answer;
    }
    // Everything else the terminal printed.
    std::string Output() const { return m_output + m_pending; }
    bool Alive() const { return m_alive; }

private:
    bool m_alive = true;
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_pending;
    std::string m_output;
};

std::string JsonText(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// The outputs the page commands, as the demo's point list gives them and
// the test adds them (the extra columns: double, raw): the page's kind, its
// id (its place among the outputs of its kind), its address, and the coil
// or holding register it writes at the device (0-based).
struct PageOutput {
    const char* type;
    int id;
    int address;
    const char* at;  // where the device has it, as Writes() names it
};
const PageOutput kPageOutputs[] = {
    {"DO", 0, 301, "coil 100"},       // the demo's, select before operate
    {"DO", 1, 302, "coil 101"},       // the demo's
    {"DO", 2, 303, "coils 102"},      // a double: coils 102 (off) and 103 (on)
    {"DO", 3, 304, "coils 104"},      // a double, select before operate
    {"AO", 0, 401, "register 100"},   // the demo's: normalised, scale 0 ... 1000
    {"AO", 1, 402, "register 102"},   // a float through raw 0 ... 100, scale 0 ... 1000
    {"AO", 2, 403, "register 103"},   // the same, select before operate
    {"AO", 3, 404, "register 104"},   // a scaled one, a 16-bit register with its sign
};
const char* const kAddedPoints =
    "do,303,103,,,,,Coils 102-103 (double),,true,\n"
    "do,304,105,,,,true,Coils 104-105 (double),,true,\n"
    "ao,402,40103,uint16,float,0:1000,,Holding register 102,,,0:100\n"
    "ao,403,40104,uint16,float,0:1000,true,Holding register 103,,,0:100\n"
    "ao,404,40105,int16,scaled,,,Holding register 104,,,\n";

// A form field's value in a request ("" none).
std::string Field(const std::string& fields, const std::string& name)
{
    std::smatch match;
    return std::regex_search(fields, match, std::regex("(^|&)" + name + "=([^&]*)")) ? match[2].str() : "";
}

const PageOutput* OutputOf(const std::string& fields)
{
    for (const PageOutput& o : kPageOutputs)
        if (Field(fields, "type") == o.type && Field(fields, "id") == std::to_string(o.id))
            return &o;
    return nullptr;
}

// The writes among the device's request frames (Modbus TCP: the MBAP
// header, then the PDU) from the one at from: "coil 100 = 1", "coils 102
// = 2" (the two bits, the first coil the lowest), "register 102 = 125".
std::vector<std::string> Writes(const std::vector<LibmodbusSlave::Frame>& frames, std::size_t from)
{
    std::vector<std::string> writes;
    for (std::size_t i = from; i < frames.size(); ++i) {
        const LibmodbusSlave::Frame& f = frames[i];
        if (f.size() < 12)
            continue;
        const int element = (f[8] << 8) | f[9];
        const int word = (f[10] << 8) | f[11];
        if (f[7] == 5)
            writes.push_back("coil " + std::to_string(element) + " = " + (word == 0xFF00 ? "1" : "0"));
        else if (f[7] == 6)
            writes.push_back("register " + std::to_string(element) + " = " + std::to_string(word));
        else if (f[7] == 15 && f.size() >= 14 && word >= 1 && word <= 8)
            writes.push_back((word == 1 ? "coil " : "coils ") + std::to_string(element) + " = " +
                             std::to_string(f[13] & ((1 << word) - 1)));
        else if (f[7] == 16 && f.size() >= 15)
            for (int n = 0; n < word && f.size() >= static_cast<std::size_t>(15 + 2 * n); ++n)
                writes.push_back("register " + std::to_string(element + n) + " = " +
                                 std::to_string((f[13 + 2 * n] << 8) | f[14 + 2 * n]));
    }
    return writes;
}

// One step of a case: a request of the page (its form's fields but the
// token), the session that sends it and the token it sends, and what
// follows: the HTTP status, the confirmation the output then shows (""
// nothing new: a refusal or a cancel), and the value the device gets at
// the output's first coil or register (-1 nothing).
struct PageStep {
    std::string fields;
    int status;
    std::string shown;
    int written;
    int session = 0;         // 0 the operator's session, 1 another session of the operator
    std::string token = "fresh";  // asked right before; "stale": the one before; another text: sent as it is
};
struct PageCase {
    std::string what;
    std::vector<PageStep> steps;
};

// The example of docs/commands.md ("The page's command by hand"): its
// requests, each with the status it promises and the confirmation it says
// the output then shows. What the device gets from each is this table's
// (the docs do not say it): the example's requests in their order.
struct ExampleDevice {
    int written;
    const char* shown;  // where the docs say none
};
const ExampleDevice kExampleDevice[] = {
    {-1, ""}, {-1, "select OK"}, {1, "exec done OK"}, {-1, ""}, {0, "exec done OK"}, {-1, ""},
};

PageCase DocsExample()
{
    PageCase example{"the example of docs/commands.md", {}};
    const std::string docs = TempDir::Read(std::string(KAVEX_SOURCE_DIR) + "/docs/commands.md");
    const std::size_t section = docs.find("### The page's command by hand");
    const std::size_t block = docs.find("```sh\n", section);
    const std::size_t end = docs.find("```\n", block + 6);
    if (section == std::string::npos || block == std::string::npos || end == std::string::npos) {
        ADD_FAILURE() << "docs/commands.md has no shell example under \"The page's command by hand\"";
        return example;
    }
    const std::string script = docs.substr(block, end - block);
    // The terminal sends what the example's send() sends: the fields, then
    // the token the session just asked /qv7token.xml for.
    EXPECT_NE(script.find("--data \"$1&token=$(token)\""), std::string::npos) << script;
    EXPECT_NE(script.find("\"$gw/qv7token.xml\""), std::string::npos) << script;
    std::istringstream lines(script);
    const std::regex send(R"re(^send '([^']*)'\s*#\s*(\d{3}))re");
    const std::regex shows(R"re(^#.*command="(\w+)" confirmation="([^"]*)")re");
    std::vector<std::string> said;  // the confirmation the docs say each request is followed by
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, send)) {
            example.steps.push_back({match[1].str(), std::stoi(match[2].str()), "", -1});
            said.emplace_back();
        } else if (std::regex_search(line, match, shows) && !example.steps.empty()) {
            EXPECT_EQ(match[1].str(), Field(example.steps.back().fields, "action")) << line;
            said.back() = match[2].str();
        }
    }
    EXPECT_EQ(example.steps.size(), std::size(kExampleDevice))
        << "the docs' example has other requests than those whose outcome at the device this table knows:\n"
        << script;
    for (std::size_t n = 0; n < example.steps.size() && n < std::size(kExampleDevice); ++n) {
        example.steps[n].written = kExampleDevice[n].written;
        example.steps[n].shown = said[n].empty() ? kExampleDevice[n].shown : said[n];
    }
    return example;
}

std::string Request(const char* type, int id, int address, const char* action, const std::string& value)
{
    return std::string("type=") + type + "&id=" + std::to_string(id) + "&addressUp=" + std::to_string(address) +
           "&action=" + action + "&value=" + value;
}

// The cases beyond the docs' example, over every kind of output the page
// commands. Each output's answers follow one another so that each can be
// told from the one before (its value, command or confirmation differs).
std::vector<PageCase> MoreCases()
{
    auto D = [](int id, int address, const char* action, const char* value) {
        return Request("DO", id, address, action, value);
    };
    auto A = [](int id, int address, const char* action, const char* value) {
        return Request("AO", id, address, action, value);
    };
    return {
        // A double command writes the output's two coils: on 10, off 01.
        {"a double output executed on", {{D(2, 303, "execute", "on"), 200, "exec done OK", 2}}},
        {"a double output selected and executed off",
         {{D(3, 304, "select", "off"), 200, "select OK", -1}, {D(3, 304, "execute", "off"), 200, "exec done OK", 1}}},
        {"a double output executed without a select", {{D(3, 304, "execute", "on"), 409, "", -1}}},
        {"a select cancelled, then its execute",
         {{D(3, 304, "select", "on"), 200, "select OK", -1},
          {D(3, 304, "cancel", "on"), 200, "", -1},
          {D(3, 304, "execute", "on"), 409, "", -1}}},
        {"a cancel with nothing to cancel", {{D(3, 304, "cancel", "on"), 409, "", -1}}},
        {"another session's select serves no one else",
         {{D(3, 304, "select", "off"), 200, "select OK", -1, 1},
          {D(3, 304, "execute", "off"), 409, "", -1, 0},
          {D(3, 304, "execute", "off"), 200, "exec done OK", 1, 1}}},
        {"a text for a state", {{D(1, 302, "execute", "yes"), 400, "", -1}}},
        {"a state given as its number", {{D(1, 302, "execute", "2"), 200, "exec done OK", 1}}},
        // The magnitude: half of a normalised output's scale 0 ... 1000 is
        // 500; 12.5 of the raw 0 ... 100 is 125 of the register's 0 ... 1000.
        {"a normalised set-point", {{A(0, 401, "execute", "0.5"), 200, "exec done OK", 500}}},
        {"a normalised set-point beyond -1 ... +1", {{A(0, 401, "execute", "1.5"), 400, "", -1}}},
        {"a scaled set-point", {{A(3, 404, "execute", "-1234"), 200, "exec done OK", 0xFB2E}}},
        {"a fraction for a scaled set-point", {{A(3, 404, "execute", "12.5"), 400, "", -1}}},
        {"a set-point through the raw range", {{A(1, 402, "execute", "12.5"), 200, "exec done OK", 125}}},
        {"a set-point beyond the raw range", {{A(1, 402, "execute", "150"), 400, "", -1}}},
        {"a state for a set-point", {{A(1, 402, "execute", "on"), 400, "", -1}}},
        {"a selecting set-point: the execute of another value, then of the selected one",
         {{A(2, 403, "select", "25"), 200, "select OK", -1},
          {A(2, 403, "execute", "50"), 409, "", -1},
          {A(2, 403, "execute", "25"), 200, "exec done OK", 250}}},
        {"a wrong and a stale token",
         {{A(1, 402, "execute", "50"), 403, "", -1, 0, "00000000"},
          {A(1, 402, "execute", "50"), 403, "", -1, 0, "stale"},
          {A(1, 402, "execute", "50"), 200, "exec done OK", 500}}},
    };
}

// An output's element in the object states document: its value, its last
// command and that command's confirmation ("" each where it has none).
struct Shown {
    std::string element, value, command, confirmation;
    bool operator==(const Shown& o) const
    {
        return value == o.value && command == o.command && confirmation == o.confirmation;
    }
};
Shown ShownIn(const std::string& states, const std::string& type, const std::string& address)
{
    Shown shown;
    std::smatch match;
    if (!std::regex_search(states, match,
                           std::regex("<object type=\"" + type + "\" addressUp=\"" + address + "\"[^>]*>[^<]*</object>")))
        return shown;
    shown.element = match[0].str();
    if (std::regex_search(shown.element, match, std::regex(">([^<]*)<")))
        shown.value = match[1].str();
    if (std::regex_search(shown.element, match, std::regex("command=\"([^\"]*)\"")))
        shown.command = match[1].str();
    if (std::regex_search(shown.element, match, std::regex("confirmation=\"([^\"]*)\"")))
        shown.confirmation = match[1].str();
    return shown;
}

} // namespace page_commands

// The page's command request as docs/commands.md gives it, sent by Debian's
// chromium (two sessions of the operator, logged in with digest) to the
// running gateway, with a libmodbus device behind an output of each kind
// the page commands (single, double, normalised and scaled set-points, a
// set-point through a raw range, with and without select before operate):
// first the docs' own example, read from the docs, then the cases it leaves
// out. For each step: the HTTP status the page gets, the confirmation the
// output then shows in the object states document (read by the same
// browser), and what the device received (each write frame, nothing for a
// refusal).
TEST_F(WebPage, TheDocumentedCommandRequestInChromiumReachesTheDevice)
{
    namespace pc = page_commands;
    if (!Exists(kChromium))
        GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
    ASSERT_TRUE(Exists(kDriverDir + "/node_modules/puppeteer-core"))
        << "puppeteer-core is not installed in " << kDriverDir << ": npm ci failed when building";
    std::vector<pc::PageCase> cases = {pc::DocsExample()};
    ASSERT_FALSE(HasFailure());
    for (pc::PageCase& c : pc::MoreCases())
        cases.push_back(std::move(c));

    // The demo's plant, its Modbus device's point list grown by the outputs
    // the demo lacks, and the operator's login as docs/plant-keys.md gives
    // it (operator, s3cret). The master waits long for the device, so a
    // loaded machine never has it given up.
    tmp.Write("points.csv", kavex::test::Replace(TempDir::Read(std::string(KAVEX_SOURCE_DIR) +
                                                               "/demo/plant-modbus-device.csv"),
                                                 ",comment,unit\n", ",comment,unit,double,raw\n") +
                                pc::kAddedPoints);
    std::string plant = DemoPlantWithModbusTimers("3000 ms", 5, "2 s");
    const std::string points = "points = \"plant-modbus-device.csv\"";
    const std::string web = "protocol = \"web-server\"\nrole = \"slave\"\n";
    ASSERT_NE(plant.find(points), std::string::npos);
    ASSERT_NE(plant.find(web), std::string::npos);
    plant = kavex::test::Replace(plant, points, "points = \"" + tmp.Path() + "/points.csv\"");
    plant = kavex::test::Replace(plant, web,
                                 web + "web-user = \"operator\"\nweb-password-ha1 = \"ed8e8cfce0fc3360a3d1d80588534fb9\"\n");
    WritePlant(plant);
    ASSERT_FALSE(HasFailure());
    const std::unique_ptr<pc::LibmodbusSlave> device = pc::LibmodbusSlave::Tcp(1, modbusPort);
    const std::unique_ptr<ChildProcess> running = StartGateway();
    ASSERT_FALSE(HasFailure());

    fs::create_directories(tmp / "profile/commands");
    pc::CommandTerminal terminal("cd " + Gateway::System::ShellQuote(kDriverDir) +
                                 " && KAVEX_URL=http://127.0.0.1:" + std::to_string(webPort) + "/" +
                                 " KAVEX_PROFILE=" + Gateway::System::ShellQuote(tmp.Path() + "/profile/commands") +
                                 " KAVEX_USER=operator KAVEX_PASSWORD=s3cret exec node page-test.js commands");
    ASSERT_TRUE(terminal.Line("READY", 60000).has_value()) << terminal.Output();
    auto states = [&](int session) {
        return terminal.Ask("{\"op\": \"states\", \"session\": " + std::to_string(session) + "}").get<std::string>("text", "");
    };
    // The device is polled: its coil 0 reads good.
    // Every 20 ms at most: each look at the page's state is a request
    // through chromium.
    ASSERT_TRUE(kavex::test::WaitUntil(
        [&] {
            return states(0).find("<object type=\"DI\" addressUp=\"11\" isInvalid=\"false\" isNotTopical=\"false\"") !=
                   std::string::npos;
        },
        30000, 20))
        << states(0) << "\n" << CommandLines(Log());

    for (const pc::PageCase& c : cases) {
        for (std::size_t n = 0; n < c.steps.size() && terminal.Alive(); ++n) {
            const pc::PageStep& step = c.steps[n];
            SCOPED_TRACE(c.what + ", step " + std::to_string(n + 1) + ": " + step.fields + " (session " +
                         std::to_string(step.session) + ", token " + step.token + ")");
            const pc::PageOutput* output = pc::OutputOf(step.fields);
            const std::string type = pc::Field(step.fields, "type");
            const std::string address = pc::Field(step.fields, "addressUp");
            const pc::Shown before = pc::ShownIn(states(step.session), type, address);
            const std::size_t from = device->Requests().size();

            const int status =
                terminal
                    .Ask("{\"op\": \"send\", \"session\": " + std::to_string(step.session) +
                         ", \"body\": " + pc::JsonText(step.fields) + ", \"token\": " + pc::JsonText(step.token) + "}")
                    .get<int>("status", 0);
            EXPECT_EQ(status, step.status);
            // What the page shows once the device has answered: an answer
            // other than the one shown before the step (a value, command or
            // confirmation of its own), and the last of its command.
            const std::string action = pc::Field(step.fields, "action");
            std::string shown;
            if (status == 200 && action != "cancel") {
                pc::Shown now;
                const bool answered = kavex::test::WaitUntil(
                    [&] {
                        now = pc::ShownIn(states(step.session), type, address);
                        const bool last = action == "select" ? now.confirmation.rfind("select ", 0) == 0
                                                             : now.confirmation.rfind("exec done ", 0) == 0 ||
                                                                   now.confirmation == "exec NACK";
                        return !(now == before) && now.command == action && last;
                    },
                    20000, 20);
                EXPECT_TRUE(answered) << "before the step: " << before.element << "\nnow: " << now.element;
                shown = now.confirmation;
            }
            EXPECT_EQ(shown, step.shown);
            // What the device received: the step's write once it has
            // come, nothing for a step that writes none (a write of a
            // refused step that comes late is caught by a later step's).
            std::vector<std::string> wanted;
            if (step.written >= 0 && output != nullptr) {
                wanted.push_back(std::string(output->at) + " = " + std::to_string(step.written));
                kavex::test::WaitUntil([&] { return !pc::Writes(device->Requests(), from).empty(); }, 10000, 20);
            }
            const std::vector<std::string> writes = pc::Writes(device->Requests(), from);
            EXPECT_EQ(writes, wanted);
            // The table as it ran: the request, what the page got, what the
            // device received.
            std::string received;
            for (const std::string& w : writes)
                received += (received.empty() ? "" : ", ") + w;
            std::cout << c.what << " | " << step.fields << " (session " << step.session << ", token " << step.token
                      << ") | " << status << (shown.empty() ? "" : " " + shown) << " | "
                      << (received.empty() ? "nothing" : received) << "\n";
        }
    }
    if (HasFailure())
        std::cout << "the terminal's output:\n" << terminal.Output() << "the gateway's lines of commands:\n"
                  << CommandLines(Log());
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
    const std::string plant = GrownTo65535Objects(DemoPlant());
    ASSERT_FALSE(HasFailure());
    WritePlant(plant);
    ASSERT_FALSE(HasFailure());
    WithWebUser();
    const std::unique_ptr<ChildProcess> running = StartGateway();
    ASSERT_FALSE(HasFailure());
    std::string output;
    EXPECT_EQ(Drive("scale", output), 0) << "the driver's output is above";
}

// Alarms in a flood, as a plant of 65,535 objects meets it: 20,000 of them
// changed by the event generator every 2 s, more than the page's road takes,
// so the event journal drops what the road has not taken. Beside them a
// Modbus device (libmodbus) whose holding register 0 and coil 0 alarm
// (above 1000, on). Once the road loses events (/metrics), the register is
// set to 1500 and the coil on, later both back: the alarms view in chromium
// shows both raised, then both cleared, and says events were lost, while
// the road goes on losing the changes' own events.
// A suite of its own: ctest gives each suite its time.
class WebAlarmsInAFlood : public WebPage {};

TEST_F(WebAlarmsInAFlood, AlarmsFollowTheDeviceWhileThePagesRoadLosesEvents)
{
    namespace pc = page_commands;
    if (!Exists(kChromium))
        GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
    ASSERT_TRUE(Exists(kDriverDir + "/node_modules/puppeteer-core"))
        << "puppeteer-core is not installed in " << kDriverDir << ": npm ci failed when building";
    // The master waits long for the device, so a loaded machine never has
    // it given up.
    const std::string web = "WebConfiguration = false, GeneralInterrogationForwarding = false }";
    std::string plant = DemoPlantWithModbusTimers("3000 ms", 5, "2 s");
    ASSERT_NE(plant.find(web), std::string::npos);
    plant = kavex::test::Replace(plant, web,
                                 "WebConfiguration = false, GeneralInterrogationForwarding = false, "
                                 "Alarms = \"ai 101 above 1000; di 11 on\" }");
    WritePlant(GrownTo65535Objects(plant));
    ASSERT_FALSE(HasFailure());
    const std::unique_ptr<pc::LibmodbusSlave> device = pc::LibmodbusSlave::Tcp(1, modbusPort);
    device->SetRecording(false);
    const std::unique_ptr<ChildProcess> running = StartGateway();
    ASSERT_FALSE(HasFailure());

    // The events the page's road lost, as /metrics counts them.
    const std::regex lostLine("\nkavexgw_centre_events_lost_total\\{[^}]*protocol=\"Webserver\"[^}]*\\} (\\d+)\n");
    std::string metrics;
    auto lost = [&] {
        metrics = kavex::test::Curl({"-s", "http://127.0.0.1:" + std::to_string(webPort) + "/metrics"}).body;
        std::smatch m;
        return std::regex_search(metrics, m, lostLine) ? std::stoull(m[1].str()) : 0ull;
    };
    ASSERT_TRUE(kavex::test::WaitUntil([&] { return lost() > 0; }, 120000, 500)) << metrics;

    fs::create_directories(tmp / "profile/alarms");
    pc::CommandTerminal view("cd " + Gateway::System::ShellQuote(kDriverDir) + " && KAVEX_URL=http://127.0.0.1:" +
                             std::to_string(webPort) + "/" +
                             " KAVEX_PROFILE=" + Gateway::System::ShellQuote(tmp.Path() + "/profile/alarms") +
                             " exec node page-test.js alarms");
    ASSERT_TRUE(view.Line("READY", 60000).has_value()) << view.Output();
    // What the view shows: each alarm as "<rule> <value> <cleared>" (the
    // cleared cell says "active" while it is), and the note on lost events.
    std::string shown;
    auto seen = [&](const std::vector<std::string>& alarms) {
        const boost::property_tree::ptree answer = view.Ask("{\"op\": \"view\"}");
        shown.clear();
        std::vector<std::string> rows;
        if (const auto list = answer.get_child_optional("rows"))
            for (const auto& row : *list) {
                rows.push_back(row.second.get<std::string>("rule", "") + " " +
                               row.second.get<std::string>("value", "") + " " +
                               (row.second.get<std::string>("cleared", "") == "active" ? "active" : "cleared"));
                shown += rows.back() + "\n";
            }
        const std::string note = answer.get<std::string>("lost", "");
        shown += note;
        return rows == alarms && note.find(" lost at the gateway before this page could take them") != std::string::npos;
    };

    const uint64_t lostBefore = lost();
    device->SetHoldingRegister(0, 1500);
    device->SetCoil(0, true);
    EXPECT_TRUE(kavex::test::WaitUntil(
        [&] { return !view.Alive() || seen({"di 11 on on active", "ai 101 above 1000 1500 active"}) ||
                     seen({"ai 101 above 1000 1500 active", "di 11 on on active"}); },
        60000, 500))
        << shown << "\n" << view.Output();
    const uint64_t lostAfterRaise = lost();
    EXPECT_GT(lostAfterRaise, lostBefore) << "the road lost no event while the alarms were raised";

    device->SetHoldingRegister(0, 0);
    device->SetCoil(0, false);
    EXPECT_TRUE(kavex::test::WaitUntil(
        [&] { return !view.Alive() || seen({"di 11 on on cleared", "ai 101 above 1000 1500 cleared"}) ||
                     seen({"ai 101 above 1000 1500 cleared", "di 11 on on cleared"}); },
        60000, 500))
        << shown << "\n" << view.Output();
    EXPECT_GT(lost(), lostAfterRaise) << "the road lost no event while the alarms were cleared";
    std::cout << "events the page's road lost: " << lost() << "\n";
}

} // namespace
