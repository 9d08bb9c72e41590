#include "system/PairBirthSequence.h"

#include <mutex>
#include <utility>

#include "system/ActingGate.h"

namespace Gateway::System {

namespace {

constexpr uint64_t kBdSeqValues = 256;

// The names are the file's own: the library may be compiled in batches.
struct BirthSequenceShared {
    std::mutex mutex;
    std::optional<uint64_t> noted;
    bool changed = false;
    std::optional<uint64_t> partner;
    bool unheard = false;
    bool listening = false;
    std::optional<uint64_t> partnerHolds;
};

BirthSequenceShared& TheBirthSequence()
{
    static BirthSequenceShared shared;
    return shared;
}

// Runs f on the shared state under its lock.
template <class F>
auto Shared(F f)
{
    BirthSequenceShared& shared = TheBirthSequence();
    std::lock_guard<std::mutex> hold(shared.mutex);
    return f(shared);
}

} // namespace

bool BdSeqAfter(uint64_t a, uint64_t b)
{
    const uint64_t ahead = (a % kBdSeqValues + kBdSeqValues - b % kBdSeqValues) % kBdSeqValues;
    return ahead >= 1 && ahead < kBdSeqValues / 2;
}

void NoteNextBdSeq(uint64_t next)
{
    Shared([next](BirthSequenceShared& b) {
        b.changed = b.changed || b.noted != next;
        b.noted = next;
    });
}

std::optional<uint64_t> NextBdSeq()
{
    return Shared([](BirthSequenceShared& b) { return b.noted; });
}

bool TakeBdSeqChanged()
{
    return Shared([](BirthSequenceShared& b) { return std::exchange(b.changed, false); });
}

void AdoptPartnerBdSeq(uint64_t next)
{
    // Taken as it is, earlier or not: the partner's latest report is what
    // it holds now (an attempt it gave up before its CONNECT left takes its
    // value back). Its own value never goes back: the session takes the
    // later of the two.
    Shared([next](BirthSequenceShared& b) { b.partner = next % kBdSeqValues; });
}

void SetPartnerUnheard(bool unheard)
{
    Shared([unheard](BirthSequenceShared& b) { b.unheard = unheard; });
}

bool BdSeqSettled()
{
    if (!ActingGated())
        return true;
    return Shared([](BirthSequenceShared& b) { return !b.listening || !b.unheard; });
}

uint64_t BdSeqToTake(std::optional<uint64_t> saved)
{
    return Shared([saved](BirthSequenceShared& b) {
        uint64_t later = saved.value_or(0) % kBdSeqValues;
        if (b.partner && (!saved || !BdSeqAfter(later, *b.partner)))
            later = *b.partner;
        // The partner, unheard, takes the later of its own and ours (the
        // one it last heard) for a session: that value is spent.
        return b.unheard ? (later + 1) % kBdSeqValues : later;
    });
}

void SetPartnerListening(bool listening)
{
    Shared([listening](BirthSequenceShared& b) { b.listening = listening; });
}

void PartnerHeardBdSeq(std::optional<uint64_t> next)
{
    Shared([next](BirthSequenceShared& b) {
        b.partnerHolds = next;
        if (b.partnerHolds)
            *b.partnerHolds %= kBdSeqValues;
    });
}

bool PartnerKnowsBdSeq(uint64_t next)
{
    if (!ActingGated())
        return true;
    return Shared([next](BirthSequenceShared& b) {
        return !b.listening || (b.partnerHolds && !BdSeqAfter(next, *b.partnerHolds));
    });
}

void ClearPairBdSeq()
{
    Shared([](BirthSequenceShared& b) {
        b.noted.reset();
        b.changed = false;
        b.partner.reset();
        b.unheard = false;
        b.listening = false;
        b.partnerHolds.reset();
    });
}

} // namespace Gateway::System
