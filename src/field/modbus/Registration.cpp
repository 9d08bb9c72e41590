/*
 * Registers one creator for the Modbus master type, which picks the class by sub-type each time a
 * protocol object is created.
 */
#include "field/modbus/Registration.h"

#include "field/modbus/ModbusMaster.h"
#include "field/modbus/ModbusMasterVip.h"
#include "protocol/ProtocolFactory.h"
#include "setup/model/CSetupProtocol.h"

namespace Gateway::Field {

void RegisterModbusProtocols()
{
    using namespace Gateway::Protocol::Modbus;
    ProtocolFactory::Instance().Register(
        CSetupProtocol::MODBUS_MASTER, ProtocolFactory::Io::Own,
        [](CChannel* channel, CSetupProtocol* setup, const SetupNode& node) -> CProtocol* {
            // A null setup is allowed for and yields the plain master, as does any sub-type but
            // 13.
            if (setup && setup->getProtocolSubType() == 13)
                return new ModbusMasterVip(channel, setup, node);
            return new ModbusMaster(channel, setup, node);
        });
}

} // namespace Gateway::Field
