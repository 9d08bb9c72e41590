/*
 * Checks that a bounded copy refuses a source shorter than the requested count before touching the
 * destination's first byte, and otherwise copies.
 */
#include <gtest/gtest.h>

#include "setup/binary/CQv3SetupBase.h"

namespace {

TEST(CQv3SetupBase, CopyBytesRefusesShortSourceAndCopiesOtherwise)
{
    const uint8_t source[4] = {1, 2, 3, 4};
    uint8_t destination[3] = {9, 9, 9};
    EXPECT_FALSE(CQv3SetupBase::copyBytes(source, 2, destination, 3));
    EXPECT_EQ(destination[0], 9);
    EXPECT_TRUE(CQv3SetupBase::copyBytes(source, 4, destination, 3));
    EXPECT_EQ(destination[2], 3);
}

} // namespace
