#include "coprocessor/Registration.h"

#include "coprocessor/GwModule.h"
#include "protocol/ProtocolFactory.h"
#include "setup/model/CSetupProtocol.h"

namespace Gateway::Coprocessor {

void RegisterProtocols()
{
    ProtocolFactory& factory = ProtocolFactory::Instance();
    factory.Register(CSetupProtocol::GW_MODULE, ProtocolFactory::Io::Own,
                     [](CChannel* channel, CSetupProtocol* setup, const SetupNode& node) -> CProtocol* {
                         auto* link = new GwModule(channel, setup, node);
                         link->AddVirtualPort(1, 0);
                         link->AddVirtualPort(2, 1);
                         link->AddVirtualPort(3, 2);
                         link->AddVirtualPort(4, 3);
                         return link;
                     });
    // The RTC/GPS time module (protocol type 300) registers here too.
}

} // namespace Gateway::Coprocessor
