// The invariant marker of the tests' checks (tests/support/Invariant.h), and
// planted failures that prove how CI's runner treats a suite that fails
// beside the others and passes alone (scripts/test, run_suites): a broken
// invariant or a crash fails the run, a plain failed check is run again.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

#include "Invariant.h"

namespace invariant_test {

TEST(Invariant, AFailedCheckUnderItStartsItsMessageOnALineOfItsOwnWithTheMarker)
{
    EXPECT_NONFATAL_FAILURE(KAVEX_INVARIANT(EXPECT_EQ(1, 2)) << "3 values lost", "\nINVARIANT BROKEN: 3 values lost");
    EXPECT_FATAL_FAILURE(KAVEX_INVARIANT(ASSERT_TRUE(false)) << "two active sides",
                         "\nINVARIANT BROKEN: two active sides");
    // A plain failed check carries no marker.
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(1, 2) << "late", "\nlate");
}

TEST(Invariant, APassingCheckUnderItReportsNothing)
{
    int streamed = 0;
    const auto count = [&streamed] { return ++streamed; };
    KAVEX_INVARIANT(EXPECT_EQ(0, 0)) << count();
    EXPECT_EQ(streamed, 0);
}

// Off unless asked for: each variable names a file; the test fails the way
// its row says while the file does not exist yet, and makes it first, so a
// second run of the suite passes. That is the shape of a suite that fails
// beside the others and passes alone.
//   KAVEX_PLANT_INVARIANT=<file>  a value lost (marked as an invariant)
//   KAVEX_PLANT_TIMING=<file>     a time bound missed (a plain failed check)
//   KAVEX_PLANT_CRASH=<file>      the process ends on SIGSEGV
TEST(RunnerPlant, FailsOnItsFirstRunOnly)
{
    enum class How { Invariant, Timing, Crash };
    const struct {
        const char* variable;
        How how;
    } plants[] = {
        {"KAVEX_PLANT_INVARIANT", How::Invariant},
        {"KAVEX_PLANT_TIMING", How::Timing},
        {"KAVEX_PLANT_CRASH", How::Crash},
    };
    bool planted = false;
    for (const auto& plant : plants) {
        const char* file = std::getenv(plant.variable);
        if (file == nullptr || *file == '\0')
            continue;
        planted = true;
        if (std::ifstream(file).good())
            continue;  // run before: passes
        std::ofstream(file) << "failed once\n";
        switch (plant.how) {
        case How::Invariant:
            KAVEX_INVARIANT(ADD_FAILURE()) << "planted (" << plant.variable << "): 1 value lost at the centre";
            break;
        case How::Timing:
            ADD_FAILURE() << "planted (" << plant.variable << "): switchover took 2400 ms, bound 2000 ms";
            break;
        case How::Crash:
            std::raise(SIGSEGV);
            break;
        }
    }
    if (!planted)
        GTEST_SKIP() << "no KAVEX_PLANT_* variable set";
}

} // namespace invariant_test
