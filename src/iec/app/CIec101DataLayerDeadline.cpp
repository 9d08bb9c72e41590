// When the 101/104 application layer next needs a step of its own: what its
// send step would build or hand on, the state changes it reports, and its
// timers (the supervision of our own interrogation). Everything here mirrors
// a decision of step() and the send dispatch; where a step might act, the
// answer is "now".
#include "iec/CIecLinkLayer.h"
#include "iec/CEventQueue.h"
#include "iec/CConfigurationTable.h"
#include "iec/app/CIec101DataLayer.h"
#include "iec/link104/CIec104LinkLayer.h"
#include "core/retranslation/Translator.h"
#include "protocol/CProtocol.h"
#include "protocol/IGatewayCore.h"
#include "protocol/StepSchedule.h"

std::chrono::milliseconds CIec101DataLayer::DueIn()
{
    using StepSchedule::kNever;
    using StepSchedule::kNow;

    // Every step of a redirected link hands on and checks its partner's ports.
    if (HasLinkRedirection())
        return kNow;
    // What the step left for the core goes at the next step.
    if (m_protocolToCoreQueue->getNumberOfEvents() != 0)
        return kNow;

    std::lock_guard<std::recursive_mutex> state(m_stateLock);
    const bool linkOk = m_linkLayer->IsCommunicationOk();
    const bool broadcast = m_linkLayer->IsBroadcastAddress();

    // The link state changes a step reports (and answers with an
    // interrogation of the station).
    if (m_isBalanced && (linkOk ? 1 : 0) != m_reportedCommunicationState)
        return kNow;
    if (m_isMaster && !m_isBalanced && linkOk != m_communicationWasOk)
        return kNow;

    // A controlling station that lost its device's link refuses the commands
    // it holds for it.
    if (m_isMaster && !broadcast && deviceLinkLost()) {
        auto holdsCommand = [](CEventQueue& queue) {
            CEventQueue::CEvent event;
            for (uint32_t i = 0; queue.getEvent(i, event); ++i)
                if (event.getEventCode() == 500)
                    return true;
            return false;
        };
        if (!m_commandsAwaitingConfirmation.empty() || (m_commandInTx.valid && m_txAsdu.getLength() != 0) ||
            holdsCommand(*m_coreToProtocolQueue) || holdsCommand(m_class1Events) || holdsCommand(m_class2Events) ||
            hasCommandsToSend(true) || hasCommandsToSend(false))
            return kNow;
    }

    // A send message the link can take now goes at the next step.
    if (m_txAsdu.getLength() != 0 && !m_linkLayer->IsTransmitPending())
        return kNow;

    std::chrono::milliseconds due = kNever;
    // Our interrogation without an answer ends when its bound has passed.
    if (m_isMaster && m_giWatch.IsRunning())
        due = std::chrono::milliseconds(m_giWatch.RemainingMs());

    if (m_txAsdu.getLength() != 0) {
        // The send message waits for the link (a full window, a request of
        // the peer): the send step builds nothing meanwhile. A time sync
        // waits for the same.
        return due;
    }

    // The send message is free: the send step's items, in their order. A
    // reset whose confirmation the link took goes to the core at once.
    if (m_timeSyncRequested || !m_priorityAsdus.empty() || m_resetConfirmation == ResetConfirmation::Offered)
        return kNow;
    if (m_ioBoard && (m_wakeUpPending || m_powerOffPending))
        return kNow;
    // A 104 link with k frames unconfirmed takes nothing more: whatever the
    // send step would build (an interrogation's next values, events, answers)
    // waits for the centre's confirmation, and its bytes step the channel.
    // A step on every tick meanwhile would build nothing that could leave,
    // and would take the channel from the socket thread's step on those
    // bytes (which then goes to another thread).
    if (m_link104 != nullptr && m_link104->WindowFull())
        return due;
    if (m_isUnbalancedSlave) {
        // It sends only what a centre's request for class 1 or 2 data asks
        // for; on its own it takes only the gateway-initialised notice.
        if (mIsRequestClass1 || misRequestClass2)
            return kNow;
        CEventQueue::CEvent front;
        if (m_coreToProtocolQueue->getFirstEvent(front) && front.getEventCode() == 50 && !m_gatewayInitialized)
            return kNow;
        return due;
    }
    if (m_clockSyncConfirmationPending != 0 || m_redirectConfirmationPending || !m_interrogationStatus.empty())
        return kNow;
    {
        std::lock_guard<std::recursive_mutex> queues(m_queueLock);
        for (const auto& entry : m_linkTranslationQueues)
            if (!entry.second.empty())
                return kNow;
    }
    if (m_giRequested && m_isMaster && m_commonAddress != 255 &&
        (m_protocol->hasStatusDi() ? m_protocol->getStatusDi() : linkOk))
        return kNow;
    if (m_coreToProtocolQueue->getNumberOfEvents() != 0)
        return kNow;
    if (IGatewayCore* core = m_protocol->getGateway())
        if (core->GetTranslator().HasData(m_protocol))
            return kNow;
    // Set-points to send and set-point confirmations to answer; the poll of
    // the core brings the digital commands and their responses.
    if (hasCommandsToSend(false) || m_protocol->hasAnalogOutputResponse() || hasCommandsToSend(true) ||
        m_protocol->hasDigitalOutputResponse())
        return kNow;
    // Input events, read only while the link carries them.
    const bool served = m_link104 == nullptr || m_link104->Link().GetActiveConnection() != nullptr;
    if (linkOk && served && !broadcast && (bufferEventsWaiting(0) || bufferEventsWaiting(1) || bufferEventsWaiting(2)))
        return kNow;
    return due;
}
