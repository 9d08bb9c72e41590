// Retry records of the socket manager: the delay of a failing port doubles
// from 1 s up to 8 s and starts again at 1 s once the port has connected.
#include <algorithm>
#include <stdexcept>

#include "port/network/SocketManagerImpl.h"

namespace Gateway::Port::Network {

namespace {

constexpr uint32_t FirstDelayMs = 1000;
// A delay above this is not doubled any more: 8000 ms is the longest.
constexpr uint32_t LastDoubledDelayMs = 7999;

template <typename Records>
typename Records::iterator FindRecord(Records& records, Gateway::Port::Port* port)
{
    return std::find_if(records.begin(), records.end(),
                        [port](const auto& record) { return record->GetPort() == port; });
}

} // namespace

using DelayedPorts = SocketManagerImpl::DelayedPorts;

DelayedPorts::DelayedPort::DelayedPort(uint32_t delayMs, Gateway::Port::Port* port)
    : m_delay(delayMs), m_timer(delayMs), m_port(port)
{
}

void DelayedPorts::DelayedPort::IncreaseDelay()
{
    if (m_delay <= LastDoubledDelayMs)
        m_delay *= 2;
    m_timer.Start(m_delay);
}

DelayedPorts::DelayedPorts() = default;

uint32_t DelayedPorts::Add(Gateway::Port::Port* port)
{
    libcpp::Lock hold(m_lock);
    // A port has one record at most: a second failure while it is still
    // waiting (which only a withdrawn and re-registered port can produce)
    // keeps the running record.
    auto waiting = FindRecord(m_waiting, port);
    if (waiting != m_waiting.end())
        return (*waiting)->GetDelay();
    auto released = FindRecord(m_released, port);
    if (released != m_released.end()) {
        std::shared_ptr<DelayedPort> record = *released;
        record->IncreaseDelay();
        m_waiting.push_back(record);
        m_released.erase(released);
        return record->GetDelay();
    }
    m_waiting.push_back(std::make_shared<DelayedPort>(FirstDelayMs, port));
    return FirstDelayMs;
}

bool DelayedPorts::TryTake(Gateway::Port::Port*& port)
{
    libcpp::Lock hold(m_lock);
    for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
        if ((*it)->IsExpired()) {
            std::shared_ptr<DelayedPort> record = *it;
            m_released.push_back(record);
            m_waiting.erase(it);
            port = record->GetPort();
            return true;
        }
    }
    return false;
}

Gateway::Port::Port* DelayedPorts::Take()
{
    Gateway::Port::Port* port = nullptr;
    if (!TryTake(port))
        throw std::runtime_error("no port");
    return port;
}

void DelayedPorts::Remove(Gateway::Port::Port* port)
{
    libcpp::Lock hold(m_lock);
    auto released = FindRecord(m_released, port);
    if (released != m_released.end())
        m_released.erase(released);
}

void DelayedPorts::Forget(Gateway::Port::Port* port)
{
    libcpp::Lock hold(m_lock);
    auto waiting = FindRecord(m_waiting, port);
    if (waiting != m_waiting.end())
        m_waiting.erase(waiting);
    auto released = FindRecord(m_released, port);
    if (released != m_released.end())
        m_released.erase(released);
}

std::size_t DelayedPorts::WaitingCount() const
{
    libcpp::Lock hold(m_lock);
    return m_waiting.size();
}

} // namespace Gateway::Port::Network
