/*
 * Counts the failed reads of each input object and passes a quality mark to the protocol only when
 * the object's state changes. Failed, Refused and Good share one state per object, and their
 * answer tells the caller whether there is a change to log.
 */
#include "protocol/ObjectRefresh.h"

#include "protocol/CProtocol.h"

// Mark casts one enumeration straight to the other, so differing numbers would flag an input of
// the wrong kind.
static_assert(uint32_t(ObjectRefresh::DigitalInput) == CProtocol::InputDigital &&
                  uint32_t(ObjectRefresh::AnalogInput) == CProtocol::InputAnalog &&
                  uint32_t(ObjectRefresh::CounterInput) == CProtocol::InputCounter,
              "an object's kind names the same input kind in both");

uint32_t ObjectRefresh::Limit() const
{
    const uint32_t limit = m_limit ? m_limit : m_protocol.getTimeoutRemoveCount();
    return limit ? limit : 1;
}

const ObjectRefresh::State* ObjectRefresh::Find(Kind kind, uint32_t number) const
{
    const auto found = m_states.find(Key(kind, number));
    return found == m_states.end() ? nullptr : &found->second;
}

bool ObjectRefresh::IsInvalid(Kind kind, uint32_t number) const
{
    const State* state = Find(kind, number);
    return state && state->invalid;
}

ObjectRefresh::Change ObjectRefresh::Failed(Kind kind, uint32_t number)
{
    State& state = m_states[Key(kind, number)];
    // The count stops at the limit and cannot overflow. With a limit of 3, the first two failures
    // answer Unchanged, the third marks the object, and a fourth finds it already marked.
    if (state.failures < Limit())
        ++state.failures;
    if (state.failures < Limit())
        return Unchanged;
    return MarkNotTopical(kind, number, state);
}

ObjectRefresh::Change ObjectRefresh::MarkNotTopical(Kind kind, uint32_t number, State& state)
{
    if (state.notTopical)
        return Unchanged;
    state.notTopical = true;
    Mark(m_protocol, kind, number, false, true);
    return NowNotTopical;
}

ObjectRefresh::Change ObjectRefresh::Refused(Kind kind, uint32_t number)
{
    State& state = m_states[Key(kind, number)];
    if (state.invalid)
        return Unchanged;
    // Independent of the failure count: one refusal is enough, and the failures counted so far
    // stay.
    state.invalid = true;
    Mark(m_protocol, kind, number, true, false);
    return NowInvalid;
}

ObjectRefresh::Change ObjectRefresh::Good(Kind kind, uint32_t number)
{
    const auto found = m_states.find(Key(kind, number));
    if (found == m_states.end())
        return Unchanged;
    State& state = found->second;
    const bool wasMarked = state.notTopical || state.invalid;
    // The entry is reset, not erased, so a later failure needs no new allocation. No mark is
    // cleared in the database here; that comes with the value the caller stores.
    state = State();
    return wasMarked ? NowGood : Unchanged;
}

void ObjectRefresh::Mark(CProtocol& protocol, Kind kind, uint32_t number, bool invalid, bool notTopical)
{
    protocol.MarkInput(static_cast<CProtocol::InputKind>(kind), number, invalid, notTopical);
}
