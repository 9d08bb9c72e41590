// The monitoring document of a running gateway as an operator's monitoring
// meets it: the demo tree with a web user, scraped with curl's digest login
// and read by Debian's Prometheus client parser (every line must parse).
// Its figures follow what happens to the plant: the demo's Modbus device
// switched off shows in its channel's state and in the not-topical count.
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "GatewayProcess.h"
#include "PairKey.h"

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

    std::string Url(uint16_t port = 0) const
    {
        return "http://127.0.0.1:" + std::to_string(port != 0 ? port : webPort) + "/metrics";
    }

    // The HTTP status of a GET without credentials.
    int StatusWithoutLogin()
    {
        int status = 0;
        const std::string code = RunCommand("curl -s --max-time 10 -o /dev/null -w '%{http_code}' " + Url(), status);
        return std::atoi(code.c_str());
    }

    // A scrape of the gateway's web server at the port (0: the fixture's).
    Scrape Take(uint16_t port = 0)
    {
        Scrape scrape;
        const std::string file = tmp.Path() + "/scrape.txt";
        int status = 0;
        const std::string code = RunCommand("curl -s --max-time 10 --digest -u operator:s3cret -o " + file +
                                         " -w '%{http_code}' " + Url(port),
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
    // A gateway without a pair shows no pair series.
    EXPECT_EQ(up.text.find("kavexgw_pair_"), std::string::npos) << up.text;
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

// Two gateways of one plant run as a pair on loopback, box a in the
// fixture's tree and box b in a copy of it with listening ports of its own.
// Each one's monitoring document shows the pair: its side's role (one
// active, the other standby), the partner heard on both paths, no loss yet,
// the role change that made the active one active, and, at the active only,
// what the standby's journal lacks. The standby killed, the active shows
// the partner heard on no path and one loss of each path. Every line passes the parser, and
// each new family has its help and type lines.
TEST_F(Metrics, APairShowsItsRolePartnerLossesAndReplicationLag)
{
    if (!HaveParser())
        GTEST_SKIP() << "python3-prometheus-client is not installed (scripts/install-deps installs it)";
    namespace fs = std::filesystem;
    WritePlant(DemoPlantWithoutItsModbusDevice());
    WithWebUser();
    const uint16_t pairA = ListenPort(), pairB = ListenPort(), webB = ListenPort();
    fs::create_directories(tmp / "b/demo");
    fs::copy(tmp / "demo", tmp / "b/demo", fs::copy_options::recursive);
    std::string xml = TempDir::Read(tmp / "b/demo/run/config.xml");
    for (const auto& [from, to] : std::vector<std::pair<uint16_t, uint16_t>>{
             {portA, ListenPort()}, {portB, ListenPort()}, {iec104Port, ListenPort()}, {webPort, webB}}) {
        const std::string port = "<PortNumber>" + std::to_string(from) + "<";
        ASSERT_NE(xml.find(port), std::string::npos) << port;
        xml = kavex::test::Replace(xml, port, "<PortNumber>" + std::to_string(to) + "<");
    }
    tmp.Write("b/demo/run/config.xml", xml);
    const std::string shared = "key-file = " + kavex::test::WritePairKey(tmp) + "\nlink-a = 127.0.0.1\nlink-b = 127.0.0.1\nstation-a = 127.0.0.3\n"
                               "station-b = 127.0.0.4\nport-a = " + std::to_string(pairA) +
                               "\nport-b = " + std::to_string(pairB) +
                               "\npreferred = a\nheartbeat-ms = 100\ndead-ms = 2000\nguard-ms = 1000\n";
    const std::string boxes[2] = {tmp.Path(), tmp / "b"};
    for (int side = 0; side < 2; ++side) {
        const std::string run = boxes[side] + "/demo/run";
        tmp.Write(fs::relative(run + "/pair.conf", tmp.Path()).string(),
                  shared + "side = " + (side == 0 ? "a" : "b") + "\n");
        const std::string conf = run + "/kavex-gw.conf";
        tmp.Write(fs::relative(conf, tmp.Path()).string(),
                  TempDir::Read(conf) + "conf.pair.path = " + run + "/pair.conf\n");
    }
    const auto start = [&](int side) {
        return std::make_unique<ChildProcess>(
            boxes[side], std::vector<std::string>{"--conf-path", "demo/run/kavex-gw.conf", "--conf.user.path",
                                                  "demo/run/kavex-gw.user.conf", "--www.path",
                                                  fs::canonical(boxes[side] + "/demo/run/www").string()});
    };
    std::unique_ptr<ChildProcess> box[2] = {start(0), start(1)};
    const auto logs = [&] { return box[0]->Out() + "\n---- b ----\n" + box[1]->Out(); };
    const uint16_t web[2] = {webPort, webB};
    const auto role = [](int side, const char* name) {
        return std::string("kavexgw_pair_role\trole=") + name + "\tside=" + "ab"[side];
    };

    // Settled: one side active, the other standby (which one the voter
    // chooses by the sides' faults: a side whose field line lost its device
    // while it acted hands over), each hearing the other on both paths, and
    // the active knowing where the standby's journal stands.
    Scrape at[2];
    int active = -1;
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (int side = 0; side < 2; ++side)
                at[side] = Take(web[side]);
            if (!at[0].parsed || !at[1].parsed)
                return false;
            active = at[0][role(0, "active")] == 1 ? 0 : at[1][role(1, "active")] == 1 ? 1 : -1;
            if (active < 0 || at[1 - active][role(1 - active, "standby")] != 1 ||
                !at[active].Has("kavexgw_pair_replication_lag_records"))
                return false;
            for (const Scrape& scrape : at)
                if (scrape["kavexgw_pair_partner_heard\tpath=link"] != 1 ||
                    scrape["kavexgw_pair_partner_heard\tpath=station"] != 1)
                    return false;
            return true;
        },
        60000))
        << at[0].text << "\n" << at[0].judged << "\n---- b ----\n" << at[1].text << "\n" << at[1].judged << "\n"
        << logs();
    const int standby = 1 - active;
    for (int side = 0; side < 2; ++side) {
        const Scrape& scrape = at[side];
        for (const char* family : {"kavexgw_pair_role gauge", "kavexgw_pair_partner_heard gauge",
                                   "kavexgw_pair_partner_refused gauge", "kavexgw_pair_role_changes_total counter",
                                   "kavexgw_pair_path_losses_total counter"}) {
            const std::string name(family, std::strchr(family, ' '));
            EXPECT_NE(scrape.text.find("\n# HELP " + name + " "), std::string::npos) << name << "\n" << scrape.text;
            EXPECT_NE(scrape.text.find("\n# TYPE " + std::string(family) + "\n"), std::string::npos)
                << family << "\n" << scrape.text;
        }
        EXPECT_EQ(scrape["kavexgw_pair_role\trole=claiming\tside=" + std::string(1, "ab"[side])], 0);
        EXPECT_EQ(scrape["kavexgw_pair_partner_refused"], 0);
        EXPECT_EQ(scrape["kavexgw_pair_path_losses_total\tpath=link"], 0);
        EXPECT_EQ(scrape["kavexgw_pair_path_losses_total\tpath=station"], 0);
    }
    EXPECT_NE(at[active].text.find("\n# TYPE kavexgw_pair_replication_lag_records gauge\n"), std::string::npos)
        << at[active].text;
    EXPECT_GE(at[active]["kavexgw_pair_replication_lag_records"], 0);
    EXPECT_EQ(at[active][role(active, "standby")], 0);
    EXPECT_GE(at[active]["kavexgw_pair_role_changes_total"], 1);
    EXPECT_EQ(at[standby][role(standby, "active")], 0);
    EXPECT_FALSE(at[standby].Has("kavexgw_pair_replication_lag_records")) << at[standby].judged;

    // The standby gone: the active hears it on no path, and counts one loss
    // of each.
    box[standby]->Signal(SIGKILL);
    box[standby]->Wait();
    Scrape after;
    ASSERT_TRUE(WaitUntil(
        [&] {
            after = Take(web[active]);
            return after.parsed && after["kavexgw_pair_partner_heard\tpath=link"] == 0 &&
                   after["kavexgw_pair_partner_heard\tpath=station"] == 0 &&
                   after["kavexgw_pair_path_losses_total\tpath=link"] == 1 &&
                   after["kavexgw_pair_path_losses_total\tpath=station"] == 1;
        },
        30000))
        << after.text << "\n" << after.judged << "\n" << logs();
    EXPECT_FALSE(after.Has("kavexgw_pair_replication_lag_records")) << after.judged;
    box[active]->Signal(SIGTERM);
    box[active]->Wait();
}

} // namespace
