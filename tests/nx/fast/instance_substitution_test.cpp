// The draw side of the background instances: which descriptions are used,
// the background history's interpolation, and the puzzle objects' shift
// through the two shared tables, with geometry rows of the test's own.
#include "nx/fast/fast_paths.h"
#include "nx/fast/instance_registry.h"
#include "nx/fast/instance_substitution.h"
#include "nx/fast/rigid_smoothing.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/shader/shader_record.h"
#include "tests/nx/skin/compute_written.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace nx::fast {
namespace {

using nx::pace::make_pacing_word;
using nx::pace::PacingWord;

constexpr uint64_t kGuest = 0x9000;
constexpr uint32_t kHalf = 0x3f000000u; // 0.5f

// The substitution reads its frame number and pacing word through stamps(), so these two globals
// are the tests' clock. A test assigns g_word before describing and drawing, and draw() advances
// g_frame.
uint64_t g_frame = 100;
PacingWord g_word = 0;
void stamps(uint64_t& frame, PacingWord& word) {
    frame = g_frame;
    word = g_word;
}

// 64-bit FNV-1a: the byte is XORed in before the multiply, and the product wraps modulo 2^64. Each
// geometry row carries this hash beside its geometry key.
uint64_t fnv1a64(const uint8_t* bytes, size_t n) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
    return h;
}

// A rigid transform: identity basis, translation at 3, 7 and 11.
struct Matrix {
    float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    Matrix(float x, float y, float z) {
        m[3] = x;
        m[7] = y;
        m[11] = z;
    }
};

uint8_t g_first[600];  // a first-table puzzle mesh, stride 24
uint8_t g_second[360]; // a class-12 mesh, stride 36

// Fixture for one simulated draw at a time: set g_word, call describe() to fill the thread's
// capture, then draw() with the matching matrix. The description must agree with the drawn matrix
// bytes, the pass and the tick, or the draw is declined.
class InstanceSubstitution : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (size_t i = 0; i < sizeof g_first; ++i) g_first[i] = uint8_t(i * 7 + 1);
        for (size_t i = 0; i < sizeof g_second; ++i) g_second[i] = uint8_t(i * 5 + 3);
        const std::string_view keys[] = {"00000000000000aa"};
        add_rigid_shader_keys(keys);
        // Sizes, strides, keys and hashes are computed from the filled arrays, so the fill loops
        // must run before this. With these strides the meshes hold 25 vertices (600 / 24) and 10
        // vertices (360 / 36).
        const PuzzleGeometryRow rows[] = {{0, 3, geometry_key(g_first, sizeof g_first, 24),
                                           sizeof g_first, 24, fnv1a64(g_first, sizeof g_first)},
                                          {1, 4, geometry_key(g_second, sizeof g_second, 36),
                                           sizeof g_second, 36,
                                           fnv1a64(g_second, sizeof g_second)}};
        add_puzzle_geometry_rows(rows);
        set_replay_stamps_for_testing(&stamps);
    }
    static void TearDownTestSuite() { set_replay_stamps_for_testing(nullptr); }
    void SetUp() override {
        shader_.stage = nvn::ShaderStage::vertex;
        shader_.key = "00000000000000aa";
        // describe() stamps its copy with the current pass, so a pass has to be open before a test
        // body runs. The value returned here is what TearDown hands back to leave it.
        outside_ = begin_replay_pass();
        // The motion tables are shared by the tests of the process. Entries left by an earlier
        // test would upset the checks on entry counts and emptiness.
        clear_motion_table(motion_table_a());
        clear_motion_table(motion_table_b());
    }
    void TearDown() override { restore_replay_pass(outside_); }

    // The thread's description copy, taken in this pass unless `earlier`.
    static void describe(const InstanceDescription& d, bool earlier = false) {
        nvn::InstanceCapture& c = nvn::fast_path_captures().instance;
        std::memcpy(c.description, &d, sizeof d);
        // A copy counts for the pass it was taken in, so one pass back is enough to make it stale
        // even though valid is still 1.
        c.pass = current_replay_pass() - (earlier ? 1 : 0);
        c.valid = 1;
    }
    // The identity fields are the same on every call, so descriptions made for successive ticks
    // continue one history. The tick goes into the description's own pacing word, which lets a
    // test publish it for a tick other than the one in g_word.
    static InstanceDescription background(const Matrix& m, uint32_t tick) {
        InstanceDescription d{};
        d.identity.id = 41;
        d.identity.guest_object = 0x5000;
        d.identity.pacing_word = make_pacing_word(tick, 0, true);
        d.bound_address = kGuest;
        d.bound_size = 64;
        std::memcpy(d.matrix, m.m, 64);
        return d;
    }
    static InstanceDescription puzzle(const Matrix& m, const float position[3], uint32_t tick,
                                      uint32_t kind, uint32_t variant) {
        InstanceDescription d{};
        d.puzzle.set = 1;
        d.puzzle.object = 0x6000;
        d.puzzle.check_word = 3;
        d.puzzle.sequence = 9;
        d.puzzle.model = 0x6100;
        d.puzzle.sub_object = 0x6200;
        d.puzzle.pacing_word = make_pacing_word(tick, 0, true);
        d.puzzle.kind = kind;
        d.puzzle.variant = variant;
        // The position goes to elements 12 to 14 here, while the drawn Matrix keeps its
        // translation at 3, 7 and 11. The two layouts are transposes of each other, so the indices
        // can't be swapped.
        d.puzzle.matrix[12] = position[0];
        d.puzzle.matrix[13] = position[1];
        d.puzzle.matrix[14] = position[2];
        d.bound_address = kGuest;
        d.bound_size = 64;
        std::memcpy(d.matrix, m.m, 64);
        return d;
    }
    // Draws as a new frame and answers the pointer to upload. Getting m.m back means the given
    // bytes are used unchanged, which happens both when a draw is declined and when it is handled
    // without movement; handled tells the two apart.
    const void* draw(const Matrix& m, const uint8_t* vertices, uint64_t bytes, uint32_t stride,
                     bool& handled) {
        ++g_frame;
        return substitute_background_instance_transform(m.m, 64, vertices, bytes, stride, &shader_,
                                                        0, 0, kGuest, handled);
    }
    nvn::ShaderRecord shader_;
    uint64_t outside_ = 0;
};

TEST_F(InstanceSubstitution, ABackgroundInstanceMovesBetweenTicksWhileItsDescriptionHolds) {
    const Matrix a(100, 20, 0), b(140, 20, 0);
    bool handled = false;
    g_word = make_pacing_word(10, 0, true);
    describe(background(a, 10));
    EXPECT_EQ(draw(a, g_first, sizeof g_first, 24, handled), a.m) << "one tick: nothing to blend";
    EXPECT_TRUE(handled);
    g_word = make_pacing_word(11, kHalf, true);
    describe(background(b, 11));
    // The word is halfway through tick 11, with x at 100 on tick 10 and 140 on tick 11. The checks
    // ask for a value strictly between the two, not for an exact blend.
    const auto* out = static_cast<const float*>(draw(b, g_first, sizeof g_first, 24, handled));
    EXPECT_TRUE(handled);
    EXPECT_GT(out[3], 100.0f);
    EXPECT_LT(out[3], 140.0f);

    // A stale description differs from the bound bytes in its first 16
    // bytes, or only in its last 16; bytes compute wrote are drawn as given,
    // also where compute wrote other bytes elsewhere.
    struct Case {
        const char* name;
        bool earlier;
        int stale_entry; // -1: none
        uint32_t published;
        bool compute_written;
    } const declined[] = {
        {"an earlier pass", true, -1, 11, false},
        {"stale bytes", false, 3, 11, false},
        {"stale last bytes", false, 15, 11, false},
        {"published three ticks ago", false, -1, 8, false},
        {"compute-written", false, -1, 11, true},
    };
    alignas(16) static uint8_t elsewhere[64];
    for (const Case& c : declined) {
        SCOPED_TRACE(c.name);
        InstanceDescription d = background(b, c.published);
        // Entry 3 covers bytes 12 to 15 and entry 15 covers bytes 60 to 63, so each case changes
        // one end of the 64 bytes and leaves the other end equal.
        if (c.stale_entry >= 0) d.matrix[c.stale_entry] += 1.0f;
        describe(d, c.earlier);
        if (c.compute_written) nx::test::insert_compute_written(b.m, 64);
        // Starts as true so that the check below proves the call itself cleared it.
        handled = true;
        EXPECT_EQ(draw(b, g_first, sizeof g_first, 24, handled), b.m);
        EXPECT_FALSE(handled);
        // Without this, the range would stay registered and b.m would go on being declined in the
        // check after the loop.
        nx::test::clear_compute_written();
    }
    nx::test::insert_compute_written(elsewhere, 64);
    describe(background(b, 11));
    // The history of ticks 10 and 11 has outlived the five declined draws, so a valid description
    // blends again at once.
    EXPECT_NE(draw(b, g_first, sizeof g_first, 24, handled), b.m);
    EXPECT_TRUE(handled);
    nx::test::clear_compute_written();
}

TEST_F(InstanceSubstitution, APuzzleObjectIsShiftedByItsInterpolatedPosition) {
    const float p0[3] = {1000.25f, 5, -3}, p1[3] = {1040.25f, 5, -3};
    const Matrix m0(1000.25f, 5, -3), m1(1040.25f, 5, -3);
    bool handled = false;
    g_word = make_pacing_word(20, 0, true);
    describe(puzzle(m0, p0, 20, 3, 0));
    draw(m0, g_first, sizeof g_first, 24, handled);
    EXPECT_TRUE(handled);
    g_word = make_pacing_word(21, kHalf, true);
    describe(puzzle(m1, p1, 21, 3, 0));
    const auto* out = static_cast<const float*>(draw(m1, g_first, sizeof g_first, 24, handled));
    ASSERT_TRUE(handled);
    // Both ticks describe the same object, model and sub-object, so the second draw extends the
    // first one's entry instead of adding another.
    ASSERT_EQ(motion_table_a().entries.size(), 1u);
    const MotionTableEntry& e = motion_table_a().entries.begin()->second;
    ASSERT_NE(out, m1.m);
    // The expected shift is taken in double and rounded to float once. Were position_b's x
    // 1020.25, the shift would be 1020.25 - 1040.25 = -20 and the drawn x 1020.25.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(out[3 + 4 * i],
                  float(double(m1.m[3 + 4 * i]) + (double(e.position_b[i]) - double(p1[i]))))
            << i;
    EXPECT_LT(out[3], 1040.25f);
    EXPECT_TRUE(motion_table_b().entries.empty());

    // Standing still: the guest's own pointer, still handled.
    g_word = make_pacing_word(22, 0, true);
    describe(puzzle(m1, p1, 22, 3, 0));
    // This draw only feeds the history: by tick 23 the last two ticks both hold p1, so the blend
    // has nowhere to move.
    draw(m1, g_first, sizeof g_first, 24, handled);
    g_word = make_pacing_word(23, kHalf, true);
    describe(puzzle(m1, p1, 23, 3, 0));
    EXPECT_EQ(draw(m1, g_first, sizeof g_first, 24, handled), m1.m);
    EXPECT_TRUE(handled);

    // One vertex byte changed: not the recognised mesh.
    uint8_t changed[sizeof g_first];
    std::memcpy(changed, g_first, sizeof changed);
    // Works on a copy because g_first's bytes must keep matching its registered row for later
    // draws.
    changed[100] ^= 1;
    EXPECT_EQ(draw(m1, changed, sizeof changed, 24, handled), m1.m);
    EXPECT_FALSE(handled);

    // At 30 Hz both tables empty and the transform is drawn as uploaded.
    describe(puzzle(m1, p1, 24, 12, 0));
    g_word = make_pacing_word(24, 0, true);
    // Puts an entry in the second table first, so that finding it empty below shows it was
    // cleared. The 30 Hz draw that follows uses the first table's mesh, yet it empties both.
    draw(m1, g_second, sizeof g_second, 36, handled);
    EXPECT_FALSE(motion_table_b().entries.empty());
    g_word = make_pacing_word(25, 0, false);
    describe(puzzle(m1, p1, 25, 3, 0));
    EXPECT_EQ(draw(m1, g_first, sizeof g_first, 24, handled), m1.m);
    EXPECT_FALSE(handled);
    EXPECT_TRUE(motion_table_a().entries.empty());
    EXPECT_TRUE(motion_table_b().entries.empty());
}

TEST_F(InstanceSubstitution, ClassTwelveGoesToTheSecondTable) {
    const float p[3] = {1, 2, 3};
    const Matrix m(1, 2, 3);
    struct KindVariant {
        uint32_t kind, variant;
    } const classes[] = {{12, 0}, {1, 12}};
    // A 12 in either field, kind or variant, selects the second table. It is cleared for each
    // case, so the single entry counted belongs to that case.
    for (const KindVariant& c : classes) {
        SCOPED_TRACE(c.kind);
        clear_motion_table(motion_table_b());
        bool handled = false;
        g_word = make_pacing_word(30, 0, true);
        describe(puzzle(m, p, 30, c.kind, c.variant));
        draw(m, g_second, sizeof g_second, 36, handled);
        EXPECT_TRUE(handled);
        EXPECT_EQ(motion_table_b().entries.size(), 1u);
        EXPECT_TRUE(motion_table_a().entries.empty());
    }
}

// The trace writes one line for each substituted draw of its mesh, 12,000 in
// all; the 12,001st is not written.
TEST(BackgroundInstanceTrace, StopsAtItsBudget) {
    nx::test::ChildOptions options;
    options.output = nx::test::ChildOutput::capture;
    // The trace is switched on in the child's environment, leaving the other tests of this process
    // untraced.
    options.environment = {{L"VORELIN_TRACE_BACKGROUND_INSTANCE", L"1"}};
    const nx::test::ChildResult r =
        nx::test::run_this_test(L"InstanceSubstitution.DISABLED_TwelveThousandAndOne", options);
    ASSERT_TRUE(r.started) << r.problem;
    EXPECT_EQ(r.exit_code, 0u) << r.output.substr(0, 2000);
    // The exit code is not enough: a gtest run whose filter matches nothing also exits with 0, but
    // reports 0 tests passed.
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos);
    size_t lines = 0;
    for (size_t at = r.output.find("BACKGROUND_INSTANCE frame="); at != std::string::npos;
         at = r.output.find("BACKGROUND_INSTANCE frame=", at + 1))
        ++lines;
    EXPECT_EQ(lines, 12000u);
    // Both values come from background(): the identity prints in decimal, and guest object 0x5000
    // prints in hex without a prefix.
    EXPECT_NE(r.output.find("identity=41 mesh=5000 error="), std::string::npos);
}

// Run by BackgroundInstanceTrace in a child process; the DISABLED_ prefix keeps it out of ordinary
// runs. Draw 12,001 must still be handled, since the budget ends the tracing and not the
// substitution.
TEST_F(InstanceSubstitution, DISABLED_TwelveThousandAndOne) {
    set_traced_instance_geometry_for_testing(geometry_key(g_first, sizeof g_first, 24));
    bool handled = false;
    for (uint32_t tick = 1; tick <= 12001; ++tick) {
        g_word = make_pacing_word(tick, kHalf, true);
        const Matrix m(float(tick), 0, 0);
        describe(background(m, tick));
        draw(m, g_first, sizeof g_first, 24, handled);
        ASSERT_TRUE(handled);
    }
    std::fflush(stderr);
    std::fflush(stdout);
}

} // namespace
} // namespace nx::fast
