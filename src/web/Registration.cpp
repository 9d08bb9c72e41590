#include "web/Registration.h"

#include "protocol/ProtocolFactory.h"
#include "setup/model/CSetupProtocol.h"
#include "web/WebServer.h"

namespace Gateway::Web {

void RegisterProtocols()
{
    ProtocolFactory::Instance().Register(
        CSetupProtocol::WEB_SERVER, ProtocolFactory::Io::Own,
        [](CChannel* channel, CSetupProtocol* setup, const SetupNode& node) -> CProtocol* {
            return new WebServer(channel, setup, node);
        });
}

} // namespace Gateway::Web
