#pragma once
// The thread that runs the steps channels ask for when their ports have
// received bytes. The port I/O thread only queues the channel here; one
// thread, woken once per burst, steps the queued channels in turn under each
// channel's lock. The socket manager's thread runs the steps its own pass
// asked for itself, right after the pass (BeginDeferring, RunDeferred). A
// dedicated thread keeps such a step one wake-up away from the received
// bytes: the I/O service's pool would hand a handler posted from outside to
// whichever of its threads is free, often waking both (the one waiting for
// its timers, too).
//
// Process-wide; the program starts it once the core runs. Until it is
// started (and after it is stopped) a channel's step on receive goes
// through the channel's strand on the I/O service, as tests run it.
class CChannel;

namespace ChannelStepper {

void Start();
// Ends the thread after the step in progress; queued steps are dropped.
void Stop();
bool IsRunning();
// Queues the channel's step (once while it is queued); false when the
// stepper does not run.
bool Post(CChannel* channel);
// The channel goes: dropped from the queue; waits while its step runs.
void Forget(CChannel* channel);

// The socket thread's side, run around each of its passes while the stepper
// runs (Start sets them as the socket manager's pass hooks). From
// BeginDeferring on, the steps this thread asks for are queued without
// waking the stepper; RunDeferred, once the pass has let go of its lock,
// runs the queued steps on this thread (a few at most, and none whose
// channel another thread holds: those the stepper takes). A centre's
// confirmation is then answered one thread's wake-up sooner.
void BeginDeferring();
void RunDeferred();

} // namespace ChannelStepper
