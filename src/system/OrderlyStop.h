#pragma once
// Whether the program's orderly stop has begun: a signal, a restart, a
// granted reboot or power-off that the core carries out shortly (about
// 1.5 s), after which every channel and socket is closed. Meanwhile the
// stations that serve control centres send nothing new, only what they
// owe for requests they took, and go on taking the centres'
// acknowledgements of what they sent: the journal's marks then hold what
// each centre confirmed when the connection closes. Lock-free: read on
// every step of a centre's station.

namespace Gateway::System {

bool OrderlyStopBegun();
void BeginOrderlyStop();
// The stop was not carried out after all (a reboot the machine refused, a
// later request that stops nothing): serving goes on as before; tests.
void CancelOrderlyStop();

} // namespace Gateway::System
