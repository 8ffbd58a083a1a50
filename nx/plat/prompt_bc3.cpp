// BC3 by bounding box: the endpoints are the block's per-channel extremes,
// so flat icon art keeps its exact colours and every result is reproducible.
#include "nx/plat/prompt_bc3.h"

#include <algorithm>
#include <cstring>

#include <emmintrin.h>

namespace nx::plat {

namespace {

uint32_t to565(uint32_t r, uint32_t g, uint32_t b) {
    return (r * 31 + 127) / 255 << 11 | (g * 63 + 127) / 255 << 5 | (b * 31 + 127) / 255;
}

void expand565(uint32_t c, uint32_t out[3]) {
    out[0] = ((c >> 11) & 31) * 2156535u >> 18;
    out[1] = ((c >> 5) & 63) * 4244475u >> 20;
    out[2] = (c & 31) * 2156535u >> 18;
}

// What a decoder reads: the bits replicated into the low end.
void replicate565(uint32_t c, uint32_t out[3]) {
    const uint32_t r = (c >> 11) & 31, g = (c >> 5) & 63, b = c & 31;
    out[0] = r << 3 | r >> 2;
    out[1] = g << 2 | g >> 4;
    out[2] = b << 3 | b >> 2;
}

void put_bits(uint8_t* bytes, uint64_t bits, size_t count) {
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
}

} // namespace

void encode_bc3_block(const uint8_t* pixels, size_t stride, uint8_t out[16]) {
    uint32_t px[16];
    for (int y = 0; y < 4; ++y) std::memcpy(px + y * 4, pixels + y * stride, 16);

    // Icon art is mostly flat blocks (clear or solid): what the full search
    // gives them, every index 0, without the search.
    const __m128i first = _mm_set1_epi32(static_cast<int>(px[0]));
    __m128i same = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(px)), first);
    for (int q = 1; q < 4; ++q)
        same = _mm_and_si128(
            same,
            _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(px + 4 * q)), first));
    if (_mm_movemask_epi8(same) == 0xFFFF) {
        const uint32_t c = to565(px[0] & 0xFF, px[0] >> 8 & 0xFF, px[0] >> 16 & 0xFF);
        std::memset(out, 0, 16);
        out[0] = out[1] = static_cast<uint8_t>(px[0] >> 24);
        put_bits(out + 8, c, 2);
        put_bits(out + 10, c, 2);
        return;
    }

    // Per-channel extremes: byte-wise over the four rows, then across lanes.
    __m128i mn = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px)), mx = mn;
    for (int q = 1; q < 4; ++q) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + 4 * q));
        mn = _mm_min_epu8(mn, v);
        mx = _mm_max_epu8(mx, v);
    }
    mn = _mm_min_epu8(mn, _mm_shuffle_epi32(mn, 0x4E));
    mn = _mm_min_epu8(mn, _mm_shuffle_epi32(mn, 0xB1));
    mx = _mm_max_epu8(mx, _mm_shuffle_epi32(mx, 0x4E));
    mx = _mm_max_epu8(mx, _mm_shuffle_epi32(mx, 0xB1));
    const uint32_t lo_px = static_cast<uint32_t>(_mm_cvtsi128_si32(mn));
    const uint32_t hi_px = static_cast<uint32_t>(_mm_cvtsi128_si32(mx));
    uint32_t lo[4], hi[4];
    for (int ch = 0; ch < 4; ++ch) {
        lo[ch] = lo_px >> (8 * ch) & 0xFF;
        hi[ch] = hi_px >> (8 * ch) & 0xFF;
    }

    // Alpha: endpoint 0 the maximum, so a flat alpha reads in the 6-value mode.
    const uint32_t amax = hi[3], amin = lo[3];
    uint64_t alpha_bits = 0;
    if (amin < amax) {
        int32_t palette[8] = {int32_t(amax), int32_t(amin)};
        for (uint32_t i = 1; i <= 6; ++i) palette[i + 1] = int32_t(((7 - i) * amax + i * amin) / 7);
        // All 16 alphas at once, one byte lane each.
        uint8_t alphas[16];
        for (int p = 0; p < 16; ++p) alphas[p] = static_cast<uint8_t>(px[p] >> 24);
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(alphas));
        __m128i best_d = _mm_set1_epi8(char(0xFF)), best_i = _mm_setzero_si128();
        for (int i = 7; i >= 0; --i) { // the later test wins a tie
            const __m128i v = _mm_set1_epi8(static_cast<char>(palette[i]));
            const __m128i d = _mm_or_si128(_mm_subs_epu8(a, v), _mm_subs_epu8(v, a));
            const __m128i take = _mm_cmpeq_epi8(_mm_min_epu8(d, best_d), d); // d <= best
            best_d = _mm_min_epu8(d, best_d);
            best_i = _mm_or_si128(_mm_and_si128(take, _mm_set1_epi8(static_cast<char>(i))),
                                  _mm_andnot_si128(take, best_i));
        }
        // Sixteen 3-bit indices, one per byte, folded pairwise into 48 bits.
        uint64_t half[2];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(half), best_i);
        for (int h = 0; h < 2; ++h) {
            uint64_t x = half[h];
            x = (x & 0x00FF00FF00FF00FFull) | (x >> 8 & 0x00FF00FF00FF00FFull) << 3;
            x = (x & 0x0000FFFF0000FFFFull) | (x >> 16 & 0x0000FFFF0000FFFFull) << 6;
            x = (x & 0xFFFFFFFFull) | (x >> 32) << 12;
            alpha_bits |= x << (24 * h);
        }
    }
    // With one alpha every pixel is at distance 0 from index 0, which wins.
    out[0] = static_cast<uint8_t>(amax);
    out[1] = static_cast<uint8_t>(amin);
    put_bits(out + 2, alpha_bits, 6);

    const uint32_t c0 = to565(hi[0], hi[1], hi[2]);
    const uint32_t c1 = to565(lo[0], lo[1], lo[2]);
    // Channel-wise larger, so c0 >= c1 and the block decodes in 4-colour mode.
    uint32_t colour_bits = 0;
    if (c0 != c1) {
        uint32_t e0[3], e1[3];
        expand565(c0, e0);
        expand565(c1, e1);
        int32_t colours[4][3];
        for (int ch = 0; ch < 3; ++ch) {
            colours[0][ch] = int32_t(e0[ch]);
            colours[1][ch] = int32_t(e1[ch]);
            colours[2][ch] = int32_t((2 * e0[ch] + e1[ch]) / 3);
            colours[3][ch] = int32_t((e0[ch] + 2 * e1[ch]) / 3);
        }
        // Two pixels per vector as 16-bit R, G, B, 0; madd squares and pairs.
        __m128i pixels16[8];
        const __m128i rgb_mask = _mm_set1_epi32(0x00FFFFFF);
        for (int q = 0; q < 4; ++q) {
            const __m128i v = _mm_and_si128(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + 4 * q)), rgb_mask);
            pixels16[2 * q] = _mm_unpacklo_epi8(v, _mm_setzero_si128());
            pixels16[2 * q + 1] = _mm_unpackhi_epi8(v, _mm_setzero_si128());
        }
        __m128i d[4][4]; // candidate, group of four pixels: 32-bit distances
        for (int i = 0; i < 4; ++i) {
            const __m128i c =
                _mm_set_epi16(0, short(colours[i][2]), short(colours[i][1]), short(colours[i][0]),
                              0, short(colours[i][2]), short(colours[i][1]), short(colours[i][0]));
            for (int q = 0; q < 4; ++q) {
                const __m128i e0 = _mm_sub_epi16(pixels16[2 * q], c);
                const __m128i e1 = _mm_sub_epi16(pixels16[2 * q + 1], c);
                const __m128i m0 = _mm_madd_epi16(e0, e0); // p0: rg, b; p1: rg, b
                const __m128i m1 = _mm_madd_epi16(e1, e1);
                // Sum each pixel's two halves: lanes (p0, p1, p2, p3).
                const __m128 f0 = _mm_castsi128_ps(m0), f1 = _mm_castsi128_ps(m1);
                const __m128i evens = _mm_castps_si128(_mm_shuffle_ps(f0, f1, 0x88));
                const __m128i odds = _mm_castps_si128(_mm_shuffle_ps(f0, f1, 0xDD));
                d[i][q] = _mm_add_epi32(evens, odds);
            }
        }
        for (int q = 0; q < 4; ++q) {
            // From 0, moving to 3, 2, 1 only when strictly nearer.
            __m128i best_d = d[0][q], best_i = _mm_setzero_si128();
            for (int i : {3, 2, 1}) {
                const __m128i take = _mm_cmplt_epi32(d[i][q], best_d);
                best_d = _mm_or_si128(_mm_and_si128(take, d[i][q]), _mm_andnot_si128(take, best_d));
                best_i = _mm_or_si128(_mm_and_si128(take, _mm_set1_epi32(i)),
                                      _mm_andnot_si128(take, best_i));
            }
            // Each lane's two index bits, four lanes at a time.
            const uint32_t low = static_cast<uint32_t>(
                _mm_movemask_ps(_mm_castsi128_ps(_mm_slli_epi32(best_i, 31))));
            const uint32_t high = static_cast<uint32_t>(
                _mm_movemask_ps(_mm_castsi128_ps(_mm_slli_epi32(best_i, 30))));
            const uint32_t spread_lo = (low & 1) | (low & 2) << 1 | (low & 4) << 2 | (low & 8) << 3;
            const uint32_t spread_hi =
                (high & 1) | (high & 2) << 1 | (high & 4) << 2 | (high & 8) << 3;
            colour_bits |= (spread_lo | spread_hi << 1) << (8 * q);
        }
    }
    put_bits(out + 8, c0, 2);
    put_bits(out + 10, c1, 2);
    put_bits(out + 12, colour_bits, 4);
}

std::vector<uint8_t> encode_bc3_image(const PromptCanvas& canvas) {
    const uint32_t bw = canvas.width / 4, bh = canvas.height / 4;
    std::vector<uint8_t> out(size_t{bw} * bh * kBc3BlockBytes);
    const auto* base = reinterpret_cast<const uint8_t*>(canvas.pixels.data());
    const size_t stride = size_t{canvas.width} * 4;
    for (uint32_t by = 0; by < bh; ++by)
        for (uint32_t bx = 0; bx < bw; ++bx)
            encode_bc3_block(base + size_t{by} * 4 * stride + size_t{bx} * 16, stride,
                             out.data() + (size_t{by} * bw + bx) * kBc3BlockBytes);
    return out;
}

bool decode_bc3_image(const uint8_t* texels, size_t size, uint32_t width, uint32_t height,
                      PromptCanvas& out) {
    if (!texels || width % 4 || height % 4 || size != size_t{width} * height) return false;
    out = PromptCanvas(width, height);
    const uint32_t bw = width / 4;
    for (uint32_t by = 0; by < height / 4; ++by)
        for (uint32_t bx = 0; bx < bw; ++bx) {
            const uint8_t* b = texels + (size_t{by} * bw + bx) * kBc3BlockBytes;
            uint32_t a[8] = {b[0], b[1]};
            if (a[0] > a[1]) {
                for (uint32_t i = 1; i <= 6; ++i) a[i + 1] = ((7 - i) * a[0] + i * a[1]) / 7;
            } else {
                for (uint32_t i = 1; i <= 4; ++i) a[i + 1] = ((5 - i) * a[0] + i * a[1]) / 5;
                a[6] = 0;
                a[7] = 255;
            }
            uint64_t abits = 0;
            for (int i = 0; i < 6; ++i) abits |= uint64_t{b[2 + i]} << (8 * i);
            const uint32_t c0 = b[8] | b[9] << 8, c1 = b[10] | b[11] << 8;
            uint32_t col[4][3];
            replicate565(c0, col[0]);
            replicate565(c1, col[1]);
            // BC3's colour half always reads in 4-colour mode.
            for (int ch = 0; ch < 3; ++ch) {
                col[2][ch] = (2 * col[0][ch] + col[1][ch]) / 3;
                col[3][ch] = (col[0][ch] + 2 * col[1][ch]) / 3;
            }
            const uint32_t cbits = b[12] | b[13] << 8 | b[14] << 16 | uint32_t{b[15]} << 24;
            for (int p = 0; p < 16; ++p) {
                const uint32_t* c = col[cbits >> (2 * p) & 3];
                const uint32_t alpha = a[abits >> (3 * p) & 7];
                out.pixels[size_t(by * 4 + p / 4) * width + bx * 4 + p % 4] =
                    c[0] | c[1] << 8 | c[2] << 16 | alpha << 24;
            }
        }
    return true;
}

} // namespace nx::plat
