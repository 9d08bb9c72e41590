#pragma once
// Reads a fuzz input as a list of steps: single bytes and blocks, never past
// its end (a read beyond it answers 0 or a shorter block).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

struct FuzzSteps {
    const uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    bool More() const { return pos < size; }
    uint8_t Byte() { return pos < size ? data[pos++] : 0; }
    // Up to n bytes of the input itself.
    std::pair<const uint8_t*, std::size_t> Bytes(std::size_t n)
    {
        n = std::min(n, size - pos);
        const uint8_t* p = data + pos;
        pos += n;
        return {p, n};
    }
};
