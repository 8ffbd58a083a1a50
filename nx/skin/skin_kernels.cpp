#include "nx/skin/skin_kernels.h"

#include <immintrin.h>

#include <cstring>

namespace nx::nvn::replay {

namespace {

struct KernelArgs {
    const uint8_t* src;
    const SkinMatrix* palette;
    uint32_t matrix_count;
    uint8_t* dst;
    const uint8_t* prior;
    uint32_t n;
    bool accept;
    int32_t* code;
    uint32_t* index;
    uint32_t* joints;
    uint64_t* canonical_count;
};

// All ones in the lanes that fail the value bound.
inline __m128i bad_mask(__m128i bits) {
    const __m128i magnitude = _mm_and_si128(bits, _mm_set1_epi32(0x7fffffff));
    return _mm_cmpgt_epi32(magnitude, _mm_set1_epi32(static_cast<int32_t>(kSkinValueBoundBits)));
}

// The same as four bits.
inline int bad_lanes(__m128i bits) {
    return _mm_movemask_ps(_mm_castsi128_ps(bad_mask(bits)));
}

inline bool all_canonical(__m128i bits, int lanes) {
    const __m128i same =
        _mm_cmpeq_epi32(bits, _mm_set1_epi32(static_cast<int32_t>(kSkinCanonicalNanBits)));
    return (_mm_movemask_ps(_mm_castsi128_ps(same)) & lanes) == lanes;
}

// Position (low half) and normal (high half) through one joint; the normal
// stops before the translation.
__attribute__((target("avx,fma"))) inline __m256 transform_pn(const SkinMatrix& m, __m256 pn) {
    const __m256 c0 = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(m.columns[0]));
    const __m256 c1 = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(m.columns[1]));
    const __m256 c2 = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(m.columns[2]));
    const __m256 c3 = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(m.columns[3]));
    __m256 t = _mm256_mul_ps(_mm256_permute_ps(pn, 0x00), c0);
    t = _mm256_fmadd_ps(_mm256_permute_ps(pn, 0x55), c1, t);
    t = _mm256_fmadd_ps(_mm256_permute_ps(pn, 0xaa), c2, t);
    const __m256 translated = _mm256_fmadd_ps(_mm256_permute_ps(pn, 0xff), c3, t);
    return _mm256_blend_ps(t, translated, 0x0f);
}

__attribute__((target("avx,fma"))) inline __m128 transform_t(const SkinMatrix& m, __m128 v) {
    const __m128 c0 = _mm_loadu_ps(m.columns[0]);
    const __m128 c1 = _mm_loadu_ps(m.columns[1]);
    const __m128 c2 = _mm_loadu_ps(m.columns[2]);
    __m128 t = _mm_mul_ps(_mm_permute_ps(v, 0x00), c0);
    t = _mm_fmadd_ps(_mm_permute_ps(v, 0x55), c1, t);
    return _mm_fmadd_ps(_mm_permute_ps(v, 0xaa), c2, t);
}

// Out of line from the MXCSR change: code inlined beside it may run before
// the new mode takes effect.
template <bool kTangents, bool kRepeat>
__attribute__((target("avx,fma"), noipa)) bool kernel_body(const KernelArgs& a) {
    constexpr size_t kIn = kTangents ? sizeof(SkinInputVertex80) : sizeof(SkinInputVertex64);
    constexpr size_t kOut = kTangents ? sizeof(SkinOutputVertex48) : sizeof(SkinOutputVertex32);
    constexpr size_t kWeights = kTangents ? 48 : 32;
    constexpr size_t kJoints = kTangents ? 64 : 48;
    const __m256 ones_w = _mm256_set_ps(0, 0, 0, 0, 1.0f, 0, 0, 0);
    const __m128 canonical_out =
        _mm_castsi128_ps(_mm_set1_epi32(static_cast<int32_t>(kSkinCanonicalOutputBits)));
    const int32_t last = static_cast<int32_t>(a.matrix_count) - 1;
    uint64_t accepted = 0;
    for (uint32_t v = 0; v < a.n; ++v) {
        const uint8_t* s = a.src + v * kIn;
        uint32_t j[4];
        std::memcpy(j, s + kJoints, sizeof j);
        const __m128i ji = _mm_loadu_si128(reinterpret_cast<const __m128i*>(j));
        // Signed: a negative index or one past the palette fails; an empty
        // palette fails every index.
        const __m128i out_of_range = _mm_or_si128(_mm_cmplt_epi32(ji, _mm_setzero_si128()),
                                                  _mm_cmpgt_epi32(ji, _mm_set1_epi32(last)));
        if (a.matrix_count == 0 || _mm_movemask_ps(_mm_castsi128_ps(out_of_range)) != 0) {
            *a.code = kSkinJointIndex;
            *a.index = v;
            std::memcpy(a.joints, j, sizeof j);
            *a.canonical_count += accepted;
            return false;
        }
        const __m128i pb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i nb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
        const __m128i wb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + kWeights));
        bool canonical = false;
        // The common vertex has no bad value at all: one test for it.
        const __m128i xyz = _mm_set_epi32(0, -1, -1, -1);
        __m128i any_bad = _mm_or_si128(bad_mask(pb), _mm_and_si128(bad_mask(nb), xyz));
        any_bad = _mm_or_si128(any_bad, bad_mask(wb));
        if constexpr (kTangents) {
            const __m128i tb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
            any_bad = _mm_or_si128(any_bad, _mm_and_si128(bad_mask(tb), xyz));
        }
        if (!_mm_testz_si128(any_bad, any_bad)) {
            const int other_bad = (bad_lanes(nb) & 7) | bad_lanes(wb);
            if constexpr (kTangents) {
                const __m128i tb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
                const int tangent_bad = bad_lanes(tb) & 7;
                if ((other_bad | bad_lanes(pb)) != 0) goto vertex_value;
                if (tangent_bad != 0) {
                    if (!a.accept || !all_canonical(tb, 7)) goto vertex_value;
                    canonical = true;
                }
            } else {
                const int position_bad = bad_lanes(pb);
                if (other_bad != 0) goto vertex_value;
                if (position_bad != 0) {
                    const __m128i expected =
                        _mm_set_epi32(0x3f800000, static_cast<int32_t>(kSkinCanonicalNanBits),
                                      static_cast<int32_t>(kSkinCanonicalNanBits),
                                      static_cast<int32_t>(kSkinCanonicalNanBits));
                    const __m128i same = _mm_cmpeq_epi32(pb, expected);
                    if (!a.accept || _mm_movemask_ps(_mm_castsi128_ps(same)) != 0xf)
                        goto vertex_value;
                    canonical = true;
                }
            }
        }
        {
            const __m256 pn = _mm256_loadu_ps(reinterpret_cast<const float*>(s));
            const float* w = reinterpret_cast<const float*>(s + kWeights);
            const SkinMatrix& m0 = a.palette[j[0]];
            const SkinMatrix& m1 = a.palette[j[1]];
            const __m256 t1 = transform_pn(m1, pn);
            const __m256 t0 = transform_pn(m0, pn);
            const bool repeat = kRepeat && j[1] == j[2] && j[2] == j[3];
            const __m256 t2 = repeat ? t1 : transform_pn(a.palette[j[2]], pn);
            const __m256 t3 = repeat ? t1 : transform_pn(a.palette[j[3]], pn);
            __m256 acc = _mm256_mul_ps(_mm256_broadcast_ss(w + 1), t1);
            acc = _mm256_fmadd_ps(_mm256_broadcast_ss(w + 0), t0, acc);
            acc = _mm256_fmadd_ps(_mm256_broadcast_ss(w + 2), t2, acc);
            acc = _mm256_fmadd_ps(_mm256_broadcast_ss(w + 3), t3, acc);
            const uint8_t* p = a.prior + v * kOut;
            uint8_t* o = a.dst + v * kOut;
            // Lane 3 is 1.0, lane 7 the prior normal w.
            const __m256 kept =
                _mm256_blend_ps(_mm256_loadu_ps(reinterpret_cast<const float*>(p)), ones_w, 0x08);
            __m256 result = _mm256_blend_ps(acc, kept, 0x88);
            if constexpr (kTangents) {
                const __m128 tv = _mm_loadu_ps(reinterpret_cast<const float*>(s + 32));
                const __m128 u1 = transform_t(m1, tv);
                const __m128 u0 = transform_t(m0, tv);
                const __m128 u2 = repeat ? u1 : transform_t(a.palette[j[2]], tv);
                const __m128 u3 = repeat ? u1 : transform_t(a.palette[j[3]], tv);
                __m128 tacc = _mm_mul_ps(_mm_broadcast_ss(w + 1), u1);
                tacc = _mm_fmadd_ps(_mm_broadcast_ss(w + 0), u0, tacc);
                tacc = _mm_fmadd_ps(_mm_broadcast_ss(w + 2), u2, tacc);
                tacc = _mm_fmadd_ps(_mm_broadcast_ss(w + 3), u3, tacc);
                const __m128 prior_t = _mm_loadu_ps(reinterpret_cast<const float*>(p + 32));
                const __m128 tangent =
                    _mm_blend_ps(canonical ? canonical_out : tacc, prior_t, 0x08);
                _mm256_storeu_ps(reinterpret_cast<float*>(o), result);
                _mm_storeu_ps(reinterpret_cast<float*>(o + 32), tangent);
            } else {
                if (canonical)
                    result = _mm256_blend_ps(result, _mm256_castps128_ps256(canonical_out), 0x07);
                _mm256_storeu_ps(reinterpret_cast<float*>(o), result);
            }
            accepted += canonical ? 1 : 0;
        }
        continue;
    vertex_value:
        *a.code = kSkinVertexValue;
        *a.index = v;
        *a.canonical_count += accepted;
        return false;
    }
    *a.canonical_count += accepted;
    return true;
}

template <bool kTangents, bool kRepeat>
bool run_kernel(const void* src, const SkinPalette& palette, void* dst, const void* prior,
                uint32_t n, bool accept, int32_t* code, uint32_t* index, uint32_t joints[4],
                uint64_t* canonical_count) {
    const KernelArgs args{static_cast<const uint8_t*>(src),
                          palette.matrices,
                          palette.count,
                          static_cast<uint8_t*>(dst),
                          static_cast<const uint8_t*>(prior),
                          n,
                          accept,
                          code,
                          index,
                          joints,
                          canonical_count};
    const uint32_t saved = _mm_getcsr();
    _mm_setcsr(skin_mxcsr(saved));
    const bool ok = n == 0 || kernel_body<kTangents, kRepeat>(args);
    _mm_setcsr(saved);
    return ok;
}

} // namespace

bool skin_kernel_with_tangents(const void* src, const SkinPalette& palette, void* dst,
                               const void* prior, uint32_t n, bool accept, int32_t* code,
                               uint32_t* index, uint32_t joints[4], uint64_t* canonical_count) {
    return run_kernel<true, false>(src, palette, dst, prior, n, accept, code, index, joints,
                                   canonical_count);
}

bool skin_kernel_with_tangents_repeat(const void* src, const SkinPalette& palette, void* dst,
                                      const void* prior, uint32_t n, bool accept, int32_t* code,
                                      uint32_t* index, uint32_t joints[4],
                                      uint64_t* canonical_count) {
    return run_kernel<true, true>(src, palette, dst, prior, n, accept, code, index, joints,
                                  canonical_count);
}

bool skin_kernel_plain(const void* src, const SkinPalette& palette, void* dst, const void* prior,
                       uint32_t n, bool accept, int32_t* code, uint32_t* index, uint32_t joints[4],
                       uint64_t* canonical_count) {
    return run_kernel<false, false>(src, palette, dst, prior, n, accept, code, index, joints,
                                    canonical_count);
}

bool skin_kernel_plain_repeat(const void* src, const SkinPalette& palette, void* dst,
                              const void* prior, uint32_t n, bool accept, int32_t* code,
                              uint32_t* index, uint32_t joints[4], uint64_t* canonical_count) {
    return run_kernel<false, true>(src, palette, dst, prior, n, accept, code, index, joints,
                                   canonical_count);
}

} // namespace nx::nvn::replay
