#include "system/PairBirthSequence.h"

#include <mutex>

#include "system/ActingGate.h"

namespace Gateway::System {

namespace {

// The names are the file's own: the library may be compiled in batches.
struct BirthSequenceShared {
    std::mutex mutex;
    std::optional<uint64_t> noted;
    std::optional<uint64_t> adopted;
};

BirthSequenceShared& BirthSequence()
{
    static BirthSequenceShared shared;
    return shared;
}

} // namespace

void NoteNextBdSeq(uint64_t next)
{
    BirthSequenceShared& b = BirthSequence();
    std::lock_guard<std::mutex> hold(b.mutex);
    b.noted = next;
}

std::optional<uint64_t> NextBdSeq()
{
    BirthSequenceShared& b = BirthSequence();
    std::lock_guard<std::mutex> hold(b.mutex);
    return b.noted;
}

void AdoptPartnerBdSeq(uint64_t next)
{
    // Only a side that may not act follows its partner. The side that acts
    // holds the pair's latest value itself; a partner that reports itself
    // active beside it has just woken (it was frozen while it acted) and
    // reports the value it had then: taken here, this side would report it
    // on, and the next active would be born with a bdSeq the host has seen.
    if (ActingGated() && MayAct())
        return;
    BirthSequenceShared& b = BirthSequence();
    std::lock_guard<std::mutex> hold(b.mutex);
    b.adopted = next;
    // What this side reports from now on is the pair's latest, so a partner
    // that adopts from it again never goes back.
    b.noted = next;
}

std::optional<uint64_t> TakeAdoptedBdSeq()
{
    BirthSequenceShared& b = BirthSequence();
    std::lock_guard<std::mutex> hold(b.mutex);
    std::optional<uint64_t> out;
    out.swap(b.adopted);
    return out;
}

void ClearPairBdSeq()
{
    BirthSequenceShared& b = BirthSequence();
    std::lock_guard<std::mutex> hold(b.mutex);
    b.noted.reset();
    b.adopted.reset();
}

} // namespace Gateway::System
