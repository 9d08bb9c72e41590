#pragma once
// What the gateway serves, as a side of a pair weighs it (its faults: a
// field line that lost every device, no centre connected, a journal that
// cannot write), is counted on the main tick from the state of the
// channels' protocols and ports and of the event journal. Whatever changes
// one of those inputs says so here, on whatever thread, after the change:
// the tick counts again as soon as it can, and never needs to look on its
// own between two changes.
//
// The inputs that say so: a master protocol taken out of polling or back
// into it, a port's line or connection opened or closed (a TCP port, a
// serial line, a virtual port bound), a channel moved to its next port, the
// journal's disk failing or taking writes again, and the end of the
// gateway's configuration pass.
//
// Process-wide and lock-free: the reporting code does not know who counts.
#include <cstdint>

namespace Gateway::System {

// One more change: counted, then the waker (if any) is called. Any thread,
// any lock held (the waker takes only locks of its own).
void ServiceStateChanged();
// How many changes were reported since the start. A counter that read N
// before counting has seen every change reported before N was read.
uint64_t ServiceStateChanges();
// Who counts: called after each change (nullptr: nobody). The program sets
// it once, before the main tick starts; it must not call back into the
// code that reports.
void SetServiceStateWaker(void (*waker)());

} // namespace Gateway::System
