// Marks a check as one of the gateway's invariants: a value lost, doubled
// beyond the standard's repeats or out of order, two active sides, a command
// carried out twice or confirmed but not done. Such a failure is a fault
// whatever the machine's load, so CI fails the run on it even when the suite
// passes when run again alone (scripts/test); a plain failed check (a time
// bound on a loaded machine) may be run again there.
//
//   KAVEX_INVARIANT(EXPECT_EQ(counts.lost, 0)) << kind << "\n" << table;
//
// The failure's message then begins on a line of its own with
// "INVARIANT BROKEN: ", which the runner looks for in the suite's output.
#pragma once

#include <gtest/gtest.h>

#define KAVEX_INVARIANT_MARKER "INVARIANT BROKEN: "

// Any gtest check that takes a message (EXPECT_*, ASSERT_*); the message
// streamed after it follows the marker.
#define KAVEX_INVARIANT(check) check << KAVEX_INVARIANT_MARKER
