#include "system/PairBirthSequence.h"

#include <mutex>

namespace Gateway::System {

namespace {

std::mutex g_mutex;
std::optional<uint64_t> g_noted;
std::optional<uint64_t> g_adopted;

} // namespace

void NoteNextBdSeq(uint64_t next)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    g_noted = next;
}

std::optional<uint64_t> NextBdSeq()
{
    std::lock_guard<std::mutex> hold(g_mutex);
    return g_noted;
}

void AdoptPartnerBdSeq(uint64_t next)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    g_adopted = next;
    // What this side reports from now on is the pair's latest, so a partner
    // that adopts from it again never goes back.
    g_noted = next;
}

std::optional<uint64_t> TakeAdoptedBdSeq()
{
    std::lock_guard<std::mutex> hold(g_mutex);
    std::optional<uint64_t> out;
    out.swap(g_adopted);
    return out;
}

void ClearPairBdSeq()
{
    std::lock_guard<std::mutex> hold(g_mutex);
    g_noted.reset();
    g_adopted.reset();
}

} // namespace Gateway::System
