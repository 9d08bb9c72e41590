/*
 * Installs under selector 0 a maker that builds a CIec101DataLayer from the stack's configuration,
 * settings and parts each time it is called.
 */
#include "iec/app/Iec101Registration.h"

#include "iec/IecStack.h"
#include "iec/app/CIec101DataLayer.h"

namespace Gateway::Iec {

void RegisterIec101DataLayer()
{
    RegisterIecDataLayer(0, [](const SIecConf& conf, const SIecStackSettings& settings,
                               const SIecStackParts& parts) -> CIecDataLayer* {
        // The lambda captures nothing, so all the layer needs must come through its arguments;
        // nothing here frees the object.
        return new CIec101DataLayer(conf.protocol, parts.linkLayer, parts.coreToProtocol, parts.protocolToCore,
                                    parts.master, parts.slave, settings.twoOctetCause,
                                    static_cast<int32_t>(conf.asduAddressLength),
                                    static_cast<int32_t>(conf.objectAddressLength),
                                    static_cast<int32_t>(conf.asduAddress), conf.flag(SIecConf::kLinkOption),
                                    conf.flag(SIecConf::kTimeSyncEnabled));
    });
}

} // namespace Gateway::Iec
