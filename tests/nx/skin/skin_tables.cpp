/*
 * Builds repeatable random inputs for the skinning code and works out the bytes they should
 * produce. make_skin_table fills palette, vertices and earlier output from one seeded generator,
 * mixing in awkward floats on request. The two functions after it pass a table through the
 * skinning code's own conversion or validation, throwing if it is refused, so that a bad table
 * cannot pass for a result. reference_output then runs the scalar routine over a copy of the
 * earlier output and leaves the table unchanged.
 */
#include "tests/nx/skin/skin_tables.h"

#include <cstring>
#include <random>
#include <stdexcept>

namespace nx::test {

using namespace nx::nvn::replay;

float float_of(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

uint32_t bits_of(float value) {
    uint32_t u;
    std::memcpy(&u, &value, sizeof u);
    return u;
}

namespace {

// All randomness comes from this one generator, so the order of draws is part of the data: adding
// or moving a draw changes everything after it for the same seed.
struct Source {
    std::mt19937 rng;
    bool special;
    float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }
    // n must be at least 1, since n - 1 would wrap at 0.
    uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }
    float sign(float v) { return below(2) ? -v : v; }
    // A value in bounds, now and then an awkward one.
    float value(float scale) {
        if (!special || below(10) != 0) return uniform(-scale, scale);
        switch (below(4)) {
        case 0:
            return sign(0.0f);
        case 1:
            // A zero exponent with a fraction from 1 to 0x7fffff: a subnormal of either sign,
            // never zero.
            return float_of((below(2) << 31) | (1 + below(0x7fffff)));
        case 2:
            return sign(float_of(kSkinValueBoundBits));
        default:
            return sign(float_of(0x00800000u + below(0x100))); // near the smallest normal
        }
    }
};

} // namespace

SkinTable make_skin_table(bool tangents, uint32_t n, uint32_t m, uint32_t seed, bool special,
                          uint32_t repeat_run) {
    SkinTable t;
    t.tangents = tangents;
    t.n = n;
    Source s{std::mt19937(seed), special};
    t.palette.resize(m);
    for (uint32_t i = 0; i < m; ++i) {
        for (auto& row : t.palette[i].rows)
            for (float& x : row) x = s.value(2.0f);
        for (float& x : t.palette[i].unused) x = float_of(0x7f800001u); // never read
    }
    // The last matrix is huge: vertices give it a weight of 0 only.
    const uint32_t huge = m - 1;
    // Lowering the bits by 0 to 3 keeps each magnitude at the bound or just beneath it.
    if (special && m > 1)
        for (auto& row : t.palette[huge].rows)
            for (float& x : row) x = s.sign(float_of(kSkinValueBoundBits - s.below(4)));
    t.src.resize(size_t{n} * t.in_stride());
    t.prior.resize(size_t{n} * t.out_stride());
    for (uint32_t v = 0; v < n; ++v) {
        for (int k = 0; k < 4; ++k) t.position(v)[k] = s.value(8.0f);
        if (s.below(2)) t.position(v)[3] = 1.0f;
        for (int k = 0; k < 3; ++k) t.normal(v)[k] = s.value(1.0f);
        t.normal(v)[3] = special && s.below(3) == 0 ? float_of(0x7fc00000u | s.below(64)) : 0.0f;
        if (tangents) {
            for (int k = 0; k < 3; ++k) t.tangent(v)[k] = s.value(1.0f);
            t.tangent(v)[3] = special && s.below(3) == 0 ? float_of(0xffc00000u) : 1.0f;
        }
        // Weights small enough that position times a huge matrix stays
        // finite; a value of 2^30 only where it meets the small matrices.
        for (int k = 0; k < 4; ++k) t.weights(v)[k] = s.value(1.0f);
        uint32_t* j = t.joints(v);
        // Leaves the huge matrix out of the ordinary draws, so a vertex reaches it just through
        // the zero-weight case below.
        const uint32_t normal_joints = m > 1 && special ? m - 1 : m;
        for (int k = 0; k < 4; ++k) j[k] = s.below(normal_joints);
        const bool drawn_repeat = s.below(3) == 0;
        // Runs fill one block in three: with repeat_run 4, vertices 0 to 3 repeat, 4 to 11 do not,
        // and 12 to 15 do again.
        const bool in_run = repeat_run != 0 && v / repeat_run % 3 == 0;
        if (repeat_run == 0 ? drawn_repeat : in_run) {
            j[2] = j[3] = j[1];
        } else if (repeat_run != 0 && j[2] == j[1] && j[3] == j[1]) {
            // Breaks a repeat drawn by chance outside a run. This needs at least two ordinary
            // joints; with one, the index comes back to 0.
            j[3] = (j[1] + 1) % normal_joints;
        }
        if (s.below(8) == 0) j[0] = normal_joints - 1;
        if (special && m > 1 && s.below(6) == 0) {
            // The huge matrix under a weight of 0: 0 times it stays finite.
            // In a run, only on joint 0, so that the run stays unbroken.
            const int drawn = static_cast<int>(s.below(4));
            const int k = in_run ? 0 : drawn;
            j[k] = huge;
            t.weights(v)[k] = s.sign(0.0f);
            for (int i = 0; i < 4; ++i)
                if (i != k && j[i] == huge) j[i] = 0;
            for (int i = 0; i < 4; ++i) t.position(v)[i] = s.uniform(-8.0f, 8.0f);
        }
        for (size_t b = 0; b < t.out_stride(); b += 4) {
            // A quarter of the words are NaNs with varied payloads, so output that should stay
            // untouched has to survive bit for bit.
            const uint32_t bits =
                s.below(4) == 0 ? 0x7fc00000u | s.below(16) : bits_of(s.uniform(-1, 1));
            std::memcpy(t.prior.data() + v * t.out_stride() + b, &bits, 4);
        }
    }
    return t;
}

std::vector<SkinMatrix> converted_palette(const SkinTable& table) {
    std::vector<SkinMatrix> out;
    uint32_t index = 0;
    if (!convert_skin_palette(table.palette.data(), table.m(), out, &index))
        throw std::runtime_error("table palette out of bounds");
    return out;
}

std::vector<uint8_t> reference_output(const SkinTable& table, size_t guard) {
    std::vector<SkinJoints> joints;
    int32_t reason = 0;
    uint32_t index = 0;
    if (!validate_skin_inputs(table.src.data(), table.palette.data(), table.n, table.m(),
                              table.tangents, joints, &reason, &index))
        throw std::runtime_error("table fails validation");
    std::vector<uint8_t> out(table.prior);
    // The guard bytes follow the real output and hold 0xa5, so a comparison that includes them
    // shows a write past the end.
    out.resize(out.size() + guard, 0xa5);
    skin_vertices_scalar(table.src.data(), table.palette.data(), out.data(), table.n, table.m(),
                         table.tangents, joints);
    return out;
}

} // namespace nx::test
