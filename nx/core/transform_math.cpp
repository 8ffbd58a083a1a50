#include "nx/core/transform_math.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>

namespace nx::fast {

namespace {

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

float determinant_3x3(const ModelTransform& m) {
    return at(m, 0, 0) * (at(m, 1, 1) * at(m, 2, 2) - at(m, 1, 2) * at(m, 2, 1)) -
           at(m, 0, 1) * (at(m, 1, 0) * at(m, 2, 2) - at(m, 1, 2) * at(m, 2, 0)) +
           at(m, 0, 2) * (at(m, 1, 0) * at(m, 2, 1) - at(m, 1, 1) * at(m, 2, 0));
}

// Entry-wise, single precision: what a transform that is not near-rigid gets.
void lerp_affine_single(const ModelTransform& a, const ModelTransform& b, float t,
                        ModelTransform& out) {
    for (int i = 0; i < 12; ++i) out.m[i] = a.m[i] + t * (b.m[i] - a.m[i]);
}

} // namespace

bool rigid_column_scales(const ModelTransform& m, float scales[3]) {
    float s[3];
    for (int j = 0; j < 3; ++j) {
        s[j] =
            root(at(m, 0, j) * at(m, 0, j) + at(m, 1, j) * at(m, 1, j) + at(m, 2, j) * at(m, 2, j));
        if (!std::isfinite(s[j]) || s[j] < 1e-6f) return false;
    }
    if (!(determinant_3x3(m) > 0.0f)) return false;
    const auto cosine = [&](int i, int j) {
        const float dot =
            at(m, 0, i) * at(m, 0, j) + at(m, 1, i) * at(m, 1, j) + at(m, 2, i) * at(m, 2, j);
        return std::fabs(dot) / (s[i] * s[j]);
    };
    if (cosine(0, 1) > 0.025f || cosine(0, 2) > 0.025f || cosine(1, 2) > 0.025f) return false;
    scales[0] = s[0];
    scales[1] = s[1];
    scales[2] = s[2];
    return true;
}

Quaternion rotation_to_quaternion(const ModelTransform& m, const float scales[3]) {
    float r[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i][j] = at(m, i, j) / scales[j];
    Quaternion q;
    const float trace = r[0][0] + r[1][1] + r[2][2];
    if (trace > 0.0f) {
        const float s = 2.0f * root(trace + 1.0f);
        q = {s / 4.0f, (r[2][1] - r[1][2]) / s, (r[0][2] - r[2][0]) / s, (r[1][0] - r[0][1]) / s};
    } else if (r[0][0] > r[1][1] && r[0][0] > r[2][2]) {
        const float s = 2.0f * root(1.0f + r[0][0] - r[1][1] - r[2][2]);
        q = {(r[2][1] - r[1][2]) / s, s / 4.0f, (r[0][1] + r[1][0]) / s, (r[0][2] + r[2][0]) / s};
    } else if (r[1][1] > r[2][2]) {
        const float s = 2.0f * root(1.0f + r[1][1] - r[0][0] - r[2][2]);
        q = {(r[0][2] - r[2][0]) / s, (r[0][1] + r[1][0]) / s, s / 4.0f, (r[1][2] + r[2][1]) / s};
    } else {
        const float s = 2.0f * root(1.0f + r[2][2] - r[0][0] - r[1][1]);
        q = {(r[1][0] - r[0][1]) / s, (r[0][2] + r[2][0]) / s, (r[1][2] + r[2][1]) / s, s / 4.0f};
    }
    const float length = root(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
    if (length > 1e-8f) {
        q.w /= length;
        q.x /= length;
        q.y /= length;
        q.z /= length;
    }
    return q;
}

void interpolate_rigid_transform(const ModelTransform& a, const ModelTransform& b, float t,
                                 ModelTransform& out) {
    out = b;
    float sa[3], sb[3];
    if (!rigid_column_scales(a, sa) || !rigid_column_scales(b, sb)) {
        lerp_affine_single(a, b, t, out);
        return;
    }
    const Quaternion q0 = rotation_to_quaternion(a, sa);
    Quaternion q1 = rotation_to_quaternion(b, sb);
    if (q0.w * q1.w + q0.x * q1.x + q0.y * q1.y + q0.z * q1.z < 0.0f)
        q1 = {-q1.w, -q1.x, -q1.y, -q1.z};
    Quaternion q{q0.w + t * (q1.w - q0.w), q0.x + t * (q1.x - q0.x), q0.y + t * (q1.y - q0.y),
                 q0.z + t * (q1.z - q0.z)};
    const float length = root(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
    if (length <= 1e-8f) {
        lerp_affine_single(a, b, t, out);
        return;
    }
    q.w /= length;
    q.x /= length;
    q.y /= length;
    q.z /= length;
    float s[3];
    for (int j = 0; j < 3; ++j) s[j] = sa[j] + t * (sb[j] - sa[j]);
    const float xx = q.x * q.x, yy = q.y * q.y, zz = q.z * q.z;
    const float xy = q.x * q.y, xz = q.x * q.z, yz = q.y * q.z;
    const float wx = q.w * q.x, wy = q.w * q.y, wz = q.w * q.z;
    const float r[3][3] = {
        {1.0f - 2.0f * (yy + zz), 2.0f * (xy - wz), 2.0f * (xz + wy)},
        {2.0f * (xy + wz), 1.0f - 2.0f * (xx + zz), 2.0f * (yz - wx)},
        {2.0f * (xz - wy), 2.0f * (yz + wx), 1.0f - 2.0f * (xx + yy)},
    };
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) out.m[i * 4 + j] = r[i][j] * s[j];
        out.m[i * 4 + 3] = a.m[i * 4 + 3] + t * (b.m[i * 4 + 3] - a.m[i * 4 + 3]);
    }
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

bool palette_is_finite(const ModelPalette& p) {
    for (const ModelTransform& m : p.matrices)
        if (!affine_finite(m)) return false;
    return true;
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
    const double wa = 1.0 - static_cast<double>(t), wb = static_cast<double>(t);
    for (size_t i = 0; i < kPaletteMatrices; ++i) {
        if (i == kPaletteRoot) continue;
        ModelTransform la, lb;
        bool composed = compose_affine_3x4(inverse_a, a.matrices[i], la) &&
                        compose_affine_3x4(inverse_b, b.matrices[i], lb);
        if (composed) {
            ModelTransform local = lb;
            for (int e = 0; e < 12; ++e)
                local.m[e] = static_cast<float>(wa * la.m[e] + wb * lb.m[e]);
            composed = compose_affine_3x4(root, local, out.matrices[i]);
        }
        if (!composed) lerp_affine_rows(a.matrices[i], b.matrices[i], t, out.matrices[i]);
    }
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
    // Two columns a lane pair: each lane's sum is 0 + a0 b0 + a1 b1 + a2 b2
    // (+ a3), in that order, as one column at a time would give it, and the
    // finiteness is read from the registers. A skeleton blend composes every
    // bone of every drawn instance each frame.
    ModelTransform result;
    __m128d left[3], right[3];
    for (int k = 0; k < 3; ++k) {
        const __m128 row = _mm_loadu_ps(&b.m[4 * k]);
        left[k] = _mm_cvtps_pd(row);
        right[k] = _mm_cvtps_pd(_mm_movehl_ps(row, row));
    }
    const __m128i exponent = _mm_set1_epi32(0x7f800000);
    __m128i not_finite = _mm_setzero_si128();
    for (int r = 0; r < 3; ++r) {
        __m128d sum_left = _mm_setzero_pd(), sum_right = _mm_setzero_pd();
        for (int k = 0; k < 3; ++k) {
            const __m128d x = _mm_set1_pd(static_cast<double>(at(a, r, k)));
            sum_left = _mm_add_pd(sum_left, _mm_mul_pd(x, left[k]));
            sum_right = _mm_add_pd(sum_right, _mm_mul_pd(x, right[k]));
        }
        const __m128d translation = _mm_add_sd(_mm_unpackhi_pd(sum_right, sum_right),
                                               _mm_set_sd(static_cast<double>(at(a, r, 3))));
        const __m128 row = _mm_movelh_ps(_mm_cvtpd_ps(sum_left),
                                         _mm_cvtpd_ps(_mm_unpacklo_pd(sum_right, translation)));
        _mm_storeu_ps(&result.m[4 * r], row);
        not_finite = _mm_or_si128(
            not_finite, _mm_cmpeq_epi32(_mm_and_si128(_mm_castps_si128(row), exponent), exponent));
    }
    set_row3_identity(result);
    out = result;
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
