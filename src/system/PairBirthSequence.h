#pragma once
// The Sparkplug edge node's birth/death sequence (bdSeq) as a pair of
// gateways shares it. Each side's edge node notes the bdSeq its next session
// will use each time it saves it; the pair sends that in its reports, and
// each side keeps the one in its partner's latest report. A session takes
// the later of its own saved value and the partner's, so the side that
// becomes active is born with a bdSeq after every one its partner used
// (whose death certificate carried the one before). A value a session takes
// is the pair's only once the partner has heard the next one: before its
// CONNECT leaves, the node waits until the partner has echoed a report of
// this side's that carried the value after it (or no partner is heard), so
// a side whose reports stop just after it took a value never leaves its
// partner to be born again with it. Without a pair nothing is noted,
// adopted or waited for. Any thread.
#include <cstdint>
#include <optional>

namespace Gateway::System {

// Whether bdSeq a comes after b: values 0 to 255 counted round, a is after
// b when it is 1 to 127 steps ahead of it.
bool BdSeqAfter(uint64_t a, uint64_t b);

// The edge node saved the bdSeq of its next session.
void NoteNextBdSeq(uint64_t next);
// The value last noted, if any (what this side's reports carry).
std::optional<uint64_t> NextBdSeq();
// The pair: whether the noted value changed since it last asked (a report
// carries it to the partner at once, not a heartbeat later).
bool TakeBdSeqChanged();

// The pair: the bdSeq in the partner's latest report (reports taken in the
// order the partner sent them: a slower path's older one is not).
void AdoptPartnerBdSeq(uint64_t next);
// The pair: whether the partner may have acted without this side hearing
// of it (PairState::PartnerMayHaveActedUnheard); set at each step.
void SetPartnerUnheard(bool unheard);
// The edge node, before it takes a bdSeq for a session: whether the value
// is settled. Not while the partner is heard but may have acted unheard:
// its report that echoes one of ours comes soon and says what it took
// (without it the session would take one more, for nothing). True without
// a pair.
bool BdSeqSettled();
// The edge node, before it opens a session: the bdSeq to take, the later
// of its own saved value (none: no file) and the partner's latest; one
// after that while the partner may have acted unheard (it may have been
// born with that value meanwhile, and died).
uint64_t BdSeqToTake(std::optional<uint64_t> saved);

// The pair: whether the partner is heard (and admitted) now; set at each
// step of the pair's thread.
void SetPartnerListening(bool listening);
// The pair: the partner's latest report echoed a report of this side's
// that carried `next`: the partner's latest of ours is that value (none:
// the report carried none, or it is not known which report it echoed).
void PartnerHeardBdSeq(std::optional<uint64_t> next);
// The edge node, before its CONNECT leaves: whether the partner holds
// `next` (the value after the one this session takes) or a later one, so
// it would never be born with this session's value. True without a pair
// and while no partner is heard (nothing can reach it).
bool PartnerKnowsBdSeq(uint64_t next);

// Forgets everything (tests).
void ClearPairBdSeq();

} // namespace Gateway::System
