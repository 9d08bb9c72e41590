#include "system/ActingGate.h"
#include "protocol/CChannel.h"
#include "protocol/ChannelStepper.h"
#include "protocol/StepSchedule.h"

#include <algorithm>
#include <atomic>
#include <sstream>
#include <stdexcept>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <log4cxx/logger.h>

#include "database/messages/CoreToProt.h"
#include "object/log/DeferredLog.h"
#include "object/model/Logging.h"
#include "object/settings/Settings.h"
#include "port/buffer/Buffer.h"
#include "port/buffer/IoBuffer.h"
#include "port/network/TcpIpPort.h"
#include "port/setup/SerialPortSetup.h"
#include "protocol/CProtocol.h"
#include "protocol/IGatewayCore.h"
#include "setup/model/CSetupChannel.h"
#include "setup/model/CSetupGeneralConf.h"
#include "system/ServiceStateWatch.h"
#include "system/tasks/ErrTaskIo.h"

// ---------------------------------------------------------------- strand

struct ChannelStrand::Impl {
    Impl(boost::asio::io_service* io, std::recursive_mutex& lock) : channelLock(lock)
    {
        if (io)
            strand = std::make_unique<boost::asio::io_context::strand>(*io);
    }
    std::unique_ptr<boost::asio::io_context::strand> strand;
    std::recursive_mutex& channelLock;
};

ChannelStrand::ChannelStrand(boost::asio::io_service* io, std::recursive_mutex& channelLock)
    : m_impl(std::make_shared<Impl>(io, channelLock))
{
}

// A handler still queued when the channel goes finds its strand gone and does
// nothing (the core destroys channels only after the I/O service stopped).
ChannelStrand::~ChannelStrand() = default;

void ChannelStrand::Post(std::function<void()> handler, std::chrono::milliseconds delay, TickAfter after)
{
    std::weak_ptr<Impl> weak = m_impl;
    auto run = [weak, after, handler = std::move(handler)] {
        if (auto impl = weak.lock()) {
            {
                std::lock_guard<std::recursive_mutex> hold(impl->channelLock);
                handler();
            }
            // A handler (a timer task, the port-opened handling) may have
            // made a step due: the main tick looks again.
            if (after == TickAfter::Look)
                StepSchedule::DueNow();
        }
    };
    if (!m_impl->strand) {
        run();
        return;
    }
    if (delay.count() <= 0) {
        boost::asio::post(*m_impl->strand, std::move(run));
        return;
    }
    // The timer keeps itself alive until it fires; the handler then goes to
    // the strand as if posted now.
    auto timer = std::make_shared<boost::asio::steady_timer>(m_impl->strand->context(), delay);
    timer->async_wait([timer, weak, run = std::move(run)](const boost::system::error_code&) mutable {
        if (auto impl = weak.lock())
            boost::asio::post(*impl->strand, std::move(run));
    });
}

ChannelStrand::ErrHandler ChannelStrand::Wrap(ErrHandler handler)
{
    std::weak_ptr<Impl> weak = m_impl;
    return [weak, handler = std::move(handler)](const boost::system::error_code& ec) {
        auto impl = weak.lock();
        if (!impl)
            return;
        auto run = [weak, handler, ec] {
            if (auto inner = weak.lock()) {
                {
                    std::lock_guard<std::recursive_mutex> hold(inner->channelLock);
                    handler(ec);
                }
                StepSchedule::DueNow();
            }
        };
        if (impl->strand)
            boost::asio::dispatch(*impl->strand, std::move(run));
        else
            run();
    };
}

// ---------------------------------------------------------------- channel

struct CChannel::PortSlots {
    explicit PortSlots(CChannel* owner) : channel(owner) {}
    // Runs action on the channel unless it is gone; the destructor waits
    // for an action in progress.
    template <typename Action>
    void Run(Action action)
    {
        std::lock_guard<std::mutex> hold(lock);
        if (channel != nullptr)
            action(*channel);
    }
    void Detach()
    {
        std::lock_guard<std::mutex> hold(lock);
        channel = nullptr;
    }

    std::mutex lock;
    CChannel* channel;
    std::atomic<bool> stepOnReceive{false};
    std::atomic<bool> stepQueued{false};
};

namespace {

std::string ChannelLoggerName(const SetupNode& node, const CSetupChannel* setup)
{
    if (const char* logger = node.FindAttribute("logger"))
        return logger;
    if (const char* comment = node.FindAttribute("comment"))
        return comment;
    if (setup)
        return setup->getComment();
    return "comment-not-set";
}

bool IsTcpIpPort(Gateway::Port::Port* port)
{
    return dynamic_cast<Gateway::Port::Network::TcpIpPort*>(port) != nullptr;
}

// The test seam's option; 0 where the settings do not hold it.
std::chrono::milliseconds PortHandlerDelayOption()
{
    try {
        const auto& settings = Gateway::System::Settings::Instance();
        if (settings.count("test.port-handler-delay") != 0)
            return std::chrono::milliseconds(settings["test.port-handler-delay"].as<uint32_t>());
    } catch (const std::exception&) {
    }
    return std::chrono::milliseconds(0);
}

} // namespace

CChannel::CChannel(IGatewayCore* gateway, CSetupChannel* setup, const SetupNode& node)
    : m_gateway(gateway), m_setupChannel(setup), m_setupNode(node), m_portSlots(std::make_shared<PortSlots>(this))
{
    try {
        m_strand = std::make_unique<ChannelStrand>(gateway ? &gateway->GetIoService() : nullptr, m_mutex);
        m_loggerName = ChannelLoggerName(node, setup);
        if (const char* comment = node.FindAttribute("comment"))
            m_comment = comment;
        m_logger = Gateway::Object::GetChildLogger(gateway ? gateway->GetLogger() : log4cxx::LoggerPtr(),
                                                   m_loggerName);
        if (setup)
            m_initTimer.Start(timeval{static_cast<time_t>(setup->getInitializationTimeout()), 0});
        m_portHandlerDelay = PortHandlerDelayOption();
    } catch (...) {
        closePorts();
        throw;
    }
}

CChannel::~CChannel()
{
    m_portSlots->Detach();
    // No step is queued or runs on the stepper thread from now on.
    m_portSlots->stepOnReceive = false;
    ChannelStepper::Forget(this);
    for (auto& connection : m_portConnections)
        connection.disconnect();
    closePorts();
}

void CChannel::closePorts()
{
    for (auto& port : m_ports) {
        try {
            port->Close("Cleanup");
        } catch (const std::exception&) {
        }
    }
}

void CChannel::AddProtocol(CProtocol* protocol)
{
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    m_protocols.push_back(protocol);
    m_currentProtocol = 0;
}

void CChannel::RemoveProtocol(CProtocol* protocol)
{
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    for (std::size_t i = 0; i < m_protocols.size(); ++i) {
        if (m_protocols[i] != protocol)
            continue;
        m_protocols.erase(m_protocols.begin() + static_cast<std::ptrdiff_t>(i));
        if (m_currentProtocol > i || m_currentProtocol >= m_protocols.size())
            m_currentProtocol = m_currentProtocol > i ? m_currentProtocol - 1 : 0;
        return;
    }
}

void CChannel::AddPort(const Gateway::Port::PortPtr& port)
{
    if (m_logger && m_logger->isDebugEnabled()) {
        std::ostringstream text;
        text << "Add port: ";
        port->ToStream(text);
        LOG4CXX_DEBUG(m_logger, text.str());
    }
    std::weak_ptr<PortSlots> slots = m_portSlots;
    const auto index = static_cast<uint32_t>(m_ports.size());
    Gateway::Port::Port* raw = port.get();
    // Emitted on the port's thread right after the connection began: its
    // identity is the port's current one.
    m_portConnections.push_back(port->opened.connect([slots, index, raw] {
        const uint64_t connection = raw->GetConnectionId();
        if (auto live = slots.lock())
            live->Run([index, connection](CChannel& channel) {
                channel.m_strand->Post([&channel, index, connection] { channel.OnPortOpenCallback(index, connection); },
                                       channel.m_portHandlerDelay);
            });
    }));
    // The end of a connection is seen by the next step: it is due now.
    m_portConnections.push_back(port->closed.connect([] { StepSchedule::DueNow(); }));
    m_portConnections.push_back(port->dataReceived.connect([slots] {
        auto live = slots.lock();
        if (live && live->stepOnReceive.load(std::memory_order_relaxed))
            live->Run([](CChannel& channel) { channel.RequestStep(); });
    }));
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    m_ports.push_back(port);
    // A connection that is open already when the port joins is served from
    // the start, as it was before connections had identities.
    m_servedConnections.push_back(port->GetConnectionId());
    m_plannedEnds.push_back(0);
}

Gateway::Port::Port* CChannel::GetPort()
{
    if (Gateway::Port::Port* port = FindPort())
        return port;
    throw std::runtime_error("port doesn't exist.");
}

Gateway::Port::Port* CChannel::FindPort()
{
    if (m_ports.empty())
        return nullptr;
    return m_ports[getCurrentPortIndex()].get();
}

void CChannel::nextPort()
{
    if (m_ports.empty())
        return;
    const uint32_t current = m_currentPort.load(std::memory_order_relaxed);
    const uint32_t next = current + 1 < m_ports.size() ? current + 1 : 0;
    m_currentPort.store(next, std::memory_order_relaxed);
    // Whether the channel's connection is open is now its next port's.
    if (next != current)
        Gateway::System::ServiceStateChanged();
}

Gateway::Port::Port* CChannel::GetPortByIndex(uint32_t index)
{
    if (index >= m_ports.size())
        throw std::runtime_error("port doesn't exist.");
    return m_ports[index].get();
}

uint32_t CChannel::getPortCount() const { return static_cast<uint32_t>(m_ports.size()); }

uint32_t CChannel::getProtocolCount() const { return static_cast<uint32_t>(m_protocols.size()); }

CProtocol* CChannel::getCurrentProtocol() const
{
    return m_protocols.empty() ? nullptr : m_protocols[m_currentProtocol];
}

CDatabaseEngine& CChannel::getDatabase() const
{
    if (!m_gateway)
        throw std::runtime_error("channel without gateway");
    return m_gateway->GetDatabase();
}

int32_t CChannel::getRedundancyGroup() const
{
    return m_setupChannel ? m_setupChannel->GetRedundancyGroup() : -1;
}

void CChannel::addIndex(IndexMap& map, const char* name, uint32_t key, uint32_t databaseIndex)
{
    if (m_logger && m_logger->isTraceEnabled()) {
        std::ostringstream text;
        text << name << "( " << key << ", " << databaseIndex << " )";
        LOG4CXX_TRACE(m_logger, text.str());
    }
    map[key].push_back(databaseIndex);
}

void CChannel::AddIndexToAiMap(uint32_t key, uint32_t index) { addIndex(m_aiIndexMap, "AddIndexToAiMap", key, index); }
void CChannel::AddIndexToDiMap(uint32_t key, uint32_t index) { addIndex(m_diIndexMap, "AddIndexToDiMap", key, index); }
void CChannel::AddIndexToDoMap(uint32_t key, uint32_t index) { addIndex(m_doIndexMap, "AddIndexToDoMap", key, index); }
void CChannel::AddIndexToAoMap(uint32_t key, uint32_t index) { addIndex(m_aoIndexMap, "AddIndexToAoMap", key, index); }
void CChannel::AddIndexToCnMap(uint32_t key, uint32_t index) { addIndex(m_cnIndexMap, "AddIndexToCnMap", key, index); }

void CChannel::nextProtocol()
{
    if (m_protocols.empty())
        return;
    if (++m_currentProtocol >= m_protocols.size())
        m_currentProtocol = 0;
}

void CChannel::closeLoneTcpIpPort()
{
    try {
        if (m_ports.size() != 1 || m_protocols.size() != 1)
            return;
        closeTcpIpPort(m_protocols.front(), 0, "Removed from polling");
    } catch (const std::exception&) {
    }
}

void CChannel::closeTcpIpPort(CProtocol* protocol, uint32_t portIndex, const char* reason)
{
    if (portIndex >= m_ports.size())
        return;
    Gateway::Port::Port* port = m_ports[portIndex].get();
    const uint64_t connection = GetServedConnection(portIndex);
    if (IsTcpIpPort(port) && port->IsConnectionOpen(connection)) {
        // The peer must see the link go down; its events are handed out again.
        protocol->ReleasePendingReads();
        port->CloseConnection(connection, reason);
    }
}

uint64_t CChannel::GetServedConnection(uint32_t portIndex) const
{
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    return portIndex < m_servedConnections.size() ? m_servedConnections[portIndex] : 0;
}

bool CChannel::closeServedConnection(uint32_t portIndex, const char* reason)
{
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (portIndex >= m_ports.size())
        return false;
    Gateway::Port::Port* port = m_ports[portIndex].get();
    const uint64_t connection = m_servedConnections[portIndex];
    if (!IsTcpIpPort(port) || !port->IsConnectionOpen(connection))
        return false;
    port->CloseConnection(connection, reason);
    return true;
}

void CChannel::serveCurrentConnection(uint32_t portIndex)
{
    // Every caller holds the channel lock (the steps and the port-opened
    // handling): it is not taken again on every step.
    if (portIndex >= m_ports.size())
        return;
    const uint64_t connection = m_ports[portIndex]->GetConnectionId();
    if (connection == m_servedConnections[portIndex])
        return;
    // The earlier connection ends first, while the closes its end asks for
    // still name it: they reach no later connection. The end of no
    // connection (0: the port was not open since the channel took it) is
    // no failed exchange: a port's first opening counts no timeout. Nor is
    // the end of one the channel closed itself as the standby of a pair,
    // which its protocols have ended already (endHeldConnection).
    const bool earlier =
        m_servedConnections[portIndex] != 0 && m_plannedEnds[portIndex] != m_servedConnections[portIndex];
    for (CProtocol* protocol : m_protocols) {
        try {
            const int result = protocol->EndConnection(portIndex);
            dispatchProtocolEvents(protocol);
            if (result < 0 && m_ports.size() == 1 && earlier)
                protocol->increaseTimeoutCounter();
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(m_logger, e.what());
        }
    }
    m_servedConnections[portIndex] = connection;
    for (CProtocol* protocol : m_protocols) {
        try {
            protocol->BeginConnection(portIndex, connection);
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(m_logger, e.what());
        }
    }
    if (m_ports.size() != 1)
        return;
    LOG4CXX_DEBUG(m_logger, "Port open!");
    for (CProtocol* protocol : m_protocols)
        protocol->RetryConnecting();
}

void CChannel::channelMain()
{
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (m_protocols.empty())
        return;

    Gateway::Port::Port* port = nullptr;
    if (!m_ports.empty()) {
        try {
            port = GetPort();
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(m_logger, "Get port: " << e.what());
        }
    }
    // A connection the port began since the last step is served before any
    // byte of it is taken, whenever its posted opened handler runs.
    const uint32_t portIndex = getCurrentPortIndex();
    if (port)
        serveCurrentConnection(portIndex);

    // The standby of a pair of gateways polls no device: only the active
    // side's masters send. What the port receives meanwhile (a shared line
    // overheard) is dropped.
    // Nor does it hold a connection to a device: many serve one client at a
    // time, and the active side's would wait behind it. What a master here
    // sent before has no step to take its answer: the connection ends now
    // (unless the device is to be reached again: standbyDeviceConnections).
    if (m_protocols[m_currentProtocol]->isMaster() && !Gateway::System::MayAct()) {
        m_lineActing = false;
        standbyCommands();
        if (port) {
            uint8_t rx[ReceiveAreaSize];
            port->TakeReceived(m_servedConnections[portIndex], rx, ReceiveAreaSize);
        }
        standbyDeviceConnections();
        if (port)
            endHeldConnection(portIndex);
        m_stoodBy = true;
        ++m_standbySteps;
        nextPort();
        return;
    }
    holdDeviceConnections(false);
    if (m_stoodBy) {
        m_stoodBy = false;
        for (CProtocol* protocol : m_protocols)
            if (protocol->isMaster())
                protocol->SideBeginsToAct();
    }

    m_standbyHoldSet = false;
    m_standbySteps = 0;
    if (m_protocols[m_currentProtocol]->isMaster() && sharedLineWaits()) {
        if (port) {
            uint8_t rx[ReceiveAreaSize];
            port->TakeReceived(m_servedConnections[portIndex], rx, ReceiveAreaSize);
        }
        return;
    }

    const std::size_t protocolCount = m_protocols.size();
    std::size_t skipped = 0;
    bool repeat = false;
    do {
        repeat = false;
        CProtocol* protocol = m_protocols[m_currentProtocol];
        switch (protocol->updatePollingState()) {
        case CProtocol::POLLING_ACTIVE:
        case CProtocol::POLLING_RETRY: {
            // A device tried again after its removal has not answered yet: a
            // command given meanwhile is refused, not held and written once
            // the device answers.
            if (protocol->isRemovedFromPolling())
                protocol->RefuseHeldCommands();
            uint8_t rx[ReceiveAreaSize];
            uint8_t tx[TransmitAreaSize];
            uint32_t rxLength = 0;
            // Only bytes of the served connection, in one block pop: a later
            // connection's bytes wait until it is served, and the port's
            // service thread never sees a half-taken block.
            const uint64_t connection = port ? m_servedConnections[portIndex] : 0;
            if (port)
                rxLength = port->TakeReceived(connection, rx, ReceiveAreaSize);
            if (rxLength > 0)
                m_takes.fetch_add(1, std::memory_order_relaxed);
            // A served connection replaced by a later one counts as closed.
            const bool open = port && port->IsConnectionOpen(connection);
            uint32_t txLength = 0;
            const int result = protocol->ProcessDataEx(rx, rxLength, tx, txLength, TransmitAreaSize, portIndex,
                                                       open);
            // A step with no answer (most steps) leaves the port alone.
            if (txLength > 0 && port && port->IsConnectionOpen(connection))
                port->WriteToConnection(connection, tx, txLength < TransmitAreaSize ? txLength : TransmitAreaSize);
            dispatchProtocolEvents(protocol);
            if (result < 0 && m_ports.size() == 1) {
                protocol->increaseTimeoutCounter();
                nextProtocol();
            } else if (result > 0) {
                if (protocol->clearTimeoutCounter())
                    protocol->RefreshAllValues();
                nextProtocol();
                return;
            }
            break;
        }
        case CProtocol::POLLING_REMOVED:
            protocol->RemoveFromPolling();
            nextProtocol();
            closeLoneTcpIpPort();
            break;
        case CProtocol::POLLING_TIMEOUT_BACKOFF:
            break;
        default:
            // Out of polling: a command for the device is refused now, not
            // carried out when the device is polled again.
            protocol->RefuseHeldCommands();
            dispatchProtocolEvents(protocol);
            repeat = true;
            ++skipped;
            nextProtocol();
            break;
        }
    } while (repeat && skipped < protocolCount);

    nextPort();
}

void CChannel::holdDeviceConnections(bool held)
{
    for (const auto& port : m_ports)
        if (port && port->IsConnectionHeld() != held)
            port->HoldConnection(held);
}

void CChannel::endHeldConnection(uint32_t portIndex)
{
    Gateway::Port::Port* port = m_ports[portIndex].get();
    const uint64_t served = m_servedConnections[portIndex];
    if (served == 0 || m_plannedEnds[portIndex] == served || !port->IsConnectionHeld() ||
        port->IsConnectionOpen(served))
        return;
    m_plannedEnds[portIndex] = served;
    for (CProtocol* protocol : m_protocols) {
        try {
            protocol->EndConnection(portIndex);
            dispatchProtocolEvents(protocol);
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(m_logger, e.what());
        }
    }
}

void CChannel::standbyDeviceConnections()
{
    bool lost = false;
    for (const CProtocol* protocol : m_protocols)
        lost = lost || (protocol->isMaster() && protocol->isRemovedFromPolling());
    holdDeviceConnections(!lost);
}

bool CChannel::sharedLineWaits()
{
    if (!Gateway::System::ActingGated())
        return false;
    if (!m_lineActing) {
        m_lineActing = true;
        const uint32_t ms = sharedLineWaitMs();
        m_lineWaiting = ms > 0;
        if (m_lineWaiting) {
            m_lineWait.Start(ms);
            LOG4CXX_DEBUG(m_logger, "This side begins to act: the serial line's first request waits " << ms
                                                                                                     << " ms");
        }
    }
    if (m_lineWaiting && !m_lineWait.IsExpired())
        return true;
    m_lineWaiting = false;
    return false;
}

uint32_t CChannel::sharedLineWaitMs() const
{
    bool serial = false;
    for (const auto& port : m_ports)
        if (port && dynamic_cast<const Gateway::Port::SerialPortSetup*>(port->GetPortSetup()) != nullptr)
            serial = true;
    if (!serial)
        return 0;
    // The longest wait for an answer of the line's masters.
    uint32_t ms = 0;
    for (CProtocol* protocol : m_protocols) {
        if (!protocol->isMaster())
            continue;
        const CSetupGeneralConf* conf = protocol->getProtocolConf();
        const int64_t timeout =
            conf != nullptr ? conf->getPollingTimeout() : protocol->getPollingTimeout().total_milliseconds();
        ms = std::max(ms, static_cast<uint32_t>(std::max<int64_t>(timeout, 0)));
    }
    return ms;
}

void CChannel::standbyCommands()
{
    // What the queues held at the yield reaches no device.
    for (CProtocol* protocol : m_protocols)
        protocol->WithdrawQueuedCommands();
    if (!m_standbyHoldSet) {
        m_standbyHoldSet = true;
        m_standbyCommandsEnded = false;
        m_standbyHold.Start(Gateway::System::kDeviceAnswerHoldMs);
    }
    if (m_standbyCommandsEnded || !m_standbyHold.IsExpired())
        return;
    // The masters are not stepped: a command one holds, or sent and has
    // no answer to, gets none from its device. Each ends negatively now,
    // and nothing of it is written once the side acts again.
    m_standbyCommandsEnded = true;
    for (CProtocol* protocol : m_protocols) {
        if (!protocol->isMaster())
            continue;
        protocol->RefuseHeldCommands();
        dispatchProtocolEvents(protocol);
        protocol->EndHandedOutCommandsAtYield();
    }
}

void CChannel::EnableStepOnReceive()
{
    m_portSlots->stepOnReceive = true;
}

void CChannel::DisableStepOnReceive()
{
    m_portSlots->stepOnReceive = false;
}

bool CChannel::IsStepOnReceiveEnabled() const
{
    return m_portSlots->stepOnReceive;
}

void CChannel::RequestStep()
{
    if (!m_portSlots->stepOnReceive || m_portSlots->stepQueued.exchange(true))
        return;
    if (ChannelStepper::Post(this))
        return;
    m_strand->Post([this] { StepOnReceive(); });
}

void CChannel::StepRequestDropped()
{
    m_portSlots->stepQueued = false;
    // The dropped step would have told the tick what it left due.
    StepSchedule::DueNow();
}

void CChannel::StepQueued()
{
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    StepOnReceive();
}

bool CChannel::TryStepQueued()
{
    std::unique_lock<std::recursive_mutex> hold(m_mutex, std::try_to_lock);
    if (!hold.owns_lock())
        return false;
    StepOnReceive();
    return true;
}

uint32_t CChannel::WaitingInput() const
{
    uint32_t waiting = 0;
    for (const auto& port : m_ports)
        waiting += port->GetIoBuffer()->GetIn()->Size();
    return waiting;
}

void CChannel::Step()
{
    const uint32_t takes = m_takes.load(std::memory_order_relaxed);
    StepOnly();
    // A step of the main tick that took bytes before the stepper could is
    // followed at once too (see StepOnReceive): a 104 station sends the
    // values its interrogation just read without waiting for the next tick.
    if (m_takes.load(std::memory_order_relaxed) != takes &&
        m_portSlots->stepOnReceive.load(std::memory_order_relaxed))
        RequestStep();
}

void CChannel::StepOnly()
{
    // The ports are added during the configuration only, as WaitingInput
    // reads them. A port whose flag goes up while the step takes its bytes
    // (the socket manager looks at the room once more after raising it) is
    // told after the next step at the latest, which the tick runs within
    // 2 ms: no fence on every step.
    struct Tell {
        CChannel& channel;
        // Also after a step that threw: the bytes are gone all the same.
        ~Tell()
        {
            for (const auto& port : channel.m_ports)
                if (port->IsReceiveHeldBack())
                    port->NotifyDataTaken();
        }
    } tell{*this};
    // The INFO lines of the step (a master's values, a consumer's events)
    // are queued for the log writer together when it ends, not line by line.
    Gateway::Object::DeferredLog::Batch lines;
    channelMain();
}

void CChannel::StepOnReceive()
{
    // Cleared before the step: bytes that arrive during it queue the next.
    m_portSlots->stepQueued = false;
    if (!m_portSlots->stepOnReceive) {
        StepSchedule::DueNow();
        return;
    }
    const uint32_t before = WaitingInput();
    try {
        StepOnly();
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(m_logger, e.what());
    }
    // A step that took bytes is followed at once by another rather than by
    // the next tick: more bytes may wait, and a protocol that took an answer
    // sends its next request only in the step after (a Modbus master with no
    // communication delay polls at the speed of its device, not of the
    // tick). A step that took nothing waits for the tick.
    if (WaitingInput() < before)
        RequestStep();
    // What the step left due (a master's next poll, a timeout) may lie
    // before the main tick's next wake-up. A step queued meanwhile (this
    // one's or one asked for during it: a station's values read, the
    // centre's next bytes) runs at once and tells the tick when it is done:
    // the tick is not woken to take the channel's lock from it.
    if (!m_portSlots->stepQueued.load())
        StepSchedule::DueIn(NextStepIn());
}

bool CChannel::portsNeedStep()
{
    // With several ports a step serves each in turn: only a protocol whose
    // deadline covers every port lets the channel sleep.
    if (m_ports.size() > 1)
        for (CProtocol* protocol : m_protocols)
            if (!protocol->DeadlineCoversEveryPort())
                return true;
    for (std::size_t i = 0; i < m_ports.size(); ++i) {
        Gateway::Port::Port& port = *m_ports[i];
        if (port.GetConnectionId() != m_servedConnections[i] || port.GetIoBuffer()->GetIn()->Size() != 0)
            return true;
    }
    return false;
}

bool CChannel::standingBy() const
{
    if (m_protocols.empty() || !Gateway::System::ActingGated() || Gateway::System::MayAct())
        return false;
    for (const CProtocol* protocol : m_protocols)
        if (!protocol->isMaster())
            return false;
    return true;
}

std::chrono::milliseconds CChannel::standbyStepIn()
{
    if (!m_standbyHoldSet || m_standbySteps < m_ports.size())
        return StepSchedule::kNow;
    if (!m_standbyCommandsEnded)
        return std::chrono::milliseconds(std::max(0, m_standbyHold.GetRemaining()));
    return StepSchedule::kNever;
}

std::chrono::milliseconds CChannel::NextStepIn()
{
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (m_protocols.empty())
        return StepSchedule::kNever;
    // Standing by, a channel serves its ports in turn only to drop what they
    // received: a port with bytes or a new connection asks for a step, the
    // rest waits for the side to act.
    if (standingBy()) {
        for (std::size_t i = 0; i < m_ports.size(); ++i) {
            Gateway::Port::Port& port = *m_ports[i];
            if (port.GetConnectionId() != m_servedConnections[i] || port.GetIoBuffer()->GetIn()->Size() != 0)
                return StepSchedule::kNow;
        }
        return standbyStepIn();
    }
    if (portsNeedStep())
        return StepSchedule::kNow;
    StepSchedule::Duration due = StepSchedule::kNever;
    for (CProtocol* protocol : m_protocols) {
        due = StepSchedule::Earliest(due, protocol->StepDueIn());
        if (due <= StepSchedule::kNow)
            break;
    }
    return due;
}

void CChannel::CoreConfigured()
{
    try {
        for (CProtocol* protocol : m_protocols) {
            try {
                protocol->CoreConfigured();
            } catch (const std::exception& e) {
                LOG4CXX_ERROR(m_logger, e.what());
            }
        }
        // A channel that polls devices writes to them only while this
        // gateway may act, to the moment its bytes leave (see Port).
        const bool polls = std::any_of(m_protocols.begin(), m_protocols.end(),
                                       [](const CProtocol* protocol) { return protocol->isMaster(); });
        for (auto& port : m_ports)
            if (port)
                port->SetWritesOnlyWhileActing(polls);
        if (m_protocols.empty() || m_protocols.front()->GetProtocolKind() != CProtocol::KIND_GW_MODULE)
            startTcpIpPorts();
        startTimeSyncTasks();
        for (CProtocol* protocol : m_protocols)
            if (protocol->isMaster())
                protocol->StartPeriodicalGI();
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(m_logger, e.what());
    }
}

void CChannel::startTcpIpPorts()
{
    for (auto& port : m_ports) {
        try {
            if (IsTcpIpPort(port.get()))
                port->Configure();
        } catch (const std::exception&) {
        }
    }
}

void CChannel::startTimeSyncTasks()
{
    for (CProtocol* protocol : m_protocols)
        if (protocol->hasTimeSyncInterval())
            protocol->BindTimeSyncTask().RunNow();
}

bool CChannel::isChannelInitialized()
{
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    bool all = true;
    for (CProtocol* protocol : m_protocols)
        all = all && protocol->isInitialized();
    if (all)
        return true;
    if (m_initTimer.IsExpired()) {
        LOG4CXX_TRACE(m_logger, "Channel initialization timeout!");
        return true;
    }
    return false;
}

void CChannel::sendGatewayInitializationToProtocols()
{
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    coreToProt::SEventGatewayInitialized message;
    for (CProtocol* protocol : m_protocols) {
        protocol->GatewayInitialized();
        protocol->PutEvent(coreToProt::GATEWAY_INITIALIZED, message.image(), sizeof message);
        LOG4CXX_INFO(protocol->GetLogger(), "gateway initialized");
    }
}

void CChannel::forwardTimeSync(CProtocol* source)
{
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    for (CProtocol* protocol : m_protocols)
        if (protocol != source && protocol->IsTimeSyncTarget())
            protocol->requestTimeSync();
}

void CChannel::OnPortOpenCallback(uint32_t portIndex, uint64_t connection)
{
    // Runs through the strand, so it holds the channel lock: the protocols'
    // polling state changes only between two polling steps.
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (portIndex >= m_ports.size() || m_ports[portIndex]->GetConnectionId() != connection)
        return;
    serveCurrentConnection(portIndex);
}
