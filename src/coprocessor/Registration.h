#pragma once
// Makes the protocols of the board's own I/O and time hardware known to the
// protocol factory. main calls it once at start-up, before the gateway core
// is created (the core's constructor already creates the system channel).

namespace Gateway::Coprocessor {

// Registers the creator of the I/O co-processor link (protocol type 200),
// which also maps gateway ports 1 to 4 to the co-processor's serial ports 0
// to 3, and the creator of the RTC/GPS time module (protocol type 300).
// Registering again replaces the creators.
void RegisterProtocols();

} // namespace Gateway::Coprocessor
