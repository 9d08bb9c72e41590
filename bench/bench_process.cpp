// The whole gateway process as a control centre and a device see it, beside
// its peers as processes:
//
// 1. IEC 104: kavex-gw serves 10,000 single points (information object
//    addresses 1 .. 10,000, objects of no device) from its 104 slave; beside
//    it lib60870-C's CS104 server (bench/peers/Cs104PointServer.cpp, its own
//    threads as its users run it) serves the same points. One lib60870 client
//    connects, and the time from its STARTDT to the interrogation's
//    termination (STARTDT act, STARTDT con, C_IC_NA_1, the points, ACT_TERM)
//    is taken; the two servers take turns, round by round, on a new
//    connection each round, every round checked to bring all 10,000
//    addresses. This runs twice: with the demo's log configuration
//    (demo/log-conf.xml as it is) and with every level of it raised to WARN.
//    The server not being timed is idle meanwhile: lib60870's turn waits
//    until the gateway has written the log lines of its own.
// 2. Modbus TCP: kavex-gw's Modbus master polls a libmodbus device (the
//    tests' LibmodbusSlave, 10 holding registers in one request) with
//    communication delay 0; beside it a libmodbus client loop
//    (modbus_read_registers of the same 10 registers) reads a device of its
//    own. Requests per second are counted at the devices, in windows that
//    alternate; the gateway is stopped (SIGSTOP) while the client loop runs.
//
// The gateway runs as a child on a demo tree in a temporary folder
// (GatewayTree.h: machine.log-only, path.root and the data directory in the
// tree, 127.0.0.1 only, free ports), its binary setup written by
// kavex-setup. Printed: ours beside the peer, median [range], and the
// paired ratios (for the interrogation lib60870 / ours, so above 1 is ours
// faster; for Modbus ours / libmodbus).
//
// Unfair either way: the gateway's console appender writes to /dev/null
// (a terminal costs more); the gateway stores every Modbus value in its
// database and logs, the client loop stores nothing; lib60870's server
// builds its ASDUs from a loop, ours reads a database; the gateway writes an
// interrogation's log lines after its termination, so their cost is not in
// its time (it is in its processor use).
//
//   bench_process [--rounds=N] [--window=S] [--only=iec104|modbus] [--keep]
//   (kavex-gw, kavex-setup and cs104_point_server built first;
//   defaults: 5 rounds, 2 s windows; --keep leaves the gateway's folders
//   with its log files in /tmp)
#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "cs104_connection.h"
#include "hal_time.h"
}

#include "BenchRuns.h"
#include "LoopbackSockets.h"
#include "GatewayTree.h"
#include "modbus/LibmodbusSlave.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPoints = 10000;
constexpr int kCommonAddress = 1;
constexpr int kRegisters = 10;

struct Options {
    int rounds = 5;
    int window = 2;
    // "iec104" or "modbus" runs only that part.
    std::string only;
    // The gateway's folders (its log files) stay for a look afterwards.
    bool keep = false;
};

Options ReadOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--rounds=", 0) == 0)
            options.rounds = std::max(1, std::atoi(arg.c_str() + 9));
        else if (arg.rfind("--window=", 0) == 0)
            options.window = std::max(1, std::atoi(arg.c_str() + 9));
        else if (arg == "--only=iec104" || arg == "--only=modbus")
            options.only = arg.substr(7);
        else if (arg == "--keep")
            options.keep = true;
        else
            throw std::invalid_argument(
                "usage: bench_process [--rounds=N] [--window=S] [--only=iec104|modbus] [--keep]");
    }
    return options;
}

using bench::FreePort;
using bench::WaitFor;

int RunProgram(const std::vector<std::string>& args)
{
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::freopen("/dev/null", "w", stdout);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ------------------------------------------------------------ the gateway

// The channel blocks of the demo's XML setup replaced by the benchmark's
// (chan_0 only); the board's own channels stay.
std::string ConfigXml(const std::string& channel)
{
    std::string xml = bench::ReadText(std::string(KAVEX_SOURCE_DIR) + "/demo/config.xml");
    const std::size_t first = xml.find("<Channel id=\"chan_0\">");
    const std::size_t board = xml.find("<Channel id=\"chan_65533\">");
    if (first == std::string::npos || board == std::string::npos || board < first)
        throw std::runtime_error("demo/config.xml has no chan_0 .. chan_65533");
    // Back to the start of the comment line before the board's channel.
    std::size_t keep = xml.rfind("<!--", board);
    if (keep == std::string::npos || keep < first)
        keep = board;
    return xml.substr(0, first) + channel + "\n\n    " + xml.substr(keep);
}

std::string Iec104Channel(uint16_t port)
{
    return R"(<Channel id="chan_0">
      <Timezone>UTC0</Timezone>
      <Port class="TcpIpServer">
        <Interface>lo</Interface>
        <PortNumber>)" + std::to_string(port) + R"(</PortNumber>
        <ClientIpMask>127.0.0.1</ClientIpMask>
      </Port>
      <Device id="dev_0_0">
        <Protocol id="prot_0_0" comment="IEC 104 slave">
          <Address>
            <LinkAddress>1</LinkAddress>
            <LinkAddressLength>1</LinkAddressLength>
            <AsduAddress>1</AsduAddress>
            <AsduAddressLength>2</AsduAddressLength>
            <ObjectAddressLength>3</ObjectAddressLength>
          </Address>
          <LinkTranslation/>
          <k>12</k>
          <w>8</w>
          <GeneralInterrogationForwarding>false</GeneralInterrogationForwarding>
          <PollingTimeout unit="millisecond">500</PollingTimeout>
          <TimeoutRemoveCount>1</TimeoutRemoveCount>
          <TimeoutRemoveTime unit="second">20</TimeoutRemoveTime>
          <TimeSync isEnabled="false"/>
          <Type SubVersion="0" isMaster="false">IEC104</Type>
        </Protocol>
      </Device>
    </Channel>)";
}

std::string ModbusChannel(uint16_t port)
{
    return R"(<Channel id="chan_0">
      <Timezone>UTC0</Timezone>
      <Port class="TcpIpClient">
        <Interface>lo</Interface>
        <IpAddress>127.0.0.1</IpAddress>
        <PortNumber>)" + std::to_string(port) + R"(</PortNumber>
      </Port>
      <Device id="dev_0_0">
        <Protocol id="prot_0_0" comment="Modbus device">
          <Address>1</Address>
          <GeneralInterrogationForwarding>false</GeneralInterrogationForwarding>
          <PollingTimeout unit="millisecond">1000</PollingTimeout>
          <TimeoutRemoveCount>5</TimeoutRemoveCount>
          <TimeoutRemoveTime unit="second">5</TimeoutRemoveTime>
          <TimeSync isEnabled="false"/>
          <Type SubVersion="0" isMaster="true">MODBUS</Type>
        </Protocol>
      </Device>
    </Channel>)";
}

// Every level of the log configuration raised to WARN.
std::string AtWarn(const std::string& config)
{
    static const std::regex level(R"re(<(priority|level)(\s+)value="(trace|debug|info)")re", std::regex::icase);
    return std::regex_replace(config, level, "<$1$2value=\"warn\"");
}

class GatewayProcess {
public:
    // description: the plant description (TOML) of the binary setup.
    // keep: the folder (setup, log files) stays when the process ends.
    GatewayProcess(const std::string& description, const std::string& channel, bool warn, bool keep)
        : m_keep(keep)
    {
        char pattern[] = "/tmp/bench_process.XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr)
            throw std::runtime_error("no temporary directory");
        m_dir = made;
        bench::MakeDemoTree(m_dir);
        const std::string run = m_dir + "/demo/run";
        bench::WriteText(run + "/plant.toml", description);
        if (RunProgram({KAVEX_SETUP_TOOL, "build", run + "/plant.toml", "-o", run + "/gwSetup.bin"}) != 0)
            throw std::runtime_error("kavex-setup build failed");
        bench::WriteText(run + "/config.xml", ConfigXml(channel));
        if (warn)
            bench::WriteText(run + "/log-conf.xml", AtWarn(bench::ReadText(run + "/log-conf.xml")));
        m_pid = bench::StartGateway(m_dir);
    }
    ~GatewayProcess()
    {
        Continue();
        bench::StopProcess(m_pid);
        if (m_keep)
            std::printf("  the gateway's folder is kept: %s\n", m_dir.c_str());
        else
            std::filesystem::remove_all(m_dir);
    }
    // Returns once the gateway has finished what a round left behind.
    void WaitUntilQuiet() const { bench::WaitUntilQuiet(m_pid); }
    void Pause()
    {
        kill(m_pid, SIGSTOP);
        m_paused = true;
    }
    void Continue()
    {
        if (m_paused)
            kill(m_pid, SIGCONT);
        m_paused = false;
    }

private:
    std::string m_dir;
    bool m_keep = false;
    pid_t m_pid = -1;
    bool m_paused = false;
};

std::string General()
{
    return "[general]\nconfiguration-version = 4\nip-address = \"127.0.0.1/8\"\ndefault-gateway = \"0.0.0.0\"\n";
}

std::string Iec104Description(uint16_t port)
{
    std::string text = General() + "[[port]]\ncomment = \"IEC 104 slave\"\ntype = \"tcp-server\"\ntcp-port = " +
                       std::to_string(port) +
                       "\nprotocol = \"iec104\"\nrole = \"slave\"\nobject-address-length = 3\n";
    for (int i = 1; i <= kPoints; ++i)
        text += "[[object]]\nkind = \"di\"\naddress = " + std::to_string(i) + "\n";
    return text;
}

std::string ModbusDescription(uint16_t port)
{
    std::string text = General() + "[[port]]\ncomment = \"Modbus master\"\ntype = \"tcp-client\"\n"
                                   "remote-address = \"127.0.0.1\"\ntcp-port = " +
                       std::to_string(port) +
                       "\nprotocol = \"modbus\"\nrole = \"master\"\npolling-timeout = \"1000 ms\"\n"
                       "remove-time = \"5 s\"\n[[device]]\nport = 0\nlink-address = 1\n";
    for (int r = 0; r < kRegisters; ++r)
        text += "[[device.object]]\nkind = \"ai\"\naddress = " + std::to_string(101 + r) +
                "\nmaster-address = " + std::to_string(40001 + r) + "\nformat = \"uint16\"\n";
    return text;
}

// ------------------------------------------------------------ 104 client

// One interrogation on a new connection: seconds from STARTDT to the
// termination, negative when it failed or not every point arrived.
class GiClient {
public:
    explicit GiClient(uint16_t port) : m_connection(CS104_Connection_create("127.0.0.1", port))
    {
        sCS104_APCIParameters apci = *CS104_Connection_getAPCIParameters(m_connection);
        apci.k = 12;
        apci.w = 8;
        CS104_Connection_setAPCIParameters(m_connection, &apci);
        CS104_Connection_setASDUReceivedHandler(m_connection, &GiClient::OnAsdu, this);
        CS104_Connection_setConnectionHandler(m_connection, &GiClient::OnConnection, this);
    }
    ~GiClient() { CS104_Connection_destroy(m_connection); }

    double Run()
    {
        if (!CS104_Connection_connect(m_connection))
            return Failed("no connection");
        const auto start = Clock::now();
        CS104_Connection_sendStartDT(m_connection);
        if (!WaitFor([&] { return m_started.load(); }, std::chrono::seconds(5)))
            return Failed("no STARTDT con");
        CS104_Connection_sendInterrogationCommand(m_connection, CS101_COT_ACTIVATION, kCommonAddress,
                                                  IEC60870_QOI_STATION);
        // A station not yet initialised refuses the interrogation (negative
        // confirmation) and never terminates it: the caller tries again.
        if (!WaitFor([&] { return m_terminated.load() || m_refused.load(); }, std::chrono::seconds(30)))
            return Failed("no termination");
        if (m_refused.load())
            return Failed("refused");
        const double seconds = std::chrono::duration<double>(m_terminatedAt - start).count();
        if (m_points.load() != kPoints)
            return Failed("not every point");
        return seconds;
    }

    // Why the last run failed.
    std::string failure;

private:
    double Failed(const char* why)
    {
        failure = std::string(why) + " (" + std::to_string(m_points.load()) + " points)";
        return -1;
    }

    static void OnConnection(void* parameter, CS104_Connection, CS104_ConnectionEvent event)
    {
        if (event == CS104_CONNECTION_STARTDT_CON_RECEIVED)
            static_cast<GiClient*>(parameter)->m_started = true;
    }
    static bool OnAsdu(void* parameter, int, CS101_ASDU asdu)
    {
        auto* self = static_cast<GiClient*>(parameter);
        const int cause = CS101_ASDU_getCOT(asdu);
        if (CS101_ASDU_getTypeID(asdu) == C_IC_NA_1 && CS101_ASDU_isNegative(asdu)) {
            self->m_refused = true;
        } else if (CS101_ASDU_getTypeID(asdu) == C_IC_NA_1 && cause == CS101_COT_ACTIVATION_TERMINATION) {
            self->m_terminatedAt = Clock::now();
            self->m_terminated = true;
        } else if (cause == CS101_COT_INTERROGATED_BY_STATION && CS101_ASDU_getTypeID(asdu) != C_IC_NA_1) {
            self->m_points += CS101_ASDU_getNumberOfElements(asdu);
        }
        return true;
    }

    CS104_Connection m_connection;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_terminated{false};
    std::atomic<bool> m_refused{false};
    std::atomic<int> m_points{0};
    Clock::time_point m_terminatedAt;
};

// why: set to the reason when the interrogation failed.
double Interrogate(uint16_t port, std::string* why = nullptr)
{
    GiClient client(port);
    const double seconds = client.Run();
    if (why != nullptr)
        *why = client.failure;
    return seconds;
}

// ------------------------------------------------------------ peers

class PeerServer {
public:
    explicit PeerServer(uint16_t port)
    {
        int pipeFds[2];
        if (pipe(pipeFds) != 0)
            throw std::runtime_error("pipe");
        m_pid = fork();
        if (m_pid == 0) {
            dup2(pipeFds[1], STDOUT_FILENO);
            close(pipeFds[0]);
            const std::string portText = std::to_string(port), points = std::to_string(kPoints);
            execl(KAVEX_CS104_SERVER, KAVEX_CS104_SERVER, portText.c_str(), points.c_str(), "1",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(pipeFds[1]);
        char text[16] = {};
        const ssize_t n = read(pipeFds[0], text, sizeof text - 1);
        close(pipeFds[0]);
        if (n <= 0 || std::string(text).rfind("ready", 0) != 0)
            throw std::runtime_error("cs104_point_server did not start");
    }
    ~PeerServer() { bench::StopProcess(m_pid); }

private:
    pid_t m_pid = -1;
};

std::string Range(const std::vector<double>& v, double scale, const char* format)
{
    if (v.empty())
        return "none";
    char text[128];
    const std::string f = std::string(format) + " [" + format + "-" + format + "]";
    std::snprintf(text, sizeof text, f.c_str(), bench::Median(v) * scale,
                  *std::min_element(v.begin(), v.end()) * scale, *std::max_element(v.begin(), v.end()) * scale);
    return text;
}

void InterrogationRuns(const Options& options, bool warn)
{
    const uint16_t oursPort = FreePort(), peerPort = FreePort();
    GatewayProcess gateway(Iec104Description(oursPort), Iec104Channel(oursPort), warn, options.keep);
    PeerServer peer(peerPort);
    // The gateway is up once it completes an interrogation; the first of
    // each side is a warm-up.
    if (!WaitFor([&] { return Interrogate(oursPort) > 0; }, std::chrono::seconds(60)))
        throw std::runtime_error("the gateway did not answer an interrogation with every point");
    Interrogate(peerPort);
    std::vector<double> ours, theirs;
    for (int round = 0; round < options.rounds; ++round) {
        std::string oursFailure, peerFailure;
        const double a = Interrogate(oursPort, &oursFailure);
        // The gateway writes the interrogation's log lines after it: they
        // are written before lib60870's turn, which they would slow.
        gateway.WaitUntilQuiet();
        const double b = Interrogate(peerPort, &peerFailure);
        if (a <= 0 || b <= 0) {
            std::printf("  round %d failed (gateway: %s, lib60870: %s)\n", round + 1,
                        a <= 0 ? oursFailure.c_str() : "ok", b <= 0 ? peerFailure.c_str() : "ok");
            continue;
        }
        ours.push_back(a);
        theirs.push_back(b);
    }
    const bench::Ratio ratio = bench::RatioOf(theirs, ours);
    std::printf("  %-22s gateway %s ms, lib60870 %s ms; lib60870 / gateway %.2f [%.2f-%.2f] (%zu rounds)\n",
                warn ? "log at WARN:" : "demo log configuration:", Range(ours, 1e3, "%.1f").c_str(),
                Range(theirs, 1e3, "%.1f").c_str(), ratio.median, ratio.low, ratio.high, ours.size());
    std::fflush(stdout);
}

// ------------------------------------------------------------ Modbus

double ClientLoop(uint16_t port, int seconds, kavex::test::modbus::LibmodbusSlave& device)
{
    modbus_t* context = modbus_new_tcp("127.0.0.1", port);
    if (context == nullptr || modbus_connect(context) != 0)
        throw std::runtime_error("libmodbus client cannot connect");
    modbus_set_slave(context, 1);
    uint16_t registers[kRegisters];
    const std::size_t before = device.RequestCount();
    const auto start = Clock::now();
    const auto until = start + std::chrono::seconds(seconds);
    while (Clock::now() < until)
        modbus_read_registers(context, 0, kRegisters, registers);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const std::size_t after = device.RequestCount();
    modbus_close(context);
    modbus_free(context);
    return static_cast<double>(after - before) / wall;
}

void ModbusRuns(const Options& options)
{
    auto oursDevice = kavex::test::modbus::LibmodbusSlave::Tcp(1);
    auto peerDevice = kavex::test::modbus::LibmodbusSlave::Tcp(1);
    oursDevice->SetRecording(false);
    peerDevice->SetRecording(false);
    GatewayProcess gateway(ModbusDescription(oursDevice->Port()), ModbusChannel(oursDevice->Port()), false,
                           options.keep);
    if (!WaitFor([&] { return oursDevice->RequestCount() > 100; }, std::chrono::seconds(60)))
        throw std::runtime_error("the gateway does not poll its device");
    std::vector<double> ours, theirs;
    for (int round = 0; round < options.rounds; ++round) {
        const std::size_t before = oursDevice->RequestCount();
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(options.window));
        const std::size_t after = oursDevice->RequestCount();
        ours.push_back(static_cast<double>(after - before) /
                       std::chrono::duration<double>(Clock::now() - start).count());
        gateway.Pause();
        theirs.push_back(ClientLoop(peerDevice->Port(), options.window, *peerDevice));
        gateway.Continue();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const bench::Ratio ratio = bench::RatioOf(ours, theirs);
    std::printf("  requests/s at the device: gateway %s, libmodbus loop %s; gateway / libmodbus %.2f [%.2f-%.2f]\n",
                Range(ours, 1, "%.0f").c_str(), Range(theirs, 1, "%.0f").c_str(), ratio.median, ratio.low,
                ratio.high);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const Options options = ReadOptions(argc, argv);
        std::signal(SIGPIPE, SIG_IGN);
        if (options.only != "modbus") {
            std::printf("IEC 104 station interrogation of %d points, STARTDT to ACT_TERM, %d rounds, median [range]:\n",
                        kPoints, options.rounds);
            std::fflush(stdout);
            InterrogationRuns(options, false);
            InterrogationRuns(options, true);
        }
        if (options.only != "iec104") {
            std::printf("Modbus TCP polling with no communication delay, %d windows of %d s, median [range]:\n",
                        options.rounds, options.window);
            std::fflush(stdout);
            ModbusRuns(options);
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
