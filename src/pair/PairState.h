#pragma once
// One side's part in choosing the pair's active side: a pure state machine
// driven by the partner's reports (heartbeats, on the pair link and on the
// station path), the witness probes, its own faults, an operator's force and
// the time (milliseconds of a monotonic clock, given by the caller). It owns
// no socket and no timer.
//
// The rules:
//  - While the partner is heard on any path, the voter chooses (Vote). A
//    standby the voter chooses claims (Claiming) and becomes active only
//    when the partner, standby, acknowledges that claim; two claims at once:
//    the preferred side keeps its claim. A side that hears the partner
//    active yields at once, whatever the voter says.
//  - The active side acts under a lease: until dead-ms after the send time
//    of its latest report the partner has echoed back, or after the start
//    of its latest witness probe that answered. The partner takes over only
//    after dead-ms + guard-ms of silence from it, which starts no earlier
//    than that send time; so the lease has ended before the partner acts.
//    Whatever acts (the field polls, the centre's data transfer, the MQTT
//    session) asks IsActive(now), which answers false once the lease has
//    run out, even in a process that was frozen and woke up.
//  - A standby that hears the partner on no path takes over only where the
//    plant gives a witness and the station path (SilentTakeover), and only
//    when the witness has answered it without a break for dead-ms (it is on
//    the station network, where it would hear the partner) and dead-ms +
//    guard-ms have passed since it last heard the partner, and never while
//    it is being stopped. Silence alone never makes a side active.
//  - An active side that hears the partner on no path and whose witness
//    does not answer yields when its lease ends.
//  - A side that yields to a partner it hears hands its journal over: it
//    acknowledges the partner's claim only once the partner's reports say
//    its journal holds everything this side's holds (SetJournalEnd), so the
//    new active never starts without what the old one read last. A claim
//    still lacking records handoverMs after the yield is acknowledged
//    anyway; HandoverLapse() then names what the partner lacks. A side
//    that lost its role without yielding (its lease ran out) hands its
//    journal over the same way where it has acted since its start and the
//    claiming partner's journal is behind it: the partner has not acted
//    since its start (a box started again), or its journal is a prefix of
//    this side's (it followed this side's records and has written none
//    since); the partner's journal would otherwise replace the newer one.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "pair/PairSettings.h"
#include "pair/Voter.h"

namespace Gateway::Pair {

enum class Role : uint8_t { Standby = 0, Claiming = 1, Active = 2 };
const char* RoleName(Role role);

enum class Path : uint8_t { Link = 0, Station = 1 };

// What a side tells its partner in every heartbeat.
struct Report {
    uint32_t incarnation = 0;  // differs after each start of the sender
    uint32_t seq = 0;          // counts the sender's reports of this incarnation
    uint64_t sentAt = 0;       // the sender's clock when sent
    uint64_t echoSentAt = 0;   // sentAt of the latest report it received from us (0: none)
    Role role = Role::Standby;
    uint8_t faults = 0;
    uint32_t claimId = 0;      // the sender's claim, while Claiming
    uint32_t ackClaimId = 0;   // our claim the sender holds off for (0: none)
    std::optional<Side> force; // the operator's force the sender knows of
    uint64_t forceSeq = 0;     // its order: the higher wins
    uint64_t replicaNext = 0;  // the sequence the sender's replication log appends next (0: none)
    uint32_t replicaTail = 0;  // RecordDigest of the record before replicaNext (0: none held)
    std::optional<uint64_t> bdSeq;  // the bdSeq of the sender's next Sparkplug session (none: no edge node)
    // The sender has acted (been active within its lease) since its start:
    // its journal may hold what its centres got and its device answered.
    bool served = false;
};

// The largest order number a side takes from its partner's report: each
// operator's order adds one, so no pair comes near it; a report beyond it
// (a fault of the partner's) leaves this side's force as it was.
constexpr uint64_t kMaxForceSeq = uint64_t{1} << 48;

class PairState {
public:
    struct Config {
        Side side = Side::A;
        Side preferred = Side::A;
        uint32_t deadMs = 400;
        uint32_t guardMs = 300;
        bool silentTakeover = false;
        // How long a side that yielded waits for its partner's journal to
        // hold everything its own holds before it acknowledges the claim.
        uint32_t handoverMs = 2000;
        // How long a difference in lost centre connections alone must last
        // before it moves the work: a centre opens its connections to the
        // two sides one after the other, and each side counts the lost
        // connection from its own start, so for a moment one side lacks a
        // centre that the other holds (or holds one the other does not
        // hold yet) with no fault anywhere.
        uint32_t centreSettleMs = 3000;
    };
    // What a claim acknowledged at the handover's bound leaves behind: the
    // records from `from` up to (not including) `to` that the partner's
    // journal lacks.
    struct Lapse {
        uint64_t from = 0;
        uint64_t to = 0;
        uint64_t waitedMs = 0;
    };
    PairState(const Config& config, uint32_t incarnation, uint64_t now);

    // A report of the partner received on a path at now; older reports of
    // the same incarnation (another path may be slower) are ignored: answers
    // whether it was taken as the partner's latest.
    bool OnReport(uint64_t now, Path path, const Report& report);
    // A partner that answered on a path at now but was refused (its plant
    // differs): it is there, so this side never takes it for gone, but
    // nothing it says counts.
    void OnRefusedPartner(uint64_t now, Path path);
    // A path to the partner made at now: the partner proved the pair key on
    // a new connection (its process answers). A silent partner's silence
    // counts for the takeover from the latest such moment: this side could
    // not hear its reports on a path it had closed.
    void OnPathUp(uint64_t now) { m_pathUpAt = now; }
    // A witness probe started at probeStart answered (ok) or not.
    void OnWitness(uint64_t probeStart, bool ok);
    // Where this side's journal stands: the sequence it appends next (0: no
    // journal). A side that yielded acknowledges a claim only once the
    // partner reports at least as much.
    void SetJournalEnd(uint64_t next) { m_journalEnd = next; }
    // Whether the partner's journal, as its latest report gives it, is a
    // prefix of this side's: this side holds the record before the
    // partner's end, alike (or the partner's journal is empty).
    void SetPartnerJournalIsPrefix(bool prefix) { m_partnerPrefix = prefix; }
    // This side's own faults (Fault bits; PairLinkLost is its own to set),
    // with kFaultsUncounted while the side has not yet counted them since
    // its start: such a side claims no work but from a partner being
    // stopped (see Step).
    void SetFaults(uint8_t faults)
    {
        m_faultsCounted = (faults & kFaultsUncounted) == 0;
        m_localFaults = static_cast<uint8_t>(faults & ~kFaultsUncounted);
    }
    // An operator's order at this side: force a side, or none to end it.
    void Force(std::optional<Side> side);
    // An operator's order as a commander gives it: force `side` (force), or
    // end the force (of any side; with a side, only a force of that side).
    // A force is taken only while the partner is heard and admitted: it
    // learns the order from this side's reports, and the voter hands over
    // or takes over with it; heard on no path, the order could do neither
    // safely. Ending a force is always taken. Answers the refusal, or none
    // when taken.
    std::optional<std::string> Order(uint64_t now, bool force, std::optional<Side> side);

    // Runs the rules at now; answers whether the role changed, with the
    // reason in LastReason().
    bool Step(uint64_t now);
    // The earliest time after now at which Step could change something
    // with no new input (a report, a witness answer, a fault): a partner
    // heard no more on a path, the lease's end, the silent takeover's wait,
    // the witness's run, the handover's bound, and the next millisecond
    // after a change of role (a side gone standby may claim at once);
    // UINT64_MAX: none. The caller
    // steps at the latest then (and more often than every dead-ms: a side
    // that does not step for dead-ms takes itself for away).
    uint64_t NextDeadline(uint64_t now) const;
    // The report to send now (counts it).
    Report MakeReport(uint64_t now);

    Role GetRole() const { return m_role; }
    // Whether this side may act at now: active and within its lease.
    bool IsActive(uint64_t now) const { return m_role == Role::Active && now < m_leaseUntil; }
    // The end of the lease while active; 0 otherwise.
    uint64_t LeaseUntil() const { return m_role == Role::Active ? m_leaseUntil : 0; }
    const std::string& LastReason() const { return m_reason; }
    // The partner's claim this side holds off for (0: none).
    uint32_t AckClaimId() const { return m_ackClaimId; }
    // This side yielded to a partner it hears and has not yet acknowledged
    // its claim: its journal is still the pair's, sent on to the partner.
    bool HandingOver() const { return m_handoverSince.has_value(); }
    // This side has acted (been active within its lease) since its start.
    bool Served() const { return m_served; }
    // When a claim was last seen first while this side handed its journal
    // over (none yet): it is acknowledged handoverMs after that at the
    // latest. Kept once the handover ends.
    std::optional<uint64_t> LastHandoverClaim() const { return m_lastHandoverClaim; }
    // A claim acknowledged at the handover's bound since the last call, with
    // what the partner lacked; none otherwise (each lapse is told once).
    std::optional<Lapse> TakeHandoverLapse();
    // Own faults as the voter sees them at now (PairLinkLost when the link
    // has been silent dead-ms).
    uint8_t Faults(uint64_t now) const;
    bool PartnerHeard(uint64_t now) const;
    // Whether the partner's reports arrive on that path (its latest within
    // dead-ms).
    bool PartnerHeardOn(Path path, uint64_t now) const
    {
        return Heard(m_heardAt[static_cast<std::size_t>(path)], now);
    }
    // The partner's latest report, where it is admitted and heard at now.
    const Report* AdmittedPartner(uint64_t now) const
    {
        return PartnerAdmitted(now) && m_partner ? &*m_partner : nullptr;
    }
    uint32_t HandoverMs() const { return m_config.handoverMs; }
    // Heard, and its plant is this side's: its reports count.
    bool PartnerAdmitted(uint64_t now) const { return PartnerHeard(now) && !m_partnerRefused; }
    // Whether the partner may have acted (taken the work over, opened
    // sessions) without this side hearing of it: from this side's start,
    // and from its return from not stepping for dead-ms (its process held
    // up or frozen: its reports stopped, and the partner may have taken it
    // for gone), until a report of the partner's echoes one of this side's
    // sent since. Until then what the partner last reported may be stale.
    bool PartnerMayHaveActedUnheard() const { return m_unheardFrom.has_value(); }
    // The same, where this side was away (not stepping for dead-ms) since
    // it last heard the partner, not merely started, and the partner was
    // heard when the absence began. A partner silent on every path by then
    // (gone, or cut off) could not see this side fall quiet: the absence
    // gave it no cause to act that it did not have before, when this side
    // acted on its silence all the same. Nor could a partner last heard
    // standing by while being stopped (that run never acts again), unless
    // the absence lasted until a run started after it could have taken over.
    bool PartnerMayHaveActedWhileAway() const
    {
        return m_unheardFrom.has_value() && m_awakeSince != 0 && *m_unheardFrom == m_awakeSince && m_awayWhileHeard;
    }
    // Whether the records this side holds that no centre has got yet may be
    // older than what the partner served meanwhile (sent now, they would
    // come after newer values): where the partner may have acted while this
    // side was away (above), and, before this side has acted since its
    // start, where a partner met since the start (partnerMet) has not heard
    // this side yet: the records are an earlier run's. Records this side
    // took while it acted in this run are its own: a lease that ran out
    // since, with no absence the partner could see, gave the partner no
    // chance to act that it did not have before this side took them.
    bool PartnerMayHaveSupersededOwnRecords(bool partnerMet) const
    {
        return PartnerMayHaveActedWhileAway() || (partnerMet && m_unheardFrom.has_value() && !m_served);
    }
    std::optional<Side> EffectiveForce() const;
    // An order number of the partner's beyond kMaxForceSeq since the last
    // call (not taken), for one line.
    std::optional<uint64_t> TakeRefusedForceSeq();

private:
    bool Heard(const std::optional<uint64_t>& at, uint64_t now) const { return at && now - *at < m_config.deadMs; }
    void Become(Role role, std::string reason);
    // The partner claims while this side may hand its journal over: the
    // claim is acknowledged once the partner holds the journal, or at the
    // handover's bound.
    void HandOver(uint64_t now, const Report& partner);
    void EndHandover();
    uint64_t Lease() const;

    Config m_config;
    uint32_t m_incarnation;
    uint32_t m_seq = 0;
    uint64_t m_start;
    Role m_role = Role::Standby;
    std::string m_reason;
    uint8_t m_localFaults = 0;
    bool m_faultsCounted = true;

    std::optional<Report> m_partner;           // its latest report
    bool m_partnerRefused = false;             // its latest answer was refused
    std::array<std::optional<uint64_t>, 2> m_heardAt;  // by path: when its latest report arrived
    std::optional<uint64_t> m_pathUpAt;        // the latest path made to the partner
    std::optional<uint64_t> m_witnessOkAt;     // start of the latest probe that answered
    std::optional<uint64_t> m_witnessSince;    // start of the first of the answers since the last failure
    uint64_t m_leaseUntil = 0;
    std::optional<uint64_t> m_lastStep;        // the latest Step
    std::optional<uint64_t> m_lastChange;      // the latest Step that changed the role
    uint64_t m_awakeSince = 0;                 // when it last came back from not stepping for dead-ms
    bool m_awayWhileHeard = false;             // the partner was heard when that absence began
    std::optional<uint64_t> m_unheardFrom;     // see PartnerMayHaveActedUnheard

    uint32_t m_claimId = 0;       // our claim while Claiming
    uint32_t m_nextClaimId = 1;
    uint32_t m_ackClaimId = 0;    // the partner's claim we hold off for
    // Since when this side hands its journal over (it yielded to a partner
    // it hears); none once it acknowledged a claim or the handover ended.
    std::optional<uint64_t> m_handoverSince;
    // Since when the vote has turned on lost centre connections alone.
    std::optional<uint64_t> m_centreDifferenceSince;
    std::optional<uint64_t> m_handoverClaimSeen;  // the first claim seen while handing over
    std::optional<uint64_t> m_lastHandoverClaim;  // the latest handover's m_handoverClaimSeen
    uint64_t m_journalEnd = 0;
    bool m_partnerPrefix = false;
    std::optional<Lapse> m_lapse;
    // This side has acted (been active within its lease) since its start.
    bool m_served = false;

    std::optional<Side> m_force;
    uint64_t m_forceSeq = 0;
    std::optional<uint64_t> m_forceRefused;
};

} // namespace Gateway::Pair
