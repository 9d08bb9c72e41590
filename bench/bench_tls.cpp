// IEC 104 over TLS, the whole gateway process beside lib60870-C's TLS
// server: kavex-gw serves 10,000 single points (addresses 1 .. 10,000) from
// a TLS 104 slave; beside it a child of this program runs lib60870-C's
// CS104 server over TLS (mbedTLS) with the same points. A lib60870 TLS
// client interrogates them in turn, round by round, each on a new connection
// (so each round has its full handshake): the time from the connection's
// start to the interrogation's termination, and what the server spent on
// the whole unit, the same way for both (bench/ProcessMeter.h): processor
// time from the process's processor clock (ended threads included) and
// wake-ups, from before the connect until the server has settled after the
// client ended the connection (its socket released at the server, then
// 100 ms woken and spent no more than idle), less what the server spends
// idle over as long. Printed: ours beside the peer, median [range], and the
// paired ratio lib60870 / ours (above 1: ours faster).
// TLS 1.2 (what mbedTLS 2.28 speaks), ECDHE-ECDSA with AES-256-GCM, P-256
// certificates made for the run with openssl. KAVEX_BENCH_CORES=1 pins this
// program, the gateway and the peer to one core.
//
//   bench_tls [--rounds=N]     (kavex-gw and kavex-setup built first)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "cs104_connection.h"
#include "cs104_slave.h"
#include "hal_thread.h"
#include "information_objects_internal.h"
#include "tls_config.h"
}

#include "BenchRuns.h"
#include "GatewayTree.h"
#include "LoopbackSockets.h"
#include "OneCore.h"
#include "ProcessMeter.h"
#include "peers/Cs104Points.h"

namespace {

using bench::Clock;
constexpr int kPoints = 10000;
constexpr int kCommonAddress = 1;

TLSConfiguration PeerTls(const std::string& folder, const std::string& who)
{
    TLSConfiguration tls = TLSConfiguration_create();
    TLSConfiguration_setChainValidation(tls, true);
    TLSConfiguration_setAllowOnlyKnownCertificates(tls, false);
    TLSConfiguration_setMinimumKeyLength(tls, 256);
    if (!TLSConfiguration_setOwnCertificateFromFile(tls, (folder + "/" + who + ".pem").c_str()) ||
        !TLSConfiguration_setOwnKeyFromFile(tls, (folder + "/" + who + ".key").c_str(), nullptr) ||
        !TLSConfiguration_addCACertificateFromFile(tls, (folder + "/ca.pem").c_str()))
        throw std::runtime_error("peer certificates not readable in " + folder);
    return tls;
}

int Run(const std::vector<std::string>& args)
{
    std::string command;
    for (const std::string& a : args)
        command += "'" + a + "' ";
    return std::system((command + ">/dev/null 2>&1").c_str());
}

// lib60870's TLS server in a forked child, until SIGTERM.
pid_t StartPeer(uint16_t port, const std::string& certificates)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    static volatile sig_atomic_t stop = 0;
    std::signal(SIGTERM, [](int) { stop = 1; });
    TLSConfiguration tls = PeerTls(certificates, "substation");
    CS104_Slave slave = CS104_Slave_createSecure(1000, 1000, tls);
    CS104_Slave_setLocalAddress(slave, "127.0.0.1");
    CS104_Slave_setLocalPort(slave, port);
    CS104_Slave_setServerMode(slave, CS104_MODE_SINGLE_REDUNDANCY_GROUP);
    CS104_APCIParameters apci = CS104_Slave_getConnectionParameters(slave);
    apci->k = 12;
    apci->w = 8;
    CS104_Slave_setInterrogationHandler(
        slave,
        [](void*, IMasterConnection connection, CS101_ASDU request, uint8_t qoi) {
            if (qoi != IEC60870_QOI_STATION)
                return false;
            bench::AnswerWithSinglePoints(connection, request, 1, kPoints, kCommonAddress);
            return true;
        },
        nullptr);
    CS104_Slave_start(slave);
    while (!stop)
        Thread_sleep(50);
    CS104_Slave_stop(slave);
    CS104_Slave_destroy(slave);
    _exit(0);
}

// One interrogation on a new TLS connection: seconds from the connect to
// the termination, negative when it failed or not every point came. The
// connection is ended before it returns; beforeClose, when given, runs just
// before (a server's threads are read while its connection's thread lives).
double Interrogate(uint16_t port, TLSConfiguration tls, const std::function<void()>& beforeClose = {})
{
    struct State {
        std::atomic<bool> started{false}, terminated{false}, refused{false};
        std::atomic<int> points{0};
    } state;
    CS104_Connection connection = CS104_Connection_createSecure("127.0.0.1", port, tls);
    sCS104_APCIParameters apci = *CS104_Connection_getAPCIParameters(connection);
    apci.k = 12;
    apci.w = 8;
    CS104_Connection_setAPCIParameters(connection, &apci);
    CS104_Connection_setConnectionHandler(
        connection,
        [](void* p, CS104_Connection, CS104_ConnectionEvent event) {
            if (event == CS104_CONNECTION_STARTDT_CON_RECEIVED)
                static_cast<State*>(p)->started = true;
        },
        &state);
    CS104_Connection_setASDUReceivedHandler(
        connection,
        [](void* p, int, CS101_ASDU asdu) {
            auto* s = static_cast<State*>(p);
            const int type = CS101_ASDU_getTypeID(asdu);
            if (type == C_IC_NA_1 && CS101_ASDU_isNegative(asdu))
                s->refused = true;
            else if (type == C_IC_NA_1 && CS101_ASDU_getCOT(asdu) == CS101_COT_ACTIVATION_TERMINATION)
                s->terminated = true;
            else if (type != C_IC_NA_1 && CS101_ASDU_getCOT(asdu) == CS101_COT_INTERROGATED_BY_STATION)
                s->points += CS101_ASDU_getNumberOfElements(asdu);
            return true;
        },
        &state);
    const auto start = Clock::now();
    double seconds = -1;
    if (CS104_Connection_connect(connection)) {
        CS104_Connection_sendStartDT(connection);
        if (bench::WaitFor([&] { return state.started.load(); }, std::chrono::seconds(5))) {
            CS104_Connection_sendInterrogationCommand(connection, CS101_COT_ACTIVATION, kCommonAddress,
                                                      IEC60870_QOI_STATION);
            if (bench::WaitFor([&] { return state.terminated || state.refused; }, std::chrono::seconds(30)) &&
                !state.refused && state.points == kPoints)
                seconds = std::chrono::duration<double>(Clock::now() - start).count();
        }
    }
    if (beforeClose)
        beforeClose();
    CS104_Connection_destroy(connection);
    return seconds;
}

std::string Plant(uint16_t port, const std::string& certificates)
{
    std::string text = "[general]\nconfiguration-version = 4\nip-address = \"127.0.0.1/8\"\n"
                       "default-gateway = \"0.0.0.0\"\n[[xml.interface]]\nname = \"lo\"\naddress = \"127.0.0.1\"\n"
                       "netmask = \"255.0.0.0\"\n[[port]]\ncomment = \"IEC 104 slave over TLS\"\ntype = \"tcp-server\"\n"
                       "interface = \"lo\"\ntcp-port = " +
                       std::to_string(port) +
                       "\nprotocol = \"iec104\"\nrole = \"slave\"\nobject-address-length = 3\ntls = true\n"
                       "tls-ca = \"" + certificates + "/ca.pem\"\ntls-certificate = \"" + certificates +
                       "/gateway.pem\"\ntls-key = \"" + certificates + "/gateway.key\"\n";
    for (int i = 1; i <= kPoints; ++i)
        text += "[[object]]\nkind = \"di\"\naddress = " + std::to_string(i) + "\n";
    return text;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string Summary(const std::vector<double>& v, double scale, const char* unit)
{
    if (v.empty())
        return "-";
    char text[96];
    std::snprintf(text, sizeof text, "%.2f %s [%.2f .. %.2f]", Median(v) * scale, unit,
                  *std::min_element(v.begin(), v.end()) * scale, *std::max_element(v.begin(), v.end()) * scale);
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--rounds=", 0) == 0) {
            rounds = std::max(1, std::atoi(arg.c_str() + 9));
        } else {
            std::fprintf(stderr, "usage: bench_tls [--rounds=N]\n");
            return 2;
        }
    }
    if (bench::OneCoreMode())
        bench::PinToCore(bench::OneCoreIndex());
    char pattern[] = "/tmp/bench_tls.XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr)
        return 1;
    const std::string dir = made, certificates = dir + "/tls";
    std::filesystem::create_directories(certificates);
    int status = 1;
    pid_t gateway = -1, peer = -1;
    TLSConfiguration client = nullptr;
    try {
        if (Run({"bash", std::string(KAVEX_SOURCE_DIR) + "/tests/port/network/make-tls-certs.sh", certificates}) != 0)
            throw std::runtime_error("certificates not made");
        bench::MakeDemoTree(dir);
        const std::string run = dir + "/demo/run";
        const uint16_t oursPort = bench::FreePort(), peerPort = bench::FreePort();
        bench::WriteText(run + "/plant.toml", Plant(oursPort, certificates));
        if (Run({KAVEX_SETUP_TOOL, "build", run + "/plant.toml", "-o", run + "/gwSetup.bin", "--xml",
                 run + "/config.xml"}) != 0)
            throw std::runtime_error("kavex-setup build failed");
        gateway = bench::StartGateway(dir);
        peer = StartPeer(peerPort, certificates);
        client = PeerTls(certificates, "centre");
        if (!bench::WaitFor([&] { return Interrogate(oursPort, client) > 0; }, std::chrono::seconds(60)))
            throw std::runtime_error("the gateway's TLS 104 slave did not answer");
        if (!bench::WaitFor([&] { return Interrogate(peerPort, client) > 0; }, std::chrono::seconds(20)))
            throw std::runtime_error("lib60870's TLS server did not answer");
        // What each server spends a second with nothing connected, side by
        // side, the gateway past its start-up and the log lines of the
        // warm-up written: the median of five 1 s windows (one in the smoke
        // run). The settling rule and the figures are reckoned beyond it.
        if (!bench::Smoke())
            bench::WaitPastStartUp(gateway);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        bench::ServerMeter oursMeter(gateway), peerMeter(peer);
        std::vector<double> idleCpu[2], idleWakes[2];
        for (int window = 0; window < (bench::Smoke() ? 1 : 5); ++window) {
            const bench::Reading a = oursMeter.Read(), b = peerMeter.Read();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const bench::Reading c = oursMeter.Read(), d = peerMeter.Read();
            const double oursSeconds = std::chrono::duration<double>(c.at - a.at).count();
            const double peerSeconds = std::chrono::duration<double>(d.at - b.at).count();
            idleCpu[0].push_back((c.cpu - a.cpu) / oursSeconds);
            idleWakes[0].push_back((c.wakes - a.wakes) / oursSeconds);
            idleCpu[1].push_back((d.cpu - b.cpu) / peerSeconds);
            idleWakes[1].push_back((d.wakes - b.wakes) / peerSeconds);
        }
        const bench::IdleRate oursIdle{Median(idleCpu[0]), Median(idleWakes[0])};
        const bench::IdleRate peerIdle{Median(idleCpu[1]), Median(idleWakes[1])};
        std::vector<double> ours, theirs, oursCpu, theirsCpu, oursWakes, theirWakes, ratios;
        for (int r = 0; r < rounds; ++r) {
            // Turns alternate which server goes first; each turn is the
            // whole unit, the connection ended and its server settled.
            double pair[2] = {-1, -1};
            for (int turn = 0; turn < 2; ++turn) {
                const bool gatewayTurn = (turn == 0) == (r % 2 == 0);
                bench::ServerMeter& meter = gatewayTurn ? oursMeter : peerMeter;
                const bench::IdleRate& idle = gatewayTurn ? oursIdle : peerIdle;
                const std::set<unsigned long> held = bench::SocketsOf(meter.Pid());
                const bench::Reading before = meter.Read();
                const double seconds =
                    Interrogate(gatewayTurn ? oursPort : peerPort, client, [&meter] { meter.Read(); });
                const bench::Spent spent = meter.Between(before, meter.Settle(idle, &held), idle);
                if (seconds < 0)
                    throw std::runtime_error(gatewayTurn ? "an interrogation of the gateway failed"
                                                         : "an interrogation of lib60870 failed");
                (gatewayTurn ? ours : theirs).push_back(seconds);
                (gatewayTurn ? oursCpu : theirsCpu).push_back(spent.cpu);
                (gatewayTurn ? oursWakes : theirWakes).push_back(spent.wakes);
                pair[gatewayTurn ? 0 : 1] = seconds;
            }
            ratios.push_back(pair[1] / pair[0]);
        }
        std::printf("IEC 104 over TLS, %d-point interrogation on a new connection, %d rounds%s\n", kPoints, rounds,
                    bench::OneCoreMode() ? ", one core" : "");
        std::printf("  time          kavex-gw %s   lib60870-C %s\n", Summary(ours, 1e3, "ms").c_str(),
                    Summary(theirs, 1e3, "ms").c_str());
        std::printf("  processor     kavex-gw %s   lib60870-C %s\n", Summary(oursCpu, 1e3, "ms").c_str(),
                    Summary(theirsCpu, 1e3, "ms").c_str());
        std::printf("  wake-ups      kavex-gw %s   lib60870-C %s\n", Summary(oursWakes, 1, "").c_str(),
                    Summary(theirWakes, 1, "").c_str());
        std::printf("  ratio lib60870 / ours (time): %s\n", Summary(ratios, 1, "").c_str());
        std::printf("  idle, a second: kavex-gw %.2f ms, %.0f wake-ups; lib60870-C %.2f ms, %.0f wake-ups\n",
                    oursIdle.cpu * 1e3, oursIdle.wakes, peerIdle.cpu * 1e3, peerIdle.wakes);
        status = 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_tls: %s\n", e.what());
    }
    if (client != nullptr)
        TLSConfiguration_destroy(client);
    if (peer > 0)
        bench::StopProcess(peer);
    if (gateway > 0)
        bench::StopProcess(gateway);
    if (status == 0)
        std::filesystem::remove_all(dir);
    else
        std::fprintf(stderr, "bench_tls: the gateway's folder is kept: %s\n", dir.c_str());
    return status;
}
