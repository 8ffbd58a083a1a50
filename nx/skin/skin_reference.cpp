/*
 * Checks skin inputs, turns row-major 3x4 palette matrices into padded columns, and skins vertices
 * one at a time with a fixed sequence of roundings. On the separate path validation runs first and
 * fills the joints, then the scalar skinning reshapes the palette into its own scratch and blends
 * under a changed MXCSR. The two palette conversions share one vector routine that checks and
 * transposes together, and need no earlier validation. Operation order in the arithmetic is part
 * of the result: reordering it changes the low bits.
 */
#include "nx/skin/skin_reference.h"

#include <immintrin.h>

#include <cstring>

namespace nx::nvn::replay {

namespace {

uint32_t bits_of(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// With the sign bit cleared, integer order is magnitude order, so one compare covers both signs:
// -2.0f is 0xc0000000 and becomes 0x40000000, the bits of 2.0f. Infinities and NaNs sort above
// every finite value.
bool bounded(float f) {
    return (bits_of(f) & 0x7fffffffu) <= kSkinValueBoundBits;
}

bool bounded(const float* v, int count) {
    for (int i = 0; i < count; ++i)
        if (!bounded(v[i])) return false;
    return true;
}

bool matrix_bounded(const PaletteMatrix& matrix) {
    for (const auto& row : matrix.rows)
        if (!bounded(row, 4)) return false;
    return true;
}

// Element [r][c] moves to column c, lane r, so the translation in rows[1][3] lands in
// columns[3][1]. The fourth lane has no source row and is zeroed.
void reshape(const PaletteMatrix& matrix, SkinMatrix& out) {
    for (int c = 0; c < 4; ++c) {
        out.columns[c][0] = matrix.rows[0][c];
        out.columns[c][1] = matrix.rows[1][c];
        out.columns[c][2] = matrix.rows[2][c];
        out.columns[c][3] = 0.0f;
    }
}

// Every submission converts its palette, thousands of matrices some frames:
// a matrix's three rows are checked and transposed in registers, a move of
// bits that gives reshape's result exactly. Streamed, the stores take their
// lines without reading them.
template <bool Streamed>
bool convert_matrices(const PaletteMatrix* palette, uint32_t m, SkinMatrix* out, uint32_t* index) {
    // Magnitude bits compared as signed integers: with the sign cleared,
    // none is negative.
    const __m128i magnitude = _mm_set1_epi32(0x7fffffff);
    const __m128i bound = _mm_set1_epi32(static_cast<int32_t>(kSkinValueBoundBits));
    const auto out_of_bounds = [&](__m128i row) {
        return _mm_cmpgt_epi32(_mm_and_si128(row, magnitude), bound);
    };
    // Both store forms need a 16-byte aligned address, so out must be aligned even when not
    // streaming.
    const auto store = [](float* to, __m128 column) {
        if constexpr (Streamed)
            _mm_stream_ps(to, column);
        else
            _mm_store_ps(to, column);
    };
    for (uint32_t i = 0; i < m; ++i) {
        const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(palette[i].rows[0]));
        const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(palette[i].rows[1]));
        const __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(palette[i].rows[2]));
        const __m128i bad =
            _mm_or_si128(_mm_or_si128(out_of_bounds(r0), out_of_bounds(r1)), out_of_bounds(r2));
        // One set lane in any of the three rows rejects the matrix before it is stored. Matrices
        // before it have already been written to out.
        if (_mm_movemask_epi8(bad) != 0) {
            *index = i;
            return false;
        }
        // The zero row becomes the fourth lane of every column, and after the transpose c3 holds
        // the translation.
        __m128 c0 = _mm_castsi128_ps(r0), c1 = _mm_castsi128_ps(r1);
        __m128 c2 = _mm_castsi128_ps(r2), c3 = _mm_setzero_ps();
        _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
        store(out[i].columns[0], c0);
        store(out[i].columns[1], c1);
        store(out[i].columns[2], c2);
        store(out[i].columns[3], c3);
    }
    return true;
}

// The separate path's own converted palette, grown to the largest seen.
std::vector<SkinMatrix>& separate_palette_scratch() {
    // Allocated once and not freed, so no destructor runs at exit and the capacity is kept between
    // calls.
    static std::vector<SkinMatrix>* scratch = new std::vector<SkinMatrix>();
    return *scratch;
}

// Single-rounding forms through the instructions: the C runtime's fmaf here
// is not correctly rounded, and a plain product could be contracted.
__attribute__((target("fma"))) inline float fused(float a, float b, float c) {
    return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}
inline float product(float a, float b) {
    return _mm_cvtss_f32(_mm_mul_ss(_mm_set_ss(a), _mm_set_ss(b)));
}

struct Vec3 {
    float v[3];
};

// The x term is rounded as a plain product, then y, z and, for positions, translation are each
// fused onto it with one rounding. Translation is scaled by x[3] instead of assuming 1; with
// translate false, x[3] is not read.
__attribute__((target("fma"))) Vec3 transform(const SkinMatrix& m, const float* x, bool translate) {
    Vec3 t;
    for (int k = 0; k < 3; ++k) {
        float a = product(x[0], m.columns[0][k]);
        a = fused(x[1], m.columns[1][k], a);
        a = fused(x[2], m.columns[2][k], a);
        if (translate) a = fused(x[3], m.columns[3][k], a);
        t.v[k] = a;
    }
    return t;
}

// The sum starts from joint 1's rounded product, then fuses in joints 0, 2 and 3; starting from
// joint 0 could round differently. With weights 0.5, 0.5, 0, 0 and transformed values 2 and 4, acc
// goes 2, 3, 3, 3. All four matrices are read whatever their weights, and the weights are not
// normalised.
__attribute__((target("fma"))) void blend(const SkinMatrix* palette, const SkinJoints& j,
                                          const float* w, const float* x, bool translate,
                                          float* out) {
    const Vec3 t0 = transform(palette[j[0]], x, translate);
    const Vec3 t1 = transform(palette[j[1]], x, translate);
    const Vec3 t2 = transform(palette[j[2]], x, translate);
    const Vec3 t3 = transform(palette[j[3]], x, translate);
    for (int k = 0; k < 3; ++k) {
        float acc = product(w[1], t1.v[k]);
        acc = fused(t0.v[k], w[0], acc);
        acc = fused(t2.v[k], w[2], acc);
        acc = fused(t3.v[k], w[3], acc);
        out[k] = acc;
    }
}

// Kept out of line from the MXCSR change: a product inlined beside it may be
// scheduled before the new mode takes effect.
__attribute__((target("fma"), noipa)) void skin_body(const uint8_t* src, const SkinMatrix* palette,
                                                     uint8_t* out, uint32_t n, bool tangents,
                                                     const SkinJoints* joints) {
    const size_t in_stride = tangents ? sizeof(SkinInputVertex80) : sizeof(SkinInputVertex64);
    const size_t out_stride = tangents ? sizeof(SkinOutputVertex48) : sizeof(SkinOutputVertex32);
    for (uint32_t v = 0; v < n; ++v) {
        const uint8_t* s = src + v * in_stride;
        float* o = reinterpret_cast<float*>(out + v * out_stride);
        const float* position = reinterpret_cast<const float*>(s);
        const float* normal = position + 4;
        // The tangent occupies floats 8 to 11, so weights begin at byte 48 with tangents and at
        // byte 32 without.
        const float* weights = position + (tangents ? 12 : 8);
        float p[3], nr[3], t[3];
        blend(palette, joints[v], weights, position, true, p);
        blend(palette, joints[v], weights, normal, false, nr);
        if (tangents) blend(palette, joints[v], weights, position + 8, false, t);
        std::memcpy(o, p, sizeof p);
        // The output position w is the constant 1, whatever the input w was.
        o[3] = 1.0f;
        std::memcpy(o + 4, nr, sizeof nr); // o[7] keeps the prior normal w
        // Only floats 8 to 10 are written; o[11] keeps the tangent w already in out.
        if (tangents) std::memcpy(o + 8, t, sizeof t);
    }
}

} // namespace

bool validate_skin_inputs(const void* src, const PaletteMatrix* palette, uint32_t n, uint32_t m,
                          bool tangents, std::vector<SkinJoints>& joints, int32_t* reason,
                          uint32_t* index) {
    for (uint32_t i = 0; i < m; ++i) {
        if (!matrix_bounded(palette[i])) {
            *reason = kSkinPaletteValue;
            *index = i;
            return false;
        }
    }
    // Reached only once the whole palette has passed, so a palette failure leaves joints as the
    // caller had it.
    joints.resize(n);
    const uint8_t* bytes = static_cast<const uint8_t*>(src);
    for (uint32_t j = 0; j < n; ++j) {
        const float* position;
        const float* normal;
        const float* weights;
        const float* tangent = nullptr;
        const uint32_t* indices;
        if (tangents) {
            const auto* s = reinterpret_cast<const SkinInputVertex80*>(bytes) + j;
            position = s->position, normal = s->normal, tangent = s->tangent;
            weights = s->weights, indices = s->joints;
        } else {
            const auto* s = reinterpret_cast<const SkinInputVertex64*>(bytes) + j;
            position = s->position, normal = s->normal, weights = s->weights;
            indices = s->joints;
        }
        // All four indices are checked, even those with zero weight, because blend reads every
        // matrix they name. An empty palette therefore fails at the first vertex.
        bool joints_ok = true;
        for (int k = 0; k < 4; ++k) {
            joints[j][k] = indices[k];
            joints_ok = joints_ok && indices[k] < m;
        }
        if (!joints_ok) {
            *reason = kSkinJointIndex;
            *index = j;
            return false;
        }
        // Position w is checked because it multiplies the translation; the w of the normal and
        // tangent is not, as the arithmetic does not read it.
        if (!bounded(position, 4) || !bounded(normal, 3) || !bounded(weights, 4) ||
            (tangent && !bounded(tangent, 3))) {
            *reason = kSkinVertexValue;
            *index = j;
            return false;
        }
    }
    return true;
}

bool convert_skin_palette(const PaletteMatrix* palette, uint32_t m,
                          std::vector<SkinMatrix>& scratch, uint32_t* index) {
    scratch.resize(m);
    return convert_matrices<false>(palette, m, scratch.data(), index);
}

bool stream_skin_palette(const PaletteMatrix* palette, uint32_t m, SkinMatrix* out,
                         uint32_t* index) {
    const bool converted = convert_matrices<true>(palette, m, out, index);
    // Streaming stores are weakly ordered: without the fence, a later store that announces the
    // palette could become visible before the matrices. It runs after a failed conversion too,
    // since earlier matrices may have been streamed.
    _mm_sfence();
    return converted;
}

void skin_vertices_scalar(const void* src, const PaletteMatrix* palette, void* out, uint32_t n,
                          uint32_t m, bool tangents, const std::vector<SkinJoints>& joints) {
    std::vector<SkinMatrix>& converted = separate_palette_scratch();
    converted.resize(m);
    // No bounds are tested here; validation has already covered these matrices.
    for (uint32_t i = 0; i < m; ++i) reshape(palette[i], converted[i]);
    // The caller's rounding and denormal modes are saved and put back, so code after the call
    // computes as before.
    const uint32_t saved = _mm_getcsr();
    _mm_setcsr(skin_mxcsr(saved));
    skin_body(static_cast<const uint8_t*>(src), converted.data(), static_cast<uint8_t*>(out), n,
              tangents, joints.data());
    _mm_setcsr(saved);
}

} // namespace nx::nvn::replay
