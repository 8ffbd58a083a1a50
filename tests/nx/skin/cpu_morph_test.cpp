// The morph dispatches offered to the CPU, over a host-memory upload ring and
// a guest area the test's own pool maps: the kernel's arithmetic, the finite
// scans, each refusal, and the zero-weight proof, for a GLSL fixture of each
// mode installed as the recognised rows.
#include "nx/nvn/shader/shader_record.h"
#include "nx/skin/cpu_dispatch.h"
#include "nx/skin/cpu_morph.h"
#include "nx/skin/destination_shadows.h"
#include "nx/skin/shadow_ranges.h"
#include "nx/skin/skin_dispatch.h"
#include "nx/skin/skin_dispatch_hooks.h"
#include "nx/skin/skin_programs.h"
#include "tests/nx/nvn/shader/shader_fixtures.h"
#include "tests/nx/skin/guest_window.h"
#include "tests/nx/skin/range_host.h"
#include "tests/nx/skin/skin_fixture_program.h"

#include <gtest/gtest.h>

#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace nx::nvn::replay {
namespace {

alignas(4096) uint8_t g_guest[1 << 20];

// The guest area appears at this GPU address, so kGpu + offset and g_guest + offset name the same
// byte. The blocks do not overlap: the deltas take 16 * 10 = 160 bytes from 0x1000 and the
// destination 32 * 10 = 320 bytes from 0x40000.
constexpr uint64_t kGpu = 0x4000000000ull;
constexpr uint64_t kArgs = 0x0, kDeltas = 0x1000, kBase = 0x20000, kDestination = 0x40000;
constexpr uint32_t kN = 10, kStride = 32;

// What the storage hook reports as bound. The hook reads it at call time, so a test can shrink the
// destination, and dispatch can change the layout, after the hooks are installed.
struct Bound {
    uint64_t destination_size = kN * kStride;
    bool separate = false;
};
Bound g_bound;

SkinDispatchHooks test_hooks() {
    static_assert(kArgs == 0, "the window's arguments block is at its start");
    SkinDispatchHooks h = nx::test::skin::guest_window_hooks<g_guest, sizeof g_guest, kGpu>();
    // In place, slot 0 holds the deltas and slot 1 the destination, which is also the base. With a
    // separate base the slots are base, deltas, destination. Other slots report an empty range.
    h.compute_storage = [](uint32_t slot) {
        const BufferRange deltas{kGpu + kDeltas, 16 * kN};
        const BufferRange destination{kGpu + kDestination, g_bound.destination_size};
        if (!g_bound.separate) {
            if (slot == 0) return deltas;
            if (slot == 1) return destination;
            return BufferRange{};
        }
        if (slot == 0) return BufferRange{kGpu + kBase, 16 * kN};
        if (slot == 1) return deltas;
        if (slot == 2) return destination;
        return BufferRange{};
    };
    return h;
}

constexpr SkinGateInputs kReferenceMachine{0x10de, 0x2b85, true, true};

float* f(uint64_t offset) {
    return reinterpret_cast<float*>(g_guest + offset);
}

// Compares what == cannot: -0.0f equals 0.0f as a float but has its sign bit set.
uint32_t bits(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}

// Gives each test a zeroed guest area, fresh shadows and two recognised programs, one per mode.
// Some tests call SetUp again inside a loop to return to this state between cases, so it must set
// everything that a case may change.
class CpuMorph : public ::testing::Test {
public:
    void SetUp() override {
        host.install();
        reset_compute_ranges();
        range_flags().graphics_storage_written = false;
        std::memset(g_guest, 0, sizeof g_guest);
        g_bound = {};
        set_skin_dispatch_hooks(test_hooks());
        SkinDispatchSwitches s;
        s.morph = true;
        set_skin_dispatch_switches_for_testing(s, kReferenceMachine);
        set_morph_modes_for_testing(1, 1);
        inplace = nx::test::morph_fixture_program("00000000000000c1");
        separate = nx::test::skin_fixture_program("00000000000000c2");
        // The digests are taken from the fixtures' own words, so both programs must exist before
        // the rows are filled. The fourth field is the mode: 0 works in place, 1 reads a separate
        // base.
        rows[0] = {"00000000000000c1", digest(inplace), kStride, 0, {}};
        rows[1] = {"00000000000000c2", digest(separate), kStride, 1, {}};
        set_recognised_morph_programs_for_testing(rows);
        // The counters outlive a test, so they are zeroed here to let tests expect absolute
        // values.
        morph_counters().considered = morph_counters().skipped = 0;
        morph_counters().proof_hits = morph_counters().identity_rejects = 0;
        // Deltas of 1, 2, 3 (and 9 in the unused float), destination values
        // 10 + i and a marker in each element's fourth float and tail.
        set_args(kN, 0.5f);
        for (uint32_t i = 0; i < kN; ++i) {
            float* d = f(kDeltas + 16 * i);
            d[0] = 1, d[1] = 2, d[2] = 3, d[3] = 9;
            // The base differs from the destination in each float, so a result shows which of the
            // two was read. Its fourth float, 7, must never replace the destination's 77.
            float* b = f(kBase + 16 * i);
            b[0] = 100, b[1] = 200, b[2] = 300, b[3] = 7;
            float* o = f(kDestination + kStride * i);
            o[0] = 10.0f + i, o[1] = 11, o[2] = 12, o[3] = 77;
            for (int k = 4; k < 8; ++k) o[k] = 55;
        }
    }
    void TearDown() override {
        // The table is emptied while the rows member still exists. Clearing the scan override and
        // the hooks keeps this fixture's settings out of later tests.
        set_recognised_morph_programs_for_testing({});
        set_vector_finite_scan_for_testing(nullptr);
        reset_compute_ranges();
        set_skin_dispatch_hooks({});
        host.uninstall();
    }
    static uint64_t digest(const ShaderRecord* p) {
        return spirv_word_digest(p->words.data(), p->words.size());
    }
    // The arguments block is a 32-bit element count followed by the float weight at byte 4.
    static void set_args(uint32_t count, float weight) {
        std::memcpy(g_guest + kArgs, &count, 4);
        std::memcpy(g_guest + kArgs + 4, &weight, 4);
    }
    // Selects the slot layout that matches the program, then opens a new compute dispatch before
    // offering it. False means the CPU declined and the work is left to the GPU.
    bool dispatch(const ShaderRecord* p, uint32_t x = 1, uint32_t y = 1) {
        g_bound.separate = p == separate;
        begin_compute_dispatch();
        return try_cpu_morph_dispatch(p, x, y, 1);
    }
    // Reads element i from the destination's shadow, where the CPU result goes, and not from guest
    // memory. Returns null when no shadow was made.
    const float* out(uint32_t i) {
        const ShadowRecord r = find_shadow_at(g_guest + kDestination);
        return r ? reinterpret_cast<const float*>(r->second.copy.host + kStride * i) : nullptr;
    }

    nx::test::HostRanges host;
    ShaderRecord* inplace = nullptr;
    ShaderRecord* separate = nullptr;
    RecognisedMorphProgram rows[2];
};

TEST_F(CpuMorph, BothModesAddTheWeightedDeltaAndKeepTheRestOfEachElement) {
    for (ShaderRecord* p : {inplace, separate}) {
        SCOPED_TRACE(p == inplace ? "in place" : "separate base");
        // Drops the shadow left by the first mode, so the second starts again from the guest
        // bytes.
        reset_compute_ranges();
        ASSERT_TRUE(dispatch(p));
        for (uint32_t i = 0; i < kN; ++i) {
            const float* o = out(i);
            ASSERT_NE(o, nullptr);
            // With weight 0.5 and deltas 1, 2, 3, element 0 goes from 10, 11, 12 to 10.5, 12, 13.5
            // in place, and a separate base of 100, 200, 300 gives 100.5, 201, 301.5. Were the
            // fourth delta, 9, applied too, 77 would become 81.5.
            const float b0 = p == inplace ? 10.0f + i : 100.0f;
            EXPECT_EQ(o[0], std::fma(0.5f, 1.0f, b0)) << i;
            EXPECT_EQ(o[1], p == inplace ? 12.0f : 201.0f) << i;
            EXPECT_EQ(o[2], p == inplace ? 13.5f : 301.5f) << i;
            EXPECT_EQ(o[3], 77.0f) << i;
            for (int k = 4; k < 8; ++k) EXPECT_EQ(o[k], 55.0f) << i;
        }
        // The guest keeps its bytes until the write-back.
        EXPECT_EQ(f(kDestination)[0], 10.0f);
    }
}

// Each case spoils one condition of a dispatch that otherwise succeeds. The bad delta sits in the
// middle and the infinity in the last element, so a scan that stops early would miss it. Nine
// strides are 288 bytes where ten elements need 320.
TEST_F(CpuMorph, EachRefusalLeavesTheDispatchToTheGpu) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        void (*arrange)();
        uint32_t x, y;
    } cases[] = {
        {"NaN weight", [] { set_args(kN, std::numeric_limits<float>::quiet_NaN()); }, 1, 1},
        {"infinite weight", [] { set_args(kN, std::numeric_limits<float>::infinity()); }, 1, 1},
        {"negative infinite weight", [] { set_args(kN, -std::numeric_limits<float>::infinity()); },
         1, 1},
        {"x of 2^26", [] {}, 1u << 26, 1},
        {"y of 2", [] {}, 1, 2},
        {"count 0", [] { set_args(0, 0.5f); }, 1, 1},
        {"NaN in a delta", [] { f(kDeltas + 16 * 3)[1] = std::numeric_limits<float>::quiet_NaN(); },
         1, 1},
        {"infinity in the destination",
         [] { f(kDestination + kStride * 9)[2] = std::numeric_limits<float>::infinity(); }, 1, 1},
        {"destination smaller than its elements", [] { g_bound.destination_size = 9 * kStride; }, 1,
         1},
        {"graphics storage written", [] { range_flags().graphics_storage_written = true; }, 1, 1},
    };
    (void)nan;
    (void)inf;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes the previous case's change before this one is arranged; without it a refusal
        // could come from an earlier case.
        SetUp();
        c.arrange();
        EXPECT_FALSE(dispatch(inplace, c.x, c.y));
        // A refusal must come before any shadow is inserted, or later reads would find a CPU copy
        // that was never computed.
        EXPECT_TRUE(shadow_ranges().empty());
    }
}

// The fourth float of a delta never enters the sum, so the scan must not refuse because of it.
TEST_F(CpuMorph, ANanInTheFourthFloatOfADeltaPasses) {
    f(kDeltas + 16 * 4)[3] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(dispatch(inplace));
}

TEST_F(CpuMorph, AZeroWeightOverPlainValuesSkipsThenHitsTheProof) {
    // Negative zero must count as a zero weight too.
    set_args(kN, -0.0f);
    ASSERT_TRUE(dispatch(inplace));
    EXPECT_EQ(morph_counters().skipped, 1u);
    EXPECT_EQ(morph_counters().proof_hits, 0u);
    const ShadowRecord r = find_shadow_at(g_guest + kDestination);
    ASSERT_NE(r, nullptr);
    // The skipped dispatch records on the shadow how many elements were found plain and at which
    // stride. The second dispatch finds that record and counts a proof hit.
    EXPECT_EQ(r->second.finite_count, kN);
    EXPECT_EQ(r->second.finite_stride, kStride);
    ASSERT_TRUE(dispatch(inplace));
    EXPECT_EQ(morph_counters().skipped, 2u);
    EXPECT_EQ(morph_counters().proof_hits, 1u);
    // Element 3 keeps its starting value, 10 + 3.
    EXPECT_EQ(out(3)[0], 13.0f);
}

// A zero weight may be skipped only if the arithmetic would return the same bits. For these two
// values it would not, so the dispatch must still run and leave no proof behind.
TEST_F(CpuMorph, MinusZeroOrASubnormalInTheDestinationIsRejectedAndFlushed) {
    const float subnormal = std::numeric_limits<float>::denorm_min();
    for (const float odd : {-0.0f, subnormal}) {
        SCOPED_TRACE(odd == 0 ? "-0.0" : "subnormal");
        // Also zeroes the counters, so one reject is expected in both rounds.
        SetUp();
        set_args(kN, 0.0f);
        f(kDestination + kStride * 2)[1] = odd;
        ASSERT_TRUE(dispatch(inplace));
        EXPECT_EQ(morph_counters().identity_rejects, 1u);
        EXPECT_EQ(morph_counters().skipped, 0u);
        EXPECT_EQ(find_shadow_at(g_guest + kDestination)->second.finite_count, 0u);
        // fma(0, 2, x) with denormals read as zero: +0 for either.
        EXPECT_EQ(bits(out(2)[1]), 0u);
    }
}

// With a separate base even a zero weight changes the destination: it must receive the base's 100,
// where a skip would leave 10.
TEST_F(CpuMorph, ASeparateBaseNeverAttemptsTheProof) {
    set_args(kN, 0.0f);
    ASSERT_TRUE(dispatch(separate));
    EXPECT_EQ(morph_counters().considered, 0u);
    EXPECT_EQ(out(0)[0], 100.0f);
}

// The destination is passed as base too, as in the in-place mode. In units of 2^-23 the exact sum
// 1 + 1/3 (as a float) lies 2796202.75 above 1, so nearest gives 2796203 and toward zero 2796202;
// the two modes give different floats.
TEST(MorphElements, RestoresTheCallersMxcsr) {
    alignas(16) float deltas[4] = {1, 1, 1, 1}, dest[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const unsigned before = _mm_getcsr();
    _mm_setcsr(before | 0x6000); // round toward zero
    const unsigned set = _mm_getcsr();
    morph_elements(reinterpret_cast<uint8_t*>(deltas), reinterpret_cast<uint8_t*>(dest),
                   reinterpret_cast<uint8_t*>(dest), 1, 1.0f / 3.0f, 32, 32);
    EXPECT_EQ(_mm_getcsr(), set);
    // Must precede the comparison below, because std::fma there would otherwise round in the
    // altered mode.
    _mm_setcsr(before);
    // Rounded to nearest inside, whatever the caller's mode.
    EXPECT_EQ(dest[0], std::fma(1.0f / 3.0f, 1.0f, 1.0f));
    // The fourth float stays 4 although its delta is 1.
    EXPECT_EQ(dest[3], 4.0f);
}

// NaN, infinity or a plain value at every position of runs that end in each
// of the vector form's steps (eight, two, one).
TEST(FiniteScans, TheVectorFormAgreesWithTheScalarOne) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = -std::numeric_limits<float>::infinity();
    for (uint32_t n : {0u, 1u, 2u, 3u, 8u, 9u, 11u, 17u}) {
        // The four extra floats keep the buffer non-empty for a count of 0, where an empty run
        // counts as finite.
        std::vector<float> e(4 * n + 4, 1.0f);
        EXPECT_TRUE(first_three_finite_avx(reinterpret_cast<uint8_t*>(e.data()), n)) << n;
        for (uint32_t at = 0; at < 4 * n; ++at)
            for (const float odd : {nan, inf}) {
                std::vector<float> v = e;
                v[at] = odd;
                const auto* p = reinterpret_cast<uint8_t*>(v.data());
                // Positions 3, 7, 11 and so on are fourth floats, which both scans must ignore; an
                // odd value anywhere else must make them return false.
                const bool want = at % 4 == 3;
                ASSERT_EQ(first_three_finite_scalar(p, n), want) << n << " " << at;
                ASSERT_EQ(first_three_finite_avx(p, n), want) << n << " " << at;
            }
    }
}

TEST(FiniteScans, TheVerifiedFormSpeaksAtTheFirstComparison) {
    std::vector<float> e(8, 1.0f);
    // This counter is not reset by the fixture, so the test measures its growth by one.
    const uint64_t before = morph_counters().finite_comparisons.load();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(first_three_finite_verified(reinterpret_cast<uint8_t*>(e.data()), 2));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(morph_counters().finite_comparisons.load(), before + 1);
    // The message is expected here only if no comparison ran earlier in the process, for example
    // in a test that ran before this one.
    if (before == 0) {
        EXPECT_EQ(log, "Morph finite AVX: compared 1 scans, no mismatches\n");
    }
}

// Reports a non-finite value whatever the input, so it contradicts the scalar scan on a run of
// ones.
bool lying_scan(const uint8_t*, uint32_t) {
    return false;
}

TEST(FiniteScansDeathTest, AVectorFormThatDisagreesEndsTheProcess) {
    // This style runs the death statement in a freshly started copy of the test program, which
    // avoids forking while other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<float> e(8, 1.0f);
    // The false scan is installed inside the statement, so it takes effect in the child and the
    // parent keeps its own. In the expected text 0/1 is the vector form's false against the scalar
    // form's true.
    EXPECT_DEATH(
        {
            set_vector_finite_scan_for_testing(lying_scan);
            first_three_finite_verified(reinterpret_cast<uint8_t*>(e.data()), 2);
        },
        "Morph finite AVX mismatch: count 2 result 0/1 MXCSR");
}

} // namespace
} // namespace nx::nvn::replay
