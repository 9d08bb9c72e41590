#pragma once
// Timer tasks wait for absolute times of the process clock, but the I/O
// service waits for them with a relative kernel timer computed when the
// earliest task was armed. A step of the clock therefore has to make every
// I/O service look at its timers again; nothing else wakes them while they
// are not due.
//
// Each I/O service with timer tasks carries one watch (made by the first
// TaskIoBase on it). It learns of steps of the system clock from the kernel
// (a real-time timer cancelled when the clock is set), at no cost while the
// clock is left alone. Where the kernel cannot report steps, the I/O service
// falls back to looking at its timers every 10 ms.
namespace boost::asio {
class io_context;
} // namespace boost::asio

namespace Gateway {

// Makes sure io carries its watch (done by every TaskIoBase).
void WatchClockSteps(boost::asio::io_context& io);

// After a step of the process clock that the kernel does not see (a test's
// fake clock): every watched I/O service compares its timers with the new
// time at once, so a task whose expiry the step has passed runs now.
void NotifyClockStepped();

} // namespace Gateway
