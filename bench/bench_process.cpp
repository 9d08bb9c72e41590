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
//    The server not being timed is idle meanwhile: each turn ends with the
//    connection ended and its server settled. With the demo's
//    log configuration also 20 interrogations back to back on one
//    connection (the next asked the moment the one before terminates, so
//    the gateway's log lines of one are written during the next), time per
//    interrogation, the servers taking turns round by round.
// 2. Modbus TCP: kavex-gw's Modbus master polls a libmodbus device (the
//    tests' LibmodbusSlave, 10 holding registers in one request) with
//    communication delay 0; beside it a libmodbus client loop
//    (modbus_read_registers of the same 10 registers) reads a device of its
//    own. Requests per second are counted at the devices, in windows that
//    alternate; the gateway is stopped (SIGSTOP) while the client loop runs.
// 3. Memory: the resident memory (VmRSS) of each 104 server serving 10,000
//    and 65,535 single points, read once it has answered an interrogation of
//    all of them and is quiet; the sizes and the servers take turns, one
//    server running at a time; the gateway alone, with a web port whose
//    page no browser opened, and with that page opened once. Printed with
//    the bytes per point beyond a base (the difference of the two sizes)
//    and the base it leaves (KAVEX_BENCH_SMOKE: 2,000 and 4,000 points).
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
// Beside the time, what each server spends on the work, read from outside
// the same way for both (bench/ProcessMeter.h): processor time from the
// process's processor clock (threads that have ended included, so
// lib60870's connection thread is counted to its end) and wake-ups (context
// switches of every thread). The unit is the whole of one interrogation on a
// new connection: from before the client connects until the server has
// settled after the client ended the connection (the connection's socket
// released at the server, then 100 ms in which it woke and spent no more
// than idle), less what the server spends idle over as long; so the
// gateway's log lines of the interrogation and the end of the connection
// are in the gateway's figure, and no tail of one server runs in the
// other's turn. The end of the connection alone is printed too: from the
// server settled with the connection still open to settled after its end.
// And, with nothing connected and the 10,000 points served, processor and
// wake-ups per second of a window that both servers spend side by side. On
// the board there is one core: KAVEX_BENCH_CORES=1 pins this program, the
// gateway, the peer and the client threads to one and the same core
// (bench/OneCore.h), and processor time is then what a unit of work costs
// there.
//
//   bench_process [--rounds=N] [--window=S] [--back-to-back=N]
//                 [--only=iec104|modbus|memory] [--keep] [--hold=S] [--warn]
//                 [--client=PORT[,PORT]]
//   (kavex-gw, kavex-setup and cs104_point_server built first;
//   defaults: 5 rounds, 2 s windows, series of 20; KAVEX_BENCH_SMOKE=1: one
//   round, 1 s windows, series of 2; --keep leaves the gateway's folders
//   with its log files in /tmp; --hold starts both 104 servers with the
//   demo's log configuration, prints their ports and process ids and keeps
//   them for S seconds (or until SIGTERM or SIGINT), for a client and a
//   meter from outside; --client
//   is that client: N interrogations of the server at PORT, each on a new
//   connection, their times printed; --client=OURS,PEER runs series of
//   --back-to-back interrogations on one connection, the two servers taking
//   turns round by round, and prints the time per interrogation of each and
//   PEER / OURS, so the client can run on a core of its own (taskset) while
//   the held servers share another, and the client's own processor time
//   per interrogation against each; --pids=OURS,PEER (the process ids the
//   hold printed) adds each server's processor time over its own series;
//   --warn holds them logging at WARN)
#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "cs104_connection.h"
#include "hal_time.h"
}

#include "BenchRuns.h"
#include "GatewayTree.h"
#include "LoopbackSockets.h"
#include "OneCore.h"
#include "ProcessMeter.h"
#include "modbus/LibmodbusSlave.h"
#include "object/xml/XMLNode.h"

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
    // Seconds both 104 servers are held for a measurement from outside; 0:
    // the benchmark runs.
    int hold = 0;
    // The port a client run interrogates; 0: the benchmark runs.
    int client = 0;
    // A second port for the client run: the two servers' series of
    // back-to-back interrogations, taking turns round by round.
    int clientPeer = 0;
    // The held servers log at WARN instead of the demo's levels.
    bool holdWarn = false;
    // Interrogations of a back-to-back series.
    int backToBack = 20;
    // The process ids of the two held servers (what the hold printed): the
    // client then reads each server's processor time over its own series.
    int clientPid = 0;
    int clientPeerPid = 0;
};

Options ReadOptions(int argc, char** argv)
{
    Options options;
    // The smoke run of CI: every part once, briefly.
    if (bench::Smoke()) {
        options.rounds = 1;
        options.window = 1;
        options.backToBack = 2;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--rounds=", 0) == 0)
            options.rounds = std::max(1, std::atoi(arg.c_str() + 9));
        else if (arg.rfind("--window=", 0) == 0)
            options.window = std::max(1, std::atoi(arg.c_str() + 9));
        else if (arg == "--only=iec104" || arg == "--only=modbus" || arg == "--only=memory")
            options.only = arg.substr(7);
        else if (arg == "--keep")
            options.keep = true;
        else if (arg.rfind("--hold=", 0) == 0)
            options.hold = std::max(1, std::atoi(arg.c_str() + 7));
        else if (arg.rfind("--client=", 0) == 0) {
            options.client = std::atoi(arg.c_str() + 9);
            const std::size_t comma = arg.find(',');
            if (comma != std::string::npos)
                options.clientPeer = std::atoi(arg.c_str() + comma + 1);
        } else if (arg.rfind("--pids=", 0) == 0) {
            options.clientPid = std::atoi(arg.c_str() + 7);
            const std::size_t comma = arg.find(',');
            if (comma != std::string::npos)
                options.clientPeerPid = std::atoi(arg.c_str() + comma + 1);
        } else if (arg == "--warn")
            options.holdWarn = true;
        else if (arg.rfind("--back-to-back=", 0) == 0)
            options.backToBack = std::max(1, std::atoi(arg.c_str() + 15));
        else
            throw std::invalid_argument(
                "usage: bench_process [--rounds=N] [--window=S] [--back-to-back=N] [--only=iec104|modbus|memory] "
                "[--keep] [--hold=S] [--warn] [--client=PORT[,PORT]] [--pids=PID,PID]");
    }
    return options;
}

using bench::FreePort;
using bench::WaitFor;

using bench::RunProgram;

// ------------------------------------------------------------ the gateway

// The board's own channels (the auxiliary line and the module channel) are
// numbered from here; the plant's channels below.
constexpr long kFirstBoardChannel = 65533;

// The channel number of a channel element ("chan_<n>"); -1 when the id does
// not name one.
long ChannelNumber(const XMLNode& channel)
{
    const char* id = channel.getAttribute("id");
    if (id == nullptr || std::strncmp(id, "chan_", 5) != 0 || id[5] == '\0')
        return -1;
    char* end = nullptr;
    const long number = std::strtol(id + 5, &end, 10);
    return *end == '\0' ? number : -1;
}

// The demo's XML setup, read with the gateway's own XML parser, with the
// plant's channels replaced by the benchmark's channel (chan_0) and, where
// given, a second one after it; the board's own channels stay.
std::string ConfigXml(const std::string& channel, const std::string& second = "")
{
    const std::string path = std::string(KAVEX_SOURCE_DIR) + "/demo/config.xml";
    XMLResults results{};
    XMLNode top = XMLNode::parseFile(path.c_str(), nullptr, &results);
    if (results.error != eXMLErrorNone)
        throw std::runtime_error(path + ": " + XMLNode::getError(results.error) + " at line " +
                                 std::to_string(results.line));
    XMLNode device = top.getChildNode("Setup").getChildNode("Device");
    if (device.isEmpty())
        throw std::runtime_error(path + " has no <Setup><Device>");
    int position = -1;
    int plant = 0, board = 0;
    for (int i = 0; i < device.nChildNode();) {
        XMLNode child = device.getChildNode(i);
        const char* tag = child.getTagName();
        if (tag == nullptr || strcasecmp(tag, "Channel") != 0) {
            ++i;
            continue;
        }
        const long number = ChannelNumber(child);
        if (number < 0 || number >= kFirstBoardChannel) {
            board += number >= kFirstBoardChannel;
            ++i;
            continue;
        }
        if (position < 0)
            position = device.orderPositionOfChild(child);
        ++plant;
        child.deleteNodeContent();
    }
    if (plant == 0 || board == 0)
        throw std::runtime_error(path + " has " + std::to_string(plant) + " plant channels and " +
                                 std::to_string(board) + " board channels; the benchmark needs both");
    XMLResults channelResults{};
    XMLNode ours = XMLNode::parseString(channel.c_str(), "Channel", &channelResults);
    if (channelResults.error != eXMLErrorNone || ours.isEmpty())
        throw std::runtime_error("the benchmark's channel does not parse");
    device.addChildNode(ours, position);
    if (!second.empty()) {
        XMLResults secondResults{};
        XMLNode more = XMLNode::parseString(second.c_str(), "Channel", &secondResults);
        if (secondResults.error != eXMLErrorNone || more.isEmpty())
            throw std::runtime_error("the benchmark's second channel does not parse");
        device.addChildNode(more, position + 1);
    }
    char* text = top.createXMLString(1);
    if (text == nullptr)
        throw std::runtime_error("the XML setup cannot be written");
    const std::string xml(text);
    freeXMLString(text);
    return xml;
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

// The demo's web page on its own port (chan_1), no login, as a plant's web
// port is built.
std::string WebChannel(uint16_t port)
{
    return R"(<Channel id="chan_1">
      <Timezone>UTC0</Timezone>
      <Port class="TcpIpServer">
        <Interface>lo</Interface>
        <PortNumber>)" + std::to_string(port) + R"(</PortNumber>
        <ClientIpMask>127.0.0.1</ClientIpMask>
        <ListenAddress>127.0.0.1</ListenAddress>
      </Port>
      <Device id="dev_1_0">
        <Protocol id="prot_1_0" comment="web">
          <Address>1</Address>
          <CustomContent>false</CustomContent>
          <EnableConfig>true</EnableConfig>
          <EnableEvents>true</EnableEvents>
          <EnableGenInfo>true</EnableGenInfo>
          <EnableLogging>true</EnableLogging>
          <EnableSSL>false</EnableSSL>
          <EnableSyslog>false</EnableSyslog>
          <ForbidOutputs>false</ForbidOutputs>
          <GeneralInterrogationForwarding>false</GeneralInterrogationForwarding>
          <WebConfiguration>false</WebConfiguration>
          <CommunicationDelay unit="millisecond">0</CommunicationDelay>
          <PollingTimeout unit="millisecond">500</PollingTimeout>
          <TimeSync isEnabled="false"/>
          <TimeoutRemoveCount>5</TimeoutRemoveCount>
          <TimeoutRemoveTime unit="second">20</TimeoutRemoveTime>
          <ReplaceTime>false</ReplaceTime>
          <Type SubVersion="0" isMaster="false">Webserver</Type>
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
    // second: another channel of the XML setup after the first (none: "").
    GatewayProcess(const std::string& description, const std::string& channel, bool warn, bool keep,
                   const std::string& second = "")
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
        bench::WriteText(run + "/config.xml", ConfigXml(channel, second));
        if (warn)
            bench::WriteText(run + "/log-conf.xml", AtWarn(bench::ReadText(run + "/log-conf.xml")));
        m_pid = bench::StartGateway(m_dir);
    }
    ~GatewayProcess()
    {
        Continue();
        bench::StopProcess(m_pid);
        if (m_keep) {
            std::printf("  the gateway's folder is kept: %s\n", m_dir.c_str());
            // Before the next child is forked with a copy of the buffer.
            std::fflush(stdout);
        }
        else
            std::filesystem::remove_all(m_dir);
    }
    pid_t Pid() const { return m_pid; }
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

// webPort: a web page on that port beside the station (0: none).
std::string Iec104Description(uint16_t port, int points = kPoints, uint16_t webPort = 0)
{
    std::string text = General() + "[[port]]\ncomment = \"IEC 104 slave\"\ntype = \"tcp-server\"\ntcp-port = " +
                       std::to_string(port) +
                       "\nprotocol = \"iec104\"\nrole = \"slave\"\nobject-address-length = 3\n";
    if (webPort != 0)
        text += "[[port]]\ncomment = \"web\"\ntype = \"tcp-server\"\ntcp-port = " + std::to_string(webPort) +
                "\nprotocol = \"web-server\"\nrole = \"slave\"\n";
    for (int i = 1; i <= points; ++i)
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
    // expected: the points the server serves.
    explicit GiClient(uint16_t port, int expected = kPoints)
        : m_connection(CS104_Connection_create("127.0.0.1", port)), m_expected(expected)
    {
        sCS104_APCIParameters apci = *CS104_Connection_getAPCIParameters(m_connection);
        apci.k = 12;
        apci.w = 8;
        CS104_Connection_setAPCIParameters(m_connection, &apci);
        CS104_Connection_setASDUReceivedHandler(m_connection, &GiClient::OnAsdu, this);
        CS104_Connection_setConnectionHandler(m_connection, &GiClient::OnConnection, this);
    }
    ~GiClient() { CS104_Connection_destroy(m_connection); }
    // Ends the connection (its thread joined); the destructor does too.
    void Close() { CS104_Connection_close(m_connection); }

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
        if (m_points.load() != m_expected)
            return Failed("not every point");
        return seconds;
    }

    // n interrogations back to back on one connection, each sent the moment
    // the one before has terminated: seconds from the first C_IC_NA_1 to the
    // last termination, negative when one failed or missed a point.
    double Series(int n)
    {
        if (!CS104_Connection_connect(m_connection))
            return Failed("no connection");
        CS104_Connection_sendStartDT(m_connection);
        if (!WaitFor([&] { return m_started.load(); }, std::chrono::seconds(5)))
            return Failed("no STARTDT con");
        const auto start = Clock::now();
        for (int i = 0; i < n; ++i) {
            m_terminated = false;
            m_refused = false;
            m_points = 0;
            CS104_Connection_sendInterrogationCommand(m_connection, CS101_COT_ACTIVATION, kCommonAddress,
                                                      IEC60870_QOI_STATION);
            if (!WaitFor([&] { return m_terminated.load() || m_refused.load(); }, std::chrono::seconds(30)))
                return Failed("no termination");
            if (m_refused.load())
                return Failed("refused");
            if (m_points.load() != kPoints)
                return Failed("not every point");
        }
        return std::chrono::duration<double>(m_terminatedAt - start).count();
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
    int m_expected;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_terminated{false};
    std::atomic<bool> m_refused{false};
    std::atomic<int> m_points{0};
    Clock::time_point m_terminatedAt;
};

// One interrogation on a new connection, the connection ended, and what the
// server spent on the whole of it.
struct Turn {
    // STARTDT to the termination; negative when it failed.
    double seconds = -1;
    // The whole unit, from before the client connects until the server has
    // settled after the connection's end (bench/ProcessMeter.h), less what
    // the server spends idle over as long: processor seconds and wake-ups.
    bench::Spent unit;
    // The end of the connection alone: from the server settled with the
    // connection still open (its log lines of the interrogation written)
    // until it has settled after the client closed.
    bench::Spent disconnect;
    std::string failure;
};

// The same unit of work for either server: connect, STARTDT, the
// interrogation, the connection ended. Without a meter only the time.
Turn Interrogate(uint16_t port, bench::ServerMeter* meter = nullptr, const bench::IdleRate& idle = {})
{
    Turn turn;
    std::set<unsigned long> held;
    bench::Reading start;
    if (meter != nullptr) {
        held = bench::SocketsOf(meter->Pid());
        start = meter->Read();
    }
    GiClient client(port);
    turn.seconds = client.Run();
    turn.failure = client.failure;
    if (meter == nullptr)
        return turn;
    // What the interrogation left (the gateway's log lines) is done before
    // the connection ends, so the end is measured alone.
    const bench::Reading open = meter->Settle(idle, nullptr);
    client.Close();
    const bench::Reading end = meter->Settle(idle, &held);
    turn.unit = meter->Between(start, end, idle);
    turn.disconnect = meter->Between(open, end, idle);
    return turn;
}

// ------------------------------------------------------------ peers

class PeerServer {
public:
    explicit PeerServer(uint16_t port, int points = kPoints)
    {
        int pipeFds[2];
        if (pipe(pipeFds) != 0)
            throw std::runtime_error("pipe");
        m_pid = fork();
        if (m_pid == 0) {
            dup2(pipeFds[1], STDOUT_FILENO);
            close(pipeFds[0]);
            const std::string portText = std::to_string(port), pointsText = std::to_string(points);
            execl(KAVEX_CS104_SERVER, KAVEX_CS104_SERVER, portText.c_str(), pointsText.c_str(), "1",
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
    pid_t Pid() const { return m_pid; }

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

// Processor seconds and wake-ups per second that both servers spend with
// the points served and nothing connected, over the same windows; ours and
// theirs get one figure per window.
void IdleWindows(const Options& options, bench::ServerMeter& gateway, bench::ServerMeter& peer,
                 std::vector<bench::IdleRate>& ours, std::vector<bench::IdleRate>& theirs)
{
    for (int round = 0; round < options.rounds; ++round) {
        const bench::Reading a = gateway.Read(), b = peer.Read();
        std::this_thread::sleep_for(std::chrono::seconds(options.window));
        const bench::Reading c = gateway.Read(), d = peer.Read();
        const bench::Spent o = gateway.Between(a, c, {}), t = peer.Between(b, d, {});
        const double oursWall = std::chrono::duration<double>(c.at - a.at).count();
        const double theirWall = std::chrono::duration<double>(d.at - b.at).count();
        ours.push_back({o.cpu / oursWall, o.wakes / oursWall});
        theirs.push_back({t.cpu / theirWall, t.wakes / theirWall});
    }
}

// The median of each figure of idle windows.
bench::IdleRate MedianRate(const std::vector<bench::IdleRate>& windows)
{
    std::vector<double> cpu, wakes;
    for (const bench::IdleRate& w : windows) {
        cpu.push_back(w.cpu);
        wakes.push_back(w.wakes);
    }
    return {bench::Median(cpu), bench::Median(wakes)};
}

// The load averages of the machine, as uptime prints them.
std::string LoadAverages()
{
    const std::string text = bench::ReadText("/proc/loadavg");
    std::size_t end = 0;
    for (int field = 0; field < 3 && end != std::string::npos; ++field)
        end = text.find(' ', end + 1);
    return text.substr(0, end);
}

// Interrogations back to back on one connection, the next sent when the one
// before has terminated: what a control centre that asks again at once
// sees, the log lines of the interrogation before still being written.
// Rounds alternate between the servers; time per interrogation. Each
// series ends its connection and the server settles (the same rule for
// both) before the other's series starts.
void BackToBackRuns(const Options& options, uint16_t oursPort, uint16_t peerPort, bench::ServerMeter& gateway,
                    bench::ServerMeter& peer, const bench::IdleRate& oursIdle, const bench::IdleRate& peerIdle)
{
    std::vector<double> ours, theirs;
    for (int round = 0; round < options.rounds; ++round) {
        const std::set<unsigned long> oursHeld = bench::SocketsOf(gateway.Pid());
        const std::set<unsigned long> peerHeld = bench::SocketsOf(peer.Pid());
        std::string oursFailure, theirFailure;
        double oursSeconds = -1, theirSeconds = -1;
        {
            GiClient a(oursPort);
            oursSeconds = a.Series(options.backToBack);
            oursFailure = a.failure;
        }
        gateway.Settle(oursIdle, &oursHeld);
        {
            GiClient b(peerPort);
            theirSeconds = b.Series(options.backToBack);
            theirFailure = b.failure;
        }
        peer.Settle(peerIdle, &peerHeld);
        if (oursSeconds <= 0 || theirSeconds <= 0) {
            std::printf("  back to back, round %d failed (gateway: %s, lib60870: %s)\n", round + 1,
                        oursSeconds <= 0 ? oursFailure.c_str() : "ok", theirSeconds <= 0 ? theirFailure.c_str() : "ok");
            continue;
        }
        ours.push_back(oursSeconds / options.backToBack);
        theirs.push_back(theirSeconds / options.backToBack);
    }
    const bench::Ratio ratio = bench::RatioOf(theirs, ours);
    std::printf("  %-22s %d back to back on one connection, time per interrogation: gateway %s ms, lib60870 %s ms; "
                "lib60870 / gateway %.2f [%.2f-%.2f] (%zu rounds)\n",
                "", options.backToBack, Range(ours, 1e3, "%.1f").c_str(), Range(theirs, 1e3, "%.1f").c_str(),
                ratio.median, ratio.low, ratio.high, ours.size());
    std::fflush(stdout);
}

void InterrogationRuns(const Options& options, bool warn)
{
    const uint16_t oursPort = FreePort(), peerPort = FreePort();
    GatewayProcess gateway(Iec104Description(oursPort), Iec104Channel(oursPort), warn, options.keep);
    PeerServer peer(peerPort);
    bench::ServerMeter oursMeter(gateway.Pid()), peerMeter(peer.Pid());
    // The gateway is up once it completes an interrogation; the first of
    // each side is a warm-up.
    if (!WaitFor([&] { return Interrogate(oursPort).seconds > 0; }, std::chrono::seconds(60)))
        throw std::runtime_error("the gateway did not answer an interrogation with every point");
    Interrogate(peerPort);
    // Nothing connected: what each server spends a second with the points
    // served, measured first, as what an interrogation's processor time and
    // wake-ups are reckoned beyond; the gateway past its start-up.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!bench::Smoke())
        bench::WaitPastStartUp(gateway.Pid());
    std::vector<bench::IdleRate> oursIdle, peerIdle;
    IdleWindows(options, oursMeter, peerMeter, oursIdle, peerIdle);
    const bench::IdleRate oursIdleRate = MedianRate(oursIdle), peerIdleRate = MedianRate(peerIdle);
    std::vector<double> ours, theirs, oursCpu, theirsCpu, oursWakes, theirWakes;
    std::vector<double> oursCloseCpu, theirCloseCpu, oursCloseWakes, theirCloseWakes;
    // The same unit once more right after it, on the same server: its
    // memory still in the processor's caches. A turn after the other
    // server's, or after the idle windows, finds the gateway's working set
    // (image, tables, program: some megabytes) gone from the caches, while
    // lib60870's server, with no image and 108 wake-ups a second, keeps its
    // small one warm; on this build machine a fixed computation over 8 MB
    // costs about 1 ms warm and 6-7 ms after 2-4 s idle.
    std::vector<double> oursAgainCpu, theirsAgainCpu;
    for (int round = 0; round < options.rounds; ++round) {
        // Each turn is the whole unit (connect to the connection's end,
        // the server settled after it), so neither server's tail runs into
        // the other's turn; turns alternate which server goes first.
        Turn a, b, aAgain, bAgain;
        if (round % 2 == 0) {
            a = Interrogate(oursPort, &oursMeter, oursIdleRate);
            aAgain = Interrogate(oursPort, &oursMeter, oursIdleRate);
            b = Interrogate(peerPort, &peerMeter, peerIdleRate);
            bAgain = Interrogate(peerPort, &peerMeter, peerIdleRate);
        } else {
            b = Interrogate(peerPort, &peerMeter, peerIdleRate);
            bAgain = Interrogate(peerPort, &peerMeter, peerIdleRate);
            a = Interrogate(oursPort, &oursMeter, oursIdleRate);
            aAgain = Interrogate(oursPort, &oursMeter, oursIdleRate);
        }
        if (aAgain.seconds > 0 && bAgain.seconds > 0) {
            oursAgainCpu.push_back(aAgain.unit.cpu);
            theirsAgainCpu.push_back(bAgain.unit.cpu);
        }
        if (a.seconds <= 0 || b.seconds <= 0) {
            std::printf("  round %d failed (gateway: %s, lib60870: %s)\n", round + 1,
                        a.seconds <= 0 ? a.failure.c_str() : "ok", b.seconds <= 0 ? b.failure.c_str() : "ok");
            continue;
        }
        ours.push_back(a.seconds);
        theirs.push_back(b.seconds);
        oursCpu.push_back(a.unit.cpu);
        theirsCpu.push_back(b.unit.cpu);
        oursWakes.push_back(a.unit.wakes);
        theirWakes.push_back(b.unit.wakes);
        oursCloseCpu.push_back(a.disconnect.cpu);
        theirCloseCpu.push_back(b.disconnect.cpu);
        oursCloseWakes.push_back(a.disconnect.wakes);
        theirCloseWakes.push_back(b.disconnect.wakes);
    }
    const bench::Ratio ratio = bench::RatioOf(theirs, ours);
    const bench::Ratio cpuRatio = bench::RatioOf(oursCpu, theirsCpu);
    std::printf("  %-22s time: gateway %s ms, lib60870 %s ms; lib60870 / gateway %.2f [%.2f-%.2f] (%zu rounds)\n",
                warn ? "log at WARN:" : "demo log configuration:", Range(ours, 1e3, "%.1f").c_str(),
                Range(theirs, 1e3, "%.1f").c_str(), ratio.median, ratio.low, ratio.high, ours.size());
    std::printf("  %-22s processor per interrogation on a new connection, connect to settled after its end: "
                "gateway %s ms, lib60870 %s ms; gateway / lib60870 %.2f [%.2f-%.2f]\n",
                "", Range(oursCpu, 1e3, "%.2f").c_str(), Range(theirsCpu, 1e3, "%.2f").c_str(), cpuRatio.median,
                cpuRatio.low, cpuRatio.high);
    const bench::Ratio againRatio = bench::RatioOf(oursAgainCpu, theirsAgainCpu);
    std::printf("  %-22s the same right after another on the same server (caches warm): gateway %s ms, lib60870 %s "
                "ms; gateway / lib60870 %.2f [%.2f-%.2f]\n",
                "", Range(oursAgainCpu, 1e3, "%.2f").c_str(), Range(theirsAgainCpu, 1e3, "%.2f").c_str(),
                againRatio.median, againRatio.low, againRatio.high);
    std::printf("  %-22s wake-ups per interrogation: gateway %s, lib60870 %s\n", "",
                Range(oursWakes, 1, "%.0f").c_str(), Range(theirWakes, 1, "%.0f").c_str());
    std::printf("  %-22s the disconnect alone: processor gateway %s ms, lib60870 %s ms; wake-ups gateway %s, "
                "lib60870 %s\n",
                "", Range(oursCloseCpu, 1e3, "%.3f").c_str(), Range(theirCloseCpu, 1e3, "%.3f").c_str(),
                Range(oursCloseWakes, 1, "%.1f").c_str(), Range(theirCloseWakes, 1, "%.1f").c_str());
    if (!warn)
        BackToBackRuns(options, oursPort, peerPort, oursMeter, peerMeter, oursIdleRate, peerIdleRate);
    std::vector<double> oursIdleCpu, peerIdleCpu, oursIdleWakes, peerIdleWakes;
    for (std::size_t i = 0; i < oursIdle.size(); ++i) {
        oursIdleCpu.push_back(oursIdle[i].cpu);
        peerIdleCpu.push_back(peerIdle[i].cpu);
        oursIdleWakes.push_back(oursIdle[i].wakes);
        peerIdleWakes.push_back(peerIdle[i].wakes);
    }
    const bench::Ratio idleRatio = bench::RatioOf(oursIdleCpu, peerIdleCpu);
    std::printf("  %-22s nothing connected, processor per second: gateway %s ms, lib60870 %s ms; gateway / "
                "lib60870 %.2f [%.2f-%.2f]; wake-ups per second: gateway %s, lib60870 %s (load average %s)\n",
                "", Range(oursIdleCpu, 1e3, "%.1f").c_str(), Range(peerIdleCpu, 1e3, "%.1f").c_str(),
                idleRatio.median, idleRatio.low, idleRatio.high, Range(oursIdleWakes, 1, "%.0f").c_str(),
                Range(peerIdleWakes, 1, "%.0f").c_str(), LoadAverages().c_str());
    std::fflush(stdout);
}

// Both 104 servers with the demo's log configuration, held for a client and
// a meter from outside.
void Hold(const Options& options)
{
    const uint16_t oursPort = FreePort(), peerPort = FreePort();
    GatewayProcess gateway(Iec104Description(oursPort), Iec104Channel(oursPort), options.holdWarn, options.keep);
    PeerServer peer(peerPort);
    if (!WaitFor([&] { return Interrogate(oursPort).seconds > 0; }, std::chrono::seconds(60)))
        throw std::runtime_error("the gateway did not answer an interrogation with every point");
    std::printf("gateway: port %u pid %d; lib60870: port %u pid %d; held for %d s\n", oursPort,
                static_cast<int>(gateway.Pid()), peerPort, static_cast<int>(peer.Pid()), options.hold);
    std::fflush(stdout);
    // SIGTERM or SIGINT ends the hold early, the servers stopped with it.
    static volatile std::sig_atomic_t stop = 0;
    std::signal(SIGTERM, [](int) { stop = 1; });
    std::signal(SIGINT, [](int) { stop = 1; });
    const auto until = Clock::now() + std::chrono::seconds(options.hold);
    while (!stop && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The client from outside with two servers: series of back-to-back
// interrogations on one connection, the servers taking turns (which goes
// first alternates), time per interrogation of each from the first C_IC_NA_1
// to the last termination; the connection ended and 300 ms given between
// series. (The held servers' processor time is read from outside, from
// /proc, with the process ids the hold prints.)
void ClientSeries(const Options& options)
{
    const auto ours = static_cast<uint16_t>(options.client), peer = static_cast<uint16_t>(options.clientPeer);
    const pid_t serverPid[2] = {static_cast<pid_t>(options.clientPid), static_cast<pid_t>(options.clientPeerPid)};
    std::vector<double> oursTime, peerTime;
    // Processor seconds of the client itself and of each server over the
    // series with that server (index 0 the gateway), and their
    // interrogations.
    double clientCpu[2] = {0, 0}, serverCpu[2] = {0, 0};
    int served[2] = {0, 0};
    for (int round = 0; round < options.rounds; ++round) {
        double seconds[2] = {-1, -1};
        for (int turn = 0; turn < 2; ++turn) {
            const bool isOurs = (turn == 0) == (round % 2 == 0);
            const int side = isOurs ? 0 : 1;
            const double selfBefore = bench::SelfCpuSeconds();
            const double serverBefore = serverPid[side] > 0 ? bench::ProcessCpuSeconds(serverPid[side]) : 0;
            GiClient client(isOurs ? ours : peer);
            const double s = client.Series(options.backToBack);
            client.Close();
            if (s <= 0)
                std::printf("%s failed: %s\n", isOurs ? "gateway" : "lib60870", client.failure.c_str());
            else {
                clientCpu[side] += bench::SelfCpuSeconds() - selfBefore;
                if (serverPid[side] > 0)
                    serverCpu[side] += bench::ProcessCpuSeconds(serverPid[side]) - serverBefore;
                served[side] += options.backToBack;
            }
            seconds[side] = s;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        if (seconds[0] <= 0 || seconds[1] <= 0)
            continue;
        oursTime.push_back(seconds[0] / options.backToBack);
        peerTime.push_back(seconds[1] / options.backToBack);
        std::printf("round %d: gateway %.2f ms, lib60870 %.2f ms per interrogation\n", round + 1,
                    oursTime.back() * 1e3, peerTime.back() * 1e3);
        std::fflush(stdout);
    }
    const bench::Ratio ratio = bench::RatioOf(peerTime, oursTime);
    std::printf("%d back to back, time per interrogation: gateway %s ms, lib60870 %s ms; lib60870 / gateway %.2f "
                "[%.2f-%.2f] (%zu rounds, load average %s)\n",
                options.backToBack, Range(oursTime, 1e3, "%.2f").c_str(), Range(peerTime, 1e3, "%.2f").c_str(),
                ratio.median, ratio.low, ratio.high, oursTime.size(), LoadAverages().c_str());
    // The client's processor per interrogation says which side set the
    // pace: a client busy most of each interrogation's time is the bound.
    auto perInterrogation = [&](const double (&cpu)[2], int side) {
        return served[side] > 0 ? cpu[side] / served[side] * 1e3 : 0.0;
    };
    std::printf("processor per interrogation: client %.2f ms against the gateway, %.2f ms against lib60870",
                perInterrogation(clientCpu, 0), perInterrogation(clientCpu, 1));
    if (serverPid[0] > 0 && serverPid[1] > 0)
        std::printf("; over their own series gateway %.2f ms, lib60870 %.2f ms", perInterrogation(serverCpu, 0),
                    perInterrogation(serverCpu, 1));
    std::printf("\n");
}

// The client from outside: rounds interrogations, one line each.
void ClientRuns(const Options& options)
{
    if (options.clientPeer > 0) {
        ClientSeries(options);
        return;
    }
    for (int round = 0; round < options.rounds; ++round) {
        const Turn turn = Interrogate(static_cast<uint16_t>(options.client));
        if (turn.seconds > 0)
            std::printf("%.1f ms\n", turn.seconds * 1e3);
        else
            std::printf("failed: %s\n", turn.failure.c_str());
        std::fflush(stdout);
    }
}

// ------------------------------------------------------------ memory

// A field of /proc/PID/status ("VmRSS:", "VmHWM:") in bytes; 0 when the
// process or the field is gone.
double StatusBytes(pid_t pid, const char* field)
{
    const std::string text = bench::ReadText("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = text.find(field);
    if (at == std::string::npos)
        return 0;
    return std::strtod(text.c_str() + at + std::strlen(field), nullptr) * 1024.0;
}

// The proportional set size (Pss:) of /proc/PID/smaps_rollup in bytes: the
// process's own pages whole and each shared page divided by the processes
// that map it; 0 when the process or the field is gone.
double ProportionalBytes(pid_t pid)
{
    const std::string text = bench::ReadText("/proc/" + std::to_string(pid) + "/smaps_rollup");
    const std::size_t at = text.find("\nPss:");
    if (at == std::string::npos)
        return 0;
    return std::strtod(text.c_str() + at + 5, nullptr) * 1024.0;
}

// Resident memory of a server serving a number of points, after it answered
// an interrogation of all of them (its buffers and queues then in use) and
// is quiet again.
struct Resident {
    double bytes = 0;
    double peak = 0;
    double proportional = 0;
};

// Resident memory of both 104 servers at two sizes of the point list, the
// sizes and the servers taking turns round by round, one server running at
// a time. The gateway's figure is the whole process: its image (current
// values, event histories, per-buffer read states), the 104 slave's address
// tables, the setup it keeps, the libraries' own, the threads' stacks;
// lib60870's server builds its answer from a loop and has no image of its
// own. The web page's trend rings are not in these figures: they are
// allocated for an analog input or counter the first time it moves (none
// moves here), 5,760 bytes each.
// The status line of a GET of path from the web port (the answer read to
// its end; the connection closed after it); bytes: the answer's length.
std::string HttpGet(uint16_t port, const std::string& path, std::size_t* bytes = nullptr)
{
    const int fd = bench::ConnectClient(port);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string answer;
    if (bench::SendAll(fd, reinterpret_cast<const uint8_t*>(request.data()), request.size())) {
        char block[4096];
        for (ssize_t n; (n = ::recv(fd, block, sizeof block, 0)) > 0;)
            answer.append(block, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (bytes != nullptr)
        *bytes = answer.size();
    return answer.substr(0, answer.find("\r\n"));
}

void MemoryRuns(const Options& options)
{
    const int sizes[2] = {bench::Smoke() ? 2000 : 10000, bench::Smoke() ? 4000 : 65535};
    // The gateway as the interrogation rows run it, the same with a web
    // page on a port of its own that no browser opened, and with that page
    // opened once (its tables of every object made).
    constexpr int kVariants = 3;
    const char* const variantName[kVariants] = {"gateway", "gateway with a web port, page not opened",
                                                "gateway with its web page opened"};
    std::vector<double> ours[kVariants][2], oursPeak[kVariants][2], oursPss[kVariants][2], perPoint[kVariants],
        base[kVariants];
    std::vector<double> theirs[2], theirsPss[2], theirPerPoint;
    // The length of each document the opened page fetched, per point.
    std::map<std::string, std::vector<double>> documentBytes;
    auto gatewayAt = [&](int points, bool web, bool opened) {
        const uint16_t port = FreePort();
        const uint16_t webPort = web ? FreePort() : 0;
        GatewayProcess gateway(Iec104Description(port, points, webPort), Iec104Channel(port), false, options.keep,
                               web ? WebChannel(webPort) : std::string());
        if (!WaitFor([&] { return GiClient(port, points).Run() > 0; }, std::chrono::seconds(120)))
            throw std::runtime_error("the gateway did not answer an interrogation with every point");
        // The page opened once: its objects' list and their values, what a
        // browser fetches first (the web server's tables of every object
        // are made then).
        if (opened)
            for (const char* path : {"/objects.json", "/values.json"}) {
                std::size_t bytes = 0;
                const std::string status = HttpGet(webPort, path, &bytes);
                if (status.find(" 200") == std::string::npos)
                    throw std::runtime_error(std::string("the web port answered ") + path + " with \"" + status +
                                             "\"");
                documentBytes[path].push_back(static_cast<double>(bytes) / points);
            }
        bench::WaitUntilQuiet(gateway.Pid());
        // The log queue gives the pages of the interrogation's lines back
        // once it has had no line for 2 s: the figure is what the gateway
        // holds between interrogations (the peak shows what it held
        // meanwhile).
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        Resident r;
        r.bytes = StatusBytes(gateway.Pid(), "VmRSS:");
        r.peak = StatusBytes(gateway.Pid(), "VmHWM:");
        r.proportional = ProportionalBytes(gateway.Pid());
        return r;
    };
    for (int round = 0; round < options.rounds; ++round) {
        Resident a[kVariants][2], b[2];
        for (int s = 0; s < 2; ++s) {
            for (int v = 0; v < kVariants; ++v)
                a[v][s] = gatewayAt(sizes[s], v >= 1, v == 2);
            const uint16_t port = FreePort();
            PeerServer peer(port, sizes[s]);
            GiClient client(port, sizes[s]);
            if (client.Run() <= 0)
                throw std::runtime_error("lib60870's server failed: " + client.failure);
            b[s].bytes = StatusBytes(peer.Pid(), "VmRSS:");
            b[s].peak = StatusBytes(peer.Pid(), "VmHWM:");
            b[s].proportional = ProportionalBytes(peer.Pid());
        }
        const double points = sizes[1] - sizes[0];
        for (int v = 0; v < kVariants; ++v) {
            for (int s = 0; s < 2; ++s) {
                ours[v][s].push_back(a[v][s].bytes);
                oursPeak[v][s].push_back(a[v][s].peak);
                oursPss[v][s].push_back(a[v][s].proportional);
            }
            perPoint[v].push_back((a[v][1].bytes - a[v][0].bytes) / points);
            base[v].push_back(a[v][0].bytes - sizes[0] * perPoint[v].back());
        }
        for (int s = 0; s < 2; ++s) {
            theirs[s].push_back(b[s].bytes);
            theirsPss[s].push_back(b[s].proportional);
        }
        theirPerPoint.push_back((b[1].bytes - b[0].bytes) / points);
    }
    for (int v = 0; v < kVariants; ++v)
        for (int s = 0; s < 2; ++s)
            std::printf("  %6d points served, resident: %s %s MB (peak %s MB), lib60870 %s MB; ours / lib60870 "
                        "%.1f\n",
                        sizes[s], variantName[v], Range(ours[v][s], 1e-6, "%.1f").c_str(),
                        Range(oursPeak[v][s], 1e-6, "%.1f").c_str(), Range(theirs[s], 1e-6, "%.1f").c_str(),
                        bench::Median(ours[v][s]) / bench::Median(theirs[s]));
    // Shared library pages are counted whole in the resident figures above;
    // the proportional figure shares them out among the processes that map
    // them (so it depends on what else runs on the machine).
    for (int v = 0; v < kVariants; ++v)
        for (int s = 0; s < 2; ++s)
            std::printf("  %6d points served, proportional (Pss): %s %s MB, lib60870 %s MB\n", sizes[s],
                        variantName[v], Range(oursPss[v][s], 1e-6, "%.1f").c_str(),
                        Range(theirsPss[s], 1e-6, "%.1f").c_str());
    for (int v = 0; v < kVariants; ++v)
        std::printf("  per point beyond the base: %s %s bytes (base %s MB)\n", variantName[v],
                    Range(perPoint[v], 1, "%.1f").c_str(), Range(base[v], 1e-6, "%.1f").c_str());
    for (const auto& [path, perPointBytes] : documentBytes)
        std::printf("  %s answered the opened page with %s bytes per point (uncompressed, headers included)\n",
                    path.c_str(), Range(perPointBytes, 1, "%.1f").c_str());
    std::printf("  per point beyond the base: lib60870 %s bytes (%d rounds, load average %s)\n",
                Range(theirPerPoint, 1, "%.0f").c_str(), options.rounds, LoadAverages().c_str());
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
        // Before any child starts: they inherit the core.
        const bench::OneCore pin;
        if (options.hold > 0) {
            Hold(options);
            return 0;
        }
        if (options.client > 0) {
            ClientRuns(options);
            return 0;
        }
        std::printf("%s, load average %s\n", pin.Label(), LoadAverages().c_str());
        if (options.only.empty() || options.only == "iec104") {
            std::printf("IEC 104 station interrogation of %d points, STARTDT to ACT_TERM, %d rounds, median [range]:\n",
                        kPoints, options.rounds);
            std::fflush(stdout);
            InterrogationRuns(options, false);
            InterrogationRuns(options, true);
        }
        if (options.only.empty() || options.only == "memory") {
            std::printf("Resident memory of the IEC 104 station after an interrogation, %d rounds, median [range]:\n",
                        options.rounds);
            std::fflush(stdout);
            MemoryRuns(options);
        }
        if (options.only.empty() || options.only == "modbus") {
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
