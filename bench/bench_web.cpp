// Requests per second and latency of the web server for the event document
// "/qv7event.xml?gi=true&qh=0" (1000 process objects and 50 buffered events)
// and a static file (4 KiB), with 1, 8 and 32 concurrent keep-alive clients
// on 127.0.0.1, next to a minimal libmicrohttpd server of the benchmark's own
// that answers the same bytes from memory with the same daemon flags (epoll
// polling threads, one per core the run may use, the same connection
// limits), so the pair
// shows what the web server's own work costs: the session step (lock,
// session lookup, cookie), the route, and for the document the copy of the
// event entries and of the object states (read from the database at most
// every 100 ms and shared by the requests in between), for the file its
// confinement check, open and sendfile. The comparison is unfair to us by
// design: the peer does no work per request at all.
//
// Each client holds one connection and sends its requests one after the
// other (HTTP/1.1 keep-alive, the web server's session cookie sent back);
// every request is timed: p50_us and p99_us are the median and 99th
// percentile, rps the requests per second of all clients together, and
// cpu_us_per_req the processor time the server spent per request: the whole
// process's, less what the clients' own threads spent (they stand in for
// browsers on other machines). With KAVEX_BENCH_CORES=1 the servers and the
// clients share one core, as on the board (OneCore.h). Each benchmark runs
// five times, interleaved with the others (BenchRuns.h); the summary prints
// the paired ratios ours/peer of rps and of processor time as median and
// range.
//
// Tick jitter: a thread runs the web server's polling step on a 2 ms tick
// (with one new digital event per tick, so the step moves events and takes
// the lock) and records how late each tick ends after its due time; p99 with
// the web server idle and while 32 clients load it with the event document.
// The step's own duration is recorded apart (step_p99_us): lateness beyond
// it is the wake-up from the sleep, which the machine's load decides, not a
// lock the requests hold.
#include <benchmark/benchmark.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/date_time/local_time/local_time.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchRuns.h"
#include "OneCore.h"
#include "SettingsOverride.h"
#include "StandInCore.h"
#include "database/engine/CDatabaseEngine.h"
#include "object/xml/XMLNode.h"
#include "port/FakePort.h"
#include "port/network/TcpIpServerSetup.h"
#include "protocol/Channel2.h"
#include "setup/model/CSetupObjects.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/model/CSetupSlaveObjects.h"
#include "web/WebServer.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kEventPath = "/qv7event.xml?gi=true&qh=0";
const char* const kFilePath = "/static.html";

uint16_t FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The clients stand in for browsers on other machines: on the gateway they
// would cost no processor time, so here they run at the lowest priority and
// leave the processor to the servers and the tick.
void StandInForRemoteClient()
{
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
}

// One keep-alive HTTP/1.1 connection.
class Client {
public:
    explicit Client(uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect failed");
        int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Client() { ::close(m_fd); }

    // Sends one GET and reads the whole answer; answers the body's length.
    std::size_t Get(const std::string& path)
    {
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!m_cookie.empty())
            request += "Cookie: SESSION_ID=" + m_cookie + "\r\n";
        request += "\r\n";
        if (::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            throw std::runtime_error("send failed");
        std::size_t headerEnd;
        while ((headerEnd = m_in.find("\r\n\r\n")) == std::string::npos)
            Read();
        const std::string headers = m_in.substr(0, headerEnd);
        if (headers.compare(0, 12, "HTTP/1.1 200") != 0)
            throw std::runtime_error("answer " + headers.substr(0, 12));
        const std::size_t length = std::stoul(Header(headers, "Content-Length"));
        if (m_cookie.empty()) {
            const std::string cookie = Header(headers, "Set-Cookie");
            if (cookie.size() >= 43)
                m_cookie = cookie.substr(11, 32);
        }
        while (m_in.size() < headerEnd + 4 + length)
            Read();
        m_in.erase(0, headerEnd + 4 + length);
        return length;
    }

private:
    static std::string Header(const std::string& headers, const char* name)
    {
        const std::size_t at = headers.find(std::string("\r\n") + name + ": ");
        if (at == std::string::npos)
            return {};
        const std::size_t start = at + 4 + std::strlen(name);
        return headers.substr(start, headers.find("\r\n", start) - start);
    }
    void Read()
    {
        char buffer[65536];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            throw std::runtime_error("connection closed");
        m_in.append(buffer, static_cast<std::size_t>(n));
    }
    int m_fd;
    std::string m_in;
    std::string m_cookie = "";
};

// The web server's pool of polling threads (0: none, one thread).
unsigned int PoolSize()
{
    const unsigned int threads = Gateway::Web::WebServer::PollingThreads();
    return threads > 1 ? threads : 0;
}

// The peer: the same bytes from memory, the same daemon flags.
class MinimalServer {
public:
    MinimalServer(uint16_t port, std::map<std::string, std::pair<std::string, std::string>> answers)
        : m_answers(std::move(answers))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_daemon = MHD_start_daemon(
            MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_ALLOW_SUSPEND_RESUME, port, nullptr, nullptr, &Answer,
            this, MHD_OPTION_CONNECTION_MEMORY_LIMIT, size_t{5120}, MHD_OPTION_CONNECTION_TIMEOUT, 60u,
            MHD_OPTION_PER_IP_CONNECTION_LIMIT, Gateway::Web::WebServer::kConnectionsPerAddress,
            MHD_OPTION_CONNECTION_LIMIT, Gateway::Web::WebServer::ConnectionLimit(1024), MHD_OPTION_SOCK_ADDR,
            &address, MHD_OPTION_THREAD_POOL_SIZE, PoolSize(), MHD_OPTION_END);
        if (m_daemon == nullptr)
            throw std::runtime_error("peer daemon did not start");
    }
    ~MinimalServer() { MHD_stop_daemon(m_daemon); }

private:
    static MHD_Result Answer(void* closure, MHD_Connection* connection, const char*, const char*, const char*,
                             const char*, size_t*, void** record)
    {
        // The answer is queued on the second call: one queued with the
        // headers makes the daemon close the connection afterwards.
        static int started;
        if (*record == nullptr) {
            *record = &started;
            return MHD_YES;
        }
        // Its threads yield as the web server's connection threads do
        // (nice 10), so a machine loaded by others slows both alike.
        static thread_local bool lowered = false;
        if (!lowered) {
            lowered = true;
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
        }
        auto* self = static_cast<MinimalServer*>(closure);
        // The recorded URI holds the query, as the web server's record does.
        const char* uri = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "qh") ? kEventPath : kFilePath;
        const auto& answer = self->m_answers.at(uri);
        MHD_Response* response = MHD_create_response_from_buffer(
            answer.first.size(), const_cast<char*>(answer.first.data()), MHD_RESPMEM_PERSISTENT);
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.second.c_str());
        const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
        MHD_destroy_response(response);
        return result;
    }
    std::map<std::string, std::pair<std::string, std::string>> m_answers;
    MHD_Daemon* m_daemon;
};

// A core with a real database of 1000 objects.
class BenchCore : public kavex::test::StandInCore {
public:
    BenchCore() : StandInCore("BenchWeb")
    {
        for (int i = 0; i < 400; ++i)
            objects.addObject(std::make_unique<CSetupObjectDigitalInput>(false, false, 0, 0, 0, false, 0, 0));
        for (int i = 0; i < 300; ++i)
            objects.addObject(
                std::make_unique<CSetupObjectAnalogInput>(0.0f, 0.0f, 100.0f, false, 0, 0.0f, 0.0f, 0.0f));
        for (int i = 0; i < 200; ++i)
            objects.addObject(std::make_unique<CSetupObjectCounterInput>(0.0f, 0.0f, 0.0f, false));
        for (int i = 0; i < 50; ++i)
            objects.addObject(std::make_unique<CSetupObjectDigitalOutput>(false));
        for (int i = 0; i < 50; ++i)
            objects.addObject(std::make_unique<CSetupObjectAnalogOutput>(0, 0.0f, 100.0f));
        database = std::make_unique<CDatabaseEngine>(objects);
        zone.reset(new boost::local_time::posix_time_zone("UTC0"));
    }
    CDatabaseEngine& GetDatabase() override { return *database; }
    Database::TimeZonePtr GetTimeZone() override { return zone; }
    void TimeSync(const boost::posix_time::ptime&, const boost::posix_time::time_duration&, CProtocol*,
                  const std::string&, bool) override
    {
    }

    CSetupObjects objects;
    std::unique_ptr<CDatabaseEngine> database;
    Database::TimeZonePtr zone;
};

struct Fixture {
    Fixture() : ourPort(FreePort()), peerPort(FreePort())
    {
        char pattern[] = "/tmp/kavex-bench-web-XXXXXX";
        root = ::mkdtemp(pattern);
        std::string file(4096, 'x');
        file.replace(0, 6, "<html>");
        std::ofstream(root + kFilePath) << file;
        settings.SetPath("path.root", root);
        settings.SetPath("www.path", root);
        settings.SetPath("log.kavex.path", root);
        settings.SetPath("log.var.path", root);
        settings.SetValue("tcp.listen.address", std::string("127.0.0.1"));

        for (uint32_t i = 0; i < 1000; ++i) {
            const uint32_t kind = i < 400 ? 0 : i < 700 ? 1 : i < 900 ? 2 : i < 950 ? 100 : 101;
            const uint32_t index = i < 400 ? i : i < 700 ? i - 400 : i < 900 ? i - 700 : i < 950 ? i - 900 : i - 950;
            setup.getObjectComments().add(index, kind, ObjectComment("L", "1-" + std::to_string(i), ""));
        }
        setup.addSetup(std::make_unique<CSetupSlaveObjects>(&core.objects));
        channel = std::make_unique<Channel2>(&core, nullptr, SetupNode());
        portSetup = std::make_unique<Gateway::Port::Network::TcpIpServerSetup>(
            nullptr, ourPort, 1, Gateway::Port::Network::IpAddress());
        channel->AddPort(std::make_shared<Gateway::Port::FakePort>(portSetup.get(), nullptr));
        SetupNode device(XMLNode::parseString("<Device><Protocol/></Device>", "Device"));
        server = std::make_unique<Gateway::Web::WebServer>(channel.get(), &setup, device);
        server->setEventBufferId(core.database->registerNewEventBuffer());
        if (server->Process() != CProtocol::PROCESS_NOTHING_COMPLETED || !server->IsRunning())
            throw std::runtime_error("web server did not start");
        for (int i = 0; i < 50; ++i)
            AddEvent(i);
        for (int i = 0; i < 50; ++i)
            server->Process();

        // The peer answers the bytes the web server answers now.
        std::map<std::string, std::pair<std::string, std::string>> answers;
        answers[kEventPath] = {server->EventDocument(kEventPath), "text/xml"};
        answers[kFilePath] = {file, "text/html"};
        peer = std::make_unique<MinimalServer>(peerPort, answers);
    }
    ~Fixture()
    {
        peer.reset();
        server.reset();
        std::remove((root + kFilePath).c_str());
        ::rmdir(root.c_str());
    }
    void AddEvent(int n)
    {
        Database::SDigitalInput di;
        di.value = static_cast<uint8_t>(1 + n % 2);
        core.database->addDigitalInput(static_cast<uint32_t>(n % 400), di, true, server->getEventLogger());
    }

    uint16_t ourPort;
    uint16_t peerPort;
    std::string root;
    kavex::test::SettingsOverride settings;
    BenchCore core;
    CSetupProtocol setup{CSetupProtocol::WEB_SERVER, 0, false, 0};
    std::unique_ptr<Channel2> channel;
    std::unique_ptr<Gateway::Port::Network::TcpIpServerSetup> portSetup;
    std::unique_ptr<Gateway::Web::WebServer> server;
    std::unique_ptr<MinimalServer> peer;
};

Fixture& Shared()
{
    static Fixture fixture;
    return fixture;
}

double Percentile(std::vector<double>& values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

// clients keep-alive clients, each sending perClient requests in turn.
void Load(benchmark::State& state, uint16_t port, const std::string& path, int perClient)
{
    const int clients = static_cast<int>(state.range(0));
    std::vector<double> latencies;
    int64_t requests = 0;
    double serverCpu = 0;
    for (auto _ : state) {
        std::vector<std::vector<double>> times(static_cast<std::size_t>(clients));
        std::vector<std::thread> threads;
        std::atomic<bool> failed{false};
        std::string failure;
        std::mutex failureLock;
        double clientCpu = 0;
        const double processStart = bench::SelfCpuSeconds();
        const auto start = Clock::now();
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c] {
                const double cpuStart = bench::ThreadCpuSeconds();
                try {
                    StandInForRemoteClient();
                    Client client(port);
                    for (int r = 0; r < perClient; ++r) {
                        const auto before = Clock::now();
                        client.Get(path);
                        times[static_cast<std::size_t>(c)].push_back(
                            std::chrono::duration<double, std::micro>(Clock::now() - before).count());
                    }
                } catch (const std::exception& e) {
                    std::lock_guard<std::mutex> hold(failureLock);
                    failure = e.what();
                    failed = true;
                }
                const double spent = bench::ThreadCpuSeconds() - cpuStart;
                std::lock_guard<std::mutex> hold(failureLock);
                clientCpu += spent;
            });
        for (auto& t : threads)
            t.join();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        serverCpu += bench::SelfCpuSeconds() - processStart - clientCpu;
        if (failed) {
            state.SkipWithError(("a request failed: " + failure).c_str());
            return;
        }
        for (auto& t : times)
            latencies.insert(latencies.end(), t.begin(), t.end());
        requests += static_cast<int64_t>(clients) * perClient;
    }
    state.counters["rps"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
    if (requests > 0)
        state.counters["cpu_us_per_req"] = serverCpu * 1e6 / static_cast<double>(requests);
    state.counters["p50_us"] = Percentile(latencies, 0.50);
    state.counters["p99_us"] = Percentile(latencies, 0.99);
}

void BM_OursEvents(benchmark::State& state) { Load(state, Shared().ourPort, kEventPath, 40); }
void BM_PeerEvents(benchmark::State& state) { Load(state, Shared().peerPort, kEventPath, 40); }
void BM_OursFile(benchmark::State& state) { Load(state, Shared().ourPort, kFilePath, 400); }
void BM_PeerFile(benchmark::State& state) { Load(state, Shared().peerPort, kFilePath, 400); }

BENCHMARK(BM_OursEvents)->Arg(1)->Arg(8)->Arg(32)->UseManualTime()->Iterations(bench::Iterations(5))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerEvents)->Arg(1)->Arg(8)->Arg(32)->UseManualTime()->Iterations(bench::Iterations(5))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursFile)->Arg(1)->Arg(8)->Arg(32)->UseManualTime()->Iterations(bench::Iterations(5))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerFile)->Arg(1)->Arg(8)->Arg(32)->UseManualTime()->Iterations(bench::Iterations(5))->Unit(benchmark::kMillisecond);

// The polling step on a 2 ms tick for two seconds; answers how late each
// tick ended after its due time, and in step how long each step took, in
// microseconds.
std::vector<double> TickLateness(Fixture& f, std::vector<double>& step)
{
    std::vector<double> lateness;
    const auto period = std::chrono::milliseconds(2);
    auto due = Clock::now() + period;
    for (int tick = 0; tick < 1000; ++tick) {
        std::this_thread::sleep_until(due);
        f.AddEvent(tick);
        const auto stepStart = Clock::now();
        f.server->Process();
        step.push_back(std::chrono::duration<double, std::micro>(Clock::now() - stepStart).count());
        lateness.push_back(std::chrono::duration<double, std::micro>(Clock::now() - due).count());
        due += period;
    }
    return lateness;
}

// Tick jitter idle (range 0) and under the load of 32 clients (range 32).
void BM_TickJitter(benchmark::State& state)
{
    Fixture& f = Shared();
    const int clients = static_cast<int>(state.range(0));
    std::vector<double> lateness;
    std::vector<double> step;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&] {
                try {
                    StandInForRemoteClient();
                    Client client(f.ourPort);
                    while (!stop)
                        client.Get(kEventPath);
                } catch (const std::exception&) {
                }
            });
        const auto start = Clock::now();
        lateness = TickLateness(f, step);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        stop = true;
        for (auto& t : threads)
            t.join();
    }
    state.counters["p50_us"] = Percentile(lateness, 0.50);
    state.counters["p99_us"] = Percentile(lateness, 0.99);
    state.counters["step_p99_us"] = Percentile(step, 0.99);
}
BENCHMARK(BM_TickJitter)->Arg(0)->Arg(32)->UseManualTime()->Iterations(bench::Iterations(1))->Unit(benchmark::kMillisecond);

void PrintSummary(const bench::RunCollector& c, const bench::OneCore& pin)
{
    std::printf("\nWeb server against the minimal libmicrohttpd server (paired runs, ours/peer), %s:\n",
                pin.Label());
    for (const char* doc : {"Events", "File"})
        for (int clients : {1, 8, 32}) {
            const std::string suffix = std::string(doc) + "/" + std::to_string(clients);
            const bench::Ratio rps =
                bench::RatioOf(c.Counter("BM_Ours" + suffix, "rps"), c.Counter("BM_Peer" + suffix, "rps"));
            std::printf("  %-6s %2d clients: rps %8.0f vs %8.0f, ratio %.2f (%.2f..%.2f); p50 %.0f vs %.0f us, "
                        "p99 %.0f vs %.0f us\n",
                        doc, clients, bench::Median(c.Counter("BM_Ours" + suffix, "rps")),
                        bench::Median(c.Counter("BM_Peer" + suffix, "rps")), rps.median, rps.low, rps.high,
                        bench::Median(c.Counter("BM_Ours" + suffix, "p50_us")),
                        bench::Median(c.Counter("BM_Peer" + suffix, "p50_us")),
                        bench::Median(c.Counter("BM_Ours" + suffix, "p99_us")),
                        bench::Median(c.Counter("BM_Peer" + suffix, "p99_us")));
            const bench::Ratio cpu = bench::RatioOf(c.Counter("BM_Ours" + suffix, "cpu_us_per_req"),
                                                    c.Counter("BM_Peer" + suffix, "cpu_us_per_req"));
            if (cpu.valid)
                std::printf("  %-6s %2d clients: processor per request %6.1f vs %6.1f us, ratio %.2f (%.2f..%.2f)\n",
                            doc, clients, bench::Median(c.Counter("BM_Ours" + suffix, "cpu_us_per_req")),
                            bench::Median(c.Counter("BM_Peer" + suffix, "cpu_us_per_req")), cpu.median, cpu.low,
                            cpu.high);
        }
    const auto idle = c.Counter("BM_TickJitter/0", "p99_us");
    const auto load = c.Counter("BM_TickJitter/32", "p99_us");
    std::vector<double> added;
    for (std::size_t i = 0; i < std::min(idle.size(), load.size()); ++i)
        added.push_back(load[i] - idle[i]);
    if (!added.empty())
        std::printf("  2 ms tick lateness p99: idle %.0f us, 32 clients %.0f us, added %.0f us (%.0f..%.0f)\n",
                    bench::Median(idle), bench::Median(load), bench::Median(added),
                    *std::min_element(added.begin(), added.end()), *std::max_element(added.begin(), added.end()));
    const auto idleStep = c.Counter("BM_TickJitter/0", "step_p99_us");
    const auto loadStep = c.Counter("BM_TickJitter/32", "step_p99_us");
    if (!idleStep.empty() && !loadStep.empty())
        std::printf("  polling step duration p99: idle %.0f us (%.0f..%.0f), 32 clients %.0f us (%.0f..%.0f)\n",
                    bench::Median(idleStep), *std::min_element(idleStep.begin(), idleStep.end()),
                    *std::max_element(idleStep.begin(), idleStep.end()), bench::Median(loadStep),
                    *std::min_element(loadStep.begin(), loadStep.end()),
                    *std::max_element(loadStep.begin(), loadStep.end()));
}

} // namespace

int main(int argc, char** argv)
{
    // The servers' log lines are not what is measured.
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    // The one-core mode pins this process, and so every thread it starts.
    const bench::OneCore pin;
    bench::RunCollector collector;
    // The smoke run: one client, the idle tick.
    const int status = bench::RunInterleaved(argc, argv, collector, "/(0|1)/");
    if (status == 0)
        PrintSummary(collector, pin);
    return status;
}
