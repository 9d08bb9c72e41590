#pragma once
// Whether this gateway may act now: poll its field devices, serve data
// transfer to its centres. Always, unless it is one side of a pair of
// gateways (see src/pair), which then grants it a lease: until a time of the
// steady clock while it is the active side, none while it is the standby.
// A lease that has run out (a process frozen and woken up) grants nothing.
// Lock-free: read on every step of every channel.
#include <cstdint>
#include <functional>

namespace Gateway::System {

// True where no pair is configured, else while the lease lasts.
bool MayAct();

// The pair's lease: from now on MayAct answers whether the steady clock (in
// milliseconds since its epoch) is before untilMs; 0: not active.
void SetActingLease(uint64_t untilMs);
// How many leases that let the side act when set were set since the start:
// a side that may not act now and counts another number than when it last
// looked has acted since (however briefly).
uint64_t LeasesGranted();
// Work that must follow at once when this side stops acting (the tick's
// steps that end a centre's data transfer, the socket thread's drops below
// the connections): called on the thread that sets the lease, once per turn
// of acting, when SetActingLease finds that a side which could act may act
// no more (a lease withdrawn at a yield, or run out: the pair's thread sets
// the lease again at its end). Nothing else would wake those threads: a
// side that no longer acts has no step due. A listener only wakes a thread
// (it runs under the gate's lock, and never adds or removes one). Answers an
// id for RemoveActingEndedListener; once that returns, the listener runs no
// more.
uint64_t AddActingEndedListener(std::function<void()> listener);
void RemoveActingEndedListener(uint64_t id);

// Back to acting always (the pair stopped; tests).
void ClearActingGate();
// Whether a pair grants the leases (SetActingLease called since the last
// ClearActingGate).
bool ActingGated();

// How long a side that may no longer act waits for the answers of field
// devices to the commands it handed them before it yielded; then each
// command still without one ends negatively.
constexpr uint32_t kDeviceAnswerHoldMs = 2000;

// The steady clock in milliseconds, as the lease counts it.
uint64_t SteadyMs();

} // namespace Gateway::System
