/*
 * Hands the protocol factory two creator functions, one for each hardware protocol type. Each
 * creator builds its protocol object from the channel, setup and node it is given, adds the port
 * mappings, and returns the object as a raw pointer.
 */
#include "coprocessor/Registration.h"

#include <memory>

#include "coprocessor/GwModule.h"
#include "coprocessor/module/RtcModule.h"
#include "protocol/ProtocolFactory.h"
#include "setup/model/CSetupProtocol.h"

namespace Gateway::Coprocessor {

void RegisterProtocols()
{
    ProtocolFactory& factory = ProtocolFactory::Instance();
    factory.Register(CSetupProtocol::GW_MODULE, ProtocolFactory::Io::Own,
                     [](CChannel* channel, CSetupProtocol* setup, const SetupNode& node) -> CProtocol* {
                         auto* link = new GwModule(channel, setup, node);
                         // The first argument is the gateway port and the second the serial port
                         // behind it, counted from 0, so gateway port 1 leads to serial port 0.
                         link->AddVirtualPort(1, 0);
                         link->AddVirtualPort(2, 1);
                         link->AddVirtualPort(3, 2);
                         link->AddVirtualPort(4, 3);
                         return link;
                     });
    factory.Register(CSetupProtocol::RTC_MODULE, ProtocolFactory::Io::Own,
                     [](CChannel* channel, CSetupProtocol* setup, const SetupNode& node) -> CProtocol* {
                         // Held until its ports exist: a failure deletes it, which
                         // takes it out of the channel again.
                         auto module = std::make_unique<protocol::Qv7::RtcModule>(channel, setup, node);
                         module->AddVirtualPort(3, 0);
                         module->AddVirtualPort(4, 1);
                         module->AddVirtualPort(5, 2);
                         // Ownership passes to the caller only here, after all three ports were
                         // added.
                         return module.release();
                     });
}

} // namespace Gateway::Coprocessor
