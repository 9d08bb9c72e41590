/*
 * Drives a serial line through opening, exchange and back-off as a state machine that takes one
 * step per ReadWrite call. The connection state, reopen timer and reopen delay carry the cycle
 * from one call to the next, and GetServiceWait derives the caller's wait from the same state and
 * timer. A PortError raised in a step is what moves the port to Retry.
 */
#include "port/serial/SerialPort.h"

#include <algorithm>
#include <ostream>

#include "object/model/TypeCode.h"
#include "port/serial/PortError.h"
#include "port/setup/SerialPortSetup.h"

namespace libcpp::Communication {

SerialPort::SerialPort(Gateway::Port::SerialPortSetup* setup, Gateway::Port::IoBuffer* buffers)
    : m_buffers(buffers), m_setup(setup)
{
}

SerialPort::~SerialPort() = default;

int32_t SerialPort::GetType() const
{
    return Gateway::Object::TypeCode::SerialPort;
}

Gateway::Port::PortSetup* SerialPort::GetPortSetup()
{
    return m_setup;
}

const Gateway::Port::PortSetup* SerialPort::GetPortSetup() const
{
    return m_setup;
}

bool SerialPort::IsOpen()
{
    return m_state.IsConnected();
}

void SerialPort::ReadWrite()
{
    try {
        switch (m_state.GetState()) {
        case Gateway::Port::ConnectionState::Connected:
            ReadWriteImpl();
            break;
        case Gateway::Port::ConnectionState::Retry:
            if (!m_reopenTimer.IsExpired())
                return;
            Configure();
            // Reset only after Configure has returned, so failed openings keep doubling the delay.
            m_reopenDelay = FirstReopenDelayMs;
            // Set before the opened signal, so a PortError from here on finds wasOpen true and
            // closed is emitted as well.
            m_state.SetConnected();
            PortIsOpen();
            ReadWriteImpl();
            break;
        default:
            // Disconnected: never serviced.
            break;
        }
    } catch (const PortError& error) {
        // Read before SetRetry overwrites the state that IsOpen looks at.
        const bool wasOpen = IsOpen();
        Close(error.what());
        m_state.SetRetry();
        if (wasOpen)
            NotifyClosed();
        // Starting from 500, repeated failures wait 1000, 2000, 4000 and so on up to 32000, then
        // 60000 instead of 64000.
        m_reopenDelay = std::min(m_reopenDelay * 2, LongestReopenDelayMs);
        m_reopenTimer.Start(m_reopenDelay);
        throw;
    }
}

Gateway::Port::Port::ServiceWait SerialPort::GetServiceWait()
{
    switch (m_state.GetState()) {
    case Gateway::Port::ConnectionState::Retry:
        // The timer may run out between the two calls, so the remaining time is raised to at least
        // 1.
        return ServiceWait{-1, m_reopenTimer.IsExpired() ? NoWait : std::max(1, m_reopenTimer.GetRemaining())};
    case Gateway::Port::ConnectionState::Connected:
        return ServiceWait{};
    default:
        return ServiceWait{-1, WaitForever};
    }
}

void SerialPort::Print(std::ostream& out) const
{
    out << "SerialPort " << m_setup->GetName();
}

} // namespace libcpp::Communication
