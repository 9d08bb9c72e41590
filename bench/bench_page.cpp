// The station's page at plant scale, in Debian's chromium (headless, driven
// by tests/web/browser/page-test.js through puppeteer-core): the demo plant
// grown to 65,535 objects, 20,000 of them (analog and digital inputs and
// counters, a third each) changed by an event generator every 2 s, watched
// with the operator's login until the gateway's web server has taken
// 100,000 events. The page measures its own main thread (performance.now()
// around the handler of each poll's answer and each filter change, with the
// layout it causes) and chromium's long tasks (over 50 ms); the driver
// prints them, this program judges them against the page's goals:
//
//   values update and events update (parse included), median <= 16 ms,
//   worst <= 50 ms
//   a filter of the values or of the events, median <= 100 ms, worst <= 500 ms
//   no long task (over 50 ms) while typing into the filter or scrolling
//   as a wheel does (120 px a frame); scrolling a screen a frame (a drag
//   of the scroll bar) is printed, not judged: each frame then draws a
//   screen of new rows, whose layout and paint alone can pass 50 ms on a
//   loaded machine
//   the first load: <= 600 KB on the wire (every object and the first
//   values), the values' first rows drawn with their values <= 1 s after the
//   page's first byte (the time until every object and value is in, and the
//   long tasks of the load, are printed, not judged)
//
// An update or a long task is timed once, as it comes, so one the machine
// held up cannot be told from a slow one: the goals hold for the median, and
// the worst only catches a page that froze. A filter is timed three times
// from the same filter before it and the least counts. The figures are a
// browser's on a shared machine: run it on a quiet one.
//
// WebPageAtScale (tests/web/WebPageTest.cpp) checks on the same plant what
// the page shows; this program how fast.
//
//   bench_page   (kavex-gw, modbus_demo_device and the page_driver target
//                 built first; chromium and node installed)
//
// KAVEX_PAGE_FILES=DIR: the page's files (index.html, page.js, page.css)
// from DIR instead of the source tree, e.g. those of the commit before a
// change, for runs before and after it against the same gateway.
//
// KAVEX_PAGE_AB=DIR with KAVEX_PAGE_ROUNDS=N: an interleaved comparison
// against one gateway: the driver runs 2N times, the page's files from DIR
// ("before") and from the source tree ("after") in turn, each run's figures
// printed under its name; the gateway reads its page files at each request,
// so both pages meet the same plant, events and load. The goals are not
// judged in this form (the figures of one run are in the table printed).
//
// KAVEX_TRACE=1: each long task is printed with what ran inside it
// (chromium's trace: the script's functions, the collector, layout, paint)
// and the time the thread was on a processor in it, and each traced phase
// gives a figure "...-long-tasks-cpu-ms" of that time: on a loaded machine
// most of a long task's time can be the thread waiting for a processor.
// The tracing itself costs time, so its run's other figures are not
// comparable with an untraced run's.
//
// KAVEX_BENCH_SMOKE=1: a plant of about 2,000 objects, 2,000 events, 1 s
// watches: it shows that the whole still runs, its figures mean nothing.
// The gateway runs on a copy of the demo tree in a temporary folder (its
// listeners on 127.0.0.1, on free ports), as the tests run it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchRuns.h"
#include "FloodPlant.h"
#include "GatewayTree.h"
#include "LoopbackSockets.h"
#include "setuptool/PlantCheck.h"
#include "setuptool/PlantDescription.h"

namespace {

namespace fs = std::filesystem;

std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Single quotes around a word for sh -c.
std::string Quoted(const std::string& word) { return "'" + Replace(word, "'", "'\\''") + "'"; }

// The demo's ports moved to free ones, in its setup files and its plant.
struct Ports {
    std::map<std::string, uint16_t> moved;
    uint16_t Web() const { return moved.at("8080"); }
    uint16_t Modbus() const { return moved.at("1502"); }
};

// The demo plant with its ports moved, in one pass over its text (a port
// already put in must not be taken for a demo port it starts with).
std::string DemoPlant(const Ports& ports)
{
    const std::string demo = bench::ReadText(std::string(KAVEX_SOURCE_DIR) + "/demo/plant.toml");
    const std::string key = "tcp-port = ";
    std::string plant;
    std::size_t from = 0;
    for (std::size_t at = demo.find(key); at != std::string::npos; at = demo.find(key, from)) {
        const std::size_t digits = at + key.size();
        std::size_t end = digits;
        while (end < demo.size() && std::isdigit(static_cast<unsigned char>(demo[end])))
            ++end;
        const auto port = ports.moved.find(demo.substr(digits, end - digits));
        plant += demo.substr(from, digits - from);
        plant += port != ports.moved.end() ? std::to_string(port->second) : demo.substr(digits, end - digits);
        from = end;
    }
    return plant + demo.substr(from);
}

// The plant grown: generated objects that change every 2 s, standing ones
// up to total objects.
std::string GrownPlant(const Ports& ports, long total, long generated)
{
    std::string plant = DemoPlant(ports);
    const auto demo = ::Gateway::SetupTool::BuildPlant(plant, "plant.toml", std::string(KAVEX_SOURCE_DIR) + "/demo/");
    const std::string table = ::Gateway::SetupTool::CheckSetup(demo.setup, demo.xml).table;
    const std::size_t counted = table.find(" objects in ");
    if (counted == std::string::npos)
        throw std::runtime_error("no object count in the demo's setup table:\n" + table);
    const long standing = total - std::atol(table.substr(table.rfind('\n', counted) + 1).c_str()) - generated;
    kavex::test::AppendFlood(plant, generated, standing);
    return plant;
}

// The page's files from the folder from into the tree's www folder.
void CopyPage(const std::string& from, const std::string& run)
{
    for (const char* name : {"index.html", "page.js", "page.css"})
        bench::CopyFile(from + "/" + name, run + "/www/" + name);
}

// The demo tree in dir with the ports moved, the plant's setup, the page
// and the charting library, and the web user "operator".
void MakeTree(const std::string& dir, const Ports& ports, const std::string& plant)
{
    bench::MakeDemoTree(dir);
    const std::string run = dir + "/demo/run";
    for (const char* name : {"kavex-gw.conf", "kavex-gw.user.conf", "hardware.xml", "log-conf.xml"}) {
        std::string text = bench::ReadText(run + "/" + name);
        for (const auto& [from, to] : ports.moved)
            text = Replace(text, "<PortNumber>" + from + "<", "<PortNumber>" + std::to_string(to) + "<");
        bench::WriteText(run + "/" + name, text);
    }
    const auto built = ::Gateway::SetupTool::BuildPlant(plant, "plant.toml", std::string(KAVEX_SOURCE_DIR) + "/demo/");
    bench::WriteText(run + "/gwSetup.bin", std::string(built.setup.begin(), built.setup.end()));
    std::string xml = built.xml;
    const std::string web = "<Type SubVersion=\"0\" isMaster=\"false\">Webserver</Type>";
    const std::size_t at = xml.find(web);
    if (at == std::string::npos)
        throw std::runtime_error("the plant's setup has no web server");
    xml.insert(at, "<User><![CDATA[operator]]></User><Password><![CDATA[s3cret]]></Password>\n          ");
    bench::WriteText(run + "/config.xml", xml);
    // KAVEX_PAGE_FILES names another version's page files (a run of the
    // page before a change, against the same gateway).
    const char* files = std::getenv("KAVEX_PAGE_FILES");
    CopyPage(files != nullptr ? files : std::string(KAVEX_SOURCE_DIR) + "/src/web/www", run);
    const std::string library = run + "/root/usr/share/javascript/dygraphs/";
    fs::create_directories(library);
    for (const char* name : {"dygraph.min.js", "dygraph.min.css"})
        bench::CopyFile(std::string("/usr/share/javascript/dygraphs/") + name, library + name);
    fs::create_directories(dir + "/profile");
}

// One figure of the driver: "FIGURE name {"n":..,"median":..,"p95":..,"max":..}".
struct Figure {
    double n = -1, median = 0, p95 = 0, max = 0, sum = 0;
};

double Field(const std::string& json, const std::string& key)
{
    const std::regex pattern("\"" + key + "\":(-?[0-9.]+)");
    std::smatch match;
    return std::regex_search(json, match, pattern) ? std::atof(match[1].str().c_str()) : -1;
}

struct Goal {
    const char* figure;
    const char* what;  // "median" or "max"
    double limit;
};

} // namespace

int main()
{
    const bool smoke = bench::Smoke();
    const std::string driver = KAVEX_PAGE_DRIVER_DIR;
    for (const std::string& needed : {std::string("/usr/bin/chromium"), driver + "/node_modules/puppeteer-core",
                                      driver + "/page-test.js", std::string(KAVEX_GW_BINARY)})
        if (!fs::exists(needed)) {
            std::printf("bench_page: %s is missing (chromium from scripts/install-deps; the driver from the "
                        "page_driver target; kavex-gw built): nothing measured\n",
                        needed.c_str());
            return 0;
        }
    const long total = smoke ? 2000 : 65535;
    const long generated = smoke ? 600 : 20000;
    const long events = smoke ? 2000 : 100000;
    const int watchMs = smoke ? 1000 : 10000;

    char folder[] = "/tmp/kavex-bench-page-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = folder;
    Ports ports;
    std::set<uint16_t> taken;
    for (const char* demoPort : {"2401", "2402", "2404", "1502", "8080"}) {
        uint16_t port = 0;
        do
            port = bench::FreePort();
        while (!taken.insert(port).second);
        ports.moved[demoPort] = port;
    }
    std::map<std::string, Figure> figures;
    int status = 0;
    pid_t gateway = -1;
    try {
        MakeTree(dir, ports, GrownPlant(ports, total, generated));
        gateway = bench::StartGatewayWith(dir, {"--conf-path", "demo/run/kavex-gw.conf", "--conf.user.path",
                                                "demo/run/kavex-gw.user.conf", "--www.path", dir + "/demo/run/www"});
        if (!bench::WaitFor(
                [&] {
                    return bench::ReadText(dir + "/demo/run/var/log/kavex-gw.log")
                               .find("Daemon started on port: " + std::to_string(ports.Web())) != std::string::npos;
                },
                std::chrono::seconds(60)))
            throw std::runtime_error("the gateway's web server did not start in 60 s");
        const std::string base =
            "cd " + Quoted(driver) + " && KAVEX_URL=http://127.0.0.1:" + std::to_string(ports.Web()) + "/" +
            " KAVEX_DEVICE=" + Quoted(KAVEX_MODBUS_DEVICE) + " KAVEX_DEVICE_PORT=" + std::to_string(ports.Modbus()) +
            " KAVEX_PROFILE=" + Quoted(dir + "/profile") + " KAVEX_USER=operator KAVEX_PASSWORD=s3cret" +
            " KAVEX_OBJECTS=" + std::to_string(total) + " KAVEX_EVENTS=" + std::to_string(events) +
            " KAVEX_WATCH_MS=" + std::to_string(watchMs) + " node page-test.js scale-figures 2>&1";
        // One run of the driver: its figures, printed as they come.
        const auto drive = [&](std::map<std::string, Figure>& into) {
            FILE* pipe = ::popen(base.c_str(), "r");
            if (pipe == nullptr)
                throw std::runtime_error("cannot run the page driver");
            char line[4096];
            const std::regex figure("^FIGURE ([a-z-]+) (\\{.*\\})");
            while (std::fgets(line, sizeof line, pipe) != nullptr) {
                std::fputs(line, stdout);
                std::fflush(stdout);
                std::cmatch match;
                if (std::regex_search(line, match, figure)) {
                    const std::string json = match[2].str();
                    into[match[1].str()] = {Field(json, "n"), Field(json, "median"), Field(json, "p95"),
                                            Field(json, "max"), Field(json, "sum")};
                }
            }
            const int ended = ::pclose(pipe);
            if (!WIFEXITED(ended) || WEXITSTATUS(ended) != 0) {
                std::printf("bench_page: the page driver failed (its output is above)\n");
                status = 1;
            }
        };
        const char* before = std::getenv("KAVEX_PAGE_AB");
        if (before == nullptr) {
            drive(figures);
        } else {
            const char* roundsText = std::getenv("KAVEX_PAGE_ROUNDS");
            const int rounds = std::max(1, roundsText != nullptr ? std::atoi(roundsText) : 2);
            std::vector<std::pair<std::string, std::map<std::string, Figure>>> runs;
            for (int round = 1; round <= rounds && status == 0; ++round)
                for (const bool after : {false, true}) {
                    const std::string name = std::string(after ? "after " : "before ") + std::to_string(round);
                    CopyPage(after ? std::string(KAVEX_SOURCE_DIR) + "/src/web/www" : std::string(before),
                             dir + "/demo/run");
                    double load[3] = {0, 0, 0};
                    if (::getloadavg(load, 3) < 1)
                        load[0] = -1;
                    std::printf("ROUND %s (load average %.1f)\n", name.c_str(), load[0]);
                    std::fflush(stdout);
                    runs.emplace_back(name + " (load " + std::to_string(static_cast<int>(load[0] + 0.5)) + ")",
                                      std::map<std::string, Figure>());
                    drive(runs.back().second);
                }
            std::printf("\nthe runs side by side (count / median / max / sum):\n");
            std::set<std::string> names;
            for (const auto& run : runs)
                for (const auto& f : run.second)
                    names.insert(f.first);
            for (const std::string& name : names) {
                std::printf("  %s\n", name.c_str());
                for (const auto& run : runs) {
                    const auto f = run.second.find(name);
                    if (f != run.second.end())
                        std::printf("    %-22s %5.0f %10.1f %10.1f %10.1f\n", run.first.c_str(), f->second.n,
                                    f->second.median, f->second.max, f->second.sum);
                }
            }
            if (gateway > 0)
                bench::StopProcess(gateway);
            std::error_code ignored;
            fs::remove_all(dir, ignored);
            return status;
        }
    } catch (const std::exception& e) {
        std::printf("bench_page: %s\n", e.what());
        status = 1;
    }
    if (gateway > 0)
        bench::StopProcess(gateway);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    if (status != 0)
        return status;

    static const Goal kGoals[] = {
        {"values-update-ms", "median", 16},    {"values-update-ms", "max", 50},
        {"values-filter-ms", "median", 100},   {"values-filter-ms", "max", 500},
        {"typing-long-tasks-ms", "max", 50},   {"scrolling-long-tasks-ms", "max", 50},
        {"events-update-ms", "median", 16},    {"events-update-ms", "max", 50},
        {"events-filter-ms", "median", 100},   {"events-filter-ms", "max", 500},
        {"first-load-kb", "max", 600},         {"first-rows-ms", "max", 1000},
    };
    std::printf("\nthe page over %ld objects, %ld events (%s):\n", total, events,
                smoke ? "smoke run, the figures mean nothing" : "one run");
    for (const auto& [name, f] : figures)
        std::printf("  %-24s n %4.0f  median %8.1f ms  p95 %8.1f ms  max %8.1f ms\n", name.c_str(), f.n, f.median,
                    f.p95, f.max);
    for (const Goal& goal : kGoals) {
        const auto found = figures.find(goal.figure);
        // No long task at all is the best there is; no update or filter
        // timed is nothing measured.
        const bool tasks = std::string(goal.figure).find("long-tasks") != std::string::npos;
        if (found == figures.end() || found->second.n < 0 || (found->second.n == 0 && !tasks)) {
            std::printf("  goal %s %s <= %.0f: not measured\n", goal.figure, goal.what, goal.limit);
            continue;
        }
        const double value = std::string(goal.what) == "median" ? found->second.median : found->second.max;
        std::printf("  goal %s %s <= %.0f: %.1f, %s\n", goal.figure, goal.what, goal.limit, value,
                    value <= goal.limit ? "met" : "MISSED");
    }
    return 0;
}
