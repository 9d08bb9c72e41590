#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "SetupImage.h"
#include "core/ReceivedSetup.h"

using Gateway::Core::ReceivedSetup;
using Result = Gateway::Core::ReceivedSetup::Result;

// Slices are taken only where the image ends; offset 0 starts over; a lost,
// repeated or early slice changes nothing.
TEST(ReceivedSetup, TakesSlicesOnlyInOrder)
{
    const std::vector<uint8_t> image = SetupImage(40, 0x11);
    ReceivedSetup setup;
    EXPECT_EQ(setup.Add(0, image.data(), 32), Result::Taken);
    EXPECT_EQ(setup.Add(64, image.data() + 64, 16), Result::OutOfOrder);  // gap
    EXPECT_EQ(setup.Add(0 + 16, image.data() + 16, 16), Result::OutOfOrder);  // repeat of a taken range
    EXPECT_EQ(setup.Size(), 32u);
    EXPECT_FALSE(setup.IsComplete());
    EXPECT_EQ(setup.Add(32, image.data() + 32, 48), Result::Taken);
    EXPECT_EQ(setup.Bytes(), image);
    EXPECT_TRUE(setup.IsComplete());

    EXPECT_EQ(setup.Add(0, image.data(), 10), Result::Taken);
    EXPECT_EQ(setup.Size(), 10u);
}

// The image stops at the largest file a length word can describe; the
// arithmetic cannot wrap for huge offsets or counts.
TEST(ReceivedSetup, IsCappedAtTheLargestSetupFile)
{
    ReceivedSetup setup;
    std::vector<uint8_t> chunk(ReceivedSetup::kMaxBytes, 0);
    EXPECT_EQ(setup.Add(0, chunk.data(), chunk.size() - 2), Result::Taken);
    EXPECT_EQ(setup.Add(static_cast<uint32_t>(setup.Size()), chunk.data(), 3), Result::TooLarge);
    EXPECT_EQ(setup.Add(static_cast<uint32_t>(setup.Size()), chunk.data(), 2), Result::Taken);
    EXPECT_EQ(setup.Size(), ReceivedSetup::kMaxBytes);
    EXPECT_EQ(setup.Add(0xFFFFFFFFu, chunk.data(), 1), Result::OutOfOrder);
    EXPECT_EQ(setup.Add(0, chunk.data(), static_cast<std::size_t>(-1)), Result::TooLarge);
}

// Complete means: even length, the first word counts the words, the last is
// the setup checksum.
TEST(ReceivedSetup, CompletenessNeedsLengthWordAndChecksum)
{
    std::vector<uint8_t> image = SetupImage(8, 0x11);
    ReceivedSetup setup;
    setup.Add(0, image.data(), image.size());
    EXPECT_TRUE(setup.IsComplete());

    std::vector<uint8_t> badSum = image;
    badSum[4] ^= 1;
    setup.Add(0, badSum.data(), badSum.size());
    EXPECT_FALSE(setup.IsComplete());

    setup.Add(0, image.data(), image.size() - 1);  // odd length
    EXPECT_FALSE(setup.IsComplete());

    std::vector<uint8_t> longer = SetupImage(8, 0x11);
    longer.insert(longer.end() - 2, {0, 0});  // one word more than announced, sum unchanged
    setup.Add(0, longer.data(), longer.size());
    EXPECT_FALSE(setup.IsComplete());
}
