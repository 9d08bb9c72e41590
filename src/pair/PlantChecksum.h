#pragma once
// The checksum both sides of a pair exchange when the pair link connects:
// over the binary setup file the gateway runs (its XML setup inside) and the
// pair table both sides share. Two boxes built from one plant have the same
// checksum; a side refuses a partner whose checksum differs.
#include <cstddef>
#include <cstdint>
#include <string>

namespace Gateway::Pair {

// 64-bit FNV-1a over the bytes, continuing from seed.
uint64_t Fnv1a64(const void* bytes, std::size_t size, uint64_t seed = 0xcbf29ce484222325ULL);

// The checksum of a plant: the setup file's bytes, then the pair table's
// shared text.
uint64_t PlantChecksum(const std::string& setupFile, const std::string& pairSharedText);

// 16 hexadecimal digits, as the log names it.
std::string ChecksumText(uint64_t checksum);

} // namespace Gateway::Pair
