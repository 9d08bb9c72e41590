// When a station on an FT1.2 line (IEC 60870-5-101 unbalanced controlling or
// controlled, balanced; IEC 60870-5-103 controlling) next needs a step: the
// earlier of its link layer's next act (a request to send, an answer given
// up, a pause ended) and its application layer's. Received octets, a port
// opened or closed, the core's messages and commands ask for a step of their
// own.
#include <cstdint>

#include "iec/CIecDataLayer.h"
#include "iec/CIecLinkLayer.h"
#include "iec/CProtocolIec.h"
#include "iec/ft12/CIec101LinkLayers.h"
#include "iec/master103/CIec103DataLayer.h"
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

std::chrono::milliseconds CProtocolIec::Controlling103Deadline(CIecDataLayer& dataLayer, CIecLinkLayer& linkLayer)
{
    auto* layer = dynamic_cast<CIec103DataLayer*>(&dataLayer);
    auto* link = dynamic_cast<CIec101UBLinkLayerMaster*>(&linkLayer);
    if (layer == nullptr || link == nullptr)
        return StepSchedule::kNow;
    return StepSchedule::Earliest(Due(link->MsUntilDue()), Due(layer->MsUntilDue()));
}
