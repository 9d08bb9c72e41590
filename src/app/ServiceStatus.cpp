#include "app/ServiceStatus.h"

#include "core/CGateway.h"
#include "port/Port.h"
#include "protocol/CChannel.h"
#include "protocol/CProtocol.h"
#include "setup/model/CSetupProtocol.h"
#include "setup/reader/CQv3Setup.h"

namespace Gateway::App {

namespace {

// A controlled station towards a control centre.
bool ServesCentre(const CProtocol& protocol)
{
    const CSetupProtocol* setup = protocol.getSetup();
    if (setup == nullptr)
        return false;
    switch (setup->getType()) {
    case CSetupProtocol::IEC101_UB_SLAVE:
    case CSetupProtocol::IEC104_SLAVE:
        return true;
    case CSetupProtocol::IEC101_BALANCED:
        return !setup->isMaster();
    default:
        return false;
    }
}

void Count(CChannel& channel, ServiceCounts& counts)
{
    ++counts.channels;
    for (const CProtocol* protocol : channel.getProtocols()) {
        if (protocol == nullptr || !ServesCentre(*protocol))
            continue;
        ++counts.centres;
        Gateway::Port::Port* port = channel.FindPort();
        if (port != nullptr && port->IsOpen())
            ++counts.centresConnected;
        break;
    }
}

} // namespace

ServiceCounts CountServiceState(CGateway& core)
{
    ServiceCounts counts;
    // The board's own channels (the system channel to the I/O co-processor,
    // the service technician's USB serial line) are not the plant's.
    const CSetupChannel* auxiliary = core.GetSetup() != nullptr ? core.GetSetup()->getAuxiliaryChannel() : nullptr;
    for (const auto* list : {&core.GetChannels(), &core.GetPriorityChannels()})
        for (CChannel* channel : *list)
            if (channel != nullptr && channel != core.GetSystemChannel() &&
                (auxiliary == nullptr || channel->getSetup() != auxiliary))
                Count(*channel, counts);
    return counts;
}

std::string ServiceStatusText(const ServiceCounts& counts)
{
    return std::to_string(counts.channels) + (counts.channels == 1 ? " channel, " : " channels, ") +
           std::to_string(counts.centresConnected) + " of " + std::to_string(counts.centres) +
           (counts.centres == 1 ? " control centre connected" : " control centres connected");
}

} // namespace Gateway::App
