/*
 * Hands the protocol factory a creator that builds a SpaBusMasterProtocol from channel, setup and
 * node, so registration has to come before a SPABUS_MASTER protocol is requested.
 */
#include "field/spabus/Registration.h"

#include "field/spabus/SpaBusMasterProtocol.h"
#include "protocol/ProtocolFactory.h"
#include "setup/model/CSetupProtocol.h"

namespace Gateway::Field {

void RegisterSpaBusProtocols()
{
    ProtocolFactory::Instance().Register(
        CSetupProtocol::SPABUS_MASTER, ProtocolFactory::Io::Own,
        [](CChannel* channel, CSetupProtocol* setup, const SetupNode& node) -> CProtocol* {
            return new SpaBusMasterProtocol(channel, setup, node);
        });
}

} // namespace Gateway::Field
