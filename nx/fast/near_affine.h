// Whether a 64-byte model transform is one the smoothing may take apart: every
// entry finite and the last row (0, 0, 0, 1) within 1e-5. Asked on every
// vertex-c3 read, so the sixteen finiteness tests are one exponent compare.
#pragma once

#include <emmintrin.h>

#include <cmath>
#include <cstring>

namespace nx::fast {

[[gnu::always_inline]] inline bool transform_near_affine(const void* transform) {
    const auto* p = static_cast<const __m128i*>(transform);
    const __m128i exponent = _mm_set1_epi32(0x7f800000);
    // A float is not finite exactly when its exponent bits are all set.
    const auto infinite = [&](__m128i v) {
        return _mm_cmpeq_epi32(_mm_and_si128(v, exponent), exponent);
    };
    const __m128i any = _mm_or_si128(
        _mm_or_si128(infinite(_mm_loadu_si128(p)), infinite(_mm_loadu_si128(p + 1))),
        _mm_or_si128(infinite(_mm_loadu_si128(p + 2)), infinite(_mm_loadu_si128(p + 3))));
    if (_mm_movemask_epi8(any) != 0) return false;
    float e[4];
    std::memcpy(e, static_cast<const float*>(transform) + 12, sizeof e);
    return std::fabs(e[0]) <= 1e-5f && std::fabs(e[1]) <= 1e-5f && std::fabs(e[2]) <= 1e-5f &&
           std::fabs(e[3] - 1.0f) <= 1e-5f;
}

} // namespace nx::fast
