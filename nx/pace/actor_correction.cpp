#include "nx/pace/actor_correction.h"

#include "nx/pace/guarded_access.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <emmintrin.h>
#include <xmmintrin.h>

namespace nx::pace {

namespace {

bool usable_short_word(PacingWord word) {
    return pacing_short_frame(word) && pacing_fraction_bits(word) < kFractionOneBits;
}

bool fits_float(double v) {
    return std::isfinite(v) && std::fabs(v) <= static_cast<double>(FLT_MAX);
}

} // namespace

SlotCorrection interpolate_position(const PositionTracker& t, uint64_t lifetime,
                                    const float observed[3], PacingWord now) {
    SlotCorrection answer{};
    answer.owner = lifetime;
    for (int i = 0; i < 3; ++i) answer.position[i] = observed[i];

    if (lifetime == 0 || !t.valid || !t.moved || t.owner != lifetime) return answer;
    for (int i = 0; i < 3; ++i)
        if (!std::isfinite(observed[i]) || observed[i] != t.current[i]) return answer;
    if (!usable_short_word(t.current_word) || !usable_short_word(now)) return answer;
    const double bound = t.max_interpolation_age;
    if (!std::isfinite(bound) || bound < 0 || bound > 65536) return answer;
    const uint32_t ticks = pacing_tick(now) - pacing_tick(t.current_word);
    if (ticks > std::ceil(bound) + 1) return answer;
    const double m = ticks + static_cast<double>(pacing_fraction(now)) -
                     static_cast<double>(pacing_fraction(t.current_word));
    // From a whole tick on the matrix is shown where the game put it.
    if (!(m >= 0 && m <= bound && m < 1)) return answer;

    double p[3], delta[3];
    for (int i = 0; i < 3; ++i) {
        const double previous = t.previous[i], current = t.current[i];
        p[i] = previous + m * (current - previous);
        delta[i] = p[i] - current;
        if (!fits_float(p[i]) || !fits_float(delta[i])) return answer;
    }
    for (int i = 0; i < 3; ++i) {
        answer.delta[i] = static_cast<float>(delta[i]);
        answer.position[i] = static_cast<float>(p[i]);
        if (answer.delta[i] != 0) answer.has_delta = 1;
    }
    return answer;
}

namespace {

bool ranges_overlap(const float* a, const float* b, size_t bytes) {
    const auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x < y + bytes && y < x + bytes;
}

// One matrix turned by (cs, sn) about the vertical line through the pivot,
// then moved by the delta, into `out` as doubles; the two layouts differ only
// in which elements pair up.
void rotate_matrix(const float* m, const SlotCorrection& c, double cs, double sn,
                   MatrixLayout layout, double out[16]) {
    for (int e = 0; e < 16; ++e) out[e] = m[e];
    const double px = c.pivot[0], pz = c.pivot[2];
    const double dx = c.delta[0], dy = c.delta[1], dz = c.delta[2];
    if (layout == MatrixLayout::row_major) {
        for (int j = 0; j < 3; ++j) {
            const double a = m[j], b = m[8 + j];
            out[j] = cs * a - sn * b;
            out[8 + j] = cs * b + sn * a;
        }
        const double tx = static_cast<double>(m[3]) - px, tz = static_cast<double>(m[11]) - pz;
        out[3] = cs * tx - sn * tz + px + dx;
        out[11] = cs * tz + sn * tx + pz + dz;
        out[7] = static_cast<double>(m[7]) + dy;
    } else {
        for (int k = 0; k < 3; ++k) {
            const double a = m[4 * k], b = m[4 * k + 2];
            out[4 * k] = cs * a - sn * b;
            out[4 * k + 2] = cs * b + sn * a;
        }
        const double tx = static_cast<double>(m[12]) - px, tz = static_cast<double>(m[14]) - pz;
        out[12] = cs * tx - sn * tz + px + dx;
        out[14] = cs * tz + sn * tx + pz + dz;
        out[13] = static_cast<double>(m[13]) + dy;
    }
}

bool rotate_matrices(const SlotCorrection& c, const float* source, float* destination,
                     uint32_t count, MatrixLayout layout) {
    if (!std::isfinite(c.yaw_delta)) return false;
    for (float p : c.pivot)
        if (!std::isfinite(p)) return false;
    const double cs = std::cos(c.yaw_delta), sn = std::sin(c.yaw_delta);
    double turned[16];
    // The dry run: a palette is either turned whole or left as it was.
    for (uint32_t m = 0; m < count; ++m) {
        rotate_matrix(source + 16 * m, c, cs, sn, layout, turned);
        for (double v : turned)
            if (!fits_float(v)) return false;
    }
    for (uint32_t m = 0; m < count; ++m) {
        rotate_matrix(source + 16 * m, c, cs, sn, layout, turned);
        for (int e = 0; e < 16; ++e) destination[16 * m + e] = static_cast<float>(turned[e]);
    }
    return true;
}

// A translation at most 2^126 in magnitude, shifted by a delta no larger,
// lies within 2^127 under any rounding and so fits a float: the exact test
// need only run when some value is larger (or a NaN or an infinity). Whole
// 16-byte rows are compared and the translation's lanes picked afterwards.
constexpr float kSmall = 0x1p126f;

__m128 large_lanes(const float* row) {
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    return _mm_cmpnle_ps(_mm_and_ps(_mm_loadu_ps(row), magnitude), _mm_set1_ps(kSmall));
}

template <bool RowMajor> bool all_small(__m128 large) {
    const int lanes = _mm_movemask_ps(large);
    return (RowMajor ? lanes & 0x8 : lanes & 0x7) == 0;
}

template <bool RowMajor> bool translations_small(const float* source, uint32_t count) {
    __m128 large = _mm_setzero_ps();
    for (uint32_t m = 0; m < count; ++m) {
        const float* from = source + 16 * m;
        if (RowMajor) {
            for (int r = 0; r < 3; ++r) large = _mm_or_ps(large, large_lanes(from + 4 * r));
        } else {
            large = _mm_or_ps(large, large_lanes(from + 12));
        }
    }
    return all_small<RowMajor>(large);
}

bool delta_small(const float delta[3]) {
    return std::fabs(delta[0]) <= kSmall && std::fabs(delta[1]) <= kSmall &&
           std::fabs(delta[2]) <= kSmall;
}

// The translation-only shift, its three elements fixed at compile time so
// that a palette of a hundred-odd matrices takes no table lookup per element.
template <int X, int Y, int Z> struct Shift {
    static constexpr bool kRowMajor = X == 3;

    // The exact test: each sum formed in double precision, within the float
    // range. A NaN fails the comparison as an infinity does.
    static bool sums_fit(const float delta[3], const float* source, uint32_t count) {
        const double dx = delta[0], dy = delta[1], dz = delta[2];
        bool fits = true;
        for (uint32_t m = 0; m < count; ++m) {
            const float* from = source + 16 * m;
            fits &= std::fabs(static_cast<double>(from[X]) + dx) <= static_cast<double>(FLT_MAX);
            fits &= std::fabs(static_cast<double>(from[Y]) + dy) <= static_cast<double>(FLT_MAX);
            fits &= std::fabs(static_cast<double>(from[Z]) + dz) <= static_cast<double>(FLT_MAX);
        }
        return fits;
    }

    static void move(const float delta[3], const float* from, float* to) {
        const double dx = delta[0], dy = delta[1], dz = delta[2];
        const float x = static_cast<float>(static_cast<double>(from[X]) + dx);
        const float y = static_cast<float>(static_cast<double>(from[Y]) + dy);
        const float z = static_cast<float>(static_cast<double>(from[Z]) + dz);
        if (to != from) std::memcpy(to, from, 64);
        to[X] = x;
        to[Y] = y;
        to[Z] = z;
    }

    // Every sum is checked before the first is stored, so a palette is never
    // left half moved.
    static bool apply(const float delta[3], const float* source, float* destination,
                      uint32_t count) {
        if (!(delta_small(delta) && translations_small<kRowMajor>(source, count)) &&
            !sums_fit(delta, source, count))
            return false;
        for (uint32_t m = 0; m < count; ++m) move(delta, source + 16 * m, destination + 16 * m);
        return true;
    }
};

bool correction_usable(const SlotCorrection& c, uint64_t lifetime, const float* source,
                       const float* destination, size_t bytes, uint32_t count) {
    if (lifetime != c.owner || count == 0 || bytes != size_t{64} * count) return false;
    // Copying between two views of one buffer would read matrices it has
    // already rewritten; only the very same buffer is corrected in place.
    if (source != destination && ranges_overlap(source, destination, bytes)) return false;
    for (float d : c.delta)
        if (!std::isfinite(d)) return false;
    return true;
}

} // namespace

bool correct_matrices(const SlotCorrection& c, uint64_t lifetime, const float* source,
                      float* destination, size_t bytes, uint32_t count, MatrixLayout layout) {
    if (!correction_usable(c, lifetime, source, destination, bytes, count)) return false;
    if (c.has_yaw) return rotate_matrices(c, source, destination, count, layout);
    return layout == MatrixLayout::row_major
               ? Shift<3, 7, 11>::apply(c.delta, source, destination, count)
               : Shift<12, 13, 14>::apply(c.delta, source, destination, count);
}

namespace {

// The sum of one translation element and its delta as correct_matrices forms
// it, with its range test.
float shifted(float value, double delta, bool& fits) {
    const double sum = static_cast<double>(value) + delta;
    fits &= std::fabs(sum) <= static_cast<double>(FLT_MAX);
    return static_cast<float>(sum);
}

// Compared as words: a float compare would take a lone sign bit for zero.
bool no_bits(__m128 v) {
    const __m128i words = _mm_castps_si128(v);
    return _mm_movemask_epi8(_mm_cmpeq_epi32(words, _mm_setzero_si128())) == 0xFFFF;
}

// Palettes: the translation is the last lane of the first three rows. The
// three are gathered into one register, widened, summed, tested and narrowed
// lane by lane with the very instructions the scalar sums use (so the same
// bits under whatever rounding the guest left set), and put back with
// shuffles that move every other element unchanged.
GuestShift shift_guest_rows(const double d[3], uint64_t source, float* scratch, uint32_t count,
                            bool* basis_kept) {
    const GuardedLoads loads;
    const __m128d dxy = _mm_set_pd(d[1], d[0]);
    const __m128d dz = _mm_set_sd(d[2]);
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
    const __m128d largest = _mm_set1_pd(static_cast<double>(FLT_MAX));
    __m128d outside = _mm_setzero_pd();
    __m128 differs = _mm_setzero_ps();
    for (uint32_t m = 0; m < count; ++m) {
        const uint64_t at = source + 64 * uint64_t{m};
        __m128 rows[4];
        if (!loads.load_matrix(at, rows)) return GuestShift::unreadable;
        const __m128 r0 = rows[0], r1 = rows[1], r2 = rows[2], r3 = rows[3];
        const __m128 u = _mm_unpackhi_ps(r0, r1); // a2 b2 tx ty
        const __m128 v = _mm_unpackhi_ps(r2, r3); // c2 d2 tz d3
        const __m128d sxy = _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(u, u)), dxy);
        const __m128d sz = _mm_add_sd(_mm_cvtss_sd(_mm_setzero_pd(), _mm_movehl_ps(v, v)), dz);
        outside = _mm_or_pd(outside, _mm_cmpnle_pd(_mm_and_pd(sxy, magnitude), largest));
        outside = _mm_or_pd(outside, _mm_cmpnle_sd(_mm_and_pd(sz, magnitude), largest));
        const __m128 fxy = _mm_cvtpd_ps(sxy);                 // sx sy
        const __m128 fz = _mm_cvtsd_ss(_mm_setzero_ps(), sz); // sz
        const __m128 p = _mm_unpacklo_ps(u, fxy);             // a2 sx b2 sy
        const __m128 q = _mm_unpacklo_ps(v, fz);              // c2 sz d2 0
        const __m128 o0 = _mm_shuffle_ps(r0, p, _MM_SHUFFLE(1, 0, 1, 0));
        const __m128 o1 = _mm_shuffle_ps(r1, p, _MM_SHUFFLE(3, 2, 1, 0));
        const __m128 o2 = _mm_shuffle_ps(r2, q, _MM_SHUFFLE(1, 0, 1, 0));
        differs = _mm_or_ps(differs, _mm_or_ps(_mm_or_ps(_mm_xor_ps(o0, r0), _mm_xor_ps(o1, r1)),
                                               _mm_xor_ps(o2, r2)));
        float* to = scratch + 16 * m;
        _mm_storeu_ps(to, o0);
        _mm_storeu_ps(to + 4, o1);
        _mm_storeu_ps(to + 8, o2);
        _mm_storeu_ps(to + 12, r3);
    }
    const __m128 basis = _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1));
    *basis_kept = no_bits(_mm_and_ps(differs, basis));
    return no_bits(_mm_castpd_ps(outside)) ? GuestShift::shifted : GuestShift::refused;
}

// Rigid matrices: the translation is the first three lanes of the last row.
GuestShift shift_guest_columns(const double d[3], uint64_t source, float* scratch, uint32_t count,
                               bool* basis_kept) {
    const GuardedLoads loads;
    const __m128 basis = _mm_castsi128_ps(_mm_set_epi32(-1, 0, 0, 0));
    __m128 differs = _mm_setzero_ps();
    bool fits = true;
    for (uint32_t m = 0; m < count; ++m) {
        const uint64_t at = source + 64 * uint64_t{m};
        __m128 rows[4];
        if (!loads.load_matrix(at, rows)) return GuestShift::unreadable;
        const __m128 r0 = rows[0], r1 = rows[1], r2 = rows[2], r3 = rows[3];
        const float x = shifted(_mm_cvtss_f32(r3), d[0], fits);
        const float y =
            shifted(_mm_cvtss_f32(_mm_shuffle_ps(r3, r3, _MM_SHUFFLE(1, 1, 1, 1))), d[1], fits);
        const float z =
            shifted(_mm_cvtss_f32(_mm_shuffle_ps(r3, r3, _MM_SHUFFLE(2, 2, 2, 2))), d[2], fits);
        const float w = _mm_cvtss_f32(_mm_shuffle_ps(r3, r3, _MM_SHUFFLE(3, 3, 3, 3)));
        const __m128 out = _mm_set_ps(w, z, y, x);
        differs = _mm_or_ps(differs, _mm_and_ps(_mm_xor_ps(out, r3), basis));
        float* to = scratch + 16 * m;
        _mm_storeu_ps(to, r0);
        _mm_storeu_ps(to + 4, r1);
        _mm_storeu_ps(to + 8, r2);
        _mm_storeu_ps(to + 12, out);
    }
    *basis_kept = no_bits(differs);
    return fits ? GuestShift::shifted : GuestShift::refused;
}

} // namespace

GuestShift shift_guest_matrices(const SlotCorrection& c, uint64_t lifetime, uint64_t source,
                                float* scratch, size_t bytes, uint32_t count, MatrixLayout layout,
                                bool* basis_kept) {
    *basis_kept = false;
    if (c.has_yaw) return GuestShift::refused;
    if (source == 0 || bytes > UINT64_MAX - source) return GuestShift::unreadable;
    const auto* guest = reinterpret_cast<const float*>(static_cast<uintptr_t>(source));
    if (guest == scratch || !correction_usable(c, lifetime, guest, scratch, bytes, count))
        return GuestShift::refused;
    const double d[3] = {c.delta[0], c.delta[1], c.delta[2]};
    return layout == MatrixLayout::row_major
               ? shift_guest_rows(d, source, scratch, count, basis_kept)
               : shift_guest_columns(d, source, scratch, count, basis_kept);
}

} // namespace nx::pace
