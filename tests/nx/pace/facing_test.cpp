// Facing smoothing: the yaw tracker and the turn it gives, the rotation of
// palettes and rigid matrices against the test's own matrix product, and the
// rotation write of both characters built at the game's addresses followed
// into their drawn matrices.
#include "nx/pace/actor_correction.h"
#include "nx/pace/actor_smoother.h"
#include "nx/pace/facing.h"

#include "actor_fixture.h"
#include "nx/pace/clock.h"
#include "nx/pace/motion_subject.h"
#include "render_fixture.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace {

using namespace nx::pace;
using fixture::ActorWorld;
using fixture::Character;
using fixture::RenderSet;

constexpr double kPi = std::numbers::pi;

// The fraction goes in as its float bits. Passing short_frame as false gives the "long frame" that
// several cases use to stop the smoothing.
PacingWord word(uint32_t tick, float fraction, bool short_frame = true) {
    return make_pacing_word(tick, std::bit_cast<uint32_t>(fraction), short_frame);
}

// The components differ, and x and z are not zero, so a turn about the origin or a swapped axis
// would give other numbers.
const float kPivot[3] = {3, 1, -4};

TEST(YawTracker, ATurnAcrossPiGoesTheShortWay) {
    YawTracker t{};
    // A write whose two headings are equal gives the tracker its owner and heading without a turn.
    // The next call needs that start, because a change is measured from the heading the tracker
    // already holds.
    update_yaw(t, 7, 3.1, 3.1, word(10, 0));
    update_yaw(t, 7, 3.1, -3.1, word(11, 0));
    ASSERT_TRUE(t.changed);
    // The observed heading is the new one, -3.1, and delta is what must be added to it. The short
    // way from 3.1 to -3.1 is 2 pi - 6.2, about 0.083, so at half a tick delta is about -0.042 and
    // the heading shown is about -3.142.
    const YawPart half = yaw_correction(t, 7, -3.1, word(11, 0.5f), kPivot);
    ASSERT_TRUE(half.has_yaw);
    const double shown = -3.1 + half.delta;
    // The magnitude is compared because pi and -pi are the same heading and either sign would be
    // right.
    EXPECT_NEAR(std::fabs(shown), kPi, 1e-6) << "halfway from 3.1 to -3.1 is pi, not 0";
    EXPECT_LT(std::fabs(half.delta), 0.05);
    EXPECT_EQ(std::memcmp(half.pivot, kPivot, sizeof kPivot), 0);
}

TEST(YawTracker, UpdatesByCase) {
    struct Case {
        const char* what;
        double before, after;
        PacingWord at;
        // The expected tracker after the third write. When a turn is running, previous is where it
        // starts and current is where it ends.
        double previous, current; // afterwards
        uint8_t changed;
    };
    // From a tracker that turned 0.2 -> 0.5 at tick 11.
    const Case cases[] = {
        {"a second turn in the same tick keeps the tick's start", 0.5, 0.8, word(11, 0), 0.2, 0.8,
         1},
        {"a turn in the next tick starts from the last heading", 0.5, 0.8, word(12, 0), 0.5, 0.8,
         1},
        {"a change below 1e-7 changes nothing", 0.5, 0.5 + 5e-8, word(12, 0), 0.2, 0.5, 1},
        {"a write from another heading restarts", 0.9, 1.2, word(12, 0), 1.2, 1.2, 0},
        {"a long frame restarts", 0.5, 0.8, word(12, 0, false), 0, 0, 0},
    };
    // Each case gets a fresh tracker with the same two writes, so no case depends on the one
    // before it. The third write then arrives either in tick 11, the tick of the change, or in
    // tick 12.
    for (const Case& c : cases) {
        YawTracker t{};
        update_yaw(t, 3, 0.2, 0.2, word(10, 0));
        update_yaw(t, 3, 0.2, 0.5, word(11, 0));
        update_yaw(t, 3, c.before, c.after, c.at);
        EXPECT_NEAR(t.previous_yaw, c.previous, 1e-12) << c.what;
        EXPECT_NEAR(t.current_yaw, c.current, 1e-12) << c.what;
        EXPECT_EQ(t.changed, c.changed) << c.what;
    }
    YawTracker t{};
    update_yaw(t, 3, 0.2, 0.2, word(10, 0));
    update_yaw(t, 3, 0.2, NAN, word(10, 0));
    // Owner 0 marks an empty tracker. The first write had made 3 the owner, so the zero can come
    // only from the write with the NaN.
    EXPECT_EQ(t.owner, 0u) << "a non-finite heading clears the tracker";
}

TEST(YawTracker, NoTurnOutsideTheTickAfterTheChange) {
    YawTracker t{};
    update_yaw(t, 3, 0.2, 0.2, word(10, 0));
    // The change comes a quarter into tick 11, so the turn runs from 11.25 to 12.25. The times in
    // the cases below are chosen around these two ends.
    update_yaw(t, 3, 0.2, 0.5, word(11, 0.25f));
    struct Case {
        const char* what;
        uint64_t owner;
        double observed;
        PacingWord now;
    };
    // Apart from the reason it names, each row would be given a turn: owner 3, observed heading
    // 0.5 and a time inside the window. A row that changed two things could pass for the wrong
    // reason.
    const Case cases[] = {
        {"another lifetime", 4, 0.5, word(11, 0.5f)},
        {"the matrix shows the older heading", 3, 0.2, word(11, 0.5f)},
        {"a whole tick after the change", 3, 0.5, word(12, 0.25f)},
        {"before the change", 3, 0.5, word(11, 0.125f)},
        {"a long frame", 3, 0.5, word(11, 0.5f, false)},
        {"a non-finite matrix heading", 3, NAN, word(11, 0.5f)},
    };
    for (const Case& c : cases) {
        const YawPart part = yaw_correction(t, c.owner, c.observed, c.now, kPivot);
        EXPECT_FALSE(part.has_yaw) << c.what;
        EXPECT_EQ(part.delta, 0.0) << c.what;
    }
    // From 11.25 to 12.125 is 0.875 of a tick, which leaves 0.125 of the way back from 0.5 to 0.2:
    // 0.125 x -0.3 = -0.0375.
    const YawPart part = yaw_correction(t, 3, 0.5, word(12, 0.125f), kPivot);
    EXPECT_NEAR(part.delta, 0.125 * -0.3, 1e-9) << "seven eighths of the way on";
}

// The test's own product: M' = T(pivot + delta) R_y T(-pivot) M, with M
// taken as affine (its fourth row 0 0 0 1).
void expected_affine(const double m[4][4], double yaw, const float pivot[3], const float delta[3],
                     double out[4][4]) {
    const double cs = std::cos(yaw), sn = std::sin(yaw);
    // Vectors are columns here, so translations stand in the fourth column. The product is formed
    // in double to keep its own rounding far below the 1e-5 allowed to the float result.
    double to[4][4] = {{1, 0, 0, -double{pivot[0]}},
                       {0, 1, 0, -double{pivot[1]}},
                       {0, 0, 1, -double{pivot[2]}},
                       {0, 0, 0, 1}};
    // With this sign a positive yaw carries +x towards +z: the point (1, 0, 0) goes to (cos, 0,
    // sin).
    const double r[4][4] = {{cs, 0, -sn, 0}, {0, 1, 0, 0}, {sn, 0, cs, 0}, {0, 0, 0, 1}};
    // The movement is added on the way back, after the turn, so delta itself is not rotated.
    const double back[4][4] = {{1, 0, 0, double{pivot[0]} + delta[0]},
                               {0, 1, 0, double{pivot[1]} + delta[1]},
                               {0, 0, 1, double{pivot[2]} + delta[2]},
                               {0, 0, 0, 1}};
    auto mul = [](const double a[4][4], const double b[4][4], double c[4][4]) {
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
                // The output is cleared before it is summed, so c must not be the same array as a
                // or b. That is why the three products below go through separate arrays.
                c[i][j] = 0;
                for (int k = 0; k < 4; ++k) c[i][j] += a[i][k] * b[k][j];
            }
    };
    double affine[4][4], a[4][4], b[4][4];
    // The fourth row is replaced in a copy, because the caller compares that row with the source
    // on its own.
    std::memcpy(affine, m, sizeof affine);
    affine[3][0] = affine[3][1] = affine[3][2] = 0;
    affine[3][3] = 1;
    // The matrix nearest the point acts first: move the pivot to the origin, turn, move back. In
    // another order the turn would be about some other point.
    mul(to, affine, a);
    mul(r, a, b);
    mul(back, b, out);
}

// Whether `got` is `source` turned by `yaw` about `pivot` and moved by
// `delta`, within 1e-5, its fourth row (row-major) or fourth element of each
// column (column-major) bit-identical.
void expect_turned(const float* source, const float* got, uint32_t count, MatrixLayout layout,
                   double yaw, const float pivot[3], const float delta[3], const char* what) {
    const bool rows = layout == MatrixLayout::row_major;
    for (uint32_t n = 0; n < count; ++n) {
        const float* s = source + 16 * n;
        const float* g = got + 16 * n;
        double m[4][4], want[4][4];
        // Both layouts are read into the same row and column form, so one expected product serves
        // both. For a column-major matrix, element 4 * k + r is row r of column k.
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k) m[r][k] = rows ? s[4 * r + k] : s[4 * k + r];
        expected_affine(m, yaw, pivot, delta, want);
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k) {
                // The inverse of the reading above: it finds where row r, column k lies in the
                // flat array.
                const int e = rows ? 4 * r + k : 4 * k + r;
                // The fourth row is compared bit for bit, since a correction has to leave it as it
                // found it. A failed ASSERT here leaves this helper but not the test that called
                // it.
                if (r == 3)
                    ASSERT_EQ(std::memcmp(&g[e], &s[e], 4), 0) << what << " matrix " << n;
                else
                    ASSERT_NEAR(g[e], want[r][k], 1e-5)
                        << what << " matrix " << n << " row " << r << " column " << k;
            }
    }
}

// A correction with both a movement and a turn, so the tests cover the combined product and not
// just one part. Owner 5 has to match the owner that the tests pass to correct_matrices.
SlotCorrection turn(double yaw) {
    SlotCorrection c{};
    c.owner = 5;
    c.delta[0] = 0.5f;
    c.delta[1] = -0.25f;
    c.delta[2] = 2;
    c.has_delta = 1;
    c.yaw_delta = yaw;
    std::memcpy(c.pivot, kPivot, sizeof kPivot);
    c.has_yaw = 1;
    return c;
}

TEST(FacingRotation, BothLayoutsEqualTheProduct) {
    const float at[3] = {6, 2, -9};
    float palette[4 * 16], rigid[3 * 16];
    for (int m = 0; m < 4; ++m) fixture::palette_matrix(m, at, palette + 16 * m);
    for (int s = 0; s < 3; ++s) fixture::rigid_matrix(s, at, rigid + 16 * s);
    // The angles have both signs, and two of them lie beyond a quarter turn, where the cosine is
    // negative. The last is the half turn itself.
    for (const double yaw : {0.7, -2.9, kPi}) {
        const SlotCorrection c = turn(yaw);
        // The buffer is sized for the four palette matrices. The rigid case reuses it and fills
        // just the first three.
        float out[4 * 16];
        ASSERT_TRUE(
            correct_matrices(c, 5, palette, out, sizeof palette, 4, MatrixLayout::row_major));
        expect_turned(palette, out, 4, MatrixLayout::row_major, yaw, c.pivot, c.delta, "palette");
        ASSERT_TRUE(
            correct_matrices(c, 5, rigid, out, sizeof rigid, 3, MatrixLayout::column_major));
        expect_turned(rigid, out, 3, MatrixLayout::column_major, yaw, c.pivot, c.delta, "rigid");
        // In place, the same.
        float again[3 * 16];
        // Source and destination may be exactly the same buffer, and the result must then equal
        // the separate one bit for bit. Partial overlap is another matter and is refused, as the
        // next test shows.
        std::memcpy(again, rigid, sizeof rigid);
        ASSERT_TRUE(
            correct_matrices(c, 5, again, again, sizeof again, 3, MatrixLayout::column_major));
        EXPECT_EQ(std::memcmp(again, out, sizeof again), 0);
    }
}

TEST(FacingRotation, AllOrNothing) {
    const float at[3] = {1, 2, 3};
    float palette[3 * 16];
    for (int m = 0; m < 3; ++m) fixture::palette_matrix(m, at, palette + 16 * m);
    // Only the last matrix turns out of the float range.
    palette[32 + 0] = 3e38f;
    // These are rows 0 and 2 of the third matrix's first column. Turned by 0.7, row 2 becomes (sin
    // 0.7 + cos 0.7) x 3e38, about 4.2e38, above the largest float of about 3.4e38. The first two
    // matrices stay in range, so code that wrote as it went would leave them behind in the output.
    palette[32 + 8] = 3e38f;
    float out[3 * 16];
    // The fill pattern makes any write visible, even one that ends in a failure.
    std::memset(out, 0x5a, sizeof out);
    float before[3 * 16];
    std::memcpy(before, out, sizeof out);
    EXPECT_FALSE(
        correct_matrices(turn(0.7), 5, palette, out, sizeof palette, 3, MatrixLayout::row_major));
    EXPECT_EQ(std::memcmp(out, before, sizeof out), 0) << "the dry run wrote";

    // Overlapping but not the same buffer: refused, nothing written.
    float buffer[4 * 16];
    for (int m = 0; m < 4; ++m) fixture::palette_matrix(m, at, buffer + 16 * m);
    float kept[4 * 16];
    std::memcpy(kept, buffer, sizeof buffer);
    // Overlap has to be refused with the turn and with the movement alone, so both settings of
    // has_yaw are tried.
    for (const bool yaw : {true, false}) {
        SlotCorrection c = turn(0.7);
        c.has_yaw = yaw;
        // The destination starts one matrix after the source, so writing the first result would
        // destroy the second input. The call after this one overlaps the other way, by half a
        // matrix. Both stay inside the 64 floats of the buffer.
        EXPECT_FALSE(
            correct_matrices(c, 5, buffer, buffer + 16, 3 * 64, 3, MatrixLayout::row_major));
        EXPECT_FALSE(
            correct_matrices(c, 5, buffer + 8, buffer, 3 * 64, 3, MatrixLayout::row_major));
        EXPECT_EQ(std::memcmp(buffer, kept, sizeof buffer), 0);
    }
    // Two matrices are passed this time, which leaves out the overflowing third. The refusal can
    // then come only from the NaN angle.
    SlotCorrection bad = turn(NAN);
    EXPECT_FALSE(correct_matrices(bad, 5, palette, out, 2 * 64, 2, MatrixLayout::row_major));
}

// Elapsed ticks from `from` to `to`.
double elapsed(PacingWord from, PacingWord to) {
    // From tick 10 at 0.75 to tick 12 at 0.25 this gives 2 + 0.25 - 0.75 = 1.5 ticks.
    return static_cast<double>(pacing_tick(to) - pacing_tick(from)) + pacing_fraction(to) -
           pacing_fraction(from);
}

// The parameter picks the character: false is the player with the c02 smoother, true the companion
// with the c04 smoother. Each test runs once for both.
class Facing : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        fixture::set_high_frame_rate(true);
        ActorWorld::set_pause(false);
        c_ = companion() ? world_.build_companion() : world_.build_player();
        // The render set is built from the character, so the character has to exist first.
        r_ = fixture::build_render(world_, c_);
        float q[4];
        ActorWorld::quaternion(0.3, q);
        // The model starts at heading 0.3, and the tests take that as the start of their turns.
        ActorWorld::set_rotation(c_.model, q);
        // The smoothers outlive a test, so both are emptied here and again in TearDown. Otherwise
        // an owner, heading or cached matrix from one test could decide the result of the next.
        c02_smoother().reset();
        c04_smoother().reset();
        fixture::feed_to_next_tick();
    }
    void TearDown() override {
        c02_smoother().reset();
        c04_smoother().reset();
    }

    bool companion() const { return GetParam(); }
    ActorSmoother& smoother() const { return companion() ? c04_smoother() : c02_smoother(); }
    void turn_to(double yaw) { ActorWorld::write_yaw(c_, yaw, companion()); }

    // Every palette and rigid matrix turned by `yaw` about the character.
    void expect_drawn_turned(double yaw, const char* what) {
        float at[3];
        // The character does not move in these tests, so its position is the pivot and the
        // expected movement is zero.
        fixture::model_position(c_, at);
        const float none[3] = {0, 0, 0};
        for (int slot = 0; slot < 3; ++slot) {
            std::vector<float> drawn(16 * size_t{r_.count});
            // The untouched matrices are made again from the fixture rather than read back,
            // because the drawn buffers already hold the corrected ones.
            for (uint32_t m = 0; m < r_.count; ++m)
                fixture::palette_matrix(static_cast<int>(m), at, drawn.data() + 16 * m);
            expect_turned(drawn.data(),
                          reinterpret_cast<const float*>(static_cast<uintptr_t>(r_.palettes[slot])),
                          r_.count, MatrixLayout::row_major, yaw, at, none, what);
            float rigid[16];
            // There is one rigid matrix per slot, 64 bytes (16 floats) apart, and the slot number
            // also picks the matrix the fixture makes.
            fixture::rigid_matrix(slot, at, rigid);
            expect_turned(rigid,
                          reinterpret_cast<const float*>(
                              static_cast<uintptr_t>(r_.rigid + 64 * uint64_t(slot))),
                          1, MatrixLayout::column_major, yaw, at, none, what);
        }
    }

    ActorWorld world_;
    Character c_{};
    RenderSet r_{};
};

TEST_P(Facing, ATurnIsShownOverTheNextTick) {
    fixture::feed_to_next_tick();
    turn_to(0.9);
    const PacingWord changed = pacing_word();
    // A copy, so the expected angles below stay those of the change whatever the later draws do to
    // the smoother.
    const YawTracker t = smoother().state().yaw;
    ASSERT_TRUE(t.changed);
    EXPECT_NEAR(t.previous_yaw, 0.3, 1e-6);
    EXPECT_NEAR(t.current_yaw, 0.9, 1e-6);
    // The game draws the new heading; the frame of the write shows the old.
    for (int frame = 0; frame < 4; ++frame) {
        // At g = 0 the full difference is taken back: 0.3 - 0.9 = -0.6, which shows 0.3. At g =
        // 0.25 it would be -0.45, which shows 0.45.
        const double g = elapsed(changed, pacing_word());
        fixture::draw(c_, r_, 0.9);
        expect_drawn_turned((1 - g) * (t.previous_yaw - t.current_yaw), "in between");
        fixture::feed_frame_120();
    }
    // Four frames must have covered a whole tick. If they had not, the last check would fall
    // inside the turn and expect the wrong angle.
    ASSERT_GE(elapsed(changed, pacing_word()), 1.0);
    fixture::draw(c_, r_, 0.9);
    expect_drawn_turned(0, "a tick later");
}

TEST_P(Facing, TiltedRotationsAndNodesAreLeftAlone) {
    fixture::feed_to_next_tick();
    turn_to(0.3); // the lifetime, at the heading it has
    fixture::feed_to_next_tick();
    const YawTracker before = smoother().state().yaw;
    float tilted[4];
    ActorWorld::quaternion(1.2, tilted);
    // A small first component makes the quaternion lean. The heading is also far from 0.3, so if
    // the lean were ignored the tracker would change visibly.
    tilted[0] = 2e-5f;
    ActorWorld::write_rotation(c_, tilted, companion());
    const YawTracker after = smoother().state().yaw;
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "a tilted turn was published";

    float upright[4];
    ActorWorld::quaternion(0.3, upright);
    // The model goes back to the heading the tracker holds. A write that starts from another
    // heading would restart the tracker and leave changed at 0, and the check after the turn would
    // fail.
    ActorWorld::set_rotation(c_.model, upright);
    turn_to(0.9);
    ASSERT_TRUE(smoother().state().yaw.changed);
    // The node leans: its matrix gets no yaw part, and with no movement to
    // smooth the palette stays as the game wrote it.
    float at[3];
    fixture::model_position(c_, at);
    fixture::write_node_at(c_, at[0], at[1], at[2], 0.9);
    float* node = reinterpret_cast<float*>(static_cast<uintptr_t>(c_.node + 0x20));
    // A pure turn about y has a zero in element 6, whether the matrix is read by rows or by
    // columns, so this value alone tilts the node.
    node[6] = 0.01f;
    fixture::write_palette(r_, 0, at);
    motion_hooks_palette(c_.parent, 0, r_.palettes[0], r_.count);
    for (uint32_t m = 0; m < r_.count; ++m) {
        float want[16];
        fixture::palette_matrix(static_cast<int>(m), at, want);
        ASSERT_EQ(std::memcmp(want,
                              reinterpret_cast<const void*>(
                                  static_cast<uintptr_t>(r_.palettes[0] + 64 * uint64_t{m})),
                              sizeof want),
                  0)
            << "matrix " << m;
    }
    // Unchanged bytes would also result if the hook had ignored the palette. The counter shows
    // that it was taken as the character's and still left alone.
    EXPECT_GT(smoother().state().counters.palette_owned, 0u) << "the palette was not processed";
}

TEST_P(Facing, TwoTurnsInOneTickRunFromTheFirstToTheLast) {
    fixture::feed_to_next_tick();
    turn_to(0.6);
    turn_to(0.9);
    const YawTracker t = smoother().state().yaw;
    EXPECT_NEAR(t.previous_yaw, 0.3, 1e-6);
    EXPECT_NEAR(t.current_yaw, 0.9, 1e-6);
    fixture::draw(c_, r_, 0.9);
    // No time has passed since the change, so the whole 0.3 - 0.9 = -0.6 is taken back. Starting
    // from the 0.6 in between would give just -0.3.
    expect_drawn_turned(t.previous_yaw - t.current_yaw, "at the change");
}

TEST_P(Facing, AnUnchangedHeadingKeepsTheCache) {
    fixture::feed_to_next_tick();
    turn_to(0.9);
    fixture::feed_frame_120();
    fixture::draw(c_, r_, 0.9);
    // The state is copied, so the counters can be compared before and after the repeated write.
    const ActorSmootherState first = smoother().state();
    turn_to(0.9);
    fixture::draw(c_, r_, 0.9);
    const ActorSmootherState second = smoother().state();
    // Writing 0.9 over 0.9 is no change, so the second draw at the same time must find its
    // matrices in the cache. The start of the running turn must stay too, or the motion would
    // jump.
    EXPECT_EQ(second.counters.cache_miss, first.counters.cache_miss);
    EXPECT_GT(second.counters.cache_hit, first.counters.cache_hit);
    EXPECT_EQ(second.yaw.previous_yaw, first.yaw.previous_yaw);
}

// Handed to write_rotation as a callback that runs between its hooks. It leaves the model at -1.0,
// so the rotation found afterwards is not the 0.9 that was written.
void overwrite_rotation(const Character& c) {
    float q[4];
    ActorWorld::quaternion(-1.0, q);
    ActorWorld::set_rotation(c.model, q);
}

// The companion's counterpart: it makes another address the motion subject between the hooks,
// while the rotation stays as written.
void change_subject(const Character&) {
    set_motion_subject(0x1234560);
}

TEST_P(Facing, AnOverwrittenRotationPublishesNothing) {
    fixture::feed_to_next_tick();
    // This gives the tracker an owner and a heading first, so the comparison covers a filled
    // tracker and not an empty one.
    turn_to(0.3);
    const YawTracker before = smoother().state().yaw;
    float q[4];
    ActorWorld::quaternion(0.9, q);
    ActorWorld::write_rotation(c_, q, companion(), &overwrite_rotation);
    YawTracker after = smoother().state().yaw;
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    if (!companion()) return;
    // The companion's update ended between the hooks.
    ActorWorld::write_rotation(c_, q, true, &change_subject);
    after = smoother().state().yaw;
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}

INSTANTIATE_TEST_SUITE_P(BothCharacters, Facing, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "c04" : "c02"; });

} // namespace
