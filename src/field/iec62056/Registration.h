#pragma once

namespace Gateway::Field {

// Registers the creators of the IEC 62056-21 master and slave with the protocol factory.
void RegisterIec62056Protocols();

} // namespace Gateway::Field
