#pragma once
// The makers of the four link layers for the stack interface.

namespace Iec {

// Registers with the stack interface (RegisterIecLinkLayer) the makers of
// the unbalanced secondary (type 0 and every type without a maker of its
// own), the unbalanced master (1), the balanced station (10) and the 104
// controlled and controlling stations (20, 21). Called once at start-up,
// before the protocol types are registered.
void RegisterLinkLayers();

} // namespace Iec
