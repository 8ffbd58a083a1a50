// Equality of two byte ranges for the memos that compare whole palettes,
// transforms and vertex arrays on every draw. The C runtime's memcmp here
// walks a byte at a time and answers an ordering nobody needs; equality
// sixteen bytes a step (32 on processors that have it, for long ranges) is
// several times faster for the same answer.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nx::fast {

// Ranges of 512 bytes and more: 32 bytes a step where the processor can.
bool long_bytes_equal(const uint8_t* x, const uint8_t* y, size_t n);

// Two 64-byte blocks (the model transforms compared on every draw): four
// steps at the caller, where the general form is a call.
[[gnu::always_inline]] inline bool bytes_equal_64(const void* a, const void* b) {
    const auto* x = static_cast<const __m128i*>(a);
    const auto* y = static_cast<const __m128i*>(b);
    const __m128i d0 = _mm_xor_si128(_mm_loadu_si128(x), _mm_loadu_si128(y));
    const __m128i d1 = _mm_xor_si128(_mm_loadu_si128(x + 1), _mm_loadu_si128(y + 1));
    const __m128i d2 = _mm_xor_si128(_mm_loadu_si128(x + 2), _mm_loadu_si128(y + 2));
    const __m128i d3 = _mm_xor_si128(_mm_loadu_si128(x + 3), _mm_loadu_si128(y + 3));
    const __m128i d = _mm_or_si128(_mm_or_si128(d0, d1), _mm_or_si128(d2, d3));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(d, _mm_setzero_si128())) == 0xFFFF;
}

inline bool bytes_equal(const void* a, const void* b, size_t n) {
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    if (n < 16) {
        if (n >= 8) {
            uint64_t p, q, r, s;
            std::memcpy(&p, x, 8);
            std::memcpy(&q, y, 8);
            std::memcpy(&r, x + n - 8, 8);
            std::memcpy(&s, y + n - 8, 8);
            return ((p ^ q) | (r ^ s)) == 0;
        }
        for (size_t i = 0; i < n; ++i)
            if (x[i] != y[i]) return false;
        return true;
    }
    if (n >= 512) return long_bytes_equal(x, y, n);
    const auto load = [](const uint8_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    const auto zero = [](__m128i d) {
        return _mm_movemask_epi8(_mm_cmpeq_epi8(d, _mm_setzero_si128())) == 0xFFFF;
    };
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m128i d0 = _mm_xor_si128(load(x + i), load(y + i));
        const __m128i d1 = _mm_xor_si128(load(x + i + 16), load(y + i + 16));
        const __m128i d2 = _mm_xor_si128(load(x + i + 32), load(y + i + 32));
        const __m128i d3 = _mm_xor_si128(load(x + i + 48), load(y + i + 48));
        if (!zero(_mm_or_si128(_mm_or_si128(d0, d1), _mm_or_si128(d2, d3)))) return false;
    }
    for (; i + 16 <= n; i += 16)
        if (!zero(_mm_xor_si128(load(x + i), load(y + i)))) return false;
    // The last sixteen bytes, overlapping what was compared already.
    if (i < n) return zero(_mm_xor_si128(load(x + n - 16), load(y + n - 16)));
    return true;
}

} // namespace nx::fast
