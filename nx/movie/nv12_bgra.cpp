/*
 * Converts NV12 pictures to BGRA with BT.601 video-range integer arithmetic. Rows are taken two at
 * a time because they share one chroma row; within them, blocks of sixteen columns go through AVX2
 * when the processor has it, then blocks of eight through SSE2, and the remaining pairs through
 * scalar code. The three paths must give identical bytes, so a change to a constant or to the
 * rounding belongs in all of them.
 */
#include "nx/movie/nv12_bgra.h"

#include <immintrin.h>

#include <cstddef>

namespace nx::movie {

namespace {

inline uint8_t clamp_channel(int32_t value) {
    return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}

// The chroma terms are shared by the two pixels of a pair; only luma differs.
struct Chroma {
    int32_t b, g, r;
};

// Each constant folds in the offsets 16 for luma and 128 for chroma, plus 128 to round the later
// shift by 8. For blue: -516 * 128 - 298 * 16 + 128 = -70688. With u = v = 128 every term is
// -4640, so y = 16 gives 128 >> 8 = 0 and y = 235 gives 65390 >> 8 = 255.
inline Chroma chroma_terms(int32_t u, int32_t v) {
    return {516 * u - 70688, -100 * u - 208 * v + 34784, 409 * v - 56992};
}

inline void store_pixel(uint8_t* out, int32_t y, const Chroma& c) {
    const int32_t luma = 298 * y;
    out[0] = clamp_channel((luma + c.b) >> 8);
    out[1] = clamp_channel((luma + c.g) >> 8);
    out[2] = clamp_channel((luma + c.r) >> 8);
    out[3] = 255;
}

// Eight pixels at a time with the same integer arithmetic as store_pixel:
// 32-bit sums, arithmetic shifts, and the two saturating packs clamp to
// 0..255 exactly as the scalar form does. The chroma terms of eight pixels
// serve the two rows that share their chroma row.
struct ChromaEight {
    __m128i b[2], g[2], r[2]; // pixels 0..3 and 4..7, each pair's term twice
};

// Reads eight bytes, four U,V pairs, and widens them to 16 bits. The multiply-add then forms u *
// low half + v * high half in each 32-bit lane, which is why blue's factor 516 sits in the low
// half and red's 409 in the high half.
inline ChromaEight chroma_eight(const uint8_t* chroma) {
    const __m128i uv = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(chroma)),
                                         _mm_setzero_si128());
    const __m128i cb =
        _mm_add_epi32(_mm_madd_epi16(uv, _mm_set1_epi32(516)), _mm_set1_epi32(-70688));
    const __m128i cg =
        _mm_add_epi32(_mm_madd_epi16(uv, _mm_set1_epi32(static_cast<int32_t>(0xFF30FF9C))),
                      _mm_set1_epi32(34784)); // (-100, -208) per pair
    const __m128i cr =
        _mm_add_epi32(_mm_madd_epi16(uv, _mm_set1_epi32(409 << 16)), _mm_set1_epi32(-56992));
    return {{_mm_unpacklo_epi32(cb, cb), _mm_unpackhi_epi32(cb, cb)},
            {_mm_unpacklo_epi32(cg, cg), _mm_unpackhi_epi32(cg, cg)},
            {_mm_unpacklo_epi32(cr, cr), _mm_unpackhi_epi32(cr, cr)}};
}

inline void convert_eight(const uint8_t* luma, const ChromaEight& c, uint8_t* out) {
    const __m128i y16 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(luma)),
                                          _mm_setzero_si128());
    const __m128i k298 = _mm_set1_epi16(298);
    // 298 * 255 = 75990 does not fit 16 bits, so the low and high halves of each product are
    // computed apart and interleaved into 32-bit values.
    const __m128i y_low = _mm_mullo_epi16(y16, k298);
    const __m128i y_high = _mm_mulhi_epu16(y16, k298);
    const __m128i y0 = _mm_unpacklo_epi16(y_low, y_high);
    const __m128i y1 = _mm_unpackhi_epi16(y_low, y_high);
    const auto channel = [&](const __m128i(&term)[2]) {
        // After the shift the values lie between -277 and 534, so this signed pack to 16 bits
        // loses nothing; the clamp to 0..255 comes from the unsigned pack that follows.
        return _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(y0, term[0]), 8),
                               _mm_srai_epi32(_mm_add_epi32(y1, term[1]), 8));
    };
    const __m128i bg = _mm_packus_epi16(channel(c.b), channel(c.g));
    const __m128i ra = _mm_packus_epi16(channel(c.r), _mm_set1_epi16(255));
    // The pack left eight B bytes followed by eight G bytes; interleaving the halves gives B,G
    // pairs, which then alternate with the R,A pairs to form whole pixels.
    const __m128i bg_pairs = _mm_unpacklo_epi8(bg, _mm_srli_si128(bg, 8));
    const __m128i ra_pairs = _mm_unpacklo_epi8(ra, _mm_srli_si128(ra, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(bg_pairs, ra_pairs));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(bg_pairs, ra_pairs));
}

// The same sixteen pixels at a time where the processor has AVX2: each
// 128-bit lane does what the SSE2 form does for eight pixels, and the two
// lanes' halves are put back in order at the end.
#define NX_AVX2 __attribute__((target("avx2")))

struct ChromaSixteen {
    __m256i b[2], g[2], r[2];
};

// The widening load keeps pixels 0..7 in the low lane and 8..15 in the high one. Unpacking works
// inside lanes, so entry 0 of each term serves pixels 0..3 and 8..11, matching y0 in
// convert_sixteen.
NX_AVX2 inline ChromaSixteen chroma_sixteen(const uint8_t* chroma) {
    const __m256i uv =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chroma)));
    const __m256i cb =
        _mm256_add_epi32(_mm256_madd_epi16(uv, _mm256_set1_epi32(516)), _mm256_set1_epi32(-70688));
    const __m256i cg =
        _mm256_add_epi32(_mm256_madd_epi16(uv, _mm256_set1_epi32(static_cast<int32_t>(0xFF30FF9C))),
                         _mm256_set1_epi32(34784));
    const __m256i cr = _mm256_add_epi32(_mm256_madd_epi16(uv, _mm256_set1_epi32(409 << 16)),
                                        _mm256_set1_epi32(-56992));
    return {{_mm256_unpacklo_epi32(cb, cb), _mm256_unpackhi_epi32(cb, cb)},
            {_mm256_unpacklo_epi32(cg, cg), _mm256_unpackhi_epi32(cg, cg)},
            {_mm256_unpacklo_epi32(cr, cr), _mm256_unpackhi_epi32(cr, cr)}};
}

NX_AVX2 inline __m256i channel_sixteen(__m256i y0, __m256i y1, const __m256i (&term)[2]) {
    return _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(y0, term[0]), 8),
                              _mm256_srai_epi32(_mm256_add_epi32(y1, term[1]), 8));
}

NX_AVX2 inline void convert_sixteen(const uint8_t* luma, const ChromaSixteen& c, uint8_t* out) {
    const __m256i y16 =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(luma)));
    const __m256i k298 = _mm256_set1_epi16(298);
    const __m256i y_low = _mm256_mullo_epi16(y16, k298);
    const __m256i y_high = _mm256_mulhi_epu16(y16, k298);
    const __m256i y0 = _mm256_unpacklo_epi16(y_low, y_high);
    const __m256i y1 = _mm256_unpackhi_epi16(y_low, y_high);
    const __m256i bg =
        _mm256_packus_epi16(channel_sixteen(y0, y1, c.b), channel_sixteen(y0, y1, c.g));
    const __m256i ra = _mm256_packus_epi16(channel_sixteen(y0, y1, c.r), _mm256_set1_epi16(255));
    const __m256i bg_pairs = _mm256_unpacklo_epi8(bg, _mm256_srli_si256(bg, 8));
    const __m256i ra_pairs = _mm256_unpacklo_epi8(ra, _mm256_srli_si256(ra, 8));
    const __m256i low = _mm256_unpacklo_epi16(bg_pairs, ra_pairs);  // pixels 0..3, 8..11
    const __m256i high = _mm256_unpackhi_epi16(bg_pairs, ra_pairs); // pixels 4..7, 12..15
    // 0x20 joins the two low lanes, pixels 0..7, and 0x31 the two high lanes, pixels 8..15.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_permute2x128_si256(low, high, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32),
                        _mm256_permute2x128_si256(low, high, 0x31));
}

// Columns done by sixteens in rows y and y + 1 (when there is one).
NX_AVX2 uint32_t convert_rows_avx2(const uint8_t* luma, const uint8_t* chroma, uint8_t* out,
                                   uint32_t width, bool two_rows) {
    const size_t out_row = size_t{width} * 4;
    uint32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        // A chroma row has one byte per column, U and V alternating, so the same x indexes luma
        // and chroma as long as it is even.
        const ChromaSixteen c = chroma_sixteen(chroma + x);
        convert_sixteen(luma + x, c, out + size_t{x} * 4);
        if (two_rows) convert_sixteen(luma + width + x, c, out + out_row + size_t{x} * 4);
    }
    return x;
}

#undef NX_AVX2

// Asked once per process. The AVX2 functions carry their own target attribute, so they may be
// called only after this answers true; elsewhere their instructions would fault.
bool has_avx2() {
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return avx2;
}

// `from` must be even, so that chroma[x] is a U byte and chroma[x + 1] its V.
void convert_row_tail(const uint8_t* luma, const uint8_t* chroma, uint8_t* out, uint32_t from,
                      uint32_t width) {
    for (uint32_t x = from; x + 1 < width; x += 2) {
        const Chroma c = chroma_terms(chroma[x], chroma[x + 1]);
        store_pixel(out + size_t{x} * 4, luma[x], c);
        store_pixel(out + size_t{x} * 4 + 4, luma[x + 1], c);
    }
}

} // namespace

// The one-pixel form of the same arithmetic, with B in the lowest byte: (16, 128, 128) gives
// 0xFF000000.
uint32_t bt601_pixel(uint8_t y, uint8_t u, uint8_t v) {
    uint8_t out[4];
    store_pixel(out, y, chroma_terms(u, v));
    return uint32_t{out[0]} | uint32_t{out[1]} << 8 | uint32_t{out[2]} << 16 |
           uint32_t{out[3]} << 24;
}

void nv12_to_bgra(const uint8_t* nv12, uint8_t* bgra, uint32_t width, uint32_t height) {
    // The interleaved chroma plane follows the luma directly, with no row padding. Widening to
    // size_t first keeps the product from wrapping at 32 bits.
    const uint8_t* chroma_plane = nv12 + size_t{width} * height;
    const size_t out_row = size_t{width} * 4;
    for (uint32_t y = 0; y < height; y += 2) {
        const uint8_t* luma = nv12 + size_t{y} * width;
        const uint8_t* chroma = chroma_plane + size_t{y / 2} * width;
        uint8_t* out = bgra + size_t{y} * out_row;
        const bool two_rows = y + 1 < height;
        // Each stage continues at the column where the last one stopped. A width of 30 with AVX2
        // takes columns 0..15 here, 16..23 in the loop below and 24..29 in the tail.
        uint32_t x = has_avx2() ? convert_rows_avx2(luma, chroma, out, width, two_rows) : 0;
        for (; x + 8 <= width; x += 8) {
            const ChromaEight c = chroma_eight(chroma + x);
            convert_eight(luma + x, c, out + size_t{x} * 4);
            if (two_rows) convert_eight(luma + width + x, c, out + out_row + size_t{x} * 4);
        }
        convert_row_tail(luma, chroma, out, x, width);
        if (two_rows) convert_row_tail(luma + width, chroma, out + out_row, x, width);
    }
}

} // namespace nx::movie
