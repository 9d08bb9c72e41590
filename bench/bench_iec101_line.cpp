// Line time of an event burst on an unbalanced IEC 60870-5-101 link.
//
// A pseudo-terminal carries octets at no baud rate, so the benchmark counts
// what a real line would carry: our master station (adapter, link and
// application layers, channel, database, POSIX serial port) polls a slave on
// a serial line of pseudo-terminals, and once the slave holds a burst of
// 1,000 time-tagged single-point events, every octet and frame on the line
// is counted until the master's database holds all of them. Two slaves, in
// the same run, interleaved and repeated: ours (a whole station whose
// database takes the 1,000 changes at once) and lib60870-C's unbalanced
// slave (an independent stack, a test peer only) with the same events
// queued as class 1 data, packed as full as its largest ASDU allows (22
// per ASDU) and, in a second peer run, 15 per ASDU as our slave packs them.
//
// Line time at a baud rate: every octet is 11 bits on the line (start bit,
// 8 data bits, even parity, stop bit) and the line idles at least 33 bit
// times between two frames (FT1.2); the master's own waits are its
// communication delay (0 here: it polls again as soon as an answer is in)
// and nothing else, so the line time is (11 x octets + 33 x frames) / baud.
// The slave's reaction time is left out on both sides (on a pty it is the
// test loop's, not the station's); wall_s is printed for information only.
//
// Unfair either way: the peer's ASDUs are packed by this program, while our
// slave packs what its application layer takes from the database in one
// step (at most 15 of a kind), which costs ours more exchanges against the
// full packing (hence the second peer run with ours' packing, and the
// printed largest wait per exchange that keeps ours within 1.1 x); the
// peer answers an empty poll
// with the single character (1 octet), ours with a fixed frame (5 octets),
// which matters only while no event is waiting.
#include <benchmark/benchmark.h>

#include <log4cxx/logger.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "BenchRuns.h"
#include "iec/IecTestSupport.h"
#include "iec/link104/PeerLoop.h"
#include "iec/serial101/SerialLine.h"
#include "iec/serial101/SerialPeers.h"
#include "iec/serial101/SerialStation.h"

using namespace kavex::test::iec;

namespace {

constexpr uint32_t kEvents = 1000;
constexpr int kFirstIoa = 1000;
constexpr uint64_t kEventTimeMs = 1584267630456ULL;  // 2020-03-15 10:20:30.456 UTC

// Our master with the 1,000 inputs at 1000.. as its objects.
struct Master {
    explicit Master(const std::string& device)
        : core(kEvents), station(core, CSetupProtocol::IEC101_UB_MASTER, device, true)
    {
        for (uint32_t i = 0; i < kEvents; ++i)
            station.masterObjects->addDigitalInput(core.objects.getDigitalInput(i), kFirstIoa + i, 0, "");
        station.Start();
    }
    uint32_t EventsIn()
    {
        uint32_t n = 0;
        for (uint32_t i = 0; i < kEvents; ++i)
            n += core.Di(i) == 2;
        return n;
    }
    SerialCore core;
    SerialStation station;
};

// The master's start-up interrogations are over: a termination came, and
// no activation went out after the last one (a slave may answer a repeated
// activation within the running interrogation).
bool InterrogationsDone(const SerialLine& line)
{
    bool terminated = false;
    for (const auto& p : line.passed) {
        const auto& f = p.octets;
        if (f.size() < 9 || f[0] != 0x68 || f[6] != C_IC_NA_1)
            continue;
        if (p.side == SerialLine::FromUs && f[8] == CS101_COT_ACTIVATION)
            terminated = false;
        if (p.side == SerialLine::FromPeer && f[8] == CS101_COT_ACTIVATION_TERMINATION)
            terminated = true;
    }
    return terminated;
}

// With BENCH_DEBUG set: the start of every frame on the line (> ours).
void DumpOnRequest(const SerialLine& line)
{
    if (!getenv("BENCH_DEBUG"))
        return;
    for (const auto& p : line.passed)
        std::fprintf(stderr, "%s %s\n", p.side == SerialLine::FromUs ? ">" : "<",
                     kavex::test::iec::Hex(p.octets).substr(0, 60).c_str());
}

// The figures of one burst, put on the benchmark's counters.
void Report(benchmark::State& state, const SerialLine& line, bool complete, double wallSeconds)
{
    double asduOctets = 0;
    double eventAsdus = 0;
    for (const auto& p : line.passed)
        if (p.side == SerialLine::FromPeer && p.octets[0] == 0x68 && p.octets[6] == M_SP_TB_1) {
            asduOctets += p.octets[1] - 2;  // L less control octet and link address
            ++eventAsdus;
        }
    const double octets = static_cast<double>(line.octets[0] + line.octets[1]);
    const double frames = static_cast<double>(line.frames[0] + line.frames[1]);
    state.counters["octets"] = octets;
    state.counters["asdu_octets"] = asduOctets;
    state.counters["event_asdus"] = eventAsdus;
    state.counters["exchanges"] = static_cast<double>(line.frames[SerialLine::FromUs]);
    state.counters["line_s_9600"] = (11 * octets + 33 * frames) / 9600;
    state.counters["line_s_115200"] = (11 * octets + 33 * frames) / 115200;
    state.counters["wall_s"] = wallSeconds;
    if (!complete)
        state.SkipWithError("the burst did not arrive whole");
}

// Runs the loop until the master holds every event; the line is counted
// from the moment the burst is in the slave.
template <class Once, class Burst>
void RunBurst(benchmark::State& state, SerialLine& line, Master& master, Once once, Burst burst)
{
    if (!RunUntil(once, [&] { return InterrogationsDone(line); }, 20)) {
        DumpOnRequest(line);
        state.SkipWithError("no interrogation at start-up");
        return;
    }
    // A settled link: a few more polls after the last termination.
    RunUntil(once, [] { return false; }, 1);
    if (!InterrogationsDone(line)) {
        RunUntil(once, [&] { return InterrogationsDone(line); }, 20);
        RunUntil(once, [] { return false; }, 1);
    }
    line.Forget();
    const auto start = std::chrono::steady_clock::now();
    burst();
    const bool complete = RunUntil(once, [&] { return master.EventsIn() == kEvents; }, 60);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    DumpOnRequest(line);
    Report(state, line, complete, wall);
}

void BM_Burst_Ours(benchmark::State& state)
{
    for (auto _ : state) {
        SerialLine line;
        Master master(line.OurPath());
        SerialCore slaveCore(kEvents);
        SerialStation slave(slaveCore, CSetupProtocol::IEC101_UB_SLAVE, line.PeerPath(), false);
        for (uint32_t i = 0; i < kEvents; ++i)
            slave.slaveObjects->addDigitalInput(slaveCore.objects.getDigitalInput(i), kFirstIoa + i, 1);
        slave.Start();
        auto once = [&] {
            line.Pump();
            master.station.Pump();
            line.Pump();
            slave.Pump();
        };
        RunBurst(state, line, master, once, [&] {
            for (uint32_t i = 0; i < kEvents; ++i)
                slave.SetDi(i, true);
        });
    }
}

// The argument: the events the peer packs into one ASDU (22 fill its
// largest ASDU; 15 pack as our slave does, so that only the link procedures
// differ).
void BM_Burst_Lib60870(benchmark::State& state)
{
    const auto perAsdu = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        SerialLine line;
        Master master(line.OurPath());
        PeerSlave slave(line.PeerPath(), IEC60870_LINK_LAYER_UNBALANCED, 200);
        // The largest ASDU a one-octet-address frame carries.
        CS101_Slave_getAppLayerParameters(slave.slave.get())->maxSizeOfASDU = 253;
        auto once = [&] {
            line.Pump();
            master.station.Pump();
            line.Pump();
            slave.Run();
        };
        RunBurst(state, line, master, once, [&] {
            for (uint32_t first = 0; first < kEvents;) {
                CS101_ASDU asdu = SinglePoints(slave.Parameters(), CS101_COT_SPONTANEOUS, kFirstIoa + first,
                                               static_cast<int>(std::min(perAsdu, kEvents - first)), true,
                                               kEventTimeMs);
                first += static_cast<uint32_t>(CS101_ASDU_getNumberOfElements(asdu));
                CS101_Slave_enqueueUserDataClass1(slave.slave.get(), asdu);
                CS101_ASDU_destroy(asdu);
            }
        });
    }
}

BENCHMARK(BM_Burst_Ours)->Iterations(bench::Iterations(1))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Burst_Lib60870)->Arg(22)->Arg(15)->Iterations(bench::Iterations(1))->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // The stations log at warning level and above only.
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getWarn());
    bench::RunCollector collector;
    const int status = bench::RunInterleaved(argc, argv, collector);
    for (const char* peerRun : {"BM_Burst_Lib60870/22", "BM_Burst_Lib60870/15"}) {
        std::printf("\nBurst of %u events on an unbalanced 101 link, our master polling; peer %s (events per "
                    "ASDU); median of runs, ratio = ours / lib60870 per paired run, median [range]:\n",
                    kEvents, peerRun);
        for (const char* counter :
             {"octets", "asdu_octets", "event_asdus", "exchanges", "line_s_9600", "line_s_115200", "wall_s"}) {
            const std::vector<double> ours = collector.Counter("BM_Burst_Ours", counter);
            const std::vector<double> peer = collector.Counter(peerRun, counter);
            const bench::Ratio r = bench::RatioOf(ours, peer);
            std::printf("  %-14s ours %10.3f  lib60870 %10.3f  ratio %.3f [%.3f-%.3f]\n", counter,
                        bench::Median(ours), bench::Median(peer), r.median, r.low, r.high);
        }
        // Were every exchange to cost a wait w on top (a communication
        // delay, the stations' turnaround), the line times would be
        // t + exchanges x w; the largest w that keeps ours within 1.1 x.
        const double oursExchanges = bench::Median(collector.Counter("BM_Burst_Ours", "exchanges"));
        const double peerExchanges = bench::Median(collector.Counter(peerRun, "exchanges"));
        for (const char* speed : {"line_s_9600", "line_s_115200"}) {
            const double ours = bench::Median(collector.Counter("BM_Burst_Ours", speed));
            const double peer = bench::Median(collector.Counter(peerRun, speed));
            const double slack = 1.1 * peer - ours;
            const double growth = oursExchanges - 1.1 * peerExchanges;
            if (growth > 0)
                std::printf("  %-14s within 1.1 x up to a wait of %.1f ms per exchange\n", speed,
                            1000 * slack / growth);
            else
                std::printf("  %-14s within 1.1 x for any wait per exchange\n", speed);
        }
    }
    std::printf("Goal: line time at most 1.1 x lib60870's at both speeds.\n");
    return status;
}
