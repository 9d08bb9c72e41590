// When the IEC 60870-5-103 master's application layer next needs a step of
// its own.
#include <cstdint>

#include "iec/CIecLinkLayer.h"
#include "iec/master103/CIec103DataLayer.h"
#include "protocol/CProtocol.h"

int64_t CIec103DataLayer::MsUntilDue()
{
    const bool sendFree = m_txData.getLength() == 0 && !m_linkLayer->IsTransmitPending();
    // A message of the core is taken once nothing waits to be sent.
    if (m_coreToProtocolQueue->getNumberOfEvents() != 0 && m_txData.getLength() == 0)
        return 0;
    // The ASDU built goes to the link in the next step.
    if (m_txData.getLength() != 0 && !m_linkLayer->IsTransmitPending())
        return 0;
    if (m_timeSyncPending && sendFree)
        return 0;
    if (m_giRequested && IsMaster() && m_asduAddress != 255 && sendFree && IsDeviceConnected())
        return 0;
    // The interrogation ends when its bound has passed without an answer.
    return m_giWatch.IsRunning() ? m_giWatch.RemainingMs() : INT64_MAX;
}
