/*
 * Ties each link layer number to a maker that builds the matching layer from a stack's
 * configuration; registering builds nothing, a layer comes into being only when its maker is
 * called.
 */
#include "iec/link104/LinkLayerMakers.h"

#include "iec/IecStack.h"
#include "iec/ft12/CIec101LinkLayers.h"
#include "iec/link104/CIec104LinkLayer.h"

namespace Iec {

void RegisterLinkLayers()
{
    RegisterIecLinkLayer(0, [](const SIecConf& c, const SIecStackSettings&) -> CIecLinkLayer* {
        return new CIec101UBLinkLayerSlave(c.linkAddress, c.linkAddressLength, c.communicationDelay);
    });
    RegisterIecLinkLayer(1, [](const SIecConf& c, const SIecStackSettings&) -> CIecLinkLayer* {
        // The last argument is true for kind 1 alone; any other kind gives false.
        return new CIec101UBLinkLayerMaster(c.linkAddress, c.linkAddressLength, c.pollingTimeout,
                                            c.communicationDelay, c.kind == 1);
    });
    RegisterIecLinkLayer(10, [](const SIecConf& c, const SIecStackSettings&) -> CIecLinkLayer* {
        return new CIec101BalancedLinkLayer(c.linkAddress, c.linkAddressLength, c.pollingTimeout,
                                            c.timeoutRemoveTime(), c.timeoutRemoveCount(),
                                            c.flag(SIecConf::kIsMaster));
    });
    // The false pass registers 20, the true pass 21; each maker captures its own copy of the flag,
    // as the loop variable ends with its pass.
    for (const bool controlling : {false, true}) {
        RegisterIecLinkLayer(controlling ? 21 : 20,
                             [controlling](const SIecConf& c, const SIecStackSettings& s) -> CIecLinkLayer* {
                                 // Only this maker reads the stack settings, for k and w.
                                 return new CIec104LinkLayer(c.pollingTimeout, c.timeoutRemoveTime(),
                                                             c.timeoutRemoveTime(), controlling, s.k, s.w);
                             });
    }
}

} // namespace Iec
