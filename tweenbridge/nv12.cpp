#include "tweenbridge/nv12.h"

#include <emmintrin.h>

#include <cstring>

namespace tweenbridge {
namespace {

// Movie pictures are large and every begin and frame call passes each chroma
// byte through here, so 16 pairs go at a time (SSE2 is the x86-64 baseline).
void split_pairs(const uint8_t* pairs, uint8_t* u, uint8_t* v, uint32_t count) {
    uint32_t k = 0;
    const __m128i low_bytes = _mm_set1_epi16(0x00FF);
    for (; k + 16 <= count; k += 16) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs + 2 * k));
        const __m128i second =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs + 2 * k + 16));
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(u + k),
            _mm_packus_epi16(_mm_and_si128(first, low_bytes), _mm_and_si128(second, low_bytes)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(v + k),
                         _mm_packus_epi16(_mm_srli_epi16(first, 8), _mm_srli_epi16(second, 8)));
    }
    for (; k < count; ++k) {
        u[k] = pairs[2 * k];
        v[k] = pairs[2 * k + 1];
    }
}

void join_pairs(const uint8_t* u, const uint8_t* v, uint8_t* pairs, uint32_t count) {
    uint32_t k = 0;
    for (; k + 16 <= count; k += 16) {
        const __m128i us = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + k));
        const __m128i vs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + k));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pairs + 2 * k), _mm_unpacklo_epi8(us, vs));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pairs + 2 * k + 16), _mm_unpackhi_epi8(us, vs));
    }
    for (; k < count; ++k) {
        pairs[2 * k] = u[k];
        pairs[2 * k + 1] = v[k];
    }
}

} // namespace

void planes_from_nv12(const uint8_t* nv12, uint32_t width, uint32_t height,
                      uint8_t* const planes[3], const int64_t strides[3]) {
    for (uint32_t r = 0; r < height; ++r)
        std::memcpy(planes[0] + r * strides[0], nv12 + size_t{r} * width, width);
    const uint8_t* chroma = nv12 + size_t{width} * height;
    for (uint32_t j = 0; j < height / 2; ++j)
        split_pairs(chroma + size_t{j} * width, planes[1] + j * strides[1],
                    planes[2] + j * strides[2], width / 2);
}

void nv12_from_planes(const uint8_t* const planes[3], const int64_t strides[3], uint32_t width,
                      uint32_t height, uint8_t* nv12) {
    for (uint32_t r = 0; r < height; ++r)
        std::memcpy(nv12 + size_t{r} * width, planes[0] + r * strides[0], width);
    uint8_t* chroma = nv12 + size_t{width} * height;
    for (uint32_t j = 0; j < height / 2; ++j)
        join_pairs(planes[1] + j * strides[1], planes[2] + j * strides[2],
                   chroma + size_t{j} * width, width / 2);
}

} // namespace tweenbridge
