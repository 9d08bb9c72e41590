// The monitoring document of a running gateway as an operator's monitoring
// meets it: the demo tree with a web user, scraped with curl's digest login
// and read by Debian's Prometheus client parser (every line must parse).
// Its figures follow what happens to the plant: the demo's Modbus device
// switched off shows in its channel's state and in the not-topical count.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "GatewayProcess.h"

namespace {

using kavex::test::ChildProcess;
using kavex::test::GatewayProcess;
using kavex::test::TempDir;
using kavex::test::WaitUntil;

const char* const kPython = "/usr/bin/python3";
const std::string kJudge = std::string(KAVEX_SOURCE_DIR) + "/tests/app/prometheus-judge.py";

// Runs the command line (built from this test's own values only) and
// answers its standard output; status gets its exit status.
std::string RunCommand(const std::string& command, int& status)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return out;
    }
    char block[4096];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, pipe)) > 0;)
        out.append(block, n);
    const int raw = ::pclose(pipe);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

bool HaveParser()
{
    int status = 0;
    RunCommand(std::string(kPython) + " -c 'import prometheus_client.parser' 2>/dev/null", status);
    return status == 0;
}

// One scrape as the parser read it: "name\tlabel=value..." -> value.
struct Scrape {
    int httpStatus = 0;
    bool parsed = false;
    std::string text;
    std::string judged;  // the parser's lines, or its complaint
    std::map<std::string, double> samples;

    bool Has(const std::string& key) const { return samples.count(key) != 0; }
    double operator[](const std::string& key) const
    {
        const auto found = samples.find(key);
        return found == samples.end() ? -1 : found->second;
    }
};

class Metrics : public GatewayProcess {
protected:
    // The demo's XML setup with a web user: the
    // metrics stand behind the login. The transparent channel's comment
    // carries a quotation mark and a backslash, which its labels escape.
    void WithWebUser()
    {
        GatewayProcess::WithWebUser();
        std::string xml = TempDir::Read(tmp / "demo/run/config.xml");
        const std::string transparent = "comment=\"transparent\"";
        const auto comment = xml.find(transparent);
        ASSERT_NE(comment, std::string::npos);
        xml.replace(comment, transparent.size(), "comment=\"pass &quot;A\\B&quot;\"");
        tmp.Write("demo/run/config.xml", xml);
    }

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(webPort) + "/metrics"; }

    // The HTTP status of a GET without credentials.
    int StatusWithoutLogin()
    {
        int status = 0;
        const std::string code = RunCommand("curl -s --max-time 10 -o /dev/null -w '%{http_code}' " + Url(), status);
        return std::atoi(code.c_str());
    }

    Scrape Take()
    {
        Scrape scrape;
        const std::string file = tmp.Path() + "/scrape.txt";
        int status = 0;
        const std::string code = RunCommand("curl -s --max-time 10 --digest -u operator:s3cret -o " + file +
                                         " -w '%{http_code}' " + Url(),
                                     status);
        scrape.httpStatus = std::atoi(code.c_str());
        scrape.text = TempDir::Read(file);
        scrape.judged = RunCommand(std::string(kPython) + " " + kJudge + " " + file + " 2>&1", status);
        scrape.parsed = status == 0;
        if (!scrape.parsed)
            return scrape;
        std::size_t start = 0;
        while (start < scrape.judged.size()) {
            std::size_t end = scrape.judged.find('\n', start);
            if (end == std::string::npos)
                end = scrape.judged.size();
            const std::string line = scrape.judged.substr(start, end - start);
            const auto tab = line.rfind('\t');
            if (tab != std::string::npos)
                scrape.samples[line.substr(0, tab)] = std::strtod(line.c_str() + tab + 1, nullptr);
            start = end + 1;
        }
        return scrape;
    }
};

// The demo's Modbus port, by its name in demo/plant.toml and its protocol.
const std::string kModbus = "\tchannel=chan_2\tcomment=modbus\tprotocol=MODBUS";

// The scrape answers only a logged-in client; every line of it is the text
// format; the Modbus channel's line, traffic and quality follow the device;
// the process, the log guard and the setup report their figures.
TEST_F(Metrics, ScrapeFollowsTheModbusDeviceGoingAway)
{
    if (!HaveParser())
        GTEST_SKIP() << "python3-prometheus-client is not installed (scripts/install-deps installs it)";
    ChildProcess device(tmp.Path(), {std::to_string(modbusPort), "1"}, KAVEX_MODBUS_DEMO_DEVICE, "device.txt");
    ASSERT_TRUE(WaitUntil(
        [&] { return TempDir::Read(tmp / "device.txt").find("Modbus TCP device on") != std::string::npos; }, 20000));
    for (const char* counter : {"app_start_count", "app_start_count_total", "boot_count"})
        tmp.Write(std::string("demo/run/var/stats/") + counter, "0\n");
    // The device switched off is given up after two unanswered requests
    // (the demo's plant waits for five).
    WritePlant(DemoPlantWithModbusTimers("1000 ms", 2, "5 s"));
    WithWebUser();
    const std::time_t started = std::time(nullptr);
    ChildProcess gateway(tmp.Path(), Args());
    ASSERT_TRUE(gateway.Prints("Daemon started on port: " + std::to_string(webPort))) << gateway.Out();

    EXPECT_EQ(StatusWithoutLogin(), 401);

    // Up: the device answers, frames and bytes flow both ways.
    Scrape up;
    ASSERT_TRUE(WaitUntil(
        [&] {
            up = Take();
            return up.parsed && up["kavexgw_channel_frames_received_total" + kModbus] > 2;
        },
        20000))
        << up.httpStatus << "\n" << up.text << "\n" << up.judged;
    EXPECT_EQ(up.httpStatus, 200);
    EXPECT_EQ(up["kavexgw_channel_connected" + kModbus], 1);
    EXPECT_EQ(up["kavexgw_channel_removed_from_polling" + kModbus], 0);
    EXPECT_GT(up["kavexgw_channel_frames_sent_total" + kModbus], 2);
    EXPECT_GT(up["kavexgw_channel_received_bytes_total" + kModbus], 20);
    EXPECT_GT(up["kavexgw_channel_sent_bytes_total" + kModbus], 20);
    // The escaped comment reads back as written.
    EXPECT_TRUE(up.Has("kavexgw_channel_connected\tchannel=chan_0\tcomment=pass \"A\\B\"\tprotocol=None")) << up.judged;
    // The IEC 104 slave consumes events: its backlog and losses are shown.
    EXPECT_TRUE(
        up.Has("kavexgw_centre_event_backlog\tchannel=chan_1\tcomment=iec104\tdevice=prot_1_0\tprotocol=IEC104"))
        << up.judged;
    EXPECT_EQ(up["kavexgw_centre_events_lost_total\tchannel=chan_1\tcomment=iec104\tdevice=prot_1_0\tprotocol=IEC104"], 0);
    // Each channel once, and every series of a port the plant describes:
    // the board's USB line, absent from the setup, has no series and no
    // centre of its own.
    std::map<std::string, int> channels;
    for (const auto& [key, value] : up.samples) {
        if (key.compare(0, 26, "kavexgw_channel_connected\t") == 0)
            ++channels[key.substr(26, key.find('\t', 26) - 26)];
        if (key.compare(0, 27, "kavexgw_centre_event_backlog") == 0) {
            EXPECT_NE(key.find("\tcomment=iec104\t"), std::string::npos) << key;
        }
    }
    for (const auto& [channel, count] : channels)
        EXPECT_EQ(count, 1) << channel << "\n" << up.judged;
    EXPECT_EQ(up["kavexgw_log_lines_lost_total"], 0);
    // The process: started with the test, holding memory and descriptors.
    EXPECT_GE(up["process_start_time_seconds"], static_cast<double>(started) - 2);
    EXPECT_LE(up["process_start_time_seconds"], static_cast<double>(std::time(nullptr)) + 2);
    EXPECT_GT(up["process_resident_memory_bytes"], 1 << 20);
    EXPECT_GT(up["process_open_fds"], 3);
    EXPECT_GE(up["process_cpu_seconds_total"], 0);
    // The setup's checksum is the last word of the binary setup it runs.
    const std::string setup = TempDir::Read(tmp / "demo/run/gwSetup.bin");
    ASSERT_GE(setup.size(), 2u);
    const std::size_t last = 2 * (setup.size() / 2 - 1);
    char checksum[8];
    std::snprintf(checksum, sizeof checksum, "%04X",
                  static_cast<unsigned>(static_cast<uint8_t>(setup[last]) | (static_cast<uint8_t>(setup[last + 1]) << 8)));
    EXPECT_EQ(up["kavexgw_setup_info\tchecksum=" + std::string(checksum)], 1) << up.judged;
    const double notTopicalBefore = up["kavexgw_objects_not_topical"];
    ASSERT_GE(notTopicalBefore, 0);

    // Down: the device is switched off. Its channel loses its line, times
    // out, is taken out of polling, and its objects go not topical.
    device.Signal(SIGKILL);
    device.Wait();
    Scrape down;
    ASSERT_TRUE(WaitUntil(
        [&] {
            down = Take();
            return down.parsed && down["kavexgw_channel_removed_from_polling" + kModbus] == 1;
        },
        40000))
        << down.text << "\n" << down.judged;
    EXPECT_EQ(down["kavexgw_channel_connected" + kModbus], 0);
    EXPECT_GT(down["kavexgw_channel_timeouts_total" + kModbus], 0);
    EXPECT_GT(down["kavexgw_objects_not_topical"], notTopicalBefore);
    EXPECT_GE(down["kavexgw_channel_frames_received_total" + kModbus],
              up["kavexgw_channel_frames_received_total" + kModbus]);
    // Still only for a logged-in client.
    EXPECT_EQ(StatusWithoutLogin(), 401);
}

} // namespace
