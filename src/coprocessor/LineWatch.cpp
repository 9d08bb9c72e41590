/*
 * Waits on a background thread until a descriptor has something to report, then makes the
 * schedule's step due at once. Watch arms one descriptor and the first report disarms it, so it
 * must be armed again for the next. The lock guards the descriptor, its generation and the report
 * count, while an eventfd gets the thread out of poll when the target changes.
 */
#include "coprocessor/LineWatch.h"

#include <cerrno>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "protocol/StepSchedule.h"

LineWatch::LineWatch() = default;

LineWatch::~LineWatch()
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_ending = true;
    }
    // The thread may be sleeping on the condition or in poll, so both are woken.
    m_changed.notify_all();
    Interrupt();
    if (m_thread.joinable())
        m_thread.join();
    // Closed only after the join, as the thread polls and reads this descriptor.
    if (m_wake >= 0)
        ::close(m_wake);
}

void LineWatch::Watch(int descriptor)
{
    if (descriptor < 0)
        return;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_descriptor == descriptor)
            return;
        const bool interrupt = m_descriptor >= 0;
        m_descriptor = descriptor;
        ++m_generation;
        if (!m_thread.joinable()) {
            // Created before the thread starts, because Run uses m_wake without the lock.
            m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            m_thread = std::thread([this] { Run(); });
        } else if (interrupt) {
            Interrupt();
        }
    }
    m_changed.notify_all();
}

void LineWatch::Cancel()
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_descriptor < 0)
        return;
    m_descriptor = -1;
    ++m_generation;
    Interrupt();
}

bool LineWatch::IsWatching() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_descriptor >= 0;
}

uint64_t LineWatch::GetReports() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_reports;
}

void LineWatch::Interrupt()
{
    if (m_wake < 0)
        return;
    const uint64_t one = 1;
    // A full counter still wakes the poll: nothing to do on failure.
    [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
}

void LineWatch::Run()
{
    for (;;) {
        int descriptor;
        uint64_t generation;
        {
            std::unique_lock<std::mutex> hold(m_lock);
            m_changed.wait(hold, [this] { return m_ending || m_descriptor >= 0; });
            if (m_ending)
                return;
            descriptor = m_descriptor;
            generation = m_generation;
        }
        pollfd watched[2] = {{descriptor, POLLIN, 0}, {m_wake, POLLIN, 0}};
        const int ready = ::poll(watched, m_wake >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno != EINTR) {
            // Cannot watch: the step is due at once rather than never.
            watched[0].revents = POLLERR;
        }
        if (m_wake >= 0 && watched[1].revents != 0) {
            uint64_t count;
            // Resets the counter; otherwise every later poll would return at once.
            [[maybe_unused]] const ssize_t n = ::read(m_wake, &count, sizeof count);
        }
        // A wake-up or a signal ended the poll, so start over with the current target.
        if (watched[0].revents == 0)
            continue;
        bool report = false;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            // The generation catches a Cancel followed by a Watch of the same descriptor number:
            // the old result is dropped.
            if (m_generation == generation && m_descriptor == descriptor) {
                m_descriptor = -1;
                ++m_reports;
                report = true;
            }
        }
        // Called without the lock held.
        if (report)
            StepSchedule::DueNow();
    }
}
