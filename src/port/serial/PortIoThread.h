#pragma once
// The thread that runs the service step (ReadWrite) of every port registered
// with it, over and over, pausing 1 ms between passes. A port whose step
// fails is logged and the pass goes on with the next port, so one failing
// port never stops the service of the others. The port manager owns one and
// registers every port made in automatic read/write mode.
//
// The port list has no lock: register every port before Start.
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

protected:
    // Passes over the ports until a stop is requested; a stop seen after a
    // port's step ends the pass at once.
    void main() override;

private:
    std::deque<Gateway::Port::PortPtr> m_ports;
    std::unique_ptr<Gateway::System::Watchdog> m_watchdog;
    log4cxx::LoggerPtr m_logger;
    uint32_t m_pauseMs = 1;
};

} // namespace libcpp::Communication
