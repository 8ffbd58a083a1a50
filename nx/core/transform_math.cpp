#include "nx/core/transform_math.h"

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstring>

namespace nx::fast {

namespace {

// A build may keep to four lanes, so that form is tested on processors that
// have eight.
#ifdef NX_TRANSFORM_FOUR_LANES_ONLY
constexpr bool kWideLanesAllowed = false;
#else
constexpr bool kWideLanesAllowed = true;
#endif

// Square roots through the SSE instructions, which round correctly: the C
// runtime's sqrt, which an unoptimised build calls, does not always agree with
// them, and results must not depend on how the library was built.
inline float root(float v) {
    return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(v)));
}
inline double root(double v) {
    const __m128d x = _mm_set_sd(v);
    return _mm_cvtsd_f64(_mm_sqrt_sd(x, x));
}

// Kept apart so the compiler cannot fuse them into one sincos call, which an
// optimised build would make and an unoptimised one would not.
[[gnu::noinline]] double sine_of(double v) {
    return std::sin(v);
}
[[gnu::noinline]] double cosine_of(double v) {
    return std::cos(v);
}

inline float at(const ModelTransform& m, int row, int column) {
    return m.m[row * 4 + column];
}

// An exponent of all ones is an infinity or a NaN. One pass without a branch
// a value: every composition ends with this test.
bool affine_finite(const ModelTransform& m) {
    uint32_t bad = 0;
    for (int i = 0; i < 12; ++i) {
        uint32_t w;
        std::memcpy(&w, &m.m[i], 4);
        bad |= uint32_t((w & 0x7f800000u) == 0x7f800000u);
    }
    return bad == 0;
}

void set_row3_identity(ModelTransform& m) {
    m.m[12] = 0.0f;
    m.m[13] = 0.0f;
    m.m[14] = 0.0f;
    m.m[15] = 1.0f;
}

// The rigid decomposition four lanes at a time: a row's three linear entries
// share their column's scale, so each division and square root of the
// decomposition is one instruction for a row, or for a whole quaternion.
// Vector division and square root round every lane as the scalar ones do and
// no sum changes its order, so the results keep their bits. Everything stays
// in registers: the chain from the inputs to the result is long (six square
// roots and divisions deep), and the shorter each interpolation's code, the
// more of the next one the processor overlaps with it.

[[gnu::always_inline]] inline __m128 row_of(const ModelTransform& m, int i) {
    return _mm_loadu_ps(&m.m[4 * i]);
}

template <int A, int B, int C, int D> [[gnu::always_inline]] inline __m128 pick(__m128 v) {
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(D, C, B, A));
}

template <int A, int B, int C, int D>
[[gnu::always_inline]] inline __m128 pick2(__m128 u, __m128 v) {
    return _mm_shuffle_ps(u, v, _MM_SHUFFLE(D, C, B, A));
}

// ((l0 + l1) + l2) + l3 in lane 0, the order a scalar sum of four takes.
[[gnu::always_inline]] inline __m128 sum_in_order(__m128 v) {
    __m128 sum = _mm_add_ss(v, pick<1, 1, 1, 1>(v));
    sum = _mm_add_ss(sum, _mm_movehl_ps(v, v));
    return _mm_add_ss(sum, pick<3, 3, 3, 3>(v));
}

[[gnu::always_inline]] inline __m128 lane_mask(int lane) {
    return _mm_castsi128_ps(_mm_set_epi32(lane == 3 ? -1 : 0, lane == 2 ? -1 : 0,
                                          lane == 1 ? -1 : 0, lane == 0 ? -1 : 0));
}

// Lanes of `from` where mask is set, of `to` elsewhere.
[[gnu::always_inline]] inline __m128 blend(__m128 to, __m128 from, __m128 mask) {
    return _mm_or_ps(_mm_and_ps(mask, from), _mm_andnot_ps(mask, to));
}

// Lanes 0 to 2 of the linear part, the translation lane held at zero: squared,
// a translation might overflow where the scalar form squares none.
[[gnu::always_inline]] inline __m128 linear_lanes(__m128 row) {
    return _mm_and_ps(row, _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1)));
}

// The column scales in lanes 0 to 2 when m is near-rigid; lane 3 is 0.
[[gnu::always_inline]] inline bool column_scales(const ModelTransform& m, __m128& scales) {
    const __m128 r0 = linear_lanes(row_of(m, 0)), r1 = linear_lanes(row_of(m, 1)),
                 r2 = linear_lanes(row_of(m, 2));
    const __m128 s = _mm_sqrt_ps(
        _mm_add_ps(_mm_add_ps(_mm_mul_ps(r0, r0), _mm_mul_ps(r1, r1)), _mm_mul_ps(r2, r2)));
    // Finite and at least 1e-6; a NaN fails both comparisons.
    const __m128 usable =
        _mm_and_ps(_mm_cmpge_ps(s, _mm_set1_ps(1e-6f)), _mm_cmplt_ps(s, _mm_set1_ps(INFINITY)));
    // The determinant by its first row's cofactors: (x - y) + z.
    const __m128 cofactors = _mm_sub_ps(_mm_mul_ps(pick<1, 0, 0, 3>(r1), pick<2, 2, 1, 3>(r2)),
                                        _mm_mul_ps(pick<2, 2, 1, 3>(r1), pick<1, 0, 0, 3>(r2)));
    const __m128 terms = _mm_mul_ps(r0, cofactors);
    const __m128 det =
        _mm_add_ss(_mm_sub_ss(terms, pick<1, 1, 1, 1>(terms)), _mm_movehl_ps(terms, terms));
    // The column pairs (0, 1), (0, 2) and (1, 2); lane 3 repeats the first.
    const auto first = [](__m128 v) { return pick<0, 0, 1, 0>(v); };
    const auto second = [](__m128 v) { return pick<1, 2, 2, 1>(v); };
    const __m128 dot =
        _mm_add_ps(_mm_add_ps(_mm_mul_ps(first(r0), second(r0)), _mm_mul_ps(first(r1), second(r1))),
                   _mm_mul_ps(first(r2), second(r2)));
    const __m128 magnitude = _mm_andnot_ps(_mm_set1_ps(-0.0f), dot);
    const __m128 cosine = _mm_div_ps(magnitude, _mm_mul_ps(first(s), second(s)));
    // The tests in their order; each only matters once the earlier pass.
    if ((_mm_movemask_ps(usable) & 7) != 7) return false;
    if (!(_mm_cvtss_f32(det) > 0.0f)) return false;
    if (_mm_movemask_ps(_mm_cmpgt_ps(cosine, _mm_set1_ps(0.025f))) != 0) return false;
    scales = s;
    return true;
}

// Shepperd's method on the rows divided by the scales (lanes 0 to 2; lane 3
// is replaced); (w, x, y, z) in lanes 0 to 3. Every component is one
// quotient of the same vector division, the S / 4 among them.
[[gnu::always_inline]] inline __m128 quaternion_of(const ModelTransform& m, __m128 scales) {
    const __m128 divisor = blend(scales, _mm_set1_ps(1.0f), lane_mask(3));
    const __m128 r0 = _mm_div_ps(row_of(m, 0), divisor);
    const __m128 r1 = _mm_div_ps(row_of(m, 1), divisor);
    const __m128 r2 = _mm_div_ps(row_of(m, 2), divisor);
    const __m128 diagonal = pick2<0, 2, 2, 2>(pick2<0, 0, 1, 1>(r0, r1), r2); // r00 r11 r22
    // (r21, r02, r10) and (r12, r20, r01): their differences and sums.
    const __m128 u = pick2<0, 2, 0, 0>(pick2<1, 1, 2, 2>(r2, r0), r1);
    const __m128 v = pick2<0, 2, 1, 1>(pick2<2, 2, 0, 0>(r1, r2), r0);
    const __m128 difference = _mm_sub_ps(u, v); // r21 - r12, r02 - r20, r10 - r01
    const __m128 sum = _mm_add_ps(u, v);        // r12 + r21, r02 + r20, r01 + r10
    const float d00 = _mm_cvtss_f32(diagonal), d11 = _mm_cvtss_f32(pick<1, 1, 1, 1>(diagonal)),
                d22 = _mm_cvtss_f32(_mm_movehl_ps(diagonal, diagonal));
    const float trace = d00 + d11 + d22;
    __m128 numerator;
    int lane;
    float s;
    if (trace > 0.0f) {
        lane = 0;
        s = 2.0f * root(trace + 1.0f);
        numerator = pick<0, 0, 1, 2>(difference);
    } else if (d00 > d11 && d00 > d22) {
        lane = 1;
        s = 2.0f * root(1.0f + d00 - d11 - d22);
        numerator = pick2<0, 0, 2, 1>(difference, sum);
    } else if (d11 > d22) {
        lane = 2;
        s = 2.0f * root(1.0f + d11 - d00 - d22);
        numerator = pick2<1, 2, 0, 0>(pick2<1, 1, 2, 2>(difference, sum), sum);
    } else {
        lane = 3;
        s = 2.0f * root(1.0f + d22 - d00 - d11);
        numerator = pick2<0, 2, 0, 0>(pick2<2, 2, 1, 1>(difference, sum), sum);
    }
    const __m128 mask = lane_mask(lane), big_s = _mm_set1_ps(s);
    const __m128 q =
        _mm_div_ps(blend(numerator, big_s, mask), blend(big_s, _mm_set1_ps(4.0f), mask));
    const __m128 length = _mm_sqrt_ss(sum_in_order(_mm_mul_ps(q, q)));
    if (_mm_cvtss_f32(length) > 1e-8f) return _mm_div_ps(q, pick<0, 0, 0, 0>(length));
    return q;
}

[[gnu::always_inline]] inline void
lerp_single_lanes(const ModelTransform& a, const ModelTransform& b, __m128 t, ModelTransform& out) {
    for (int i = 0; i < 3; ++i) {
        const __m128 ra = row_of(a, i);
        _mm_storeu_ps(&out.m[4 * i], _mm_add_ps(ra, _mm_mul_ps(t, _mm_sub_ps(row_of(b, i), ra))));
    }
}

// The left factor of a composition: each entry widened to double and held in
// both lanes, made once for every right factor it meets (a palette's three
// left factors meet all its bones).
struct LeftFactor {
    __m128d entry[3][4]; // [row][k], k = 3 the translation
};

[[gnu::always_inline]] inline LeftFactor left_factor(const ModelTransform& a) {
    LeftFactor f;
#pragma GCC unroll 3
    for (int r = 0; r < 3; ++r)
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k)
            f.entry[r][k] = _mm_set1_pd(static_cast<double>(a.m[4 * r + k]));
    return f;
}

[[gnu::always_inline]] inline __m128i not_finite_lanes(__m128 row) {
    const __m128i exponent = _mm_set1_epi32(0x7f800000);
    return _mm_cmpeq_epi32(_mm_and_si128(_mm_castps_si128(row), exponent), exponent);
}

// The three affine rows of a . b as floats, from b's three rows. Two columns a
// lane pair: each lane's sum is 0 + a0 b0 + a1 b1 + a2 b2 (+ a3), in that
// order, as one entry at a time would give it. Lanes whose exponent is all
// ones are gathered into not_finite.
[[gnu::always_inline]] inline void compose_lanes(const LeftFactor& a, const __m128 b[3],
                                                 __m128 out[3], __m128i& not_finite) {
    __m128d left[3], right[3];
#pragma GCC unroll 3
    for (int k = 0; k < 3; ++k) {
        left[k] = _mm_cvtps_pd(b[k]);
        right[k] = _mm_cvtps_pd(_mm_movehl_ps(b[k], b[k]));
    }
#pragma GCC unroll 3
    for (int r = 0; r < 3; ++r) {
        __m128d sum_left = _mm_setzero_pd(), sum_right = _mm_setzero_pd();
#pragma GCC unroll 3
        for (int k = 0; k < 3; ++k) {
            sum_left = _mm_add_pd(sum_left, _mm_mul_pd(a.entry[r][k], left[k]));
            sum_right = _mm_add_pd(sum_right, _mm_mul_pd(a.entry[r][k], right[k]));
        }
        const __m128d translation =
            _mm_add_sd(_mm_unpackhi_pd(sum_right, sum_right), a.entry[r][3]);
        out[r] = _mm_movelh_ps(_mm_cvtpd_ps(sum_left),
                               _mm_cvtpd_ps(_mm_unpacklo_pd(sum_right, translation)));
        not_finite = _mm_or_si128(not_finite, not_finite_lanes(out[r]));
    }
}

[[gnu::always_inline]] inline void store_affine_rows(const __m128 rows[3], ModelTransform& out) {
#pragma GCC unroll 3
    for (int r = 0; r < 3; ++r) _mm_storeu_ps(&out.m[4 * r], rows[r]);
    _mm_storeu_ps(&out.m[12], _mm_set_ps(1.0f, 0.0f, 0.0f, 0.0f));
}

} // namespace

bool rigid_column_scales(const ModelTransform& m, float scales[3]) {
    __m128 s;
    if (!column_scales(m, s)) return false;
    float lanes[4];
    _mm_storeu_ps(lanes, s);
    scales[0] = lanes[0];
    scales[1] = lanes[1];
    scales[2] = lanes[2];
    return true;
}

Quaternion rotation_to_quaternion(const ModelTransform& m, const float scales[3]) {
    static_assert(sizeof(Quaternion) == 16 && offsetof(Quaternion, z) == 12);
    Quaternion q;
    _mm_storeu_ps(&q.w, quaternion_of(m, _mm_set_ps(0.0f, scales[2], scales[1], scales[0])));
    return q;
}

namespace {

// The rotation matrix of a unit quaternion (w x y z), lanes 0 to 2 of each
// row: diagonal 1 - 2 (yy + zz, xx + zz, xx + yy), off the diagonal
// 2 (xy -+ wz, xz -+ wy, yz -+ wx). Both forms inline it, so they share its
// operations and their order.
[[gnu::always_inline]] inline void rotation_rows(__m128 q, __m128 rotation[3]) {
    const __m128 two = _mm_set1_ps(2.0f);
    const __m128 squares = _mm_mul_ps(q, q);
    const __m128 diagonal = _mm_sub_ps(
        _mm_set1_ps(1.0f),
        _mm_mul_ps(two, _mm_add_ps(pick<2, 1, 1, 1>(squares), pick<3, 3, 2, 2>(squares))));
    const __m128 products = _mm_mul_ps(pick<1, 1, 2, 2>(q), pick<2, 3, 3, 3>(q)); // xy xz yz
    const __m128 with_w = _mm_mul_ps(pick<0, 0, 0, 0>(q), pick<3, 2, 1, 1>(q));   // wz wy wx
    const __m128 minus = _mm_mul_ps(two, _mm_sub_ps(products, with_w));
    const __m128 plus = _mm_mul_ps(two, _mm_add_ps(products, with_w));
    rotation[0] = pick2<0, 2, 1, 1>(pick2<0, 0, 0, 0>(diagonal, minus), plus);
    rotation[1] = pick2<0, 2, 2, 2>(pick2<0, 0, 1, 1>(plus, diagonal), minus);
    rotation[2] = pick2<0, 2, 2, 2>(pick2<1, 1, 2, 2>(minus, plus), diagonal);
}

// The interpolation once both transforms are decomposed, for the four-lane
// form; the eight-lane form's wide_rigid_from_parts does the same operations
// on the same values, and the corpus built to four lanes holds the two to the
// same bits.
[[gnu::always_inline]] inline void rigid_from_parts(const ModelTransform& a,
                                                    const ModelTransform& b, __m128 tt, __m128 sa,
                                                    __m128 sb, __m128 q0, __m128 q1,
                                                    ModelTransform& out) {
    const __m128 b3 = row_of(b, 3);
    // The shorter arc: q1 negated when the dot product is negative.
    if (_mm_cvtss_f32(sum_in_order(_mm_mul_ps(q0, q1))) < 0.0f)
        q1 = _mm_xor_ps(q1, _mm_set1_ps(-0.0f));
    const __m128 blended = _mm_add_ps(q0, _mm_mul_ps(tt, _mm_sub_ps(q1, q0)));
    const __m128 length = _mm_sqrt_ss(sum_in_order(_mm_mul_ps(blended, blended)));
    if (_mm_cvtss_f32(length) <= 1e-8f) {
        lerp_single_lanes(a, b, tt, out);
        _mm_storeu_ps(&out.m[12], b3);
        return;
    }
    const __m128 q = _mm_div_ps(blended, pick<0, 0, 0, 0>(length)); // w x y z
    const __m128 s = _mm_add_ps(sa, _mm_mul_ps(tt, _mm_sub_ps(sb, sa)));
    __m128 rotation[3];
    rotation_rows(q, rotation);
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) {
        const __m128 ra = row_of(a, i);
        const __m128 moved = _mm_add_ps(ra, _mm_mul_ps(tt, _mm_sub_ps(row_of(b, i), ra)));
        const __m128 linear = _mm_mul_ps(rotation[i], s);
        // Lanes 0 to 2 the scaled rotation, lane 3 the moved translation.
        _mm_storeu_ps(&out.m[4 * i], pick2<0, 1, 0, 3>(linear, _mm_unpackhi_ps(linear, moved)));
    }
    _mm_storeu_ps(&out.m[12], b3);
}

// Eight lanes where the processor has them: a in the low four, b in the high
// four, so one instruction decomposes both. Every step is the four-lane one
// in each half; Shepperd's four cases are all computed and each half takes
// its own, since a and b may fall in different ones. A case not taken may
// take the root of a negative number; exceptions are masked and its lanes
// are dropped.
template <int A, int B, int C, int D>
[[gnu::always_inline]] inline __attribute__((target("avx"))) __m256 wide_pick(__m256 v) {
    return _mm256_shuffle_ps(v, v, _MM_SHUFFLE(D, C, B, A));
}

template <int A, int B, int C, int D>
[[gnu::always_inline]] inline __attribute__((target("avx"))) __m256 wide_pick2(__m256 u, __m256 v) {
    return _mm256_shuffle_ps(u, v, _MM_SHUFFLE(D, C, B, A));
}

[[gnu::always_inline]] inline __attribute__((target("avx"))) __m256
wide_rows(const ModelTransform& a, const ModelTransform& b, int i) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(row_of(a, i)), row_of(b, i), 1);
}

// Lanes of `from` where mask is all ones, of `to` where it is zero. In bit
// operations: the compiler lowers a variable blend on AVX without AVX2 one
// lane at a time.
[[gnu::always_inline]] inline __attribute__((target("avx"))) __m256
wide_blend(__m256 to, __m256 from, __m256 mask) {
    return _mm256_or_ps(_mm256_and_ps(mask, from), _mm256_andnot_ps(mask, to));
}

// The same lanes of both halves set (-1) or clear (0).
template <int L0, int L1, int L2, int L3>
[[gnu::always_inline]] inline __attribute__((target("avx"))) __m256 wide_mask() {
    return _mm256_castsi256_ps(_mm256_set_epi32(L3, L2, L1, L0, L3, L2, L1, L0));
}

// ((l0 + l1) + l2) + l3 in every lane of each half: the four lanes are
// picked side by side, so the sum is three additions deep and what follows it
// needs no broadcast.
[[gnu::always_inline]] inline __attribute__((target("avx"))) __m256 wide_sum_everywhere(__m256 v) {
    return _mm256_add_ps(
        _mm256_add_ps(_mm256_add_ps(wide_pick<0, 0, 0, 0>(v), wide_pick<1, 1, 1, 1>(v)),
                      wide_pick<2, 2, 2, 2>(v)),
        wide_pick<3, 3, 3, 3>(v));
}

[[gnu::always_inline]] inline __attribute__((target("avx"))) __m128 sum_everywhere(__m128 v) {
    return _mm_add_ps(
        _mm_add_ps(_mm_add_ps(pick<0, 0, 0, 0>(v), pick<1, 1, 1, 1>(v)), pick<2, 2, 2, 2>(v)),
        pick<3, 3, 3, 3>(v));
}

// rigid_from_parts for the eight-lane form, the same operations on the same
// values: the sums arrive in every lane and the translation is blended in, so
// the chain from the last square root to the stores is as short as it can be.
[[gnu::always_inline]] inline __attribute__((target("avx"))) void
wide_rigid_from_parts(const ModelTransform& a, const ModelTransform& b, __m128 tt, __m256 scales,
                      __m256 unit, ModelTransform& out) {
    const __m128 b3 = row_of(b, 3);
    const __m128 q0 = _mm256_castps256_ps128(unit);
    __m128 q1 = _mm256_extractf128_ps(unit, 1);
    if (_mm_cvtss_f32(sum_in_order(_mm_mul_ps(q0, q1))) < 0.0f)
        q1 = _mm_xor_ps(q1, _mm_set1_ps(-0.0f));
    const __m128 blended = _mm_add_ps(q0, _mm_mul_ps(tt, _mm_sub_ps(q1, q0)));
    const __m128 length = _mm_sqrt_ps(sum_everywhere(_mm_mul_ps(blended, blended)));
    if (_mm_cvtss_f32(length) <= 1e-8f) {
        lerp_single_lanes(a, b, tt, out);
        _mm_storeu_ps(&out.m[12], b3);
        return;
    }
    const __m128 q = _mm_div_ps(blended, length); // w x y z
    const __m128 sa = _mm256_castps256_ps128(scales), sb = _mm256_extractf128_ps(scales, 1);
    const __m128 s = _mm_add_ps(sa, _mm_mul_ps(tt, _mm_sub_ps(sb, sa)));
    __m128 rotation[3];
    rotation_rows(q, rotation);
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) {
        const __m128 ra = row_of(a, i);
        const __m128 moved = _mm_add_ps(ra, _mm_mul_ps(tt, _mm_sub_ps(row_of(b, i), ra)));
        _mm_storeu_ps(&out.m[4 * i], _mm_blend_ps(_mm_mul_ps(rotation[i], s), moved, 0x8));
    }
    _mm_storeu_ps(&out.m[12], b3);
}

__attribute__((target("avx"))) void interpolate_rigid_wide(const ModelTransform& a,
                                                           const ModelTransform& b, float t,
                                                           ModelTransform& out) {
    const __m128 tt = _mm_set1_ps(t);
    const __m256 ones = _mm256_set1_ps(1.0f);
    const __m256 linear_mask = _mm256_castsi256_ps(_mm256_set_epi32(0, -1, -1, -1, 0, -1, -1, -1));
    const __m256 m0 = wide_rows(a, b, 0), m1 = wide_rows(a, b, 1), m2 = wide_rows(a, b, 2);
    const __m256 l0 = _mm256_and_ps(m0, linear_mask), l1 = _mm256_and_ps(m1, linear_mask),
                 l2 = _mm256_and_ps(m2, linear_mask);

    // Column scales, as column_scales.
    const __m256 s = _mm256_sqrt_ps(_mm256_add_ps(
        _mm256_add_ps(_mm256_mul_ps(l0, l0), _mm256_mul_ps(l1, l1)), _mm256_mul_ps(l2, l2)));
    const __m256 usable = _mm256_and_ps(_mm256_cmp_ps(s, _mm256_set1_ps(1e-6f), _CMP_GE_OQ),
                                        _mm256_cmp_ps(s, _mm256_set1_ps(INFINITY), _CMP_LT_OQ));

    // The rows divided by the scales, as quaternion_of, but in the arrangement
    // Shepperd's method reads them: the diagonal alone first, since the next
    // square root waits for it, then (r21, r02, r10) and (r12, r20, r01). Each
    // quotient is the same entry over the same scale.
    const __m256 divisor = _mm256_blend_ps(s, ones, 0x88);
    __m256 diagonal =
        _mm256_div_ps(_mm256_blend_ps(_mm256_blend_ps(m0, m1, 0x22), m2, 0x44), divisor);
    __m256 u = _mm256_div_ps(wide_pick2<0, 2, 0, 0>(wide_pick2<1, 1, 2, 2>(m2, m0), m1),
                             wide_pick<1, 2, 0, 0>(divisor));
    __m256 v = _mm256_div_ps(wide_pick2<0, 2, 1, 1>(wide_pick2<2, 2, 0, 0>(m1, m2), m0),
                             wide_pick<2, 0, 1, 1>(divisor));
    // Kept before the tests: otherwise the compiler moves the divisions after
    // them and the cosines' division takes the divider first.
    asm("" : "+x"(diagonal), "+x"(u), "+x"(v));

    // The near-rigid tests, as column_scales.
    const __m256 cofactors =
        _mm256_sub_ps(_mm256_mul_ps(wide_pick<1, 0, 0, 3>(l1), wide_pick<2, 2, 1, 3>(l2)),
                      _mm256_mul_ps(wide_pick<2, 2, 1, 3>(l1), wide_pick<1, 0, 0, 3>(l2)));
    const __m256 terms = _mm256_mul_ps(l0, cofactors);
    const __m256 det = _mm256_add_ps(_mm256_sub_ps(terms, wide_pick<1, 1, 1, 1>(terms)),
                                     wide_pick<2, 2, 2, 2>(terms));
    const __m256 dot = _mm256_add_ps(
        _mm256_add_ps(_mm256_mul_ps(wide_pick<0, 0, 1, 0>(l0), wide_pick<1, 2, 2, 1>(l0)),
                      _mm256_mul_ps(wide_pick<0, 0, 1, 0>(l1), wide_pick<1, 2, 2, 1>(l1))),
        _mm256_mul_ps(wide_pick<0, 0, 1, 0>(l2), wide_pick<1, 2, 2, 1>(l2)));
    const __m256 cosine =
        _mm256_div_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), dot),
                      _mm256_mul_ps(wide_pick<0, 0, 1, 0>(s), wide_pick<1, 2, 2, 1>(s)));
    const bool rigid =
        (_mm256_movemask_ps(usable) & 0x77) == 0x77 &&
        (_mm256_movemask_ps(_mm256_cmp_ps(det, _mm256_setzero_ps(), _CMP_GT_OQ)) & 0x11) == 0x11 &&
        _mm256_movemask_ps(_mm256_cmp_ps(cosine, _mm256_set1_ps(0.025f), _CMP_GT_OQ)) == 0;
    if (!rigid) {
        lerp_single_lanes(a, b, tt, out);
        _mm_storeu_ps(&out.m[12], row_of(b, 3));
        return;
    }

    // Both quaternions, as quaternion_of.
    const __m256 difference = _mm256_sub_ps(u, v); // r21 - r12, r02 - r20, r10 - r01
    const __m256 sum = _mm256_add_ps(u, v);        // r12 + r21, r02 + r20, r01 + r10
    // The four cases' radicands, each summed in its own order:
    // trace + 1, 1 + r00 - r11 - r22, 1 + r11 - r00 - r22, 1 + r22 - r00 - r11.
    const __m256 negate_123 = _mm256_set_ps(-0.0f, -0.0f, -0.0f, 0.0f, -0.0f, -0.0f, -0.0f, 0.0f);
    const __m256 d11_d00_d11_d22 = wide_pick<1, 0, 1, 2>(diagonal);
    const __m256 d22_d11_d00_d00 = _mm256_xor_ps(wide_pick<2, 1, 0, 0>(diagonal), negate_123);
    const __m256 d22_d22_d11 = _mm256_xor_ps(wide_pick<0, 2, 2, 1>(diagonal), negate_123);
    const __m256 leading = _mm256_add_ps(_mm256_blend_ps(ones, diagonal, 0x11), d11_d00_d11_d22);
    const __m256 partial = _mm256_add_ps(leading, d22_d11_d00_d00); // lane 0 the trace
    const __m256 radicand = _mm256_add_ps(partial, _mm256_blend_ps(d22_d22_d11, ones, 0x11));
    const __m256 roots = _mm256_mul_ps(_mm256_set1_ps(2.0f), _mm256_sqrt_ps(radicand));
    const __m256 d00_d00_d11 = wide_pick<0, 0, 0, 1>(diagonal);
    const __m256 d11_d22_d22 = wide_pick<0, 1, 2, 2>(diagonal);
    const __m256 greater =
        _mm256_cmp_ps(_mm256_blend_ps(d00_d00_d11, partial, 0x11),
                      _mm256_blend_ps(d11_d22_d22, _mm256_setzero_ps(), 0x11), _CMP_GT_OQ);
    // The lane of the component that is S / 4: 0 when the trace is positive,
    // else 1 when r00 is the greatest, else 2 when r11 > r22, else 3.
    const __m256 trace_positive = wide_pick<0, 0, 0, 0>(greater);
    const __m256 r00_greatest =
        _mm256_and_ps(wide_pick<1, 1, 1, 1>(greater), wide_pick<2, 2, 2, 2>(greater));
    const __m256 r11_over_r22 = wide_pick<3, 3, 3, 3>(greater);
    const __m256 lane = _mm256_and_ps(
        _mm256_and_ps(_mm256_xor_ps(trace_positive, wide_mask<0, -1, -1, -1>()),
                      _mm256_or_ps(_mm256_xor_ps(r00_greatest, wide_mask<0, 0, -1, -1>()),
                                   wide_mask<-1, 0, 0, 0>())),
        _mm256_or_ps(_mm256_xor_ps(r11_over_r22, wide_mask<0, 0, 0, -1>()),
                     wide_mask<-1, -1, 0, 0>()));
    // S in every lane of its half, fetched by the lane's index: the index is
    // ready while the square root runs, so S is one shuffle after it.
    const __m256 index =
        _mm256_and_ps(lane, _mm256_castsi256_ps(_mm256_set_epi32(3, 2, 1, 0, 3, 2, 1, 0)));
    const __m256 index_pair = _mm256_or_ps(index, wide_pick<1, 0, 3, 2>(index));
    const __m256 big_s = _mm256_permutevar_ps(
        roots, _mm256_castps_si256(_mm256_or_ps(index_pair, wide_pick<2, 3, 0, 1>(index_pair))));
    const __m256 numerator = _mm256_or_ps(
        _mm256_or_ps(
            _mm256_and_ps(wide_pick<0, 0, 0, 0>(lane), wide_pick<0, 0, 1, 2>(difference)),
            _mm256_and_ps(wide_pick<1, 1, 1, 1>(lane), wide_pick2<0, 0, 2, 1>(difference, sum))),
        _mm256_or_ps(
            _mm256_and_ps(wide_pick<2, 2, 2, 2>(lane),
                          wide_pick2<1, 2, 0, 0>(wide_pick2<1, 1, 2, 2>(difference, sum), sum)),
            _mm256_and_ps(wide_pick<3, 3, 3, 3>(lane),
                          wide_pick2<0, 2, 0, 0>(wide_pick2<2, 2, 1, 1>(difference, sum), sum))));
    const __m256 q = _mm256_div_ps(wide_blend(numerator, big_s, lane),
                                   wide_blend(big_s, _mm256_set1_ps(4.0f), lane));
    const __m256 length = _mm256_sqrt_ps(wide_sum_everywhere(_mm256_mul_ps(q, q)));
    // A length of 1e-8 or less leaves the quaternion as it is; only a
    // degenerate or non-finite rotation has one, so a branch keeps the blend
    // off the chain.
    __m256 unit = _mm256_div_ps(q, length);
    const __m256 long_enough = _mm256_cmp_ps(length, _mm256_set1_ps(1e-8f), _CMP_GT_OQ);
    if (_mm256_movemask_ps(long_enough) != 0xff) unit = wide_blend(q, unit, long_enough);
    wide_rigid_from_parts(a, b, tt, s, unit, out);
}

// Whether the eight-lane form may run: the processor and the system keep the
// 256-bit registers.
[[gnu::always_inline]] inline bool wide_lanes() {
    static const bool usable = [] {
        __builtin_cpu_init();
        return kWideLanesAllowed && __builtin_cpu_supports("avx");
    }();
    return usable;
}

// The four-lane form in a function of its own: inlined into the public one,
// its registers would make every call save and restore those the Windows
// calling convention preserves, the calls that take the eight-lane form too.
[[gnu::noinline]] void interpolate_rigid_four_lanes(const ModelTransform& a,
                                                    const ModelTransform& b, float t,
                                                    ModelTransform& out) {
    const __m128 tt = _mm_set1_ps(t);
    __m128 sa, sb;
    if (!column_scales(a, sa) || !column_scales(b, sb)) {
        lerp_single_lanes(a, b, tt, out);
        _mm_storeu_ps(&out.m[12], row_of(b, 3));
        return;
    }
    rigid_from_parts(a, b, tt, sa, sb, quaternion_of(a, sa), quaternion_of(b, sb), out);
}

} // namespace

void interpolate_rigid_transform(const ModelTransform& a, const ModelTransform& b, float t,
                                 ModelTransform& out) {
    if (wide_lanes())
        interpolate_rigid_wide(a, b, t, out);
    else
        interpolate_rigid_four_lanes(a, b, t, out);
}

void interpolate_rigid_transform_snapped(const ModelTransform& a, const ModelTransform& b, float t,
                                         ModelTransform& out, unsigned order) {
    if (order < 2) {
        interpolate_rigid_transform(a, b, t, out);
        return;
    }
    float sa[3], sb[3];
    if (!rigid_column_scales(a, sa) || !rigid_column_scales(b, sb)) {
        interpolate_rigid_transform(a, b, t, out);
        return;
    }
    float sine = 0.0f, cosine = 0.0f;
    for (int i = 0; i < 3; ++i) {
        const float ai = at(a, i, 0) / sa[0], bi = at(a, i, 1) / sa[1];
        const float ci = at(b, i, 0) / sb[0], di = at(b, i, 1) / sb[1];
        sine += bi * ci - ai * di;
        cosine += ai * ci + bi * di;
    }
    const double theta = std::atan2(static_cast<double>(sine), static_cast<double>(cosine));
    const double step = 6.283185307179586 / order;
    const double steps = theta / step;
    const long long k = static_cast<long long>(steps + std::copysign(0.49999999999999994, steps));
    if (k == 0) {
        interpolate_rigid_transform(a, b, t, out);
        return;
    }
    // Turned by whole symmetry steps about its own z axis, a symmetric mesh
    // looks the same, so only the remainder of the turn is interpolated.
    const double phi = static_cast<double>(k) * step;
    const float c = static_cast<float>(cosine_of(phi));
    const float s = static_cast<float>(sine_of(phi));
    ModelTransform turned = a;
    for (int i = 0; i < 3; ++i) {
        const float x = at(a, i, 0), y = at(a, i, 1);
        turned.m[i * 4 + 0] = x * c + y * s;
        turned.m[i * 4 + 1] = y * c - x * s;
    }
    interpolate_rigid_transform(turned, b, t, out);
}

namespace {

// Each bone but the root: its pose relative to either root, those poses
// blended in double precision, and the blend carried by the interpolated root;
// every intermediate rounded to single precision as a stored transform would
// be. Two columns a lane pair here, four in the eight-lane form below.
void palette_bones(const ModelPalette& a, const ModelPalette& b, const ModelTransform& inverse_a,
                   const ModelTransform& inverse_b, const ModelTransform& root, float t,
                   ModelPalette& out) {
    const LeftFactor from_a = left_factor(inverse_a), from_b = left_factor(inverse_b),
                     from_root = left_factor(root);
    const __m128d wa = _mm_set1_pd(1.0 - static_cast<double>(t)),
                  wb = _mm_set1_pd(static_cast<double>(t));
    for (size_t i = 0; i < kPaletteMatrices; ++i) {
        if (i == kPaletteRoot) continue;
        const __m128 rows_a[3] = {row_of(a.matrices[i], 0), row_of(a.matrices[i], 1),
                                  row_of(a.matrices[i], 2)};
        const __m128 rows_b[3] = {row_of(b.matrices[i], 0), row_of(b.matrices[i], 1),
                                  row_of(b.matrices[i], 2)};
        __m128 la[3], lb[3];
        __m128i not_finite = _mm_setzero_si128();
        compose_lanes(from_a, rows_a, la, not_finite);
        compose_lanes(from_b, rows_b, lb, not_finite);
        if (_mm_movemask_epi8(not_finite) == 0) {
            __m128 local[3], result[3];
#pragma GCC unroll 3
            for (int r = 0; r < 3; ++r) {
                const __m128d low = _mm_add_pd(_mm_mul_pd(wa, _mm_cvtps_pd(la[r])),
                                               _mm_mul_pd(wb, _mm_cvtps_pd(lb[r])));
                const __m128d high =
                    _mm_add_pd(_mm_mul_pd(wa, _mm_cvtps_pd(_mm_movehl_ps(la[r], la[r]))),
                               _mm_mul_pd(wb, _mm_cvtps_pd(_mm_movehl_ps(lb[r], lb[r]))));
                local[r] = _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
            }
            compose_lanes(from_root, local, result, not_finite);
            if (_mm_movemask_epi8(not_finite) == 0) {
                store_affine_rows(result, out.matrices[i]);
                continue;
            }
        }
        lerp_affine_rows(a.matrices[i], b.matrices[i], t, out.matrices[i]);
    }
}

struct WideLeftFactor {
    __m256d entry[3][4]; // [row][k], k = 3 the translation
};

[[gnu::always_inline]] inline __attribute__((target("avx"))) WideLeftFactor
wide_left_factor(const ModelTransform& a) {
    WideLeftFactor f;
#pragma GCC unroll 3
    for (int r = 0; r < 3; ++r)
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k)
            f.entry[r][k] = _mm256_set1_pd(static_cast<double>(a.m[4 * r + k]));
    return f;
}

// compose_lanes with a whole row of four doubles a register. The translation
// is added in lane 3 alone, so the other lanes are the very same sums.
[[gnu::always_inline]] inline __attribute__((target("avx"))) void
compose_wide(const WideLeftFactor& a, const __m128 b[3], __m128 out[3], __m128i& not_finite) {
    __m256d right[3];
#pragma GCC unroll 3
    for (int k = 0; k < 3; ++k) right[k] = _mm256_cvtps_pd(b[k]);
#pragma GCC unroll 3
    for (int r = 0; r < 3; ++r) {
        __m256d sum = _mm256_setzero_pd();
#pragma GCC unroll 3
        for (int k = 0; k < 3; ++k)
            sum = _mm256_add_pd(sum, _mm256_mul_pd(a.entry[r][k], right[k]));
        sum = _mm256_blend_pd(sum, _mm256_add_pd(sum, a.entry[r][3]), 0x8);
        out[r] = _mm256_cvtpd_ps(sum);
        not_finite = _mm_or_si128(not_finite, not_finite_lanes(out[r]));
    }
}

__attribute__((target("avx"))) void palette_bones_wide(const ModelPalette& a, const ModelPalette& b,
                                                       const ModelTransform& inverse_a,
                                                       const ModelTransform& inverse_b,
                                                       const ModelTransform& root, float t,
                                                       ModelPalette& out) {
    const WideLeftFactor from_a = wide_left_factor(inverse_a), from_b = wide_left_factor(inverse_b),
                         from_root = wide_left_factor(root);
    const __m256d wa = _mm256_set1_pd(1.0 - static_cast<double>(t)),
                  wb = _mm256_set1_pd(static_cast<double>(t));
    for (size_t i = 0; i < kPaletteMatrices; ++i) {
        if (i == kPaletteRoot) continue;
        const __m128 rows_a[3] = {row_of(a.matrices[i], 0), row_of(a.matrices[i], 1),
                                  row_of(a.matrices[i], 2)};
        const __m128 rows_b[3] = {row_of(b.matrices[i], 0), row_of(b.matrices[i], 1),
                                  row_of(b.matrices[i], 2)};
        __m128 la[3], lb[3];
        __m128i not_finite = _mm_setzero_si128();
        compose_wide(from_a, rows_a, la, not_finite);
        compose_wide(from_b, rows_b, lb, not_finite);
        if (_mm_movemask_epi8(not_finite) == 0) {
            __m128 local[3], result[3];
#pragma GCC unroll 3
            for (int r = 0; r < 3; ++r)
                local[r] =
                    _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(wa, _mm256_cvtps_pd(la[r])),
                                                  _mm256_mul_pd(wb, _mm256_cvtps_pd(lb[r]))));
            compose_wide(from_root, local, result, not_finite);
            if (_mm_movemask_epi8(not_finite) == 0) {
                store_affine_rows(result, out.matrices[i]);
                continue;
            }
        }
        lerp_affine_rows(a.matrices[i], b.matrices[i], t, out.matrices[i]);
    }
}

} // namespace

bool palette_is_finite(const ModelPalette& p) {
    __m128i not_finite = _mm_setzero_si128();
    for (const ModelTransform& m : p.matrices)
        for (int r = 0; r < 3; ++r)
            not_finite = _mm_or_si128(not_finite, not_finite_lanes(row_of(m, r)));
    return _mm_movemask_epi8(not_finite) == 0;
}

bool interpolate_palette_about_root(const ModelPalette& a, const ModelPalette& b, float t,
                                    ModelPalette& out) {
    if (!palette_is_finite(a) || !palette_is_finite(b)) return false;
    const auto lerp_all = [&] {
        for (size_t i = 0; i < kPaletteMatrices; ++i)
            lerp_affine_rows(a.matrices[i], b.matrices[i], t, out.matrices[i]);
    };
    if (t == 0.0f || t == 1.0f) {
        lerp_all();
        return true;
    }
    ModelTransform inverse_a, inverse_b;
    if (!invert_affine_3x4(a.matrices[kPaletteRoot], inverse_a) ||
        !invert_affine_3x4(b.matrices[kPaletteRoot], inverse_b)) {
        lerp_all();
        return true;
    }
    ModelTransform root;
    interpolate_rigid_transform(a.matrices[kPaletteRoot], b.matrices[kPaletteRoot], t, root);
    if (!affine_finite(root)) {
        lerp_all();
        return true;
    }
    out.matrices[kPaletteRoot] = root;
    if (wide_lanes())
        palette_bones_wide(a, b, inverse_a, inverse_b, root, t, out);
    else
        palette_bones(a, b, inverse_a, inverse_b, root, t, out);
    return true;
}

namespace {

// The inverse by cofactors in scalar type S: double for the general
// inverse, float where the game inverts in single precision, the same
// operations in the same order either way.
template <typename S> bool invert_by_cofactors(const ModelTransform& m, ModelTransform& out) {
    S r[3][3], tr[3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) r[i][j] = at(m, i, j);
        tr[i] = at(m, i, 3);
    }
    const S c00 = r[1][1] * r[2][2] - r[1][2] * r[2][1];
    const S c01 = r[1][2] * r[2][0] - r[1][0] * r[2][2];
    const S c02 = r[1][0] * r[2][1] - r[1][1] * r[2][0];
    const S det = r[0][0] * c00 + r[0][1] * c01 + r[0][2] * c02;
    if (!std::isfinite(det) || std::fabs(det) < static_cast<S>(1e-8)) return false;
    const S inv[3][3] = {
        {c00 / det, (r[0][2] * r[2][1] - r[0][1] * r[2][2]) / det,
         (r[0][1] * r[1][2] - r[0][2] * r[1][1]) / det},
        {c01 / det, (r[0][0] * r[2][2] - r[0][2] * r[2][0]) / det,
         (r[0][2] * r[1][0] - r[0][0] * r[1][2]) / det},
        {c02 / det, (r[0][1] * r[2][0] - r[0][0] * r[2][1]) / det,
         (r[0][0] * r[1][1] - r[0][1] * r[1][0]) / det},
    };
    for (int i = 0; i < 3; ++i) {
        S translation = 0;
        for (int k = 0; k < 3; ++k) translation -= inv[i][k] * tr[k];
        for (int j = 0; j < 3; ++j) out.m[i * 4 + j] = static_cast<float>(inv[i][j]);
        out.m[i * 4 + 3] = static_cast<float>(translation);
    }
    set_row3_identity(out);
    return true;
}

} // namespace

bool invert_affine_3x4(const ModelTransform& m, ModelTransform& out) {
    if (!affine_finite(m)) return false;
    // Narrowed to float, a finite double inverse may still overflow.
    return invert_by_cofactors<double>(m, out) && affine_finite(out);
}

bool invert_3x3(const ModelTransform& m, ModelTransform& out) {
    if (!affine_finite(m)) return false;
    return invert_by_cofactors<float>(m, out);
}

bool compose_affine_3x4(const ModelTransform& a, const ModelTransform& b, ModelTransform& out) {
    const LeftFactor left = left_factor(a);
    const __m128 rows[3] = {row_of(b, 0), row_of(b, 1), row_of(b, 2)};
    __m128 result[3];
    __m128i not_finite = _mm_setzero_si128();
    compose_lanes(left, rows, result, not_finite);
    store_affine_rows(result, out);
    return _mm_movemask_epi8(not_finite) == 0;
}

void lerp_affine_rows(const ModelTransform& a, const ModelTransform& b, float t,
                      ModelTransform& out) {
    const double wa = 1.0 - static_cast<double>(t), wb = static_cast<double>(t);
    ModelTransform result = b;
    for (int i = 0; i < 12; ++i)
        result.m[i] =
            static_cast<float>(wa * static_cast<double>(a.m[i]) + wb * static_cast<double>(b.m[i]));
    out = result;
}

void rigid_frame_features(const ModelTransform& m, RigidFrameFeatures& out) {
    std::memset(&out, 0, sizeof out);
    for (int j = 0; j < 3; ++j) {
        double sum = 0.0;
        for (int i = 0; i < 3; ++i) sum += static_cast<double>(at(m, i, j)) * at(m, i, j);
        const double s = root(sum);
        if (!std::isfinite(s) || s <= 1e-20) return;
        out.scales[j] = s;
        for (int i = 0; i < 3; ++i) out.rotation[i * 3 + j] = static_cast<float>(at(m, i, j) / s);
    }
    const float* r = out.rotation;
    const auto dot = [&](int i, int j) {
        return std::fabs(static_cast<double>(r[i]) * r[j] +
                         static_cast<double>(r[3 + i]) * r[3 + j] +
                         static_cast<double>(r[6 + i]) * r[6 + j]);
    };
    if (dot(0, 1) > 0.001 || dot(0, 2) > 0.001 || dot(1, 2) > 0.001) return;
    const float det = r[0] * (r[4] * r[8] - r[5] * r[7]) - r[1] * (r[3] * r[8] - r[5] * r[6]) +
                      r[2] * (r[3] * r[7] - r[4] * r[6]);
    if (std::isfinite(det) && std::fabs(det) >= 0.99f) {
        out.valid = 1;
        out.mirrored = det < 0.0f ? 1 : 0;
    }
}

bool rigid_frame_distance(const RigidFrameFeatures& a, const RigidFrameFeatures& b, float d,
                          double& score) {
    if (a.valid != 1 || b.valid == 0 || a.mirrored != b.mirrored) return false;
    double scale_term = 0.0;
    for (int j = 0; j < 3; ++j) {
        const double ratio = b.scales[j] / a.scales[j];
        if (!(ratio >= 0.899999 && ratio <= 1.100001)) return false;
        scale_term += (ratio - 1.0) * (ratio - 1.0);
    }
    double trace = 0.0, rotation_term = 0.0;
    for (int k = 0; k < 9; ++k) {
        trace += static_cast<double>(a.rotation[k]) * b.rotation[k];
        const double difference = static_cast<double>(a.rotation[k]) - b.rotation[k];
        rotation_term += difference * difference;
    }
    if (!(trace >= 2.414212562373095)) return false;
    score = 625.0 * (scale_term + rotation_term) + static_cast<double>(d);
    return true;
}

} // namespace nx::fast
