#pragma once
// The Sparkplug edge node's birth/death sequence (bdSeq) as a pair of
// gateways shares it: the active side's edge node notes the bdSeq its next
// session will use each time it saves it; the pair sends that in its reports;
// the standby adopts the active partner's, so when it becomes the active side
// its first session is born with the bdSeq that follows the old active's
// (whose death certificate carried the one before). Without a pair nothing
// is noted or adopted. Any thread.
#include <cstdint>
#include <optional>

namespace Gateway::System {

// The edge node saved the bdSeq of its next session.
void NoteNextBdSeq(uint64_t next);
// The value last noted, if any (what this side's reports carry).
std::optional<uint64_t> NextBdSeq();

// The pair: the active partner's next bdSeq, heard at the standby. Ignored
// while the pair lets this side act.
void AdoptPartnerBdSeq(uint64_t next);
// The edge node, before it opens a session: the value adopted since it last
// asked (taken out: asked again, none), or none.
std::optional<uint64_t> TakeAdoptedBdSeq();

// Forgets both (tests).
void ClearPairBdSeq();

} // namespace Gateway::System
