// When a station on an FT1.2 line (IEC 60870-5-101 unbalanced controlling or
// controlled, balanced; IEC 60870-5-103 controlling) next needs a step: the
// earlier of its link layer's next act (a request to send, an answer given
// up, a pause ended) and its application layer's. Received octets, a port
// opened or closed, the core's messages and commands ask for a step of their
// own.
#include <cstdint>

#include "iec/CIecDataLayer.h"
#include "iec/CIecLinkLayer.h"
#include "iec/CPortBuffer.h"
#include "iec/CProtocolIec.h"
#include "iec/app/CIec101DataLayer.h"
#include "iec/ft12/CIec101LinkLayers.h"
#include "iec/master103/CIec103DataLayer.h"
#include "port/Port.h"
#include "protocol/CChannel.h"
#include "protocol/StepSchedule.h"

namespace {

// Milliseconds of a layer's answer as a due time: INT64_MAX for none.
std::chrono::milliseconds Due(int64_t ms)
{
    if (ms <= 0)
        return StepSchedule::kNow;
    if (ms == INT64_MAX)
        return StepSchedule::kNever;
    return std::chrono::milliseconds(ms);
}

} // namespace

bool CProtocolIec::LinePortChanged(CIecLinkLayer& link)
{
    CChannel* channel = getChannel();
    if (channel == nullptr)
        return true;
    // A line without a port (a board's line whose device the setup does not
    // describe) has nothing that could open, close or take octets: its
    // layers' own deadlines say when it needs a step, not every tick.
    if (channel->getPortCount() == 0)
        return false;
    if (channel->getPortCount() != 1 || link.GetPortBufferCount() < 1)
        return true;
    CPortBuffer* buffer = link.GetPortBuffer(0);
    if (buffer->GetSendCount() != 0)
        return true;
    try {
        Gateway::Port::Port* port = channel->GetPortByIndex(0);
        return buffer->IsConnected() != port->IsConnectionOpen(channel->GetServedConnection(0));
    } catch (const std::exception&) {
        return true;
    }
}

// A controlling station polls its station without pause: its link waits only
// for an answer (received octets end the wait) or its pause between
// exchanges; every other state sends in its step.
std::chrono::milliseconds CProtocolIec::Controlling101Deadline(CIecDataLayer& dataLayer, CIecLinkLayer& linkLayer)
{
    auto* layer = dynamic_cast<CIec101DataLayer*>(&dataLayer);
    auto* link = dynamic_cast<CIec101UBLinkLayerMaster*>(&linkLayer);
    if (layer == nullptr || link == nullptr || LinePortChanged(linkLayer))
        return StepSchedule::kNow;
    return StepSchedule::Earliest(Due(link->MsUntilDue()), layer->DueIn());
}

// A controlled station answers a centre's requests, which arrive as octets;
// on its own it only waits for its application layer's answer to a class
// request, sends a delayed reply, or counts the link bad once no request came
// for its traffic deadline.
std::chrono::milliseconds CProtocolIec::Controlled101Deadline(CIecDataLayer& dataLayer, CIecLinkLayer& linkLayer)
{
    auto* layer = dynamic_cast<CIec101DataLayer*>(&dataLayer);
    auto* link = dynamic_cast<CIec101UBLinkLayerSlave*>(&linkLayer);
    if (layer == nullptr || link == nullptr || LinePortChanged(linkLayer))
        return StepSchedule::kNow;
    return StepSchedule::Earliest(Due(link->Link().MsUntilDue()), layer->DueIn());
}

// Either end of a balanced link: its link waits for an answer, tests the link
// when it has been silent, paces its status requests while the other end
// signals data flow control, and sends the ASDU its application layer offers
// once the link is up.
std::chrono::milliseconds CProtocolIec::Balanced101Deadline(CIecDataLayer& dataLayer, CIecLinkLayer& linkLayer)
{
    auto* layer = dynamic_cast<CIec101DataLayer*>(&dataLayer);
    auto* link = dynamic_cast<CIec101BalancedLinkLayer*>(&linkLayer);
    if (layer == nullptr || link == nullptr || LinePortChanged(linkLayer))
        return StepSchedule::kNow;
    const bool offered = layer->txAsdu().getLength() != 0;
    const std::chrono::milliseconds linkDue = Due(link->MsUntilDue(offered));
    // An ASDU the link does not take in its next step waits for it.
    struct Busy {
        CIec101BalancedLinkLayer& link;
        ~Busy() { link.ReadAsBusy(false); }
    } busy{*link};
    link->ReadAsBusy(offered && linkDue > StepSchedule::kNow);
    return StepSchedule::Earliest(linkDue, layer->DueIn());
}

std::chrono::milliseconds CProtocolIec::Controlling103Deadline(CIecDataLayer& dataLayer, CIecLinkLayer& linkLayer)
{
    auto* layer = dynamic_cast<CIec103DataLayer*>(&dataLayer);
    auto* link = dynamic_cast<CIec101UBLinkLayerMaster*>(&linkLayer);
    if (layer == nullptr || link == nullptr || LinePortChanged(linkLayer))
        return StepSchedule::kNow;
    return StepSchedule::Earliest(Due(link->MsUntilDue()), Due(layer->MsUntilDue()));
}
