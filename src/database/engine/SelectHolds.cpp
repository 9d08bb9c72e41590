/*
 * Keeps at most one select per output and decides from it whether a command may go on. Command
 * stores a select, SelectAnswered confirms it and restarts its time, and a later execute through
 * Command uses it up. No timer ends a select: its age is worked out when a call looks at it, so an
 * expired one stays stored until a later call replaces or clears it.
 */
#include "database/engine/SelectHolds.h"

namespace Database {

const char* SelectVerdictText(SelectVerdict verdict)
{
    switch (verdict) {
    case SelectVerdict::Taken: return "";
    case SelectVerdict::HeldByAnother: return "the output is selected by another commander";
    case SelectVerdict::NotConfirmed: return "execute before the select was confirmed";
    case SelectVerdict::TimedOut: return "the select timed out";
    case SelectVerdict::Standby: return "this gateway is the standby of its pair";
    case SelectVerdict::QueueFull: return "three commands of the output wait for its device";
    }
    return "";
}

void SelectHolds::SetTimeout(uint32_t commander, uint32_t ms)
{
    if (ms == 0)
        m_timeouts.erase(commander);
    else
        m_timeouts[commander] = ms;
}

uint32_t SelectHolds::Timeout(uint32_t commander) const
{
    const auto found = m_timeouts.find(commander);
    return found == m_timeouts.end() ? kDefaultTimeoutMs : found->second;
}

bool SelectHolds::Expired(const Hold& hold, int64_t nowMs) const
{
    // The times are the monotonic clock's, which no step of the wall clock
    // moves; an age below zero (a clock that went back all the same)
    // counts as the time out.
    const int64_t age = nowMs - hold.sinceMs;
    // With the default of 10000 ms, an age of 10000 still stands and 10001 is out. The time-out is
    // looked up at each check, so a changed one also applies to selects already stored.
    return age < 0 || age > int64_t{Timeout(hold.owner)};
}

SelectVerdict SelectHolds::Command(uint32_t index, uint32_t commander, Step step, int64_t nowMs, bool& direct)
{
    direct = false;
    if (index >= m_holds.size())
        return SelectVerdict::Taken;
    Hold& hold = m_holds[index];
    if (hold.active && hold.owner != commander) {
        if (!Expired(hold, nowMs))
            return SelectVerdict::HeldByAnother;
        hold = Hold();
    }
    switch (step) {
    case Step::Select:
        hold = Hold{true, false, commander, nowMs};
        return SelectVerdict::Taken;
    case Step::Cancel:
        hold = Hold();
        return SelectVerdict::Taken;
    case Step::Execute:
        break;
    }
    if (!hold.active)
        return SelectVerdict::Taken;
    // The copy is judged after the hold is cleared, so an execute ends the select whatever the
    // verdict, and a repeated one finds none and is taken with direct false.
    const Hold own = hold;
    hold = Hold();
    // Checked before the confirmation, so a late execute of an unconfirmed select reports the
    // time-out.
    if (Expired(own, nowMs))
        return SelectVerdict::TimedOut;
    if (!own.confirmed)
        return SelectVerdict::NotConfirmed;
    direct = true;
    return SelectVerdict::Taken;
}

void SelectHolds::SelectAnswered(uint32_t index, uint32_t commander, bool confirmed, int64_t nowMs)
{
    if (index >= m_holds.size())
        return;
    Hold& hold = m_holds[index];
    // An answer that comes after the select ended or passed to another commander changes nothing,
    // and a repeated confirmation does not extend the time.
    if (!hold.active || hold.owner != commander || hold.confirmed)
        return;
    if (!confirmed) {
        hold = Hold();
        return;
    }
    hold.confirmed = true;
    hold.sinceMs = nowMs;
}

void SelectHolds::Cancel(uint32_t index, uint32_t commander)
{
    if (index < m_holds.size() && m_holds[index].active && m_holds[index].owner == commander)
        m_holds[index] = Hold();
}

void SelectHolds::Release(uint32_t commander)
{
    for (Hold& hold : m_holds)
        if (hold.active && hold.owner == commander)
            hold = Hold();
}

bool SelectHolds::Holds(uint32_t index, uint32_t commander, int64_t nowMs) const
{
    return index < m_holds.size() && m_holds[index].active && m_holds[index].owner == commander &&
           !Expired(m_holds[index], nowMs);
}

} // namespace Database
