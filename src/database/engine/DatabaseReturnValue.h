#pragma once
// The verdict the database passes with every stored record to the storing
// protocol's event log.

namespace Database {

enum ReturnValue : int {
    DISCARD = 0,  // stored as the current value, no event
    EVENT = 1,    // stored as an event
    UPDATE = 2,   // the current value was replaced
};

} // namespace Database
