// The pair's choice of its active side on simulated time: every partition
// of the pair link and the station network, with the active side alive,
// killed or frozen, with and without a witness; and the switchovers the
// voter, the operator and a stop make over a live link.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Invariant.h"
#include "PairSim.h"
#include "pair/Voter.h"

// Its own namespace: the files of a test folder may be compiled as one unit.
namespace pair_state_test {

namespace {

using kavex::test::PairSim;
using Gateway::Pair::Role;
using Gateway::Pair::Side;

const char* FateName(PairSim::Fate f)
{
    return f == PairSim::Fate::Alive ? "alive" : f == PairSim::Fate::Killed ? "killed" : "frozen";
}

// Who acts once a partition has settled, side a having been active before:
// the README's partition table, as a rule.
int ExpectedActor(bool witness, bool pair, bool stationA, bool stationB, PairSim::Fate fateA)
{
    const bool heard = pair || (witness && stationA && stationB);
    if (!witness)
        // b never takes over on silence: a frozen a keeps its role (and acts
        // again when it wakes), a killed one leaves the station without.
        return fateA == PairSim::Fate::Killed ? -1 : 0;
    if (fateA != PairSim::Fate::Alive)
        return stationB ? 1 : -1;  // b takes over only with the witness's answer
    if (heard)
        return 0;  // b hears a
    // a and b hear nothing of each other: the side the witness answers acts.
    return stationA ? 0 : stationB ? 1 : -1;
}

struct TimerCase {
    uint32_t heartbeat, dead, guard;
};

class PartitionTest : public ::testing::TestWithParam<TimerCase> {};

TEST_P(PartitionTest, EveryPartitionHasAtMostOneActiveAndSettlesAsTheTableSays)
{
    const TimerCase t = GetParam();
    int cases = 0;
    for (bool witness : {true, false})
        for (int cut = 0; cut < 8; ++cut)
            for (PairSim::Fate fate : {PairSim::Fate::Alive, PairSim::Fate::Killed, PairSim::Fate::Frozen}) {
                const bool pair = !(cut & 1), stationA = !(cut & 2), stationB = !(cut & 4);
                const std::string name = std::string("witness ") + (witness ? "yes" : "no") + ", pair link " +
                                         (pair ? "up" : "cut") + ", station a " + (stationA ? "up" : "cut") +
                                         ", station b " + (stationB ? "up" : "cut") + ", side a " + FateName(fate);
                SCOPED_TRACE(name);
                PairSim sim(witness, {t.heartbeat, t.dead, t.guard});
                sim.Run(3000);
                ASSERT_EQ(sim.Actor(), 0) << "the preferred side is active once both have started";

                const uint64_t t0 = sim.Now();
                sim.ForgetFirstActive();
                sim.pairUp = pair;
                sim.stationUp[0] = stationA;
                sim.stationUp[1] = stationB;
                if (fate == PairSim::Fate::Killed)
                    sim.Kill(0);
                if (fate == PairSim::Fate::Frozen)
                    sim.Freeze(0);
                sim.Run(5000);
                const int expected = ExpectedActor(witness, pair, stationA, stationB, fate);
                EXPECT_EQ(sim.Actor(), expected);
                if (expected == 1) {
                    const auto first = sim.FirstActiveSince(1, t0);
                    ASSERT_TRUE(first.has_value());
                    // Detection and takeover: dead-ms + guard-ms after the
                    // last heartbeat heard, within one heartbeat and one step.
                    EXPECT_LE(*first - t0, uint64_t{t.dead} + t.guard + t.heartbeat + 20);
                }

                // Healed: the network back, a killed side started again, a
                // frozen one woken.
                sim.pairUp = true;
                sim.stationUp[0] = sim.stationUp[1] = true;
                if (fate == PairSim::Fate::Killed)
                    sim.Restart(0);
                if (fate == PairSim::Fate::Frozen)
                    sim.Thaw(0);
                sim.Run(5000);
                const int actor = sim.Actor();
                EXPECT_TRUE(actor == 0 || actor == 1) << "actor " << actor;
                KAVEX_INVARIANT(EXPECT_EQ(sim.BothActiveMs(), 0u));
                ++cases;
            }
    EXPECT_EQ(cases, 48);
}

INSTANTIATE_TEST_SUITE_P(Timers, PartitionTest,
                         ::testing::Values(TimerCase{100, 400, 300},  // the defaults
                                           TimerCase{100, 300, 200},  // the least the check lets through
                                           TimerCase{20, 60, 40}));

// A side that finds the other one active yields, whatever the voter says:
// two sides made active by hand (as after a split the rules do not allow)
// end with one.
TEST(PairStateTest, ASideThatHearsThePartnerActiveYields)
{
    Gateway::Pair::PairState::Config ca, cb;
    ca.side = Side::A;
    cb.side = Side::B;
    ca.silentTakeover = cb.silentTakeover = true;
    Gateway::Pair::PairState a(ca, 1, 0), b(cb, 2, 0);
    // Both alone long enough, with their witness: both take over.
    for (uint64_t probe : {100, 800}) {
        a.OnWitness(probe, true);
        b.OnWitness(probe, true);
    }
    EXPECT_TRUE(a.Step(800));
    EXPECT_TRUE(b.Step(800));
    ASSERT_EQ(a.GetRole(), Role::Active);
    ASSERT_EQ(b.GetRole(), Role::Active);
    // Then they hear each other: both yield at once.
    a.OnReport(810, Gateway::Pair::Path::Link, b.MakeReport(805));
    b.OnReport(810, Gateway::Pair::Path::Link, a.MakeReport(805));
    EXPECT_TRUE(a.Step(810));
    EXPECT_TRUE(b.Step(810));
    EXPECT_EQ(a.GetRole(), Role::Standby);
    EXPECT_EQ(b.GetRole(), Role::Standby);
    EXPECT_EQ(a.LastReason(), "the partner is active too: this side yields");
}

// Silence on the pair link alone never makes the standby active: without a
// witness it waits however long, and with one it waits for an answer of the
// witness that started after it last heard the partner.
TEST(PairStateTest, SilenceAloneNeverMakesAStandbyActive)
{
    Gateway::Pair::PairState::Config c;
    c.side = Side::B;
    c.silentTakeover = false;
    Gateway::Pair::PairState lonely(c, 1, 0);
    lonely.OnWitness(50, true);
    for (uint64_t now = 0; now < 600000; now += 10)
        lonely.Step(now);
    EXPECT_EQ(lonely.GetRole(), Role::Standby);

    c.silentTakeover = true;
    Gateway::Pair::PairState b(c, 2, 0);
    b.OnWitness(100, true);  // before the partner's last report: no evidence
    Gateway::Pair::PairState::Config ca;
    Gateway::Pair::PairState a(ca, 3, 0);
    b.OnReport(200, Gateway::Pair::Path::Link, a.MakeReport(199));
    for (uint64_t now = 200; now < 5000; now += 10)
        b.Step(now);
    EXPECT_EQ(b.GetRole(), Role::Standby);
    b.OnWitness(4000, true);
    EXPECT_TRUE(b.Step(4010));
    EXPECT_EQ(b.GetRole(), Role::Active);
}

// Over a live link: a fault at the active side moves the work to the other
// side, an operator's force moves it back whatever the faults, and ending
// the force lets the faults decide again; never both active.
TEST(PairStateTest, VoterAndForceSwitchOverALiveLinkWithoutOverlap)
{
    PairSim sim(true);
    sim.Run(3000);
    ASSERT_EQ(sim.Actor(), 0);
    sim.State(0).SetFaults(Gateway::Pair::FieldLost);
    const uint64_t t0 = sim.Now();
    sim.ForgetFirstActive();
    sim.Run(2000);
    EXPECT_EQ(sim.Actor(), 1);
    const auto first = sim.FirstActiveSince(1, t0);
    ASSERT_TRUE(first);
    EXPECT_LE(*first - t0, 500u) << "a handover over the link takes a few steps and messages";

    sim.State(1).Force(Side::A);  // the order reaches side b
    sim.Run(2000);
    EXPECT_EQ(sim.Actor(), 0);
    EXPECT_EQ(sim.State(0).EffectiveForce(), Side::A) << "side a learnt the order from side b";

    sim.State(0).Force(std::nullopt);
    sim.Run(2000);
    EXPECT_EQ(sim.Actor(), 1);
    KAVEX_INVARIANT(EXPECT_EQ(sim.BothActiveMs(), 0u));
}

// A difference in lost centre connections alone (a centre reaching one side
// a moment before the other, or each side counting its lost centre from its
// own start) moves no work until it has lasted centre-settle-ms; one that
// lasts does, and another fault beside it moves the work at once.
TEST(PairStateTest, LostCentreConnectionsAloneMoveTheWorkOnlyOnceTheDifferenceLasts)
{
    const uint32_t settle = Gateway::Pair::PairState::Config{}.centreSettleMs;
    const struct {
        const char* name;
        uint8_t activeFaults;
        uint64_t lastsMs;  // how long side a has them, side b none
        bool moves;
        uint64_t within;   // the move comes within this long of the fault
    } cases[] = {
        {"a centre reaches the standby first", Gateway::Pair::CentreLost, 400, false, 0},
        {"the sides' holds end apart", Gateway::Pair::CentreLost, settle - 500, false, 0},
        {"the active lost its centres for good", Gateway::Pair::CentreLost, 2 * settle, true, settle + 600},
        {"a field fault beside it", Gateway::Pair::CentreLost | Gateway::Pair::FieldLost, 2 * settle, true, 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PairSim sim(true);
        sim.Run(3000);
        ASSERT_EQ(sim.Actor(), 0);
        const uint64_t t0 = sim.Now();
        sim.ForgetFirstActive();
        sim.State(0).SetFaults(c.activeFaults);
        sim.Run(c.lastsMs);
        sim.State(0).SetFaults(Gateway::Pair::CentreLost);
        sim.State(1).SetFaults(Gateway::Pair::CentreLost);  // the centre gone from both: equal
        sim.Run(1000);
        const auto first = sim.FirstActiveSince(1, t0);
        EXPECT_EQ(first.has_value(), c.moves);
        if (first && c.moves) {
            EXPECT_LE(*first - t0, c.within);
        }
        KAVEX_INVARIANT(EXPECT_EQ(sim.BothActiveMs(), 0u));
    }
}

// Two orders given at once, one at each side, for the other side: both
// sides settle on one order (the preferred side's, a's: force b), b takes
// over, and no moment has both active. A later order wins on both sides.
TEST(PairStateTest, TwoForcesAtOnceSettleOnThePreferredSidesOrder)
{
    PairSim sim(true);
    sim.Run(3000);
    ASSERT_EQ(sim.Actor(), 0);
    ASSERT_FALSE(sim.State(0).Order(sim.Now(), true, Side::B));
    ASSERT_FALSE(sim.State(1).Order(sim.Now(), true, Side::A));
    sim.Run(2000);
    EXPECT_EQ(sim.State(0).EffectiveForce(), Side::B);
    EXPECT_EQ(sim.State(1).EffectiveForce(), Side::B);
    EXPECT_EQ(sim.Actor(), 1);

    ASSERT_FALSE(sim.State(0).Order(sim.Now(), true, Side::A));
    sim.Run(2000);
    EXPECT_EQ(sim.State(1).EffectiveForce(), Side::A);
    EXPECT_EQ(sim.Actor(), 0);
    KAVEX_INVARIANT(EXPECT_EQ(sim.BothActiveMs(), 0u));
}

// An order to force is refused by a side that hears no partner: it could
// neither hand the work over nor take it over safely. Ending a force of
// another side leaves the force; ending its own, or any, is always taken.
TEST(PairStateTest, AForceNeedsAHeardPartnerAndEndingOneIsAlwaysTaken)
{
    PairSim sim(false);
    sim.Run(3000);
    ASSERT_EQ(sim.Actor(), 0);
    ASSERT_FALSE(sim.State(0).Order(sim.Now(), true, Side::A));
    sim.Run(1000);
    sim.pairUp = false;
    sim.Run(1000);
    EXPECT_EQ(sim.State(1).Order(sim.Now(), true, Side::B), std::string("the partner is heard on no path"));
    EXPECT_EQ(sim.State(1).EffectiveForce(), Side::A) << "learnt from a before the cut";
    EXPECT_FALSE(sim.State(1).Order(sim.Now(), false, Side::B));
    EXPECT_EQ(sim.State(1).EffectiveForce(), Side::A) << "b's end leaves a's force";
    EXPECT_FALSE(sim.State(1).Order(sim.Now(), false, Side::A));
    EXPECT_FALSE(sim.State(1).EffectiveForce());
    // Healed: the later order (the end) holds at both sides.
    sim.pairUp = true;
    sim.Run(2000);
    EXPECT_FALSE(sim.State(0).EffectiveForce());
    EXPECT_EQ(sim.Actor(), 0);
    KAVEX_INVARIANT(EXPECT_EQ(sim.BothActiveMs(), 0u));
}

// The lease: an active side frozen past its lease does not act when it
// wakes, before it has heard anything.
TEST(PairStateTest, AFrozenActiveWakesWithoutItsLease)
{
    PairSim sim(true);
    sim.Run(3000);
    ASSERT_TRUE(sim.Acts(0));
    sim.Freeze(0);
    sim.Run(450);
    EXPECT_FALSE(sim.State(0).IsActive(sim.Now())) << "the lease ran out while frozen";
    EXPECT_EQ(sim.State(0).GetRole(), Role::Active) << "it has not stepped since";
}

} // namespace

namespace {

// A standby that comes back to the station network after a long absence
// does not take the witness's first answer for the partner's death: the
// partner's silence counts from its return, so it waits dead-ms + guard-ms
// of answers, in which it hears the partner there (or the partner, cut off
// meanwhile, has seen its lease run out).
TEST(PairStateTest, AStandbyBackOnTheStationNetworkWaitsToHearThePartner)
{
    Gateway::Pair::PairState::Config c;
    c.side = Side::B;
    c.silentTakeover = true;
    Gateway::Pair::PairState b(c, 1, 0);
    b.OnWitness(100, false);
    for (uint64_t now = 0; now < 10000; now += 10)
        b.Step(now);
    ASSERT_EQ(b.GetRole(), Role::Standby);
    b.OnWitness(10000, true);  // back on the network
    EXPECT_FALSE(b.Step(10010));
    EXPECT_FALSE(b.Step(10390));
    b.OnWitness(10100, true);
    b.OnWitness(10200, true);
    b.OnWitness(10300, true);
    b.OnWitness(10400, true);
    EXPECT_FALSE(b.Step(10410)) << "dead-ms of answers only";
    for (uint64_t probe = 10500; probe <= 10700; probe += 100)
        b.OnWitness(probe, true);
    EXPECT_FALSE(b.Step(10690));
    EXPECT_TRUE(b.Step(10700)) << "nothing heard in dead-ms + guard-ms of answers";
}

// A standby whose partner fell silent takes over only while the witness
// answers it without a break for dead-ms: an answer from before a break
// (the witness just stopped answering: this side may be the one cut off
// from the station network) never counts, however recent. The partner's
// last report came at 200; the witness is probed every 100 ms (dead-ms 400,
// guard-ms 300).
TEST(PairStateTest, ASilentTakeoverNeedsTheWitnessAnsweringWithoutABreak)
{
    struct Case {
        const char* name;
        uint64_t failsFrom, failsUntil;  // the probes started in [from, until) fail
        uint64_t takeover;               // 0: none up to 3000
    };
    const Case cases[] = {
        {"answering throughout", 0, 0, 900},
        {"stops answering at 800", 800, 100000, 0},
        {"one probe missed at 800", 800, 900, 1600},
        {"stops answering at 500", 500, 100000, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Gateway::Pair::PairState::Config c;
        c.side = Side::B;
        c.silentTakeover = true;
        Gateway::Pair::PairState b(c, 1, 0);
        Gateway::Pair::PairState::Config ca;
        Gateway::Pair::PairState a(ca, 2, 0);
        uint64_t changed = 0;
        for (uint64_t now = 0; now <= 3000 && changed == 0; now += 10) {
            if (now <= 200)
                b.OnReport(now, Gateway::Pair::Path::Link, a.MakeReport(now));
            if (now % 100 == 0)
                b.OnWitness(now, now < k.failsFrom || now >= k.failsUntil);
            if (b.Step(now))
                changed = now;
        }
        EXPECT_EQ(changed, k.takeover) << b.LastReason();
    }
}

// An active side whose thread is held up for a moment (a loaded machine)
// wakes with its lease run out, since its reports went out late and the
// partner's echoes are old. Where it was away less than dead-ms and hears
// the partner standing by, it keeps its role, acts again once the partner
// echoes its next report, and the station never goes without an active
// side; away dead-ms or more, the partner may have taken it for gone, and
// it goes standby (and the pair chooses again). Heartbeats every 100 ms,
// dead-ms 400; the witness answers neither side.
TEST(PairStateTest, AnActiveHeldUpForAMomentKeepsItsRole)
{
    struct Case {
        uint64_t heldUpMs;
        bool keepsRole;
    };
    for (const Case& k : {Case{360, true}, Case{450, false}}) {
        SCOPED_TRACE(k.heldUpMs);
        Gateway::Pair::PairState::Config ca, cb;
        ca.silentTakeover = cb.silentTakeover = true;
        cb.side = Side::B;
        Gateway::Pair::PairState a(ca, 1, 0), b(cb, 2, 0);
        const uint64_t from = 1990, until = from + k.heldUpMs;
        std::optional<Gateway::Pair::Report> waiting;  // b's latest report while a is held up
        bool left = false;
        for (uint64_t t = 10; t <= 4000; t += 10) {
            const bool heldUp = t > from && t < until;
            // What arrived while it was held up is taken before its step,
            // and the step goes before its report (as PairService does).
            if (t == until && waiting)
                a.OnReport(t, Gateway::Pair::Path::Link, *waiting);
            if (!heldUp)
                a.Step(t);
            b.Step(t);
            if (t % 100 == 0 || t == until) {
                if (!heldUp)
                    b.OnReport(t, Gateway::Pair::Path::Link, a.MakeReport(t));
                const Gateway::Pair::Report rb = b.MakeReport(t);
                if (heldUp)
                    waiting = rb;
                else
                    a.OnReport(t, Gateway::Pair::Path::Link, rb);
            }
            ASSERT_FALSE(a.IsActive(t) && b.IsActive(t)) << t;
            if (t == 1500) {
                ASSERT_TRUE(a.IsActive(t));
                ASSERT_EQ(b.GetRole(), Role::Standby);
            }
            left = left || (t > 1500 && a.GetRole() != Role::Active);
        }
        EXPECT_EQ(!left, k.keepsRole) << a.LastReason();
        EXPECT_TRUE(a.IsActive(4000) || b.IsActive(4000)) << "the pair settles on an active side";
    }
}

// The line of a standby that takes over a silent partner says how long the
// partner has been silent, also where the witness came back later and the
// wait was counted from its answers: an operator reading "silent for 700
// ms" would look for a fault of the last second.
TEST(PairStateTest, ATakeoverOnSilenceSaysHowLongThePartnerWasSilent)
{
    struct Case {
        uint64_t witnessFrom;  // the witness answers from here on, not before
        uint64_t takeover;
        const char* reason;
    };
    const Case cases[] = {
        {0, 900, "the partner has been silent on every path for 700 ms and the witness answers"},
        {10000, 10700,
         "the partner has been silent on every path for 10500 ms and the witness answers (without a break for 700 ms)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.witnessFrom);
        Gateway::Pair::PairState::Config c;
        c.side = Side::B;
        c.silentTakeover = true;
        Gateway::Pair::PairState b(c, 1, 0);
        Gateway::Pair::PairState::Config ca;
        Gateway::Pair::PairState a(ca, 2, 0);
        b.OnReport(200, Gateway::Pair::Path::Link, a.MakeReport(199));
        uint64_t changed = 0;
        for (uint64_t now = 200; now <= 20000 && changed == 0; now += 10) {
            if (now % 100 == 0)
                b.OnWitness(now, now >= k.witnessFrom);
            if (b.Step(now))
                changed = now;
        }
        EXPECT_EQ(b.GetRole(), Role::Active);
        EXPECT_EQ(changed, k.takeover);
        EXPECT_EQ(b.LastReason(), k.reason);
    }
}

// The pair link is cut while both sides live, and the active side notices
// first (the partner's last report on it came earlier than its own last
// one there): for a moment the partner's reports, over the station path,
// do not yet name the link lost. The active side stays active all the
// while; the standby never claims.
TEST(PairStateTest, APairLinkCutNoticedFirstByTheActiveMovesNothing)
{
    Gateway::Pair::PairState::Config ca, cb;
    ca.silentTakeover = cb.silentTakeover = true;
    cb.side = Side::B;
    Gateway::Pair::PairState a(ca, 1, 0), b(cb, 2, 0);
    for (uint64_t now = 10; now <= 3000; now += 10) {
        const Gateway::Pair::Report ra = a.MakeReport(now), rb = b.MakeReport(now);
        for (const auto path : {Gateway::Pair::Path::Link, Gateway::Pair::Path::Station}) {
            const bool link = path == Gateway::Pair::Path::Link;
            if (!link || now < 2000)
                a.OnReport(now, path, rb);
            if (!link || now < 2100)
                b.OnReport(now, path, ra);
        }
        a.OnWitness(now, true);
        b.OnWitness(now, true);
        a.Step(now);
        b.Step(now);
        if (now >= 1000) {
            ASSERT_EQ(a.GetRole(), Role::Active) << now << ": " << a.LastReason();
            ASSERT_EQ(b.GetRole(), Role::Standby) << now << ": " << b.LastReason();
        }
    }
}

// The pair link's fault is the pair link's own: a partner still heard on the
// station path, but no longer on the link, is a lost pair link in this
// side's faults and in its reports, once the link has been silent dead-ms.
TEST(PairStateTest, APartnerHeardOnlyOnTheStationPathIsALostPairLink)
{
    Gateway::Pair::PairState::Config c;
    c.silentTakeover = true;
    Gateway::Pair::PairState a(c, 1, 0);
    Gateway::Pair::Report r;
    r.incarnation = 5;
    for (uint64_t now = 10; now <= 1500; now += 10) {
        ++r.seq;
        r.sentAt = now;
        a.OnReport(now, Gateway::Pair::Path::Station, r);
        if (now <= 300)
            a.OnReport(now, Gateway::Pair::Path::Link, r);
        a.Step(now);
        ASSERT_TRUE(a.PartnerHeard(now));
        const bool lost = now >= 300 + c.deadMs;
        EXPECT_EQ((a.Faults(now) & Gateway::Pair::PairLinkLost) != 0, lost) << now;
        EXPECT_EQ((a.MakeReport(now).faults & Gateway::Pair::PairLinkLost) != 0, lost) << now;
    }
}

// An active side frozen while its partner took over wakes to find its paths
// closed (the partner closed them, silent, after dead-ms): before the
// partner's next report arrives, its silence looks old and the witness,
// answering as it did before the freeze, looks answered all along. The side
// that was away starts its witness run anew, so it hears the partner before
// it could take it for gone.
TEST(PairStateTest, AFrozenSideWakesWithoutItsWitnessRun)
{
    Gateway::Pair::PairState::Config c;
    c.side = Side::B;
    c.silentTakeover = true;
    Gateway::Pair::PairState b(c, 1, 0);
    for (uint64_t now = 0; now <= 1000; now += 10) {
        if (now % 100 == 0)
            b.OnWitness(now, true);
        b.Step(now);
    }
    ASSERT_EQ(b.GetRole(), Role::Active) << "the partner silent, the witness answering";
    // Frozen from 1000 to 2000; a probe started just before the freeze
    // answers after it, then the first one after it.
    b.OnWitness(995, true);
    b.Step(2000);
    EXPECT_EQ(b.GetRole(), Role::Standby) << "its lease ran out while frozen";
    b.OnWitness(2002, true);
    for (uint64_t now = 2010; now < 2400; now += 10)
        EXPECT_FALSE(b.Step(now)) << now << ": " << b.LastReason();
}

// The handover on simulated time: a side that yields acknowledges the
// partner's claim only once the partner reports a journal holding all of
// its own (the partner's next sequence at least its end), or at the
// handover's bound, then telling what the partner lacked; a partner that
// keeps no journal, and a standby that never yielded, acknowledge at once.
TEST(PairStateTest, ASideThatYieldsAcknowledgesTheClaimOnceThePartnerHoldsItsJournal)
{
    struct Case {
        const char* name;
        bool yielded;                // side a was active and the order moves the work to b
        uint64_t partnerNext;        // where b's journal stands (0: none); a's ends at 204
        uint64_t catchUpAfterMs;     // b holds everything this long after its claim (0: never)
        uint64_t ackAfterMs;         // the claim acknowledged this long after it was made
        bool lapse;
    };
    const Case cases[] = {
        {"the partner catches up", true, 201, 250, 250, false},
        {"the partner never catches up", true, 201, 0, 2000, true},
        {"the partner holds it all already", true, 204, 0, 0, false},
        {"the partner lacks only the last record", true, 203, 0, 2000, true},
        {"the partner keeps no journal", true, 0, 0, 0, false},
        {"a standby that never acted", false, 201, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gateway::Pair::PairState::Config ca, cb;
        ca.side = Side::A;
        cb.side = Side::B;
        ca.preferred = cb.preferred = c.yielded ? Side::A : Side::B;
        Gateway::Pair::PairState a(ca, 1, 0), b(cb, 2, 0);
        a.SetJournalEnd(204);
        uint64_t bNext = c.partnerNext;
        std::optional<uint64_t> claimAt, activeAt;
        for (uint64_t t = 10; t <= 4000 && !activeAt; t += 10) {
            Gateway::Pair::Report fromB = b.MakeReport(t);
            fromB.replicaNext = bNext;
            a.OnReport(t, Gateway::Pair::Path::Link, fromB);
            b.OnReport(t, Gateway::Pair::Path::Link, a.MakeReport(t));
            a.Step(t);
            b.Step(t);
            KAVEX_INVARIANT(EXPECT_FALSE(a.IsActive(t) && b.IsActive(t)));
            if (c.yielded && t == 500) {
                ASSERT_TRUE(a.IsActive(t));
                a.Force(Side::B);
            }
            if (b.GetRole() == Role::Claiming && !claimAt)
                claimAt = t;
            if (claimAt && c.catchUpAfterMs > 0 && t - *claimAt >= c.catchUpAfterMs)
                bNext = 204;
            if (b.GetRole() == Role::Active)
                activeAt = t;
        }
        ASSERT_TRUE(claimAt);
        ASSERT_TRUE(activeAt);
        // The acknowledgement goes at a's step after it sees the claim (or
        // the partner's position) and reaches b at the next exchange.
        EXPECT_GE(*activeAt - *claimAt, c.ackAfterMs);
        EXPECT_LE(*activeAt - *claimAt, c.ackAfterMs + 30);
        const auto lapse = a.TakeHandoverLapse();
        EXPECT_EQ(lapse.has_value(), c.lapse);
        if (lapse) {
            EXPECT_EQ(lapse->from, c.partnerNext);
            EXPECT_EQ(lapse->to, 204u);
            EXPECT_GE(lapse->waitedMs, 2000u);
        }
        EXPECT_FALSE(a.TakeHandoverLapse()) << "a lapse is told once";
        EXPECT_FALSE(a.HandingOver());
    }
}

// Side b, preferred, was stopped and started again: its journal is behind
// side a's, which acted meanwhile. Side a's lease runs out on a loaded
// machine (its reports stop reaching b for a while): it goes standby without
// yielding, and b, preferred, claims. Side a acknowledges the claim only once
// b holds its journal (or at the handover's bound, telling what b lacks):
// acknowledged at once, b's journal would replace a's newer records. The
// same where b has acted since its start but its journal is a prefix of a's
// (b acted first, then followed a's records until a's lease ran out). A
// partner that has acted and holds records a lacks, or holds everything
// already, is acknowledged at once.
TEST(PairStateTest, ASideWhoseLeaseRanOutHandsItsJournalToARestartedPartnerThatClaims)
{
    struct Case {
        const char* name;
        bool partnerServed;       // b's reports say it has acted since its start
        bool partnerPrefix;       // b's journal is a prefix of a's
        uint64_t partnerNext;     // where b's journal stands; a's ends at 204
        uint64_t catchUpAfterMs;  // b holds everything this long after its claim (0: never)
        uint64_t ackAfterMs;      // the claim acknowledged this long after it was made
        bool lapse;
    };
    const Case cases[] = {
        {"the restarted partner catches up", false, false, 150, 250, 250, false},
        {"the restarted partner never catches up", false, false, 150, 0, 2000, true},
        {"the restarted partner holds it all already", false, true, 204, 0, 0, false},
        {"the partner has acted and holds records of its own", true, false, 150, 0, 0, false},
        {"the partner has acted, then followed: it catches up", true, true, 150, 250, 250, false},
        {"the partner has acted, then followed: it never catches up", true, true, 150, 0, 2000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gateway::Pair::PairState::Config ca, cb;
        ca.side = Side::A;
        cb.side = Side::B;
        ca.preferred = cb.preferred = Side::B;
        ca.silentTakeover = cb.silentTakeover = true;
        Gateway::Pair::PairState a(ca, 1, 1);
        std::optional<Gateway::Pair::PairState> b;
        b.emplace(cb, 2, 1);
        // Side a acts while b cannot serve.
        b->SetFaults(Gateway::Pair::FieldLost);
        a.SetJournalEnd(204);
        uint64_t bNext = 120;
        bool served = false;
        std::optional<uint64_t> claimAt, activeAt;
        for (uint64_t t = 10; t <= 8000 && !activeAt; t += 10) {
            if (t == 1000) {
                ASSERT_TRUE(a.IsActive(t));
                // Side b is started again.
                b.emplace(cb, 3, t);
                bNext = c.partnerNext;
                served = c.partnerServed;
            }
            // Side a's reports reach b, and the witness answers a, only
            // outside [1500, 2600): its lease runs out meanwhile.
            const bool aHeard = t < 1500 || t >= 2600;
            if (t % 100 == 0)
                a.OnWitness(t, aHeard);
            Gateway::Pair::Report fromB = b->MakeReport(t);
            fromB.replicaNext = bNext;
            fromB.served = fromB.served || served;
            a.OnReport(t, Gateway::Pair::Path::Link, fromB);
            a.SetPartnerJournalIsPrefix(c.partnerPrefix || bNext == 204);
            if (aHeard)
                b->OnReport(t, Gateway::Pair::Path::Link, a.MakeReport(t));
            a.Step(t);
            b->Step(t);
            KAVEX_INVARIANT(EXPECT_FALSE(a.IsActive(t) && b->IsActive(t))) << t;
            if (t == 2590) {
                ASSERT_EQ(a.GetRole(), Role::Standby) << "its lease ran out";
            }
            if (b->GetRole() == Role::Claiming && !claimAt)
                claimAt = t;
            if (claimAt && c.catchUpAfterMs > 0 && t - *claimAt >= c.catchUpAfterMs)
                bNext = 204;
            if (b->GetRole() == Role::Active)
                activeAt = t;
        }
        ASSERT_TRUE(claimAt);
        ASSERT_TRUE(activeAt);
        EXPECT_GE(*claimAt, 2600u);
        EXPECT_GE(*activeAt - *claimAt, c.ackAfterMs);
        EXPECT_LE(*activeAt - *claimAt, c.ackAfterMs + 30);
        const auto lapse = a.TakeHandoverLapse();
        EXPECT_EQ(lapse.has_value(), c.lapse);
        if (lapse) {
            EXPECT_EQ(lapse->from, c.partnerNext);
            EXPECT_EQ(lapse->to, 204u);
        }
        EXPECT_FALSE(a.HandingOver());
    }
}

// A side that steps only when something arrives, at its heartbeat and at
// NextDeadline() (as the pair thread sleeps) changes its role at the same
// millisecond as one that steps every millisecond: the sleep delays no
// takeover, no isolation and no acknowledgement at the handover's bound.
// Both copies get the same inputs: the partner's reports (its role, its
// echo of our reports) and the witness's answers, every 100 ms until the
// fault, at other milliseconds than the heartbeat's, so that what falls
// due between them is found only by the deadline.
TEST(PairStateTest, SteppingAtTheNextDeadlineJudgesAsSteppingEveryMillisecond)
{
    using Gateway::Pair::PairState;
    using Gateway::Pair::Report;
    struct Case {
        const char* name;
        Side side;
        uint64_t reportsUntil;  // the partner's reports stop here
        uint64_t echoUntil;     // its reports echo ours until here (the last one after)
        uint64_t witnessUntil;  // the witness answers until here (fails after)
        Role partnerRole;
        bool partnerClaims;     // from 1500 on, a claim with its journal behind
    };
    const Case cases[] = {
        {"a standby takes over a silent partner", Side::B, 2000, 10000, 10000, Role::Active, false},
        {"an active cut off from everything goes standby", Side::A, 2000, 10000, 2000, Role::Standby, false},
        {"an active whose partner no longer hears it goes standby", Side::A, 10000, 2000, 1500, Role::Standby,
         false},
        {"an active whose partner goes silent keeps its role on the witness", Side::A, 2000, 10000, 10000,
         Role::Standby, false},
        {"a yielding side acknowledges at the handover's bound", Side::A, 10000, 10000, 10000, Role::Standby, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PairState::Config config;
        config.side = c.side;
        config.preferred = c.side;
        config.silentTakeover = true;
        config.handoverMs = 1990;
        PairState fine(config, 1, 1), coarse(config, 1, 1);
        // The partner's report at t; side a acts from the start.
        uint32_t seq = 0;
        const auto partner = [&](uint64_t t) {
            Report r;
            r.incarnation = 7;
            r.seq = ++seq;
            r.sentAt = t;
            r.echoSentAt = std::min(t, c.echoUntil) - 13;
            r.role = c.partnerRole;
            // Our first claim (made at 100), acknowledged in the next report.
            r.ackClaimId = c.partnerRole == Role::Standby && t > 100 ? 1 : 0;
            if (c.partnerClaims && t >= 1500) {
                r.role = Role::Claiming;
                r.claimId = 3;
                r.replicaNext = 10;
                r.served = true;
            }
            return r;
        };
        if (c.partnerClaims) {
            // Side a yields to the partner's force, its journal ahead.
            fine.SetJournalEnd(20);
            coarse.SetJournalEnd(20);
        }
        uint64_t next = 0;
        std::vector<std::pair<uint64_t, Role>> fineRoles, coarseRoles;
        for (uint64_t t = 2; t <= 6000; ++t) {
            bool input = false;
            if (t % 100 == 37 && t < c.reportsUntil) {
                const Report r = partner(t);
                for (PairState* s : {&fine, &coarse})
                    for (auto path : {Gateway::Pair::Path::Link, Gateway::Pair::Path::Station})
                        s->OnReport(t, path, r);
                input = true;
            }
            if (t % 100 == 71) {
                for (PairState* s : {&fine, &coarse})
                    s->OnWitness(t - 23, t < c.witnessUntil);
                input = true;
            }
            if (c.partnerClaims && t == 1000) {
                fine.Force(Gateway::Pair::Other(c.side));
                coarse.Force(Gateway::Pair::Other(c.side));
                input = true;
            }
            if (fine.Step(t))
                fineRoles.emplace_back(t, fine.GetRole());
            if (input || t % 100 == 0 || t >= next) {
                if (coarse.Step(t))
                    coarseRoles.emplace_back(t, coarse.GetRole());
                next = coarse.NextDeadline(t);
                ASSERT_GT(next, t);
            }
            ASSERT_EQ(fine.AckClaimId(), coarse.AckClaimId()) << t;
        }
        EXPECT_FALSE(fineRoles.empty()) << "the case changes a role";
        EXPECT_EQ(::testing::PrintToString(coarseRoles), ::testing::PrintToString(fineRoles));
        EXPECT_EQ(coarse.TakeHandoverLapse().has_value(), c.partnerClaims) << "acknowledged at the bound";
    }
}

// A side being stopped hands its work over through the claim: its partner
// becomes active within a few steps and messages, never both at once,
// whatever faults the partner has, even where an operator forces the
// stopping side; where both sides are being stopped, the active one stays
// (the partner is going too).
TEST(PairStateTest, AStoppingActiveHandsItsWorkOverThroughTheClaim)
{
    struct Case {
        const char* name;
        bool witness;
        uint8_t partnerFaults;
        bool forceStopping;    // an operator's force names the stopping side
        bool partnerStopping;  // the partner is being stopped too
        int actor;             // who acts at the end
    };
    const Case cases[] = {
        {"with a witness", true, 0, false, false, 1},
        {"without a witness", false, 0, false, false, 1},
        {"the partner has every other fault", true, Gateway::Pair::kHealthFaults & ~Gateway::Pair::PairLinkLost, false,
         false, 1},
        {"a force of the stopping side", true, 0, true, false, 1},
        {"both stopping", true, 0, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PairSim sim(c.witness);
        if (c.forceStopping)
            sim.State(0).Force(Side::A);
        sim.State(1).SetFaults(c.partnerFaults);
        sim.Run(3000);
        ASSERT_EQ(sim.Actor(), 0);
        const uint64_t t0 = sim.Now();
        sim.ForgetFirstActive();
        sim.State(0).SetFaults(Gateway::Pair::Stopping);
        if (c.partnerStopping)
            sim.State(1).SetFaults(static_cast<uint8_t>(c.partnerFaults | Gateway::Pair::Stopping));
        sim.Run(1000);
        EXPECT_EQ(sim.Actor(), c.actor);
        KAVEX_INVARIANT(EXPECT_EQ(sim.BothActiveMs(), 0u));
        if (c.actor == 1) {
            const auto first = sim.FirstActiveSince(1, t0);
            ASSERT_TRUE(first);
            EXPECT_LE(*first - t0, 200u) << "a claim over a live link, not a takeover on silence";
            EXPECT_EQ(sim.State(0).GetRole(), Role::Standby);
        }
    }
}

// Two sides starting together report every fault they cannot rule out
// until their first count: neither claims meanwhile, and the side that
// counts first sound takes the work and keeps it when the other counts
// (equal faults). Were the preferred side to claim on the provisional faults
// alone, it would yield at the other's first count: the work moved with no
// fault anywhere.
TEST(PairStateTest, SidesStillStartingClaimNothingAndTheFirstToCountKeepsTheWork)
{
    const uint8_t starting = Gateway::Pair::FieldLost | Gateway::Pair::CentreLost | Gateway::Pair::JournalFault |
                             Gateway::Pair::kFaultsUncounted;
    const struct {
        const char* name;
        uint64_t countedAt[2];  // by side: its first count (faults none)
        int actor;
    } cases[] = {
        {"the preferred side counts first", {300, 900}, 0},
        {"the other side counts first", {900, 300}, 1},
        {"both count at once", {500, 500}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PairSim sim(true);
        bool acted[2] = {false, false};  // by side: at any moment so far
        const auto run = [&](uint64_t ms) {
            for (uint64_t i = 0; i < ms; ++i) {
                sim.Run(1);
                for (int side = 0; side < 2; ++side)
                    acted[side] = acted[side] || sim.Acts(side);
            }
        };
        sim.State(0).SetFaults(starting);
        sim.State(1).SetFaults(starting);
        const int first = c.countedAt[0] <= c.countedAt[1] ? 0 : 1;
        run(c.countedAt[first]);
        EXPECT_FALSE(acted[0] || acted[1]) << "no side acts before a side has counted its faults";
        sim.State(first).SetFaults(0);
        run(c.countedAt[1 - first] - c.countedAt[first]);
        sim.State(1 - first).SetFaults(0);
        run(3000);
        EXPECT_EQ(sim.Actor(), c.actor);
        EXPECT_FALSE(acted[1 - c.actor]) << "the other side never acted: the work never moved";
        KAVEX_INVARIANT(EXPECT_EQ(sim.BothActiveMs(), 0u));
    }
    // A partner being stopped hands its work to a side still starting at
    // once: the work has to move, and waiting for the count would leave the
    // stop to go on without its handover.
    PairSim sim(true);
    sim.Run(3000);
    ASSERT_EQ(sim.Actor(), 0);
    sim.Restart(1);
    sim.State(1).SetFaults(starting);
    sim.Run(1000);
    ASSERT_EQ(sim.Actor(), 0);
    const uint64_t t0 = sim.Now();
    sim.ForgetFirstActive();
    sim.State(0).SetFaults(Gateway::Pair::Stopping);
    sim.Run(1000);
    EXPECT_EQ(sim.Actor(), 1);
    const auto took = sim.FirstActiveSince(1, t0);
    ASSERT_TRUE(took);
    EXPECT_LE(*took - t0, 200u) << "a claim over a live link";
    KAVEX_INVARIANT(EXPECT_EQ(sim.BothActiveMs(), 0u));
}

// Whether the partner may have acted without this side hearing of it: from
// the start and from a return after not stepping for dead-ms, until a report
// of the partner's echoes one of this side's made since; a partner's report
// that echoes an older one, or a stale one from a slower path, does not end
// it; nor does silence that is the partner's (its paths closed) begin it.
TEST(PairState, APartnerMayHaveActedUnheardUntilItEchoesAReportMadeSince)
{
    Gateway::Pair::PairState::Config config;
    config.deadMs = 400;
    Gateway::Pair::PairState a(config, 1, 1000);
    uint32_t seq = 0;
    const auto partner = [&](uint64_t echo) {
        Gateway::Pair::Report r;
        r.incarnation = 9;
        r.seq = ++seq;
        r.sentAt = echo + 1;
        r.echoSentAt = echo;
        return r;
    };
    EXPECT_TRUE(a.PartnerMayHaveActedUnheard()) << "at the start";
    a.Step(1000);
    a.OnReport(1005, Gateway::Pair::Path::Link, partner(0));
    EXPECT_TRUE(a.PartnerMayHaveActedUnheard()) << "the partner has heard nothing of ours";
    const uint64_t first = a.MakeReport(1010).sentAt;
    a.OnReport(1020, Gateway::Pair::Path::Link, partner(first));
    EXPECT_FALSE(a.PartnerMayHaveActedUnheard()) << "it echoed a report made since the start";

    // The partner falls silent (no reports, no echo): this side steps on.
    for (uint64_t t = 1030; t <= 3000; t += 10)
        a.Step(t);
    EXPECT_FALSE(a.PartnerMayHaveActedUnheard()) << "the silence is the partner's";

    // This side does not step for dead-ms (held up, frozen).
    const uint64_t before = a.MakeReport(3000).sentAt;
    a.Step(3000 + config.deadMs);
    EXPECT_TRUE(a.PartnerMayHaveActedUnheard()) << "back from not stepping for dead-ms";
    a.OnReport(3410, Gateway::Pair::Path::Link, partner(before));
    EXPECT_TRUE(a.PartnerMayHaveActedUnheard()) << "an echo of a report made before";
    const uint64_t after = a.MakeReport(3420).sentAt;
    Gateway::Pair::Report stale = partner(after);
    stale.seq = 1;
    a.OnReport(3430, Gateway::Pair::Path::Station, stale);
    EXPECT_TRUE(a.PartnerMayHaveActedUnheard()) << "an older report on a slower path";
    a.OnReport(3440, Gateway::Pair::Path::Link, partner(after));
    EXPECT_FALSE(a.PartnerMayHaveActedUnheard());
}

// An absence gives a partner cause to act only where it could see this side
// fall quiet: one heard when the absence began may have taken over (what
// this side took before it, the partner served or superseded), one already
// silent on every path (gone, or cut off, as when this side took over on
// its silence) had that cause before, and this side's records stay its own.
TEST(PairState, AnAbsenceCountsAsThePartnersChanceToActOnlyWhereThePartnerWasHeard)
{
    Gateway::Pair::PairState::Config config;
    config.deadMs = 400;
    struct Case {
        const char* name;
        uint64_t lastHeard;  // the partner's last report before this side's absence at 3000
        bool mayHaveActed;
    };
    for (const Case& c : {Case{"heard just before", 2950, true}, Case{"heard 390 ms before", 2610, true},
                          Case{"silent for dead-ms", 2600, false}, Case{"silent for seconds", 1020, false}}) {
        Gateway::Pair::PairState a(config, 1, 1000);
        uint32_t seq = 0;
        Gateway::Pair::Report r;
        r.incarnation = 9;
        for (uint64_t t = 1000; t <= 3000; t += 10) {
            a.Step(t);
            if ((t >= 1020 && t <= c.lastHeard && (t - 1020) % 50 == 0) || t == c.lastHeard) {
                r.seq = ++seq;
                r.echoSentAt = a.MakeReport(t).sentAt;
                r.sentAt = t;
                a.OnReport(t, Gateway::Pair::Path::Link, r);
            }
        }
        a.Step(3000 + config.deadMs);
        EXPECT_TRUE(a.PartnerMayHaveActedUnheard()) << c.name;
        EXPECT_EQ(a.PartnerMayHaveActedWhileAway(), c.mayHaveActed) << c.name;
    }
}

// Side a acts while side b, standing by, is being stopped (SIGTERM: it
// handed its work over and ends), and a's thread is held up past dead-ms.
// The stopping run never acts again, and a run of b started after it could
// take over on a's silence only dead-ms + guard-ms after the stopping run
// last heard a: a shorter absence gave b no chance to act, and the records
// a took while it acted stay its own (dropped as superseded, values its
// centres never got are lost). A partner standing by that is not being
// stopped, or an absence past that bound, still counts as its chance.
TEST(PairState, AnAbsenceBesideAPartnerBeingStoppedGivesItNoChanceToActUntilANewRunCould)
{
    Gateway::Pair::PairState::Config config;
    config.deadMs = 400;
    config.guardMs = 300;
    config.silentTakeover = true;
    struct Case {
        const char* name;
        uint8_t partnerFaults;
        uint64_t absenceMs;  // from 3000; the partner's last report at 2970 echoes a's of 2970
        bool mayHaveActed;
    };
    for (const Case& c : {Case{"standing by, held up 450 ms", 0, 450, true},
                          Case{"being stopped, held up 450 ms", Gateway::Pair::Stopping, 450, false},
                          Case{"being stopped, held up 650 ms", Gateway::Pair::Stopping, 650, false},
                          Case{"being stopped, held up 700 ms", Gateway::Pair::Stopping, 700, true},
                          Case{"being stopped, frozen for seconds", Gateway::Pair::Stopping, 5000, true}}) {
        SCOPED_TRACE(c.name);
        Gateway::Pair::PairState a(config, 1, 1000);
        Gateway::Pair::Report r;
        r.incarnation = 9;
        for (uint64_t t = 1000; t <= 3000; t += 10) {
            a.OnWitness(t, true);
            if (t >= 1020 && (t - 1020) % 50 == 0) {
                ++r.seq;
                r.sentAt = t;
                r.echoSentAt = a.MakeReport(t).sentAt;
                r.faults = t >= 2500 ? c.partnerFaults : 0;
                r.ackClaimId = a.GetRole() == Role::Claiming ? a.MakeReport(t).claimId : 0;
                a.OnReport(t, Gateway::Pair::Path::Link, r);
            }
            a.Step(t);
        }
        ASSERT_TRUE(a.IsActive(3000));
        a.Step(3000 + c.absenceMs);
        EXPECT_TRUE(a.PartnerMayHaveActedUnheard());
        EXPECT_EQ(a.PartnerMayHaveActedWhileAway(), c.mayHaveActed);
        EXPECT_EQ(a.PartnerMayHaveSupersededOwnRecords(true), c.mayHaveActed);
    }
}

// Side b of a pair with a witness (dead-ms 400, guard-ms 300), which takes
// over a partner silent on every path while the witness answers.
Gateway::Pair::PairState::Config StandbyBWithAWitness()
{
    Gateway::Pair::PairState::Config config;
    config.side = Side::B;
    config.deadMs = 400;
    config.guardMs = 300;
    config.silentTakeover = true;
    return config;
}

// Side a acts; side b stands by with its witness answering. a is held up
// for a moment (its reports stop at 1500), b closes its paths to a after
// dead-ms of silence and makes them again at 1900 (a proves the pair key on
// the new connection). a's reports, sent once it runs again, met the closed
// paths: b could not hear them before 1900, and waits dead-ms + guard-ms
// from there. Taking over at 2200 on the silence since 1500, while a acts
// again under its own witness's answers, made two active sides under load.
TEST(PairState, APathMadeAgainToAPartnerRestartsTheWaitForItsSilence)
{
    struct Case {
        const char* name;
        std::optional<uint64_t> pathUpAt;
        std::optional<uint64_t> reportsAgainAt;  // a's reports reach b again
        std::optional<uint64_t> takeoverAt;      // b's takeover (none: never)
    };
    const Case cases[] = {
        {"no path made again", std::nullopt, std::nullopt, 2200},
        {"a path made again, the partner's reports on it 350 ms later", 1900, 2250, std::nullopt},
        {"a path made again, and nothing on it", 1900, std::nullopt, 2600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gateway::Pair::PairState b(StandbyBWithAWitness(), 1, 1000);
        Gateway::Pair::Report r;
        r.incarnation = 9;
        r.role = Role::Active;
        std::optional<uint64_t> takeoverAt;
        for (uint64_t t = 1000; t <= 4000 && !takeoverAt; t += 10) {
            if (c.pathUpAt && t == *c.pathUpAt)
                b.OnPathUp(t);
            const bool reports = t <= 1500 || (c.reportsAgainAt && t >= *c.reportsAgainAt);
            if (reports && t % 50 == 0) {
                ++r.seq;
                r.sentAt = t;
                r.echoSentAt = b.MakeReport(t).sentAt;
                b.OnReport(t, Gateway::Pair::Path::Station, r);
            }
            if (t % 100 == 0)
                b.OnWitness(t, true);
            b.Step(t);
            if (b.GetRole() == Role::Active)
                takeoverAt = t;
        }
        EXPECT_EQ(takeoverAt, c.takeoverAt) << b.LastReason();
    }
}

// A standby being stopped takes over on no silence: it ends within moments
// (a partner started again meanwhile would find no active side), and a
// partner back from an absence takes it that a stopping run never acts.
TEST(PairState, ASideBeingStoppedTakesOverOnNoSilence)
{
    for (const bool stopping : {false, true}) {
        SCOPED_TRACE(stopping ? "being stopped" : "not being stopped");
        Gateway::Pair::PairState b(StandbyBWithAWitness(), 1, 1000);
        b.SetFaults(stopping ? Gateway::Pair::Stopping : 0);
        Gateway::Pair::Report r;
        r.incarnation = 9;
        r.role = Role::Active;
        for (uint64_t t = 1000; t <= 4000; t += 10) {
            if (t <= 1500 && t % 50 == 0) {
                ++r.seq;
                r.sentAt = t;
                r.echoSentAt = b.MakeReport(t).sentAt;
                b.OnReport(t, Gateway::Pair::Path::Link, r);
            }
            if (t % 100 == 0)
                b.OnWitness(t, true);
            b.Step(t);
        }
        EXPECT_EQ(b.GetRole(), stopping ? Role::Standby : Role::Active) << b.LastReason();
    }
}

// Side b takes over on the silence of a partner it met since its start, acts,
// and loses its lease (its thread held up past dead-ms, or its witness not
// answering for a while), then takes over again on the same silence. At the
// first takeover, a partner that has not heard b since its start may have
// acted while b was down: the records b holds are an earlier run's and may
// be older than what the partner served. At the second, what b holds that no
// centre got is what b took while it acted: the partner, silent on every
// path since before then, had no chance to act that it did not have before,
// and those records are the only copy of what b read.
TEST(PairState, RecordsTakenWhileActingStayOwnAfterALeaseRanOutOnASilentPartner)
{
    struct Case {
        const char* name;
        bool echoed;   // the partner's reports echoed one of b's before it fell silent
        bool absence;  // b does not step for 600 ms (else: its witness does not answer for 600 ms)
        bool atFirst;  // what b takes it at its first takeover
    };
    const Case cases[] = {
        {"heard, then held up", true, true, false},
        {"never heard back, then held up", false, true, true},
        {"never heard back, then its witness silent", false, false, true},
        {"heard, then its witness silent", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gateway::Pair::PairState::Config config;
        config.side = Side::B;
        config.deadMs = 400;
        config.guardMs = 300;
        config.silentTakeover = true;
        // Times from 1000: an echo of 0 is no echo.
        Gateway::Pair::PairState b(config, 1, 1000);
        Gateway::Pair::Report r;
        r.incarnation = 9;
        std::vector<bool> atTakeover;
        for (uint64_t t = 1000; t <= 6000; t += 10) {
            const bool away = c.absence && t > 3000 && t < 3600;
            const bool witnessSilent = !c.absence && t > 3000 && t < 3600;
            if (away)
                continue;
            if (t >= 1010 && t <= 1500 && t % 50 == 0) {
                ++r.seq;
                r.sentAt = t;
                r.echoSentAt = c.echoed ? b.MakeReport(t).sentAt : 0;
                b.OnReport(t, Gateway::Pair::Path::Link, r);
            }
            if (t % 100 == 0)
                b.OnWitness(t, !witnessSilent);
            const bool superseded = b.PartnerMayHaveSupersededOwnRecords(true);
            const Role before = b.GetRole();
            b.Step(t);
            if (before != Role::Active && b.GetRole() == Role::Active)
                atTakeover.push_back(superseded);
            if (t == 3000) {
                ASSERT_TRUE(b.IsActive(t));
            }
            if (t == 3600) {
                ASSERT_EQ(b.GetRole(), Role::Standby) << "its lease ran out";
            }
        }
        ASSERT_EQ(atTakeover.size(), 2u);
        EXPECT_EQ(atTakeover[0], c.atFirst);
        EXPECT_FALSE(atTakeover[1]) << "records it took while it acted";
    }
}

} // namespace

} // namespace pair_state_test
