#pragma once
// Registers the maker of the 101/104 application layer with the stack
// interface (kind selector 0: every stack that is not 103). Called once at
// start-up from the library's registration, before the protocol types.
namespace Gateway::Iec {

void RegisterIec101DataLayer();

} // namespace Gateway::Iec
