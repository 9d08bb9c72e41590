/*
 * Ties layer kind 1 to a function that builds the master's data layer from the stack's
 * configuration and parts.
 */
#include "iec/master103/Iec103Registration.h"

#include "iec/IecStack.h"
#include "iec/master103/CIec103DataLayer.h"

namespace Gateway::Iec {

void RegisterIec103DataLayer()
{
    RegisterIecDataLayer(1, [](const SIecConf& conf, const SIecStackSettings&,
                               const SIecStackParts& parts) -> CIecDataLayer* {
        // The new layer is returned as a raw pointer and not kept here. The three int32_t
        // arguments are adjacent, so swapping them would still compile.
        return new CIec103DataLayer(conf.protocol, parts.linkLayer, parts.coreToProtocol, parts.protocolToCore,
                                    parts.master, parts.slave, static_cast<int32_t>(conf.asduAddressLength),
                                    static_cast<int32_t>(conf.objectAddressLength),
                                    static_cast<int32_t>(conf.asduAddress), conf.flag(SIecConf::kLinkOption),
                                    conf.flag(SIecConf::kTimeSyncEnabled));
    });
}

} // namespace Gateway::Iec
