#include "protocol/Channel2.h"

#include "protocol/CProtocol.h"
#include "protocol/Channel2Protocol.h"
#include "protocol/StepSchedule.h"
#include "system/ActingGate.h"

Channel2::Channel2(IGatewayCore* gateway, CSetupChannel* setup, const SetupNode& node) : CChannel(gateway, setup, node)
{
}

Channel2::~Channel2() = default;

void Channel2::channelMain()
{
    // The lock keeps the port-opened handling and the protocols' timer tasks
    // (which run under it) out of the step.
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (m_protocols.empty())
        return;
    // A connection the port began since the last step is served first.
    if (!m_ports.empty())
        serveCurrentConnection(getCurrentPortIndex());
    CProtocol* protocol = m_protocols[m_currentProtocol];
    // The standby of a pair of gateways polls no device, as on a byte
    // channel: its masters are not stepped. What a port received meanwhile
    // (a shared line overheard) is dropped. A request sent while the side
    // acted is the exception: the device answered this side, so its answer
    // is taken (its values stored) or the request times out, and nothing
    // more is sent. A lease that lapsed for a moment (a side held up on a
    // loaded machine) so costs no value the device handed over.
    if (protocol->isMaster() && !Gateway::System::MayAct()) {
        m_lineActing = false;
        // What the queues held at the yield reaches no device: each command
        // is answered negatively now.
        for (CProtocol* each : m_protocols)
            each->WithdrawQueuedCommands();
        auto* own = dynamic_cast<Channel2Protocol*>(protocol);
        if (own != nullptr && own->AwaitsAnswer()) {
            // A request that times out here may still be held by a cut line
            // (the kernel sending it again): its connection ends, so it never
            // reaches the device once the line heals, while the other side
            // polls.
            if (own->Process() == CProtocol::PROCESS_TIMEOUT && !m_ports.empty())
                closeServedConnection(getCurrentPortIndex(),
                                      "request unanswered after this side stopped acting");
            return;
        }
        if (!m_ports.empty()) {
            const uint32_t portIndex = getCurrentPortIndex();
            uint8_t rx[ReceiveAreaSize];
            m_ports[portIndex]->TakeReceived(m_servedConnections[portIndex], rx, ReceiveAreaSize);
        }
        // No request of this side is open: its connections to devices end
        // (a device serving one client at a time then serves the active
        // side), and none is made until the side may act, but to reach a
        // device this side lost again (standbyDeviceConnections).
        standbyDeviceConnections();
        ++m_standbySteps;
        nextProtocol();
        return;
    }
    m_standbySteps = 0;
    holdDeviceConnections(false);
    // A side that begins to act leaves a shared serial line alone for one
    // polling timeout: the other side's last request may still be open.
    if (protocol->isMaster() && sharedLineWaits()) {
        if (!m_ports.empty()) {
            const uint32_t portIndex = getCurrentPortIndex();
            uint8_t rx[ReceiveAreaSize];
            m_ports[portIndex]->TakeReceived(m_servedConnections[portIndex], rx, ReceiveAreaSize);
        }
        return;
    }
    switch (protocol->updatePollingState()) {
    case CProtocol::POLLING_REMOVED:
        closeLoneTcpIpPort();
        // Out of polling: a command for the device is refused now, not
        // carried out when the device is polled again.
        protocol->RefuseHeldCommands();
        break;
    case CProtocol::POLLING_WAIT_REMOVE_TIME:
        protocol->RefuseHeldCommands();
        break;
    case CProtocol::POLLING_ACTIVE:
    case CProtocol::POLLING_RETRY: {
        // A device tried again after its removal has not answered yet: a
        // command given meanwhile is refused, not written at the retry.
        if (protocol->isRemovedFromPolling())
            protocol->RefuseHeldCommands();
        uint32_t txLength = 0;
        const int result = protocol->ProcessData(nullptr, 0, nullptr, txLength, 0);
        if (result == CProtocol::PROCESS_NOTHING_COMPLETED)
            return;
        if (result == CProtocol::PROCESS_EXCHANGE_COMPLETE) {
            if (protocol->clearTimeoutCounter())
                protocol->RefreshAllValues();
        } else if (result == CProtocol::PROCESS_TIMEOUT) {
            protocol->increaseTimeoutCounter();
        }
        break;
    }
    default:
        break;
    }
    nextProtocol();
}

std::chrono::milliseconds Channel2::standbyStepIn()
{
    if (m_currentProtocol < m_protocols.size()) {
        CProtocol* protocol = m_protocols[m_currentProtocol];
        auto* own = dynamic_cast<Channel2Protocol*>(protocol);
        if (own != nullptr && own->AwaitsAnswer())
            return protocol->StepDueIn();
    }
    return m_standbySteps < m_protocols.size() ? StepSchedule::kNow : StepSchedule::kNever;
}

std::chrono::milliseconds Channel2::NextStepIn()
{
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (m_protocols.size() < 2 || m_currentProtocol >= m_protocols.size() || standingBy())
        return CChannel::NextStepIn();
    if (portsNeedStep())
        return StepSchedule::kNow;
    CProtocol* protocol = m_protocols[m_currentProtocol];
    switch (protocol->getPollingState()) {
    case CProtocol::POLLING_ACTIVE:
    case CProtocol::POLLING_RETRY:
        return protocol->StepDueIn();
    default:
        // Back to polling in this step, or on to the next protocol.
        return StepSchedule::kNow;
    }
}
