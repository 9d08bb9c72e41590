#include "system/thread/Thread.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace libcpp {
namespace {

// Process-wide sequence of thread objects; thread objects are created from
// one thread at a time.
int g_threadCounter = 0;

// Threads started and not yet reaped.
std::atomic<int> g_liveThreads{0};

} // namespace

Thread::Thread() : m_number(g_threadCounter++)
{
    pthread_cond_init(&m_ended, nullptr);
}

Thread::~Thread() { pthread_cond_destroy(&m_ended); }

void Thread::Start()
{
    // Running before the thread exists, so a Join() right after Start()
    // waits for the body.
    SetRunning(true);
    const int rc = pthread_create(&m_handle, nullptr, &Thread::Entry, this);
    if (rc != 0) {
        SetRunning(false);
        throw StartFailed(m_number);
    }
    m_joinable = true;
    ++g_liveThreads;
}

void* Thread::Entry(void* self)
{
    auto* thread = static_cast<Thread*>(self);
    try {
        thread->main();
    } catch (const std::exception&) {
        // A body that fails simply ends (LockFail included).
    }
    thread->SetRunning(false);
    return nullptr;
}

void Thread::SetRunning(bool running)
{
    Lock hold(m_runningLock);
    m_running = running;
    if (!running)
        pthread_cond_broadcast(&m_ended);
}

void Thread::RequestStop()
{
    Lock hold(m_stopLock);
    m_stop = true;
}

bool Thread::IsStopRequested() const
{
    Lock hold(m_stopLock);
    return m_stop;
}

bool Thread::IsRunning() const
{
    Lock hold(m_runningLock);
    return m_running;
}

void Thread::Join()
{
    if (IsRunning())
        RequestStop();
    {
        // Wait for the body to end on a condition, not by spinning.
        Lock hold(m_runningLock);
        while (m_running)
            pthread_cond_wait(&m_ended, hold.NativeHandle());
    }
    if (!m_joinable)
        return;
    const int rc = pthread_join(m_handle, nullptr);
    m_joinable = false;
    --g_liveThreads;
    if (rc != 0)
        throw std::runtime_error(std::string("Thread join failed: ") + std::strerror(rc));
}

void Thread::Kill()
{
    // The running lock is held from the test to the signal: the body may see
    // the stop request and end meanwhile, but it cannot get past marking
    // itself ended, so the signal always finds a live thread. (A signal to a
    // thread that is already exiting is dropped without an error.)
    Lock hold(m_runningLock);
    if (!m_running)
        return;
    RequestStop();
    pthread_kill(m_handle, SIGKILL);
}

void Thread::Sleep(uint32_t milliseconds)
{
    sleep(milliseconds / 1000);
    usleep((milliseconds - (milliseconds / 1000) * 1000) * 1000);
}

bool Thread::Yield()
{
    sched_yield();
    return true;
}

void Thread::Priority(int value)
{
    if (setpriority(PRIO_PROCESS, 0, value) != 0)
        throw std::runtime_error(std::string("Thread::Priority() - ") + std::strerror(errno));
}

int Thread::LiveCount() { return g_liveThreads.load(); }

int Thread::GetPriority() { return getpriority(PRIO_PROCESS, 0); }

} // namespace libcpp
