// Two real gateways of one pair, each in a network namespace of its own
// (PairLab.h), poll one Modbus TCP device that changes 50 times a second
// and serve one lib60870-C 104 front-end at its defaults (k = 12, w = 8: it
// confirms late) that keeps a connection to each box and starts data
// transfer on both (the standby holds the STARTDT until it becomes active).
// The test makes faults of every kind again and again and counts, at the
// centre and at the field device:
//   lost          a value the device answered a box that never reached the
//                 centre, though a later one that box read before it
//                 stopped serving did: it was in the box's journal, ahead
//                 of what the centre got
//   never replicated  a value the device answered a box that stopped
//                 serving (killed, frozen, cut off, or taken over because
//                 the loaded machine held it up past its lease) before
//                 anything it read later reached the centre: the box took it
//                 and died before its standby held it, so no centre could get
//                 it (the new active reads the device anew); counted, allowed
//   answered late a value whose answer reached the box after the box had
//                 given its request up (its polling timeout ran out: a box
//                 starved of the processor on a loaded machine), which the
//                 box's log names ("Response dropped: transaction
//                 identifier N"): a master takes no late answer, so no
//                 centre could get it; counted, allowed; so is one the
//                 device gave only after the box had closed that
//                 connection (its timeout ran out while the device was
//                 held up: the answer never reached it); so is a value
//                 whose request reached the device only once the box no
//                 longer served (a cut field line's network held it until
//                 the line healed, after the box had given the connection
//                 up): no box took its answer; and so is any value the box's
//                 master never handed to its database (no event of it in
//                 the box's log): an answer its master found only after the
//                 wait had run out is dropped before the next request with
//                 no line of its own, and was never in the box's journal
//   doubled       a value the centre got twice
//   out of order  a value older than one the centre already had
//   both active   the side whose data the centre gets, or whose polls the
//                 device answers, changes and changes back within 100 ms
//                 (sooner than any handover goes there and back)
//   unexpected    a takeover no fault made (found when the next fault is
//                 about to be made)
//   detection     from the fault to the new side's STARTDT confirmation
//   switchover    from the fault to the new side's first value at the centre
// Switchovers per kind: KAVEX_PAIR_SWITCHOVERS (5 unless set; 50 for the
// long run). KAVEX_PAIR_STRICT=0: the losses of the lossless kinds but an
// operator's order are counted, not required (PairBox.h).
#ifdef KAVEX_HAVE_LIB60870

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include <sys/prctl.h>

#include <gtest/gtest.h>

extern "C" {
#include "cs104_connection.h"
}

#include "CommandOutput.h"
#include "Invariant.h"
#include "KeptOnFailure.h"
#include "NotifySocket.h"
#include "PairBox.h"
#include "PairKey.h"
#include "PairLab.h"
#include "TempDir.h"
#include "app/GatewayProcess.h"
#include "examples/PeerImage.h"
#include "setuptool/PlantDescription.h"
#include "setuptool/RunTree.h"

namespace kavex::test::pair_switchover_test {

using namespace kavex::test::pair_lab;
using kavex::test::TempDir;

// One meter read over Modbus TCP (PairLab.h's pieces), its value served to
// the centre, and the page each side serves (the operator's force). The
// plant grants "network", as a box whose side drops what its kernel queues
// for the centre when it stops acting: each gateway runs in its box's own
// namespace, where the grant acts (WriteLabRunTrees).
const std::string kPlant = std::string("[general]\nmachine-actions = [\"network\"]\n") + kLabInterface +
                          kLabFieldPort + LabCentrePort("scada", 2404) + kLabWebPort + kLabMeter + kLabPair +
                          kLabPairForce;



// A value of address 101 as the front-end got it (the register's value).
struct Arrival {
    Clock::time_point at;
    int side;
    double value;
    int cot;
};

// The centre's front-end: lib60870-C at its defaults, one connection to each
// box's station address, STARTDT sent at once on each (the standby holds it
// unconfirmed); a connection that closes is opened again, and the one to the
// other side when a side confirms STARTDT, once the commands sent on it have
// their confirmations (or it has ended), unless the test keeps it
// (KeepOtherSide).
class FrontEnd {
public:
    FrontEnd()
    {
        for (int side = 0; side < 2; ++side) {
            m_lines[side].owner = this;
            m_lines[side].side = side;
            m_lines[side].thread = std::thread([this, side] { Loop(m_lines[side]); });
        }
    }
    ~FrontEnd()
    {
        m_stop = true;
        for (Line& l : m_lines)
            l.thread.join();
    }
    bool Open(int side) const { return m_lines[side].open; }
    // Each connection to the side counts one up when it is made: the same
    // number at two moments, with Open() at both, means one connection
    // lasted between them.
    int Connection(int side) const { return m_lines[side].connections; }
    // While set, a side's STARTDT confirmation gives up no connection to the
    // other side: the front-end keeps listening on it, as a centre does that
    // does not know the two boxes as one group (what the other side's
    // kernel still delivers on it arrives).
    void KeepOtherSide(bool keep) { m_keepOther = keep; }
    // When each I frame arrived (any type), by side: the frames a side sent.
    std::vector<std::pair<Clock::time_point, int>> Frames()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_frames;
    }
    // Closes the connection to the side and opens a new one (the front-end
    // gives up a connection that went quiet), returning once it is closed.
    void Reopen(int side)
    {
        m_lines[side].reopen = true;
        WaitUntil([&] { return !m_lines[side].reopen; }, 10000);
    }
    std::vector<Arrival> Arrivals()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_arrivals;
    }
    // When each connection ended at the front-end (closed by the box, or
    // reset): its side and its number (Connection()).
    struct Close {
        Clock::time_point at;
        int side;
        int connection;
    };
    std::vector<Close> Closes()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_closes;
    }
    // When each STARTDT confirmation arrived, by side.
    std::vector<std::pair<Clock::time_point, int>> Confirmations()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_confirmations;
    }
    // A single command (execute, ON or OFF) at an address, on the
    // connection to the side; false when it has none or cannot send.
    bool Command(int side, int address, bool on)
    {
        Line& l = m_lines[side];
        std::lock_guard<std::mutex> hold(l.mutex);
        if (l.connection == nullptr)
            return false;
        InformationObject sc = reinterpret_cast<InformationObject>(SingleCommand_create(nullptr, address, on, false, 0));
        ++l.awaiting;
        const bool sent = CS104_Connection_sendProcessCommandEx(l.connection, CS101_COT_ACTIVATION, 1, sc);
        InformationObject_destroy(sc);
        if (!sent)
            --l.awaiting;
        return sent;
    }
    // The answers to single commands: address, cause and P/N.
    struct Answer {
        int address;
        int cot;
        bool negative;
    };
    std::vector<Answer> Answers()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_answers;
    }

private:
    struct Line {
        FrontEnd* owner = nullptr;
        int side = 0;
        std::atomic<bool> open{false}, closed{false}, reopen{false};
        std::atomic<int> connections{0};
        // Commands sent on the connection whose confirmation has not come.
        std::atomic<int> awaiting{0};
        std::thread thread;
        std::mutex mutex;  // guards connection
        CS104_Connection connection = nullptr;
    };

    static bool OnAsdu(void* parameter, int, CS101_ASDU asdu)
    {
        auto* line = static_cast<Line*>(parameter);
        const auto now = Clock::now();
        const int type = CS101_ASDU_getTypeID(asdu);
        {
            std::lock_guard<std::mutex> hold(line->owner->m_mutex);
            line->owner->m_frames.emplace_back(now, line->side);
        }
        if (type == C_SC_NA_1) {
            InformationObject io = CS101_ASDU_getElement(asdu, 0);
            if (io != nullptr) {
                std::lock_guard<std::mutex> hold(line->owner->m_mutex);
                line->owner->m_answers.push_back(
                    {InformationObject_getObjectAddress(io), CS101_ASDU_getCOT(asdu), CS101_ASDU_isNegative(asdu)});
                InformationObject_destroy(io);
                if (CS101_ASDU_getCOT(asdu) == CS101_COT_ACTIVATION_CON && line->awaiting > 0)
                    --line->awaiting;
            }
            return true;
        }
        for (int i = 0; i < CS101_ASDU_getNumberOfElements(asdu); ++i) {
            InformationObject io = CS101_ASDU_getElement(asdu, i);
            if (io == nullptr)
                continue;
            int quality = 0;
            if (InformationObject_getObjectAddress(io) == 101) {
                const double value = examples::ValueOf(type, io, quality) * 65535;
                std::lock_guard<std::mutex> hold(line->owner->m_mutex);
                line->owner->m_arrivals.push_back({now, line->side, value, CS101_ASDU_getCOT(asdu)});
            }
            InformationObject_destroy(io);
        }
        return true;
    }
    static void OnEvent(void* parameter, CS104_Connection, CS104_ConnectionEvent event)
    {
        auto* line = static_cast<Line*>(parameter);
        if (event == CS104_CONNECTION_CLOSED || event == CS104_CONNECTION_FAILED)
            line->closed = true;
        if (event == CS104_CONNECTION_CLOSED) {
            std::lock_guard<std::mutex> hold(line->owner->m_mutex);
            line->owner->m_closes.push_back({Clock::now(), line->side, line->connections.load()});
        }
        if (event == CS104_CONNECTION_STARTDT_CON_RECEIVED) {
            std::lock_guard<std::mutex> hold(line->owner->m_mutex);
            line->owner->m_confirmations.emplace_back(Clock::now(), line->side);
            // One started connection per redundancy group: the other side's
            // is given up (and made again, its STARTDT held there), so what
            // a cut-off side had in flight does not arrive when its network
            // comes back; unless the test keeps it, to see what arrives.
            if (!line->owner->m_keepOther)
                line->owner->m_lines[1 - line->side].reopen = true;
        }
    }

    void Loop(Line& l)
    {
        const std::string address = kStationAddress[l.side];
        while (!m_stop) {
            CS104_Connection c = CS104_Connection_create(address.c_str(), 2404);
            CS104_Connection_setConnectTimeout(c, 500);
            CS104_Connection_setASDUReceivedHandler(c, OnAsdu, &l);
            CS104_Connection_setConnectionHandler(c, OnEvent, &l);
            l.closed = false;
            l.awaiting = 0;
            if (CS104_Connection_connect(c)) {
                CS104_Connection_sendStartDT(c);
                {
                    std::lock_guard<std::mutex> hold(l.mutex);
                    l.connection = c;
                }
                ++l.connections;
                l.open = true;
                WaitUntil([&] { return m_stop || l.closed || l.reopen; }, 24 * 3600 * 1000);
                // A connection given up for the other side's keeps what it
                // owes this centre: the confirmation of a command sent on it
                // (the force that made the side yield) is awaited there, up
                // to t1 (15 s), unless the side ends the connection first.
                WaitUntil([&] { return m_stop || l.closed || l.awaiting == 0; }, 15000);
                l.open = false;
                std::lock_guard<std::mutex> hold(l.mutex);
                l.connection = nullptr;
            } else {
                // The box is not listening (yet): try again soon.
                WaitUntil([&] { return m_stop.load(); }, 50);
            }
            CS104_Connection_destroy(c);
            l.reopen = false;
        }
    }

    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_keepOther{false};
    std::mutex m_mutex;
    std::vector<Arrival> m_arrivals;
    std::vector<std::pair<Clock::time_point, int>> m_frames;
    std::vector<std::pair<Clock::time_point, int>> m_confirmations;
    std::vector<Close> m_closes;
    std::vector<Answer> m_answers;
    Line m_lines[2];
};

enum class Kind { Kill, Freeze, Isolate, IsolateKept, IsolateWhole, FieldLine, PairLink, Order, Stop };

// The cuts healed the moment the new active's first value is in, with the
// front-end keeping its connection to the cut-off side across the heal.
bool HealedAtOnce(Kind kind) { return kind == Kind::IsolateKept || kind == Kind::IsolateWhole; }

struct KindRow {
    Kind kind;
    const char* name;
    // Every fault of this kind must hand over to the other side.
    bool mustSwitch;
    // Nothing may be lost in this kind of fault.
    bool lossless;
    // Made only where KAVEX_PAIR_KINDS names the kind (KindChosen).
    bool onlyWhenNamed = false;
};

// The faults. An active that lost its field line (every device of its
// master given up) yields to a standby that has not: that switchover is
// required like the others. What a killed, frozen or cut-off active took
// and its standby did not hold yet is counted as never replicated; so is
// the answer to the request a side had out when it yielded to an operator's
// order (taken after its journal began to follow the new active's). Nothing
// else may be lost in any kind but a cut field line (below): a side whose lease lapses while its request
// is out still takes the answer, and a connection to the device given up
// while the cut line still holds its requests is reset, so they never reach
// the device after the line heals.
const KindRow kKinds[] = {
    {Kind::Kill, "active killed (SIGKILL)", true, true},
    {Kind::Freeze, "active frozen (SIGSTOP)", true, true},
    // Once seen to lose one value a cut-off side read, in a CI run with
    // sixteen suites beside it (its cause not found); none in the long runs
    // since: required.
    {Kind::Isolate, "active cut from pair link and station network", true, true},
    // The same cut, but the front-end keeps its connection to the cut-off
    // side across the heal (it gives it up only a while after): what that
    // side's kernel still sends when its network comes back reaches the
    // centre. Healed as soon as the new active's first value has come, the
    // moment a retransmission of the old side is likeliest to come after it.
    // The cut takes the carrier from the box's own interface, and its kernel
    // then queues what the side still writes for the centre's address,
    // which it resolves again, and would send it when the link comes back
    // within the resolution's retries (about 3 s), whatever became of the
    // connection meanwhile: the plant grants "network", so the side drops
    // that queue when it stops acting and after it resets the connection.
    // The reset that ends the connection went with the queue the side
    // dropped after it: it is sent again once the next hop is resolved, so
    // the centre learns within a second of the heal that the old connection
    // is gone (not when it next sends, up to its t2 or t3 later).
    {Kind::IsolateKept, "active cut off, its centre connection kept across the heal", true, true},
    // The same with its field line cut too (every link of the box loses
    // its carrier): its master's last request waits the same way for the
    // device's address, and must not reach the device when the line heals,
    // after the new active's requests (a write would be carried out after
    // the takeover); the connection's reset, dropped with it, is sent again
    // as the centre's is.
    {Kind::IsolateWhole, "active cut off from every network, healed at once", true, true},
    {Kind::PairLink, "pair link cut, both live", false, true},
    // The operator forces the standby side, by turns from the centre (a
    // single command at the side's force address, to the side that serves
    // it) and from the page (curl, logged in); healed by ending the force.
    {Kind::Order, "operator order", true, true},
    // The side whose field line is cut gives its connection to the device
    // up (every read timed out) and yields; the requests its kernel still
    // held go with the connection. What its network still held for the
    // device's unresolved address (the first request sent after the cut)
    // the side drops at its yield, the plant granting "network"; were it
    // let through when the line heals, no box would take its answer
    // (counted as answered late) and the device would see both sides.
    {Kind::FieldLine, "active's field line cut", true, true},
    // The active gateway is stopped (SIGTERM, as the service manager stops
    // or restarts it): it hands its work over before it stops, so the
    // standby takes it over through its claim (never on silence), with the
    // journal of the stopping side; healed by starting it again.
    {Kind::Stop, "active stopped (SIGTERM)", true, true},
};

// One fault made: when, which side was active, which took over (-1: none).
struct Cycle {
    const KindRow* row;
    Clock::time_point faultAt;  // the fault begins (its window for the counts)
    int from;
    int to = -1;
    Clock::time_point takeoverAt{};  // the new side's first value at the centre
    std::optional<Clock::time_point> detectedAt;
    // The fault is whole: a kill or freeze at once; a cut once its last
    // `ip` command has returned (each one a fork and exec, some hundred ms
    // on a loaded machine, while the side is still heard on what is not yet
    // cut). Detection and switchover times count from here.
    std::optional<Clock::time_point> wholeAt;
    Clock::time_point WholeAt() const { return wholeAt.value_or(faultAt); }
    // The new side took over on the old side's silence, not through a claim
    // the old side acknowledged: its first takeover after the fault.
    bool onSilence = false;
    // The new side took over through the claim, then lost its lease by
    // itself ("isolated": its pair thread held up for dead-ms on a loaded
    // machine) and took over again on silence: not the fault's doing.
    bool lapsedAfter = false;
    // A cut whose old connection the front-end keeps: when the network came
    // back, and whether that connection (the one made before the fault) was
    // still open at the centre then.
    std::optional<Clock::time_point> healedAt{};
    bool keptAcrossHeal = false;
    int keptConnection = 0;  // the front-end's number of that connection
    // The old side's log from the fault to the end of the watch after the
    // heal (its yield and the end of its centre's connection).
    std::string oldSideLog{};
};

struct Counts {
    int faults = 0, switchovers = 0, lost = 0, neverReplicated = 0, answeredLate = 0, doubled = 0, outOfOrder = 0,
        bothAtCentre = 0, bothAtField = 0, onSilence = 0, lapsedAfter = 0;
    std::vector<double> detectionMs, switchoverMs, afterDetectionMs;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// How long the front-end listens on a cut-off side's kept connection after
// the heal: several of that side's retransmission timeouts (200 ms and more,
// doubled at each) past the first.
constexpr int kKeptWatchMs = 3000;
// The centre learns that the cut-off side's connection is gone once that
// side's kernel has resolved the centre's address again, at its next try
// after the heal (the tries are a second apart), and the reset it sent
// again has crossed: a second, and the round trip and the front-end's
// thread on a loaded machine (seen: 120 to 970 ms).
constexpr double kKeptEndBoundMs = 1200;

// The time of day of a log line's stamp ("yyyy-MM-dd HH:mm:ss.SSS ..."), in
// ms; -1 where the line has none. Both of a box's lines so compare.
double LogLineMs(const std::string& line)
{
    static const std::regex stamp("^\\d{4}-\\d\\d-\\d\\d (\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d{3})");
    std::smatch m;
    if (!std::regex_search(line, m, stamp))
        return -1;
    return ((std::stod(m[1].str()) * 60 + std::stod(m[2].str())) * 60 + std::stod(m[3].str())) * 1000 +
           std::stod(m[4].str());
}

// What a cut-off side whose centre connection the front-end kept across
// the heal sent the centre after the new active's first value, until it
// served again (its next STARTDT confirmation) or the next fault.
struct KeptCut {
    bool keptAcrossHeal = false;
    int staleFrames = 0;          // I frames of the old side
    double lastStaleAfterHealMs = 0;  // the latest of them, from the heal (negative: before it)
    int olderValues = 0;          // values older than the new active's newest at the centre then
    // From the old side's log: its centre connections reset with bytes
    // not acknowledged, how many bytes, and the first such reset's time
    // after its yield (its "is standby" line); -1: none.
    int resets = 0;
    long resetBytes = 0;
    double resetAfterYieldMs = -1;
    // Its kernel's queues toward the centre dropped (unresolved neighbour
    // entries deleted), and the reset lines that say none of the bytes
    // will reach the centre.
    int queuesDropped = 0;
    int resetsNoneReach = 0;
    // Requests of the old side that reached the device after the heal.
    int oldRequests = 0;
    // When the front-end's kept connection to the old side ended, from the
    // heal (-1: not within the watch).
    double keptEndedAfterHealMs = -1;
};

KeptCut JudgeKeptCut(const Cycle& c, Clock::time_point end, const std::vector<std::pair<Clock::time_point, int>>& frames,
                     const std::vector<std::pair<Clock::time_point, int>>& confirmations,
                     const std::vector<Arrival>& arrivals, const std::vector<FieldAndWitness::Read>& reads,
                     const std::vector<FrontEnd::Close>& closes)
{
    KeptCut k;
    k.keptAcrossHeal = c.keptAcrossHeal;
    if (c.healedAt) {
        for (const FieldAndWitness::Read& r : reads)
            k.oldRequests += r.side == c.from && r.at > *c.healedAt && r.at < end;
        for (const FrontEnd::Close& close : closes)
            if (close.side == c.from && close.connection == c.keptConnection && close.at > c.faultAt) {
                k.keptEndedAfterHealMs = Ms(close.at - *c.healedAt);
                break;
            }
    }
    for (const auto& [at, side] : confirmations)
        if (side == c.from && at > c.takeoverAt)
            end = std::min(end, at);
    for (const auto& [at, side] : frames)
        if (side == c.from && at > c.takeoverAt && at < end) {
            const double afterHeal = c.healedAt ? Ms(at - *c.healedAt) : 0;
            k.lastStaleAfterHealMs = k.staleFrames == 0 ? afterHeal : std::max(k.lastStaleAfterHealMs, afterHeal);
            ++k.staleFrames;
        }
    long newest = -1;
    for (const Arrival& a : arrivals) {
        if (a.at < c.takeoverAt || a.at >= end)
            continue;
        const long v = std::lround(a.value);
        if (v < newest)
            ++k.olderValues;
        if (a.side == c.to)
            newest = std::max(newest, v);
    }
    double yieldMs = -1;
    std::istringstream lines(c.oldSideLog);
    static const std::regex reset("reset: ([0-9]+) byte\\(s\\) written before this gateway stopped acting");
    static const std::regex dropped("Dropped ([0-9]+) unresolved neighbour entr");
    for (std::string line; std::getline(lines, line);) {
        if (yieldMs < 0 && line.find(std::string("Pair: side ") + kSideName[c.from] + " is standby") != std::string::npos)
            yieldMs = LogLineMs(line);
        std::smatch m;
        if (std::regex_search(line, m, dropped))
            k.queuesDropped += std::stoi(m[1].str());
        if (std::regex_search(line, m, reset)) {
            k.resetsNoneReach += line.find("none of them will reach the centre") != std::string::npos;
            ++k.resets;
            k.resetBytes += std::stol(m[1].str());
            if (k.resetAfterYieldMs < 0 && yieldMs >= 0)
                k.resetAfterYieldMs = LogLineMs(line) - yieldMs;
        }
    }
    return k;
}

// A read whose request reached the device while its box was standby: after
// a takeover from the box and before the box's next STARTDT confirmation,
// with no read of the request the box sent next (its transaction + 1)
// after it, so it began no stint of the box. A request the box sent while
// it served, held up in a cut field line's network (the kernel's queue for
// the device's unresolved address) and let go when the line healed: the box
// had given its connection up by then, so no box took the answer.
bool ReachedDeviceAfterItsStint(const FieldAndWitness::Read& read, const std::vector<FieldAndWitness::Read>& reads,
                                const std::vector<Cycle>& cycles)
{
    bool standby = false;
    for (const Cycle& c : cycles) {
        if (c.to < 0)
            continue;
        if (c.from == read.side && c.takeoverAt <= read.at)
            standby = true;
        else if (c.to == read.side && c.detectedAt && *c.detectedAt <= read.at)
            standby = false;
    }
    if (!standby)
        return false;
    return std::none_of(reads.begin(), reads.end(), [&](const FieldAndWitness::Read& r) {
        return r.side == read.side && r.at > read.at && r.transaction == static_cast<uint16_t>(read.transaction + 1);
    });
}

// The test's record of a run: where the wall clock stood at its start (to
// find its times in the boxes' logs), each value lost, each read of the
// device, each value at the centre, each fault and each answer to the
// centre's orders; times in ms from the start.
std::string DumpText(Clock::time_point begin, std::chrono::system_clock::time_point beginWall,
                     const std::vector<FieldAndWitness::Read>& lostReads, const std::vector<FieldAndWitness::Read>& reads,
                     const std::vector<Arrival>& arrivals, const std::vector<Cycle>& cycles, bool summary)
{
    std::ostringstream out;
    out << "begin " << std::chrono::duration_cast<std::chrono::milliseconds>(beginWall.time_since_epoch()).count()
        << "\n";
    for (const auto& r : lostReads)
        out << "lost " << Ms(r.at - begin) << " " << r.side << " " << r.value << " " << r.transaction << "\n";
    if (!summary) {
        for (const auto& r : reads)
            out << "read " << Ms(r.at - begin) << " " << r.side << " " << r.value << " " << r.transaction
                << (r.afterBoxClosed ? " closed" : "") << "\n";
        for (const Arrival& a : arrivals)
            out << "arrival " << Ms(a.at - begin) << " " << a.side << " " << std::lround(a.value) << " " << a.cot
                << "\n";
    }
    for (const Cycle& c : cycles)
        out << "fault " << Ms(c.faultAt - begin) << " " << c.row->name << " " << c.from << " " << c.to << "\n";
    return out.str();
}

// A run's choices: the faults made (none named: every kind, or those
// KAVEX_PAIR_KINDS names), and the boxes started slow on purpose.
struct RunChoices {
    std::vector<Kind> kinds;
    // KAVEX_TEST_SLOW_PAIR_MS for both gateways (empty: unset): the side
    // that acts has its pair thread held that long after each wait, as a
    // loaded machine holds it up: its journal reaches the standby late.
    std::string slowPairMs;
};

void FaultsCountedAtTheCentreAndTheField(const RunChoices& choices)
{
    const auto chosen = [&](const KindRow& row) {
        const char* named = std::getenv("KAVEX_PAIR_KINDS");
        if (row.onlyWhenNamed && (named == nullptr || *named == '\0'))
            return false;
        return KindChosen(row.name) &&
               (choices.kinds.empty() ||
                std::find(choices.kinds.begin(), choices.kinds.end(), row.kind) != choices.kinds.end());
    };
    // Both gateways inherit the test's environment when started.
    std::optional<ScopedEnvironment> slow;
    if (!choices.slowPairMs.empty())
        slow.emplace("KAVEX_TEST_SLOW_PAIR_MS", choices.slowPairMs);
    LabNamespace lab;
    if (!lab.Why().empty())
        GTEST_SKIP() << lab.Why();

    TempDir tmp;
    Box boxes[2] = {Box(tmp / "a"), Box(tmp / "b")};
    ASSERT_TRUE(HoldAndWire(boxes));
    WriteLabRunTrees(boxes, BuildLabPlant(kPlant, tmp));

    FieldAndWitness field;
    ASSERT_TRUE(field.Running());
    for (Box& box : boxes)
        box.Start();
    FrontEnd centre;
    const auto valuesFrom = [&](int side, Clock::time_point since) {
        int n = 0;
        for (const Arrival& a : centre.Arrivals())
            n += a.side == side && a.at > since && a.cot == CS101_COT_SPONTANEOUS;
        return n;
    };
    const auto bothLogs = [&] {
        return "box a: " + boxes[0].ProcessState() + "; box b: " + boxes[1].ProcessState() + "\n" + boxes[0].Log() +
               "\n---- b ----\n" + boxes[1].Log();
    };
    // One side serves (the preferred one, unless the other started first
    // by more than dead-ms + guard-ms and took over).
    const Clock::time_point begin = Clock::now();
    const auto beginWall = std::chrono::system_clock::now();
    // Bounds here and below are generous: two gateways starting under the
    // sanitizers beside other suites (load 40 and more) took over 60 s.
    ASSERT_TRUE(WaitUntil([&] { return valuesFrom(0, begin) + valuesFrom(1, begin) >= 3; }, 120000)) << bothLogs();
    // The boxes are slow as asked (the seam is armed), or the run proves
    // nothing of a slow box. A box logs whether it is before its pair starts;
    // the values above may all be the other box's, with this one still
    // starting on a loaded machine: each box's pair has started first.
    for (const Box& box : boxes) {
        EXPECT_TRUE(WaitUntil([&] { return box.Logged("Pair: this box is side", 0); }, 120000)) << box.Dir();
        EXPECT_EQ(box.Logged("The pair's thread is held " + choices.slowPairMs + " ms", 0), !choices.slowPairMs.empty())
            << box.Dir();
    }

    int active = centre.Arrivals().back().side;
    std::map<std::string, int> unexpected;  // takeovers no fault made, by the fault before
    std::size_t since[2] = {0, 0};  // the log's size when the box's pair was last disturbed
    std::vector<Cycle> cycles;
    std::vector<FieldAndWitness::Read> lostReads;  // found once the faults are over
    // A failed check keeps the run's record and both boxes' logs (files in
    // the build tree, their last lines in the output).
    const KeptOnFailure kept("PairSwitchover", [&] {
        const std::vector<FieldAndWitness::Read> reads = field.Reads();
        const std::vector<Arrival> arrivals = centre.Arrivals();
        std::ostringstream answers;
        for (const FrontEnd::Answer& a : centre.Answers())
            answers << "answer " << a.address << " cot " << a.cot << (a.negative ? " negative" : " positive") << "\n";
        return std::vector<KeptOnFailure::Text>{
            {"dump", DumpText(begin, beginWall, lostReads, reads, arrivals, cycles, false), 0},
            {"summary", DumpText(begin, beginWall, lostReads, reads, arrivals, cycles, true) + answers.str(), 200},
            {"a.log", boxes[0].Log(), 300},
            {"b.log", boxes[1].Log(), 300},
        };
    });
    int centreOrders = 0;  // the centre's forces and ends sent
    int ordersRefused = 0;  // orders refused (the partner not heard for a moment) and given again
    int centreRefused = 0;  // of them, the centre's
    // The answers of the centre's orders at an address: positive
    // confirmations, or refusals.
    const auto centreAnswers = [&](int address, bool negative) {
        std::size_t count = 0;
        for (const FrontEnd::Answer& a : centre.Answers())
            count += a.address == address && a.cot == CS101_COT_ACTIVATION_CON && a.negative == negative;
        return count;
    };
    // An operator's order (force `forced`, or end its force) to the side
    // that serves, from the centre or the page, given again while the side
    // refuses it (on a loaded machine a side may not hear its partner for a
    // moment: the order is then refused, as it must be), until done.
    const auto giveOrder = [&](bool fromCentre, int to, int forced, bool force, const std::function<bool()>& done) {
        return WaitUntil(
            [&] {
                if (fromCentre) {
                    const std::size_t refused = centreAnswers(kForceAddress[forced], true);
                    if (!centre.Command(to, kForceAddress[forced], force))
                        return done();
                    ++centreOrders;
                    WaitUntil([&] { return done() || centreAnswers(kForceAddress[forced], true) > refused; }, 10000);
                    const bool wasRefused = centreAnswers(kForceAddress[forced], true) > refused;
                    ordersRefused += wasRefused;
                    centreRefused += wasRefused;
                } else {
                    const std::string status = PagePairOrder(kStationAddress[to], force ? kSideName[forced] : "release", tmp / "jar");
                    EXPECT_TRUE(status == "200" || status == "409") << status;
                    ordersRefused += status == "409";
                    if (status != "200")
                        return false;
                    WaitUntil(done, 10000);
                }
                return done();
            },
            30000);
    };
    const int perKind = SwitchoversPerKind("KAVEX_PAIR_SWITCHOVERS", 5);
    for (const KindRow& row : kKinds) {
        if (!chosen(row))
            continue;
        for (int n = 0; n < perKind; ++n) {
            // Ready: both connections open, the standby has its partner,
            // and values flow from the active side.
            ASSERT_TRUE(WaitUntil(
                [&] { return centre.Open(0) && centre.Open(1) && boxes[1 - active].Logged("Pair: pair link up", since[1 - active]); },
                120000))
                << row.name << " #" << n << "\n" << bothLogs();
            const Clock::time_point flowing = Clock::now();
            ASSERT_TRUE(WaitUntil([&] { return valuesFrom(0, flowing) + valuesFrom(1, flowing) >= 3; }, 30000))
                << row.name << " #" << n << "\n" << bothLogs();
            // The side that serves now; another than the one the last fault
            // left active has taken over by itself.
            const int serving = centre.Arrivals().back().side;
            if (serving != active) {
                ++unexpected[cycles.empty() ? "steady" : cycles.back().row->name];
                // Counted, not failed (a lease lapsed on a loaded machine):
                // the latest role lines of both boxes say why.
                std::cout << "a takeover no fault made, found before " << row.name << " #" << n << ":\n";
                for (int side = 0; side < 2; ++side) {
                    std::istringstream lines(boxes[side].Log());
                    std::vector<std::string> pairLines;
                    for (std::string line; std::getline(lines, line);)
                        if (line.find("Pair: side ") != std::string::npos)
                            pairLines.push_back(line);
                    const std::size_t first = pairLines.size() > 30 ? pairLines.size() - 30 : 0;
                    for (std::size_t i = first; i < pairLines.size(); ++i)
                        std::cout << "  " << kSideName[side] << ": " << pairLines[i] << "\n";
                }
                active = serving;
                continue;
            }

            const int standby = 1 - active;
            Box& from = boxes[active];
            for (int side = 0; side < 2; ++side)
                since[side] = boxes[side].LogSize();
            const std::string sideName = kSideName[active];
            Cycle cycle{&row, Clock::now(), active, -1, {}, {}, {}};
            switch (row.kind) {
            case Kind::Kill: from.Kill(); break;
            case Kind::Freeze: from.Signal(SIGSTOP); break;
            case Kind::Stop: from.Signal(SIGTERM); break;
            case Kind::IsolateWhole:
                ASSERT_EQ(RunProgram({"ip", "link", "set", "fd-" + sideName, "down"}), 0);
                [[fallthrough]];
            case Kind::IsolateKept:
                centre.KeepOtherSide(true);
                [[fallthrough]];
            case Kind::Isolate:
                ASSERT_EQ(from.In({"ip", "link", "set", "pl0", "down"}), 0);
                ASSERT_EQ(RunProgram({"ip", "link", "set", "st-" + sideName, "down"}), 0);
                cycle.wholeAt = Clock::now();
                break;
            case Kind::FieldLine:
                ASSERT_EQ(RunProgram({"ip", "link", "set", "fd-" + sideName, "down"}), 0);
                cycle.wholeAt = Clock::now();
                break;
            case Kind::Order:
                ASSERT_TRUE(giveOrder(n % 2 == 0, active, standby, true, [&] {
                    return valuesFrom(standby, cycle.faultAt) > 0;
                })) << bothLogs();
                break;
            case Kind::PairLink:
                ASSERT_EQ(from.In({"ip", "link", "set", "pl0", "down"}), 0);
                // Both sides know the link is lost before the wait below
                // starts (it waits for a takeover that must not come).
                ASSERT_TRUE(WaitUntil([&] { return boxes[0].Logged("Pair: pair link lost", since[0]) &&
                                                   boxes[1].Logged("Pair: pair link lost", since[1]); },
                                      20000))
                    << bothLogs();
                break;
            }
            // A takeover must come within a bound far beyond its goal (1 s
            // after detection, detection within 1 s) that holds under load;
            // where none must come, several times dead-ms + guard-ms.
            const int keptConnection = centre.Connection(active);
            std::size_t healLog[2] = {0, 0};  // the logs' sizes at the heal
            const bool switched =
                WaitUntil([&] { return valuesFrom(standby, cycle.faultAt) > 0; }, row.mustSwitch ? 20000 : 3000);
            const auto heal = [&] {
                ASSERT_EQ(from.In({"ip", "link", "set", "pl0", "up"}), 0);
                if (row.kind == Kind::IsolateWhole) {
                    ASSERT_EQ(RunProgram({"ip", "link", "set", "fd-" + sideName, "up"}), 0);
                }
                ASSERT_EQ(RunProgram({"ip", "link", "set", "st-" + sideName, "up"}), 0);
            };
            if (HealedAtOnce(row.kind) && switched) {
                // At once: the new active's first value is in.
                cycle.keptAcrossHeal = centre.Open(active) && centre.Connection(active) == keptConnection;
                for (int side = 0; side < 2; ++side)
                    healLog[side] = boxes[side].LogSize();
                heal();
                cycle.healedAt = Clock::now();
                cycle.keptAcrossHeal = cycle.keptAcrossHeal && centre.Open(active) &&
                                       centre.Connection(active) == keptConnection;
            }
            if (switched) {
                cycle.to = standby;
                for (const Arrival& a : centre.Arrivals())
                    if (a.side == standby && a.at > cycle.faultAt && a.cot == CS101_COT_SPONTANEOUS) {
                        cycle.takeoverAt = a.at;
                        break;
                    }
                for (const auto& [at, side] : centre.Confirmations())
                    if (side == standby && at > cycle.faultAt) {
                        cycle.detectedAt = at;
                        break;
                    }
                // Judged by the standby's first takeover after the fault: a
                // later one on silence, after the new active lost its lease
                // by itself, is counted apart (lapsedAfter).
                const std::string log = TempDir::Read(boxes[standby].Dir() + "/var/log/kavex-gw.log");
                const std::string became = std::string("Pair: side ") + kSideName[standby] + " is active: ";
                const std::string silent = "the partner has been silent";
                const std::size_t first = log.size() > since[standby] ? log.find(became, since[standby]) : std::string::npos;
                cycle.onSilence = first != std::string::npos && log.compare(first + became.size(), silent.size(), silent) == 0;
                cycle.lapsedAfter =
                    first != std::string::npos && !cycle.onSilence &&
                    log.find(std::string("Pair: side ") + kSideName[standby] + " is standby: isolated", first) != std::string::npos;
                // The new side serves on.
                const Clock::time_point after = Clock::now();
                EXPECT_TRUE(WaitUntil([&] { return valuesFrom(standby, after) >= 3; }, 20000)) << bothLogs();
            }
            EXPECT_TRUE(switched || !row.mustSwitch) << row.name << " #" << n << ": no takeover\n" << bothLogs();
            cycles.push_back(cycle);

            // Heal.
            const std::size_t faultLog = since[active];
            for (int side = 0; side < 2; ++side)
                since[side] = cycle.healedAt ? healLog[side] : boxes[side].LogSize();
            switch (row.kind) {
            case Kind::Kill: from.Start(); break;
            case Kind::Freeze: from.Signal(SIGCONT); break;
            case Kind::Stop:
                // It ends by itself, once it has handed its work over (or
                // at the handover's bound), with the exit of an orderly stop.
                EXPECT_EQ(from.Wait(), 0) << bothLogs();
                from.Start();
                break;
            case Kind::Isolate: heal(); break;
            case Kind::IsolateKept:
            case Kind::IsolateWhole:
                if (!cycle.healedAt) {
                    heal();
                    cycle.healedAt = Clock::now();
                }
                // What the old side's kernel may still send arrives within
                // its retransmission timer's backoff (a few hundred ms on
                // this network), or ends the connection; then the front-end
                // gives that connection up as any other time.
                WaitUntil([] { return false; }, kKeptWatchMs);
                centre.KeepOtherSide(false);
                cycles.back().healedAt = cycle.healedAt;
                cycles.back().keptConnection = keptConnection;
                {
                    const std::string log = TempDir::Read(from.Dir() + "/var/log/kavex-gw.log");
                    cycles.back().oldSideLog = log.substr(std::min(faultLog, log.size()));
                }
                // A side that gave its device up while it acted counts its
                // field line lost until it reaches the device again (as
                // after a cut field line).
                ASSERT_TRUE(WaitUntil([&] { return !from.Logged("Gateway.field - Remove from polling", faultLog) ||
                                                   from.Logged("Gateway.field - Enable polling", faultLog); },
                                      60000))
                    << bothLogs();
                break;
            case Kind::FieldLine: {
                // The side is ready to take over again once it polls its
                // device again: until then it counts its own field line as
                // lost, and a cut at the other side would find both sides
                // with the same fault (the active one stays). A side taken
                // over for its silence (its lease lapsed on a loaded
                // machine) before its master gave the device up never lost
                // it: a standby's master does not poll, so it is ready as it
                // stands.
                const std::size_t healed = from.LogSize();
                ASSERT_EQ(RunProgram({"ip", "link", "set", "fd-" + sideName, "up"}), 0);
                ASSERT_TRUE(WaitUntil([&] { return !from.Logged("Gateway.field - Remove from polling", faultLog) ||
                                                   from.Logged("Gateway.field - Enable polling", healed); },
                                      60000))
                    << bothLogs();
                break;
            }
            case Kind::PairLink: ASSERT_EQ(from.In({"ip", "link", "set", "pl0", "up"}), 0); break;
            case Kind::Order:
                // The force ends at the side that serves now (the voter
                // then keeps it active: no fault anywhere).
                {
                    // Done: the centre's confirmation, or the page's 200.
                    const bool fromCentre = n % 2 == 0;
                    const std::size_t confirmed = centreAnswers(kForceAddress[standby], false);
                    ASSERT_TRUE(giveOrder(fromCentre, standby, standby, false, [&] {
                        return !fromCentre || centreAnswers(kForceAddress[standby], false) > confirmed;
                    })) << bothLogs();
                }
                break;
            }
            if (row.kind == Kind::FieldLine || row.kind == Kind::Order)
                since[0] = since[1] = 0;  // the pair link was not disturbed
            if (switched)
                centre.Reopen(active);  // the front-end gives up the old side's connection
            if (row.kind == Kind::PairLink) {
                ASSERT_TRUE(WaitUntil([&] { return boxes[0].Logged("Pair: pair link up", since[0]) &&
                                                   boxes[1].Logged("Pair: pair link up", since[1]); },
                                      20000))
                    << bothLogs();
            }
            if (switched)
                active = standby;
        }
    }
    // The last values settle.
    const Clock::time_point last = Clock::now();
    ASSERT_TRUE(WaitUntil([&] { return valuesFrom(0, last) + valuesFrom(1, last) >= 3; }, 30000)) << bothLogs();
    if (centre.Arrivals().back().side != active)
        ++unexpected[cycles.back().row->name];

    // The counts, each attributed to the fault whose window (its time until
    // the next fault) it falls in; before the first fault: "steady".
    const std::vector<Arrival> arrivals = centre.Arrivals();
    const std::vector<FieldAndWitness::Read> reads = field.Reads();
    std::map<std::string, Counts> counts;
    const auto windowOf = [&](Clock::time_point at) -> std::string {
        std::string name = "steady";
        for (const Cycle& c : cycles)
            if (at >= c.faultAt)
                name = c.row->name;
        return name;
    };
    std::vector<double> spontaneous;
    for (const Arrival& a : arrivals)
        if (a.cot == CS101_COT_SPONTANEOUS)
            spontaneous.push_back(a.value);
    ASSERT_FALSE(spontaneous.empty());
    const double lowest = *std::min_element(spontaneous.begin(), spontaneous.end());
    const double highest = *std::max_element(spontaneous.begin(), spontaneous.end());
    std::map<long, FieldAndWitness::Read> taken;  // each value a box took, the first read of it
    for (const auto& r : reads)
        if (taken.count(r.value) == 0)
            taken[r.value] = r;
    std::set<long> seen;
    for (const Arrival& a : arrivals)
        if (a.cot == CS101_COT_SPONTANEOUS)
            seen.insert(std::lround(a.value));
    // Where a box stopped serving after a read: the other box's first value
    // at the centre after it (the end of the run where none came). That is
    // the takeover a fault made, or one no fault made: a box starved of the
    // processor past its lease (every thread of it held up for a second or
    // more on a loaded machine) is taken over like a frozen one, and the
    // answer it takes in when it runs again, after the other box took over,
    // never reaches a centre (its journal follows the new active's).
    const auto stintEnd = [&](int side, Clock::time_point at) {
        for (const Arrival& a : arrivals)
            if (a.side != side && a.at > at && a.cot == CS101_COT_SPONTANEOUS)
                return a.at;
        return Clock::time_point::max();
    };
    // The answers each box took in after their request's time ran out, by
    // transaction identifier (a box started again counts from 0 anew: an
    // identifier may stand for a request of each run).
    std::set<std::pair<int, long>> late;
    for (int side = 0; side < 2; ++side) {
        const std::string log = boxes[side].Log();
        const std::regex dropped("Response dropped: transaction identifier ([0-9]+),");
        for (auto it = std::sregex_iterator(log.begin(), log.end(), dropped); it != std::sregex_iterator(); ++it)
            late.insert({side, std::stol((*it)[1].str())});
    }
    // The values each box's field master handed to its database: the box
    // logs each one ("Gateway.field.db - event AI addr: 101 () value:
    // 0.0632029", the register's fraction of its range). A value the device
    // answered that its box never handed over was never in that box's
    // journal, so no switchover can have lost it: its answer came too late
    // for the master, which drops what its port received before its next
    // request without naming it (the answer was there, but the box's step
    // found it only after the wait had run out on a loaded machine).
    std::set<std::pair<int, long>> tookIn;
    bool logsValues[2] = {false, false};
    for (int side = 0; side < 2; ++side) {
        const std::string log = boxes[side].Log();
        const std::string mark = "Gateway.field.db - event AI addr: 101 () value: ";
        for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
            tookIn.insert({side, std::lround(std::strtod(log.c_str() + at + mark.size(), nullptr) * 65535)});
            logsValues[side] = true;
        }
    }
    for (const auto& entry : taken) {
        const long value = entry.first;
        const FieldAndWitness::Read& read = entry.second;
        if (value < lowest || value > highest || seen.count(value) != 0)
            continue;
        // Every read of the value by the box came in after its timeout, or
        // after the box had given its connection up.
        const bool allLate = std::all_of(reads.begin(), reads.end(), [&](const FieldAndWitness::Read& r) {
            return r.value != value || r.side != read.side || late.count({r.side, r.transaction}) != 0 ||
                   r.afterBoxClosed;
        });
        const bool neverTaken = logsValues[read.side] && tookIn.count({read.side, value}) == 0;
        if (allLate || neverTaken || ReachedDeviceAfterItsStint(read, reads, cycles)) {
            ++counts[windowOf(read.at)].answeredLate;
            continue;
        }
        const Clock::time_point end = stintEnd(read.side, read.at);
        const bool laterCame = std::any_of(reads.begin(), reads.end(), [&](const FieldAndWitness::Read& r) {
            return r.side == read.side && r.at > read.at && r.at < end && seen.count(r.value) != 0;
        });
        ++(laterCame ? counts[windowOf(read.at)].lost : counts[windowOf(read.at)].neverReplicated);
        if (laterCame)
            lostReads.push_back(read);
    }
    {
        std::set<long> had;
        long newest = -1;
        for (const Arrival& a : arrivals) {
            if (a.cot != CS101_COT_SPONTANEOUS)
                continue;
            const long v = std::lround(a.value);
            if (!had.insert(v).second)
                ++counts[windowOf(a.at)].doubled;
            else if (v < newest)
                ++counts[windowOf(a.at)].outOfOrder;
            newest = std::max(newest, v);
        }
    }
    // Both sides active: the side that serves (at the centre) or polls (at
    // the device) changes and changes back within 100 ms, sooner than any
    // handover can go there and back. Both changes lie in one fault's
    // window: a fault's own switchover that comes within 100 ms of a
    // change of the window before (the stray request a healed field line
    // lets through, counted there) is that fault's handover, not a return.
    // The fault whose window a moment lies in (its index; -1 before the first).
    const auto faultBefore = [&](Clock::time_point at) {
        int index = -1;
        for (std::size_t c = 0; c < cycles.size(); ++c)
            if (at >= cycles[c].faultAt)
                index = static_cast<int>(c);
        return index;
    };
    const auto interleavings = [&](std::vector<std::pair<Clock::time_point, int>> events, int Counts::*count) {
        std::sort(events.begin(), events.end());
        std::optional<Clock::time_point> lastChange;
        for (std::size_t i = 1; i < events.size(); ++i) {
            if (events[i].second == events[i - 1].second)
                continue;
            if (lastChange && events[i].first - *lastChange < std::chrono::milliseconds(100) &&
                faultBefore(*lastChange) == faultBefore(events[i].first))
                ++(counts[windowOf(events[i].first)].*count);
            lastChange = events[i].first;
        }
    };
    {
        std::vector<std::pair<Clock::time_point, int>> atCentre, atField;
        for (const Arrival& a : arrivals)
            atCentre.emplace_back(a.at, a.side);
        for (const auto& r : reads)
            atField.emplace_back(r.at, r.side);
        interleavings(atCentre, &Counts::bothAtCentre);
        interleavings(atField, &Counts::bothAtField);
    }
    for (const Cycle& c : cycles) {
        Counts& k = counts[c.row->name];
        ++k.faults;
        if (c.to < 0)
            continue;
        ++k.switchovers;
        k.onSilence += c.onSilence;
        k.lapsedAfter += c.lapsedAfter;
        k.switchoverMs.push_back(Ms(c.takeoverAt - c.WholeAt()));
        if (c.detectedAt) {
            k.detectionMs.push_back(Ms(*c.detectedAt - c.WholeAt()));
            k.afterDetectionMs.push_back(Ms(c.takeoverAt - *c.detectedAt));
        }
    }

    if (const char* dump = std::getenv("KAVEX_PAIR_DUMP")) {
        std::ofstream(dump) << DumpText(begin, beginWall, lostReads, reads, arrivals, cycles, false);
        std::ofstream(std::string(dump) + ".a.log") << boxes[0].Log();
        std::ofstream(std::string(dump) + ".b.log") << boxes[1].Log();
    }
    std::ostringstream table;
    table << "fault | faults | switchovers | taken over on silence | unexpected switchovers after | lost | never replicated | answered late | doubled | out of order | both active (interleavings at centre/field) | detection ms "
             "(median / worst) | switchover ms | switchover after detection ms\n";
    std::vector<std::string> names = {"steady"};
    for (const KindRow& row : kKinds)
        if (chosen(row))
            names.push_back(row.name);
    for (const std::string& name : names) {
        const Counts& k = counts[name];
        table << name << " | " << k.faults << " | " << k.switchovers << " | " << k.onSilence << " | " << unexpected[name] << " | " << k.lost << " | "
              << k.neverReplicated << " | " << k.answeredLate << " | " << k.doubled << " | "
              << k.outOfOrder << " | " << k.bothAtCentre << "/" << k.bothAtField << " | "
              << MedianAndWorst(k.detectionMs) << " | " << MedianAndWorst(k.switchoverMs) << " | "
              << MedianAndWorst(k.afterDetectionMs) << "\n";
    }
    std::cout << table.str();
    ::testing::Test::RecordProperty("counts", table.str());

    // The device, one thread that answers every request as it comes, is
    // the witness of two sides acting: at the centre the order is the one
    // in which the front-end's two receive threads took the values in, and
    // on a heavily loaded machine (load average 100 on 6 cores) a value of
    // the old side now and then comes in there after the new side's first,
    // while the device saw the old side poll nothing after the takeover:
    // counted at the centre, not required to be 0. A side frozen after it
    // last asked its lease and before its request left finishes that write
    // when woken: a request of the old side can come between the new side's
    // after a freeze. The master asks before it hands the request to its
    // port, and the socket thread again just before it writes it, so only
    // the write's own system call remains of that window. After a cut
    // field line, the first request the side that yielded sent after the
    // cut waits in its network for the device's unresolved address; the
    // plant grants "network", so the side drops it at its yield (it gave
    // the connection up a moment before, while it still acted): required
    // to be 0 there too.
    for (const std::string& name : names) {
        const Counts& k = counts[name];
        if (name != "active frozen (SIGSTOP)") {
            KAVEX_INVARIANT(EXPECT_EQ(k.bothAtField, 0)) << name << "\n" << table.str();
        }
    }
    // A side yields by the voter only for a fault of its own the voter
    // weighs worse than a lost pair link: its lost field devices, or no
    // centre connected (the front-end gives up a side's connection and opens
    // it again at each switchover, as a redundancy group's front-end does).
    // A cut pair link, lost at both sides, moves nothing. (A side whose lease
    // lapses on a loaded machine goes standby "isolated", and the other
    // takes over: counted above, not a yield.)
    for (const Box& box : boxes) {
        std::istringstream lines(box.Log());
        for (std::string line; std::getline(lines, line);)
            if (line.find(" yields to side ") != std::string::npos) {
                EXPECT_TRUE(line.find("(faults here: stopping") != std::string::npos ||
                            line.find("(faults here: lost field devices") != std::string::npos ||
                            line.find("(faults here: lost centre connection") != std::string::npos ||
                            line.find("(the operator forces side ") != std::string::npos)
                    << line;
            }
    }
    // The centre's orders were each answered once: confirmed and terminated
    // (the answers to the force that makes the serving side yield leave
    // before that side ends its data transfer), or refused while a side did
    // not hear its partner for a moment; the page's each answered 200 above.
    int ordersConfirmed = 0, ordersTerminated = 0;
    for (const FrontEnd::Answer& a : centre.Answers()) {
        ordersConfirmed += a.cot == CS101_COT_ACTIVATION_CON && !a.negative;
        ordersTerminated += a.cot == CS101_COT_ACTIVATION_TERMINATION && !a.negative;
    }
    KAVEX_INVARIANT(EXPECT_EQ(ordersConfirmed + centreRefused, centreOrders))
        << "each force and each end from the centre answered once (kept: " << kept.Prefix() << ".*)";
    KAVEX_INVARIANT(EXPECT_EQ(ordersTerminated, ordersConfirmed))
        << "each order confirmed is terminated once (kept: " << kept.Prefix() << ".*)";
    std::cout << "operator orders: " << centreOrders << " from the centre, " << ordersConfirmed
              << " confirmations; refused and given again (partner not heard): " << ordersRefused << "\n";
    // Nothing lost where the pair promises it (see kKinds), required in
    // every run (KAVEX_PAIR_STRICT=0 only counts it, but at an operator's
    // order). Under CI's load (the sanitizer build beside other suites)
    // single values of a cut pair link, a cut field line and an operator's
    // order were counted lost that their box had never taken (its master
    // found the answer only after its wait ran out): they are answered late
    // now. What can still lose values on a machine loaded past that: an
    // active held up past its lease whose standby took over while both
    // leases lapsed by turns (what its standby did not hold yet is dropped
    // when it rejoins; the README's loss table): it failed this check in 2
    // of 60 runs at load 30 to 40 once, and in none of the later runs of
    // the gcc and sanitizer builds under load. At an operator's order the yielding side acknowledges the
    // claim only once the new active holds its whole journal, what it read
    // last included: nothing is lost there in any run.
    for (const KindRow& row : kKinds) {
        if (row.lossless && (Strict() || row.kind == Kind::Order || row.kind == Kind::Stop)) {
            KAVEX_INVARIANT(EXPECT_EQ(counts[row.name].lost, 0))
                << row.name << " (kept: " << kept.Prefix() << ".*)\n" << table.str();
        }
    }
    // Every value once and in order at the centre: a value older than one
    // it already had would be a new active serving from a mark behind what
    // the centre got, or the old side serving on beside it. (A value the
    // centre gets again, sent but unconfirmed before the switchover, is a
    // repeat the standard allows: counted as doubled, not required.)
    if (Strict()) {
        for (const std::string& name : names) {
            KAVEX_INVARIANT(EXPECT_EQ(counts[name].outOfOrder, 0))
                << name << " (kept: " << kept.Prefix() << ".*)\n" << table.str();
        }
    }
    // A cut-off side whose centre connection was kept across the heal sends
    // the centre nothing once the new active's first value is in, and the
    // centre never gets a value older than one the new active has sent; no
    // request of that side reaches the device after the heal, and the
    // centre learns within a second of it that the old connection is gone.
    {
        const bool anyChosen = std::any_of(std::begin(kKinds), std::end(kKinds),
                                           [&](const KindRow& row) { return HealedAtOnce(row.kind) && chosen(row); });
        if (anyChosen) {
            const auto frames = centre.Frames();
            const auto confirmations = centre.Confirmations();
            const auto closes = centre.Closes();
            int cuts = 0, keptAcross = 0, staleFrames = 0, olderValues = 0, oldRequests = 0, endedLate = 0;
            std::ostringstream figures;
            for (std::size_t i = 0; i < cycles.size(); ++i) {
                const Cycle& c = cycles[i];
                if (!HealedAtOnce(c.row->kind) || c.to < 0)
                    continue;
                const KeptCut k = JudgeKeptCut(
                    c, i + 1 < cycles.size() ? cycles[i + 1].faultAt : Clock::time_point::max(), frames,
                    confirmations, arrivals, reads, closes);
                ++cuts;
                keptAcross += k.keptAcrossHeal;
                staleFrames += k.staleFrames;
                olderValues += k.olderValues;
                oldRequests += k.oldRequests;
                endedLate += k.keptEndedAfterHealMs < 0 || k.keptEndedAfterHealMs > kKeptEndBoundMs;
                figures << (c.row->kind == Kind::IsolateWhole ? "whole" : "kept") << " cut " << cuts
                        << ": connection kept across the heal " << (k.keptAcrossHeal ? "yes" : "no")
                        << ", switchover " << std::lround(Ms(c.takeoverAt - c.WholeAt())) << " ms, stale frames "
                        << k.staleFrames;
                if (k.staleFrames > 0)
                    figures << " (last " << std::lround(k.lastStaleAfterHealMs) << " ms after the heal)";
                figures << ", older values " << k.olderValues << ", old side's resets " << k.resets << " ("
                        << k.resetBytes << " bytes";
                if (k.resetAfterYieldMs >= 0)
                    figures << ", first " << std::lround(k.resetAfterYieldMs) << " ms after its yield";
                figures << ", " << k.resetsNoneReach << " saying none reaches the centre), queues dropped "
                        << k.queuesDropped << ", old requests at the device " << k.oldRequests
                        << ", kept connection ended ";
                if (k.keptEndedAfterHealMs < 0)
                    figures << "not within the watch";
                else
                    figures << std::lround(k.keptEndedAfterHealMs) << " ms after the heal";
                figures << "\n";
            }
            std::cout << figures.str();
            ::testing::Test::RecordProperty("kept", figures.str());
            EXPECT_EQ(keptAcross, cuts) << "the front-end's connection to the cut-off side lasted across each heal\n"
                                        << figures.str();
            KAVEX_INVARIANT(EXPECT_EQ(staleFrames, 0))
                << "frames of a cut-off side after the new active's first (kept: " << kept.Prefix() << ".*)\n"
                << figures.str();
            KAVEX_INVARIANT(EXPECT_EQ(olderValues, 0))
                << "values older than the new active's at the centre (kept: " << kept.Prefix() << ".*)\n"
                << figures.str();
            // A request (a write, as much as a read) of the side that no
            // longer acts, carried out after the new active took over.
            KAVEX_INVARIANT(EXPECT_EQ(oldRequests, 0))
                << "requests of a cut-off side at the device after the heal (kept: " << kept.Prefix() << ".*)\n"
                << figures.str();
            EXPECT_EQ(endedLate, 0) << "the centre's connection to the cut-off side ended within a second of each "
                                       "heal (a timing bound: "
                                    << kKeptEndBoundMs << " ms)\n"
                                    << figures.str();
        }
    }
    // A stopped active hands its work over before it stops: its standby
    // takes it over through the claim, never on its silence (which would
    // leave the station without data for dead-ms + guard-ms, and without a
    // witness for good). The stopping side says how long the handover took.
    // A new active whose pair thread the load then held up for dead-ms
    // loses its lease by itself and takes over again on silence once the
    // stopped side is gone: counted and shown, not the handover's fault.
    {
        const KindRow& stop = *std::find_if(std::begin(kKinds), std::end(kKinds),
                                            [](const KindRow& row) { return row.kind == Kind::Stop; });
        if (chosen(stop)) {
            EXPECT_EQ(counts[stop.name].onSilence, 0) << table.str();
            std::vector<double> handovers;
            int boundOut = 0;
            for (const Box& box : boxes) {
                const std::string log = box.Log();
                const std::regex took("Pair: stopping: side [ab] took the work over in ([0-9]+) ms");
                for (auto it = std::sregex_iterator(log.begin(), log.end(), took); it != std::sregex_iterator(); ++it)
                    handovers.push_back(std::stod((*it)[1].str()));
                const std::string bound = "has not taken the work over within";
                for (std::size_t at = log.find(bound); at != std::string::npos; at = log.find(bound, at + 1))
                    ++boundOut;
            }
            std::cout << "stops handed over: " << handovers.size() << ", at the bound: " << boundOut
                      << "; handover ms (median / worst): " << MedianAndWorst(handovers)
                      << "; new actives that lost their lease by themselves afterwards: "
                      << counts[stop.name].lapsedAfter << "\n";
        }
    }
    for (Box& box : boxes)
        box.Stop();
}

TEST(PairSwitchover, FaultsOfEveryKindCountedAtTheCentreAndTheField)
{
    FaultsCountedAtTheCentreAndTheField({});
}

// The active box slowed on purpose, as a loaded one-core board is (CI runs
// this suite on an optimised build, where a box is fast): its journal
// records reach the standby up to the hold later than it read them, while
// the faults that hand the work over through the journal are made. The
// same invariants hold.
TEST(PairSwitchover, FaultsOfAnActiveBoxHeldUpCountedAtTheCentreAndTheField)
{
    // The long runs (one kind each, chosen by KAVEX_PAIR_KINDS) are the
    // plain boxes' run above.
    if (const char* kinds = std::getenv("KAVEX_PAIR_KINDS"); kinds != nullptr && *kinds != '\0')
        GTEST_SKIP() << "KAVEX_PAIR_KINDS chooses the kinds of the plain boxes' run";
    FaultsCountedAtTheCentreAndTheField({{Kind::Kill, Kind::Order, Kind::Stop}, "150"});
}

} // namespace kavex::test::pair_switchover_test

#endif
