#pragma once
// Makes the Sparkplug B edge node known to the protocol factory. main calls
// it once at start-up, before the gateway core is created.

namespace Gateway::Sparkplug {

void RegisterProtocols();

} // namespace Gateway::Sparkplug
