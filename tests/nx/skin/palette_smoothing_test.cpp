// Palette smoothing of the recognised skins: skin A's tracker (fast-frame
// reset, separate instances, repeats in a frame, a cut, the skeleton blend
// about its root and its fall-backs) and skin B's recognition, slot table
// and slot history, driven through the replay thread's stamps as a
// submission's replay sets them.
#include "nx/core/transform_math.h"
#include "nx/nvn/queue/replay_stamps.h"
#include "nx/skin/palette_smoothing.h"
#include "nx/skin/skin_dispatch.h"
#include "nx/skin/slot_palette_history.h"
#include "nx/skin/uniform_substitution.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

namespace nx::nvn::replay {
namespace {

using nx::fast::ModelTransform;
using nx::pace::make_pacing_word;
using nx::pace::PacingWord;

// The fraction says how far the frame lies between the previous tick's pose and this one's, and
// travels as the raw bits of a float.
PacingWord fast(uint32_t tick, float fraction) {
    return make_pacing_word(tick, std::bit_cast<uint32_t>(fraction), true);
}
// With the fast flag off, smoothing hands palettes back unchanged and drops its history.
PacingWord slow(uint32_t tick) {
    return make_pacing_word(tick, 0, false);
}

// Matrices are stored row by row, so the translation sits in elements 3, 7 and 11.
ModelTransform translation(float x, float y, float z) {
    return {{1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z, 0, 0, 0, 1}};
}

// The sine and cosine are worked out in double and narrowed once, which keeps the rotation close
// to orthonormal. Element 0 holds the cosine and element 4 the sine, so a test can read the angle
// back.
ModelTransform turn_z(float degrees, float x, float y, float z) {
    const double r = degrees * std::numbers::pi / 180.0;
    const float c = static_cast<float>(std::cos(r)), s = static_cast<float>(std::sin(r));
    return {{c, -s, 0, x, s, c, 0, y, 0, 0, 1, z, 0, 0, 0, 1}};
}

using Palette = std::vector<ModelTransform>;

// Every matrix a translation by (x + i, y, z).
Palette skin_a(float x, float y = 0, float z = 0) {
    // Adding the index to x gives each matrix its own value, so a result taken from the wrong
    // matrix shows: in skin_a(2), matrix 20 stands at x = 22.
    Palette p(kSkinAMatrices);
    for (uint32_t i = 0; i < kSkinAMatrices; ++i) p[i] = translation(x + float(i), y, z);
    return p;
}

const ModelTransform* matrices(const void* p) {
    return static_cast<const ModelTransform*>(p);
}

// This is FNV-1a and must give the same digest as the recogniser's own pass over the source, or
// the row a test installs would not match.
uint64_t fnv1a(const std::vector<uint8_t>& bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
    return h;
}

// The palette tracker is process-wide, so it is emptied on both sides of each test. Tests go
// through smooth and then inspect the tracker's records directly.
class SkinAPalettes : public ::testing::Test {
protected:
    void SetUp() override {
        palette_tracker().reset();
        // This clears the substitution mark that an earlier dispatch may have left set.
        begin_skin_dispatch();
    }
    void TearDown() override {
        palette_tracker().reset();
        stamp_replay_thread(0, 0);
    }
    // The frame and pacing word are not arguments of the smoothing call, which takes them from the
    // replay thread's stamp, so the stamp has to come first. The binding stands for the address
    // the palette is bound at.
    static const void* smooth(const Palette& p, uint64_t frame, PacingWord word, uint64_t binding) {
        stamp_replay_thread(frame, word);
        return smooth_skin_palette_4160(p.data(), kSkinAPaletteBytes, kSkinAVertices, binding);
    }
};

TEST_F(SkinAPalettes, OnlyTheRecognisedShapeIsTracked) {
    const Palette p = skin_a(0);
    // The frame is a fast one, so the refusals below come from the shape and not from the pacing.
    stamp_replay_thread(1, fast(1, 0.5f));
    // Each call misses the recognised shape in one respect: one vertex too few, one 64-byte matrix
    // too few, then no palette. Each must return its input pointer and leave no record.
    EXPECT_EQ(smooth_skin_palette_4160(p.data(), kSkinAPaletteBytes, kSkinAVertices - 1, 1),
              p.data());
    EXPECT_EQ(smooth_skin_palette_4160(p.data(), kSkinAPaletteBytes - 64, kSkinAVertices, 1),
              p.data());
    EXPECT_EQ(smooth_skin_palette_4160(nullptr, kSkinAPaletteBytes, kSkinAVertices, 1), nullptr);
    EXPECT_TRUE(palette_tracker().records.empty());
}

TEST_F(SkinAPalettes, ASlowFrameHandsBackItsInputAndEmptiesTheTracker) {
    const Palette p = skin_a(0);
    EXPECT_EQ(smooth(p, 1, slow(1), 0x100), p.data());
    EXPECT_TRUE(palette_tracker().records.empty());
    EXPECT_FALSE(skin_dispatch_marks().substitution);

    // The first palette seen on a fast frame already comes back from the record's own buffer.
    // There is no earlier tick to blend with, so the bytes equal the input, yet it counts as a
    // substitution.
    const void* out = smooth(p, 2, fast(1, 0.5f), 0x100);
    EXPECT_NE(out, p.data()) << "a new record's output, holding the input";
    EXPECT_EQ(std::memcmp(out, p.data(), kSkinAPaletteBytes), 0);
    EXPECT_TRUE(skin_dispatch_marks().substitution);
    EXPECT_EQ(palette_tracker().records.size(), 1u);
    EXPECT_TRUE(palette_tracker().active);

    // The mark set by the fast frame is cleared here, so the last check tells whether the slow
    // call set it again.
    begin_skin_dispatch();
    EXPECT_EQ(smooth(p, 3, slow(1), 0x100), p.data());
    EXPECT_TRUE(palette_tracker().records.empty()) << "the first slow call empties it";
    EXPECT_TRUE(palette_tracker().history.histories.empty());
    EXPECT_FALSE(palette_tracker().active);
    EXPECT_FALSE(skin_dispatch_marks().substitution);
}

TEST_F(SkinAPalettes, TwoInstancesKeepTheirOwnRecordsAndHistories) {
    // Two characters 10 units apart, each moving 2 units in x per tick.
    smooth(skin_a(0), 1, fast(1, 0.5f), 0x100);
    smooth(skin_a(10), 1, fast(1, 0.5f), 0x200);
    smooth(skin_a(2), 2, fast(2, 0.5f), 0x100);
    smooth(skin_a(12), 2, fast(2, 0.5f), 0x200);
    // Mid-tick: each is halfway between its own two ticks.
    const Palette a = skin_a(2), b = skin_a(12);
    // Frame 3 is still in tick 2 and repeats that tick's palettes, so the blend must run from tick
    // 1 to tick 2 and not from the palette of the frame before.
    const void* first = smooth(a, 3, fast(2, 0.5f), 0x100);
    const void* second = smooth(b, 3, fast(2, 0.5f), 0x200);
    ASSERT_EQ(palette_tracker().records.size(), 2u);
    EXPECT_EQ(palette_tracker().history.histories.size(), 2u);
    EXPECT_NE(first, second);
    // Halfway between x = 0 and x = 2 is 1, and between 10 and 12 is 11. Matrix 20 adds its index,
    // giving 21 and 31. A history shared by the two instances would mix these values.
    EXPECT_FLOAT_EQ(matrices(first)[0].m[3], 1.0f);
    EXPECT_FLOAT_EQ(matrices(second)[0].m[3], 11.0f);
    EXPECT_FLOAT_EQ(matrices(first)[20].m[3], 21.0f);
    EXPECT_FLOAT_EQ(matrices(second)[20].m[3], 31.0f);
}

TEST_F(SkinAPalettes, ThePalettesRepeatInAFrameGetsTheSameOutput) {
    smooth(skin_a(0), 1, fast(1, 0.5f), 0x100);
    const Palette p = skin_a(2);
    const void* once = smooth(p, 2, fast(2, 0.25f), 0x100);
    // The returned pointer refers to the record's own buffer, which a later call could rewrite.
    // The bytes are saved so that the final check covers contents as well as the address.
    const std::vector<uint8_t> bytes(static_cast<const uint8_t*>(once),
                                     static_cast<const uint8_t*>(once) + kSkinAPaletteBytes);
    // The same matrices at another host address must still find the record, so matching cannot
    // rest on the palette's pointer.
    const Palette copy = p; // another draw of the same instance, other storage
    EXPECT_EQ(smooth(copy, 2, fast(2, 0.25f), 0x100), once);
    EXPECT_EQ(smooth(p, 2, fast(2, 0.25f), 0x100), once);
    EXPECT_EQ(std::memcmp(once, bytes.data(), kSkinAPaletteBytes), 0);
    EXPECT_EQ(palette_tracker().records.size(), 1u);
}

// The binding stays the same here, so the distance alone has to separate the records. Without
// that, a teleport or a reused address would be smeared across the gap.
TEST_F(SkinAPalettes, ARootMoved250UnitsStartsANewRecord) {
    smooth(skin_a(0), 1, fast(1, 0.5f), 0x100);
    const uint64_t first = palette_tracker().records[0]->id;
    const Palette far = skin_a(250);
    const void* out = smooth(far, 2, fast(2, 0.5f), 0x100);
    // The old record is kept beside the new one; a cut adds a record and does not replace any.
    ASSERT_EQ(palette_tracker().records.size(), 2u);
    EXPECT_NE(palette_tracker().records[1]->id, first);
    EXPECT_EQ(out, palette_tracker().records[1]->output.data());
    EXPECT_EQ(std::memcmp(out, far.data(), kSkinAPaletteBytes), 0) << "no blend across a cut";
}

TEST_F(SkinAPalettes, ANewTickBlendsTheSkeletonAboutItsRoot) {
    // The root turns 0 to 90 degrees about z and moves; the other matrices
    // hang off it at fixed local offsets.
    Palette before(kSkinAMatrices), after(kSkinAMatrices);
    // The root turns a quarter circle and moves 4 units in x, which is far enough for a rigid
    // blend and a row blend to differ clearly.
    before[kSkinARoot] = turn_z(0, 1, 2, 3);
    after[kSkinARoot] = turn_z(90, 5, 2, 3);
    for (uint32_t i = 0; i < kSkinAMatrices; ++i) {
        if (i == kSkinARoot) continue;
        // The local transform depends on the index alone and is the same in both ticks, so a
        // correct blend must leave it unchanged too.
        const ModelTransform local = turn_z(float(i), float(i) * 0.5f, 1.0f, -float(i) * 0.25f);
        ASSERT_TRUE(nx::fast::compose_affine_3x4(before[kSkinARoot], local, before[i]));
        ASSERT_TRUE(nx::fast::compose_affine_3x4(after[kSkinARoot], local, after[i]));
    }
    // This call only supplies the earlier tick; the next one does the blending.
    smooth(before, 1, fast(1, 0.0f), 0x100);
    const void* out = smooth(after, 2, fast(2, 0.25f), 0x100);
    ASSERT_NE(out, after.data());
    const ModelTransform* o = matrices(out);

    ModelTransform root{};
    nx::fast::interpolate_rigid_transform(before[kSkinARoot], after[kSkinARoot], 0.25f, root);
    EXPECT_EQ(std::memcmp(&o[kSkinARoot], &root, 64), 0);
    // A pure turn about z, strictly between the two: orthonormal, unlike the
    // row blend, which would shrink it.
    const float* r = o[kSkinARoot].m;
    // Elements 4 and 0 are the sine and cosine, so atan2 gives back the angle. The bounds only
    // require it to lie strictly between the two poses.
    const double angle = std::atan2(r[4], r[0]) * 180 / std::numbers::pi;
    EXPECT_GT(angle, 1.0);
    EXPECT_LT(angle, 89.0);
    // A row blend would make the first column (0.75, 0.25), with a squared length of 0.625, so
    // this check tells the two methods apart.
    EXPECT_NEAR(r[0] * r[0] + r[4] * r[4], 1.0, 1e-5);
    EXPECT_NEAR(r[1] * r[1] + r[5] * r[5], 1.0, 1e-5);
    EXPECT_NEAR(r[0] * r[1] + r[4] * r[5], 0.0, 1e-5);
    EXPECT_NEAR(r[10], 1.0, 1e-6);
    EXPECT_NEAR(r[3], 2.0, 1e-5) << "the translation a quarter of the way";

    ModelTransform inverse{};
    // Multiplying a bone by the inverse of the blended root leaves the bone's local transform,
    // which can then be compared with the one it was built from. The tolerance allows for rounding
    // in the inverse and the product.
    ASSERT_TRUE(nx::fast::invert_affine_3x4(o[kSkinARoot], inverse));
    for (uint32_t i = 0; i < kSkinAMatrices; ++i) {
        if (i == kSkinARoot) continue;
        const ModelTransform local = turn_z(float(i), float(i) * 0.5f, 1.0f, -float(i) * 0.25f);
        ModelTransform relative{};
        ASSERT_TRUE(nx::fast::compose_affine_3x4(inverse, o[i], relative));
        for (int k = 0; k < 12; ++k)
            EXPECT_NEAR(relative.m[k], local.m[k], 1e-4) << "matrix " << i << " float " << k;
    }
}

TEST_F(SkinAPalettes, EveryFrameOfATickBlendsItsOwnPair) {
    // What the record keeps from a tick's first blend must be that pair's:
    // each frame equals a fresh blend of the two ticks it lies between.
    std::vector<Palette> ticks;
    for (int k = 0; k < 4; ++k) {
        Palette p(kSkinAMatrices);
        p[kSkinARoot] = turn_z(15.0f * float(k), float(k), 0, 0);
        for (uint32_t i = 0; i < kSkinAMatrices; ++i)
            if (i != kSkinARoot) {
                // The local transforms change with the tick as well, so anything kept from an
                // earlier pair of ticks would give wrong bones and not only a wrong root.
                const ModelTransform local = turn_z(float(i + k), 0.1f * float(i), 0.5f, 0);
                ASSERT_TRUE(nx::fast::compose_affine_3x4(p[kSkinARoot], local, p[i]));
            }
        ticks.push_back(p);
    }
    uint64_t frame = 1;
    // The first call fills the history with tick 1. Index k in the list is tick k + 1 in the
    // pacing word, so ticks[1] arrives as tick 2.
    smooth(ticks[0], frame++, fast(1, 0.5f), 0x100);
    for (uint32_t k = 1; k < ticks.size(); ++k)
        for (const float e : {0.0f, 0.25f, 0.5f, 0.75f}) {
            // Each tick is drawn on four frames with a growing fraction. The first has to take up
            // the new pair, and the other three must reuse it without drifting.
            const void* out = smooth(ticks[k], frame++, fast(k + 1, e), 0x100);
            Palette fresh(kSkinAMatrices);
            ASSERT_TRUE(interpolate_skeleton_palette(ticks[k - 1].data(), ticks[k].data(), e,
                                                     fresh.data()));
            EXPECT_EQ(std::memcmp(out, fresh.data(), kSkinAPaletteBytes), 0)
                << "tick " << k << " fraction " << e;
        }
}

TEST_F(SkinAPalettes, OneInstanceUnderTwoBindingsSharesItsRecord) {
    // A second draw of the instance in the frame, bound elsewhere (a shadow
    // pass, say): its own address is remembered with the record.
    const Palette first = skin_a(0);
    const void* main_draw = smooth(first, 1, fast(1, 0.5f), 0x100);
    // The binding is new but the palette and frame are the same, so the call joins the existing
    // record, which then lists both addresses, 0x100 and 0x300.
    EXPECT_EQ(smooth(first, 1, fast(1, 0.5f), 0x300), main_draw);
    ASSERT_EQ(palette_tracker().records.size(), 1u);
    ASSERT_EQ(palette_tracker().records[0]->aliases.size(), 2u);
    // Next frame the second binding comes first: the record follows it, and
    // the first binding still finds the record through its alias.
    const Palette second = skin_a(2);
    const void* shadow_draw = smooth(second, 2, fast(2, 0.5f), 0x300);
    EXPECT_EQ(smooth(second, 2, fast(2, 0.5f), 0x100), shadow_draw);
    EXPECT_EQ(palette_tracker().records.size(), 1u);
    // Halfway between x = 0 and x = 2 is 1, so the history survived the change of leading binding.
    EXPECT_FLOAT_EQ(matrices(shadow_draw)[0].m[3], 1.0f) << "blended between the ticks";
}

TEST_F(SkinAPalettes, RecordsUnseenFor81FramesGoWhenOneIsMade) {
    smooth(skin_a(0), 1, fast(1, 0.5f), 0x100);
    // The second palette is 500 units away under another binding, so it gets its own record.
    smooth(skin_a(500), 2, fast(1, 0.5f), 0x200);
    ASSERT_EQ(palette_tracker().records.size(), 2u);
    // Frame 82: the first is 81 frames old, the second only 80.
    smooth(skin_a(1000), 82, fast(2, 0.5f), 0x300);
    // The count is still two because one record was dropped as the third was made. The survivor
    // keeps its place ahead of the new one.
    ASSERT_EQ(palette_tracker().records.size(), 2u);
    EXPECT_EQ(palette_tracker().records[0]->identity, 0x200u);
    EXPECT_EQ(palette_tracker().records[1]->identity, 0x300u);
}

// At fraction zero the result must be exact, not merely close, so the three affine rows (48 bytes)
// are compared bit for bit with no allowance for rounding.
TEST_F(SkinAPalettes, FractionZeroGivesThePreviousTicksRows) {
    Palette before(kSkinAMatrices), after(kSkinAMatrices);
    for (uint32_t i = 0; i < kSkinAMatrices; ++i) {
        before[i] = turn_z(float(i), float(i), 1, 2);
        after[i] = turn_z(float(i) + 30, float(i) + 3, 1, 2);
    }
    smooth(before, 1, fast(1, 0.5f), 0x100);
    const void* out = smooth(after, 2, fast(2, 0.0f), 0x100);
    for (uint32_t i = 0; i < kSkinAMatrices; ++i)
        EXPECT_EQ(std::memcmp(matrices(out)[i].m, before[i].m, 48), 0) << "matrix " << i;
}

TEST(SkeletonPalette, FallsBackToRowBlends) {
    Palette before(kSkinAMatrices), after(kSkinAMatrices);
    for (uint32_t i = 0; i < kSkinAMatrices; ++i) {
        before[i] = turn_z(float(i), float(i), 1, 2);
        after[i] = turn_z(float(i) + 40, float(i) + 3, 1, 2);
    }
    // The call must still report success when a root cannot be inverted, with each matrix, the
    // root included, equal to a plain row blend.
    const auto expect_row_blends = [&](const Palette& a, const Palette& b, const char* why) {
        Palette out(kSkinAMatrices);
        ASSERT_TRUE(interpolate_skeleton_palette(a.data(), b.data(), 0.25f, out.data())) << why;
        for (uint32_t i = 0; i < kSkinAMatrices; ++i) {
            ModelTransform lerp{};
            nx::fast::lerp_affine_rows(a[i], b[i], 0.25f, lerp);
            EXPECT_EQ(std::memcmp(&out[i], &lerp, 64), 0) << why << ": matrix " << i;
        }
    };
    Palette singular = after;
    // The three rotation columns are zeroed and the translation column is kept, so the values are
    // all finite but the root has no inverse.
    for (int k = 0; k < 12; ++k)
        if (k % 4 != 3) singular[kSkinARoot].m[k] = 0; // a root with no extent
    expect_row_blends(before, singular, "singular current root");
    Palette singular_before = before;
    // Only the previous root is singular this time, so the check has to cover both ends of the
    // blend and not just the current pose.
    singular_before[kSkinARoot] = singular[kSkinARoot];
    expect_row_blends(singular_before, after, "singular previous root");

    Palette out(kSkinAMatrices);
    Palette broken = after;
    // A single NaN in any bone's affine rows is handled differently from a singular root: the
    // function returns false and no row blend is expected.
    broken[3].m[5] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(interpolate_skeleton_palette(before.data(), broken.data(), 0.25f, out.data()));
}

TEST_F(SkinAPalettes, AJumpOrASkippedTickRestartsTheHistory) {
    smooth(skin_a(0), 1, fast(1, 0.5f), 0x100);
    smooth(skin_a(2), 2, fast(2, 0.5f), 0x100);
    // Two ticks on: the game's own palette, no blend.
    const Palette later = skin_a(4);
    // Frames 2 and 3 follow each other but the tick goes from 2 to 4. The stored pose is then two
    // ticks old, and blending from it would give the wrong speed.
    const void* out = smooth(later, 3, fast(4, 0.5f), 0x100);
    EXPECT_EQ(std::memcmp(out, later.data(), kSkinAPaletteBytes), 0);
    // The next tick blends from there again.
    const void* next = smooth(skin_a(6), 4, fast(5, 0.5f), 0x100);
    // The restart stored x = 4 as tick 4, so tick 5 at x = 6 blends halfway to 5.
    EXPECT_FLOAT_EQ(matrices(next)[0].m[3], 5.0f);
}

// Skin B: a source of 400 80-byte vertices the test installs the digest of.
class SkinBPalettes : public ::testing::Test {
protected:
    // Skin B is recognised by its source bytes, so a patterned source of 400 * 80 = 32000 bytes is
    // built and its digest installed before any smoothing. The slot table and history are
    // process-wide and start empty.
    void SetUp() override {
        source.resize(400 * 80);
        for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i * 7 + 3);
        const SkinSourceDigest rows[] = {{400, fnv1a(source)}};
        set_skin_b_source_digests_for_testing(rows);
        skin_b_slot_table().clear();
        skin_b_slot_history().clear();
        begin_skin_dispatch();
    }
    void TearDown() override {
        set_skin_b_source_digests_for_testing({});
        skin_b_slot_table().clear();
        skin_b_slot_history().clear();
        stamp_replay_thread(0, 0);
    }
    // Unlike skin A's call, this one passes no binding; it hands over the vertex source, its count
    // of 400 and its stride of 80 for recognition.
    const void* smooth(const Palette& p, uint64_t frame, PacingWord word,
                       const std::vector<uint8_t>& src) {
        stamp_replay_thread(frame, word);
        return smooth_skin_palette_1792(p.data(), kSkinBPaletteBytes, src.data(), src.size(), 400,
                                        80);
    }
    // The matrices share one x, the value that moves between ticks, while y holds the index and
    // shows whether a matrix kept its place.
    static Palette skin_b(float x) {
        Palette p(28);
        for (uint32_t i = 0; i < 28; ++i) p[i] = translation(x, float(i), 0);
        return p;
    }
    std::vector<uint8_t> source;
};

TEST_F(SkinBPalettes, AKnownSourceIsSmoothedBetweenTicks) {
    EXPECT_TRUE(recognise_skin_source_1792(source.data(), source.size(), 400, 80));
    const Palette first = skin_b(0), second = skin_b(4);
    // With one tick seen, skin B gets its own pointer back and no mark is set, where skin A would
    // already return a record's buffer.
    EXPECT_EQ(smooth(first, 1, fast(1, 0.5f), source), first.data()) << "one tick seen";
    EXPECT_FALSE(skin_dispatch_marks().substitution);
    const void* out = smooth(second, 2, fast(2, 0.5f), source);
    ASSERT_NE(out, second.data());
    EXPECT_TRUE(skin_dispatch_marks().substitution);
    // Halfway between x = 0 and x = 4 is 2. The next call stays in the same tick at a quarter and
    // so gives 1, still measured from the first palette.
    EXPECT_FLOAT_EQ(matrices(out)[5].m[3], 2.0f);
    out = smooth(second, 3, fast(2, 0.25f), source);
    ASSERT_NE(out, second.data());
    for (uint32_t i = 0; i < 28; ++i) {
        EXPECT_FLOAT_EQ(matrices(out)[i].m[3], 1.0f);
        EXPECT_FLOAT_EQ(matrices(out)[i].m[7], float(i));
    }
}

TEST_F(SkinBPalettes, OneChangedSourceByteIsNotSmoothed) {
    std::vector<uint8_t> changed = source;
    // Flipping one bit in the middle of the source is enough to change the digest.
    changed[1234] ^= 1;
    EXPECT_FALSE(recognise_skin_source_1792(changed.data(), changed.size(), 400, 80));
    const Palette first = skin_b(0), second = skin_b(4);
    smooth(first, 1, fast(1, 0.5f), changed);
    smooth(second, 2, fast(2, 0.5f), changed);
    // Three frames over two ticks would have produced a blend for the known source, so getting the
    // input back shows that the refusal lasts.
    EXPECT_EQ(smooth(second, 3, fast(2, 0.25f), changed), second.data());
    EXPECT_TRUE(skin_b_slot_table().slots.empty()) << "never observed";
    EXPECT_FALSE(skin_dispatch_marks().substitution);
    // The bytes are the known ones here, but the row was installed for 400 vertices, so the count
    // has to match as well as the digest.
    EXPECT_FALSE(recognise_skin_source_1792(source.data(), source.size(), 360, 80))
        << "another vertex count's row";
}

TEST_F(SkinBPalettes, AFractionAboveOneErasesTheSlotsHistory) {
    const Palette first = skin_b(0), second = skin_b(4);
    smooth(first, 1, fast(1, 0.5f), source);
    smooth(second, 2, fast(2, 0.5f), source);
    // The history must exist at this point, or finding it empty after the bad fraction would prove
    // nothing.
    ASSERT_EQ(skin_b_slot_history().map.histories.size(), 1u);
    // A fraction of 1.5 would reach past the current pose, so the palette is returned as it is and
    // the slot's stored ticks are dropped.
    EXPECT_EQ(smooth(second, 3, fast(2, 1.5f), source), second.data());
    EXPECT_TRUE(skin_b_slot_history().map.histories.empty());
    // The next fast frame starts anew: no blend until another tick.
    EXPECT_EQ(smooth(second, 4, fast(2, 0.5f), source), second.data());
}

TEST_F(SkinBPalettes, ASlowFrameClearsTheTableAndHistory) {
    smooth(skin_b(0), 1, fast(1, 0.5f), source);
    ASSERT_FALSE(skin_b_slot_table().slots.empty());
    const Palette p = skin_b(2);
    // One slow frame returns the input pointer and empties both structures, so a later fast frame
    // cannot blend with poses from before the slowdown.
    EXPECT_EQ(smooth(p, 2, slow(2), source), p.data());
    EXPECT_TRUE(skin_b_slot_table().slots.empty());
    EXPECT_TRUE(skin_b_slot_history().map.histories.empty());
}

// A slot follows one instance under a key by how near its matrix is to where it was last seen. The
// second half of the test fills one key to its limit to show when its slots are dropped.
TEST(MotionSlots, FollowAnInstanceAndClearAKeyPast4096) {
    MotionSlotTable table;
    const ModelTransform a = translation(0, 0, 0), moved = translation(30, 0, 0);
    const uint64_t id = table.observe(7, &a, 10);
    EXPECT_EQ(table.observe(7, &a, 10), id) << "the same matrix in the frame";
    EXPECT_EQ(table.observe(7, &moved, 11), id) << "30 units on in the next frame";
    // The slot last stood at x = 30, so x = 200 is 170 units away and gets a new id.
    const ModelTransform gone = translation(200, 0, 0);
    EXPECT_NE(table.observe(7, &gone, 12), id) << "beyond 75 units";
    // Ids come from one counter shared by all keys: 1 for the first slot, 2 for the distant one
    // and 3 here, although key 8 has the same matrix that key 7 started with.
    EXPECT_EQ(table.observe(8, &a, 10), 3u) << "keys keep their own slots";

    MotionSlotTable crowd;
    // The matrices are 100 units apart, beyond the 75-unit reach, so none joins another's slot.
    // Counting from 0 through 4096 makes 4097 slots.
    for (uint32_t i = 0; i <= 4096; ++i) {
        const ModelTransform m = translation(float(i) * 100, 0, 0);
        crowd.observe(1, &m, 5);
    }
    ASSERT_EQ(crowd.slots[1].size(), 4097u);
    // At x = -100 the nearest slot is 100 units away, so this needs a new slot. That request finds
    // more than 4096 already there, clears the key and then adds the one.
    const ModelTransform one_more = translation(-100, 0, 0);
    const uint64_t last = crowd.observe(1, &one_more, 5);
    ASSERT_EQ(crowd.slots[1].size(), 1u) << "the key was cleared";
    EXPECT_EQ(crowd.slots[1][0].id, last);
    // Clearing does not restart the counter: 4097 ids were given out, so the next is 4098. An id
    // from before the clear therefore cannot come to mean another instance.
    EXPECT_EQ(last, 4098u);
}

TEST(PaletteRows, AnInfinityOrANaNInRowsZeroToTwoOfAnyMatrixIsFound) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The last field is the expected answer. An infinity in row 3 must pass because only rows 0 to
    // 2 are examined, and so must a value near the float limit and a tiny denormal, which are both
    // finite.
    struct Case {
        uint32_t matrix, row, lane;
        float value;
        bool finite;
    } cases[] = {
        {0, 0, 0, inf, false}, {0, 1, 3, nan, false},    {0, 2, 1, -inf, false},
        {7, 1, 2, nan, false}, {19, 2, 3, inf, false},   {19, 0, 1, -nan, false},
        {19, 3, 0, inf, true}, {5, 2, 2, 3.4e38f, true}, {5, 1, 0, -1e-45f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "matrix " << c.matrix << " row " << c.row << " lane " << c.lane);
        std::vector<float> palette(16 * 20, 1.0f);
        // Matrix 7, row 1, lane 2 lands at 16 * 7 + 4 * 1 + 2 = 118.
        palette[16 * c.matrix + 4 * c.row + c.lane] = c.value;
        EXPECT_EQ(palette_rows_finite(palette.data(), 20), c.finite);
        // Using the matrix's own index as the count stops the scan just before it, so the bad
        // value must go unseen. For matrix 0 this also covers a count of zero.
        EXPECT_TRUE(palette_rows_finite(palette.data(), c.matrix)) << "past the count";
    }
}

TEST(SlotHistory, Prunes81FramesOldEntries) {
    SlotPaletteHistory history;
    // Three matrices of 64 bytes make the 192 bytes passed below.
    const Palette p(3, translation(1, 2, 3));
    history.interpolate(true, 1, p.data(), 192, 1, fast(1, 0.5f));
    history.interpolate(true, 2, p.data(), 192, 2, fast(1, 0.5f));
    // Frame 82 is past the prune interval: entry 1 is 81 frames old, 2 only 80.
    history.interpolate(true, 3, p.data(), 192, 82, fast(1, 0.5f));
    // Entry 1 was dropped during a call for entry 3, so pruning covers the whole map and not just
    // the slot being asked about.
    EXPECT_FALSE(history.map.histories.contains(1));
    EXPECT_TRUE(history.map.histories.contains(2));
    EXPECT_TRUE(history.map.histories.contains(3));

    // Refusals hand the palette back untouched.
    EXPECT_EQ(history.interpolate(false, 3, p.data(), 192, 83, fast(1, 0.5f)), p.data());
    // Slot id 0 is refused as no slot at all, which fits the slot table's ids starting at 1.
    EXPECT_EQ(history.interpolate(true, 0, p.data(), 192, 83, fast(1, 0.5f)), p.data());
    // A size of 100 bytes is not a whole number of 64-byte matrices.
    EXPECT_EQ(history.interpolate(true, 3, p.data(), 100, 83, fast(1, 0.5f)), p.data());
}

} // namespace
} // namespace nx::nvn::replay
