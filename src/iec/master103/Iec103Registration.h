#pragma once

namespace Gateway::Iec {

// Registers with the stack interface the maker of the IEC 60870-5-103
// master application layer (kind 1). Called once at start-up, before the
// protocol types are registered.
void RegisterIec103DataLayer();

} // namespace Gateway::Iec
