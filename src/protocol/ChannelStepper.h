#pragma once
// The thread that runs the steps channels ask for when their ports have
// received bytes. The socket manager and the port I/O thread only queue the
// channel here; one thread, woken once per burst, steps the queued channels
// in turn under each channel's lock. A dedicated thread keeps such a step one
// wake-up away from the received bytes: the I/O service's pool would hand a
// handler posted from outside to whichever of its threads is free, often
// waking both (the one waiting for its timers, too).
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

} // namespace ChannelStepper
