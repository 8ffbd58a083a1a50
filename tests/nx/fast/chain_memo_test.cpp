// The chain palette memo: which uploads share a record, when a record is
// conflicted, how rigid objects follow bone 19 and re-attach to it, and that
// the memo forgets everything when pacing stops.
#include "nx/fast/chain_memo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

using namespace nx::fast;
using nx::pace::make_pacing_word;
using nx::pace::PacingWord;

// Feeds bone palettes and rigid transforms to one memo, frame by frame, and checks both the values
// and the pointers it hands back. A palette lookup comes first in each frame and creates or
// advances a record; a follow then places a rigid object from that record's output. Getting back
// the caller's own pointer means the palette is drawn as uploaded, while another pointer means the
// memo's interpolated output. Frame numbers and ticks rise together, and a fraction of one half
// puts each output midway between two ticks.
constexpr uint32_t kHalf = 0x3f000000u; // 0.5f

PacingWord fast(uint32_t tick, uint32_t fraction = kHalf) {
    return make_pacing_word(tick, fraction, true);
}

// The matrix is stored by rows, so the translation sits at indices 3, 7 and 11, and the checks of
// m[3] read the x position.
ModelTransform translated(float x, float y, float z) {
    return {{1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z, 0, 0, 0, 1}};
}

// Every bone at the same place: the model moves as one.
ModelPalette palette_at(float x, float y = 0, float z = 0) {
    ModelPalette p;
    for (ModelTransform& m : p.matrices) m = translated(x, y, z);
    return p;
}

const ModelPalette& as_palette(const void* p) {
    return *static_cast<const ModelPalette*>(p);
}

struct ChainMemoTest : ::testing::Test {
    std::unique_ptr<ChainPaletteMemo> memo = std::make_unique<ChainPaletteMemo>();
    // Passes the address of the caller's palette, which tests compare with the result, so the
    // palette must be a named object that outlives the comparison wherever the pointer is used.
    const void* lookup(const ModelPalette& p, uint64_t frame, PacingWord word, uint64_t owner) {
        return chain_uniform_memo_lookup(memo.get(), &p, sizeof p, frame, word, owner);
    }
};

TEST_F(ChainMemoTest, OwnersOfOneInstanceShareOneOutputAndOneHistoryStep) {
    const ModelPalette first = palette_at(0), second = palette_at(10);
    lookup(first, 1, fast(1), 0xa);
    // Read after the first frame, so the difference below covers frame 2 alone: three owners
    // upload the same palette and only the first of them may advance the history.
    const uint64_t steps = memo->history.interpolations;
    const void* a = lookup(second, 2, fast(2), 0xa);
    const void* b = lookup(second, 2, fast(2), 0xb);
    const void* c = lookup(second, 2, fast(2), 0xc);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(memo->history.interpolations - steps, 1u);
    EXPECT_NEAR(as_palette(a).matrices[0].m[3], 5.0f, 1e-4f) << "halfway between the ticks";
    ASSERT_EQ(memo->records.size(), 1u);
}

TEST_F(ChainMemoTest, InstancesApartGetRecordsOfTheirOwnAndNeighboursShareOne) {
    const ModelPalette here = palette_at(0), far = palette_at(100), near = palette_at(0.3f);
    const void* a = lookup(here, 1, fast(1), 0);
    const void* b = lookup(far, 1, fast(1), 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(memo->records.size(), 2u);
    // Ownerless and 0.3 apart: no second record; the one found answers an
    // upload that agrees with it and leaves one that does not as uploaded.
    EXPECT_EQ(lookup(near, 1, fast(1), 0), &near);
    EXPECT_EQ(memo->records.size(), 2u);
    ModelPalette rounded = here;
    for (ModelTransform& m : rounded.matrices) m.m[3] += 5e-4f;
    EXPECT_EQ(lookup(rounded, 1, fast(1), 0), a);
    EXPECT_EQ(memo->records.size(), 2u);
}

TEST_F(ChainMemoTest, ADisagreeingOwnerlessUploadConflictsTheRecordAndStopsFollows) {
    const ModelPalette here = palette_at(0);
    lookup(here, 1, fast(1), 0);
    ModelPalette off = palette_at(0.3f);
    // One entry of one bone moves by 2e-5 on top of the common 0.3 shift, so this palette is no
    // longer the recorded one merely moved as a whole.
    off.matrices[40].m[1] += 2e-5f;
    EXPECT_EQ(lookup(off, 1, fast(1), 0), &off) << "drawn as uploaded";
    ASSERT_EQ(memo->records.size(), 1u);
    EXPECT_TRUE(memo->records[0]->conflicted);
    const ModelTransform m = translated(0, 10, 0);
    EXPECT_EQ(chain_follow_transform(memo.get(), &m, 1, fast(1), 0x77), nullptr);
    // The next frame's update clears it.
    lookup(here, 2, fast(2), 0);
    EXPECT_FALSE(memo->records[0]->conflicted);
    EXPECT_NE(chain_follow_transform(memo.get(), &m, 2, fast(2), 0x77), nullptr);
}

TEST_F(ChainMemoTest, ARigidObjectFollowsBoneNineteenAndReattachesWhenSteady) {
    constexpr uint64_t key = 0x1234;
    lookup(palette_at(0), 1, fast(1), 0);
    ModelTransform stored_relative{};
    for (uint64_t f = 2; f <= 6; ++f) {
        // The model is at 10 in frame 2 and at 50 in frame 6, a step of 10 per tick, so each
        // output lags its upload by 5.
        const float x = 10.0f * static_cast<float>(f - 1); // the model's tick position
        lookup(palette_at(x), f, fast(static_cast<uint32_t>(f)), 0);
        const ChainRecord& r = *memo->records[0];
        // 31 units off the model, with a jitter the settling tolerates.
        const float jitter = f == 5 ? 0.2f : 0.0f;
        const ModelTransform m = translated(x + jitter, 31, 0);
        const ModelTransform* out =
            chain_follow_transform(memo.get(), &m, f, fast(static_cast<uint32_t>(f)), key);
        ASSERT_NE(out, nullptr) << f;
        const ChainAttachment& a = memo->attachments.at(key);
        // The first frame's placement is kept because the settled result must come from it and not
        // from a later upload. In frame 5 the object is uploaded at 40.2 while the model is at 40,
        // yet it is expected at 35.0, without the jitter.
        if (f == 2) stored_relative = a.relative;
        ModelTransform expected;
        if (f < 5) {
            EXPECT_FALSE(a.settled) << f;
            compose_affine_3x4(r.bone_delta, m, expected); // moved with bone 19's step
        } else {
            EXPECT_TRUE(a.settled) << f << ": four steady frames";
            compose_affine_3x4(r.output.matrices[19], stored_relative, expected);
        }
        for (int i = 0; i < 12; ++i) EXPECT_NEAR(out->m[i], expected.m[i], 1e-4f) << f << " " << i;
        EXPECT_EQ(out->m[15], 1.0f);
        EXPECT_NEAR(out->m[3], x - 5.0f + (f < 5 ? jitter : 0.0f), 1e-3f)
            << f << ": half a tick behind, as the model";
    }
    // Settled it stays, even past the tolerance, while the mesh keeps being
    // drawn; after more than 80 frames away its placement starts over.
    lookup(palette_at(60), 7, fast(7), 0);
    // The object now stands 1 unit from the model in x, where its stored placement has 0.
    const ModelTransform moved = translated(61, 31, 0);
    ASSERT_NE(chain_follow_transform(memo.get(), &moved, 7, fast(7), key), nullptr);
    EXPECT_TRUE(memo->attachments.at(key).settled);
    // Frame 100 is 93 frames after the last draw, past the limit of 80, so the next follow counts
    // as the first steady frame again.
    lookup(palette_at(0), 100, fast(100), 0);
    const ModelTransform later = translated(0, 31, 0);
    ASSERT_NE(chain_follow_transform(memo.get(), &later, 100, fast(100), key), nullptr);
    EXPECT_FALSE(memo->attachments.at(key).settled);
    EXPECT_EQ(memo->attachments.at(key).settle_count, 1u);
}

TEST_F(ChainMemoTest, ASlowFrameForgetsEverythingAndTheNextFastPaletteIsDrawnUnchanged) {
    lookup(palette_at(0), 1, fast(1), 0);
    lookup(palette_at(10), 2, fast(2), 0);
    const ModelTransform m = translated(10, 5, 0);
    ASSERT_NE(chain_follow_transform(memo.get(), &m, 2, fast(2), 9), nullptr);
    const ModelPalette slow = palette_at(20);
    EXPECT_EQ(lookup(slow, 3, make_pacing_word(3, 0, false), 0), &slow);
    EXPECT_TRUE(memo->records.empty());
    EXPECT_TRUE(memo->attachments.empty());
    EXPECT_TRUE(memo->history.histories.empty());
    EXPECT_FALSE(memo->enabled);
    EXPECT_EQ(chain_follow_transform(memo.get(), &m, 3, fast(3), 9), nullptr);

    // Had the history survived, a half fraction would give a position between 20 and 30; the bytes
    // must be exactly those uploaded.
    const ModelPalette next = palette_at(30);
    const void* out = lookup(next, 4, fast(4), 0);
    EXPECT_EQ(std::memcmp(out, &next, sizeof next), 0) << "a new record starts from its upload";
}

TEST_F(ChainMemoTest, EarlierFollowResultsKeepTheirBytesWhileSlotsGrow) {
    lookup(palette_at(0), 1, fast(1), 0);
    lookup(palette_at(10), 2, fast(2), 0);
    std::vector<const ModelTransform*> results;
    std::vector<ModelTransform> copies;
    for (int i = 0; i < 200; ++i) {
        const ModelTransform m = translated(10, 0.1f * static_cast<float>(i), 1);
        const ModelTransform* out = chain_follow_transform(memo.get(), &m, 2, fast(2), 0);
        ASSERT_NE(out, nullptr);
        results.push_back(out);
        // The bytes are copied as soon as each result is returned, so a later follow that moved or
        // overwrote an earlier slot shows up in the comparison. Key 0 is used for all 200 follows,
        // and each still needs a slot of its own.
        copies.push_back(*out);
    }
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(std::memcmp(results[i], &copies[i], sizeof copies[i]), 0) << i;
    // The next frame reuses the slots rather than growing them.
    lookup(palette_at(20), 3, fast(3), 0);
    const size_t slots = memo->result_slots.size();
    const ModelTransform m = translated(20, 0, 1);
    EXPECT_EQ(chain_follow_transform(memo.get(), &m, 3, fast(3), 0), results[0]);
    EXPECT_EQ(memo->result_slots.size(), slots);
}

TEST_F(ChainMemoTest, OnlyFiniteChainPalettesOnFastFramesAreConsidered) {
    const ModelPalette p = palette_at(0);
    // A palette is 6592 bytes, which is 103 matrices of 64 bytes; one byte less is handed straight
    // back.
    EXPECT_EQ(chain_uniform_memo_lookup(memo.get(), &p, 6591, 1, fast(1), 0), &p);
    EXPECT_EQ(chain_uniform_memo_lookup(memo.get(), nullptr, 6592, 1, fast(1), 0), nullptr);
    ModelPalette bad = p;
    // One bad value in one bone is enough to have the whole palette passed through without a
    // record.
    bad.matrices[7].m[5] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(lookup(bad, 1, fast(1), 0), &bad);
    EXPECT_TRUE(memo->records.empty());
}

} // namespace
