#pragma once
// What the gateway tells the service manager that started it (systemd with
// Type=notify): READY=1 once it is configured, a STATUS= line when what it
// serves changes, STOPPING=1 when an orderly stop begins and, when the
// manager watches it, WATCHDOG=1 while every vital loop turns.
//
// The messages go out on a thread of the notifier's own, so neither the main
// tick nor a caller ever waits on the manager's socket. The main tick and
// the other vital loops (the socket manager, the channel stepper, the web
// server's threads) only beat their heartbeats; the sender sends WATCHDOG=1
// every half of the manager's interval, and only when every heartbeat shows
// its loop turned since the previous one: a loop that hangs stops the
// messages, its name goes to standard error (the journal) once before the
// interval has passed, and the manager restarts the service.
//
// Started outside a service manager (NOTIFY_SOCKET unset) the notifier does
// nothing and starts no thread. This is the only part of the program that
// speaks the service manager's notification protocol: one datagram per
// message on the AF_UNIX socket NOTIFY_SOCKET names.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "system/watchdog/Heartbeat.h"

namespace Gateway::App {

class ServiceNotifier {
public:
    // Reads the manager's environment (NOTIFY_SOCKET, WATCHDOG_USEC,
    // WATCHDOG_PID); the environment is left as it is.
    ServiceNotifier();
    // Sends what is still queued, then ends the sender.
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    // A service manager listens.
    bool Enabled() const { return m_enabled; }
    // The manager's watchdog interval; zero when it does not watch this
    // process.
    std::chrono::microseconds WatchdogInterval() const { return m_watchdogInterval; }

    // The gateway is configured and serving: READY=1 with the status line.
    // Only the first call counts.
    void Ready(const std::string& status);
    // The status line; sent only when it differs from the last one queued.
    void Status(const std::string& status);
    // The main tick ran (called by every tick; never waits, except where
    // the heartbeats' test seam holds it).
    void Ticked() { m_tick.Beat(); }
    // An orderly stop begins: STOPPING=1, sent at once and only once; no
    // WATCHDOG=1 follows it.
    void Stopping();

private:
    void Run();
    // Sends one message to the manager; a failure is written to standard
    // error once (the log may be what stops).
    void Send(const std::string& message);
    // One datagram to the manager's socket; 0 or the errno of the failure.
    int SendDatagram(const std::string& message);

    bool m_enabled = false;
    std::string m_socketName;  // NOTIFY_SOCKET
    int m_fd = -1;             // the sender's socket, made at its first message
    std::chrono::microseconds m_watchdogInterval{0};
    Gateway::System::Heartbeat m_tick{"main-tick", Gateway::System::Heartbeat::Kind::Turning};

    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_ready = false;
    bool m_stopping = false;
    bool m_end = false;
    std::string m_status;
    // Messages queued, not yet sent, oldest first.
    std::vector<std::string> m_pending;
    bool m_sendFailed = false;
    std::thread m_sender;
};

} // namespace Gateway::App
