#pragma once
// Makes the web server known to the protocol factory. main calls it once at
// start-up, before the gateway core is created. Registering again replaces
// the creators.

namespace Gateway::Web {

void RegisterProtocols();

} // namespace Gateway::Web
