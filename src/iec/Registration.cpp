#include "iec/Registration.h"

#include "iec/CProtocolIec.h"
#include "iec/IecStack.h"
#include "iec/app/Iec101Registration.h"
#include "iec/link104/LinkLayerMakers.h"
#include "iec/master103/Iec103Registration.h"
#include "protocol/ProtocolFactory.h"

namespace Gateway::Iec {

void RegisterProtocols()
{
    // The link and application layers register their makers with the stack
    // interface here, before the protocol types are registered.
    ::Iec::RegisterLinkLayers();
    RegisterIec101DataLayer();
    RegisterIec103DataLayer();

    // A protocol type is registered only when the stack can build both of
    // its layers; the others stay unknown to the factory, which logs
    // "Invalid protocol type - <type>" for them.
    ProtocolFactory& factory = ProtocolFactory::Instance();
    for (uint32_t protocolType : {0u, 1u, 2u, 3u, 4u, 9u}) {
        uint32_t type = 0;
        int32_t kind = 0;
        CProtocolIec::StackSelectors(protocolType, type, kind);
        if (!IecStackCanBuild(type, kind)) {
            factory.Unregister(protocolType);
            continue;
        }
        factory.Register(protocolType, ProtocolFactory::Io::Bytes,
                         [](CChannel* channel, CSetupProtocol* setup, const SetupNode& node) -> CProtocol* {
                             return new CProtocolIec(channel, setup, node);
                         });
    }
}

} // namespace Gateway::Iec
