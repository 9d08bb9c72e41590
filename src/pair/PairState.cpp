#include "pair/PairState.h"

#include <algorithm>

#include "pair/Voter.h"

namespace Gateway::Pair {

const char* RoleName(Role role)
{
    switch (role) {
    case Role::Standby:
        return "standby";
    case Role::Claiming:
        return "claiming";
    case Role::Active:
        return "active";
    }
    return "?";
}

PairState::PairState(const Config& config, uint32_t incarnation, uint64_t now)
    : m_config(config), m_incarnation(incarnation), m_start(now), m_unheardFrom(now)
{
}

bool PairState::OnReport(uint64_t now, Path path, const Report& report)
{
    m_heardAt[static_cast<int>(path)] = now;
    m_partnerRefused = false;
    if (m_partner && m_partner->incarnation == report.incarnation && report.seq <= m_partner->seq)
        return false;
    m_partner = report;
    // It heard a report of ours made since we were unheard: what it says
    // now covers what it did meanwhile.
    if (m_unheardFrom && report.echoSentAt >= *m_unheardFrom)
        m_unheardFrom.reset();
    // The partner's force order, where it is the later one (on the same
    // order number, the preferred side's). An order number no pair reaches
    // (one per operator's order) is no order: taken, the next order here
    // could not be later.
    if (report.forceSeq > kMaxForceSeq) {
        m_forceRefused = report.forceSeq;
        return true;
    }
    if (report.forceSeq > m_forceSeq ||
        (report.forceSeq == m_forceSeq && report.force != m_force && m_config.preferred != m_config.side)) {
        m_forceSeq = report.forceSeq;
        m_force = report.force;
    }
    return true;
}

void PairState::OnRefusedPartner(uint64_t now, Path path)
{
    m_heardAt[static_cast<int>(path)] = now;
    m_partnerRefused = true;
}

void PairState::OnWitness(uint64_t probeStart, bool ok)
{
    if (!ok) {
        m_witnessSince.reset();
        return;
    }
    // A probe started before this side came back from an absence shows
    // nothing of the time since.
    if (probeStart < m_awakeSince)
        return;
    if (!m_witnessOkAt || probeStart > *m_witnessOkAt)
        m_witnessOkAt = probeStart;
    if (!m_witnessSince)
        m_witnessSince = probeStart;
}

void PairState::Force(std::optional<Side> side)
{
    // Both numbers are at most kMaxForceSeq (a partner's beyond is never
    // taken): the order's number is later than every order either side
    // knows of, and never wraps.
    const uint64_t partner = m_partner && m_partner->forceSeq <= kMaxForceSeq ? m_partner->forceSeq : 0;
    m_forceSeq = std::max(m_forceSeq, partner) + 1;
    m_force = side;
}

std::optional<uint64_t> PairState::TakeRefusedForceSeq()
{
    std::optional<uint64_t> refused;
    refused.swap(m_forceRefused);
    return refused;
}

std::optional<std::string> PairState::Order(uint64_t now, bool force, std::optional<Side> side)
{
    if (!force) {
        if (!side || m_force == side)
            Force(std::nullopt);
        return std::nullopt;
    }
    if (!side)
        return std::string("no side to force");
    if (!PartnerHeard(now))
        return std::string("the partner is heard on no path");
    if (m_partnerRefused)
        return std::string("the partner's plant differs");
    Force(side);
    return std::nullopt;
}

std::optional<Side> PairState::EffectiveForce() const
{
    return m_force;
}

bool PairState::PartnerHeard(uint64_t now) const
{
    return Heard(m_heardAt[0], now) || Heard(m_heardAt[1], now);
}

uint8_t PairState::Faults(uint64_t now) const
{
    return static_cast<uint8_t>((m_localFaults & ~PairLinkLost) | (Heard(m_heardAt[0], now) ? 0 : PairLinkLost));
}

void PairState::Become(Role role, std::string reason)
{
    m_role = role;
    m_reason = std::move(reason);
    if (role != Role::Claiming)
        m_claimId = 0;
}

uint64_t PairState::Lease() const
{
    // Where the partner never takes over a silent side, nothing can make
    // two sides act: the active side needs no lease.
    if (!m_config.silentTakeover)
        return UINT64_MAX;
    uint64_t lease = 0;
    // The partner echoed the send time of one of our reports: it has heard
    // us at or after that time, and takes over no earlier than dead-ms +
    // guard-ms after it last heard us. Times before this start are another
    // run's.
    if (m_partner && m_partner->echoSentAt >= m_start)
        lease = m_partner->echoSentAt + m_config.deadMs;
    if (m_witnessOkAt)
        lease = std::max(lease, *m_witnessOkAt + m_config.deadMs);
    return lease;
}

bool PairState::Step(uint64_t now)
{
    const Role before = m_role;
    // A side that has not stepped for dead-ms (its process frozen or
    // suspended) was away: the witness's answers from before do not show it
    // on the station network all that time, and its paths to the partner,
    // closed by the partner meanwhile, are only being made again. Its
    // witness run starts anew, so it hears the partner before it could take
    // a silent partner for gone.
    if (m_lastStep && now > *m_lastStep && now - *m_lastStep >= m_config.deadMs) {
        m_awayWhileHeard = false;
        for (const auto& at : m_heardAt)
            m_awayWhileHeard = m_awayWhileHeard || (at && *at + m_config.deadMs > *m_lastStep);
        // A partner last heard standing by while it is being stopped never
        // acts again in that run: the voter never chooses it, and it takes
        // over on no silence. Only a run of it started after that one ended
        // could have acted meanwhile, on this side's silence: no earlier
        // than dead-ms + guard-ms after that run's start, which came after
        // the stopping run heard the report of ours its last report echoes.
        if (m_awayWhileHeard && m_partner && m_partner->role == Role::Standby && (m_partner->faults & Stopping) &&
            m_partner->echoSentAt >= m_start &&
            now < m_partner->echoSentAt + static_cast<uint64_t>(m_config.deadMs) + m_config.guardMs)
            m_awayWhileHeard = false;
        m_witnessSince.reset();
        m_witnessOkAt.reset();
        m_awakeSince = now;
        // Our reports stopped meanwhile: the partner may have taken us for
        // gone and acted.
        m_unheardFrom = now;
    }
    m_lastStep = now;
    // Kept only while this step's vote still turns on it.
    const std::optional<uint64_t> centreDifferenceSince = m_centreDifferenceSince;
    m_centreDifferenceSince.reset();
    const Side me = m_config.side;
    const Side other = Other(me);
    const bool heard = PartnerHeard(now);
    if (heard && m_partnerRefused) {
        m_ackClaimId = 0;
        EndHandover();
        if (m_role == Role::Claiming)
            Become(Role::Standby, "the partner's plant differs");
    } else if (heard && m_partner) {
        const Report& p = *m_partner;
        // Tracked whatever the roles, so a standby has waited it out by the
        // time the active yields.
        const uint8_t faultsDiffer =
            static_cast<uint8_t>((Faults(now) ^ p.faults) & static_cast<uint8_t>(kAllFaults & ~PairLinkLost));
        if (faultsDiffer == CentreLost)
            m_centreDifferenceSince = centreDifferenceSince.value_or(now);
        const bool centreSettling =
            m_centreDifferenceSince && now - *m_centreDifferenceSince < m_config.centreSettleMs;
        if (p.role == Role::Active) {
            m_ackClaimId = 0;
            EndHandover();
            if (m_role == Role::Active)
                Become(Role::Standby, "the partner is active too: this side yields");
            else if (m_role == Role::Claiming)
                Become(Role::Standby, "the partner is active");
        } else {
            VoterInput in;
            in.faults[Index(me)] = Faults(now);
            in.faults[Index(other)] = p.faults;
            // The pair link is one link: lost at one side, it is lost at
            // both, whichever noticed first. Counted for one side only, the
            // moment between the two noticing would move the work for
            // nothing (an active side that noticed first would yield).
            const uint8_t link = static_cast<uint8_t>((in.faults[0] | in.faults[1]) & PairLinkLost);
            in.faults[0] |= link;
            in.faults[1] |= link;
            in.active[Index(me)] = m_role == Role::Active;
            in.preferred = m_config.preferred;
            in.force = EffectiveForce();
            // Sides that differ in lost centre connections alone weigh them
            // only once the difference has lasted centre-settle-ms.
            if (centreSettling)
                for (uint8_t& f : in.faults)
                    f = static_cast<uint8_t>(f & ~CentreLost);
            const Side winner = Vote(in);
            const std::string why = in.force ? std::string("the operator forces side ") + SideName(*in.force)
                                             : "faults here: " + FaultNames(in.faults[Index(me)]) +
                                                   "; at the partner: " + FaultNames(p.faults);
            switch (m_role) {
            case Role::Active:
                if (winner != me) {
                    Become(Role::Standby, std::string("yields to side ") + SideName(other) + " (" + why + ")");
                    // Its journal is the pair's until the partner holds it
                    // all: the partner's claim waits for that.
                    m_ackClaimId = 0;
                    m_handoverSince = now;
                    m_handoverClaimSeen.reset();
                }
                break;
            case Role::Claiming:
                if (p.role == Role::Claiming && m_config.preferred != me) {
                    m_ackClaimId = p.claimId;
                    EndHandover();
                    Become(Role::Standby, "both sides claim: the preferred side goes first");
                } else if (winner != me) {
                    Become(Role::Standby, "withdraws its claim (" + why + ")");
                } else if (p.role == Role::Standby && p.ackClaimId == m_claimId) {
                    Become(Role::Active, std::string("side ") + SideName(other) + " acknowledged the claim (" + why + ")");
                }
                break;
            case Role::Standby:
                if (p.role == Role::Claiming) {
                    if (m_ackClaimId != p.claimId)
                        HandOver(now, p);
                } else {
                    m_ackClaimId = 0;
                    // A claim stands on a report of the partner's that has
                    // heard this side since it came back (or started): one
                    // read late (a connection's backlog from before this
                    // side was held up) may say standby of a partner that
                    // has acted since.
                    // Nor does a side still starting claim, unless the
                    // partner is being stopped (the work has to move): the
                    // faults it reports are only those it cannot rule out
                    // yet, and where the partner is starting too the voter
                    // would give the work to the preferred side alone, to
                    // take it away again at whichever side counts first.
                    if (winner == me && !m_unheardFrom && (m_faultsCounted || (p.faults & Stopping) != 0)) {
                        EndHandover();
                        Become(Role::Claiming, "the voter chooses this side (" + why + ")");
                        m_claimId = m_nextClaimId++;
                    }
                }
                break;
            }
        }
    } else {
        m_ackClaimId = 0;
        EndHandover();
        if (m_role == Role::Claiming)
            Become(Role::Standby, "the partner fell silent during the claim");
        // A side being stopped takes over on no silence: it ends within
        // moments, and would leave the station without an active side again.
        if (m_role == Role::Standby && m_config.silentTakeover && (m_localFaults & Stopping) == 0) {
            uint64_t heard = m_start;
            for (const auto& at : m_heardAt)
                if (at)
                    heard = std::max(heard, *at);
            uint64_t last = heard;
            // This side could hear the partner only while it was on the
            // station network itself: the partner's silence counts from the
            // start of the witness's answers, where that is later. (The
            // partner, on the network meanwhile, acts under the witness's
            // answers to it; were it cut off just after this side came back,
            // before its reports got through, its lease runs dead-ms from
            // then, and this side waits dead-ms + guard-ms.)
            if (m_witnessSince)
                last = std::max(last, *m_witnessSince);
            // Nor could it hear the partner on a path it had closed (silent
            // for dead-ms) until the path was made again: the partner, held
            // up for a moment, may have gone on acting under its witness's
            // answers, its reports meeting the closed path. Its reports on
            // the new path are awaited as long.
            if (m_pathUpAt)
                last = std::max(last, *m_pathUpAt);
            // The witness answers now, and has answered without a break for
            // dead-ms: this side has been on the station network long enough
            // to hear the partner there, were it there. (A side that has just
            // come back to the network hears the partner first.)
            const bool witness = m_witnessOkAt && now - *m_witnessOkAt < m_config.deadMs && *m_witnessOkAt >= last &&
                                 m_witnessSince && now - *m_witnessSince >= m_config.deadMs;
            // The line says how long the partner has really been silent,
            // and, where the witness's answers began later, how long they
            // have lasted: the wait counted from them.
            if (witness && now - last >= static_cast<uint64_t>(m_config.deadMs) + m_config.guardMs)
                Become(Role::Active, "the partner has been silent on every path for " + std::to_string(now - heard) +
                                         " ms and the witness answers" +
                                         (last > heard ? " (without a break for " + std::to_string(now - last) + " ms)"
                                                       : std::string()));
        }
    }
    if (m_role == Role::Active) {
        m_leaseUntil = Lease();
        m_served = m_served || now < m_leaseUntil;
        // A lease that ran out while the partner is heard standing by, and
        // this side was not away long enough for it to act (its thread held
        // up for less than dead-ms on a loaded machine: its reports went out
        // late, so the partner's echoes are old), is renewed by the partner's
        // echo of the report this side sends now, or by the witness's next
        // answer: the side keeps its role meanwhile and acts only once the
        // lease holds again (IsActive). Going standby would leave the station
        // without an active side until the partner claimed. Not renewed
        // within dead-ms, it yields.
        const bool partnerStandsBy = heard && !m_partnerRefused && m_partner && m_partner->role == Role::Standby &&
                                     !m_unheardFrom;
        if (now >= m_leaseUntil && !(partnerStandsBy && now < m_leaseUntil + m_config.deadMs))
            Become(Role::Standby, heard ? "isolated: its lease ran out and the partner does not renew it"
                                        : "isolated: the partner is silent on every path and the witness does not answer");
    }
    if (m_role != before)
        m_lastChange = now;
    return m_role != before;
}

uint64_t PairState::NextDeadline(uint64_t now) const
{
    uint64_t next = UINT64_MAX;
    const auto at = [&](uint64_t t) {
        if (t > now)
            next = std::min(next, t);
    };
    for (const auto& heard : m_heardAt)
        if (heard)
            at(*heard + m_config.deadMs);
    if (m_role == Role::Active) {
        at(m_leaseUntil);
        at(m_leaseUntil + m_config.deadMs);
    }
    if (m_witnessOkAt)
        at(*m_witnessOkAt + m_config.deadMs);
    if (m_witnessSince)
        at(*m_witnessSince + m_config.deadMs);
    if (m_role == Role::Standby && m_config.silentTakeover) {
        uint64_t last = m_start;
        for (const auto& heard : m_heardAt)
            if (heard)
                last = std::max(last, *heard);
        if (m_witnessSince)
            last = std::max(last, *m_witnessSince);
        if (m_pathUpAt)
            last = std::max(last, *m_pathUpAt);
        at(last + m_config.deadMs + m_config.guardMs);
    }
    if (m_handoverClaimSeen)
        at(*m_handoverClaimSeen + m_config.handoverMs);
    if (m_centreDifferenceSince)
        at(*m_centreDifferenceSince + m_config.centreSettleMs);
    if (m_lastChange)
        at(*m_lastChange + 1);
    return next;
}

void PairState::HandOver(uint64_t now, const Report& p)
{
    // A side that did not yield (it never acted, or acted before it was
    // restarted) holds nothing the pair needs: its records beyond the
    // partner's are the ones a new active's journal replaces. But where it
    // acted since its start and lost its role without yielding (its lease
    // ran out on a loaded machine), and the claiming partner's journal is
    // behind this side's, this side's records beyond the partner's are the
    // pair's newest: the partner takes them before its claim is
    // acknowledged, as from a side that yields. The partner's journal is
    // behind where it has acted nothing since its own start (a box started
    // again), or where it is a prefix of this side's: a partner that acted
    // earlier and has followed this side since wrote nothing of its own
    // after the records both hold. (A partner that acted and holds records
    // this side lacks is newer: acknowledged at once.)
    if (!m_handoverSince) {
        const bool holdsNewer = m_served && (!p.served || m_partnerPrefix) && m_journalEnd != 0 &&
                                p.replicaNext != 0 && p.replicaNext < m_journalEnd;
        if (!holdsNewer) {
            m_ackClaimId = p.claimId;
            return;
        }
        m_handoverSince = now;
    }
    if (!m_handoverClaimSeen) {
        m_handoverClaimSeen = now;
        m_lastHandoverClaim = now;
    }
    // The partner keeps no journal, or this side none: nothing to hand over.
    const bool held = m_journalEnd == 0 || p.replicaNext == 0 || p.replicaNext >= m_journalEnd;
    if (!held) {
        const uint64_t waited = now - *m_handoverClaimSeen;
        if (waited < m_config.handoverMs)
            return;
        m_lapse = Lapse{p.replicaNext, m_journalEnd, waited};
    }
    m_ackClaimId = p.claimId;
    EndHandover();
}

void PairState::EndHandover()
{
    m_handoverSince.reset();
    m_handoverClaimSeen.reset();
}

std::optional<PairState::Lapse> PairState::TakeHandoverLapse()
{
    std::optional<Lapse> lapse;
    lapse.swap(m_lapse);
    return lapse;
}

Report PairState::MakeReport(uint64_t now)
{
    Report r;
    r.incarnation = m_incarnation;
    r.seq = ++m_seq;
    r.sentAt = now;
    r.echoSentAt = m_partner ? m_partner->sentAt : 0;
    r.role = m_role;
    r.faults = Faults(now);
    r.claimId = m_role == Role::Claiming ? m_claimId : 0;
    r.ackClaimId = m_ackClaimId;
    r.force = m_force;
    r.forceSeq = m_forceSeq;
    r.served = m_served;
    return r;
}

} // namespace Gateway::Pair
