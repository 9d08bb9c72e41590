// The run tree kavex-setup build --run-dir writes: the gateway runs a plant
// from it with nothing but -c, a serial port's device reaches the hardware
// description, faults stop the build before anything is written, and a new
// build keeps the data.
#include <csignal>
#include <chrono>
#include <filesystem>
#include <thread>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "CommandOutput.h"
#include "PtyPair.h"
#include "TempDir.h"
#include "app/GatewayProcess.h"
#include "app/PairKey.h"
#include "setuptool/PlantDescription.h"
#include "setuptool/RunTree.h"

namespace {

using namespace Gateway::SetupTool;
using kavex::test::TempDir;

const std::string kSource = KAVEX_SOURCE_DIR;

// An IEC 101 master on one serial line and an IEC 104 slave on a TCP port.
std::string SmallPlant(const std::string& device, uint16_t tcpPort)
{
    return "[xml]\ntimezone = \"UTC0\"\n\n"
           "[[xml.interface]]\nname = \"lo\"\naddress = \"127.0.0.1\"\nnetmask = \"255.0.0.0\"\n\n"
           "[[port]]\nname = \"relays\"\ntype = \"serial\"\nline = 2\n" +
           (device.empty() ? std::string() : "device = \"" + device + "\"\n") +
           "protocol = \"iec101\"\nrole = \"master\"\npolling-timeout = \"200 ms\"\n\n"
           "[[port]]\nname = \"scada\"\ntype = \"tcp-server\"\ntcp-port = " + std::to_string(tcpPort) +
           "\nclient-mask = \"127.0.0.1\"\ninterface = \"lo\"\nprotocol = \"iec104\"\nrole = \"slave\"\n\n"
           "[[device]]\nname = \"relay\"\nport = \"relays\"\nlink-address = 3\nasdu-address = 3\n\n"
           "  [[device.object]]\n  kind = \"link-state\"\n  address = 1001\n  comment = \"Relay link failure\"\n";
}

class RunTree : public kavex::test::GatewayProcess {
protected:
    // kavex-setup with the arguments; its exit code, its output in setupOutput.
    int RunSetup(const std::vector<std::string>& args)
    {
        kavex::test::ChildProcess setup(tmp.Path(), args, KAVEX_SETUP_BINARY, "setup.txt");
        const int code = setup.Wait(30000);
        setupOutput = setup.Console();
        return code;
    }

    std::string setupOutput;
};

// The tree of a plant with a serial line: the hardware description maps the
// line to the port's device, and the gateway, started elsewhere with only
// -c, opens that device (the 101 master's first request arrives on it),
// listens where the plant says (its interface's address, 127.0.0.1: no
// --listen, and never every address), and stops cleanly.
TEST_F(RunTree, APlantWithASerialLineRunsFromItsTree)
{
    kavex::test::PtyPair line;
    const uint16_t scada = ListenPort();
    const std::string plant = tmp.Write("plant/plant.toml", SmallPlant(line.SlavePath(), scada));
    const std::string site = tmp / "site";
    ASSERT_EQ(RunSetup({"build", plant, "--run-dir", site, "--log-only"}), 0) << setupOutput;

    const std::string hardware = TempDir::Read(site + "/hardware.xml");
    EXPECT_NE(hardware.find("<Port index=\"2\" type=\"SerialPort\" name=\"" + line.SlavePath() +
                            "\" portfinder=\"FixedSerialPortFinder\""),
              std::string::npos)
        << hardware;
    EXPECT_NE(hardware.find("<Port index=\"1\" type=\"VirtualPort\""), std::string::npos) << hardware;
    for (const char* file : {"gwSetup.bin", "config.xml", "kavex-gw.conf", "kavex-gw.user.conf", "log-conf.xml",
                             "watchdog", "var/stats/boot_count", "var/stats/app_start_count"})
        EXPECT_TRUE(TempDir::Exists(site + "/" + file)) << file;

    std::filesystem::create_directories(tmp / "elsewhere");
    kavex::test::ChildProcess gateway(tmp / "elsewhere", {"-c", site + "/kavex-gw.conf"});
    const auto log = [&] { return gateway.Console() + TempDir::Read(site + "/var/log/kavex-gw.log"); };
    ASSERT_TRUE(kavex::test::WaitUntil([&] { return log().find("Configure() done") != std::string::npos; }, 20000))
        << log();
    ASSERT_TRUE(kavex::test::WaitUntil([&] { return !kavex::test::ListeningAddresses(scada).empty(); }, 10000))
        << log();
    EXPECT_EQ(kavex::test::ListeningAddresses(scada), std::vector<std::string>{"0100007F"});
    // The unbalanced master's first frame to link address 3: a fixed-length
    // frame (start character 0x10) addressed to the relay. No relay answers,
    // so on a slow machine the master's repetitions may already wait behind
    // it: the first frame is judged.
    const std::string request = line.Receive(5, 5000);
    ASSERT_GE(request.size(), 5u) << log();
    EXPECT_EQ(request[0], '\x10');
    EXPECT_EQ(request[2], '\x03');
    EXPECT_EQ(request[4], '\x16');
    gateway.Signal(SIGTERM);
    EXPECT_EQ(gateway.Wait(), 0) << log();
    EXPECT_FALSE(TempDir::Exists(tmp / "elsewhere/demo")) << "the gateway wrote below its working directory";
}

// Each fault stops the build with the port's place and writes nothing.
TEST_F(RunTree, FaultsWriteNoTree)
{
    const struct {
        const char* name;
        std::string plant;
        std::vector<std::string> extra;
        std::string says;
    } cases[] = {
        {"serial line without its device", SmallPlant("", 2404), {}, "opens serial line 2: expected its device"},
        {"relative device", SmallPlant("ttyUSB0", 2404), {}, "device: expected the device's absolute path"},
        {"device of a TCP port",
         "[[port]]\nname = \"scada\"\ntype = \"tcp-server\"\ndevice = \"/dev/ttyS0\"\nprotocol = \"iec104\"\n"
         "role = \"slave\"\n",
         {},
         "device: only a serial line has a device"},
        {"one device for two lines",
         "[[port]]\ntype = \"serial\"\nline = 1\ndevice = \"/dev/ttyS0\"\nprotocol = \"iec101\"\nrole = \"master\"\n"
         "[[port]]\ntype = \"serial\"\nline = 2\ndevice = \"/dev/ttyS0\"\nprotocol = \"iec101\"\nrole = \"master\"\n",
         {},
         "/dev/ttyS0 is serial line 1 of port \"port-0\" already"},
        {"listen address that is none", SmallPlant("/dev/ttyS1", 2404), {"--listen", "127.0.0.1\nmachine.log-only"},
         "--listen: \"127.0.0.1\nmachine.log-only\" is no IPv4 address"},
    };
    for (const auto& c : cases) {
        const std::string plant = tmp.Write("plant.toml", c.plant);
        std::vector<std::string> args = {"build", plant, "--run-dir", tmp / "site"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(RunSetup(args), 1) << c.name << "\n" << setupOutput;
        EXPECT_NE(setupOutput.find(c.says), std::string::npos) << c.name << "\n" << setupOutput;
        EXPECT_FALSE(TempDir::Exists(tmp / "site")) << c.name;
    }
}

// The plant's [journal] table: the keys it gives become the option file's
// journal.* lines (those it does not give are left to the gateway's
// defaults and the user option file), and the gateway started from the
// tree follows them; a value out of range or a key of no meaning stops the
// build with its place.
TEST_F(RunTree, TheJournalTableReachesTheGateway)
{
    kavex::test::PtyPair line;
    const std::string journal = "\n[journal]\nenabled = false\ncapacity-events = 5000\nsync-ms = 200\n";
    const std::string plant = tmp.Write("plant.toml", SmallPlant(line.SlavePath(), ListenPort()) + journal);
    const std::string site = tmp / "site";
    ASSERT_EQ(RunSetup({"build", plant, "--run-dir", site, "--log-only"}), 0) << setupOutput;
    const std::string options = TempDir::Read(site + "/kavex-gw.conf");
    for (const char* expected : {"\njournal.enabled = false\n", "\njournal.capacity-events = 5000\n", "\njournal.sync-ms = 200\n"})
        EXPECT_NE(options.find(expected), std::string::npos) << expected << options;
    EXPECT_EQ(options.find("journal.capacity-mb"), std::string::npos) << "a key the plant does not give is not written";

    kavex::test::ChildProcess gateway(tmp.Path(), {"-c", site + "/kavex-gw.conf"});
    const auto log = [&] { return gateway.Console() + TempDir::Read(site + "/var/log/kavex-gw.log"); };
    ASSERT_TRUE(kavex::test::WaitUntil([&] { return log().find("Configure() done") != std::string::npos; }, 20000))
        << log();
    EXPECT_NE(log().find("Event journal switched off: events are kept in memory only"), std::string::npos) << log();
    gateway.Signal(SIGTERM);
    EXPECT_EQ(gateway.Wait(), 0) << log();
    EXPECT_FALSE(TempDir::Exists(site + "/var/journal")) << "no journal on disk where the plant switched it off";

    const struct {
        const char* lines;
        const char* says;
    } faults[] = {
        {"enabled = 1", "enabled: expected true or false"},
        {"capacity-events = 10", "capacity-events: expected a whole number from 1000 to 100000000"},
        {"sync-ms = -1", "sync-ms: expected a whole number from 0 to 3600000"},
        {"capacity-mb = \"64\"", "capacity-mb: expected a whole number from 1 to 1048576"},
        {"sync-event = 10", "sync-event: unknown key (did you mean sync-events?)"},
    };
    for (const auto& f : faults) {
        const std::string bad = tmp.Write("bad.toml", SmallPlant("/dev/ttyS1", 2404) + "\n[journal]\n" + f.lines + "\n");
        EXPECT_EQ(RunSetup({"build", bad, "--run-dir", tmp / "bad"}), 1) << f.lines << "\n" << setupOutput;
        EXPECT_NE(setupOutput.find(f.says), std::string::npos) << f.lines << "\n" << setupOutput;
        EXPECT_FALSE(TempDir::Exists(tmp / "bad")) << f.lines;
    }
}

// A new build rewrites the setup, the option file and the hardware
// description, and keeps what the gateway and the user keep there: the
// counters, the data, the user option file and the log configuration.
TEST_F(RunTree, ANewBuildKeepsTheData)
{
    const std::string plant = tmp.Write("plant.toml", SmallPlant("/dev/ttyS1", 2404));
    const std::string site = tmp / "site";
    ASSERT_EQ(RunSetup({"build", plant, "--run-dir", site}), 0) << setupOutput;
    const std::string options = TempDir::Read(site + "/kavex-gw.conf");
    EXPECT_EQ(options.find("machine.log-only"), std::string::npos);
    EXPECT_EQ(options.find("tcp.listen.address"), std::string::npos);
    tmp.Write("site/var/stats/boot_count", "7\n");
    tmp.Write("site/var/object_backup.xml", "<kept/>");
    tmp.Write("site/kavex-gw.user.conf", "thread.count = 4\n");
    tmp.Write("site/log-conf.xml", "<mine/>");
    tmp.Write("site/kavex-gw.conf", "edited\n");
    tmp.Write("site/hardware.xml", "edited\n");

    tmp.Write("plant.toml", SmallPlant("/dev/ttyUSB3", 2404));
    ASSERT_EQ(RunSetup({"build", plant, "--run-dir", site, "--log-only"}), 0) << setupOutput;
    EXPECT_EQ(TempDir::Read(site + "/var/stats/boot_count"), "7\n");
    EXPECT_EQ(TempDir::Read(site + "/var/object_backup.xml"), "<kept/>");
    EXPECT_EQ(TempDir::Read(site + "/kavex-gw.user.conf"), "thread.count = 4\n");
    EXPECT_EQ(TempDir::Read(site + "/log-conf.xml"), "<mine/>");
    EXPECT_NE(TempDir::Read(site + "/kavex-gw.conf").find("machine.log-only = 1"), std::string::npos);
    EXPECT_NE(TempDir::Read(site + "/hardware.xml").find("name=\"/dev/ttyUSB3\""), std::string::npos);
}

// Separate state and log folders (a package's layout), a log configuration
// named instead of written, and a package build's destination folder: the
// option file names the folders as given, the files go below the
// destination, and no state is made there. The state-only build (the
// service's start step) writes the state and no option file.
TEST_F(RunTree, PackageLayout)
{
    const std::string plant = tmp.Write("plant.toml", SmallPlant("/dev/ttyS1", 2404));
    const std::string etc = tmp / "target/etc", state = tmp / "target/state", logs = tmp / "target/logs";
    ASSERT_EQ(RunSetup({"build", plant, "--run-dir", etc, "--state-dir", state, "--log-dir", logs, "--log-conf",
                     etc + "/journal.xml", "--dest-dir", tmp / "pkg"}),
              0)
        << setupOutput;
    const std::string options = TempDir::Read(tmp / ("pkg" + etc + "/kavex-gw.conf"));
    for (const std::string& line :
         {"conf.bin.path = " + state + "/gwSetup.bin\n", "hw-conf = " + state + "/hardware.xml\n",
          "conf.log.path = " + etc + "/journal.xml\n", "conf.user.path = " + etc + "/kavex-gw.user.conf\n",
          "var.kavex.path = " + state + "/var\n", "log.kavex.path = " + logs + "\n",
          "watchdog.dev = " + state + "/watchdog\n"})
        EXPECT_NE(options.find(line), std::string::npos) << line << options;
    EXPECT_TRUE(TempDir::Exists(tmp / ("pkg" + etc + "/kavex-gw.user.conf")));
    EXPECT_FALSE(TempDir::Exists(tmp / ("pkg" + etc + "/log-conf.xml")));
    EXPECT_FALSE(TempDir::Exists(tmp / ("pkg" + state)));
    EXPECT_FALSE(TempDir::Exists(tmp / "target"));

    EXPECT_NE(options.find("conf.grants.path = " + state + "/machine-actions.conf\n"), std::string::npos) << options;
    ASSERT_EQ(RunSetup({"build", plant, "--state-dir", state}), 0) << setupOutput;
    for (const char* file : {"gwSetup.bin", "config.xml", "hardware.xml", "watchdog", "var/stats/boot_count",
                             "machine-actions.conf"})
        EXPECT_TRUE(TempDir::Exists(state + "/" + file)) << file;
    EXPECT_FALSE(TempDir::Exists(etc));
}

// The plant's machine-actions reach the gateway through the grants file
// each build writes into the state folder, which the option file names; a
// machine.actions of the user option file wins over it (a setup from
// elsewhere runs with the grants of its option files); a value that is no
// machine action stops the build at its place with nothing written.
TEST_F(RunTree, TheGrantReachesTheGatewayThroughTheStateFolder)
{
    const uint16_t scada = ListenPort();
    const std::string site = tmp / "site";
    const std::string plant =
        tmp.Write("plant.toml", "[general]\nmachine-actions = [\"reboot\", \"clock\"]\n\n" + SmallPlant("/dev/null", scada));
    ASSERT_EQ(RunSetup({"build", plant, "--run-dir", site}), 0) << setupOutput;
    EXPECT_NE(TempDir::Read(site + "/machine-actions.conf").find("\nmachine.actions = clock, reboot\n"),
              std::string::npos);
    const std::string log = site + "/var/log/kavex-gw.log";
    for (const bool userOverrides : {false, true}) {
        if (userOverrides)
            tmp.Write("site/kavex-gw.user.conf", "machine.actions = none\n");
        ::unlink(log.c_str());
        // Log-only besides: what the grants allow is never done by a test.
        kavex::test::ChildProcess gateway(tmp / "site", {"-c", site + "/kavex-gw.conf", "--machine.log-only", "1"});
        // Up and serving (its signal handling is in place): the centre's port listens.
        ASSERT_TRUE(kavex::test::WaitUntil(
            [&] { return TempDir::Read(log).find("Socket listener created for 127.0.0.1:" + std::to_string(scada)) !=
                         std::string::npos; },
            30000))
            << gateway.Out() << TempDir::Read(log);
        EXPECT_NE(TempDir::Read(log).find(userOverrides ? "Machine actions granted (machine-actions): none"
                                                        : "Machine actions granted (machine-actions): clock, reboot"),
                  std::string::npos)
            << TempDir::Read(log);
        gateway.Signal(SIGTERM);
        EXPECT_EQ(gateway.Wait(), 0) << gateway.Out();
    }

    const std::string bad = tmp.Write("bad/plant.toml", "[general]\nmachine-actions = [\"clock\", \"clok\"]\n\n" +
                                                             SmallPlant("/dev/null", scada));
    EXPECT_EQ(RunSetup({"build", bad, "--run-dir", tmp / "bad/site"}), 1);
    EXPECT_NE(setupOutput.find(bad + ":2:29: machine-actions: \"clok\" is no machine action: expected a list of "
                                     "\"clock\", \"network\" and \"reboot\" (none: [])"),
              std::string::npos)
        << setupOutput;
    EXPECT_FALSE(TempDir::Exists(tmp / "bad/site"));
}

// check lists every change a plant makes to the machine and whether it is
// granted: the README's worked example (configuration version 3) would
// re-address eth0 and replace the default route, and block web clients in
// the packet filter, none of it granted; with the grant the lines say so.
TEST_F(RunTree, CheckListsTheChangesToTheMachine)
{
    const std::string example = TempDir::Read(kSource + "/docs/example-101-relays.toml");
    ASSERT_FALSE(example.empty());
    const std::string plant = tmp.Write("docs/plant.toml", example);
    for (const char* csv : {"relay-2.csv", "relay-3.csv"})
        tmp.Write(std::string("docs/") + csv, TempDir::Read(kSource + "/docs/" + csv));
    RunSetup({"check", plant});
    EXPECT_NE(setupOutput.find("Changes to the machine (machine-actions = none):\n"
                               "  network: sets eth0 to 192.168.0.111/24, default route 192.168.0.1 - not granted: "
                               "nothing is done\n"),
              std::string::npos)
        << setupOutput;
    EXPECT_NE(setupOutput.find("  network: blocks a web client in the packet filter after failed logins (chan_3) - "
                               "not granted: nothing is done\n"),
              std::string::npos)
        << setupOutput;

    // The 104 slave port takes the centre's clock synchronisation (its
    // time-sync-receiving is true by default): check says so; a port that
    // refuses time takes no clock.
    EXPECT_NE(setupOutput.find("  clock: takes the clock from chan_2 (the centre's clock synchronisation) - not "
                               "granted: nothing is done\n"),
              std::string::npos)
        << setupOutput;
    tmp.Write("docs/plant.toml", kavex::test::Replace(example, "protocol = \"iec104\"\nrole = \"slave\"\n",
                                                      "protocol = \"iec104\"\nrole = \"slave\"\n"
                                                      "time-sync-receiving = false\n"));
    RunSetup({"check", plant});
    EXPECT_NE(setupOutput.find("Changes to the machine"), std::string::npos) << setupOutput;
    EXPECT_EQ(setupOutput.find("clock: takes the clock from chan_2"), std::string::npos) << setupOutput;

    const std::string granted = kavex::test::Replace(example, "[general]\n", "[general]\nmachine-actions = [\"network\"]\n");
    tmp.Write("docs/plant.toml", granted);
    RunSetup({"check", plant});
    EXPECT_NE(setupOutput.find("  network: sets eth0 to 192.168.0.111/24, default route 192.168.0.1 - granted\n"),
              std::string::npos)
        << setupOutput;
}

// check and the service's build (a run tree) agree: a serial line whose
// port names no device passes neither, with the same line; the worked
// example names its relays' device and passes both.
TEST_F(RunTree, CheckRefusesWhatTheServicesBuildRefuses)
{
    kavex::test::PtyPair line;
    const std::string without = tmp.Write("plant/without.toml", SmallPlant("", ListenPort()));
    EXPECT_EQ(RunSetup({"check", without}), 1) << setupOutput;
    const std::string checked = setupOutput;
    EXPECT_NE(checked.find("device: port \"relays\" opens serial line 2: expected its device"), std::string::npos)
        << checked;
    EXPECT_EQ(RunSetup({"build", without, "--state-dir", tmp / "state"}), 1) << setupOutput;
    EXPECT_NE(setupOutput.find(checked.substr(0, checked.find('\n'))), std::string::npos)
        << "the same line from check and build:\n" << checked << setupOutput;

    const std::string with = tmp.Write("plant/with.toml", SmallPlant(line.SlavePath(), ListenPort()));
    EXPECT_EQ(RunSetup({"check", with}), 0) << setupOutput;
    EXPECT_EQ(RunSetup({"build", with, "--state-dir", tmp / "state"}), 0) << setupOutput;

    // The worked example.
    for (const char* file : {"example-101-relays.toml", "relay-2.csv", "relay-3.csv"})
        tmp.Write(std::string("docs/") + file, TempDir::Read(kSource + "/docs/" + file));
    EXPECT_EQ(RunSetup({"check", tmp / "docs/example-101-relays.toml"}), 0) << setupOutput;
    EXPECT_EQ(RunSetup({"build", tmp / "docs/example-101-relays.toml", "--state-dir", tmp / "example"}), 0)
        << setupOutput;
}

// The demo's option file, hardware description and log configuration, as
// the tests and benchmarks lay the demo out, are what kavex-setup writes for
// demo/plant.toml (with the paths below the checkout instead of absolute).
TEST(RunTreeOfTheDemo, CommittedDemoTreeIsTheToolsOwn)
{
    TempDir tmp;
    RunTreeOptions options;
    options.runDir = tmp / "demo/run";
    options.listen = "127.0.0.1";
    options.logOnly = true;
    WriteRunTree(BuildPlantFile(kSource + "/demo/plant.toml"), options);
    const std::string prefix = ResolveRunTree(options).runDir.substr(0, ResolveRunTree(options).runDir.size() - 8);
    for (const char* file : {"kavex-gw.conf", "kavex-gw.user.conf", "hardware.xml", "log-conf.xml"})
        EXPECT_EQ(TempDir::Read(kSource + "/demo/" + file),
                  kavex::test::Replace(TempDir::Read(tmp / ("demo/run/" + std::string(file))), prefix, ""))
            << file << " is out of date: run demo/tools/make-setup";
}

} // namespace


// The tree holds the operator's page: after the login, / answers the page
// the gateway was built with (curl is the browser), as the package's tree
// does; a new build writes it anew.
TEST_F(RunTree, TheTreeServesTheOperatorsPage)
{
    const uint16_t web = ListenPort();
    const std::string plant = tmp.Write(
        "plant/plant.toml",
        "[xml]\ntimezone = \"UTC0\"\n\n[[xml.interface]]\nname = \"lo\"\naddress = \"127.0.0.1\"\nnetmask = "
        "\"255.0.0.0\"\n\n[[port]]\nname = \"web\"\ntype = \"tcp-server\"\ntcp-port = " +
            std::to_string(web) +
            "\ninterface = \"lo\"\nprotocol = \"web-server\"\nrole = \"slave\"\nweb-user = \"operator\"\n"
            "web-password-ha1 = \"ed8e8cfce0fc3360a3d1d80588534fb9\"\n");
    const std::string site = tmp / "site";
    ASSERT_EQ(RunSetup({"build", plant, "--run-dir", site, "--log-only"}), 0) << setupOutput;
    for (const auto& entry : std::filesystem::directory_iterator(kSource + "/src/web/www"))
        EXPECT_EQ(TempDir::Read(site + "/www/" + entry.path().filename().string()), TempDir::Read(entry.path().string()))
            << entry.path();
    tmp.Write("site/www/page.js", "stale");
    ASSERT_EQ(RunSetup({"build", plant, "--run-dir", site, "--log-only"}), 0) << setupOutput;
    EXPECT_EQ(TempDir::Read(site + "/www/page.js"), TempDir::Read(kSource + "/src/web/www/page.js"));

    kavex::test::ChildProcess gateway(tmp / "site", {"-c", site + "/kavex-gw.conf"});
    const auto log = [&] { return gateway.Console() + TempDir::Read(site + "/var/log/kavex-gw.log"); };
    ASSERT_TRUE(kavex::test::WaitUntil([&] { return !kavex::test::ListeningAddresses(web).empty(); }, 20000)) << log();
    const std::string url = "http://127.0.0.1:" + std::to_string(web) + "/";
    const std::string page = kavex::test::CommandOutput("curl -s --max-time 10 --digest -u operator:s3cret -w '\n%{http_code}' '" + url + "'");
    EXPECT_EQ(page, TempDir::Read(kSource + "/src/web/www/index.html") + "\n200") << log();
    gateway.Signal(SIGTERM);
    EXPECT_EQ(gateway.Wait(), 0) << log();
}

namespace {

// The pair key the plants below name, written once for the run.
const std::string& PairKeyFile()
{
    static const kavex::test::TempDir folder;
    static const std::string file = kavex::test::WritePairKey(folder);
    return file;
}

// A serial 101 master only (the line /dev/null unless named), so two gateways of one
// plant run on one machine without a port of theirs meeting; the pair of
// the plant on 127.0.0.1, each side on its own port. No relay answers on
// the line: the active side gives the relay up after its timeouts and then
// yields to the partner (lost field devices), so the timeout is long
// enough that no handover comes while a test looks at the first side's
// line (with 200 ms one came about a second after the first request).
std::string PairPlant(uint16_t portA, uint16_t portB, const std::string& extra = std::string(),
                      const std::string& device = "/dev/null")
{
    return "[xml]\ntimezone = \"UTC0\"\n\n"
           "[[port]]\nname = \"relays\"\ntype = \"serial\"\nline = 2\ndevice = \"" + device + "\"\n"
           "protocol = \"iec101\"\nrole = \"master\"\npolling-timeout = \"3000 ms\"\n\n"
           "[[device]]\nname = \"relay\"\nport = \"relays\"\nlink-address = 3\nasdu-address = 3\n\n"
           "  [[device.object]]\n  kind = \"link-state\"\n  address = 1001\n\n"
           "[pair]\nlink-a = \"127.0.0.1\"\nlink-b = \"127.0.0.1\"\nport-a = " + std::to_string(portA) +
           "\nport-b = " + std::to_string(portB) + "\npreferred = \"b\"\nkey-file = \"" + PairKeyFile() + "\"\n" + extra;
}

// Two boxes built from one plant with --pair-side pair over the link, the
// preferred one becomes active and polls its serial line while the standby
// sends nothing on its own, and each names the same plant checksum (the
// serial device, which differs from box to box, is no part of it); a box
// built from another plant is refused with both checksums in the line. A
// [pair] build without the side, or a bad key, writes nothing.
TEST_F(RunTree, TwoBoxesOfOnePlantPairAndRefuseAnotherPlant)
{
    const uint16_t portA = ListenPort(), portB = ListenPort();
    kavex::test::PtyPair lineA, lineB;
    const std::string plant = tmp.Write("plant.toml", PairPlant(portA, portB));
    ASSERT_EQ(RunSetup({"build", tmp.Write("plant-a.toml", PairPlant(portA, portB, "", lineA.SlavePath())),
                        "--run-dir", tmp / "a", "--pair-side", "a"}),
              0)
        << setupOutput;
    ASSERT_EQ(RunSetup({"build", tmp.Write("plant-b.toml", PairPlant(portA, portB, "", lineB.SlavePath())),
                        "--run-dir", tmp / "b", "--pair-side", "b"}),
              0)
        << setupOutput;
    EXPECT_NE(TempDir::Read(tmp / "a/pair.conf").find("\nside = a\n"), std::string::npos);
    EXPECT_NE(TempDir::Read(tmp / "a/kavex-gw.conf").find("conf.pair.path = " + (tmp / "a") + "/pair.conf\n"),
              std::string::npos);

    const std::string logA = tmp / "a/var/log/kavex-gw.log", logB = tmp / "b/var/log/kavex-gw.log";
    // Both gateways up (their signal handling in place) before they are
    // stopped: the pair starts before the core, so its lines come earlier.
    const auto bothUp = [&] {
        return kavex::test::WaitUntil(
            [&] { return TempDir::Read(logA).find("Configure() done") != std::string::npos &&
                         TempDir::Read(logB).find("Configure() done") != std::string::npos; },
            30000);
    };
    {
        // The preferred box first, its core up: a box still starting counts
        // every fault it cannot rule out yet, so a partner that counted its
        // own first would win the vote and stay active.
        kavex::test::ChildProcess b(tmp / "b", {"-c", tmp / "b/kavex-gw.conf"});
        ASSERT_TRUE(kavex::test::WaitUntil(
            [&] { return TempDir::Read(logB).find("Configure() done") != std::string::npos; }, 30000))
            << TempDir::Read(logB);
        // Its faults are counted ten times a second from then on.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        kavex::test::ChildProcess a(tmp / "a", {"-c", tmp / "a/kavex-gw.conf"});
        ASSERT_TRUE(kavex::test::WaitUntil(
            [&] { return TempDir::Read(logB).find("Pair: side b is active: side a acknowledged the claim") !=
                         std::string::npos; },
            30000))
            << TempDir::Read(logA) << TempDir::Read(logB);
        EXPECT_EQ(TempDir::Read(logA).find("Pair: side a is active"), std::string::npos)
            << TempDir::Read(logA) << TempDir::Read(logB);
        // The active side's master polls its line (the 101 request to link
        // address 3, and more after it on a slow machine); the standby's
        // line stays silent all the while.
        const std::string request = lineB.Receive(5, 10000);
        ASSERT_GE(request.size(), 5u) << TempDir::Read(logB);
        EXPECT_EQ(request[0], '\x10');
        EXPECT_EQ(request[2], '\x03');
        EXPECT_EQ(lineA.Receive(1, 1000), "");
        const auto checksum = [](const std::string& log) {
            const auto at = log.find("; plant checksum ");
            return at == std::string::npos ? std::string() : log.substr(at + 17, 16);
        };
        EXPECT_EQ(checksum(TempDir::Read(logA)), checksum(TempDir::Read(logB)));
        EXPECT_FALSE(checksum(TempDir::Read(logA)).empty());
        ASSERT_TRUE(bothUp()) << TempDir::Read(logA) << TempDir::Read(logB);
        a.Signal(SIGTERM);
        b.Signal(SIGTERM);
        EXPECT_EQ(a.Wait(), 0) << a.Out();
        EXPECT_EQ(b.Wait(), 0) << b.Out();
    }

    // Box b built again from a changed plant (a longer dead time).
    const std::string changed = tmp.Write("changed.toml", PairPlant(portA, portB, "dead-ms = 500\n"));
    ASSERT_EQ(RunSetup({"build", changed, "--run-dir", tmp / "b", "--pair-side", "b"}), 0) << setupOutput;
    ::unlink(logA.c_str());
    ::unlink(logB.c_str());
    {
        kavex::test::ChildProcess a(tmp / "a", {"-c", tmp / "a/kavex-gw.conf"});
        kavex::test::ChildProcess b(tmp / "b", {"-c", tmp / "b/kavex-gw.conf"});
        ASSERT_TRUE(kavex::test::WaitUntil(
            [&] { return TempDir::Read(logA).find("ERROR Pair - Pair partner refused on the pair link: its plant "
                                                  "checksum ") != std::string::npos; },
            30000))
            << TempDir::Read(logA) << TempDir::Read(logB);
        ASSERT_TRUE(bothUp()) << TempDir::Read(logA) << TempDir::Read(logB);
        a.Signal(SIGTERM);
        b.Signal(SIGTERM);
        EXPECT_EQ(a.Wait(), 0) << a.Out();
        EXPECT_EQ(b.Wait(), 0) << b.Out();
    }
    EXPECT_EQ(TempDir::Read(logA).find("is active"), std::string::npos);
    EXPECT_EQ(TempDir::Read(logB).find("is active"), std::string::npos);

    EXPECT_EQ(RunSetup({"build", plant, "--run-dir", tmp / "c"}), 1);
    EXPECT_NE(setupOutput.find("the plant runs on a pair ([pair]): --pair-side a or b names the box this run tree "
                               "is for"),
              std::string::npos)
        << setupOutput;
    const std::string bad = tmp.Write("bad.toml", PairPlant(portA, portB, "dead-ms = 150\nside = \"a\"\n"));
    EXPECT_EQ(RunSetup({"build", bad, "--run-dir", tmp / "d", "--pair-side", "a"}), 1);
    EXPECT_NE(setupOutput.find(bad + ":31:1: side: the side is the box's, not the plant's: kavex-setup build "
                                     "--pair-side a|b"),
              std::string::npos)
        << setupOutput;
    EXPECT_NE(setupOutput.find(bad + ":23:1: timers: dead-ms must be at least three heartbeats (300)"),
              std::string::npos)
        << setupOutput;
    EXPECT_FALSE(TempDir::Exists(tmp / "d"));

    // A slave on a serial line would answer on both sides: refused.
    const std::string slave = tmp.Write("slave.toml", "[[port]]\nname = \"centre\"\ntype = \"serial\"\nline = 3\n"
                                                      "device = \"/dev/null\"\nprotocol = \"iec101\"\nrole = \"slave\"\n\n" +
                                                          PairPlant(portA, portB,
                                                                    "force-address-a = 4001\nforce-address-b = 4002\n"
                                                                    "force-centres = [\"nowhere\"]\n"));
    EXPECT_EQ(RunSetup({"build", slave, "--run-dir", tmp / "e", "--pair-side", "a"}), 1);
    EXPECT_NE(setupOutput.find(slave + ":1:1: pair: port \"centre\" (a slave on a serial line) would act on the "
                                       "standby side too: a pair holds back masters, 104 slaves and MQTT edge nodes only"),
              std::string::npos)
        << setupOutput;
    // The force is granted to centres of the plant only.
    EXPECT_NE(setupOutput.find(": force-centres: \"nowhere\" is no port of an iec104 or iec101 slave (a centre) of "
                               "the plant"),
              std::string::npos)
        << setupOutput;
}

} // namespace
