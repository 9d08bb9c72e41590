// Our IEC 104 controlled station beside lib60870-C's CS104 server (an
// independent IEC 60870-5-104 stack, a test peer only), both serving the same
// lib60870-C control centre over TCP on 127.0.0.1 with the client's default
// parameters (k = 12, w = 8, t2 = 10 s).
//
// Ours is the station as the gateway runs it: the protocol adapter with its
// 104 link layer and 101/104 application layer on a channel, a database of
// 10,000 single points, a TCP server port served by the socket manager's
// thread, and the gateway's main tick (one channel step and the database's
// event refill, re-armed 2 ms after each pass) on a pool of two I/O service
// threads that also run the channel's strand. Where the channel can step as
// soon as its port receives bytes, that is switched on as the core does.
//
// The peer is lib60870-C's server in its threaded mode, as its users run it:
// a server thread and a thread per connection, which sends what its queues
// hold at once while anything is waiting and otherwise waits on its socket
// for up to 100 ms before it looks at its queues again. (Its threadless mode
// sends one ASDU per tick of the application's own loop.)
//
// 1. Interrogation: the control centre sends a station interrogation; time
//    from sending the activation to receiving the termination, with all
//    10,000 points (M_SP_NA_1, cause 20) in between. The peer's interrogation
//    handler packs the points into ASDUs as full as they go and hands them to
//    its connection (which queues beyond the k window).
// 2. Events: a producer thread stores single-point events with time tags at
//    a steady rate (each pause about 1 ms, then every event due by then):
//    ours into the database (the 10,000 points in turn, each changing its
//    state), the peer's as M_SP_TB_1 ASDUs into its event queue, the events
//    of one producer pass packed into ASDUs as full as they go (ours packs
//    what is pending at its step). The control centre checks every event:
//    each point's events arrive in order with the state stored, none lost,
//    none twice.
//    - Sustained: trials of one second at rising rates (doubling from
//      250/s, then three halvings of the gap); a rate is sustained when
//      every event arrived and none later than 250 ms after its store (the
//      backlog never grows past a quarter second). Figure: the highest
//      sustained rate. A trial where an event never arrived counts as lost.
//    - Latency: two seconds at a fixed rate (1,000/s and 10,000/s); store to
//      receive at the control centre, p50 and p99.
//    - Default client: the control centre confirms only every eighth frame
//      or after 10 s; store to receive, p50 and p99, at one change a second
//      of one point (20 s) and at 1,000 changes a second over 1,000 points
//      (2 s). Goal for ours: p99 <= 20 ms at both.
//    - Burst: 50,000 events stored within one second (five per point; the
//      database keeps 20 per point), far above what ours sustains: every
//      event must arrive; figure: events delivered per second from the
//      first store to the last receipt.
//
// Where the comparison is unfair:
// - Against ours: the peer's server does not pass a database: its producer
//   hands ready ASDUs to the queue; ours stores into the database, whose
//   event buffer the channel's step reads, encodes and acknowledges. Ours
//   steps every 2 ms and, as in the gateway, at once when its port receives
//   bytes or the database stores an event.
// - Against the peer in latency at low rates: its connection thread, idle,
//   looks at its queue only when its socket wait of up to 100 ms ends (on
//   the centre's next frame or the timeout); that is how it runs for its
//   users, and it shows in its p99.
// - Against the peer: its producer builds and encodes each ASDU itself (in
//   the producer's time, as its application would); ours packs events in the
//   channel's step. The peer's event ASDUs are packed per producer pass only.
// - For the peer: its event queue is set to 60,000 ASDUs (its default of 100
//   would lose events in the burst); ours keeps 20 events per point.
// - Both: the same control centre, client library and machine; the
//   producer's stores and the control centre's checks are the same code.
//
// Run: bench_iec104 [--benchmark_repetitions=N]; the repetitions of ours and
// of the peer are interleaved and the paired ratios printed at the end.
// "bench_iec104 --profile-events=RATE,SECONDS" runs our side alone at one
// rate, "--profile-interrogations=N" N interrogations, and prints wall and
// process CPU time, tick passes and ASDUs; for an instruction profile
//   valgrind --tool=callgrind --toggle-collect='*channelMain*'
//     build/bench/bench/bench_iec104 --profile-interrogations=3
// (one command line).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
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
#include "peers/Cs104Points.h"
#include "BenchStation104.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kPoints = 10000;
constexpr int kFirstIoa = 1;
constexpr int kCommonAddress = 1;
constexpr int kWindowK = 12;
constexpr int kWindowW = 8;
constexpr auto kLatestAccepted = std::chrono::milliseconds(250);
constexpr double kBurstEvents = 50000;

int64_t Now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

using bench::FreePort;
using bench::WaitFor;

// The state a point's n-th event sets: on, off, on, ... (n counted from 0).
bool EventState(uint32_t nth) { return (nth & 1) == 0; }

// ------------------------------------------------------------ control centre

// The lib60870 client playing the control centre, and what it checks: the
// interrogation's points and termination, and every event (sequence number
// s is point s mod 10,000's (s div 10,000)-th event).
class ControlCentre {
public:
    explicit ControlCentre(uint16_t port) : m_eventsOfPoint(kPoints, 0), m_trialBase(kPoints, 0)
    {
        m_connection = CS104_Connection_create("127.0.0.1", port);
        sCS104_APCIParameters apci = *CS104_Connection_getAPCIParameters(m_connection);
        apci.k = kWindowK;
        apci.w = kWindowW;
        CS104_Connection_setAPCIParameters(m_connection, &apci);
        CS104_Connection_setASDUReceivedHandler(m_connection, &ControlCentre::OnAsdu, this);
        CS104_Connection_setConnectionHandler(m_connection, &ControlCentre::OnConnection, this);
    }
    ~ControlCentre() { CS104_Connection_destroy(m_connection); }

    bool Connect()
    {
        // The station's listener may not be up yet: attempts that fail before
        // it is are no lost connection.
        if (!WaitFor([&] { return CS104_Connection_connect(m_connection); }, std::chrono::seconds(5)))
            return false;
        m_closed = false;
        CS104_Connection_sendStartDT(m_connection);
        return WaitFor([&] { return m_started.load(); }, std::chrono::seconds(5));
    }

    // One station interrogation: seconds from the activation to the
    // termination, or a negative value when it did not end with every point.
    double Interrogate()
    {
        m_points = 0;
        m_giAsdus = 0;
        m_terminated = false;
        const int64_t start = Now();
        CS104_Connection_sendInterrogationCommand(m_connection, CS101_COT_ACTIVATION, kCommonAddress,
                                                  IEC60870_QOI_STATION);
        if (!WaitFor([&] { return m_terminated.load(); }, std::chrono::seconds(30)))
            return -1;
        const double seconds = static_cast<double>(m_terminatedAt - start) * 1e-9;
        return m_points.load() == kPoints ? seconds : -1;
    }

    // Before a trial: the events first .. first + count - 1 are coming, event
    // first + i for point i mod points. Each point's count restarts at the
    // number of events stored for it before the trial: an earlier trial whose
    // events the station's bounded history dropped (an overloaded rung of the
    // ladder) leaves the counts behind, and every event of the later trials
    // would be scored as a fault.
    void ExpectEvents(uint64_t first, uint64_t count, uint32_t points, const std::vector<uint32_t>& storedBefore)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_eventsOfPoint = storedBefore;
        m_trialBase = storedBefore;
        m_trialPoints = points;
        m_first = first;
        m_receivedAt.assign(count, 0);
        m_received = 0;
        m_faults = 0;
    }
    uint64_t Received() const { return m_received.load(); }
    // The connection was lost (the station closed it or a timer expired).
    bool Closed() const { return m_closed.load(); }
    // ASDUs of the last interrogation (cause 20) and of events so far.
    uint32_t InterrogationAsdus() const { return m_giAsdus.load(); }
    uint64_t EventAsdus() const { return m_eventAsdus.load(); }
    uint64_t Faults() const { return m_faults.load(); }
    // Receive times by sequence number - first (0: not received).
    std::vector<int64_t> ReceiveTimes()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_receivedAt;
    }

private:
    static void OnConnection(void* parameter, CS104_Connection, CS104_ConnectionEvent event)
    {
        auto* self = static_cast<ControlCentre*>(parameter);
        if (event == CS104_CONNECTION_STARTDT_CON_RECEIVED)
            self->m_started = true;
        else if (event == CS104_CONNECTION_CLOSED || event == CS104_CONNECTION_FAILED)
            self->m_closed = true;
    }

    static bool OnAsdu(void* parameter, int, CS101_ASDU asdu)
    {
        auto* self = static_cast<ControlCentre*>(parameter);
        const int type = CS101_ASDU_getTypeID(asdu);
        const int cause = CS101_ASDU_getCOT(asdu);
        if (type == M_SP_NA_1 && cause == CS101_COT_INTERROGATED_BY_STATION) {
            self->m_points += static_cast<uint32_t>(CS101_ASDU_getNumberOfElements(asdu));
            ++self->m_giAsdus;
        } else if (type == C_IC_NA_1 && cause == CS101_COT_ACTIVATION_TERMINATION) {
            self->m_terminatedAt = Now();
            self->m_terminated = true;
        } else if (type == M_SP_TB_1 && cause == CS101_COT_SPONTANEOUS) {
            ++self->m_eventAsdus;
            self->OnEvents(asdu);
        }
        return true;
    }

    void OnEvents(CS101_ASDU asdu)
    {
        const int64_t now = Now();
        std::lock_guard<std::mutex> hold(m_lock);
        union uInformationObject storage;
        const int n = CS101_ASDU_getNumberOfElements(asdu);
        for (int i = 0; i < n; ++i) {
            auto* point = reinterpret_cast<SinglePointWithCP56Time2a>(
                CS101_ASDU_getElementEx(asdu, reinterpret_cast<InformationObject>(&storage), i));
            const int ioa = InformationObject_getObjectAddress(reinterpret_cast<InformationObject>(point));
            const bool state = SinglePointInformation_getValue(reinterpret_cast<SinglePointInformation>(point));
            if (ioa < kFirstIoa || ioa >= kFirstIoa + static_cast<int>(kPoints)) {
                ++m_faults;
                continue;
            }
            const uint32_t index = static_cast<uint32_t>(ioa - kFirstIoa);
            const uint32_t nth = m_eventsOfPoint[index]++;
            if (index >= m_trialPoints || nth < m_trialBase[index] || state != EventState(nth)) {
                ++m_faults;
                continue;
            }
            const uint64_t sequence = m_first + static_cast<uint64_t>(nth - m_trialBase[index]) * m_trialPoints + index;
            if (sequence - m_first >= m_receivedAt.size()) {
                ++m_faults;
                continue;
            }
            m_receivedAt[sequence - m_first] = now;
            ++m_received;
        }
    }

    CS104_Connection m_connection;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_closed{false};
    std::atomic<uint32_t> m_points{0};
    std::atomic<uint32_t> m_giAsdus{0};
    std::atomic<uint64_t> m_eventAsdus{0};
    std::atomic<bool> m_terminated{false};
    int64_t m_terminatedAt = 0;
    std::mutex m_lock;
    std::vector<uint32_t> m_eventsOfPoint;
    std::vector<uint32_t> m_trialBase;
    uint32_t m_trialPoints = kPoints;
    uint64_t m_first = 0;
    std::vector<int64_t> m_receivedAt;
    std::atomic<uint64_t> m_received{0};
    std::atomic<uint64_t> m_faults{0};
};

// ------------------------------------------------------------------- sides

// A station under test with its control centre; Store hands events to the
// station (sequence numbers first .. first + count - 1), noting each store
// time.
class Side {
public:
    virtual ~Side() = default;
    virtual void Store(uint64_t first, uint32_t count, int64_t* storedAt) = 0;
    // A trial's events from first on go to its first `points` points in
    // turn; answers the events stored for each point before it.
    std::vector<uint32_t> BeginTrial(uint64_t first, uint32_t points)
    {
        m_trialFirst = first;
        m_trialPoints = points;
        return m_storedOfPoint;
    }
    // The point of an event and the state it sets (each store changes the
    // point's state).
    std::pair<uint32_t, bool> Change(uint64_t sequence)
    {
        const uint32_t point = static_cast<uint32_t>((sequence - m_trialFirst) % m_trialPoints);
        return {point, EventState(m_storedOfPoint[point]++)};
    }
    // Passes of the main tick so far (ours only).
    virtual uint64_t Passes() const { return 0; }
    std::unique_ptr<ControlCentre> centre;
    // The next event's sequence number: it runs on across trials.
    uint64_t next = 0;

private:
    std::vector<uint32_t> m_storedOfPoint = std::vector<uint32_t>(kPoints, 0);
    uint64_t m_trialFirst = 0;
    uint32_t m_trialPoints = kPoints;
};

// Our controlled station, run as the gateway runs it (bench/BenchStation104.h).
class OurStation : public Side {
public:
    OurStation() : m_station(Options())
    {
        stepOnReceive = m_station.stepOnReceive;
        centre = std::make_unique<ControlCentre>(m_station.Port());
    }
    ~OurStation() override { centre.reset(); }

    void Store(uint64_t first, uint32_t count, int64_t* storedAt) override
    {
        EventLogger& logger = m_station.Protocol().getEventLogger();
        for (uint32_t i = 0; i < count; ++i) {
            const auto [point, on] = Change(first + i);
            Database::SDigitalInput value;
            value.value = on ? 2 : 1;
            value.single = true;
            storedAt[i] = Now();
            value.time = boost::posix_time::microsec_clock::universal_time();
            m_station.Database().addDigitalInput(point, value, true, logger);
        }
    }

    uint64_t Passes() const override { return m_station.Passes(); }

    bool stepOnReceive = false;

private:
    static bench::Station104::Options Options()
    {
        return {"BenchIec104", kPoints, kFirstIoa, kCommonAddress, kWindowK, kWindowW, nullptr};
    }

    bench::Station104 m_station;
};

// lib60870-C's CS104 server.
class PeerStation : public Side {
public:
    PeerStation() : m_portNumber(FreePort())
    {
        // Queues deep enough for a whole interrogation (about 170 ASDUs) and
        // for the event backlog of the fastest trial.
        m_slave = CS104_Slave_create(60000, 1024);
        CS104_Slave_setLocalAddress(m_slave, "127.0.0.1");
        CS104_Slave_setLocalPort(m_slave, m_portNumber);
        CS104_Slave_setServerMode(m_slave, CS104_MODE_SINGLE_REDUNDANCY_GROUP);
        CS104_APCIParameters apci = CS104_Slave_getConnectionParameters(m_slave);
        apci->k = kWindowK;
        apci->w = kWindowW;
        m_parameters = CS104_Slave_getAppLayerParameters(m_slave);
        CS104_Slave_setInterrogationHandler(m_slave, &PeerStation::OnInterrogation, this);
        // Threaded, as its users run it: a server thread and one thread per
        // connection.
        CS104_Slave_start(m_slave);
        centre = std::make_unique<ControlCentre>(m_portNumber);
    }
    ~PeerStation() override
    {
        centre.reset();
        CS104_Slave_stop(m_slave);
        CS104_Slave_destroy(m_slave);
    }

    void Store(uint64_t first, uint32_t count, int64_t* storedAt) override
    {
        CS101_ASDU asdu = nullptr;
        for (uint32_t i = 0; i < count; ++i) {
            const auto [index, on] = Change(first + i);
            storedAt[i] = Now();
            sCP56Time2a time;
            CP56Time2a_createFromMsTimestamp(&time, Hal_getTimeInMs());
            struct sSinglePointWithCP56Time2a point;
            SinglePointWithCP56Time2a_create(&point, kFirstIoa + static_cast<int>(index), on, IEC60870_QUALITY_GOOD,
                                             &time);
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

private:
    void Enqueue(CS101_ASDU& asdu)
    {
        CS104_Slave_enqueueASDU(m_slave, asdu);
        CS101_ASDU_destroy(asdu);
        asdu = nullptr;
    }

    // Confirmation, every point in ASDUs as full as they go, termination.
    static bool OnInterrogation(void*, IMasterConnection connection, CS101_ASDU request, uint8_t qoi)
    {
        if (qoi != IEC60870_QOI_STATION)
            return false;
        bench::AnswerWithSinglePoints(connection, request, kFirstIoa, static_cast<int>(kPoints), kCommonAddress);
        return true;
    }

    uint16_t m_portNumber;
    CS104_Slave m_slave;
    CS101_AppLayerParameters m_parameters;
};

// ------------------------------------------------------------------ trials

struct Trial {
    uint64_t stored = 0;
    uint64_t received = 0;
    uint64_t faults = 0;
    std::vector<double> latenciesMs; // of the events received
    double spanSeconds = 0;          // first store to last receipt
    bool Complete() const { return received == stored && faults == 0; }
    double Percentile(double p) const
    {
        if (latenciesMs.empty())
            return 0;
        std::vector<double> v = latenciesMs;
        const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
        return v[k];
    }
    double Max() const { return latenciesMs.empty() ? 0 : *std::max_element(latenciesMs.begin(), latenciesMs.end()); }
};

// Stores events at a steady rate for the given time, then waits until they
// all arrived or none arrived for a second.
Trial RunTrial(Side& side, double rate, double seconds, uint32_t points = kPoints)
{
    Trial trial;
    trial.stored = static_cast<uint64_t>(rate * seconds);
    const uint64_t first = side.next;
    side.next += trial.stored;
    side.centre->ExpectEvents(first, trial.stored, points, side.BeginTrial(first, points));
    std::vector<int64_t> storedAt(trial.stored, 0);
    const int64_t start = Now();
    uint64_t done = 0;
    while (done < trial.stored) {
        const double elapsed = static_cast<double>(Now() - start) * 1e-9;
        const uint64_t due = std::min(trial.stored, static_cast<uint64_t>(elapsed * rate) + 1);
        if (due > done) {
            side.Store(first + done, static_cast<uint32_t>(due - done), storedAt.data() + done);
            done = due;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(1000));
    }
    uint64_t last = side.centre->Received();
    auto progress = Clock::now();
    while (side.centre->Received() < trial.stored && Clock::now() - progress < std::chrono::seconds(1)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const uint64_t now = side.centre->Received();
        if (now != last) {
            last = now;
            progress = Clock::now();
        }
    }
    // Late duplicates or strays show up as faults.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    trial.received = side.centre->Received();
    trial.faults = side.centre->Faults();
    const std::vector<int64_t> receivedAt = side.centre->ReceiveTimes();
    trial.latenciesMs.reserve(receivedAt.size());
    int64_t lastReceipt = start;
    for (std::size_t i = 0; i < receivedAt.size() && i < storedAt.size(); ++i)
        if (receivedAt[i] != 0) {
            trial.latenciesMs.push_back(static_cast<double>(receivedAt[i] - storedAt[i]) * 1e-6);
            lastReceipt = std::max(lastReceipt, receivedAt[i]);
        }
    trial.spanSeconds = static_cast<double>(lastReceipt - start) * 1e-9;
    return trial;
}

bool Sustained(const Trial& trial)
{
    return trial.Complete() &&
           trial.Max() <= std::chrono::duration<double, std::milli>(kLatestAccepted).count();
}

// The sides, made once and kept for the whole run.
std::unique_ptr<Side> g_ours;
std::unique_ptr<Side> g_peer;

Side* SideNamed(bool ours)
{
    std::unique_ptr<Side>& side = ours ? g_ours : g_peer;
    if (!side) {
        if (ours)
            side = std::make_unique<OurStation>();
        else
            side = std::make_unique<PeerStation>();
        if (!side->centre->Connect()) {
            side.reset();
            return nullptr;
        }
    }
    return side.get();
}

// A run whose control centre lost its connection is not counted; the side
// is made anew for the next run.
void CheckConnection(benchmark::State& state, bool ours)
{
    std::unique_ptr<Side>& side = ours ? g_ours : g_peer;
    if (side && side->centre->Closed()) {
        state.SkipWithError("the connection was lost");
        side.reset();
    }
}

void Interrogation(benchmark::State& state, bool ours)
{
    Side* side = SideNamed(ours);
    if (side == nullptr) {
        state.SkipWithError("the control centre did not connect");
        return;
    }
    double asdus = 0;
    double passes = 0;
    for (auto _ : state) {
        const uint64_t passesBefore = side->Passes();
        const double seconds = side->centre->Interrogate();
        if (seconds < 0) {
            state.SkipWithError("the interrogation did not end with every point");
            CheckConnection(state, ours);
            return;
        }
        state.SetIterationTime(seconds);
        asdus = side->centre->InterrogationAsdus();
        passes = static_cast<double>(side->Passes() - passesBefore);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPoints);
    state.counters["asdus"] = asdus;
    state.counters["tick_passes"] = passes;
    CheckConnection(state, ours);
}

// Lost: trials where an event never arrived (or arrived wrong).
void SustainedEvents(benchmark::State& state, bool ours)
{
    Side* side = SideNamed(ours);
    if (side == nullptr) {
        state.SkipWithError("the control centre did not connect");
        return;
    }
    double best = 0;
    double lost = 0;
    double lostAt = 0;
    double seconds = 0;
    for (auto _ : state) {
        double pass = 0;
        double fail = 0;
        auto attempt = [&](double rate) {
            const Trial trial = RunTrial(*side, rate, 1.0);
            seconds += 1.0;
            if (!trial.Complete()) {
                ++lost;
                lostAt = lostAt == 0 ? rate : std::min(lostAt, rate);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return Sustained(trial);
        };
        // The smoke run: the first rate only.
        const double highest = bench::Smoke() ? 250 : 512000;
        for (double rate = 250; rate <= highest; rate *= 2) {
            if (!attempt(rate)) {
                fail = rate;
                break;
            }
            pass = rate;
        }
        for (int i = 0; i < 3 && fail > 0 && !bench::Smoke(); ++i) {
            const double middle = (pass + fail) / 2;
            if (attempt(middle))
                pass = middle;
            else
                fail = middle;
        }
        best = pass;
        state.SetIterationTime(seconds);
    }
    state.counters["events_per_second"] = best;
    state.counters["lost_trials"] = lost;
    state.counters["lost_from_rate"] = lostAt;
    CheckConnection(state, ours);
}

void EventLatency(benchmark::State& state, bool ours)
{
    Side* side = SideNamed(ours);
    if (side == nullptr) {
        state.SkipWithError("the control centre did not connect");
        return;
    }
    const double rate = static_cast<double>(state.range(0));
    Trial trial;
    const uint64_t asdusBefore = side->centre->EventAsdus();
    const uint64_t passesBefore = side->Passes();
    for (auto _ : state) {
        trial = RunTrial(*side, rate, 2.0);
        state.SetIterationTime(2.0);
    }
    const uint64_t asdus = side->centre->EventAsdus() - asdusBefore;
    state.counters["events_per_asdu"] = asdus ? static_cast<double>(trial.received) / static_cast<double>(asdus) : 0;
    if (ours)
        state.counters["asdus_per_pass"] =
            static_cast<double>(asdus) / static_cast<double>(std::max<uint64_t>(1, side->Passes() - passesBefore));
    state.counters["p50_ms"] = trial.Percentile(0.50);
    state.counters["p99_ms"] = trial.Percentile(0.99);
    state.counters["max_ms"] = trial.Max();
    state.counters["lost"] = static_cast<double>(trial.stored - std::min(trial.stored, trial.received) + trial.faults);
    CheckConnection(state, ours);
}

// A control centre with lib60870's default parameters (k 12, w 8, t2 10 s)
// confirms only every eighth frame or after 10 s: at an ordinary rate the
// changes must still reach it as they happen. range(0) changes per second
// over the first range(1) points: one change a second of one point for 20 s,
// a thousand a second over a thousand points for 2 s.
void DefaultClientLatency(benchmark::State& state, bool ours)
{
    Side* side = SideNamed(ours);
    if (side == nullptr) {
        state.SkipWithError("the control centre did not connect");
        return;
    }
    const double rate = static_cast<double>(state.range(0));
    const uint32_t points = static_cast<uint32_t>(state.range(1));
    // The smoke run: two events at the slow rate.
    const double seconds = rate < 10 && !bench::Smoke() ? 20.0 : 2.0;
    Trial trial;
    for (auto _ : state) {
        trial = RunTrial(*side, rate, seconds, points);
        state.SetIterationTime(seconds);
    }
    state.counters["p50_ms"] = trial.Percentile(0.50);
    state.counters["p99_ms"] = trial.Percentile(0.99);
    state.counters["max_ms"] = trial.Max();
    state.counters["lost"] = static_cast<double>(trial.stored - std::min(trial.stored, trial.received) + trial.faults);
    CheckConnection(state, ours);
}

// A burst far above what ours sustains, five events per point (the
// database keeps 20 per point): every event must still arrive.
void Burst(benchmark::State& state, bool ours)
{
    Side* side = SideNamed(ours);
    if (side == nullptr) {
        state.SkipWithError("the control centre did not connect");
        return;
    }
    Trial trial;
    for (auto _ : state) {
        trial = RunTrial(*side, kBurstEvents, 1.0);
        state.SetIterationTime(trial.spanSeconds);
    }
    state.counters["lost"] = static_cast<double>(trial.stored - std::min(trial.stored, trial.received) + trial.faults);
    state.counters["delivered_per_second"] =
        trial.spanSeconds > 0 ? static_cast<double>(trial.received) / trial.spanSeconds : 0;
    CheckConnection(state, ours);
}

// "[low .. high]" of the repetitions' figures.
std::string RangeText(const std::vector<double>& values)
{
    if (values.empty())
        return "[no runs]";
    char text[64];
    std::snprintf(text, sizeof text, "[%.2f .. %.2f]", *std::min_element(values.begin(), values.end()),
                  *std::max_element(values.begin(), values.end()));
    return text;
}

void PrintRatio(const char* what, const bench::Ratio& ratio, double goal)
{
    if (!ratio.valid) {
        std::printf("%-44s  no pairs\n", what);
        return;
    }
    std::printf("%-44s  %6.3f  (range %.3f .. %.3f)  goal >= %.2f: %s\n", what, ratio.median, ratio.low, ratio.high,
                goal, ratio.median >= goal ? "met" : "MISSED");
}

void PrintSummary(const bench::RunCollector& runs)
{
    std::printf("\n--- ours beside lib60870-C (paired runs; k=%d, w=%d; our channel steps %s) ---\n", kWindowK, kWindowW,
                g_ours && static_cast<OurStation*>(g_ours.get())->stepOnReceive
                    ? "on the 2 ms tick and on received bytes"
                    : "on the 2 ms tick only");
    // Speed of the interrogation: the peer's time over ours.
    PrintRatio("interrogation of 10,000 points, speed ours/peer",
               bench::RatioOf(runs.Seconds("Interrogation.peer"), runs.Seconds("Interrogation.ours")), 0.5);
    std::printf("  time activation to termination: ours %.2f ms, peer %.2f ms (medians)\n",
                bench::Median(runs.Seconds("Interrogation.ours")) * 1e3,
                bench::Median(runs.Seconds("Interrogation.peer")) * 1e3);
    PrintRatio("sustained events per second, ours/peer",
               bench::RatioOf(runs.Counter("Events.ours", "events_per_second"),
                              runs.Counter("Events.peer", "events_per_second")),
               0.5);
    std::printf("  sustained: ours %.0f/s, peer %.0f/s (medians); trials with losses: ours %.0f, peer %.0f\n",
                bench::Median(runs.Counter("Events.ours", "events_per_second")),
                bench::Median(runs.Counter("Events.peer", "events_per_second")),
                bench::Median(runs.Counter("Events.ours", "lost_trials")),
                bench::Median(runs.Counter("Events.peer", "lost_trials")));
    std::printf("burst of 50,000 events in 1 s: delivered ours %.0f/s, peer %.0f/s; lost ours %.0f, peer %.0f "
                "(goal: nothing lost)\n",
                bench::Median(runs.Counter("Burst.ours", "delivered_per_second")),
                bench::Median(runs.Counter("Burst.peer", "delivered_per_second")),
                bench::Median(runs.Counter("Burst.ours", "lost")), bench::Median(runs.Counter("Burst.peer", "lost")));
    for (const char* args : {"1/1", "1000/1000"}) {
        const std::string ours = std::string("DefaultClient.ours/") + args;
        const std::string peer = std::string("DefaultClient.peer/") + args;
        const double oursP99 = bench::Median(runs.Counter(ours, "p99_ms"));
        std::printf("default client (k 12, w 8, t2 10 s), %s changes/s over %s points: ours p50 %.2f ms, p99 %.2f ms "
                    "%s (goal p99 <= 20 ms: %s); peer p50 %.2f ms, p99 %.2f ms %s; lost ours %.0f, peer %.0f\n",
                    args == std::string("1/1") ? "1" : "1,000", args == std::string("1/1") ? "1" : "1,000",
                    bench::Median(runs.Counter(ours, "p50_ms")), oursP99,
                    RangeText(runs.Counter(ours, "p99_ms")).c_str(), oursP99 <= 20.0 ? "met" : "MISSED",
                    bench::Median(runs.Counter(peer, "p50_ms")), bench::Median(runs.Counter(peer, "p99_ms")),
                    RangeText(runs.Counter(peer, "p99_ms")).c_str(), bench::Median(runs.Counter(ours, "lost")),
                    bench::Median(runs.Counter(peer, "lost")));
    }
    for (const char* rate : {"1000", "10000"}) {
        const std::string ours = std::string("Latency.ours/") + rate;
        const std::string peer = std::string("Latency.peer/") + rate;
        const double oursP99 = bench::Median(runs.Counter(ours, "p99_ms"));
        std::printf("latency at %s events/s: ours p50 %.2f ms, p99 %.2f ms (goal <= 5 ms: %s); "
                    "peer p50 %.2f ms, p99 %.2f ms; lost ours %.0f, peer %.0f\n",
                    rate, bench::Median(runs.Counter(ours, "p50_ms")), oursP99,
                    oursP99 <= 5.0 ? "met" : "MISSED", bench::Median(runs.Counter(peer, "p50_ms")),
                    bench::Median(runs.Counter(peer, "p99_ms")), bench::Median(runs.Counter(ours, "lost")),
                    bench::Median(runs.Counter(peer, "lost")));
    }
}

// Our side alone, for a profile: process CPU time beside wall time, tick
// passes, ASDUs.
int Profile(const std::string& what, const std::string& argument)
{
    Side* side = SideNamed(true);
    if (side == nullptr)
        return 1;
    const std::clock_t cpu = std::clock();
    const int64_t wall = Now();
    const uint64_t passes = side->Passes();
    const uint64_t eventAsdus = side->centre->EventAsdus();
    if (what == "interrogation") {
        const int count = std::stoi(argument);
        uint64_t asdus = 0;
        for (int i = 0; i < count; ++i) {
            if (side->centre->Interrogate() < 0)
                return 1;
            asdus += side->centre->InterrogationAsdus();
        }
        std::printf("interrogations %d, ASDUs %llu, ", count, static_cast<unsigned long long>(asdus));
    } else {
        const double rate = std::stod(argument);
        const std::size_t comma = argument.find(',');
        const double seconds = comma == std::string::npos ? 5.0 : std::stod(argument.substr(comma + 1));
        const Trial trial = RunTrial(*side, rate, seconds);
        std::printf("stored %llu, received %llu, faults %llu, ASDUs %llu, p50 %.2f ms, p99 %.2f ms, max %.2f ms, ",
                    static_cast<unsigned long long>(trial.stored), static_cast<unsigned long long>(trial.received),
                    static_cast<unsigned long long>(trial.faults),
                    static_cast<unsigned long long>(side->centre->EventAsdus() - eventAsdus), trial.Percentile(0.5),
                    trial.Percentile(0.99), trial.Max());
    }
    std::printf("tick passes %llu, wall %.3f s, process CPU %.3f s\n",
                static_cast<unsigned long long>(side->Passes() - passes), static_cast<double>(Now() - wall) * 1e-9,
                static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC);
    g_ours.reset();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // BENCH_LOG=1: our station's log lines (info and above) on the console.
    if (std::getenv("BENCH_LOG") != nullptr) {
        log4cxx::BasicConfigurator::configure();
        log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getInfo());
    } else {
        log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--profile-events=", 17) == 0)
            return Profile("events", argv[i] + 17);
        if (std::strncmp(argv[i], "--profile-interrogations=", 25) == 0)
            return Profile("interrogation", argv[i] + 25);
    }

    for (bool ours : {true, false}) {
        const std::string side = ours ? "ours" : "peer";
        benchmark::RegisterBenchmark(("Interrogation." + side).c_str(), Interrogation, ours)
            ->UseManualTime()
            ->Iterations(bench::Iterations(3))
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Events." + side).c_str(), SustainedEvents, ours)
            ->UseManualTime()
            ->Iterations(bench::Iterations(1))
            ->Unit(benchmark::kSecond);
        benchmark::RegisterBenchmark(("Burst." + side).c_str(), Burst, ours)
            ->UseManualTime()
            ->Iterations(bench::Iterations(1))
            ->Unit(benchmark::kSecond);
        benchmark::RegisterBenchmark(("DefaultClient." + side).c_str(), DefaultClientLatency, ours)
            ->Args({1, 1})
            ->Args({1000, 1000})
            ->UseManualTime()
            ->Iterations(bench::Iterations(1))
            ->Unit(benchmark::kSecond);
        benchmark::RegisterBenchmark(("Latency." + side).c_str(), EventLatency, ours)
            ->Arg(1000)
            ->Arg(10000)
            ->UseManualTime()
            ->Iterations(bench::Iterations(1))
            ->Unit(benchmark::kSecond);
    }
    bench::RunCollector runs;
    // The smoke run: the smaller rate of the latency runs.
    const int status = bench::RunInterleaved(
        argc, argv, runs, "^(Interrogation|Events|Burst)\\.|^DefaultClient\\.[a-z]+/1/1/|^Latency\\.[a-z]+/1000/");
    PrintSummary(runs);
    g_ours.reset();
    g_peer.reset();
    return status;
}
