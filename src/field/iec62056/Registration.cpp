/*
 * Adds the two IEC 62056-21 roles, master and slave, to the shared protocol factory, each under
 * its own setup constant with a lambda that builds the object on demand.
 */
#include "field/iec62056/Registration.h"

#include "field/iec62056/Iec62056Master.h"
#include "field/iec62056/Iec62056Slave.h"
#include "protocol/ProtocolFactory.h"
#include "setup/model/CSetupProtocol.h"

namespace Gateway::Field {

void RegisterIec62056Protocols()
{
    ProtocolFactory& factory = ProtocolFactory::Instance();
    // The lambda captures nothing, so it stays usable after this function returns; it hands out a
    // raw pointer that nothing here deletes.
    factory.Register(CSetupProtocol::IEC62056_MASTER, ProtocolFactory::Io::Own,
                     [](CChannel* channel, CSetupProtocol* setup, const SetupNode& node) -> CProtocol* {
                         return new Gateway::Protocol::Iec62056::Master(channel, setup, node);
                     });
    factory.Register(CSetupProtocol::IEC62056_SLAVE, ProtocolFactory::Io::Own,
                     [](CChannel* channel, CSetupProtocol* setup, const SetupNode& node) -> CProtocol* {
                         return new Gateway::Protocol::Iec62056::Slave(channel, setup, node);
                     });
}

} // namespace Gateway::Field
