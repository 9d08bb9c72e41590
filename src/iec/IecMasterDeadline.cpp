// When a controlling station (101, 103 or 104 master) next needs a step.
#include "iec/CIecDataLayer.h"
#include "iec/CIecLinkLayer.h"
#include "iec/CProtocolIec.h"
#include "protocol/StepSchedule.h"

// The link-layer type alone decides, except for type 1, which 101 and 103 masters share and where
// kind 1 selects 103.
std::chrono::milliseconds CProtocolIec::ControllingDeadline(CIecDataLayer& layer, CIecLinkLayer& link)
{
    if (m_conf.type == 21)
        return Deadline104(layer, link);
    if (m_conf.type == 1)
        return m_conf.kind == 1 ? Controlling103Deadline(layer, link) : Controlling101Deadline(layer, link);
    if (m_conf.type == 10)
        return Balanced101Deadline(layer, link);
    // Any other type is due at once, so it gets stepped continually instead of waiting.
    return StepSchedule::kNow;
}
