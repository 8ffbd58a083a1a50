// The reference arithmetic, its input checks and the SIMD kernels: bit
// identity on seeded tables, the failure codes and what a failure leaves, the
// rows of the arithmetic and the caller's MXCSR.
#include <gtest/gtest.h>

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "nx/skin/skin_kernels.h"
#include "nx/skin/skin_reference.h"
#include "tests/nx/skin/skin_tables.h"

namespace {

using namespace nx::nvn::replay;
using nx::test::bits_of;
using nx::test::float_of;
using nx::test::SkinTable;

constexpr size_t kGuard = 64;

struct KernelCase {
    const char* name;
    SkinKernelFn fn;
    bool tangents;
};

const KernelCase kKernels[] = {
    {"with_tangents", &skin_kernel_with_tangents, true},
    {"with_tangents_repeat", &skin_kernel_with_tangents_repeat, true},
    {"plain", &skin_kernel_plain, false},
    {"plain_repeat", &skin_kernel_plain_repeat, false},
};

struct KernelRun {
    bool ok = false;
    int32_t code = -1;
    uint32_t index = 0xffffffff;
    uint32_t joints[4] = {0xdead, 0xdead, 0xdead, 0xdead};
    uint64_t canonical = 0;
    std::vector<uint8_t> out;
};

// The destination starts as garbage, the guard as the reference's.
KernelRun run(const KernelCase& k, SkinTable& t, bool accept = false, uint64_t counter = 0) {
    const std::vector<SkinMatrix> palette = nx::test::converted_palette(t);
    KernelRun r;
    r.canonical = counter;
    r.out.assign(t.prior.size(), 0x5c);
    r.out.resize(t.prior.size() + kGuard, 0xa5);
    r.ok = k.fn(t.src.data(), SkinPalette{palette.data(), t.m()}, r.out.data(), t.prior.data(), t.n,
                accept, &r.code, &r.index, r.joints, &r.canonical);
    return r;
}

// Repeating tails scattered at random take the repeat kernels' standard
// road, runs of them the road that reuses the transform: both are covered,
// each with a palette read in place and one read from a widened copy (the
// largest palette copied, and one matrix more).
TEST(SkinKernels, EveryKernelMatchesTheReferenceBitForBit) {
    struct Palette {
        uint32_t m;
        bool widened;
    };
    const Palette palettes[] = {{37, true}, {128, true}, {129, false}};
    for (const KernelCase& k : kKernels) {
        for (uint32_t seed : {1u, 2u, 3u}) {
            for (uint32_t repeat_run : {0u, 24u}) {
                for (const Palette& p : palettes) {
                    SkinTable t =
                        nx::test::make_skin_table(k.tangents, 4000, p.m, seed, true, repeat_run);
                    ASSERT_EQ(skin_repeats_come_in_runs(t.src.data(), t.n, k.tangents),
                              repeat_run != 0)
                        << k.name << " seed " << seed << " run " << repeat_run;
                    ASSERT_EQ(skin_kernel_widens_palette(t.n, p.m), p.widened) << p.m;
                    const std::vector<uint8_t> expected = nx::test::reference_output(t, kGuard);
                    const KernelRun r = run(k, t);
                    ASSERT_TRUE(r.ok) << k.name << " code " << r.code << " at " << r.index;
                    ASSERT_EQ(r.canonical, 0u);
                    ASSERT_EQ(r.out, expected)
                        << k.name << " seed " << seed << " run " << repeat_run << " m " << p.m;
                }
            }
        }
    }
}

TEST(SkinKernels, PalettesAreWidenedUnderFourVerticesAMatrix) {
    EXPECT_FALSE(skin_kernel_widens_palette(0, 0));
    EXPECT_FALSE(skin_kernel_widens_palette(4000, 0));
    EXPECT_TRUE(skin_kernel_widens_palette(4, 1));
    EXPECT_FALSE(skin_kernel_widens_palette(3, 1));
    // A runner's chunk of 256 vertices widens palettes of up to 64.
    EXPECT_TRUE(skin_kernel_widens_palette(256, 64));
    EXPECT_FALSE(skin_kernel_widens_palette(256, 65));
    EXPECT_TRUE(skin_kernel_widens_palette(0xffffffffu, 128));
    EXPECT_FALSE(skin_kernel_widens_palette(0xffffffffu, 129));
}

TEST(SkinKernels, RepeatsAreTakenForRunsUnlessScattered) {
    for (bool tangents : {true, false}) {
        // No repeats and all repeats are runs too; so is a call too short to
        // sample.
        for (uint32_t every : {1u, 0u}) {
            SkinTable t = nx::test::make_skin_table(tangents, 1000, 37, 4, false, 1);
            for (uint32_t v = 0; v < t.n; ++v) {
                uint32_t* j = t.joints(v);
                j[2] = j[3] = j[1];
                if (every == 0) j[3] = (j[1] + 1) % t.m();
            }
            EXPECT_TRUE(skin_repeats_come_in_runs(t.src.data(), t.n, tangents));
        }
        SkinTable t = nx::test::make_skin_table(tangents, 127, 37, 4);
        EXPECT_TRUE(skin_repeats_come_in_runs(t.src.data(), t.n, tangents));
        t = nx::test::make_skin_table(tangents, 128, 37, 4);
        EXPECT_FALSE(skin_repeats_come_in_runs(t.src.data(), t.n, tangents));
        // Every other vertex: scattered however the sample falls.
        t = nx::test::make_skin_table(tangents, 1000, 37, 4, false, 1);
        for (uint32_t v = 0; v < t.n; ++v) {
            uint32_t* j = t.joints(v);
            j[2] = j[3] = j[1];
            if (v % 2) j[3] = (j[1] + 1) % t.m();
        }
        EXPECT_FALSE(skin_repeats_come_in_runs(t.src.data(), t.n, tangents));
    }
}

TEST(SkinKernels, TablesHoldTheAwkwardValues) {
    // The identity claim above is only as good as the values it covered.
    SkinTable t = nx::test::make_skin_table(true, 4000, 37, 1);
    int zeros = 0, negative_zeros = 0, denormals = 0, bound = 0, nan_w = 0, last = 0, repeats = 0;
    for (uint32_t v = 0; v < t.n; ++v) {
        for (int k = 0; k < 16; ++k) {
            const uint32_t b = bits_of(t.position(v)[k]);
            if (k == 7 || k == 11) nan_w += (b & 0x7fffffff) > 0x7f800000;
            zeros += b == 0;
            negative_zeros += b == 0x80000000u;
            denormals += (b & 0x7f800000) == 0 && (b & 0x7fffff) != 0;
            bound += (b & 0x7fffffff) == kSkinValueBoundBits;
        }
        const uint32_t* j = t.joints(v);
        last += j[0] == t.m() - 1 || j[1] == t.m() - 1 || j[2] == t.m() - 1 || j[3] == t.m() - 1;
        repeats += j[1] == j[2] && j[2] == j[3];
    }
    EXPECT_GT(zeros, 100);
    EXPECT_GT(negative_zeros, 100);
    EXPECT_GT(denormals, 100);
    EXPECT_GT(bound, 100);
    EXPECT_GT(nan_w, 100);
    EXPECT_GT(last, 100);
    EXPECT_GT(repeats, 1000);
}

TEST(SkinKernels, TheLargestAcceptedValuePassesAndTheNextFails) {
    for (const KernelCase& k : kKernels) {
        SkinTable t = nx::test::make_skin_table(k.tangents, 8, 4, 9, false);
        t.position(3)[0] = float_of(kSkinValueBoundBits);
        EXPECT_TRUE(run(k, t).ok) << k.name;
        t.position(3)[0] = float_of(kSkinValueBoundBits + 1);
        const KernelRun r = run(k, t);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.code, kSkinVertexValue) << k.name;
        EXPECT_EQ(r.index, 3u) << k.name;
    }
}

// A failing vertex v: the reference's validation and every kernel agree on
// code and index (and joints for 12); the vertices before it are the
// reference's and nothing from v on is written.
struct FailCase {
    const char* name;
    void (*plant)(SkinTable& t, uint32_t v);
    int32_t code;
};

const FailCase kFailures[] = {
    {"joint m", [](SkinTable& t, uint32_t v) { t.joints(v)[2] = t.m(); }, 12},
    {"joint 0x80000000", [](SkinTable& t, uint32_t v) { t.joints(v)[0] = 0x80000000u; }, 12},
    {"joint -1", [](SkinTable& t, uint32_t v) { t.joints(v)[3] = 0xffffffffu; }, 12},
    {"position w NaN", [](SkinTable& t, uint32_t v) { t.position(v)[3] = float_of(0x7fc00000u); },
     13},
    {"position inf", [](SkinTable& t, uint32_t v) { t.position(v)[1] = float_of(0xff800000u); },
     13},
    {"normal z big", [](SkinTable& t, uint32_t v) { t.normal(v)[2] = float_of(0x4e800001u); }, 13},
    {"weight NaN", [](SkinTable& t, uint32_t v) { t.weights(v)[3] = float_of(0x7fc00000u); }, 13},
    {"weight big", [](SkinTable& t, uint32_t v) { t.weights(v)[0] = float_of(0xce800001u); }, 13},
    {"joint before value",
     [](SkinTable& t, uint32_t v) {
         t.position(v)[0] = float_of(0x7f800000u);
         t.joints(v)[1] = t.m() + 5;
     },
     12},
};

TEST(SkinKernels, FailuresAgreeWithValidationAndWriteNothingFromTheVertexOn) {
    // Clean vertices go two at a time: the failing one both first and second
    // of such a pair. Repeats scattered and in runs: both roads of the repeat
    // kernels.
    for (const uint32_t cell : {0u, 1u, 2u, 3u}) {
        const uint32_t v = 1234 + cell % 2, repeat_run = cell / 2 ? 24 : 0;
        for (const KernelCase& k : kKernels) {
            for (const FailCase& f : kFailures) {
                SkinTable t = nx::test::make_skin_table(k.tangents, 3000, 19, 5, true, repeat_run);
                SkinTable prefix = t;
                prefix.n = v;
                prefix.src.resize(v * t.in_stride());
                prefix.prior.resize(v * t.out_stride());
                const std::vector<uint8_t> before = nx::test::reference_output(prefix, 0);
                f.plant(t, v);

                std::vector<SkinJoints> joints;
                int32_t reason = 0;
                uint32_t index = 0;
                ASSERT_FALSE(validate_skin_inputs(t.src.data(), t.palette.data(), t.n, t.m(),
                                                  k.tangents, joints, &reason, &index));
                EXPECT_EQ(reason, f.code) << f.name;
                EXPECT_EQ(index, v) << f.name;

                const KernelRun r = run(k, t, true);
                ASSERT_FALSE(r.ok) << k.name << " " << f.name;
                EXPECT_EQ(r.code, f.code) << k.name << " " << f.name;
                EXPECT_EQ(r.index, v) << k.name << " " << f.name;
                if (f.code == kSkinJointIndex) {
                    EXPECT_EQ(0, std::memcmp(r.joints, t.joints(v), 16)) << k.name << " " << f.name;
                }
                ASSERT_TRUE(std::equal(before.begin(), before.end(), r.out.begin()))
                    << k.name << " " << f.name;
                for (size_t b = v * t.out_stride(); b < t.prior.size(); ++b)
                    ASSERT_EQ(r.out[b], 0x5c) << k.name << " " << f.name << " byte " << b;
            }
        }
    }
}

TEST(SkinKernels, NanInTheUnreadWLanesPasses) {
    for (const KernelCase& k : kKernels) {
        SkinTable t = nx::test::make_skin_table(k.tangents, 4, 3, 11, false);
        t.normal(1)[3] = float_of(0x7f800001u);
        if (k.tangents) t.tangent(2)[3] = float_of(0xffffffffu);
        std::vector<SkinJoints> joints;
        int32_t reason = 0;
        uint32_t index = 0;
        EXPECT_TRUE(validate_skin_inputs(t.src.data(), t.palette.data(), t.n, t.m(), k.tangents,
                                         joints, &reason, &index));
        const KernelRun r = run(k, t);
        EXPECT_TRUE(r.ok) << k.name;
        EXPECT_EQ(r.out, nx::test::reference_output(t, kGuard)) << k.name;
    }
}

TEST(SkinPalette, APaletteValueFailsWithItsMatrix) {
    SkinTable t = nx::test::make_skin_table(true, 16, 6, 4, false);
    t.palette[4].rows[2][3] = float_of(kSkinValueBoundBits);
    t.palette[4].unused[0] = float_of(0x7fc00000u); // never read
    std::vector<SkinJoints> joints;
    std::vector<SkinMatrix> converted;
    int32_t reason = 0;
    uint32_t index = 99;
    EXPECT_TRUE(validate_skin_inputs(t.src.data(), t.palette.data(), t.n, t.m(), true, joints,
                                     &reason, &index));
    EXPECT_TRUE(convert_skin_palette(t.palette.data(), t.m(), converted, &index));
    ASSERT_EQ(converted.size(), 6u);
    EXPECT_EQ(converted[4].columns[3][2], float_of(kSkinValueBoundBits));
    EXPECT_EQ(bits_of(converted[4].columns[1][3]), 0u);
    EXPECT_EQ(converted[2].columns[1][0], t.palette[2].rows[0][1]);

    t.palette[4].rows[1][0] = float_of(0xce800001u);
    t.joints(0)[0] = 99; // matrices are checked before any vertex
    EXPECT_FALSE(validate_skin_inputs(t.src.data(), t.palette.data(), t.n, t.m(), true, joints,
                                      &reason, &index));
    EXPECT_EQ(reason, kSkinPaletteValue);
    EXPECT_EQ(index, 4u);
    index = 0;
    EXPECT_FALSE(convert_skin_palette(t.palette.data(), t.m(), converted, &index));
    EXPECT_EQ(index, 4u);
}

// Each of the twelve read floats at and just past the bound, and the values
// that are not numbers: a bad one fails its own matrix, and a good palette
// comes out as its rows' columns, bit for bit, stored or streamed.
TEST(SkinPalette, EveryReadFloatIsCheckedAndMovedBitForBit) {
    const struct {
        uint32_t bits;
        bool passes;
    } values[] = {{kSkinValueBoundBits, true},
                  {kSkinValueBoundBits | 0x80000000u, true},
                  {kSkinValueBoundBits + 1, false},
                  {0xce800001u, false},
                  {0x7f800000u, false},
                  {0xff800000u, false},
                  {0x7fc00000u, false},
                  {0x80000000u, true}};
    for (uint32_t at = 0; at < 12; ++at)
        for (const auto& v : values) {
            SCOPED_TRACE(testing::Message() << "float " << at << " bits " << std::hex << v.bits);
            SkinTable t = nx::test::make_skin_table(true, 4, 5, 11 + at, false);
            t.palette[3].rows[at / 4][at % 4] = float_of(v.bits);
            t.palette[1].unused[at % 4] = float_of(0x7fc00001u); // never read
            std::vector<SkinMatrix> converted, streamed(5);
            uint32_t index = 99, streamed_index = 99;
            ASSERT_EQ(convert_skin_palette(t.palette.data(), t.m(), converted, &index), v.passes);
            ASSERT_EQ(
                stream_skin_palette(t.palette.data(), t.m(), streamed.data(), &streamed_index),
                v.passes);
            ASSERT_EQ(converted.size(), 5u);
            if (!v.passes) {
                EXPECT_EQ(index, 3u);
                EXPECT_EQ(streamed_index, 3u);
                continue;
            }
            for (uint32_t i = 0; i < 5; ++i)
                for (uint32_t c = 0; c < 4; ++c)
                    for (uint32_t r = 0; r < 4; ++r) {
                        const uint32_t expected = r < 3 ? bits_of(t.palette[i].rows[r][c]) : 0u;
                        ASSERT_EQ(bits_of(converted[i].columns[c][r]), expected)
                            << i << ' ' << c << ' ' << r;
                        ASSERT_EQ(bits_of(streamed[i].columns[c][r]), expected)
                            << i << ' ' << c << ' ' << r;
                    }
        }
}

// One vertex, one matrix per joint; the matrices translate only.
SkinTable translation_table(bool tangents, const float translations[4][3]) {
    SkinTable t = nx::test::make_skin_table(tangents, 1, 4, 1, false);
    for (int i = 0; i < 4; ++i) {
        std::memset(&t.palette[i], 0, sizeof t.palette[i]);
        for (int r = 0; r < 3; ++r) {
            t.palette[i].rows[r][r] = 1.0f;
            t.palette[i].rows[r][3] = translations[i][r];
        }
    }
    for (int k = 0; k < 4; ++k) {
        t.position(0)[k] = k == 3 ? 1.0f : 0.0f;
        t.joints(0)[k] = static_cast<uint32_t>(k);
    }
    return t;
}

__attribute__((target("fma"))) float fused(float a, float b, float c) {
    return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}

TEST(SkinArithmetic, TwoWeightsBlendWithOneRounding) {
    // Weights where fma(w0, T0, w1 T1) and the twice-rounded sum differ.
    float w0 = 0, w1 = 0, a = 0, b = 0;
    bool found = false;
    for (uint32_t i = 1; i < 5000 && !found; ++i) {
        w0 = 0.3f + i * 1e-5f, w1 = 1.0f - w0, a = 1.1f + i * 3e-4f, b = -0.7f - i * 1e-4f;
        volatile float p0 = w0 * a, p1 = w1 * b;
        found = fused(w0, a, w1 * b) != p0 + p1;
    }
    ASSERT_TRUE(found);
    const float translations[4][3] = {{a, a, a}, {b, b, b}, {5, 5, 5}, {7, 7, 7}};
    for (const KernelCase& k : kKernels) {
        SkinTable t = translation_table(k.tangents, translations);
        float* w = t.weights(0);
        w[0] = w0, w[1] = w1, w[2] = 0, w[3] = 0;
        const KernelRun r = run(k, t);
        ASSERT_TRUE(r.ok);
        float x;
        std::memcpy(&x, r.out.data(), 4);
        EXPECT_EQ(bits_of(x), bits_of(fused(w0, a, w1 * b))) << k.name;
        EXPECT_EQ(r.out, nx::test::reference_output(t, kGuard)) << k.name;
    }
}

TEST(SkinArithmetic, DenormalsReadAsZeroAndResultsFlush) {
    const float translations[4][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    for (const KernelCase& k : kKernels) {
        SkinTable t = translation_table(k.tangents, translations);
        float* w = t.weights(0);
        w[0] = 1.0f, w[1] = w[2] = w[3] = 0;
        t.position(0)[0] = float_of(0x00400000u); // denormal input: 0
        t.position(0)[1] = float_of(0x00800000u); // smallest normal ...
        t.palette[0].rows[1][1] = 0.5f;           // ... halved is denormal: flushed
        t.position(0)[2] = 3.0f;
        t.position(0)[3] = 2.0f; // the output w is 1.0 all the same
        const KernelRun r = run(k, t);
        ASSERT_TRUE(r.ok);
        uint32_t out[4];
        std::memcpy(out, r.out.data(), 16);
        EXPECT_EQ(out[0] & 0x7fffffff, 0u) << k.name;
        EXPECT_EQ(out[1] & 0x7fffffff, 0u) << k.name;
        EXPECT_EQ(out[2], bits_of(3.0f)) << k.name;
        EXPECT_EQ(out[3], bits_of(1.0f)) << k.name;
        EXPECT_EQ(r.out, nx::test::reference_output(t, kGuard)) << k.name;
    }
}

TEST(SkinKernels, NoVerticesWritesNothingAndKeepsTheCounter) {
    for (const KernelCase& k : kKernels) {
        SkinTable t = nx::test::make_skin_table(k.tangents, 4, 3, 2);
        t.n = 0;
        const KernelRun r = run(k, t, true, 41);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.canonical, 41u);
        EXPECT_EQ(r.code, -1);
        EXPECT_TRUE(std::all_of(r.out.begin(), r.out.begin() + t.prior.size(),
                                [](uint8_t b) { return b == 0x5c; }));
    }
}

// No index is below a length of 0, so the first vertex fails on its joints,
// whatever they hold, before anything is read from the palette.
TEST(SkinKernels, AnEmptyPaletteFailsTheFirstVertex) {
    for (const KernelCase& k : kKernels) {
        SkinTable t = nx::test::make_skin_table(k.tangents, 40, 3, 6);
        t.joints(0)[0] = 0, t.joints(0)[1] = 1, t.joints(0)[2] = 2, t.joints(0)[3] = 0;
        KernelRun r;
        r.canonical = 7;
        r.out.assign(t.prior.size(), 0x5c);
        r.ok = k.fn(t.src.data(), SkinPalette{nullptr, 0}, r.out.data(), t.prior.data(), t.n, true,
                    &r.code, &r.index, r.joints, &r.canonical);
        EXPECT_FALSE(r.ok) << k.name;
        EXPECT_EQ(r.code, kSkinJointIndex) << k.name;
        EXPECT_EQ(r.index, 0u) << k.name;
        EXPECT_EQ(0, std::memcmp(r.joints, t.joints(0), 16)) << k.name;
        EXPECT_EQ(r.canonical, 7u) << k.name;
        EXPECT_TRUE(std::all_of(r.out.begin(), r.out.end(), [](uint8_t b) { return b == 0x5c; }))
            << k.name;
    }
}

TEST(SkinKernels, CanonicalNanTangentIsAcceptedOnlyWhenAskedAndExact) {
    for (const KernelCase& k : kKernels) {
        if (!k.tangents) continue;
        SkinTable t = nx::test::make_skin_table(true, 6, 5, 3, false);
        for (int i = 0; i < 3; ++i) t.tangent(2)[i] = float_of(kSkinCanonicalNanBits);
        t.tangent(2)[3] = float_of(0x12345678u);
        const KernelRun r = run(k, t, true, 5);
        ASSERT_TRUE(r.ok) << k.name;
        EXPECT_EQ(r.canonical, 6u);
        uint32_t tangent[4], prior_w;
        std::memcpy(tangent, r.out.data() + 2 * 48 + 32, 16);
        std::memcpy(&prior_w, t.prior.data() + 2 * 48 + 44, 4);
        EXPECT_EQ(tangent[0], kSkinCanonicalOutputBits);
        EXPECT_EQ(tangent[1], kSkinCanonicalOutputBits);
        EXPECT_EQ(tangent[2], kSkinCanonicalOutputBits);
        EXPECT_EQ(tangent[3], prior_w);

        KernelRun off = run(k, t, false);
        EXPECT_FALSE(off.ok);
        EXPECT_EQ(off.code, kSkinVertexValue);
        EXPECT_EQ(off.index, 2u);
        t.tangent(2)[1] = float_of(0x7fc00000u);
        off = run(k, t, true);
        EXPECT_FALSE(off.ok);
        EXPECT_EQ(off.code, kSkinVertexValue);
        // Position also bad: no longer tangent lanes alone.
        t.tangent(2)[1] = float_of(kSkinCanonicalNanBits);
        t.position(2)[0] = float_of(kSkinCanonicalNanBits);
        EXPECT_FALSE(run(k, t, true).ok);
    }
}

TEST(SkinKernels, CanonicalNanPositionNeedsAUnitW) {
    for (const KernelCase& k : kKernels) {
        if (k.tangents) continue;
        SkinTable t = nx::test::make_skin_table(false, 6, 5, 3, false);
        for (int i = 0; i < 3; ++i) t.position(4)[i] = float_of(kSkinCanonicalNanBits);
        t.position(4)[3] = 1.0f;
        const KernelRun r = run(k, t, true);
        ASSERT_TRUE(r.ok) << k.name;
        EXPECT_EQ(r.canonical, 1u);
        uint32_t position[4];
        std::memcpy(position, r.out.data() + 4 * 32, 16);
        EXPECT_EQ(position[0], kSkinCanonicalOutputBits);
        EXPECT_EQ(position[1], kSkinCanonicalOutputBits);
        EXPECT_EQ(position[2], kSkinCanonicalOutputBits);
        EXPECT_EQ(position[3], bits_of(1.0f));
        t.position(4)[3] = 2.0f;
        const KernelRun bad = run(k, t, true);
        EXPECT_FALSE(bad.ok);
        EXPECT_EQ(bad.code, kSkinVertexValue);
        EXPECT_EQ(bad.index, 4u);
        EXPECT_EQ(bad.canonical, 0u);
    }
}

// The caller's word, sticky flags included, comes back exact on every exit;
// the outputs do not depend on it.
TEST(SkinKernels, TheCallersMxcsrComesBackExact) {
    const uint32_t words[] = {0x1f80 | 0x3f, 0x7f80 | 0x21, 0x3f80 | 0x10};
    for (const KernelCase& k : kKernels) {
        SkinTable good = nx::test::make_skin_table(k.tangents, 500, 9, 6);
        const std::vector<uint8_t> expected = nx::test::reference_output(good, kGuard);
        SkinTable bad_joint = good, bad_value = good, empty = good;
        bad_joint.joints(7)[1] = 9;
        bad_value.weights(9)[2] = float_of(0x7f800000u);
        empty.n = 0;
        for (uint32_t word : words) {
            for (SkinTable* t : {&good, &bad_joint, &bad_value, &empty}) {
                const uint32_t saved = _mm_getcsr();
                _mm_setcsr(word);
                const KernelRun r = run(k, *t);
                const uint32_t after = _mm_getcsr();
                _mm_setcsr(saved);
                EXPECT_EQ(after, word) << k.name;
                if (t == &good) {
                    EXPECT_EQ(r.out, expected) << k.name << " " << std::hex << word;
                }
            }
            // The reference restores it too, and skins the same.
            const uint32_t saved = _mm_getcsr();
            _mm_setcsr(word);
            const std::vector<uint8_t> again = nx::test::reference_output(good, kGuard);
            const uint32_t after = _mm_getcsr();
            _mm_setcsr(saved);
            EXPECT_EQ(after, word);
            EXPECT_EQ(again, expected);
        }
    }
}

} // namespace
