// Runs every transform operation over a fixed corpus of 10,000 generated
// inputs each and prints one digest of the results per operation. Built
// several ways (default, -O0, -O2 -mfma); the determinism test compares their
// outputs, which must agree bit for bit.
#include "nx/core/transform_math.h"

#include <emmintrin.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

using namespace nx::fast;

constexpr int kInputs = 10000;

// SplitMix64 in unsigned integer steps, with no rounding, so the same seed gives the same sequence
// in each build. main passes one instance through all its blocks: an extra or missing draw in one
// block changes the inputs, and so the digests, of the blocks after it.
struct Random {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // In [0, 1), from 24 bits: exact in single precision.
    float unit() { return static_cast<float>(next() >> 40) / 16777216.0f; }
    float range(float lo, float hi) { return lo + (hi - lo) * unit(); }
};

// A 64-bit FNV-1a hash of the bytes added, so their order counts as well as their values. Floats
// are hashed by their bits: -0 and +0 give different digests although they compare equal.
struct Digest {
    uint64_t h = 0xcbf29ce484222325ull;
    void add(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; ++i) {
            h ^= b[i];
            h *= 0x100000001b3ull;
        }
    }
    // A NaN's sign and payload depend on which operand the compiler put
    // first, which optimisation may swap; every NaN counts as one value.
    void add(float v) {
        if (std::isnan(v)) v = std::numeric_limits<float>::quiet_NaN();
        add(&v, sizeof v);
    }
    void add(double v) {
        if (std::isnan(v)) v = std::numeric_limits<double>::quiet_NaN();
        add(&v, sizeof v);
    }
    void add(bool v) { add(&v, 1); }
    void add(uint8_t v) { add(&v, 1); }
    void add(const ModelTransform& m) {
        for (float v : m.m) add(v);
    }
    void add(const ModelPalette& p) {
        for (const ModelTransform& m : p.matrices) add(m);
    }
    void add(const Quaternion& q) {
        add(q.w);
        add(q.x);
        add(q.y);
        add(q.z);
    }
};

// Normalises four random numbers into a unit quaternion, expands that to a rotation, scales each
// column and puts a translation in column 3. Entries are row-major: row i, column j is m[i * 4 +
// j].
ModelTransform rigid(Random& r) {
    float q[4];
    float length = 0;
    // length holds the squared length until the root is taken below. Draws under 1e-3 are thrown
    // away, so the division by the length stays well away from zero.
    do {
        length = 0;
        for (float& c : q) {
            c = r.range(-1, 1);
            length += c * c;
        }
    } while (length < 1e-3f);
    length = _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(length))); // the instruction: no library sqrt
    for (float& c : q) c /= length;
    const float w = q[0], x = q[1], y = q[2], z = q[3];
    const float rot[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                             {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                             {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
    ModelTransform m{};
    for (int j = 0; j < 3; ++j) {
        // About one column in eight gets a length from 1e-7 to 1e-5, which lies either side of the
        // 1e-6 below which the scalar reference in transform_math_test.cpp refuses a column.
        const float s = r.next() % 8 == 0 ? r.range(1e-7f, 1e-5f) : r.range(0.1f, 10.0f);
        for (int i = 0; i < 3; ++i) m.m[i * 4 + j] = rot[i][j] * s;
    }
    for (int i = 0; i < 3; ++i) m.m[i * 4 + 3] = r.range(-1000, 1000);
    m.m[15] = 1;
    return m;
}

// Of the ten kinds, 0 to 5 stay rigid, 6 and 7 get random entries in the first three rows, 8 is
// mirrored and 9 gets one non-finite entry. Row 3 stays 0, 0, 0, 1 in each of them.
ModelTransform any(Random& r) {
    const uint64_t kind = r.next() % 10;
    ModelTransform m = rigid(r);
    if (kind < 6) return m;
    if (kind < 8) {
        for (int i = 0; i < 12; ++i) m.m[i] = r.range(-100, 100);
    } else if (kind == 8) {
        for (int i = 0; i < 3; ++i) m.m[i * 4] = -m.m[i * 4]; // a mirror
    } else {
        // From C++17 on the right side of an assignment is evaluated first, so the draw that
        // chooses infinity or NaN comes before the one that chooses the entry.
        m.m[r.next() % 12] = r.next() % 2 ? std::numeric_limits<float>::infinity()
                                          : std::numeric_limits<float>::quiet_NaN();
    }
    return m;
}

// The exact ends are drawn one time in eight each, because unit() never returns 1 and returns 0
// only about once in 16 million draws.
float fraction(Random& r) {
    switch (r.next() % 8) {
    case 0:
        return 0.0f;
    case 1:
        return 1.0f;
    default:
        return r.unit();
    }
}

// Gives an output known bytes before a call that may refuse and leave it unwritten, so its digest
// does not depend on old memory. As a float the pattern is a small negative number, not a NaN, so
// Digest::add keeps its bits.
void fill(void* p, size_t n) {
    std::memset(p, 0xa5, n);
}

} // namespace

int main() {
    Random r{12345};
    const auto report = [](const char* name, const Digest& d) {
        std::printf("%s %016llx\n", name, static_cast<unsigned long long>(d.h));
    };
    {
        Digest d;
        for (int k = 0; k < kInputs; ++k) {
            const ModelTransform a = any(r), b = any(r);
            ModelTransform out;
            interpolate_rigid_transform(a, b, fraction(r), out);
            d.add(out);
        }
        report("interpolate_rigid_transform", d);
    }
    {
        Digest d;
        for (int k = 0; k < kInputs; ++k) {
            const ModelTransform a = any(r), b = any(r);
            // Drawn in its own statement because the order in which a call's arguments are
            // evaluated is up to the compiler, and the call below makes a second draw for the
            // order, 0 to 12.
            const float t = fraction(r);
            ModelTransform out;
            interpolate_rigid_transform_snapped(a, b, t, out, static_cast<unsigned>(r.next() % 13));
            d.add(out);
        }
        report("interpolate_rigid_transform_snapped", d);
    }
    {
        Digest d;
        static ModelPalette a, b, out;
        for (int k = 0; k < kInputs; ++k) {
            const ModelTransform root_a = rigid(r), root_b = rigid(r);
            for (size_t i = 0; i < kPaletteMatrices; ++i) {
                // Every third bone comes from any(). That includes matrix 15, which the unit test
                // uses as the root, so the root too can be mirrored or near singular.
                const ModelTransform bone = i % 3 ? rigid(r) : any(r);
                compose_affine_3x4(root_a, bone, a.matrices[i]);
                compose_affine_3x4(root_b, bone, b.matrices[i]);
                // Without this shift along x, both palettes would hold the same bone on two roots,
                // and the poses relative to the root would differ only by rounding.
                b.matrices[i].m[3] += r.range(-1, 1);
            }
            if (k % 50 == 0) a.matrices[r.next() % kPaletteMatrices].m[5] = NAN;
            // out is static, so after a refused blend it would otherwise still hold the result of
            // an earlier input.
            fill(&out, sizeof out);
            d.add(interpolate_palette_about_root(a, b, fraction(r), out));
            d.add(out);
        }
        report("interpolate_palette_about_root", d);
    }
    {
        Digest d;
        for (int k = 0; k < kInputs; ++k) {
            const ModelTransform m = any(r);
            ModelTransform out;
            fill(&out, sizeof out);
            d.add(invert_affine_3x4(m, out));
            d.add(out);
        }
        report("invert_affine_3x4", d);
    }
    {
        Digest d;
        for (int k = 0; k < kInputs; ++k) {
            const ModelTransform m = any(r);
            ModelTransform out;
            fill(&out, sizeof out);
            d.add(invert_3x3(m, out));
            d.add(out);
        }
        report("invert_3x3", d);
    }
    {
        Digest d;
        for (int k = 0; k < kInputs; ++k) {
            const ModelTransform a = any(r), b = any(r);
            ModelTransform out;
            d.add(compose_affine_3x4(a, b, out));
            d.add(out);
        }
        report("compose_affine_3x4", d);
    }
    {
        Digest d;
        for (int k = 0; k < kInputs; ++k) {
            const ModelTransform a = any(r), b = any(r);
            ModelTransform out;
            lerp_affine_rows(a, b, fraction(r), out);
            d.add(out);
        }
        report("lerp_affine_rows", d);
    }
    {
        Digest d;
        for (int k = 0; k < kInputs; ++k) {
            const ModelTransform m = any(r);
            float scales[3];
            fill(scales, sizeof scales);
            d.add(rigid_column_scales(m, scales));
            for (float v : scales) d.add(v);
        }
        report("rigid_column_scales", d);
    }
    {
        Digest d;
        for (int k = 0; k < kInputs; ++k) {
            const ModelTransform m = rigid(r);
            float scales[3] = {1, 1, 1};
            rigid_column_scales(m, scales);
            d.add(rotation_to_quaternion(m, scales));
        }
        report("rotation_to_quaternion", d);
    }
    {
        Digest d;
        for (int k = 0; k < kInputs; ++k) {
            RigidFrameFeatures f;
            rigid_frame_features(any(r), f);
            // The fields are added one by one, not as sizeof f bytes, because padding between them
            // would have no defined value.
            for (float v : f.rotation) d.add(v);
            for (double v : f.scales) d.add(v);
            d.add(f.valid);
            d.add(f.mirrored);
        }
        report("rigid_frame_features", d);
    }
    {
        Digest d;
        for (int k = 0; k < kInputs; ++k) {
            const ModelTransform a = rigid(r);
            ModelTransform b = a;
            for (int i = 0; i < 12; ++i) b.m[i] *= r.range(0.85f, 1.15f);
            RigidFrameFeatures fa, fb;
            rigid_frame_features(a, fa);
            rigid_frame_features(k % 4 ? b : rigid(r), fb);
            // A known start value, so the digest is defined even if the call refuses and does not
            // write a score.
            double score = -1;
            d.add(rigid_frame_distance(fa, fb, r.range(0, 100), score));
            d.add(score);
        }
        report("rigid_frame_distance", d);
    }
    {
        Digest d;
        static ModelPalette p;
        for (int k = 0; k < kInputs; ++k) {
            for (ModelTransform& m : p.matrices) m = rigid(r);
            // The index runs over all 16 entries. An infinity in 12 to 15 falls in row 3, which
            // palette_is_finite does not examine, so both answers can occur here.
            if (k % 3 == 0) p.matrices[r.next() % kPaletteMatrices].m[r.next() % 16] = INFINITY;
            d.add(palette_is_finite(p));
        }
        report("palette_is_finite", d);
    }
    return 0;
}
