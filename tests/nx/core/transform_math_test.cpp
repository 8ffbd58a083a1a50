/*
 * Tests the transform operations in three ways. Small cases with known angles, scales and
 * translations check the geometry to a tolerance, and refused input checks that outputs stay
 * untouched. The scalar namespace then restates the rigid interpolation and the composition one
 * entry at a time, and random and edge inputs must give the same bits from the library as from
 * that restatement. Matrices are row-major with the translation in column 3, and the builders at
 * the top make nearly all the inputs. An intended change to the library's arithmetic, even in the
 * order of operations, needs the same change in the scalar form.
 */
#include "nx/core/transform_math.h"

#include <gtest/gtest.h>

#include <emmintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace {

using nx::fast::ModelPalette;
using nx::fast::ModelTransform;

constexpr double kPi = 3.14159265358979323846;

double radians(double degrees) {
    return degrees * kPi / 180.0;
}

// Rotation about a unit axis, then per-axis scale (columns), then translation.
ModelTransform rigid(double degrees, const double axis[3], const double scale[3],
                     const double translation[3]) {
    // The axis-angle formula, with k = 1 - cos. It works in double and rounds to float once per
    // entry, so errors here stay far below the tolerances used by the tests.
    const double a = radians(degrees), c = std::cos(a), s = std::sin(a), k = 1 - c;
    const double x = axis[0], y = axis[1], z = axis[2];
    const double r[3][3] = {{c + x * x * k, x * y * k - z * s, x * z * k + y * s},
                            {y * x * k + z * s, c + y * y * k, y * z * k - x * s},
                            {z * x * k - y * s, z * y * k + x * s, c + z * z * k}};
    ModelTransform m{};
    for (int i = 0; i < 3; ++i) {
        // Scaling column j means the scale acts before the rotation. A negative factor turns the
        // result into a mirror with a negative determinant, which several tests use.
        for (int j = 0; j < 3; ++j) m.m[i * 4 + j] = static_cast<float>(r[i][j] * scale[j]);
        m.m[i * 4 + 3] = static_cast<float>(translation[i]);
    }
    m.m[15] = 1.0f;
    return m;
}

constexpr double kZ[3] = {0, 0, 1};
constexpr double kOne[3] = {1, 1, 1};
constexpr double kNone[3] = {0, 0, 0};

ModelTransform about_z(double degrees) {
    return rigid(degrees, kZ, kOne, kNone);
}

// A turned by degrees about its own z axis: A . Rz.
ModelTransform turned_locally(const ModelTransform& a, double degrees) {
    ModelTransform out;
    const ModelTransform rz = about_z(degrees);
    EXPECT_TRUE(nx::fast::compose_affine_3x4(a, rz, out));
    return out;
}

void expect_near(const ModelTransform& actual, const ModelTransform& expected, float tolerance,
                 const char* what) {
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(actual.m[i], expected.m[i], tolerance) << what << ", entry " << i;
}

// Stricter than == in that it tells -0 from +0, and looser in that it accepts a NaN with the same
// bits, which the untouched-output checks rely on.
bool same_bits(const void* a, const void* b, size_t n) {
    return std::memcmp(a, b, n) == 0;
}

TEST(TransformMath, RigidInterpolationStartsAtAWithRow3OfB) {
    const double axis[3] = {0.48, 0.6, 0.64};
    const double scale_a[3] = {1.5, 2.0, 0.75};
    const double scale_b[3] = {1.0, 1.0, 1.0};
    const double move_a[3] = {10, -20, 30};
    const double move_b[3] = {-5, 7, 2};
    const ModelTransform a = rigid(70, axis, scale_a, move_a);
    ModelTransform b = rigid(-20, kZ, scale_b, move_b);
    // Row 3 is given values no ordinary transform has, so that a result which took it from A, or
    // reset it to 0, 0, 0, 1, would fail.
    b.m[12] = 0.25f;
    b.m[13] = -0.5f;
    b.m[14] = 2.0f;
    b.m[15] = 3.0f;
    ModelTransform out;
    nx::fast::interpolate_rigid_transform(a, b, 0.0f, out);
    ModelTransform expected = a;
    std::memcpy(expected.m + 12, b.m + 12, 16);
    expect_near(out, expected, 2e-6f, "t = 0");
    for (int i = 12; i < 16; ++i) EXPECT_EQ(out.m[i], b.m[i]) << "row 3 is B's";
}

TEST(TransformMath, RigidInterpolationTakesTheShorterArc) {
    // 100 and -100 degrees: the quaternions' dot product is negative, so the
    // halfway point is 180 degrees, not the 0 of a plain quaternion blend.
    ModelTransform out;
    // The quaternions are (cos 50, sin 50) and (cos 50, -sin 50) in w and z, so their dot product
    // is cos 100, about -0.17. Negating one of them takes the 160 degree way round instead of the
    // 200 degree one.
    nx::fast::interpolate_rigid_transform(about_z(100), about_z(-100), 0.5f, out);
    expect_near(out, about_z(180), 2e-6f, "halfway");
}

TEST(TransformMath, TransformsThatAreNotNearRigidInterpolateEntryWise) {
    const double axis[3] = {0, 1, 0};
    // 5e-7 is under the 1e-6 column length that scalar::scales below requires, so this transform
    // has no usable rotation.
    const double short_column[3] = {1, 5e-7, 1};
    const double mirrored[3] = {-1, 1, 1};
    const double move[3] = {3, 4, 5};
    ModelTransform sheared = about_z(20);
    // Column 1 leans towards column 0 by a 0.03 cosine.
    const float lean = 0.03f;
    // The weights sqrt(1 - lean * lean) and lean keep column 1 at unit length, so only the angle
    // between the columns rules the transform out: its cosine of 0.03 is over the limit of 0.025.
    for (int i = 0; i < 3; ++i)
        sheared.m[i * 4 + 1] =
            sheared.m[i * 4 + 1] * std::sqrt(1 - lean * lean) + sheared.m[i * 4 + 0] * lean;
    const struct {
        const char* name;
        ModelTransform a;
    } cases[] = {
        {"a 5e-7 column", rigid(30, axis, short_column, move)},
        {"a mirror", rigid(30, axis, mirrored, move)},
        {"a 0.03 shear cosine", sheared},
    };
    // B is rigid, so the fallback has to come from the other transform alone. Each pair also runs
    // in reverse, to show that either operand can cause it.
    const ModelTransform b = rigid(-40, axis, kOne, kNone);
    for (const auto& c : cases) {
        for (const float t : {0.25f, 0.7f}) {
            ModelTransform out, out_reversed;
            nx::fast::interpolate_rigid_transform(c.a, b, t, out);
            nx::fast::interpolate_rigid_transform(b, c.a, t, out_reversed);
            // Starting from the second operand supplies row 3, since the loop below writes only
            // the first 12 entries.
            ModelTransform expected = b, expected_reversed = c.a;
            for (int i = 0; i < 12; ++i) {
                expected.m[i] = c.a.m[i] + t * (b.m[i] - c.a.m[i]);
                expected_reversed.m[i] = b.m[i] + t * (c.a.m[i] - b.m[i]);
            }
            EXPECT_TRUE(same_bits(&out, &expected, 64)) << c.name << " at t " << t;
            EXPECT_TRUE(same_bits(&out_reversed, &expected_reversed, 64))
                << c.name << " as B, at t " << t;
        }
    }
}

TEST(TransformMath, SnappedInterpolationTurnsOnlyTheRemainder) {
    const double axis[3] = {0.6, 0, 0.8};
    const double scale[3] = {2, 2, 2};
    const double move[3] = {1, 2, 3};
    const ModelTransform a = rigid(35, axis, scale, move);
    const struct {
        double turn, expected;
    } cases[] = {
        {41, 40.5}, // steps of 40 degrees: one step is skipped, the last degree interpolated
        {15, 7.5},  // rounds to no step: the whole turn is interpolated
        {-41, -40.5},
    };
    for (const auto& c : cases) {
        const ModelTransform b = turned_locally(a, c.turn);
        ModelTransform out;
        // Order 9 makes steps of 360 / 9 = 40 degrees. A turn of 41 keeps the whole step and
        // halves the last degree: 40 + 0.5 = 40.5, where the plain interpolation would give 20.5.
        // A turn of 15 is under half a step, so nothing is skipped and the result is 7.5.
        nx::fast::interpolate_rigid_transform_snapped(a, b, 0.5f, out, 9);
        expect_near(out, turned_locally(a, c.expected), 1e-5f, "order 9");
    }
    // Order below 2 is the plain interpolation.
    const ModelTransform b = turned_locally(a, 41);
    ModelTransform snapped, plain;
    nx::fast::interpolate_rigid_transform_snapped(a, b, 0.5f, snapped, 1);
    nx::fast::interpolate_rigid_transform(a, b, 0.5f, plain);
    EXPECT_TRUE(same_bits(&snapped, &plain, 64));
}

// Gives each bone its own angle, translation and a y scale from 1 to 1.04. The seed changes only
// the angle and the y translation, so two seeds give palettes with equal scales.
ModelPalette sample_palette(uint32_t seed) {
    ModelPalette p;
    for (size_t i = 0; i < nx::fast::kPaletteMatrices; ++i) {
        const double axis[3] = {0.0, 0.6, 0.8};
        const double scale[3] = {1.0, 1.0 + 0.01 * (i % 5), 1.0};
        const double move[3] = {double(i), double(seed % 7), -double(i) / 3};
        p.matrices[i] = rigid(double(i * 7 + seed), axis, scale, move);
    }
    return p;
}

TEST(TransformMath, PaletteMovesEveryBoneRigidlyWithTheRoot) {
    const ModelPalette a = sample_palette(3);
    ModelPalette b = a;
    const double axis[3] = {0.0, 0.0, 1.0};
    const double move[3] = {5, -3, 8};
    const ModelTransform turn = rigid(60, axis, kOne, move);
    // Every bone of B is A's moved by the same rigid turn as the root.
    for (ModelTransform& m : b.matrices) ASSERT_TRUE(nx::fast::compose_affine_3x4(turn, m, m));
    ModelPalette out;
    ASSERT_TRUE(nx::fast::interpolate_palette_about_root(a, b, 0.5f, out));
    const ModelTransform& root = out.matrices[nx::fast::kPaletteRoot];
    ModelTransform inverse_root;
    ASSERT_TRUE(nx::fast::invert_affine_3x4(a.matrices[nx::fast::kPaletteRoot], inverse_root));
    // Since B is turn . A for each bone, the turn cancels in the pose relative to the root, which
    // is therefore the same at both ends. Each blended bone must then be the blended root times
    // A's relative pose.
    for (size_t i = 0; i < nx::fast::kPaletteMatrices; ++i) {
        ModelTransform local, expected;
        ASSERT_TRUE(nx::fast::compose_affine_3x4(inverse_root, a.matrices[i], local));
        ASSERT_TRUE(nx::fast::compose_affine_3x4(root, local, expected));
        expect_near(out.matrices[i], expected, 1e-4f, "bone");
    }
    // The halfway root is half the turn: not the entry-wise blend.
    ModelTransform blended;
    nx::fast::lerp_affine_rows(a.matrices[nx::fast::kPaletteRoot],
                               b.matrices[nx::fast::kPaletteRoot], 0.5f, blended);
    // Averaging two rotations 60 degrees apart entry by entry shrinks the turning part by cos 30,
    // about 0.87. Here m[0] is about -0.65 for the true half turn and about -0.56 for the blend,
    // so the margin of 0.05 separates them.
    EXPECT_GT(std::fabs(root.m[0] - blended.m[0]), 0.05f);

    // A bone that also moves against the root blends its pose about the root.
    ModelPalette moved = b;
    // Entry 7 is the y translation, so bone 40 alone leaves the common motion. The root is
    // unchanged, which is why inverse_b can be taken from b below.
    moved.matrices[40].m[7] += 6.0f;
    ASSERT_TRUE(nx::fast::interpolate_palette_about_root(a, moved, 0.5f, out));
    ModelTransform inverse_b, la, lb, half, expected;
    ASSERT_TRUE(nx::fast::invert_affine_3x4(b.matrices[nx::fast::kPaletteRoot], inverse_b));
    ASSERT_TRUE(nx::fast::compose_affine_3x4(inverse_root, a.matrices[40], la));
    ASSERT_TRUE(nx::fast::compose_affine_3x4(inverse_b, moved.matrices[40], lb));
    nx::fast::lerp_affine_rows(la, lb, 0.5f, half);
    ASSERT_TRUE(nx::fast::compose_affine_3x4(out.matrices[nx::fast::kPaletteRoot], half, expected));
    expect_near(out.matrices[40], expected, 1e-4f, "moved bone");
}

TEST(TransformMath, PaletteEndsAreTheRowLerpAndNonFiniteInputIsRefused) {
    const ModelPalette a = sample_palette(1), b = sample_palette(9);
    // At exactly 0 and 1 the result must match the row blend bit for bit, so no rounding from
    // inverting the root and composing again may show in it.
    for (const float t : {0.0f, 1.0f}) {
        ModelPalette out;
        ASSERT_TRUE(nx::fast::interpolate_palette_about_root(a, b, t, out));
        for (size_t i = 0; i < nx::fast::kPaletteMatrices; ++i) {
            ModelTransform expected;
            nx::fast::lerp_affine_rows(a.matrices[i], b.matrices[i], t, expected);
            ASSERT_TRUE(same_bits(&out.matrices[i], &expected, 64)) << "t " << t << " bone " << i;
        }
    }
    ModelPalette bad = b;
    // Entry 11, the z translation, is the last one in the three rows that are examined. The later
    // NaN in entry 15 is the matching case just outside them.
    bad.matrices[102].m[11] = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(nx::fast::palette_is_finite(bad));
    ModelPalette out, before;
    // A byte pattern in the output shows up any partial write before the refusal, which a fresh,
    // unset palette could not.
    std::memset(&out, 0x5a, sizeof out);
    before = out;
    EXPECT_FALSE(nx::fast::interpolate_palette_about_root(a, bad, 0.5f, out));
    EXPECT_TRUE(same_bits(&out, &before, sizeof out)) << "out untouched";
    bad.matrices[102].m[11] = 0.0f;
    bad.matrices[102].m[15] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(nx::fast::palette_is_finite(bad)) << "row 3 is not examined";
}

TEST(TransformMath, InversesUndoTheTransformAndRefuseNearSingularOnes) {
    const double axis[3] = {0.36, 0.48, 0.8};
    const double scale[3] = {2.0, 0.5, 3.0};
    const double move[3] = {12, -7, 4};
    const ModelTransform m = rigid(33, axis, scale, move);
    ModelTransform identity{};
    identity.m[0] = identity.m[5] = identity.m[10] = identity.m[15] = 1.0f;
    // Both functions are held to the full affine inverse. With a translation of (12, -7, 4), a
    // result that inverted only the 3x3 part would leave a translation in the product and fail.
    for (const auto invert : {&nx::fast::invert_affine_3x4, &nx::fast::invert_3x3}) {
        ModelTransform inverse, product;
        ASSERT_TRUE(invert(m, inverse));
        ASSERT_TRUE(nx::fast::compose_affine_3x4(m, inverse, product));
        expect_near(product, identity, 1e-5f, "m . inverse");
        ASSERT_TRUE(nx::fast::compose_affine_3x4(inverse, m, product));
        expect_near(product, identity, 1e-5f, "inverse . m");

        // Scaled by 0.001 on all three axes, det is 1e-9.
        const double tiny[3] = {0.001, 0.001, 0.001};
        ModelTransform poisoned;
        // The NaNs must survive the refused call. They are compared by their bytes because a NaN
        // is unequal to itself under ==.
        for (float& v : poisoned.m) v = std::numeric_limits<float>::quiet_NaN();
        const ModelTransform before = poisoned;
        EXPECT_FALSE(invert(rigid(10, axis, tiny, move), poisoned));
        EXPECT_TRUE(same_bits(&poisoned, &before, 64)) << "out untouched";
    }
}

TEST(TransformMath, CompositionAppliesBFirst) {
    ModelTransform shift{}, turn = about_z(90), out;
    shift.m[0] = shift.m[5] = shift.m[10] = shift.m[15] = 1.0f;
    shift.m[3] = 1.0f; // x += 1
    ASSERT_TRUE(nx::fast::compose_affine_3x4(turn, shift, out));
    // Shift first, then turn: the translation (1, 0, 0) turns to (0, 1, 0).
    EXPECT_NEAR(out.m[3], 0.0f, 1e-6f);
    EXPECT_NEAR(out.m[7], 1.0f, 1e-6f);
    ModelTransform huge = shift;
    // The product 3e38 * 3e38 = 9e76 is beyond the range of float, about 3.4e38, so entry 0 of the
    // result is infinite and the call must return false.
    huge.m[0] = 3e38f;
    EXPECT_FALSE(nx::fast::compose_affine_3x4(huge, huge, out)) << "an infinite product";
}

TEST(TransformMath, FrameDistanceRecognisesTheSameRigidObject) {
    const double axis[3] = {0.0, 0.6, 0.8};
    const double move[3] = {0, 0, 0};
    nx::fast::RigidFrameFeatures base;
    nx::fast::rigid_frame_features(rigid(10, axis, kOne, move), base);
    ASSERT_EQ(base.valid, 1);
    ASSERT_EQ(base.mirrored, 0);
    const double bigger[3] = {1.2, 1.2, 1.2}, slightly[3] = {1.1, 1.1, 1.1},
                 mirrored[3] = {-1, 1, 1};
    // The accepted and refused cases bracket the limits: a scale ratio between 1.1 and 1.2, and an
    // angle between 44 and 50 degrees. Each frame is valid on its own, the mirror included, so a
    // refusal comes from comparing the two.
    const struct {
        const char* name;
        ModelTransform m;
        bool accepted;
    } cases[] = {
        {"scale ratio 1.2", rigid(10, axis, bigger, move), false},
        {"50 degrees", rigid(60, axis, kOne, move), false},
        {"mirrored", rigid(10, axis, mirrored, move), false},
        {"scale ratio 1.1", rigid(10, axis, slightly, move), true},
        {"44 degrees", rigid(54, axis, kOne, move), true},
    };
    for (const auto& c : cases) {
        nx::fast::RigidFrameFeatures other;
        nx::fast::rigid_frame_features(c.m, other);
        ASSERT_EQ(other.valid, 1) << c.name;
        double score = -1;
        EXPECT_EQ(nx::fast::rigid_frame_distance(base, other, 4.0f, score), c.accepted) << c.name;
        if (c.accepted) {
            // The distance passed in is 4, so a difference in scale or rotation has to add
            // something to the score.
            EXPECT_GT(score, 4.0) << c.name;
        }
    }
    double same = -1;
    ASSERT_TRUE(nx::fast::rigid_frame_distance(base, base, 2.5f, same));
    EXPECT_EQ(same, 2.5) << "identical frames score the distance alone";

    ModelTransform sheared = about_z(0);
    // The cosine is about 0.01: too much for these features, yet below the 0.025 that the rigid
    // interpolation still accepts.
    sheared.m[1] = 0.01f; // columns 0 and 1 no longer orthogonal within 0.001
    nx::fast::RigidFrameFeatures refused;
    // Every byte starts nonzero, so valid can only read 0 afterwards if the call wrote it.
    std::memset(&refused, 0xff, sizeof refused);
    nx::fast::rigid_frame_features(sheared, refused);
    EXPECT_EQ(refused.valid, 0);
    EXPECT_FALSE(nx::fast::rigid_frame_distance(refused, base, 0.0f, same));
}

// The rigid interpolation and the palette blend as the plain scalar
// arithmetic they are defined by, one entry at a time: the library computes
// several entries an instruction, which must not change a bit.
namespace scalar {

float root(float v) {
    return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(v)));
}

// Decides whether a transform can be split into rotation and scale, and stores the column lengths
// in s. It needs finite lengths of at least 1e-6, a positive determinant and column cosines of at
// most 0.025. After a false return s may be only partly written.
bool scales(const ModelTransform& m, float s[3]) {
    const auto at = [&](int i, int j) { return m.m[i * 4 + j]; };
    for (int j = 0; j < 3; ++j) {
        s[j] = root(at(0, j) * at(0, j) + at(1, j) * at(1, j) + at(2, j) * at(2, j));
        // The finite test also catches finite entries whose squares overflow. The lower limit must
        // come before the cosine test, which divides by these lengths.
        if (!std::isfinite(s[j]) || s[j] < 1e-6f) return false;
    }
    const float det = at(0, 0) * (at(1, 1) * at(2, 2) - at(1, 2) * at(2, 1)) -
                      at(0, 1) * (at(1, 0) * at(2, 2) - at(1, 2) * at(2, 0)) +
                      at(0, 2) * (at(1, 0) * at(2, 1) - at(1, 1) * at(2, 0));
    // Written as a negated > so that a NaN determinant is refused together with zero and negative
    // ones; det <= 0 would let a NaN through.
    if (!(det > 0.0f)) return false;
    for (const auto& [i, j] : {std::pair{0, 1}, {0, 2}, {1, 2}}) {
        const float dot = at(0, i) * at(0, j) + at(1, i) * at(1, j) + at(2, i) * at(2, j);
        if (std::fabs(dot) / (s[i] * s[j]) > 0.025f) return false;
    }
    return true;
}

// Divides the scale out of each column, then uses Shepperd's method: it solves first for a
// component that is not small and gets the other three by dividing by four times that component.
void quaternion(const ModelTransform& m, const float s[3], float q[4]) {
    float r[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i][j] = m.m[i * 4 + j] / s[j];
    const float trace = r[0][0] + r[1][1] + r[2][2];
    float w, x, y, z;
    // A positive trace means k is more than 2. Otherwise the largest diagonal entry is used, which
    // keeps k at about 2 or more for a rotation. A half turn about z has the diagonal -1, -1, 1
    // and trace -1, so it reaches the last case with k = 2 * sqrt(4) = 4 and z = 1.
    if (trace > 0.0f) {
        const float k = 2.0f * root(trace + 1.0f);
        w = k / 4.0f, x = (r[2][1] - r[1][2]) / k, y = (r[0][2] - r[2][0]) / k,
        z = (r[1][0] - r[0][1]) / k;
    } else if (r[0][0] > r[1][1] && r[0][0] > r[2][2]) {
        // The comparisons are strict, so equal diagonal entries fall through to a later case: with
        // r00 = r11 this one is skipped and y is solved for first. The library has to break ties
        // the same way to give the same bits.
        const float k = 2.0f * root(1.0f + r[0][0] - r[1][1] - r[2][2]);
        w = (r[2][1] - r[1][2]) / k, x = k / 4.0f, y = (r[0][1] + r[1][0]) / k,
        z = (r[0][2] + r[2][0]) / k;
    } else if (r[1][1] > r[2][2]) {
        const float k = 2.0f * root(1.0f + r[1][1] - r[0][0] - r[2][2]);
        w = (r[0][2] - r[2][0]) / k, x = (r[0][1] + r[1][0]) / k, y = k / 4.0f,
        z = (r[1][2] + r[2][1]) / k;
    } else {
        const float k = 2.0f * root(1.0f + r[2][2] - r[0][0] - r[1][1]);
        w = (r[1][0] - r[0][1]) / k, x = (r[0][2] + r[2][0]) / k, y = (r[1][2] + r[2][1]) / k,
        z = k / 4.0f;
    }
    const float length = root(w * w + x * x + y * y + z * z);
    // The commas make the four divisions one statement, so all of them depend on the test.
    // Normalising is needed because shear within the limit and rounding leave the length slightly
    // off 1.
    if (length > 1e-8f) w /= length, x /= length, y /= length, z /= length;
    q[0] = w, q[1] = x, q[2] = y, q[3] = z;
}

ModelTransform interpolate(const ModelTransform& a, const ModelTransform& b, float t) {
    // Starting from B supplies row 3. Both the entry-wise path and the rigid path write only the
    // first 12 entries.
    ModelTransform out = b;
    float sa[3], sb[3], q0[4], q1[4], q[4];
    const auto entry_wise = [&] {
        for (int i = 0; i < 12; ++i) out.m[i] = a.m[i] + t * (b.m[i] - a.m[i]);
        return out;
    };
    if (!scales(a, sa) || !scales(b, sb)) return entry_wise();
    quaternion(a, sa, q0);
    quaternion(b, sb, q1);
    // q and -q stand for the same rotation, so negating q1 changes no input; it only selects the
    // shorter of the two arcs.
    if (q0[0] * q1[0] + q0[1] * q1[1] + q0[2] * q1[2] + q0[3] * q1[3] < 0.0f)
        for (float& c : q1) c = -c;
    // A straight blend that is normalised afterwards, not a constant-speed turn. For rotations 90
    // degrees apart, t = 0.25 gives about 21.6 degrees and not 22.5, while the ends and the
    // midpoint agree.
    for (int k = 0; k < 4; ++k) q[k] = q0[k] + t * (q1[k] - q0[k]);
    const float length = root(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (length <= 1e-8f) return entry_wise();
    for (float& c : q) c /= length;
    const float w = q[0], x = q[1], y = q[2], z = q[3];
    const float r[3][3] = {
        {1.0f - 2.0f * (y * y + z * z), 2.0f * (x * y - w * z), 2.0f * (x * z + w * y)},
        {2.0f * (x * y + w * z), 1.0f - 2.0f * (x * x + z * z), 2.0f * (y * z - w * x)},
        {2.0f * (x * z - w * y), 2.0f * (y * z + w * x), 1.0f - 2.0f * (x * x + y * y)},
    };
    // Lengths are blended apart from the rotation and multiplied back into the columns, and the
    // translation is blended by itself. Regrouping these expressions can change the last bit and
    // so fail the bit comparisons.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) out.m[i * 4 + j] = r[i][j] * (sa[j] + t * (sb[j] - sa[j]));
        out.m[i * 4 + 3] = a.m[i * 4 + 3] + t * (b.m[i * 4 + 3] - a.m[i * 4 + 3]);
    }
    return out;
}

// The product a . b, taking row 3 of both inputs as 0, 0, 0, 1 whatever they hold.
ModelTransform compose(const ModelTransform& a, const ModelTransform& b) {
    ModelTransform out{};
    for (int r = 0; r < 3; ++r)
        for (int j = 0; j < 4; ++j) {
            double sum = 0;
            // A product of two floats fits a double exactly, so only the additions round, and then
            // the conversion to float. The terms must be added in this order to keep the bits.
            for (int k = 0; k < 3; ++k)
                sum += static_cast<double>(a.m[r * 4 + k]) * static_cast<double>(b.m[k * 4 + j]);
            // B's implied 1 at the bottom of column 3 brings in A's translation; the other columns
            // have a 0 there.
            if (j == 3) sum += a.m[r * 4 + 3];
            out.m[r * 4 + j] = static_cast<float>(sum);
        }
    out.m[15] = 1.0f;
    return out;
}

} // namespace scalar

TEST(TransformMath, VectorFormsKeepTheBitsOfTheScalarArithmetic) {
    uint64_t state = 7;
    const auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<float>(state >> 40) / 16777216.0f; // [0, 1)
    };
    const auto any_rigid = [&] {
        // A braced list is evaluated from left to right, so the draws have a fixed order and an
        // input number from a failure message can be reproduced.
        const double axis_raw[3] = {next() - 0.5, next() - 0.5, next() - 0.5};
        const double n = std::sqrt(axis_raw[0] * axis_raw[0] + axis_raw[1] * axis_raw[1] +
                                   axis_raw[2] * axis_raw[2]) +
                         1e-9;
        const double axis[3] = {axis_raw[0] / n, axis_raw[1] / n, axis_raw[2] / n};
        // Factors from 0.2 up to 4.2 stay far above the shortest usable column, so any_rigid
        // itself does not cause the entry-wise fallback.
        const double scale[3] = {0.2 + 4 * next(), 0.2 + 4 * next(), 0.2 + 4 * next()};
        const double move[3] = {200 * next() - 100, 200 * next() - 100, 200 * next() - 100};
        return rigid(360 * next(), axis, scale, move);
    };
    int rigid_cases = 0;
    for (int k = 0; k < 20000; ++k) {
        ModelTransform a = any_rigid(), b = any_rigid();
        if (k % 10 == 1) b.m[1] += 0.2f;           // sheared: entry-wise
        if (k % 10 == 2) b = turned_locally(a, 3); // close: the same Shepperd case
        // Two inputs in seven use the exact ends, which next() would hardly ever hit at 0 and
        // cannot reach at 1.
        const float t = k % 7 == 0 ? 0.0f : k % 7 == 1 ? 1.0f : next();
        ModelTransform out;
        nx::fast::interpolate_rigid_transform(a, b, t, out);
        const ModelTransform expected = scalar::interpolate(a, b, t);
        ASSERT_TRUE(same_bits(&out, &expected, 64)) << "input " << k;
        float sa[3], sb[3];
        rigid_cases += scalar::scales(a, sa) && scalar::scales(b, sb);
        ModelTransform composed;
        nx::fast::compose_affine_3x4(a, b, composed);
        const ModelTransform expected_product = scalar::compose(a, b);
        ASSERT_TRUE(same_bits(&composed, &expected_product, 64)) << "product " << k;
    }
    // One pair in ten is sheared, so about 18000 of the 20000 should be rigid. The lower bound
    // guards against a change of inputs that sends most of them down the entry-wise path
    // unnoticed.
    EXPECT_GT(rigid_cases, 15000) << "the inputs exercise the rigid path";

    static ModelPalette pa, pb, out, expected;
    const ModelTransform root_a = any_rigid(), root_b = any_rigid();
    for (size_t i = 0; i < nx::fast::kPaletteMatrices; ++i) {
        const ModelTransform bone = any_rigid();
        // The palettes are built with the scalar product, so these inputs do not depend on the
        // library function under test.
        pa.matrices[i] = scalar::compose(root_a, bone);
        pb.matrices[i] = scalar::compose(root_b, bone);
        // Moves each bone of B, the root included, by 0.5 in y after the product, so that poses
        // relative to the root differ between the two ends.
        pb.matrices[i].m[7] += 0.5f;
    }
    const float t = 0.37f;
    ASSERT_TRUE(nx::fast::interpolate_palette_about_root(pa, pb, t, out));
    ModelTransform inverse_a, inverse_b;
    // The inverses come from the library, as there is no scalar form of them here. This comparison
    // therefore covers the blend and not the inversion.
    ASSERT_TRUE(nx::fast::invert_affine_3x4(pa.matrices[15], inverse_a));
    ASSERT_TRUE(nx::fast::invert_affine_3x4(pb.matrices[15], inverse_b));
    const ModelTransform root = scalar::interpolate(pa.matrices[15], pb.matrices[15], t);
    for (size_t i = 0; i < nx::fast::kPaletteMatrices; ++i) {
        // The root is stored as interpolated; sending it through its own inverse and back would
        // add rounding.
        if (i == 15) {
            expected.matrices[i] = root;
            continue;
        }
        const ModelTransform la = scalar::compose(inverse_a, pa.matrices[i]),
                             lb = scalar::compose(inverse_b, pb.matrices[i]);
        ModelTransform local = lb;
        // The weights are applied in double as (1 - t) * la + t * lb, unlike the float form a + t
        // * (b - a) in interpolate. The two round differently, so they cannot be exchanged.
        for (int e = 0; e < 12; ++e)
            local.m[e] = static_cast<float>((1.0 - t) * la.m[e] + static_cast<double>(t) * lb.m[e]);
        expected.matrices[i] = scalar::compose(root, local);
    }
    EXPECT_TRUE(same_bits(&out, &expected, sizeof out)) << "the palette blend";
}

} // namespace

namespace {

// Transforms at the edges of the rigid path: every Shepperd case and the
// boundaries between them, half turns, columns at and below the shortest
// usable length, mirrors, shears either side of the limit, subnormal,
// signed-zero, huge and non-finite entries. Every pair, at fractions inside
// and outside [0, 1], must give the scalar arithmetic's bits.
std::vector<ModelTransform> edge_transforms() {
    const double x[3] = {1, 0, 0}, y[3] = {0, 1, 0},
                 xy[3] = {0.7071067811865476, 0.7071067811865476, 0};
    const double diagonal[3] = {0.5773502691896258, 0.5773502691896258, 0.5773502691896258};
    // Makes the three axes below unit length. A half turn about tie_01 has r00 = r11 = 2 * 0.62 *
    // 0.62 - 1 = -0.2312 and r22 = -0.5376, so the two largest diagonal entries tie.
    const double c = std::sqrt(1 - 2 * 0.62 * 0.62);
    const double tie_01[3] = {0.62, 0.62, c}, tie_12[3] = {c, 0.62, 0.62},
                 tie_02[3] = {0.62, c, 0.62};
    const double uneven[3] = {2, 0.5, 3}, tiny[3] = {5e-7, 1, 1}, short_enough[3] = {2e-6, 1, 1};
    // 3e38 is close to the largest float, about 3.4e38, so stepping outside [0, 1], as with t =
    // 1.75, overflows the translation.
    const double moved[3] = {10, -20, 30}, far[3] = {1e30, -1e30, 3e38};
    std::vector<ModelTransform> edges = {
        about_z(0),
        about_z(180),
        about_z(-179.99),
        about_z(100),
        about_z(-100),
        rigid(180, x, kOne, moved),
        rigid(180, y, uneven, kNone),
        rigid(179.9, x, kOne, kNone),
        rigid(90, x, uneven, moved),
        rigid(-90, y, kOne, kNone),
        rigid(120, diagonal, kOne, kNone), // a permutation: trace 0
        rigid(240, diagonal, uneven, kNone),
        rigid(180, xy, kOne, kNone), // r00 = r11: the tie between two cases
        // Half turns whose equal diagonal entries are not exact: a tie taken
        // the other way gives other bits.
        rigid(180, tie_01, kOne, kNone),
        rigid(180, tie_12, uneven, kNone),
        rigid(180, tie_02, kOne, moved),
        rigid(37, diagonal, tiny, kNone),
        rigid(37, diagonal, short_enough, kNone),
        rigid(37, diagonal, kOne, far),
        rigid(37, diagonal, uneven, kNone),
    };
    ModelTransform mirror = about_z(30);
    for (int i = 0; i < 3; ++i) mirror.m[i * 4] = -mirror.m[i * 4];
    ModelTransform zero_column = about_z(30);
    for (int i = 0; i < 3; ++i) zero_column.m[i * 4 + 2] = 0.0f;
    ModelTransform sheared = about_z(0), slightly_sheared = about_z(0);
    sheared.m[1] = 0.03f;          // the columns' cosine just over 0.025
    slightly_sheared.m[1] = 0.02f; // and just under
    // These entries are below the smallest normal float, about 1.2e-38. Arithmetic that flushed
    // such values to zero would give other bits.
    ModelTransform subnormal = about_z(0);
    subnormal.m[1] = 1e-40f;
    subnormal.m[4] = -1e-45f;
    subnormal.m[3] = 1e-42f;
    ModelTransform permutation{}; // x to y, y to z, z to x, with subnormal diagonal
    permutation.m[2] = permutation.m[4] = permutation.m[9] = 1.0f;
    // With the other two entries the diagonal sums to a subnormal just above zero, which selects
    // the positive-trace case. If subnormals were flushed, the trace would be 0 and the last case
    // would be chosen.
    permutation.m[0] = 1e-45f;
    permutation.m[5] = -1e-45f;
    permutation.m[10] = 3e-45f;
    permutation.m[15] = 1.0f;
    ModelTransform signed_zeros = about_z(90);
    signed_zeros.m[2] = -0.0f;
    signed_zeros.m[8] = -0.0f;
    ModelTransform huge = rigid(20, diagonal, kOne, kNone);
    // The length of column 0 becomes infinite although each entry is finite, so the pair must be
    // blended entry by entry.
    for (int i = 0; i < 3; ++i) huge.m[i * 4] *= 1e20f; // its squares overflow
    ModelTransform not_a_number = about_z(10), infinite = about_z(10), infinite_move = about_z(10);
    not_a_number.m[5] = std::numeric_limits<float>::quiet_NaN();
    infinite.m[0] = std::numeric_limits<float>::infinity();
    // scalar::scales does not look at the translation, so this transform stays on the rigid path.
    // With it as A and t = 0, 0 * infinity makes a NaN, one reason same_values accepts two NaNs.
    infinite_move.m[7] = -std::numeric_limits<float>::infinity();
    ModelTransform row3 = about_z(45);
    row3.m[12] = 7.0f;
    row3.m[15] = -2.0f;
    for (const ModelTransform& m :
         {mirror, zero_column, sheared, slightly_sheared, subnormal, permutation, signed_zeros,
          huge, not_a_number, infinite, infinite_move, row3})
        edges.push_back(m);
    return edges;
}

// Equal bits, or both NaN: a NaN's payload follows operand order, which the
// compiler may swap in the scalar form.
bool same_values(const ModelTransform& a, const ModelTransform& b) {
    for (int i = 0; i < 16; ++i)
        if (!same_bits(&a.m[i], &b.m[i], 4) && !(std::isnan(a.m[i]) && std::isnan(b.m[i])))
            return false;
    return true;
}

TEST(TransformMath, EdgeTransformsKeepTheBitsOfTheScalarArithmetic) {
    const std::vector<ModelTransform> edges = edge_transforms();
    const float fractions[] = {0.0f, 1.0f, 0.37f, 0.5f, -0.25f, 1.75f, 1e-30f, 0.999999f};
    int rigid_pairs = 0;
    for (size_t i = 0; i < edges.size(); ++i)
        for (size_t j = 0; j < edges.size(); ++j) {
            float sa[3], sb[3];
            rigid_pairs += scalar::scales(edges[i], sa) && scalar::scales(edges[j], sb);
            for (const float t : fractions) {
                ModelTransform out;
                // Known bytes in the output make an entry the call failed to write show up as a
                // mismatch.
                std::memset(&out, 0xa5, sizeof out);
                nx::fast::interpolate_rigid_transform(edges[i], edges[j], t, out);
                const ModelTransform expected = scalar::interpolate(edges[i], edges[j], t);
                ASSERT_TRUE(same_values(out, expected))
                    << "transforms " << i << " and " << j << " at t = " << t;
            }
        }
    // By the rules in scalar::scales, 25 of the 32 transforms are usable, which gives 25 * 25 =
    // 625 rigid pairs out of 1024. The bound leaves room for adding more refused transforms.
    EXPECT_GT(rigid_pairs, 250) << "most pairs take the rigid path";
}

} // namespace
