#pragma once

namespace Gateway::Field {

// Registers the creators of the Modbus RTU and TCP masters (type 5, the VIP meter variant as sub-type 13) with the protocol factory.
void RegisterModbusProtocols();

} // namespace Gateway::Field
