#pragma once
// Makes the IEC 60870-5-101, -103 and -104 protocols known to the protocol factory. main calls it once at
// start-up, before the gateway core is created. Registering again replaces
// the creators.

namespace Gateway::Iec {

void RegisterProtocols();

} // namespace Gateway::Iec
