/*
 * Compares two byte ranges of equal length by XORing them in vector registers and ORing the
 * differences, so any non-zero bit means unequal. long_bytes_equal picks the AVX2 or the SSE2
 * loop; both go from large steps to single vectors and finish with one load that ends at the
 * range's last byte.
 */
#include "nx/core/bytes_equal.h"

#include <immintrin.h>

namespace nx::fast {

namespace {

__attribute__((target("avx2"))) inline __m256i load(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Needs n of at least 32, or the tail load would start before the range. For n = 600, four steps
// cover 512 bytes, two single vectors reach 576, and the tail compares bytes 568 to 599.
__attribute__((target("avx2"))) bool equal_avx2(const uint8_t* x, const uint8_t* y, size_t n) {
    size_t i = 0;
    // 128 bytes a step: one test per step keeps the loads the only limit.
    for (; i + 128 <= n; i += 128) {
        const __m256i d0 = _mm256_xor_si256(load(x + i), load(y + i));
        const __m256i d1 = _mm256_xor_si256(load(x + i + 32), load(y + i + 32));
        const __m256i d2 = _mm256_xor_si256(load(x + i + 64), load(y + i + 64));
        const __m256i d3 = _mm256_xor_si256(load(x + i + 96), load(y + i + 96));
        const __m256i d = _mm256_or_si256(_mm256_or_si256(d0, d1), _mm256_or_si256(d2, d3));
        if (!_mm256_testz_si256(d, d)) return false;
    }
    __m256i d = _mm256_setzero_si256();
    for (; i + 32 <= n; i += 32) d = _mm256_or_si256(d, _mm256_xor_si256(load(x + i), load(y + i)));
    // The last 32 bytes, overlapping what was compared already.
    if (i < n) d = _mm256_or_si256(d, _mm256_xor_si256(load(x + n - 32), load(y + n - 32)));
    const bool same = _mm256_testz_si256(d, d);
    _mm256_zeroupper();
    return same;
}

// Needs n of at least 16 for its own tail load.
bool equal_sse2(const uint8_t* x, const uint8_t* y, size_t n) {
    const auto load = [](const uint8_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    // Every step's bytes tested before the next: d holds only the last step's.
    size_t i = 0;
    __m128i d = _mm_setzero_si128();
    for (; i + 64 <= n; i += 64) {
        const __m128i d0 = _mm_xor_si128(load(x + i), load(y + i));
        const __m128i d1 = _mm_xor_si128(load(x + i + 16), load(y + i + 16));
        const __m128i d2 = _mm_xor_si128(load(x + i + 32), load(y + i + 32));
        const __m128i d3 = _mm_xor_si128(load(x + i + 48), load(y + i + 48));
        d = _mm_or_si128(_mm_or_si128(d0, d1), _mm_or_si128(d2, d3));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(d, _mm_setzero_si128())) != 0xFFFF) return false;
    }
    // Getting past the loop above means d is zero, so the remaining differences can be ORed into
    // it.
    for (; i + 16 <= n; i += 16) d = _mm_or_si128(d, _mm_xor_si128(load(x + i), load(y + i)));
    if (i < n) d = _mm_or_si128(d, _mm_xor_si128(load(x + n - 16), load(y + n - 16)));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(d, _mm_setzero_si128())) == 0xFFFF;
}

} // namespace

bool long_bytes_equal(const uint8_t* x, const uint8_t* y, size_t n) {
    // Asked once per process; the AVX2 path must not run on a processor without it.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? equal_avx2(x, y, n) : equal_sse2(x, y, n);
}

} // namespace nx::fast
