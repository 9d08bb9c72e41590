// When a 104 station (controlled or controlling) next needs a step.
#include "iec/CIecDataLayer.h"
#include "iec/CIecLinkLayer.h"
#include "iec/CPortBuffer.h"
#include "iec/CProtocolIec.h"
#include "iec/app/CIec101DataLayer.h"
#include "iec/link104/CIec104LinkLayer.h"
#include "port/Port.h"
#include "protocol/CChannel.h"
#include "protocol/StepSchedule.h"

std::chrono::milliseconds CProtocolIec::Deadline104(CIecDataLayer& layer, CIecLinkLayer& link)
{
    auto* link104 = dynamic_cast<CIec104LinkLayer*>(&link);
    auto* application = dynamic_cast<CIec101DataLayer*>(&layer);
    CChannel* channel = getChannel();
    if (link104 == nullptr || application == nullptr || channel == nullptr)
        return StepSchedule::kNow;
    const uint32_t ports = channel->getPortCount();
    if (ports == 0 || link.GetPortBufferCount() < ports)
        return StepSchedule::kNow;
    for (uint32_t i = 0; i < ports; ++i) {
        CPortBuffer* buffer = link.GetPortBuffer(i);
        // What the port could not take yet goes with the next step.
        if (buffer->GetSendCount() != 0)
            return StepSchedule::kNow;
        // A step tells the link the port's state first: a change is acted on.
        try {
            Gateway::Port::Port* port = channel->GetPortByIndex(i);
            if (buffer->IsConnected() != port->IsConnectionOpen(channel->GetServedConnection(i)))
                return StepSchedule::kNow;
        } catch (const std::exception&) {
            return StepSchedule::kNow;
        }
    }
    return StepSchedule::Earliest(link104->Link().MsUntilDue(), application->DueIn());
}
