#include "tweenbridge/nv12.h"

#include <emmintrin.h>

#include <cstring>

namespace tweenbridge {
namespace {

bool aligned16(const void* p) {
    return (reinterpret_cast<uintptr_t>(p) & 15) == 0;
}

// A luma row into a plane. The planes go to tweenmill, and the bridge never
// reads them back: streaming stores skip reading each destination line in
// before it is overwritten, which is a third of the traffic of a cold copy.
void stream_row(const uint8_t* from, uint8_t* to, uint32_t bytes) {
    uint32_t head = static_cast<uint32_t>((16 - (reinterpret_cast<uintptr_t>(to) & 15)) & 15);
    if (head > bytes) head = bytes;
    std::memcpy(to, from, head);
    uint32_t i = head;
    for (; i + 64 <= bytes; i += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + i), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 48), d);
    }
    std::memcpy(to + i, from + i, bytes - i);
}

// Movie pictures are large and every begin and frame call passes each chroma
// byte through here, so 16 pairs go at a time (SSE2 is the x86-64 baseline).
// Rows of U and V that start on 16 bytes take streaming stores, as luma does.
void split_pairs(const uint8_t* pairs, uint8_t* u, uint8_t* v, uint32_t count) {
    uint32_t k = 0;
    const __m128i low_bytes = _mm_set1_epi16(0x00FF);
    if (aligned16(u) && aligned16(v)) {
        for (; k + 16 <= count; k += 16) {
            const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs + 2 * k));
            const __m128i second =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs + 2 * k + 16));
            _mm_stream_si128(reinterpret_cast<__m128i*>(u + k),
                             _mm_packus_epi16(_mm_and_si128(first, low_bytes),
                                              _mm_and_si128(second, low_bytes)));
            _mm_stream_si128(reinterpret_cast<__m128i*>(v + k),
                             _mm_packus_epi16(_mm_srli_epi16(first, 8), _mm_srli_epi16(second, 8)));
        }
    }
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
        stream_row(nv12 + size_t{r} * width, planes[0] + r * strides[0], width);
    const uint8_t* chroma = nv12 + size_t{width} * height;
    for (uint32_t j = 0; j < height / 2; ++j)
        split_pairs(chroma + size_t{j} * width, planes[1] + j * strides[1],
                    planes[2] + j * strides[2], width / 2);
    // Streaming stores are weakly ordered: they must be visible before
    // tweenmill publishes the frame to another thread.
    _mm_sfence();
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
