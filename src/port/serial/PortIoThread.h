#pragma once
// The thread that runs the service step (ReadWrite) of every port registered
// with it, over and over. Between two passes it waits for what the ports
// name (GetServiceWait): input on one of their lines, bytes queued for
// sending on any of them, a port's own time; a port that names no wait gets
// the next pass after a 1 ms pause. With nothing to do the thread sleeps,
// so an idle gateway costs no processor time. A port whose step fails is
// logged and the pass goes on with the next port, so one failing port never
// stops the service of the others. The port manager owns one and registers
// every port made in automatic read/write mode.
//
// The port list has no lock: register every port before Start.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "object/model/LoggerFwd.h"
#include "port/Port.h"
#include "system/thread/Thread.h"

namespace Gateway::System {
class Watchdog;
}

namespace libcpp::Communication {

class PortIoThread : public libcpp::Thread {
public:
    // No ports, no watchdog, logger "Gateway.Port.IoThread", 1 ms pause.
    PortIoThread();
    // Releases the ports and deletes the watchdog; the owner joins first.
    ~PortIoThread() override;

    // Logs "Add() <port>" and appends the port; ports stay until the thread
    // object goes.
    void Add(const Gateway::Port::PortPtr& port);
    // One service step of the port. A failure is logged at error level as
    // "<port> - <error text>" on "Gateway.Port.IoThread" and on the port's
    // own logger, and is not passed on.
    void ReadWrite(Gateway::Port::Port& port);

    // Takes ownership; the thread kicks it once per pass.
    void SetWatchdog(std::unique_ptr<Gateway::System::Watchdog> watchdog);
    void SetPause(uint32_t milliseconds) { m_pauseMs = milliseconds; }
    std::size_t GetPortCount() const { return m_ports.size(); }
    // Also wakes the thread from its wait.
    void RequestStop() override;
    // Passes made so far (for tests: an idle thread makes none).
    uint64_t GetPassCount() const { return m_passes.load(); }

protected:
    // Passes over the ports until a stop is requested; a stop seen after a
    // port's step ends the pass at once.
    void main() override;

private:
    // The event that ends a wait; shared with the ports' signal handlers,
    // which may still run on another thread while this object goes.
    struct WakeEvent;
    // The wait between two passes.
    void Wait();

    std::shared_ptr<WakeEvent> m_wake;
    std::deque<Gateway::Port::PortConnection> m_wakeConnections;
    std::atomic<uint64_t> m_passes{0};
    std::deque<Gateway::Port::PortPtr> m_ports;
    std::unique_ptr<Gateway::System::Watchdog> m_watchdog;
    log4cxx::LoggerPtr m_logger;
    uint32_t m_pauseMs = 1;
};

} // namespace libcpp::Communication
