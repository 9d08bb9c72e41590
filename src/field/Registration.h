#pragma once
// Makes the field-device masters (Modbus, SPA-Bus, IEC 62056-21) known to the protocol factory. main calls it once at
// start-up, before the gateway core is created. Registering again replaces
// the creators.

namespace Gateway::Field {

void RegisterProtocols();

} // namespace Gateway::Field
