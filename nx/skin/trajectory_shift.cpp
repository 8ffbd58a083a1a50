#include "nx/skin/trajectory_shift.h"

#include <emmintrin.h>

namespace nx::nvn::replay {

namespace {

// Rows 0 to 2 are finite when no lane's exponent is all ones. Each row's
// lanes shifted left by one put the exponent in their top byte; the bytes'
// running maximum is tested once at the end, which costs two operations a
// row and no branch.
void note_exponents(__m128i& highest, __m128 row) {
    const __m128i bits = _mm_castps_si128(row);
    highest = _mm_max_epu8(highest, _mm_add_epi32(bits, bits));
}

bool exponents_finite(__m128i highest) {
    const __m128i all_ones = _mm_cmpeq_epi8(highest, _mm_set1_epi8(-1));
    return (_mm_movemask_epi8(all_ones) & 0x8888) == 0;
}

bool rows_finite(const float* in) {
    __m128i highest = _mm_setzero_si128();
    for (uint32_t k = 0; k < kShiftedMatrices; ++k) {
        note_exponents(highest, _mm_loadu_ps(in + 16 * k));
        note_exponents(highest, _mm_loadu_ps(in + 16 * k + 4));
        note_exponents(highest, _mm_loadu_ps(in + 16 * k + 8));
    }
    return exponents_finite(highest);
}

// A translation plus a move that a float holds exactly: the float sum
// rounds as the sum in double rounded to float does (a double carries more
// than twice a float's digits, so the second rounding cannot land
// elsewhere). Adding -0.0 to the other lanes keeps every finite value,
// zeros' signs included. Row 3 is copied as it is.
//
// An infinity or a NaN in rows 0 to 2 makes the sum of those rows one too,
// so a finite sum, one add a row, answers for them all; only a sum that is
// not (a non-finite lane, or finite lanes too large to add up) sends the
// palette through the check lane by lane.
bool shift_exact(float* out, const float* in, float dx, float dy, float dz) {
    const __m128 kx = _mm_setr_ps(-0.0f, -0.0f, -0.0f, dx);
    const __m128 ky = _mm_setr_ps(-0.0f, -0.0f, -0.0f, dy);
    const __m128 kz = _mm_setr_ps(-0.0f, -0.0f, -0.0f, dz);
    __m128 sum0 = _mm_setzero_ps(), sum1 = _mm_setzero_ps(), sum2 = _mm_setzero_ps();
    for (uint32_t k = 0; k < kShiftedMatrices; ++k) {
        const float* m = in + 16 * k;
        float* o = out + 16 * k;
        const __m128 r0 = _mm_loadu_ps(m), r1 = _mm_loadu_ps(m + 4), r2 = _mm_loadu_ps(m + 8);
        sum0 = _mm_add_ps(sum0, r0);
        sum1 = _mm_add_ps(sum1, r1);
        sum2 = _mm_add_ps(sum2, r2);
        _mm_storeu_ps(o, _mm_add_ps(r0, kx));
        _mm_storeu_ps(o + 4, _mm_add_ps(r1, ky));
        _mm_storeu_ps(o + 8, _mm_add_ps(r2, kz));
        _mm_storeu_ps(o + 12, _mm_loadu_ps(m + 12));
    }
    __m128i highest = _mm_setzero_si128();
    note_exponents(highest, _mm_add_ps(_mm_add_ps(sum0, sum1), sum2));
    return exponents_finite(highest) || rows_finite(in);
}

// Any move: each translation converted to double, moved and rounded back,
// which keeps the small difference of an object far from the origin. One
// pass, a matrix at a time, reads the palette and writes the output whole.
// Kept out of line: its many registers would cost the float road the saves
// of the callee-saved ones.
[[gnu::noinline]] bool shift_in_double(float* out, const float* in, __m128d d01, __m128d d2) {
    __m128i highest = _mm_setzero_si128();
    for (uint32_t k = 0; k < kShiftedMatrices; ++k) {
        const float* m = in + 16 * k;
        float* o = out + 16 * k;
        const __m128 r0 = _mm_loadu_ps(m), r1 = _mm_loadu_ps(m + 4), r2 = _mm_loadu_ps(m + 8);
        const __m128 r3 = _mm_loadu_ps(m + 12);
        note_exponents(highest, r0);
        note_exponents(highest, r1);
        note_exponents(highest, r2);
        // (r0[3], r1[3]) and r2[3], each rounded back to float after the add.
        const __m128 t01 = _mm_movehl_ps(_mm_unpackhi_ps(r0, r1), _mm_unpackhi_ps(r0, r1));
        const __m128 n01 = _mm_cvtpd_ps(_mm_add_pd(_mm_cvtps_pd(t01), d01));
        const __m128 t2 = _mm_shuffle_ps(r2, r2, _MM_SHUFFLE(3, 3, 3, 3));
        const __m128 n2 = _mm_cvtsd_ss(t2, _mm_add_sd(_mm_cvtss_sd(d2, t2), d2));
        // Lanes 0 to 2 of the row, the new translation in lane 3.
        const __m128 h0 = _mm_shuffle_ps(n01, r0, _MM_SHUFFLE(2, 2, 0, 0));
        const __m128 h1 = _mm_shuffle_ps(n01, r1, _MM_SHUFFLE(2, 2, 1, 1));
        const __m128 h2 = _mm_shuffle_ps(n2, r2, _MM_SHUFFLE(2, 2, 0, 0));
        _mm_storeu_ps(o, _mm_shuffle_ps(r0, h0, _MM_SHUFFLE(0, 2, 1, 0)));
        _mm_storeu_ps(o + 4, _mm_shuffle_ps(r1, h1, _MM_SHUFFLE(0, 2, 1, 0)));
        _mm_storeu_ps(o + 8, _mm_shuffle_ps(r2, h2, _MM_SHUFFLE(0, 2, 1, 0)));
        _mm_storeu_ps(o + 12, r3);
    }
    return exponents_finite(highest);
}

} // namespace

bool shift_palette_translations(float* out, const void* palette, const float smoothed[3],
                                const float position[3]) {
    const auto* in = static_cast<const float*>(palette);
    const double dx = double(smoothed[0]) - double(position[0]);
    const double dy = double(smoothed[1]) - double(position[1]);
    const double dz = double(smoothed[2]) - double(position[2]);
    // A moving object's smoothed and current positions are mostly within a
    // factor of two of each other, where their difference is exact in float.
    const float fx = static_cast<float>(dx), fy = static_cast<float>(dy);
    const float fz = static_cast<float>(dz);
    if (double(fx) == dx && double(fy) == dy && double(fz) == dz)
        return shift_exact(out, in, fx, fy, fz);
    return shift_in_double(out, in, _mm_setr_pd(dx, dy), _mm_set_sd(dz));
}

} // namespace nx::nvn::replay
