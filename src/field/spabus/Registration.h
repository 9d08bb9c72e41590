#pragma once

namespace Gateway::Field {

// Registers the creators of the SPA-Bus master with the protocol factory.
void RegisterSpaBusProtocols();

} // namespace Gateway::Field
