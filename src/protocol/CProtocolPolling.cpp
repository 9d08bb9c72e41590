// The protocol's polling state: timeouts, removal from polling and return,
// the status DI, reset and refresh requests, and the periodic general
// interrogation and time-sync tasks.
#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <log4cxx/logger.h>

#include "database/engine/CDatabaseEngine.h"
#include "database/messages/CoreToProt.h"
#include "object/settings/Settings.h"
#include "port/network/TcpIpPort.h"
#include "protocol/CChannel.h"
#include "protocol/CProtocol.h"
#include "protocol/IGatewayCore.h"
#include "protocol/StepSchedule.h"
#include "system/ServiceStateWatch.h"
#include "system/tasks/ErrTaskIo.h"
#include "system/time/Clock.h"

namespace pt = boost::posix_time;

namespace {

// The level of the timeout lines. A master's timeout is a warning: the next
// poll may be answered, and its removal from polling is the error. A slave
// whose TCP connection has ended (its peer left, which the port logged with
// its reason) counts that as a timeout too: an ordinary disconnect, logged
// at debug level; any other slave timeout is a warning.
log4cxx::LevelPtr TimeoutLevel(bool isMaster, CChannel* channel)
{
    if (isMaster)
        return log4cxx::Level::getWarn();
    try {
        // Judged by the connection the channel served, not by the port: a
        // centre that is back within milliseconds has already opened the
        // next connection when the end of the earlier one is counted.
        if (channel && channel->getPortCount() == 1) {
            Gateway::Port::Port* port = channel->GetPort();
            if (dynamic_cast<Gateway::Port::Network::TcpIpPort*>(port) != nullptr &&
                !port->IsConnectionOpen(channel->GetServedConnection(0)))
                return log4cxx::Level::getDebug();
        }
    } catch (const std::exception&) {
    }
    return log4cxx::Level::getWarn();
}

} // namespace

CProtocol::EPollingState CProtocol::updatePollingState()
{
    switch (m_pollingState) {
    case POLLING_ACTIVE:
        if (m_timeoutCounter >= m_timeoutRemoveCount)
            RemoveFromPolling();
        break;
    case POLLING_REMOVED:
        m_removeTimer.Restart();
        m_pollingState = POLLING_WAIT_REMOVE_TIME;
        break;
    case POLLING_WAIT_REMOVE_TIME:
        if (m_removeTimer.IsExpired()) {
            m_pollingState = POLLING_RETRY;
            m_retriesTotal.fetch_add(1, std::memory_order_relaxed);
            m_timeoutCounter = m_timeoutRemoveCount > 0 ? m_timeoutRemoveCount - 1 : 0;
        }
        break;
    case POLLING_RETRY:
        if (m_isMaster && m_timeoutCounter >= m_timeoutRemoveCount) {
            m_removeTimer.Restart();
            m_pollingState = POLLING_WAIT_REMOVE_TIME;
        }
        break;
    case POLLING_TIMEOUT_BACKOFF: {
        if (getMonotonicTime() - m_lastTimeoutTime > m_pollingTimeout) {
            m_pollingState = POLLING_RETRY;
            m_retriesTotal.fetch_add(1, std::memory_order_relaxed);
        } else {
            bool open = false;
            try {
                open = m_channel && m_channel->GetPort()->IsOpen();
            } catch (const std::exception&) {
            }
            if (open) {
                m_pollingState = POLLING_RETRY;
                m_retriesTotal.fetch_add(1, std::memory_order_relaxed);
            } else
                setPortRetryTime(m_lastTimeoutTime + m_pollingTimeout);
        }
        if (m_timeoutCounter >= m_timeoutRemoveCount)
            RemoveFromPolling();
        break;
    }
    }
    return m_pollingState;
}

std::chrono::milliseconds CProtocol::NextDeadline() { return StepSchedule::kNow; }

std::chrono::milliseconds CProtocol::StepDueIn()
{
    switch (m_pollingState) {
    case POLLING_ACTIVE:
        if (m_timeoutCounter >= m_timeoutRemoveCount)
            return StepSchedule::kNow;
        return NextDeadline();
    case POLLING_RETRY:
        if (m_isMaster && m_timeoutCounter >= m_timeoutRemoveCount)
            return StepSchedule::kNow;
        return NextDeadline();
    case POLLING_WAIT_REMOVE_TIME:
        // Expired once the remaining milliseconds (one more than whole) have passed.
        return std::chrono::milliseconds(m_removeTimer.GetRemaining());
    case POLLING_TIMEOUT_BACKOFF: {
        // Back in polling when the polling timeout since the last timeout has
        // passed, or at once when the port opens (which asks for a step). A
        // master at its remove count is removed by the next step; a
        // controlled station is never removed, so its count asks for nothing
        // (a lost centre would otherwise be stepped on every tick until the
        // back-off ends).
        if ((m_isMaster && m_timeoutCounter >= m_timeoutRemoveCount) || m_lastTimeoutTime.is_special())
            return StepSchedule::kNow;
        try {
            if (m_channel && m_channel->FindPort() != nullptr && m_channel->FindPort()->IsOpen())
                return StepSchedule::kNow;
        } catch (const std::exception&) {
            return StepSchedule::kNow;
        }
        const pt::time_duration left = m_lastTimeoutTime + m_pollingTimeout - getMonotonicTime();
        if (left.is_negative())
            return StepSchedule::kNow;
        const std::chrono::milliseconds backOff(left.total_milliseconds() + 1);
        // A master polls again when the back-off ends. For a controlled
        // station the end only moves it back to polling, which its next step
        // does whenever it comes: it is due with its own next deadline (its
        // link's idle supervision, say), not before the back-off ends, and a
        // lost centre costs no wake-up half a second later.
        if (!m_isMaster)
            return std::max(backOff, NextDeadline());
        return backOff;
    }
    default:
        return StepSchedule::kNow;
    }
}

void CProtocol::increaseTimeoutCounter()
{
    if (!m_statusDiWritten) {
        SetStatusDi(false);
        m_statusDiWritten = true;
    }
    const pt::ptime now = getMonotonicTime();
    if (!m_lastTimeoutTime.is_special() && now - m_lastTimeoutTime < m_pollingTimeout) {
        if (m_logger)
            LOG4CXX_DEBUG(m_logger, "Delay Port retry");
        setPortRetryTime(m_lastTimeoutTime + m_pollingTimeout);
    }
    m_lastTimeoutTime = now;
    m_timeoutsTotal.fetch_add(1, std::memory_order_relaxed);
    if (m_timeoutCounter >= m_timeoutRemoveCount)
        return;
    m_pollingState = POLLING_TIMEOUT_BACKOFF;
    ++m_timeoutCounter;
    if (m_timeoutCounter == m_timeoutRemoveCount && !m_timeoutMessagesSuppressed) {
        m_timeoutMessagesSuppressed = true;
        if (m_logger)
            LOG4CXX_LOG(m_logger, TimeoutLevel(m_isMaster, m_channel),
                        "Timeout, suppressing following timeout messages!");
        // The connection counts as lost from here: what the peer was handed
        // and never confirmed is handed out again once it is back.
        ReleasePendingReads();
        try {
            // The connection the timeout belongs to, the one the channel
            // served: a later connection of the port stays open.
            if (m_channel && m_channel->getPortCount() == 1 && m_channel->getProtocolCount() == 1)
                m_channel->closeServedConnection(0, "Force disconnect");
        } catch (const std::exception&) {
        }
    } else if (m_timeoutCounter < m_timeoutRemoveCount && !m_timeoutMessagesSuppressed) {
        if (m_logger)
            LOG4CXX_LOG(m_logger, TimeoutLevel(m_isMaster, m_channel), "Timeout");
    }
}

bool CProtocol::clearTimeoutCounter()
{
    // The remove timer is not restarted here: it is read only while waiting
    // out the remove time, and every way into that wait restarts it. Every
    // completed exchange passes here, on some protocols every step.
    m_timeoutCounter = 0;
    const bool wasSuppressed = m_timeoutMessagesSuppressed;
    m_timeoutMessagesSuppressed = false;
    // Read before written: the common case (a device in polling) stores
    // nothing.
    if (m_removedFromPolling.load(std::memory_order_relaxed) && m_removedFromPolling.exchange(false))
        Gateway::System::ServiceStateChanged();

    bool update = m_pollingState != POLLING_ACTIVE || !m_statusDiWritten;
    // Every completed exchange passes here: a protocol without status DI
    // must not pay for getStatusDi's exception each time.
    if (hasStatusDi() && !getStatusDi()) {
        update = true;
        if (m_logger)
            LOG4CXX_TRACE(m_logger, "Status DI needs updating!");
    }
    if (!update)
        return false;
    const bool connected = !m_statusDiWritten || wasSuppressed;
    SetStatusDi(true);
    m_pollingState = POLLING_ACTIVE;
    m_statusDiWritten = true;
    if (connected && m_logger)
        LOG4CXX_INFO(m_logger, "Connected");
    return connected;
}

void CProtocol::RemoveFromPolling()
{
    if (!m_isMaster)
        return;
    m_pollingState = POLLING_REMOVED;
    if (m_removedFromPolling)
        return;
    m_removedFromPolling = true;
    Gateway::System::ServiceStateChanged();
    {
        const timeval now = Gateway::System::Now();
        m_removedSinceMs = int64_t{now.tv_sec} * 1000 + now.tv_usec / 1000;
    }
    SetStatusDi(false);
    if (m_logger)
        LOG4CXX_ERROR(m_logger, "Remove from polling");

    IGatewayCore* gateway = getGateway();
    if (gateway) {
        const bool initialized = gateway->IsInitialized();
        CDatabaseEngine& database = gateway->GetDatabase();
        for (uint32_t index : m_masterObjectIDs[0])
            database.setDigitalInputNotTopical(index, initialized, m_eventLogger);
        for (uint32_t index : m_masterObjectIDs[1])
            database.setAnalogInputNotTopical(index, initialized, m_eventLogger);
        for (uint32_t index : m_masterObjectIDs[2])
            database.setCounterInputNotTopical(index, initialized, m_eventLogger);
    }
    if (!m_initialized) {
        logInfo("Forcing protocol initialization");
        setAsInitialized();
    }
    ReleasePendingReads();
    ResetCommunication();
    schedulePortRetry(m_timeoutRemoveTime);
}

void CProtocol::EnablePolling()
{
    logInfo("Enable polling");
    m_timeoutCounter = m_timeoutRemoveCount > 0 ? m_timeoutRemoveCount - 1 : 0;
    m_removeTimer.Stop();
    m_timeoutMessagesSuppressed = false;
    if (m_removedFromPolling.exchange(false))
        Gateway::System::ServiceStateChanged();
    m_pollingState = POLLING_RETRY;
}

void CProtocol::RetryConnecting()
{
    try {
        if (!m_channel)
            return;
        if (dynamic_cast<Gateway::Port::Network::TcpIpPort*>(m_channel->GetPort()) == nullptr)
            return;
        if (m_logger)
            LOG4CXX_DEBUG(m_logger, "Retry connection");
        // A new connection: nothing handed out over the old one was confirmed.
        ReleasePendingReads();
        EnablePolling();
        ResetCommunication();
    } catch (const std::exception&) {
    }
}

void CProtocol::ResetCommunication()
{
    if (m_resetCommunication)
        return;
    m_resetCommunication = true;
    logInfo("Reset communication");
}

void CProtocol::ResetCommunicationDone()
{
    logInfo("Reset communication done");
    const bool wasPending = m_resetCommunication;
    m_resetCommunication = false;
    // The protocol has dropped its link state, and with it every event it
    // read and had not confirmed yet.
    if (wasPending)
        ReleasePendingReads();
}

void CProtocol::RefreshAllValues()
{
    m_refreshAllValues = true;
    coreToProt::SEventRefreshAllValues message;
    PutEvent(coreToProt::REFRESH_ALL_VALUES, message.image(), sizeof message);
    logInfo("Refresh all values");
    StepSchedule::DueNow();
}

void CProtocol::AwaitInterrogationEnd(std::function<void()> ended)
{
    std::lock_guard<std::mutex> hold(m_interrogationEndLock);
    m_interrogationEnd = std::move(ended);
}

void CProtocol::InterrogationEnded()
{
    std::function<void()> ended;
    {
        std::lock_guard<std::mutex> hold(m_interrogationEndLock);
        ended.swap(m_interrogationEnd);
    }
    if (ended)
        ended();
}

void CProtocol::SetStatusDi(bool connected)
{
    if (m_logger)
        LOG4CXX_DEBUG(m_logger, "StatusDi: " << (connected ? "connected" : "no connection"));
    IGatewayCore* gateway = getGateway();
    if (!gateway || m_statusDiIndex >= gateway->GetDatabase().getDigitalInputCount())
        return;
    InputValue input = InputValue::Digital(m_statusDiIndex, connected ? 1 : 2);
    input.spontaneous = true;
    input.time = getUtcTime();
    StoreInput(input);
}

bool CProtocol::hasStatusDi()
{
    IGatewayCore* gateway = getGateway();
    return gateway && m_statusDiIndex < gateway->GetDatabase().getDigitalInputCount();
}

bool CProtocol::getStatusDi()
{
    IGatewayCore* gateway = getGateway();
    if (!gateway || m_statusDiIndex >= gateway->GetDatabase().getDigitalInputCount())
        throw std::runtime_error("no status di");
    Database::SDigitalInput value;
    gateway->GetDatabase().getDigitalInputValue(m_statusDiIndex, value);
    return value.value == 1;
}

void CProtocol::schedulePortRetry(const pt::time_duration& delay) { setPortRetryTime(getMonotonicTime() + delay); }

// ---------------------------------------------------------------- periodic tasks

// The handler runs on the channel's strand and does nothing once this
// protocol is gone.
void CProtocol::bindTask(Gateway::ErrTaskIo& task, void (CProtocol::*handler)(const boost::system::error_code&))
{
    std::weak_ptr<int> life = m_life;
    task.SetHandler(m_channel->getStrand().Wrap([this, life, handler](const boost::system::error_code& ec) {
        if (!life.expired())
            (this->*handler)(ec);
    }));
}

Gateway::ErrTaskIo& CProtocol::BindTimeSyncTask()
{
    if (!m_timeSyncTask)
        throw std::runtime_error("protocol without gateway");
    bindTask(*m_timeSyncTask, &CProtocol::DoTimeSync);
    if (m_logger)
        LOG4CXX_DEBUG(m_logger, "BindTimeSyncTask()");
    return *m_timeSyncTask;
}

void CProtocol::DoTimeSync(const boost::system::error_code& ec)
{
    if (ec == boost::asio::error::operation_aborted)
        return;
    requestTimeSync();
    if (m_timeSyncIntervalSet && m_timeSyncInterval > pt::time_duration(0, 0, 0))
        m_timeSyncTask->StartFromNow(m_timeSyncInterval);
}

void CProtocol::StartPeriodicalGI()
{
    if (!m_periodicGiTask)
        throw std::runtime_error("protocol without gateway");
    bindTask(*m_periodicGiTask, &CProtocol::DoPeriodicGi);
    if (m_logger)
        LOG4CXX_DEBUG(m_logger, "StartPeriodicalGI()");
    m_nextPeriodicGi = getUtcTime();
    m_periodicGiTask->RunNow();
}

namespace {

const char* const DefaultGiOffset = "00:05:00";

// The option's offset; a missing option or a text that does not parse is
// logged and the default offset is used, so periodic interrogation goes on.
pt::time_duration PeriodicGiOffset(const log4cxx::LoggerPtr& logger)
{
    std::string text;
    try {
        text = Gateway::System::Settings::Instance()["protocol.periodical-gi.offset"].as<std::string>();
        const pt::time_duration offset = pt::duration_from_string(text);
        if (offset.is_special() || offset.is_negative())
            throw std::invalid_argument("not a positive duration");
        return offset;
    } catch (const std::exception& e) {
        if (logger)
            LOG4CXX_ERROR(logger, "protocol.periodical-gi.offset: " << text << " (default, " << DefaultGiOffset << ", "
                                                                    << e.what() << ")");
        return pt::duration_from_string(DefaultGiOffset);
    }
}

} // namespace

void CProtocol::DoPeriodicGi(const boost::system::error_code& ec)
{
    if (ec == boost::asio::error::operation_aborted)
        return;
    const pt::ptime now = getUtcTime();
    logInfo("DoPeriodicGi: " + pt::to_simple_string(now));
    if (!(m_nextPeriodicGi > now)) {
        RefreshAllValues();
        const pt::time_duration offset = PeriodicGiOffset(m_logger);
        m_nextPeriodicGi = pt::ptime(now.date(), pt::hours(now.time_of_day().hours()) + offset + pt::hours(1));
    }
    logInfo("Next periodical GI at " + pt::to_simple_string(m_nextPeriodicGi));
    m_periodicGiTask->StartAt(m_nextPeriodicGi);
}
