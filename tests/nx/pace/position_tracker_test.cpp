/*
 * Checks the arithmetic under position pacing: yaw from a quaternion or matrix, a sequence
 * counter, the tick distance between two pacing words, and the classification of published
 * positions. The word helper builds the pacing words for the last two. Tracker cases start from
 * advanced_tracker, because compare_publication changes the tracker it is given and a case must
 * not inherit another's state. Tables mostly vary one input at a time around a passing call, so a
 * failing row points at one rule.
 */
#include "nx/pace/actor_yaw.h"
#include "nx/pace/instance_sequence.h"
#include "nx/pace/position_tracker.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace {

using namespace nx::pace;

constexpr double kPi = 3.14159265358979323846;

TEST(ActorYaw, FromQuaternion) {
    // Starts at 99 so that the zero expected for the identity quaternion must really have been
    // written.
    double yaw = 99;
    ASSERT_TRUE(ActorYawFromQuaternion(0, 0, 0, 1, &yaw));
    EXPECT_EQ(yaw, 0.0);
    ASSERT_TRUE(ActorYawFromQuaternion(0, 0.7071f, 0, 0.7071f, &yaw));
    EXPECT_NEAR(yaw, -kPi / 2, 1e-4);
    // These angles stay inside (-pi, pi), so the expected -t needs no wrapping. A quaternion holds
    // the half angle: t = 2.0 gives y = sin(1) and w = cos(1), and the yaw comes back as -2.0.
    for (const double t : {-3.0, -1.5, -0.25, 0.1, 0.8, 2.0, 3.1}) {
        const float y = static_cast<float>(std::sin(t / 2)),
                    w = static_cast<float>(std::cos(t / 2));
        ASSERT_TRUE(ActorYawFromQuaternion(0, y, 0, w, &yaw)) << t;
        EXPECT_NEAR(yaw, -t, 1e-5) << t;
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Refused {
        const char* what;
        float x, y, z, w;
    } const refused[] = {
        {"tilted about x", 0.1f, 0, 0, 0.995f},
        {"tilted about z", 0, 0, 0.001f, 1},
        {"norm 4", 0, 0, 0, 2},
        {"norm 0.25", 0, 0, 0, 0.5f},
        {"NaN", 0, nan, 0, 1},
        {"infinite", 0, 0, 0, std::numeric_limits<float>::infinity()},
    };
    // Resetting yaw before each row shows that a refusal leaves the output untouched: 99 must
    // still be there afterwards.
    for (const Refused& r : refused) {
        yaw = 99;
        EXPECT_FALSE(ActorYawFromQuaternion(r.x, r.y, r.z, r.w, &yaw)) << r.what;
        EXPECT_EQ(yaw, 99) << r.what;
    }
}

TEST(ActorYaw, UprightMatrix) {
    // A turn by t about +y, column-major: the same -t as the quaternion.
    const double t = 0.6;
    const float c = static_cast<float>(std::cos(t)), s = static_cast<float>(std::sin(t));
    // Elements 0 and 2 hold cos t and -sin t, which give the yaw -t. The translation 5, 6, 7 in
    // elements 12 to 14 is nonzero to show that it has no influence.
    float m[16] = {c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, 5, 6, 7, 1};
    double yaw = 0;
    ASSERT_TRUE(upright_matrix_yaw(m, &yaw));
    EXPECT_NEAR(yaw, -t, 1e-6);
    // These four elements mix y with x or z and are zero in an upright matrix. The limit on their
    // size lies near 1e-4 and applies to both signs: 0.99e-4 passes, -1.01e-4 is refused.
    for (const int i : {1, 4, 6, 9}) {
        float tilted[16];
        std::copy(m, m + 16, tilted);
        tilted[i] = 0.99e-4f;
        EXPECT_TRUE(upright_matrix_yaw(tilted, &yaw)) << i;
        tilted[i] = -1.01e-4f;
        EXPECT_FALSE(upright_matrix_yaw(tilted, &yaw)) << i;
    }
}

TEST(InstanceSequence, NeverZero) {
    uint64_t counter = 0;
    EXPECT_EQ(next_sequence(counter), 1u);
    EXPECT_EQ(next_sequence(counter), 2u);
    // Adding one to the all-ones value would give 0, so the sequence skips to 1. The stored
    // counter must skip too, not just the returned value.
    counter = ~uint64_t{0};
    EXPECT_EQ(next_sequence(counter), 1u);
    EXPECT_EQ(counter, 1u);
}

// The fraction goes in as its raw bit pattern, which lets the tests build words with fractions
// such as 1, NaN or infinity that the code under test must refuse.
PacingWord word(uint32_t tick, float fraction, bool short_frame = true) {
    return make_pacing_word(tick, std::bit_cast<uint32_t>(fraction), short_frame);
}

// The distance is the tick difference plus the change in fraction, and the bound is inclusive.
// From 5.25 to 7.25 is exactly 2 and passes; to 7.5 it is 2.25 and fails. Tick subtraction wraps:
// 0xffffffff to 1 counts as 2 ticks, and the fractions 0.5 and 0.25 bring it to 1.75. Words whose
// short bits differ fail however close they are.
TEST(TicksBetween, Bounds) {
    struct Case {
        const char* what;
        PacingWord a, b;
        double x;
        bool passes;
    } const cases[] = {
        {"same word", word(5, 0.25f), word(5, 0.25f), 2.0, true},
        {"two whole ticks", word(5, 0.25f), word(7, 0.25f), 2.0, true},
        {"just past two", word(5, 0.25f), word(7, 0.5f), 2.0, false},
        {"backwards within a tick", word(5, 0.5f), word(5, 0.25f), 2.0, false},
        {"d = ceil(x) + 1", word(5, 0.75f), word(8, 0.0f), 2.0, false},
        {"d = ceil(x) + 2", word(5, 0.75f), word(9, 0.0f), 2.0, false},
        {"d = ceil(x) for a fractional bound", word(5, 0.5f), word(7, 0.0f), 1.5, true},
        {"short bits differ", word(5, 0.25f), word(5, 0.5f, false), 2.0, false},
        {"both long frames", word(5, 0.25f, false), word(6, 0.0f, false), 2.0, true},
        {"fraction 1", word(5, 0.25f), word(6, 1.0f), 2.0, false},
        {"fraction NaN", word(5, std::numeric_limits<float>::quiet_NaN()), word(6, 0), 2.0, false},
        {"negative zero bound", word(5, 0.25f), word(5, 0.25f), -0.0, true},
        {"negative bound", word(5, 0.25f), word(5, 0.25f), -0.5, false},
        {"bound 65536", word(0, 0), word(65536, 0), 65536.0, true},
        {"bound 65536.01", word(0, 0), word(1, 0), 65536.01, false},
        {"bound NaN", word(0, 0), word(0, 0), std::nan(""), false},
        {"tick count wraps", word(0xffffffffu, 0.5f), word(1, 0.25f), 2.0, true},
    };
    for (const Case& c : cases) EXPECT_EQ(ticks_between(c.a, c.b, c.x), c.passes) << c.what;
}

// Wrapping the array lets positions sit in the case tables and be passed by value as a braced
// list.
struct Vec {
    float v[3];
};

// A tracker that has advanced once for lifetime 7: previous (0,0,0) at tick 10,
// current (1,0,0) at tick 11.
PositionTracker advanced_tracker() {
    PositionTracker t = fresh_position_tracker();
    const float origin[3] = {0, 0, 0}, one[3] = {1, 0, 0};
    // A fresh tracker has no current position to continue from, so the first publication restarts
    // it; the second one advances because its old position equals the current one.
    EXPECT_EQ(compare_publication(t, 7, origin, origin, word(10, 0)), kPublicationRestarted);
    EXPECT_EQ(compare_publication(t, 7, origin, one, word(11, 0)), kPublicationAdvanced);
    return t;
}

// Compares exactly, since the tracker is expected to store positions without rounding them.
bool same(const float a[3], Vec b) {
    return a[0] == b.v[0] && a[1] == b.v[1] && a[2] == b.v[2];
}

TEST(ComparePublication, EachResultAndItsTracker) {
    const float one[3] = {1, 0, 0}, two[3] = {2, 0, 0}, onehalf[3] = {1.5f, 0, 0};
    {
        PositionTracker t = advanced_tracker();
        EXPECT_TRUE(same(t.previous, {0, 0, 0}) && same(t.current, {1, 0, 0}));
        EXPECT_EQ(t.moved, 1);
        EXPECT_EQ(t.current_word, word(11, 0));
    }
    { // 2: unchanged: only the seen word moves on.
        PositionTracker t = advanced_tracker();
        EXPECT_EQ(compare_publication(t, 7, one, one, word(12, 0)), kPublicationUnchanged);
        EXPECT_EQ(t.seen_word, word(12, 0));
        // The current word stays at tick 11, when the position last changed, while the seen word
        // has gone on to tick 12.
        EXPECT_EQ(t.current_word, word(11, 0));
        EXPECT_TRUE(same(t.previous, {0, 0, 0}) && same(t.current, {1, 0, 0}));
    }
    { // 3: advanced: the old current becomes previous.
        PositionTracker t = advanced_tracker();
        EXPECT_EQ(compare_publication(t, 7, one, two, word(12, 0)), kPublicationAdvanced);
        EXPECT_TRUE(same(t.previous, {1, 0, 0}) && same(t.current, {2, 0, 0}));
        EXPECT_EQ(t.current_word, word(12, 0));
        EXPECT_EQ(t.seen_word, word(12, 0));
        EXPECT_EQ(t.moved, 1);
    }
    { // 4: revised within the same word: previous kept.
        PositionTracker t = advanced_tracker();
        // The word equals the tracker's current word, so the new position replaces current instead
        // of pushing it into previous.
        EXPECT_EQ(compare_publication(t, 7, one, onehalf, word(11, 0)), kPublicationRevised);
        EXPECT_TRUE(same(t.previous, {0, 0, 0}) && same(t.current, {1.5f, 0, 0}));
        EXPECT_EQ(t.moved, 1);
        // Revised back onto previous: no longer moved.
        const float origin[3] = {0, 0, 0};
        // The old position passed here must be 1.5, what the first revision left as current; the
        // original 1 would no longer match.
        EXPECT_EQ(compare_publication(t, 7, onehalf, origin, word(11, 0)), kPublicationRevised);
        EXPECT_EQ(t.moved, 0);
    }
    { // 0: restarted by a jump past the step, another owner, a stale old.
        // Moving from 1 to 2 at tick 12 would advance, as shown above, and each row breaks one
        // condition of that. The age row spans 3.5 ticks, from 11 to 14.5.
        struct Restart {
            const char* what;
            uint64_t owner;
            Vec old, next;
            PacingWord w;
        } const restarts[] = {
            {"jump of 256.01", 7, {{1, 0, 0}}, {{257.01f, 0, 0}}, word(12, 0)},
            {"another owner", 8, {{1, 0, 0}}, {{2, 0, 0}}, word(12, 0)},
            {"old is not current", 7, {{1.25f, 0, 0}}, {{2, 0, 0}}, word(12, 0)},
            {"too old", 7, {{1, 0, 0}}, {{2, 0, 0}}, word(14, 0.5f)},
            {"short bit changed", 7, {{1, 0, 0}}, {{2, 0, 0}}, word(12, 0, false)},
        };
        for (const Restart& r : restarts) {
            PositionTracker t = advanced_tracker();
            EXPECT_EQ(compare_publication(t, r.owner, r.old.v, r.next.v, r.w),
                      kPublicationRestarted)
                << r.what;
            // A restart puts the new position in both previous and current, so there is no step
            // between them and moved is 0.
            EXPECT_TRUE(same(t.previous, r.next) && same(t.current, r.next)) << r.what;
            EXPECT_EQ(t.owner, r.owner) << r.what;
            EXPECT_EQ(t.current_word, r.w) << r.what;
            EXPECT_EQ(t.seen_word, r.w) << r.what;
            EXPECT_EQ(t.valid, 1) << r.what;
            EXPECT_EQ(t.moved, 0) << r.what;
        }
        // Exactly 256 away is still a step.
        PositionTracker t = advanced_tracker();
        // Current is at 1, so 257 is a step of exactly 256 and the limit is inclusive; the 257.01
        // row above is just beyond it.
        const float edge[3] = {257, 0, 0};
        EXPECT_EQ(compare_publication(t, 7, one, edge, word(12, 0)), kPublicationAdvanced);
    }
    { // A revise farther than 256 from previous restarts, though near current.
        PositionTracker t = advanced_tracker();
        // From current at 1 this is 255.5, within the limit, but from previous at 0 it is 256.5. A
        // revision keeps previous, so that is the distance that counts.
        const float far[3] = {256.5f, 0, 0};
        EXPECT_EQ(compare_publication(t, 7, one, far, word(11, 0)), kPublicationRestarted);
        EXPECT_TRUE(same(t.previous, {256.5f, 0, 0}) && same(t.current, {256.5f, 0, 0}));
    }
    { // 1: invalid clears the tracker.
        const float nan = std::numeric_limits<float>::quiet_NaN();
        struct Invalid {
            const char* what;
            uint64_t owner;
            Vec next;
            PacingWord w;
        } const invalids[] = {
            {"owner 0", 0, {{2, 0, 0}}, word(12, 0)},
            {"NaN position", 7, {{nan, 0, 0}}, word(12, 0)},
            {"fraction 1", 7, {{2, 0, 0}}, word(12, 1.0f)},
            {"fraction infinite", 7, {{2, 0, 0}}, word(12, std::numeric_limits<float>::infinity())},
        };
        for (const Invalid& i : invalids) {
            PositionTracker t = advanced_tracker();
            EXPECT_EQ(compare_publication(t, i.owner, one, i.next.v, i.w), kPublicationInvalid)
                << i.what;
            EXPECT_EQ(t.valid, 0) << i.what;
            EXPECT_EQ(t.moved, 0) << i.what;
            EXPECT_EQ(t.owner, 0u) << i.what;
            // The OR is zero only if both words were cleared.
            EXPECT_EQ(t.current_word | t.seen_word, 0u) << i.what;
        }
        PositionTracker t = advanced_tracker();
        // The publication itself would advance; the negative step limit alone makes the call
        // invalid.
        t.max_step = -1;
        EXPECT_EQ(compare_publication(t, 7, one, two, word(12, 0)), kPublicationInvalid);
    }
}

} // namespace
