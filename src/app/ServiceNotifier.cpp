#include "app/ServiceNotifier.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <systemd/sd-daemon.h>

namespace Gateway::App {

ServiceNotifier::ServiceNotifier()
{
    const char* socket = std::getenv("NOTIFY_SOCKET");
    m_enabled = socket != nullptr && *socket != '\0';
    if (!m_enabled)
        return;
    // Positive only when WATCHDOG_USEC is set and WATCHDOG_PID, if set,
    // names this process (a child that inherited the variables is not
    // watched).
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0)
        m_watchdogInterval = std::chrono::microseconds(usec);
    m_sender = std::thread([this] { Run(); });
}

ServiceNotifier::~ServiceNotifier()
{
    if (!m_sender.joinable())
        return;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_end = true;
    }
    m_wake.notify_all();
    m_sender.join();
}

void ServiceNotifier::Ready(const std::string& status)
{
    if (!m_enabled)
        return;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_ready || m_stopping)
            return;
        m_ready = true;
        m_status = status;
        m_pending.push_back("READY=1\nSTATUS=" + status);
    }
    m_wake.notify_all();
}

void ServiceNotifier::Status(const std::string& status)
{
    if (!m_enabled)
        return;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Before READY=1 the status goes with it; after STOPPING=1 it
        // would say the gateway serves what it is giving up.
        if (!m_ready || m_stopping || status == m_status)
            return;
        m_status = status;
        m_pending.push_back("STATUS=" + status);
    }
    m_wake.notify_all();
}

void ServiceNotifier::Stopping()
{
    if (!m_enabled)
        return;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_stopping)
            return;
        m_stopping = true;
        m_pending.push_back("STOPPING=1");
    }
    m_wake.notify_all();
}

void ServiceNotifier::Send(const std::string& message)
{
    const int result = sd_notify(0, message.c_str());
    if (result < 0 && !m_sendFailed) {
        m_sendFailed = true;
        std::cerr << "Failed to notify the service manager: " << std::strerror(-result) << std::endl;
    }
}

void ServiceNotifier::Run()
{
    using Clock = std::chrono::steady_clock;
    const auto half = m_watchdogInterval / 2;
    const bool watched = half.count() > 0;
    auto next = Clock::now() + half;
    // When WATCHDOG=1 was last sent (or the sender began), and whether the
    // stall since then has been said.
    auto fed = Clock::now();
    bool stallSaid = false;
    std::vector<std::string> messages;
    for (;;) {
        bool end = false;
        bool stopping = false;
        {
            std::unique_lock<std::mutex> hold(m_lock);
            const auto woken = [this] { return m_end || !m_pending.empty(); };
            // After STOPPING=1 only queued messages and the end wake it.
            if (watched && !m_stopping)
                m_wake.wait_until(hold, next, woken);
            else
                m_wake.wait(hold, woken);
            messages.swap(m_pending);
            end = m_end;
            stopping = m_stopping;
        }
        for (const std::string& message : messages)
            Send(message);
        messages.clear();
        if (end)
            return;
        const auto now = Clock::now();
        if (watched && !stopping && now >= next) {
            // Only loops that all turned since the last message feed the
            // manager's watchdog. A loop that is late (a busy machine) is
            // looked at again soon rather than half an interval later, so
            // only a loop that stays stuck lets the manager's interval pass.
            std::string stalled;
            if (Gateway::System::Heartbeats::AllTurned(&stalled)) {
                Gateway::System::Heartbeats::Fed();
                Send("WATCHDOG=1");
                fed = now;
                stallSaid = false;
                next = now + half;
            } else {
                // A stall that has lasted three quarters of the interval is
                // about to get the service killed: the loop is named once,
                // on standard error with the journal's error priority (the
                // log itself may be what holds the loop).
                if (!stallSaid && now - fed >= m_watchdogInterval * 3 / 4) {
                    std::cerr << "<3>The watchdog is not fed: loop " << stalled
                              << " has not turned since the last notification" << std::endl;
                    stallSaid = true;
                }
                next = now + half / 10;
            }
        }
    }
}

} // namespace Gateway::App
