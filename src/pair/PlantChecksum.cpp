/*
 * Chains three Fnv1a64 calls, each seeded with the previous result, so the checksum equals one
 * pass over length, setup and pair text joined.
 */
#include "pair/PlantChecksum.h"

#include <cstdio>

namespace Gateway::Pair {

uint64_t Fnv1a64(const void* bytes, std::size_t size, uint64_t seed)
{
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint64_t h = seed;
    for (std::size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ULL;
    }
    return h;
}

uint64_t PlantChecksum(const std::string& setupFile, const std::string& pairSharedText)
{
    // The setup's length first, so no split of the two texts gives the
    // same bytes.
    uint8_t size[8];
    // Lowest byte first whatever the machine's byte order, so both sides agree: length 258 gives
    // 02 01, then six zeros.
    for (int i = 0; i < 8; ++i)
        size[i] = static_cast<uint8_t>(static_cast<uint64_t>(setupFile.size()) >> (8 * i));
    uint64_t h = Fnv1a64(size, sizeof size);
    h = Fnv1a64(setupFile.data(), setupFile.size(), h);
    return Fnv1a64(pairSharedText.data(), pairSharedText.size(), h);
}

std::string ChecksumText(uint64_t checksum)
{
    // Sixteen digits and the terminating null.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(checksum));
    return text;
}

} // namespace Gateway::Pair
