#include "nx/skin/skin_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace nx::nvn::replay {

namespace {

struct KernelArgs {
    const uint8_t* src;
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

// The lanes of |x| that are above the bound or NaN: the same verdict as the
// bit test, since denormals (read as zero here) are in bounds either way. A
// mask lane of 0 leaves its value out.
__attribute__((target("avx"))) inline __m256 out_of_bounds(__m256 x, __m256 mask) {
    const __m256 bound = _mm256_castsi256_ps(_mm256_set1_epi32(kSkinValueBoundBits));
    return _mm256_cmp_ps(_mm256_and_ps(x, mask), bound, _CMP_NLE_UQ);
}

// The vertex's failure code when one of its checked values is out of bounds,
// or kCanonical when the canonical NaN lets it through.
constexpr int32_t kCanonical = 1;
template <bool kTangents>
__attribute__((target("avx"))) int32_t classify_bad_vertex(const uint8_t* s, bool accept) {
    constexpr size_t kWeights = kTangents ? 48 : 32;
    const __m128i pb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i nb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    const __m128i wb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + kWeights));
    const int other_bad = (bad_lanes(nb) & 7) | bad_lanes(wb);
    if constexpr (kTangents) {
        const __m128i tb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
        if ((other_bad | bad_lanes(pb)) != 0) return kSkinVertexValue;
        if ((bad_lanes(tb) & 7) != 0) {
            if (!accept || !all_canonical(tb, 7)) return kSkinVertexValue;
            return kCanonical;
        }
    } else {
        if (other_bad != 0) return kSkinVertexValue;
        if (bad_lanes(pb) != 0) {
            const __m128i expected =
                _mm_set_epi32(0x3f800000, static_cast<int32_t>(kSkinCanonicalNanBits),
                              static_cast<int32_t>(kSkinCanonicalNanBits),
                              static_cast<int32_t>(kSkinCanonicalNanBits));
            const __m128i same = _mm_cmpeq_epi32(pb, expected);
            if (!accept || _mm_movemask_ps(_mm_castsi128_ps(same)) != 0xf) return kSkinVertexValue;
            return kCanonical;
        }
    }
    // Not reached: the bit test and the float compare agree on every value.
    return 0;
}

// Position (low half) and normal (high half) through one joint. The normal
// stops before the translation: its w multiplier is -0 and the column's high
// half +0, so that term adds exactly -0, which leaves every sum (+0 included)
// as it was. The tangent, when there is one, uses the same three columns.
struct Joint {
    __m256 pn;
    __m128 t;
};

template <bool kTangents>
__attribute__((target("avx,fma"))) inline Joint transform(const SkinMatrix& m, __m256 x, __m256 y,
                                                          __m256 z, __m256 w, __m128 tx, __m128 ty,
                                                          __m128 tz) {
    const __m256 c0 = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(m.columns[0]));
    const __m256 c1 = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(m.columns[1]));
    const __m256 c2 = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(m.columns[2]));
    const __m256 c3 = _mm256_zextps128_ps256(_mm_load_ps(m.columns[3]));
    Joint r;
    __m256 t = _mm256_mul_ps(x, c0);
    t = _mm256_fmadd_ps(y, c1, t);
    t = _mm256_fmadd_ps(z, c2, t);
    r.pn = _mm256_fmadd_ps(w, c3, t);
    if constexpr (kTangents) {
        __m128 u = _mm_mul_ps(tx, _mm256_castps256_ps128(c0));
        u = _mm_fmadd_ps(ty, _mm256_castps256_ps128(c1), u);
        r.t = _mm_fmadd_ps(tz, _mm256_castps256_ps128(c2), u);
    } else {
        r.t = _mm_setzero_ps();
    }
    return r;
}

// A matrix with each column in both halves of a wide value (the last
// column's high half 0, as transform's), so that the products take their
// column straight from memory: one instruction in place of a load and a
// product, and the kernels issue instructions about as fast as they can.
struct alignas(32) WideSkinMatrix {
    float columns[4][8];
};
static_assert(sizeof(WideSkinMatrix) == 128);

template <bool kTangents>
__attribute__((target("avx,fma"))) inline Joint transform(const WideSkinMatrix& m, __m256 x,
                                                          __m256 y, __m256 z, __m256 w, __m128 tx,
                                                          __m128 ty, __m128 tz) {
    Joint r;
    __m256 t = _mm256_mul_ps(x, _mm256_load_ps(m.columns[0]));
    t = _mm256_fmadd_ps(y, _mm256_load_ps(m.columns[1]), t);
    t = _mm256_fmadd_ps(z, _mm256_load_ps(m.columns[2]), t);
    r.pn = _mm256_fmadd_ps(w, _mm256_load_ps(m.columns[3]), t);
    if constexpr (kTangents) {
        __m128 u = _mm_mul_ps(tx, _mm_load_ps(m.columns[0]));
        u = _mm_fmadd_ps(ty, _mm_load_ps(m.columns[1]), u);
        r.t = _mm_fmadd_ps(tz, _mm_load_ps(m.columns[2]), u);
    } else {
        r.t = _mm_setzero_ps();
    }
    return r;
}

// Widening costs four stores a matrix, paid back only over several
// vertices a matrix; the copy lives on the stack.
constexpr uint32_t kWidePaletteMatrices = 128;
constexpr uint32_t kVerticesPerWideMatrix = 4;

bool widens_palette(uint32_t n, uint32_t m) {
    return m != 0 && m <= kWidePaletteMatrices && n / kVerticesPerWideMatrix >= m;
}

// Bit copies only: the matrices come out as they went in.
__attribute__((target("avx"), noinline)) void widen_palette(const SkinMatrix* palette, uint32_t m,
                                                            WideSkinMatrix* wide) {
    for (uint32_t i = 0; i < m; ++i) {
        for (int c = 0; c < 3; ++c)
            _mm256_store_ps(wide[i].columns[c], _mm256_broadcast_ps(reinterpret_cast<const __m128*>(
                                                    palette[i].columns[c])));
        _mm256_store_ps(wide[i].columns[3],
                        _mm256_zextps128_ps256(_mm_load_ps(palette[i].columns[3])));
    }
}

template <bool kTangents> struct Layout {
    static constexpr size_t kIn = kTangents ? sizeof(SkinInputVertex80) : sizeof(SkinInputVertex64);
    static constexpr size_t kOut =
        kTangents ? sizeof(SkinOutputVertex48) : sizeof(SkinOutputVertex32);
    static constexpr size_t kWeights = kTangents ? 48 : 32;
    static constexpr size_t kJoints = kTangents ? 64 : 48;
};

// All ones somewhere when a checked value of the vertex is out of bounds.
template <bool kTangents>
__attribute__((target("avx"), always_inline)) inline __m256 values_bad(const uint8_t* s) {
    // Every lane but the normal's w. The second vector holds the tangent and
    // the weights, all checked but the tangent's w, or, without a tangent,
    // the weights and the joint indices, of which only the weights are
    // values: one wide test in place of a narrow one with its own constants.
    const __m256 checked_pn = _mm256_castsi256_ps(_mm256_set_epi32(
        0, 0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff));
    const __m256 checked_second =
        kTangents
            ? _mm256_castsi256_ps(_mm256_set_epi32(0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff,
                                                   0, 0x7fffffff, 0x7fffffff, 0x7fffffff))
            : _mm256_castsi256_ps(
                  _mm256_set_epi32(0, 0, 0, 0, 0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff));
    const __m256 pn = _mm256_loadu_ps(reinterpret_cast<const float*>(s));
    const __m256 second = _mm256_loadu_ps(reinterpret_cast<const float*>(s + 32));
    return _mm256_or_ps(out_of_bounds(pn, checked_pn), out_of_bounds(second, checked_second));
}

// All ones in the lanes of joint indices past the palette (last_joint is the
// last index, biased as below).
template <bool kTangents>
__attribute__((target("avx"), always_inline)) inline __m128i joints_bad(const uint8_t* s,
                                                                        __m128i last_joint) {
    // Unsigned, as a signed compare of biased words: a negative index reads
    // as one past any palette.
    const __m128i joints =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + Layout<kTangents>::kJoints));
    return _mm_cmpgt_epi32(_mm_xor_si128(joints, _mm_set1_epi32(INT32_MIN)), last_joint);
}

template <bool kTangents>
__attribute__((target("avx"), always_inline)) inline __m256 vertex_bad(const uint8_t* s,
                                                                       __m128i last_joint) {
    return _mm256_or_ps(values_bad<kTangents>(s), _mm256_zextps128_ps256(_mm_castsi128_ps(
                                                      joints_bad<kTangents>(s, last_joint))));
}

// One checked vertex into its output.
template <bool kTangents, bool kRepeat, class Matrix>
__attribute__((target("avx,fma"), always_inline)) inline void
skin_vertex(const uint8_t* s, const Matrix* palette, uint8_t* o, const uint8_t* p, bool canonical) {
    using L = Layout<kTangents>;
    const __m256 ones_w = _mm256_set_ps(0, 0, 0, 0, 1.0f, 0, 0, 0);
    const __m256 normal_no_w = _mm256_set_ps(-0.0f, -0.0f, -0.0f, -0.0f, 0, 0, 0, 0);
    const __m128 canonical_out =
        _mm_castsi128_ps(_mm_set1_epi32(static_cast<int32_t>(kSkinCanonicalOutputBits)));
    uint64_t j01, j23;
    std::memcpy(&j01, s + L::kJoints + 0, 8);
    std::memcpy(&j23, s + L::kJoints + 8, 8);
    const uint32_t j0 = static_cast<uint32_t>(j01), j1 = static_cast<uint32_t>(j01 >> 32);
    const uint32_t j2 = static_cast<uint32_t>(j23), j3 = static_cast<uint32_t>(j23 >> 32);
    const __m256 pn = _mm256_loadu_ps(reinterpret_cast<const float*>(s));
    const __m256 x = _mm256_permute_ps(pn, 0x00);
    const __m256 y = _mm256_permute_ps(pn, 0x55);
    const __m256 z = _mm256_permute_ps(pn, 0xaa);
    const __m256 w = _mm256_blend_ps(_mm256_permute_ps(pn, 0xff), normal_no_w, 0xf0);
    const float* wt = reinterpret_cast<const float*>(s + L::kWeights);
    __m128 tx = _mm_setzero_ps(), ty = tx, tz = tx;
    if constexpr (kTangents) {
        const __m128 tv = _mm_loadu_ps(reinterpret_cast<const float*>(s + 32));
        tx = _mm_permute_ps(tv, 0x00);
        ty = _mm_permute_ps(tv, 0x55);
        tz = _mm_permute_ps(tv, 0xaa);
    }
    // One test, not two branches: on real meshes it is taken in runs.
    const bool repeat = kRepeat && ((j1 ^ j2) | (j2 ^ j3)) == 0;
    const Joint t1 = transform<kTangents>(palette[j1], x, y, z, w, tx, ty, tz);
    const Joint t0 = transform<kTangents>(palette[j0], x, y, z, w, tx, ty, tz);
    const Joint t2 = repeat ? t1 : transform<kTangents>(palette[j2], x, y, z, w, tx, ty, tz);
    const Joint t3 = repeat ? t1 : transform<kTangents>(palette[j3], x, y, z, w, tx, ty, tz);
    const __m256 weights = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(wt));
    const __m256 w0 = _mm256_permute_ps(weights, 0x00), w1 = _mm256_permute_ps(weights, 0x55);
    const __m256 w2 = _mm256_permute_ps(weights, 0xaa), w3 = _mm256_permute_ps(weights, 0xff);
    __m256 acc = _mm256_mul_ps(w1, t1.pn);
    acc = _mm256_fmadd_ps(w0, t0.pn, acc);
    acc = _mm256_fmadd_ps(w2, t2.pn, acc);
    acc = _mm256_fmadd_ps(w3, t3.pn, acc);
    // Lane 3 is 1.0, lane 7 the prior normal w.
    const __m256 kept =
        _mm256_blend_ps(_mm256_loadu_ps(reinterpret_cast<const float*>(p)), ones_w, 0x08);
    __m256 result = _mm256_blend_ps(acc, kept, 0x88);
    if constexpr (kTangents) {
        __m128 tacc = _mm_mul_ps(_mm256_castps256_ps128(w1), t1.t);
        tacc = _mm_fmadd_ps(_mm256_castps256_ps128(w0), t0.t, tacc);
        tacc = _mm_fmadd_ps(_mm256_castps256_ps128(w2), t2.t, tacc);
        tacc = _mm_fmadd_ps(_mm256_castps256_ps128(w3), t3.t, tacc);
        const __m128 prior_t = _mm_loadu_ps(reinterpret_cast<const float*>(p + 32));
        const __m128 tangent = _mm_blend_ps(canonical ? canonical_out : tacc, prior_t, 0x08);
        _mm256_storeu_ps(reinterpret_cast<float*>(o), result);
        _mm_storeu_ps(reinterpret_cast<float*>(o + 32), tangent);
    } else {
        if (canonical)
            result = _mm256_blend_ps(result, _mm256_castps128_ps256(canonical_out), 0x07);
        _mm256_storeu_ps(reinterpret_cast<float*>(o), result);
    }
}

// Out of line from the MXCSR change: code inlined beside it may run before
// the new mode takes effect.
template <bool kTangents, bool kRepeat, class Matrix>
__attribute__((target("avx,fma"), noipa)) bool kernel_body(const KernelArgs& a,
                                                           const Matrix* const palette) {
    using L = Layout<kTangents>;
    // Locals, so that the stores into the destination do not make the
    // compiler read the arguments again for every vertex.
    const uint8_t* const src = a.src;
    uint8_t* const dst = a.dst;
    const uint8_t* const prior = a.prior;
    const uint32_t n = a.n;
    // An empty palette fails the first vertex on its indices, whatever they
    // are; past that, an index fails when above the last matrix.
    if (a.matrix_count == 0) {
        *a.code = kSkinJointIndex;
        *a.index = 0;
        std::memcpy(a.joints, src + L::kJoints, 4 * sizeof(uint32_t));
        return false;
    }
    const __m128i last_joint =
        _mm_set1_epi32(static_cast<int32_t>((a.matrix_count - 1) ^ 0x80000000u));
    uint64_t accepted = 0;
    uint32_t v = 0;
    while (v < n) {
        const uint8_t* s = src + v * L::kIn;
        // The common vertices have no bad index or value at all: one test
        // for two of them.
        if (v + 1 < n) {
            const __m128i joints = _mm_or_si128(joints_bad<kTangents>(s, last_joint),
                                                joints_bad<kTangents>(s + L::kIn, last_joint));
            const __m256 bad = _mm256_or_ps(
                _mm256_or_ps(values_bad<kTangents>(s), values_bad<kTangents>(s + L::kIn)),
                _mm256_zextps128_ps256(_mm_castsi128_ps(joints)));
            if (_mm256_testz_ps(bad, bad)) {
                skin_vertex<kTangents, kRepeat, Matrix>(s, palette, dst + v * L::kOut,
                                                        prior + v * L::kOut, false);
                skin_vertex<kTangents, kRepeat, Matrix>(
                    s + L::kIn, palette, dst + (v + 1) * L::kOut, prior + (v + 1) * L::kOut, false);
                v += 2;
                continue;
            }
        }
        // One vertex on its own: the last one, or one of a pair that holds
        // something to look at.
        bool canonical = false;
        const __m256 bad = vertex_bad<kTangents>(s, last_joint);
        if (!_mm256_testz_ps(bad, bad)) {
            // Joint indices come first, and are checked before any matrix
            // is read.
            const uint32_t* js = reinterpret_cast<const uint32_t*>(s + L::kJoints);
            bool joint_bad = false;
            for (int k = 0; k < 4; ++k) joint_bad |= js[k] >= a.matrix_count;
            if (joint_bad) {
                *a.code = kSkinJointIndex;
                *a.index = v;
                std::memcpy(a.joints, js, 4 * sizeof(uint32_t));
                *a.canonical_count += accepted;
                return false;
            }
            const int32_t code = classify_bad_vertex<kTangents>(s, a.accept);
            canonical = code == kCanonical;
            if (code != 0 && !canonical) {
                *a.code = code;
                *a.index = v;
                *a.canonical_count += accepted;
                return false;
            }
        }
        skin_vertex<kTangents, kRepeat, Matrix>(s, palette, dst + v * L::kOut, prior + v * L::kOut,
                                                canonical);
        accepted += canonical ? 1 : 0;
        ++v;
    }
    *a.canonical_count += accepted;
    return true;
}

// Reusing a transform costs a branch on every vertex. Where repeating
// vertices come in runs, as on meshes, the branch is predicted and the reuse
// pays; where they are scattered, the mispredictions cost more than the
// transforms saved, and the standard road is faster. Four groups of eight
// vertices, spread over the call, tell the two apart: scattered repeats
// change the answer from one vertex to the next about every other vertex,
// runs almost never.
constexpr uint32_t kSampleGroups = 4;
constexpr uint32_t kSampleGroup = 8;
constexpr uint32_t kScatteredChanges = 5;
// Below this the sample would cost a good part of the call.
constexpr uint32_t kSampledCall = 128;

template <bool kTangents> bool repeats_come_in_runs(const uint8_t* src, uint32_t n) {
    using L = Layout<kTangents>;
    if (n < kSampledCall) return true;
    uint32_t changes = 0;
    for (uint32_t g = 0; g < kSampleGroups; ++g) {
        const uint32_t first = std::min(n / kSampleGroups * g, n - kSampleGroup);
        bool previous = false;
        for (uint32_t i = 0; i < kSampleGroup; ++i) {
            uint32_t j[4];
            std::memcpy(j, src + size_t{first + i} * L::kIn + L::kJoints, sizeof j);
            const bool repeat = ((j[1] ^ j[2]) | (j[2] ^ j[3])) == 0;
            changes += i > 0 && repeat != previous;
            previous = repeat;
        }
    }
    return changes < kScatteredChanges;
}

// Its own frame, so that calls on the palette in place do not reserve and
// probe the copy's stack.
template <bool kTangents>
__attribute__((noinline)) bool run_widened(const KernelArgs& args, const SkinMatrix* palette,
                                           bool reuse) {
    WideSkinMatrix wide[kWidePaletteMatrices];
    widen_palette(palette, args.matrix_count, wide);
    return reuse ? kernel_body<kTangents, true>(args, &wide[0])
                 : kernel_body<kTangents, false>(args, &wide[0]);
}

template <bool kTangents, bool kRepeat>
bool run_kernel(const void* src, const SkinPalette& palette, void* dst, const void* prior,
                uint32_t n, bool accept, int32_t* code, uint32_t* index, uint32_t joints[4],
                uint64_t* canonical_count) {
    const KernelArgs args{static_cast<const uint8_t*>(src),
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
    const bool reuse = kRepeat && repeats_come_in_runs<kTangents>(args.src, n);
    bool ok = true;
    if (n != 0 && widens_palette(n, palette.count)) {
        ok = run_widened<kTangents>(args, palette.matrices, reuse);
    } else if (n != 0) {
        ok = reuse ? kernel_body<kTangents, true>(args, palette.matrices)
                   : kernel_body<kTangents, false>(args, palette.matrices);
    }
    _mm_setcsr(saved);
    return ok;
}

} // namespace

bool skin_kernel_widens_palette(uint32_t n, uint32_t matrix_count) {
    return widens_palette(n, matrix_count);
}

bool skin_repeats_come_in_runs(const void* src, uint32_t n, bool tangents) {
    const uint8_t* s = static_cast<const uint8_t*>(src);
    return tangents ? repeats_come_in_runs<true>(s, n) : repeats_come_in_runs<false>(s, n);
}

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
