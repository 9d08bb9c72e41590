#pragma once
// Finding a delimiter in a short run of received bytes without a library
// call: sixteen bytes compared at once where the machine has SSE2, a plain
// loop elsewhere and for the last few bytes. Replies are a few dozen bytes
// long, so the call and set-up of memchr would cost more than the
// search itself.
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Gateway::Protocol::SpaBus {

// The first byte in [from, end) equal to a or b; end when there is none.
// Reads nothing outside [from, end).
inline const char* FindEither(const char* from, const char* end, char a, char b)
{
    const char* p = from;
#if defined(__SSE2__)
    const __m128i wantA = _mm_set1_epi8(a);
    const __m128i wantB = _mm_set1_epi8(b);
    while (end - p >= 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, wantA), _mm_cmpeq_epi8(block, wantB)));
        if (hits != 0)
            return p + __builtin_ctz(static_cast<unsigned>(hits));
        p += 16;
    }
#endif
    while (p < end && *p != a && *p != b)
        ++p;
    return p;
}

} // namespace Gateway::Protocol::SpaBus
