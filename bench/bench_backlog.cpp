// A backlog of 100,000 events waiting for a control centre that comes back:
// our IEC 104 controlled station reading them from the event journal, beside
// lib60870-C's CS104 server (an independent IEC 60870-5-104 stack, a test
// peer only) holding the same events in its queue, each sending them to a
// lib60870-C control centre at the client's defaults (k = 12, w = 8: it
// confirms every eighth frame, or after t2 = 10 s) over TCP on 127.0.0.1.
//
// Ours is the station as the gateway runs it, on the tests' stand-in core:
// 10,000 single points in a real database with the event journal attached
// (a temporary folder, synced by its syncer thread as the gateway does), the
// station's event buffer a journal road, the protocol adapter with its 104
// link layer on a channel, a TCP server port served by the socket manager's
// thread, the main tick (one channel step and the database's event refill,
// re-armed 2 ms after each pass) on two I/O service threads, and the channel
// stepped when its port receives bytes or the database stores an event.
// The peer is lib60870-C's server in its threaded mode (a server thread and
// a thread per connection), its one queue sized to keep every event.
//
// One run: a fresh station of each side; the events stored while no centre
// is connected (each point in turn, each store changing its state: ten
// events per point), then a fresh centre connects and takes them. The centre
// checks every event: each point's events in order with the state stored,
// none lost, none twice. Figures per run:
//   - seconds from the centre's connection to its receipt of the last event
//     (the run's time);
//   - the longest silence between two ASDUs while events were still owed;
//   - processor time per event of the sending side: the process's time over
//     the run less the centre's receive thread's (the centre is the same
//     code on both sides; the producer's stores happen before the run).
//
// Where the comparison is unfair:
// - Against ours: its events come from the journal (read, decoded, checked
//   against the plant, handed over and confirmed when the centre confirms
//   their frame, the confirmations written as the journal's marks); the
//   peer's queue holds ready-encoded ASDUs and forgets each once confirmed.
//   Ours also runs its 2 ms tick through the run.
// - For ours: the peer's ASDUs were packed once by its producer when it
//   stored them (22 events an ASDU, outside the run's time); ours packs at
//   its step what is waiting, inside the run.
// - The journal's bound is raised to 200,000 events for the run (the
//   gateway's default of 100,000 would drop the oldest of a 100,000 backlog
//   stored on top of earlier events); its byte bound is the gateway's.
//
// Run: bench_backlog [--benchmark_repetitions=N]; ours and the peer run
// interleaved, five times each by default, and the summary pairs them.
// KAVEX_BENCH_SMOKE=1: one run of each with 2,000 events.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/date_time/local_time/local_time.hpp>
#include <log4cxx/basicconfigurator.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

extern "C" {
#include "cs104_connection.h"
#include "cs104_slave.h"
#include "hal_time.h"
#include "information_objects_internal.h"
}

#include "BenchRuns.h"
#include "LoopbackSockets.h"
#include "OneCore.h"
#include "BenchStation104.h"
#include "database/journal/EventJournal.h"
#include "database/journal/JournalDisk.h"
#include "database/journal/JournalSyncer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kPoints = 10000;
constexpr int kFirstIoa = 1;
constexpr int kCommonAddress = 1;
constexpr int kWindowK = 12;
constexpr int kWindowW = 8;
constexpr uint32_t kEventsPerPoint = 10;

// The backlog of a run: 100,000 events (2,000 in the smoke run), ten per
// point, KAVEX_BACKLOG_EVENTS another count (a multiple of 20).
uint32_t Backlog()
{
    if (const char* events = std::getenv("KAVEX_BACKLOG_EVENTS"))
        return static_cast<uint32_t>(std::max(20L, std::atol(events) / 20 * 20));
    return bench::Smoke() ? 2000 : 100000;
}
uint32_t PointsOf(uint32_t events) { return std::min(kPoints, events / kEventsPerPoint); }

int64_t Now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Event s of a run goes to point s mod points and sets the state of its
// (s div points)-th event: on, off, on, ...
bool EventState(uint32_t nth) { return (nth & 1) == 0; }

double ProcessCpu()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// ------------------------------------------------------------ control centre

// lib60870's client as the control centre: connects, starts the data
// transfer and checks every event it receives.
class Centre {
public:
    Centre(uint16_t port, uint32_t events)
        : m_events(events), m_points(PointsOf(events)), m_eventsOfPoint(m_points, 0)
    {
        m_connection = CS104_Connection_create("127.0.0.1", port);
        sCS104_APCIParameters apci = *CS104_Connection_getAPCIParameters(m_connection);
        apci.k = kWindowK;
        apci.w = kWindowW;
        CS104_Connection_setAPCIParameters(m_connection, &apci);
        CS104_Connection_setASDUReceivedHandler(m_connection, &Centre::OnAsdu, this);
        CS104_Connection_setConnectionHandler(m_connection, &Centre::OnConnection, this);
    }
    ~Centre() { CS104_Connection_destroy(m_connection); }

    // Connects and starts the data transfer; the run's clock starts here.
    bool Connect()
    {
        m_connectedAt = Now();
        m_lastAsduAt = m_connectedAt;
        if (!CS104_Connection_connect(m_connection))
            return false;
        CS104_Connection_sendStartDT(m_connection);
        return true;
    }
    // Waits until every event arrived, or none arrived for limit.
    bool WaitForAll(std::chrono::milliseconds limit)
    {
        uint64_t last = m_received.load();
        auto progress = Clock::now();
        while (m_received.load() + m_faults.load() < m_events) {
            if (m_closed.load() || Clock::now() - progress > limit)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            const uint64_t now = m_received.load();
            if (now != last) {
                last = now;
                progress = Clock::now();
            }
        }
        return m_faults.load() == 0;
    }
    uint64_t Received() const { return m_received.load(); }
    uint64_t Faults() const { return m_faults.load(); }
    double Seconds() const { return static_cast<double>(m_lastEventAt.load() - m_connectedAt) * 1e-9; }
    double LongestSilence() const { return static_cast<double>(m_longestSilence.load()) * 1e-9; }
    // Processor time the centre's receive thread has spent (the thread runs
    // while the connection is open); 0 before its first ASDU.
    double ThreadCpu() const
    {
        if (!m_haveThread.load())
            return 0;
        clockid_t clock;
        timespec t{};
        if (pthread_getcpuclockid(m_thread, &clock) != 0 || clock_gettime(clock, &t) != 0)
            return 0;
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    }

private:
    static void OnConnection(void* parameter, CS104_Connection, CS104_ConnectionEvent event)
    {
        auto* self = static_cast<Centre*>(parameter);
        if (event == CS104_CONNECTION_CLOSED || event == CS104_CONNECTION_FAILED)
            self->m_closed = true;
    }

    static bool OnAsdu(void* parameter, int, CS101_ASDU asdu)
    {
        auto* self = static_cast<Centre*>(parameter);
        if (!self->m_haveThread.load()) {
            self->m_thread = pthread_self();
            self->m_haveThread = true;
        }
        const int64_t now = Now();
        if (self->m_received.load() < self->m_events)
            self->m_longestSilence = std::max(self->m_longestSilence.load(), now - self->m_lastAsduAt);
        self->m_lastAsduAt = now;
        // The station's end of initialisation and the like are no events.
        if (CS101_ASDU_getTypeID(asdu) != M_SP_TB_1)
            return true;
        if (CS101_ASDU_getCOT(asdu) != CS101_COT_SPONTANEOUS) {
            ++self->m_faults;
            return true;
        }
        union uInformationObject storage;
        const int n = CS101_ASDU_getNumberOfElements(asdu);
        for (int i = 0; i < n; ++i) {
            auto* point = reinterpret_cast<SinglePointWithCP56Time2a>(
                CS101_ASDU_getElementEx(asdu, reinterpret_cast<InformationObject>(&storage), i));
            const int ioa = InformationObject_getObjectAddress(reinterpret_cast<InformationObject>(point));
            const bool state = SinglePointInformation_getValue(reinterpret_cast<SinglePointInformation>(point));
            const uint32_t index = static_cast<uint32_t>(ioa - kFirstIoa);
            if (ioa < kFirstIoa || index >= self->m_points) {
                ++self->m_faults;
                continue;
            }
            const uint32_t nth = self->m_eventsOfPoint[index]++;
            if (nth >= kEventsPerPoint || state != EventState(nth)) {
                ++self->m_faults;
                continue;
            }
            ++self->m_received;
        }
        if (self->m_received.load() >= self->m_events)
            self->m_lastEventAt = now;
        return true;
    }

    CS104_Connection m_connection;
    const uint32_t m_events;
    const uint32_t m_points;
    std::vector<uint32_t> m_eventsOfPoint;  // the receive thread's own
    int64_t m_connectedAt = 0;
    int64_t m_lastAsduAt = 0;               // the receive thread's own after Connect
    std::atomic<int64_t> m_lastEventAt{0};
    std::atomic<int64_t> m_longestSilence{0};
    std::atomic<uint64_t> m_received{0};
    std::atomic<uint64_t> m_faults{0};
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_haveThread{false};
    pthread_t m_thread{};
};

// ------------------------------------------------------------------- sides

class Side {
public:
    virtual ~Side() = default;
    // Stores the run's events while no centre is connected.
    virtual void Store(uint32_t events) = 0;
    virtual uint16_t Port() const = 0;
};

// A temporary folder for a run's journal.
struct Folder {
    std::string path;
    Folder()
    {
        char name[] = "/tmp/kavex-bench-backlog-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~Folder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// Our controlled station with its database and journal, run as the gateway
// runs it (bench/BenchStation104.h).
class OurStation : public Side {
public:
    OurStation()
        : m_journal(MakeJournal(m_folder)),
          m_syncer(std::make_unique<JournalSyncer>(m_journal)),
          m_station(std::make_unique<bench::Station104>(Options(m_journal)))
    {
    }
    ~OurStation() override
    {
        // The station stops before the journal's syncer.
        m_station.reset();
        m_syncer.reset();
    }

    void Store(uint32_t events) override
    {
        EventLogger& logger = m_station->Protocol().getEventLogger();
        const uint32_t points = PointsOf(events);
        for (uint32_t s = 0; s < events; ++s) {
            Database::SDigitalInput value;
            value.value = EventState(s / points) ? 2 : 1;
            value.single = true;
            value.time = boost::posix_time::microsec_clock::universal_time();
            m_station->Database().addDigitalInput(s % points, value, true, logger);
        }
    }
    uint16_t Port() const override { return m_station->Port(); }

private:
    using EventJournal = Database::Journal::EventJournal;
    using JournalSyncer = Database::Journal::JournalSyncer;

    static std::shared_ptr<EventJournal> MakeJournal(const Folder& folder)
    {
        namespace journal = Database::Journal;
        journal::JournalOptions options;
        options.capacityEvents = 200000;
        options.capacityBytes = uint64_t(64) << 20;
        return std::make_shared<EventJournal>(std::make_shared<journal::PosixJournalDisk>(folder.path + "/journal"),
                                              options, log4cxx::Logger::getLogger("journal"));
    }
    static bench::Station104::Options Options(std::shared_ptr<EventJournal> journal)
    {
        return {"BenchBacklog", kPoints, kFirstIoa, kCommonAddress, kWindowK, kWindowW, std::move(journal)};
    }

    Folder m_folder;
    std::shared_ptr<EventJournal> m_journal;
    std::unique_ptr<JournalSyncer> m_syncer;
    std::unique_ptr<bench::Station104> m_station;
};

// lib60870-C's CS104 server with the events in its queue.
class PeerStation : public Side {
public:
    explicit PeerStation(uint32_t events) : m_portNumber(bench::FreePort())
    {
        // The queue counts ASDUs of up to 256 bytes: room for every event
        // of the run one ASDU each.
        m_slave = CS104_Slave_create(static_cast<int>(events) + 64, 64);
        CS104_Slave_setLocalAddress(m_slave, "127.0.0.1");
        CS104_Slave_setLocalPort(m_slave, m_portNumber);
        CS104_Slave_setServerMode(m_slave, CS104_MODE_SINGLE_REDUNDANCY_GROUP);
        CS104_APCIParameters apci = CS104_Slave_getConnectionParameters(m_slave);
        apci->k = kWindowK;
        apci->w = kWindowW;
        m_parameters = CS104_Slave_getAppLayerParameters(m_slave);
        CS104_Slave_start(m_slave);
    }
    ~PeerStation() override
    {
        CS104_Slave_stop(m_slave);
        CS104_Slave_destroy(m_slave);
    }

    // Single points with time tags in ASDUs as full as they go.
    void Store(uint32_t events) override
    {
        const uint32_t points = PointsOf(events);
        CS101_ASDU asdu = nullptr;
        for (uint32_t s = 0; s < events; ++s) {
            sCP56Time2a time;
            CP56Time2a_createFromMsTimestamp(&time, Hal_getTimeInMs());
            struct sSinglePointWithCP56Time2a point;
            SinglePointWithCP56Time2a_create(&point, kFirstIoa + static_cast<int>(s % points), EventState(s / points),
                                             IEC60870_QUALITY_GOOD, &time);
            for (;;) {
                if (asdu == nullptr)
                    asdu = CS101_ASDU_create(m_parameters, false, CS101_COT_SPONTANEOUS, 0, kCommonAddress, false,
                                             false);
                if (CS101_ASDU_addInformationObject(asdu, reinterpret_cast<InformationObject>(&point)))
                    break;
                Enqueue(asdu);
            }
        }
        if (asdu != nullptr)
            Enqueue(asdu);
    }
    uint16_t Port() const override { return m_portNumber; }

private:
    void Enqueue(CS101_ASDU& asdu)
    {
        CS104_Slave_enqueueASDU(m_slave, asdu);
        CS101_ASDU_destroy(asdu);
        asdu = nullptr;
    }

    uint16_t m_portNumber;
    CS104_Slave m_slave;
    CS101_AppLayerParameters m_parameters;
};

// ------------------------------------------------------------------ runs

// A run that failed (an event lost, doubled or out of order, no
// connection) fails the program, also in CI's smoke run.
bool g_failed = false;

void Fail(benchmark::State& state, const std::string& what)
{
    g_failed = true;
    state.SkipWithError(what.c_str());
}

void Run(benchmark::State& state, bool ours)
{
    const uint32_t events = Backlog();
    double seconds = 0, cpu = 0, silence = 0;
    for (auto _ : state) {
        std::unique_ptr<Side> side;
        if (ours)
            side = std::make_unique<OurStation>();
        else
            side = std::make_unique<PeerStation>(events);
        side->Store(events);
        // The stored events settle (the journal's sync, the peer's queue).
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        Centre centre(side->Port(), events);
        const double cpuBefore = ProcessCpu();
        if (!centre.Connect()) {
            Fail(state, "the centre could not connect");
            return;
        }
        const bool whole = centre.WaitForAll(std::chrono::seconds(30));
        const double centreCpu = centre.ThreadCpu();
        const double used = ProcessCpu() - cpuBefore - centreCpu;
        if (!whole) {
            const std::string what = "got " + std::to_string(centre.Received()) + " of " + std::to_string(events) +
                                     " event(s), " + std::to_string(centre.Faults()) + " fault(s)";
            Fail(state, what);
            return;
        }
        state.SetIterationTime(centre.Seconds());
        seconds += centre.Seconds();
        cpu += used;
        silence = std::max(silence, centre.LongestSilence());
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["events"] = events;
    state.counters["events_per_second"] = static_cast<double>(events) * runs / seconds;
    state.counters["cpu_us_per_event"] = cpu * 1e6 / (static_cast<double>(events) * runs);
    state.counters["longest_silence_ms"] = silence * 1e3;
}

} // namespace

int main(int argc, char** argv)
{
    log4cxx::BasicConfigurator::configure();
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getWarn());
    bench::OneCore pin;
    for (const auto& [name, ours] : {std::pair<const char*, bool>{"Backlog.ours", true}, {"Backlog.peer", false}})
        benchmark::RegisterBenchmark(name, Run, ours)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
    bench::RunCollector runs;
    const int status = bench::RunInterleaved(argc, argv, runs);
    if (status == 0) {
        const uint32_t events = Backlog();
        const std::vector<double> ours = runs.Seconds("Backlog.ours"), peer = runs.Seconds("Backlog.peer");
        const bench::Ratio time = bench::RatioOf(ours, peer);
        const bench::Ratio cpu = bench::RatioOf(runs.Counter("Backlog.ours", "cpu_us_per_event"),
                                                runs.Counter("Backlog.peer", "cpu_us_per_event"));
        std::printf("\n--- a backlog of %u events to a lib60870-C centre (k=%d, w=%d), %s, %zu paired run(s) ---\n",
                    events, kWindowK, kWindowW, pin.Label(), std::min(ours.size(), peer.size()));
        std::printf("time to the last event: ours %.3f s, peer %.3f s (medians); ours / peer %.2f [%.2f-%.2f]\n",
                    bench::Median(ours), bench::Median(peer), time.median, time.low, time.high);
        std::printf("processor per event: ours %.2f us, peer %.2f us (medians); ours / peer %.2f [%.2f-%.2f]\n",
                    bench::Median(runs.Counter("Backlog.ours", "cpu_us_per_event")),
                    bench::Median(runs.Counter("Backlog.peer", "cpu_us_per_event")), cpu.median, cpu.low, cpu.high);
        const auto worst = [&](const char* run) {
            const std::vector<double> silences = runs.Counter(run, "longest_silence_ms");
            return silences.empty() ? 0.0 : *std::max_element(silences.begin(), silences.end());
        };
        std::printf("longest silence while events were owed: ours %.1f ms, peer %.1f ms (worst run)\n",
                    worst("Backlog.ours"), worst("Backlog.peer"));
    }
    return status != 0 || g_failed ? 1 : 0;
}
