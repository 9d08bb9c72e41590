#pragma once
// Base of every long-running thread of the program that is not a worker of
// the shared I/O service. A subclass implements main(), which loops until
// IsStopRequested() turns true; the owner starts the thread with Start(),
// asks it to finish with RequestStop() and waits for it with Join().
#include <cstdint>
#include <pthread.h>
#include <stdexcept>
#include <string>

#include "system/lock/Lock.h"

namespace libcpp {

class Thread {
public:
    class StartFailed : public std::runtime_error {
    public:
        explicit StartFailed(int number)
            : std::runtime_error("Failed to start thread #" + std::to_string(number)) {}
    };

    Thread();
    // Neither stops nor joins: the owner joins a started thread first.
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Runs main() on a new POSIX thread; throws StartFailed. Called at most
    // once per object.
    void Start();
    // Sets the stop flag; the body polls it.
    virtual void RequestStop();
    bool IsStopRequested() const;
    // True from Start() until the body has ended.
    bool IsRunning() const;
    // Asks a running thread to stop, waits until its body has ended and
    // reaps it; returns at once for a thread that was never started (or was
    // joined already). A failed join throws std::runtime_error.
    void Join();
    // If running: RequestStop(), then signal 9 to the thread. The system
    // cannot deliver that signal to one thread alone: it ends the process.
    // A kill of a started thread whose body has not ended is never lost,
    // however soon after Start() it comes.
    void Kill();
    int GetNumber() const { return m_number; }

    // Suspends the calling thread: whole seconds, then the rest in microseconds.
    static void Sleep(uint32_t milliseconds);
    // Gives up the processor once; always true.
    static bool Yield();
    // setpriority(PRIO_PROCESS, 0, value); throws std::runtime_error.
    static void Priority(int value);
    static int GetPriority();
    // The number of thread objects of the process whose POSIX thread was
    // started and not yet reaped by Join(): what an owner that joins its
    // threads leaves behind.
    static int LiveCount();

protected:
    // The thread body.
    virtual void main() = 0;

private:
    static void* Entry(void* self);
    void SetRunning(bool running);

    bool m_stop = false;
    int m_number;
    pthread_t m_handle{};
    bool m_joinable = false;  // a started POSIX thread not yet reaped
    bool m_running = false;
    Lock m_runningLock;
    Lock m_stopLock;
    pthread_cond_t m_ended;  // signalled, with m_runningLock, when the body ends
};

} // namespace libcpp
