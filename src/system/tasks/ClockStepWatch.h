#pragma once
// Timer tasks wait for absolute times of the process's monotonic clock, and
// the I/O service waits for them with a relative kernel timer computed when
// the earliest task was armed. A step of the wall clock moves neither, so it
// runs no task early or late. What the watch is for is a clock whose time
// passes without the kernel knowing (a test's fake clock): every I/O service
// then has to look at its timers again; nothing else wakes them while they
// are not due. A step of the wall clock the kernel reports makes the services
// look too, which finds nothing new.
//
// Each I/O service with timer tasks carries one watch (made by the first
// TaskIoBase on it). It learns of steps of the system clock from the kernel
// (a real-time timer cancelled when the clock is set), at no cost while the
// clock is left alone. Where the kernel cannot report steps, the I/O service
// falls back to looking at its timers every 10 ms.
#include <sys/types.h>

#include <cstddef>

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

// How a watch hears of steps from the kernel: a descriptor that turns
// readable when the clock is set, a read of it that fails with ECANCELED
// after a step, and the arming again for the next step. The production form
// is a real-time timer that the kernel cancels when the clock is set. A test
// installs a stand-in to report a step as the kernel does, without setting
// the clock; the watches made after the call use it.
struct ClockStepTimer {
    int (*open)();                                         // -1: steps are not reported
    ssize_t (*read)(int fd, void* buffer, std::size_t length);
    bool (*rearm)(int fd);
};
// Answers the timer it replaces.
ClockStepTimer SetClockStepTimer(const ClockStepTimer& timer);

} // namespace Gateway
