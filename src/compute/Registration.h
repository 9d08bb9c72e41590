#pragma once
// Makes the formula, virtual-object, GPRS modem and event generator protocols known to the protocol factory. main calls it once at
// start-up, before the gateway core is created. Registering again replaces
// the creators.

namespace Gateway::Compute {

void RegisterProtocols();

} // namespace Gateway::Compute
