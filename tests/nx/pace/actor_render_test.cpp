// Translation smoothing's render side over both characters built at the
// game's addresses: palettes and rigid matrices shifted along the path
// between the last two tick positions, and everything that leaves them alone.
#include "nx/pace/actor_correction.h"
#include "nx/pace/actor_smoother.h"
#include "nx/pace/rigid_records.h"

#include "actor_fixture.h"
#include "nx/pace/clock.h"
#include "render_fixture.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace nx::pace;
using fixture::ActorWorld;
using fixture::Character;
using fixture::RenderSet;

const float* guest_floats(uint64_t address) {
    return reinterpret_cast<const float*>(static_cast<uintptr_t>(address));
}

bool same_bits(const float* a, const float* b, size_t n) {
    return std::memcmp(a, b, n * sizeof(float)) == 0;
}

// Elapsed ticks from `from` to `to`, as the smoothing counts them.
double elapsed(PacingWord from, PacingWord to) {
    return static_cast<double>(pacing_tick(to) - pacing_tick(from)) + pacing_fraction(to) -
           pacing_fraction(from);
}

class Render : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        fixture::set_high_frame_rate(true);
        ActorWorld::set_pause(false);
        c_ = companion() ? world_.build_companion() : world_.build_player();
        r_ = fixture::build_render(world_, c_);
        c02_smoother().reset();
        c04_smoother().reset();
        fixture::feed_to_next_tick();
        base_ = counters();
    }
    void TearDown() override {
        c02_smoother().reset();
        c04_smoother().reset();
    }

    bool companion() const { return GetParam(); }
    ActorSmoother& smoother() const { return companion() ? c04_smoother() : c02_smoother(); }
    int write(float x, float y, float z) {
        return ActorWorld::write_position(c_, x, y, z, companion());
    }
    ActorCounters counters() const { return smoother().state().counters; }
    // A tick that publishes P1 = (4, 8, -12) over the rest position P0 = 0.
    PacingWord publish_step() {
        fixture::feed_to_next_tick();
        EXPECT_EQ(write(4, 8, -12), kPublicationAdvanced);
        return pacing_word();
    }

    // Whether every palette and rigid matrix sits where the game put it
    // shifted by `shift` (the basis untouched, bit for bit).
    void expect_shifted(const float shift[3], double tolerance, const char* what) {
        float at[3];
        fixture::model_position(c_, at);
        for (int slot = 0; slot < 3; ++slot) {
            for (uint32_t m = 0; m < r_.count; ++m) {
                float want[16];
                fixture::palette_matrix(static_cast<int>(m), at, want);
                const float* got = guest_floats(r_.palettes[slot] + 64 * uint64_t{m});
                for (int e = 0; e < 16; ++e) {
                    const int axis = e == 3 ? 0 : e == 7 ? 1 : e == 11 ? 2 : -1;
                    if (axis < 0) {
                        ASSERT_TRUE(same_bits(&got[e], &want[e], 1))
                            << what << " slot " << slot << " matrix " << m << " element " << e;
                    } else {
                        ASSERT_NEAR(got[e], want[e] + shift[axis], tolerance)
                            << what << " slot " << slot << " matrix " << m << " axis " << axis;
                    }
                }
            }
            float want[16];
            fixture::rigid_matrix(slot, at, want);
            const float* got = guest_floats(r_.rigid + 64 * uint64_t(slot));
            for (int e = 0; e < 16; ++e) {
                if (e >= 12 && e <= 14)
                    ASSERT_NEAR(got[e], want[e] + shift[e - 12], tolerance)
                        << what << " rigid " << slot;
                else
                    ASSERT_TRUE(same_bits(&got[e], &want[e], 1)) << what << " rigid " << slot;
            }
        }
    }
    void expect_untouched(const char* what) {
        const float zero[3] = {0, 0, 0};
        expect_shifted(zero, 0, what);
    }

    ActorWorld world_;
    Character c_{};
    RenderSet r_{};
    ActorCounters base_{};
};

TEST_P(Render, ThePathBetweenTwoTicksInClosedForm) {
    const PacingWord published = publish_step();
    const float p1[3] = {4, 8, -12};
    // The publication frame shows the previous tick's position, exactly.
    fixture::draw(c_, r_);
    const float back[3] = {-4, -8, 12};
    expect_shifted(back, 0, "m = 0");
    // Then a quarter of the way on each 120 Hz frame.
    for (const double step : {0.25, 0.5, 0.75}) {
        const PacingWord now = fixture::feed_frame_120();
        const double m = elapsed(published, now);
        ASSERT_NEAR(m, step, 1e-5);
        fixture::draw(c_, r_);
        const float shift[3] = {static_cast<float>((m - 1) * p1[0]),
                                static_cast<float>((m - 1) * p1[1]),
                                static_cast<float>((m - 1) * p1[2])};
        expect_shifted(shift, 1e-5, "in between");
    }
    // A whole tick on without a new publication: as the game put it.
    for (int i = 0; i < 2; ++i) fixture::feed_frame_120();
    ASSERT_GE(elapsed(published, pacing_word()), 1.0);
    fixture::draw(c_, r_);
    expect_untouched("m >= 1");
    const ActorCounters now = counters();
    EXPECT_EQ(now.palette_owned - base_.palette_owned, 15u);
    EXPECT_EQ(now.basis_unchanged - base_.basis_unchanged, 15u);
    EXPECT_EQ(now.rigid_owned - base_.rigid_owned, 15u);
}

struct Refusal {
    const char* what;
    bool companion;
    uint32_t count; // palette matrices offered; 0: the character's own
    uint32_t slot;
    uint32_t mesh_flags;
    bool corrected = false; // the control: what the others are refused against
};

class Refusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refusals, LeaveTheMatricesUntouched) {
    const Refusal& c = GetParam();
    fixture::set_high_frame_rate(true);
    ActorWorld world;
    ActorWorld::set_pause(false);
    const Character ch = c.companion ? world.build_companion() : world.build_player();
    // Room for the largest count offered.
    const RenderSet r = fixture::build_render(world, ch, 150);
    c02_smoother().reset();
    c04_smoother().reset();
    fixture::feed_to_next_tick();
    fixture::feed_to_next_tick();
    ASSERT_EQ(ActorWorld::write_position(ch, 4, 8, -12, c.companion), kPublicationAdvanced);
    fixture::write_node(ch);
    const uint32_t own = c.companion ? 144 : 89;
    const uint32_t count = c.count ? c.count : own;
    const float at[3] = {4, 8, -12};
    fixture::write_palette(r, static_cast<int>(c.slot % 3), at);
    std::vector<float> before(guest_floats(r.palettes[c.slot % 3]),
                              guest_floats(r.palettes[c.slot % 3]) + 16 * size_t{count});
    motion_hooks_palette(ch.parent, c.slot, r.palettes[c.slot % 3], count);
    EXPECT_EQ(!same_bits(before.data(), guest_floats(r.palettes[c.slot % 3]), before.size()),
              c.corrected)
        << c.what << ": palette";

    *reinterpret_cast<uint32_t*>(r.mesh + 0x20) = c.mesh_flags;
    fixture::write_rigid(r, static_cast<int>(c.slot % 3), at);
    float rigid[16];
    std::memcpy(rigid, guest_floats(r.rigid + 64 * uint64_t{c.slot % 3}), sizeof rigid);
    motion_hooks_rigid(r.mesh, c.slot, r.rigid + 64 * uint64_t{c.slot % 3});
    const bool rigid_refused = c.slot >= 3 || (c.mesh_flags & 1);
    const bool rigid_same = same_bits(rigid, guest_floats(r.rigid + 64 * uint64_t{c.slot % 3}), 16);
    if (rigid_refused || c.corrected) {
        EXPECT_EQ(!rigid_same, c.corrected) << c.what << ": rigid";
    }
    c02_smoother().reset();
    c04_smoother().reset();
}

INSTANTIATE_TEST_SUITE_P(Cases, Refusals,
                         ::testing::Values(Refusal{"player 1's own 89", false, 0, 0, 0, true},
                                           Refusal{"the companion's own 144", true, 0, 0, 0, true},
                                           Refusal{"88 for player 1", false, 88, 0, 0},
                                           Refusal{"90 for player 1", false, 90, 0, 0},
                                           Refusal{"143 for the companion", true, 143, 0, 0},
                                           Refusal{"148 for the companion", true, 148, 0, 0},
                                           Refusal{"player 1, slot 3", false, 0, 3, 0},
                                           Refusal{"companion, slot 3", true, 0, 3, 0},
                                           Refusal{"player 1, mesh flag bit 0", false, 1, 1, 1},
                                           Refusal{"companion, mesh flag bit 0", true, 1, 1, 1}),
                         [](const auto& info) { return std::to_string(info.index); });

TEST_P(Render, EachSlotCachesItsOwnCorrection) {
    publish_step();
    fixture::draw(c_, r_);
    ActorCounters s = counters();
    // A palette and a rigid matrix per slot: one computed, one reused.
    EXPECT_EQ(s.cache_miss - base_.cache_miss, 3u);
    EXPECT_EQ(s.cache_hit - base_.cache_hit, 3u);
    SlotCorrection corrections[3];
    const ActorSmootherState st = smoother().state();
    for (int slot = 0; slot < 3; ++slot) {
        corrections[slot] = st.corrections[slot];
        EXPECT_TRUE(corrections[slot].valid);
        EXPECT_EQ(corrections[slot].table_entry, fixture::table_entry(c_, slot));
    }
    fixture::draw(c_, r_);
    s = counters();
    EXPECT_EQ(s.cache_hit - base_.cache_hit, 9u);
    EXPECT_EQ(s.cache_miss - base_.cache_miss, 3u);
}

TEST_P(Render, AMatrixMovedOntoAnotherStateWithinTheFrameLatches) {
    publish_step();
    fixture::draw(c_, r_);
    const ActorCounters before = counters();
    // The node now shows the previous tick's position: a published state,
    // but not the one slot 0's correction was made for.
    fixture::write_node_at(c_, 0, 0, 0);
    const float at[3] = {0, 0, 0};
    fixture::write_palette(r_, 0, at);
    motion_hooks_palette(c_.parent, 0, r_.palettes[0], r_.count);
    ActorCounters after = counters();
    EXPECT_EQ(after.delta_mismatch - before.delta_mismatch, 1u);
    EXPECT_EQ(after.suppressed - before.suppressed, 1u);
    EXPECT_TRUE(smoother().state().represented);
    // The latch holds for every slot until a publication with a new word.
    fixture::draw(c_, r_);
    expect_untouched("latched");
    fixture::feed_to_next_tick();
    ASSERT_EQ(write(8, 16, -24), kPublicationAdvanced);
    EXPECT_FALSE(smoother().state().represented);
    fixture::draw(c_, r_);
    const float back[3] = {-4, -8, 12};
    expect_shifted(back, 0, "after the next publication");
}

TEST_P(Render, AMatrixOutsideEveryPublishedStateIsRejected) {
    publish_step();
    fixture::write_node_at(c_, 100, 0, 0);
    float at[3];
    fixture::model_position(c_, at);
    fixture::write_palette(r_, 1, at);
    motion_hooks_palette(c_.parent, 1, r_.palettes[1], r_.count);
    const ActorCounters s = counters();
    EXPECT_EQ(s.represented_reject - base_.represented_reject, 1u);
    EXPECT_EQ(s.suppressed - base_.suppressed, 1u);
    EXPECT_EQ(s.palette_owned, base_.palette_owned);
    // Back where it belongs, but refused until a new word is published.
    fixture::feed_frame_120();
    fixture::draw(c_, r_);
    expect_untouched("latched");
    fixture::feed_to_next_tick();
    ASSERT_EQ(write(4, 8, -12), kPublicationUnchanged);
    fixture::draw(c_, r_);
    expect_untouched("an unchanged position commits no new word");
    fixture::feed_to_next_tick();
    ASSERT_EQ(write(6, 8, -12), kPublicationAdvanced);
    fixture::draw(c_, r_);
    const float back[3] = {-2, 0, 0};
    expect_shifted(back, 0, "a new word");
}

TEST_P(Render, ASumPastTheFloatRangeLeavesTheWholePaletteAsItWas) {
    publish_step();
    fixture::write_node(c_);
    const float at[3] = {4, 8, -12};
    fixture::write_palette(r_, 0, at);
    // With a shift of at most one step, only a translation already outside
    // the float range can give such a sum: one matrix of the palette has one.
    float* last = reinterpret_cast<float*>(r_.palettes[0] + 64 * uint64_t{r_.count - 1});
    last[11] = INFINITY;
    std::vector<float> before(guest_floats(r_.palettes[0]),
                              guest_floats(r_.palettes[0]) + 16 * size_t{r_.count});
    motion_hooks_palette(c_.parent, 0, r_.palettes[0], r_.count);
    EXPECT_TRUE(same_bits(before.data(), guest_floats(r_.palettes[0]), before.size()));
    EXPECT_EQ(counters().palette_owned, base_.palette_owned);
}

TEST_P(Render, APaletteThatCannotBeWrittenIsLeftAndNotOwned) {
    publish_step();
    fixture::write_node(c_);
    void* page = VirtualAlloc(nullptr, 0x3000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    ASSERT_NE(page, nullptr);
    const uint64_t palette = reinterpret_cast<uint64_t>(page);
    const float at[3] = {4, 8, -12};
    for (uint32_t m = 0; m < r_.count; ++m)
        fixture::palette_matrix(static_cast<int>(m), at,
                                reinterpret_cast<float*>(palette + 64 * m));
    std::vector<float> before(guest_floats(palette), guest_floats(palette) + 16 * size_t{r_.count});
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(page, 0x3000, PAGE_READONLY, &old));
    motion_hooks_palette(c_.parent, 0, palette, r_.count);
    EXPECT_TRUE(same_bits(before.data(), guest_floats(palette), before.size()));
    EXPECT_EQ(counters().palette_owned, base_.palette_owned);
    VirtualFree(page, 0, MEM_RELEASE);
}

TEST_P(Render, RigidMatricesAreRecordedUntilOverwritten) {
    publish_step();
    fixture::draw(c_, r_);
    const uint64_t address = r_.rigid + 64;
    RigidRecord record{};
    ASSERT_TRUE(smoother().rigid_record(address, &record));
    EXPECT_EQ(record.lifetime, smoother().state().lifetime.id);
    EXPECT_EQ(record.word, pacing_word());
    EXPECT_TRUE(same_bits(record.matrix, guest_floats(address), 16)) << "the corrected bytes";
    EXPECT_EQ(smoother().rigid_record_count(), 3u);
    // A palette written over all three forgets them.
    const ActorCounters before = counters();
    motion_hooks_palette(c_.parent, 0, r_.rigid + 8, 2);
    EXPECT_EQ(counters().overlap_erased - before.overlap_erased, 3u) << "0, 1 and 2 overlap";
    EXPECT_EQ(smoother().rigid_record_count(), 0u);
}

TEST_P(Render, AfterAnObjectResetOnlyAPublicationStartsALifetime) {
    publish_step();
    smoother().on_object_reset(c_.model);
    ASSERT_FALSE(smoother().state().lifetime.active);
    fixture::feed_frame_120();
    fixture::draw(c_, r_);
    EXPECT_FALSE(smoother().state().lifetime.active) << "render hooks cannot start one";
    expect_untouched("held");
    fixture::feed_to_next_tick();
    ASSERT_EQ(write(8, 8, -12), kPublicationAdvanced);
    fixture::draw(c_, r_);
    const float back[3] = {-4, 0, 0};
    expect_shifted(back, 0, "the next publication's lifetime");
}

TEST_P(Render, RenderHooksStartALifetimeForPlayerOneOnly) {
    // No publication yet: the character stands at rest.
    fixture::draw(c_, r_);
    EXPECT_EQ(smoother().state().lifetime.active != 0, !companion());
    expect_untouched("at rest");
    if (companion()) {
        EXPECT_EQ(counters().palette_owned, base_.palette_owned);
    }
}

TEST_P(Render, NormalFramesAndPausesLeaveEverythingAlone) {
    publish_step();
    ActorWorld::set_pause(true);
    fixture::draw(c_, r_);
    expect_untouched("paused");
    EXPECT_FALSE(smoother().state().lifetime.active);
    ActorWorld::set_pause(false);
    fixture::feed_to_next_tick();
    ASSERT_EQ(write(8, 8, -12), kPublicationAdvanced);
    fixture::feed_frame_30();
    fixture::draw(c_, r_);
    expect_untouched("30 Hz");
}

INSTANTIATE_TEST_SUITE_P(BothCharacters, Render, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "c04" : "c02"; });

// The interpolation alone, on words made by hand: exact fractions.
TEST(InterpolatePosition, ClosedFormsAndFallbacks) {
    PositionTracker t = fresh_position_tracker();
    t.owner = 7;
    t.valid = 1;
    t.moved = 1;
    const float p0[3] = {2, -4, 8}, p1[3] = {6, 4, 0};
    std::memcpy(t.previous, p0, 12);
    std::memcpy(t.current, p1, 12);
    t.current_word = make_pacing_word(10, 0x3e000000, true); // 0.125
    const auto word = [](uint32_t tick, float fraction, bool short_frame = true) {
        uint32_t bits;
        std::memcpy(&bits, &fraction, 4);
        return make_pacing_word(tick, bits, short_frame);
    };
    struct Case {
        const char* what;
        uint64_t lifetime;
        PacingWord now;
        bool moved;
        const float* observed;
        double m; // < 0: no delta
    } const cases[] = {
        {"m = 0", 7, word(10, 0.125f), true, p1, 0},
        {"m = 0.5", 7, word(10, 0.625f), true, p1, 0.5},
        {"m = 0.875, over a tick boundary", 7, word(11, 0.0f), true, p1, 0.875},
        {"m = 0.75", 7, word(10, 0.875f), true, p1, 0.75},
        {"m = 1", 7, word(11, 0.125f), true, p1, -1},
        {"m = 1.5", 7, word(11, 0.625f), true, p1, -1},
        {"another lifetime", 8, word(10, 0.625f), true, p1, -1},
        {"lifetime 0", 0, word(10, 0.625f), true, p1, -1},
        {"not moved", 7, word(10, 0.625f), false, p1, -1},
        {"the matrix elsewhere", 7, word(10, 0.625f), true, p0, -1},
        {"not a short frame", 7, word(10, 0.625f, false), true, p1, -1},
        {"a fraction of 1", 7, word(10, 1.0f), true, p1, -1},
        {"an earlier word", 7, word(10, 0.0625f), true, p1, -1},
    };
    for (const Case& c : cases) {
        PositionTracker tracker = t;
        tracker.moved = c.moved;
        const SlotCorrection got = interpolate_position(tracker, c.lifetime, c.observed, c.now);
        EXPECT_EQ(got.owner, c.lifetime) << c.what;
        if (c.m < 0) {
            EXPECT_FALSE(got.has_delta) << c.what;
            EXPECT_TRUE(got.delta[0] == 0 && got.delta[1] == 0 && got.delta[2] == 0) << c.what;
            EXPECT_TRUE(same_bits(got.position, c.observed, 3)) << c.what;
            continue;
        }
        for (int i = 0; i < 3; ++i) {
            const float want = static_cast<float>(p0[i] + c.m * (p1[i] - p0[i]));
            EXPECT_EQ(got.position[i], want) << c.what << " axis " << i;
            EXPECT_EQ(got.delta[i], want - p1[i]) << c.what << " axis " << i;
        }
        EXPECT_TRUE(got.has_delta) << c.what;
    }
}

TEST(CorrectMatrices, BothLayoutsAllOrNothing) {
    SlotCorrection c{};
    c.owner = 3;
    c.delta[0] = 1;
    c.delta[1] = -2;
    c.delta[2] = 0.5f;
    c.has_delta = 1;
    float source[32], out[32];
    for (int i = 0; i < 32; ++i) source[i] = static_cast<float>(i);
    ASSERT_TRUE(correct_matrices(c, 3, source, out, sizeof source, 2, MatrixLayout::row_major));
    for (int i = 0; i < 32; ++i) {
        const int e = i % 16;
        const float d = e == 3 ? 1 : e == 7 ? -2 : e == 11 ? 0.5f : 0;
        EXPECT_EQ(out[i], source[i] + d) << i;
    }
    ASSERT_TRUE(correct_matrices(c, 3, source, out, sizeof source, 2, MatrixLayout::column_major));
    for (int i = 0; i < 32; ++i) {
        const int e = i % 16;
        const float d = e == 12 ? 1 : e == 13 ? -2 : e == 14 ? 0.5f : 0;
        EXPECT_EQ(out[i], source[i] + d) << i;
    }
    // In place, as the hooks do not, still right.
    float in_place[16];
    std::memcpy(in_place, source, sizeof in_place);
    ASSERT_TRUE(correct_matrices(c, 3, in_place, in_place, 64, 1, MatrixLayout::column_major));
    EXPECT_EQ(in_place[12], 13.0f);

    float sentinel[32];
    struct Case {
        const char* what;
        uint64_t lifetime;
        size_t bytes;
        uint32_t count;
        float delta0;
        float overflow_at; // a source value of the second matrix's x
    } const refused[] = {
        {"another lifetime", 4, 128, 2, 1, 19},
        {"no matrices", 3, 0, 0, 1, 19},
        {"a size that is not 64 per matrix", 3, 120, 2, 1, 19},
        {"a non-finite delta", 3, 128, 2, INFINITY, 19},
        {"a sum past the float range", 3, 128, 2, 1e38f, FLT_MAX},
        {"a sum past the float range downwards", 3, 128, 2, -1e38f, -FLT_MAX},
        {"an infinite translation", 3, 128, 2, 1, INFINITY},
        {"a translation that is not a number", 3, 128, 2, 1, NAN},
    };
    for (const Case& r : refused) {
        SlotCorrection bad = c;
        bad.delta[0] = r.delta0;
        float src[32];
        std::memcpy(src, source, sizeof src);
        src[16 + 3] = r.overflow_at;
        for (float& f : sentinel) f = -7;
        EXPECT_FALSE(correct_matrices(bad, r.lifetime, src, sentinel, r.bytes, r.count,
                                      MatrixLayout::row_major))
            << r.what;
        for (float f : sentinel) ASSERT_EQ(f, -7) << r.what << ": nothing written";
    }
    // At the range's edge a small shift rounds back into it.
    float edge[16] = {};
    edge[3] = FLT_MAX;
    EXPECT_TRUE(correct_matrices(c, 3, edge, edge, 64, 1, MatrixLayout::row_major));
    EXPECT_EQ(edge[3], FLT_MAX);
}

// The pass that shifts the guest's matrices as it reads them answers as the
// checked copy does and, when it accepts, leaves the very same bits: around
// the range's edge, with a value past 2^126 that still fits, and with a NaN
// outside the translation (the basis still counts as kept: it is compared as
// words).
TEST(CorrectMatrices, GuestShiftAgreesWithTheCheckedCopy) {
    struct Case {
        const char* what;
        float delta0;
        float value; // put at the second matrix's x translation
        bool accepted;
    } const cases[] = {
        {"ordinary values", 0.25f, 19, true},
        {"a large value that fits", -1e38f, 3e38f, true},
        {"a large delta that fits", 2e38f, -1e38f, true},
        {"a sum rounding back to the edge", 1, FLT_MAX, true},
        {"a sum past the float range", 1e38f, FLT_MAX, false},
        {"an infinite translation", 1, INFINITY, false},
        {"a translation that is not a number", 1, NAN, false},
    };
    for (MatrixLayout layout : {MatrixLayout::row_major, MatrixLayout::column_major}) {
        const int x = layout == MatrixLayout::row_major ? 3 : 12;
        for (const Case& r : cases) {
            SlotCorrection c{};
            c.owner = 3;
            c.delta[0] = r.delta0;
            c.delta[1] = -2;
            c.delta[2] = 0.375f;
            c.has_delta = 1;
            float source[48];
            for (int i = 0; i < 48; ++i) source[i] = 0.1f * static_cast<float>(i) - 1;
            source[16 + x] = r.value;
            source[32 + (x == 3 ? 0 : 3)] = NAN; // an element the shift never reads as a sum
            source[1] = -0.0f;
            float checked[48], scratch[48];
            for (float& f : checked) f = -7;
            EXPECT_EQ(correct_matrices(c, 3, source, checked, sizeof source, 3, layout), r.accepted)
                << r.what;
            bool kept = false;
            EXPECT_EQ(shift_guest_matrices(c, 3, reinterpret_cast<uint64_t>(source), scratch,
                                           sizeof source, 3, layout, &kept),
                      r.accepted ? GuestShift::shifted : GuestShift::refused)
                << r.what;
            if (r.accepted) {
                EXPECT_EQ(std::memcmp(checked, scratch, sizeof checked), 0) << r.what;
                EXPECT_TRUE(kept) << r.what;
            }
        }
    }
}

// What the pass refuses before it reads, and a palette that runs into an
// unmapped page: unreadable, and nothing of the guest is touched.
TEST(CorrectMatrices, GuestShiftRefusesOrFailsToRead) {
    auto* pages = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x2000, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(pages, nullptr);
    ASSERT_NE(VirtualAlloc(pages, 0x1000, MEM_COMMIT, PAGE_READWRITE), nullptr);
    SlotCorrection c{};
    c.owner = 3;
    c.delta[0] = 0.5f;
    c.has_delta = 1;
    SlotCorrection turned = c;
    turned.has_yaw = 1;
    const uint64_t inside = reinterpret_cast<uint64_t>(pages) + 0x1000 - 128;
    const uint64_t across = reinterpret_cast<uint64_t>(pages) + 0x1000 - 96;
    float scratch[32];
    struct Case {
        const char* what;
        const SlotCorrection* correction;
        uint64_t lifetime, source;
        size_t bytes;
        uint32_t count;
        GuestShift answer;
    } const cases[] = {
        {"two matrices inside the page", &c, 3, inside, 128, 2, GuestShift::shifted},
        {"the second matrix past the page", &c, 3, across, 128, 2, GuestShift::unreadable},
        {"guest address 0", &c, 3, 0, 128, 2, GuestShift::unreadable},
        {"a wrapping range", &c, 3, ~uint64_t{0} - 64, 128, 2, GuestShift::unreadable},
        {"another lifetime", &c, 4, inside, 128, 2, GuestShift::refused},
        {"a size that is not 64 per matrix", &c, 3, inside, 120, 2, GuestShift::refused},
        {"a correction with yaw", &turned, 3, inside, 128, 2, GuestShift::refused},
    };
    for (MatrixLayout layout : {MatrixLayout::row_major, MatrixLayout::column_major}) {
        for (const Case& r : cases) {
            bool kept = true;
            EXPECT_EQ(shift_guest_matrices(*r.correction, r.lifetime, r.source, scratch, r.bytes,
                                           r.count, layout, &kept),
                      r.answer)
                << r.what;
            EXPECT_EQ(kept, r.answer == GuestShift::shifted) << r.what;
        }
    }
    EXPECT_EQ(std::count(pages, pages + 0x1000, 0), 0x1000) << "the guest is only read";
    VirtualFree(pages, 0, MEM_RELEASE);
}

TEST(RigidRecordMap, ErasesByOverlappingRange) {
    RigidRecordMap map;
    const RigidRecord r{};
    const auto fill = [&] {
        map.clear();
        for (uint64_t key : {0x1000, 0x1040, 0x1080, 0x2000}) map.store(key, r);
    };
    struct Case {
        const char* what;
        uint64_t address, size;
        uint64_t erased;
        std::vector<uint64_t> left;
    } const cases[] = {
        {"inside one record's bytes and into the next", 0x1020, 0x30, 2, {0x1080, 0x2000}},
        {"one record exactly", 0x1040, 64, 1, {0x1000, 0x1080, 0x2000}},
        {"just past a record", 0x10c0, 0x40, 0, {0x1000, 0x1040, 0x1080, 0x2000}},
        {"just before a record", 0x0fc0, 0x40, 0, {0x1000, 0x1040, 0x1080, 0x2000}},
        {"address 0", 0, 0x10, 4, {}},
        {"a range that wraps", 0x1800, ~uint64_t{0}, 4, {}},
    };
    for (const Case& c : cases) {
        fill();
        EXPECT_EQ(map.erase_overlapping(c.address, c.size), c.erased) << c.what;
        EXPECT_EQ(map.size(), c.left.size()) << c.what;
        for (uint64_t key : c.left) EXPECT_NE(map.find(key), nullptr) << c.what << std::hex << key;
    }
}

// Three render threads rewrite their own palettes and rigid matrices and call
// both instances' hooks, while a fourth feeds the clock and publishes each
// tick: no deadlock, and every palette comes back either as written or
// shifted by one and the same delta in all its matrices.
TEST(RenderStress, ThreeRenderersAndAPublisher) {
    fixture::set_high_frame_rate(true);
    ActorWorld world;
    ActorWorld::set_pause(false);
    const Character p1 = world.build_player();
    const Character comp = world.build_companion();
    const RenderSet rp = fixture::build_render(world, p1);
    const RenderSet rc = fixture::build_render(world, comp);
    c02_smoother().reset();
    c04_smoother().reset();
    fixture::feed_to_next_tick();

    std::atomic<bool> done{false};
    std::atomic<uint64_t> bad{0}, shifted{0}, checked{0};
    // Odd while a tick's positions and nodes are being written. A renderer
    // preempted across a tick would write its palette from one tick's model
    // and be corrected from the next one's node, as no game frame does: such
    // a round is not judged.
    std::atomic<uint64_t> tick_writes{0};
    struct Verdict {
        uint64_t bad = 0, shifted = 0;
    };
    // Back and forth one unit a tick from where the characters were built
    // (0), so that every shift lies within one unit and the positions stay
    // small enough to compare exactly.
    const auto publish = [&] {
        int step = 0;
        for (int frame = 0; frame < 20000; ++frame) {
            fixture::feed_frame_120();
            if (tick_due()) {
                ++step;
                const float x = static_cast<float>(std::abs((step + 8) % 16 - 8));
                ++tick_writes;
                ActorWorld::write_position(p1, x, 0, 0, false);
                ActorWorld::write_position(comp, 0, 0, x, true);
                fixture::write_node(p1);
                fixture::write_node(comp);
                ++tick_writes;
            }
            // Let a renderer finish a round inside this frame, so that some
            // are judged whatever the machine's load (bounded: a starved
            // renderer only makes the frame go on).
            const uint64_t seen = checked.load();
            for (int spin = 0; spin < 20000 && checked.load() == seen; ++spin)
                std::this_thread::yield();
        }
        done = true;
    };
    const auto check = [&](const RenderSet& r, int slot, const float at[3], Verdict& v) {
        const float* got = guest_floats(r.palettes[slot]);
        float first[3] = {0, 0, 0};
        for (uint32_t m = 0; m < r.count; ++m) {
            float want[16];
            fixture::palette_matrix(static_cast<int>(m), at, want);
            const float* g = got + 16 * m;
            const float d[3] = {g[3] - want[3], g[7] - want[7], g[11] - want[11]};
            if (m == 0) std::memcpy(first, d, sizeof d);
            for (int e = 0; e < 16; ++e)
                if (e != 3 && e != 7 && e != 11 && !same_bits(&g[e], &want[e], 1)) ++v.bad;
            // The same shift everywhere, and at most one tick's step back.
            for (int i = 0; i < 3; ++i)
                if (std::fabs(d[i] - first[i]) > 1e-5f || std::fabs(d[i]) > 1.00001f) ++v.bad;
        }
        if (first[0] != 0 || first[2] != 0) ++v.shifted;
    };
    std::vector<std::thread> renderers;
    for (int slot = 0; slot < 3; ++slot)
        renderers.emplace_back([&, slot] {
            while (!done.load()) {
                for (const auto& [c, r] : {std::pair{&p1, &rp}, std::pair{&comp, &rc}}) {
                    const uint64_t round = tick_writes.load();
                    float at[3];
                    fixture::model_position(*c, at);
                    fixture::write_palette(*r, slot, at);
                    motion_hooks_palette(c->parent, static_cast<uint32_t>(slot), r->palettes[slot],
                                         r->count);
                    fixture::write_rigid(*r, slot, at);
                    motion_hooks_rigid(r->mesh, static_cast<uint32_t>(slot),
                                       r->rigid + 64 * static_cast<uint64_t>(slot));
                    // Another thread's publication may have moved the model
                    // since: judge against where this palette was written.
                    Verdict v;
                    check(*r, slot, at, v);
                    if ((round & 1) != 0 || tick_writes.load() != round) continue;
                    bad += v.bad;
                    shifted += v.shifted;
                    ++checked;
                }
            }
        });
    // The clock is fed by the thread that ran the game's main loop so far.
    publish();
    for (std::thread& t : renderers) t.join();
    c02_smoother().reset();
    c04_smoother().reset();
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_GT(checked.load(), 0u);
    EXPECT_GT(shifted.load(), 0u) << "some palettes were corrected";
}

} // namespace
