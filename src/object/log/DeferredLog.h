#pragma once
// Lines that a hot path logs in bursts, one per object (the status of every
// object of a general interrogation), cost the burst little: the caller checks
// the level, formats the short text into a record of its own and queues it;
// a writer thread writes the records, in the order they were queued: to the
// gateway's own log files formatted straight into blocks, the bytes the
// logging library would write, otherwise through the logging library. The
// writer wakes once per 50 ms while lines keep coming and writes what came
// meanwhile (each line within about 50 ms), stamped with the time it is
// written; lines logged directly may come between them.
//
// Until the writer is started (and after it is stopped) a line is logged at
// once on the calling thread, so tests and tools see every line when the call
// returns.
#include <chrono>
#include <cstddef>
#include <string_view>

#include "object/model/LoggerFwd.h"

namespace Gateway::Object::DeferredLog {

// The longest text of one line logged by Info; a longer text is cut.
constexpr std::size_t MaxText = 52;
// The longest text InfoLine queues (a line of more than MaxText bytes takes
// a slot of the queue for every 64 of its bytes).
constexpr std::size_t MaxLine = 8192;

// Logs text at INFO on logger, through the writer when it runs. The caller
// has checked that INFO is enabled; length is the text's length. When the
// queue is full the caller waits for room: no line is dropped.
void Info(const log4cxx::LoggerPtr& logger, const char* text, std::size_t length);
// The same for a text of any length, which is never cut: one longer than
// MaxLine is logged at once on the calling thread (before lines still
// queued).
void InfoLine(const log4cxx::LoggerPtr& logger, std::string_view text);

// The same for a line whose place among the lines of other threads counts
// (the database's event lines, logged under its lock in the order of the
// events): it is queued at once, after the lines the thread's batch holds,
// never held back in the batch while another thread's lines go ahead.
void InfoLineInOrder(const log4cxx::LoggerPtr& logger, std::string_view text);

// While a Batch lives on a thread, the lines that thread logs are queued
// together (a few dozen under one lock) when it ends, or as they fill a
// batch; batches may nest.
class Batch {
public:
    Batch();
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
};

// Starts the writer thread (once; later calls do nothing).
void Start();
// Writes every queued line and ends the writer; from then on lines are
// logged at once. Called before the logging library shuts down.
void Stop();
// The bytes of the writer's queue resident in memory now, in whole pages
// (diagnostics and tests): the pages of its usual backlog, and those of a
// burst while it is written and until the queue has stayed empty for the
// release delay (2 s).
std::size_t ResidentQueueBytes();
// Test seam: how long the queue stays empty before a burst's pages go
// back; returns the delay set before. A writer waiting takes the new delay
// at once.
std::chrono::milliseconds SetReleaseDelay(std::chrono::milliseconds delay);
// Test seam: the clock the release delay is measured on (the steady clock
// when null); returns the clock set before. While a test's clock is set the
// writer does not wait for the delay on its own: ReleaseIfDue looks at the
// clock.
using ReleaseClock = std::chrono::steady_clock::time_point (*)();
ReleaseClock SetReleaseClock(ReleaseClock clock);
// Test seam: the writer runs and waits with an empty queue (every line
// queued is written, and the time the queue emptied is taken).
bool WriterIdle();
// Test seam: with the queue empty, gives a burst's pages back when the
// release delay has passed by the clock since the queue emptied; answers
// whether it gave any back.
bool ReleaseIfDue();

} // namespace Gateway::Object::DeferredLog
