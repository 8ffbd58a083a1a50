/*
 * Checks the smoothing of object motion between game ticks. A pacing word carries a tick, a
 * fraction and a fast flag. Histories keyed by identity take a transform or palette sample per
 * frame and return either the caller's own sample or an interpolated copy, so many checks compare
 * addresses. Tables do the same for positions under five-word keys. The tests cover what resets a
 * history, when old ones are purged, that nothing stale is reused, that steady use does not
 * allocate, and that the shared tables survive process exit.
 */
#include "nx/core/motion_tables.h"

#ifdef _WIN32
#include "tests/support/child_process.h"
#include "tests/support/heap_count.h"
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace {

using namespace nx::fast;
using nx::pace::make_pacing_word;
using nx::pace::PacingWord;

uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// A usable pacing word: the fast flag is set and the fraction, passed as raw float bits, defaults
// to halfway.
PacingWord fast_word(uint32_t tick, float t = 0.5f) {
    return make_pacing_word(tick, bits(t), true);
}

// A rotation about z with the translation in elements 3, 7 and 11, the last column of a row-major
// matrix.
ModelTransform turned(double degrees, float x, float y = 0, float z = 0) {
    const double a = degrees * 3.14159265358979323846 / 180.0;
    const float c = static_cast<float>(std::cos(a)), s = static_cast<float>(std::sin(a));
    return ModelTransform{{c, -s, 0, x, s, c, 0, y, 0, 0, 1, z, 0, 0, 0, 1}};
}

// Compares the 64 bytes of one transform bit for bit, so expected values must come from the same
// interpolation routine and not from a rounded calculation.
bool same(const void* a, const void* b) {
    return std::memcmp(a, b, 64) == 0;
}

// The result may be the address of s itself, so callers that look at it must pass a sample that
// outlives the call.
const ModelTransform* rigid_update(MotionHistoryMap& map, uint64_t id, const ModelTransform& s,
                                   uint64_t frame, PacingWord p) {
    return update_rigid_motion_history(map, id, &s, sizeof s, frame, p, true, 0);
}

TEST(MotionHistory, AnUnusablePacingWordHandsTheSampleBackAndForgetsTheFrame) {
    MotionHistoryMap map;
    const ModelTransform a = turned(0, 0), b = turned(10, 1);
    rigid_update(map, 7, a, 1, fast_word(10));
    const struct {
        const char* name;
        PacingWord word;
    } cases[] = {
        {"fast bit clear", make_pacing_word(11, bits(0.5f), false)},
        {"fraction above 1", make_pacing_word(11, bits(1.5f), true)},
        {"fraction not finite",
         make_pacing_word(11, bits(std::numeric_limits<float>::infinity()), true)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rigid_update(map, 7, b, 2, c.word), &b) << c.name;
        EXPECT_EQ(map.histories.at(7).last_frame, kNoFrame) << c.name;
        EXPECT_TRUE(map.histories.at(7).current.empty()) << c.name;
        // The general variant hands the sample back in the same way, here for an identity it has
        // not seen before.
        const void* general = update_motion_history(map, 8, &b, 64, 2, c.word, true);
        EXPECT_EQ(general, &b) << c.name;
    }
    // The next usable update starts afresh: the sample itself, one reset.
    const uint64_t resets = map.resets;
    EXPECT_EQ(rigid_update(map, 7, b, 3, fast_word(11)), &b);
    EXPECT_EQ(map.resets, resets + 1);

    MotionTable table(6);
    const float position[3] = {1, 2, 3};
    const MotionKey key{{1, 0, 2, 3, 4}};
    ASSERT_NE(motion_table_observe_paced(table, true, key, position, 1, fast_word(5)), nullptr);
    // With the fast flag clear the paced observation returns null and drops the entry made just
    // before.
    EXPECT_EQ(motion_table_observe_paced(table, true, key, position, 2,
                                         make_pacing_word(5, bits(0.5f), false)),
              nullptr);
    EXPECT_TRUE(table.entries.empty()) << "a slow frame empties the paced table";
}

TEST(MotionHistory, InterpolatesBetweenTicksAndRepeatsWithinAFrame) {
    MotionHistoryMap map;
    const ModelTransform a = turned(0, 0), b = turned(40, 10), c = turned(5, 3);
    EXPECT_EQ(rigid_update(map, 1, a, 1, fast_word(10)), &a) << "first sample";
    // Tick 10 to 11 with fraction 0.25 gives a pose a quarter of the way from a to b, written to
    // storage other than the sample.
    const ModelTransform* out = rigid_update(map, 1, b, 2, fast_word(11, 0.25f));
    ASSERT_NE(out, &b);
    ModelTransform expected;
    interpolate_rigid_transform_snapped(a, b, 0.25f, expected, 0);
    EXPECT_TRUE(same(out, &expected));
    EXPECT_EQ(map.interpolations, 1u);
    const ModelTransform* again = rigid_update(map, 1, b, 2, fast_word(11, 0.25f));
    EXPECT_EQ(again, out) << "same sample, same frame: the same output";
    EXPECT_TRUE(same(again, &expected));
    // A frame already has its output for b, so a different sample in frame 2 is neither blended
    // nor mixed into it.
    EXPECT_EQ(rigid_update(map, 1, c, 2, fast_word(11, 0.25f)), &c)
        << "another sample in the frame is itself";

    // Wrong sizes and an absent sample are refused unchanged.
    EXPECT_EQ(update_rigid_motion_history(map, 1, &b, 60, 3, fast_word(11), true, 0), &b);
    EXPECT_EQ(update_rigid_motion_history(map, 1, &b, 64, 3, fast_word(11), false, 0), &b);
    EXPECT_EQ(update_motion_history(map, 1, &b, 6592, 3, fast_word(11), true), &b);
    EXPECT_EQ(update_motion_history(map, 1, nullptr, 64, 3, fast_word(11), true), nullptr);
}

// Each row changes one of tick, frame and distance against a plain step. The limits are inclusive:
// 200 units and 80 frames still interpolate, while 200.01 units, 81 frames or a tick gap of 2
// start afresh.
TEST(MotionHistory, DiscontinuitiesReset) {
    const struct {
        const char* name;
        uint32_t tick_step;
        uint64_t frame_step;
        float jump;
        bool reset;
    } cases[] = {
        {"next tick", 1, 1, 50.0f, false},        {"tick gap 2", 2, 1, 50.0f, true},
        {"a 200-unit jump", 1, 1, 200.0f, false}, {"a 200.01-unit jump", 1, 1, 200.01f, true},
        {"frame gap 80", 1, 80, 50.0f, false},    {"frame gap 81", 1, 81, 50.0f, true},
    };
    for (const auto& c : cases) {
        MotionHistoryMap map;
        const ModelTransform a = turned(0, 0), b = turned(20, c.jump);
        rigid_update(map, 1, a, 1000, fast_word(10));
        // Another identity's update just before makes the purge fall before
        // the gap, so only the history's own frame window decides.
        rigid_update(map, 2, a, 1000 + c.frame_step - 1, fast_word(10));
        // Taken after identity 2's update, whose first sample counts as a reset of its own.
        const uint64_t resets = map.resets;
        const ModelTransform* out =
            rigid_update(map, 1, b, 1000 + c.frame_step, fast_word(10 + c.tick_step));
        EXPECT_EQ(map.resets, resets + (c.reset ? 1 : 0)) << c.name;
        EXPECT_EQ(map.histories.count(1), 1u) << c.name;
        EXPECT_EQ(out == &b, c.reset) << c.name << ": a reset hands out the sample unchanged";
    }
}

TEST(MotionHistory, WithinATickATranslationReplacesCurrentAndATurnWaits) {
    MotionHistoryMap map;
    const ModelTransform a = turned(0, 0), b = turned(30, 10);
    rigid_update(map, 1, a, 1, fast_word(10));
    rigid_update(map, 1, b, 2, fast_word(11));
    ModelTransform expected;

    // Same 30 degree turn as b but a new position, still in tick 11: the target moves while the
    // starting pose a stays.
    const ModelTransform moved = turned(30, 14, 1, 2);
    const ModelTransform* out = rigid_update(map, 1, moved, 3, fast_word(11));
    interpolate_rigid_transform(a, moved, 0.5f, expected);
    EXPECT_TRUE(same(out, &expected)) << "the corrected position is the target";

    const ModelTransform turned_more = turned(50, 14, 1, 2);
    // The rotation differs from the target's 30 degrees, so the sample is not taken up and the
    // output is again the blend of a and moved.
    out = rigid_update(map, 1, turned_more, 4, fast_word(11));
    interpolate_rigid_transform(a, moved, 0.5f, expected);
    EXPECT_TRUE(same(out, &expected)) << "the turn waits for the next tick";

    // The general variant takes no correction.
    MotionHistoryMap general;
    update_motion_history(general, 1, &a, 64, 1, fast_word(10), true);
    update_motion_history(general, 1, &b, 64, 2, fast_word(11), true);
    // The general variant still aims at b, although moved arrives under the same conditions as
    // above.
    const void* g = update_motion_history(general, 1, &moved, 64, 3, fast_word(11), true);
    interpolate_rigid_transform(a, b, 0.5f, expected);
    EXPECT_TRUE(same(g, &expected));
}

TEST(MotionHistory, PalettesInterpolateAboutTheRootAndResetOnNonFiniteEntries) {
    static ModelPalette a, b, expected;
    // Every matrix gets its own angle and offset, so a mix-up of indices would change the result.
    for (size_t i = 0; i < kPaletteMatrices; ++i) {
        a.matrices[i] = turned(double(i), float(i));
        b.matrices[i] = turned(double(i) + 20, float(i) + 3);
    }
    MotionHistoryMap map;
    EXPECT_EQ(update_motion_history(map, 9, &a, sizeof a, 1, fast_word(3), false), &a);
    const void* out = update_motion_history(map, 9, &b, sizeof b, 2, fast_word(4, 0.5f), false);
    ASSERT_TRUE(interpolate_palette_about_root(a, b, 0.5f, expected));
    EXPECT_EQ(std::memcmp(out, &expected, sizeof expected), 0);

    static ModelPalette bad;
    bad = b;
    // A single NaN in one matrix is enough: the whole palette is handed back unblended and the
    // history restarts.
    bad.matrices[50].m[0] = std::numeric_limits<float>::quiet_NaN();
    const uint64_t resets = map.resets;
    EXPECT_EQ(update_motion_history(map, 9, &bad, sizeof bad, 3, fast_word(5, 0.5f), false), &bad);
    EXPECT_EQ(map.resets, resets + 1);
}

// The purge at frame 100 sets the start of the next wait. Frame 101 is one frame later, so nothing
// is dropped; frame 165 is 65 later, past the 64, and identity 1, last seen at frame 20, goes.
TEST(MotionHistory, PurgeRunsOnlyPast64FramesAndDropsHistories81FramesOld) {
    MotionHistoryMap map;
    const ModelTransform a = turned(0, 0);
    rigid_update(map, 1, a, 20, fast_word(1));
    rigid_update(map, 2, a, 100, fast_word(1)); // purges: 1 is 80 frames old and stays
    EXPECT_EQ(map.last_purge_frame, 100u);
    EXPECT_EQ(map.histories.count(1), 1u);
    rigid_update(map, 2, a, 101, fast_word(1)); // 1 is 81 old, but no purge is due
    EXPECT_EQ(map.histories.count(1), 1u);
    rigid_update(map, 2, a, 165, fast_word(1));
    EXPECT_EQ(map.histories.count(1), 0u);
    EXPECT_EQ(map.histories.count(2), 1u);
    EXPECT_EQ(map.last_purge_frame, 165u);
}

// The map remembers the history it handed out last; whichever way that
// history leaves the map, the next update of its identity must make a new one
// instead of writing into the freed node.
TEST(MotionHistory, AnIdentityErasedByAnyRouteGetsANewHistory) {
    // One way for a history to leave the map; each row must end in the same state for identity 1.
    struct Case {
        const char* name;
        void (*forget)(MotionHistoryMap&);
    };
    const Case cases[] = {
        {"erase", [](MotionHistoryMap& m) { EXPECT_EQ(m.histories.erase(1), 1u); }},
        {"erase_if",
         [](MotionHistoryMap& m) {
             EXPECT_EQ(m.histories.erase_if([](const auto& e) { return e.first == 1; }), 1u);
         }},
        {"clear", [](MotionHistoryMap& m) { clear_motion_history_map(m); }},
        {"copy",
         [](MotionHistoryMap& m) {
             MotionHistoryMap other;
             m.histories = other.histories;
         }},
    };
    const ModelTransform a = turned(0, 0), b = turned(0, 1);
    for (const Case& c : cases) {
        MotionHistoryMap map;
        rigid_update(map, 1, a, 1, fast_word(1));
        rigid_update(map, 2, a, 1, fast_word(1));
        // Identity 1 is updated last on purpose, which makes it the one the map remembers when
        // forget runs.
        rigid_update(map, 1, a, 2, fast_word(1));
        c.forget(map);
        rehash_u64_key_map(map, 64);
        const uint64_t resets = map.resets;
        // A history that had survived would blend a and b for the new tick and count no reset.
        // Getting the sample itself and one more reset shows that a new history was made.
        EXPECT_EQ(rigid_update(map, 1, b, 3, fast_word(2)), &b) << c.name;
        EXPECT_EQ(map.resets, resets + 1) << c.name;
        ASSERT_TRUE(map.histories.contains(1)) << c.name;
        EXPECT_TRUE(same(map.histories.at(1).current.data(), &b)) << c.name;
    }
}

// A rehash keeps the nodes where they are, and an erasure of another identity
// leaves the remembered one alone: its history carries on.
TEST(MotionHistory, ARehashOrAnotherIdentitysErasureKeepsTheHistory) {
    MotionHistoryMap map;
    const ModelTransform a = turned(0, 0), b = turned(0, 1);
    rigid_update(map, 2, a, 1, fast_word(1));
    // Updating identity 1 after 2 makes it the remembered one before 2 is erased and the buckets
    // are rebuilt.
    rigid_update(map, 1, a, 1, fast_word(1));
    map.histories.erase(2);
    rehash_u64_key_map(map, 256);
    const uint64_t resets = map.resets;
    const ModelTransform* out = rigid_update(map, 1, b, 2, fast_word(2));
    EXPECT_EQ(map.resets, resets);
    // The result points into this history's own output buffer, so the sample was blended and not
    // handed back.
    EXPECT_EQ(out, static_cast<const void*>(map.histories.at(1).output.data()));
    EXPECT_EQ(map.histories.size(), 1u);
}

// The paced table refuses a key with a zero in any word but the second, so n must not be zero.
MotionKey key_of(uint64_t n) {
    return MotionKey{{n, 0, 1, 1, 1}};
}

// Unlike the 200-unit limit of the histories, 75 units already restart here. So do a frame number
// that goes back and one three frames on.
TEST(MotionTable, ObserveRestartsOnAJumpOrAFrameGoingBack) {
    const struct {
        const char* name;
        float jump;
        uint64_t next_frame;
        bool restart;
    } cases[] = {
        {"74.99 units", 74.99f, 11, false},
        {"75 units", 75.0f, 11, true},
        {"frame back", 1.0f, 9, true},
        {"three frames on", 1.0f, 13, true},
    };
    for (const auto& c : cases) {
        MotionTable table(6);
        const float first[3] = {0, 0, 0};
        const float second[3] = {c.jump, 0, 0};
        motion_table_observe(table, key_of(1), first, 10, fast_word(1));
        MotionTableEntry& e =
            motion_table_observe(table, key_of(1), second, c.next_frame, fast_word(2));
        // The first observation counts as one reset, so a restart shows as 2.
        EXPECT_EQ(e.history.resets, c.restart ? 2u : 1u) << c.name;
        EXPECT_EQ(e.position_b[0], c.jump) << c.name << ": observed position";
        if (!c.restart) {
            // In this variant position_b holds the observed point and position_a the blended one,
            // halfway at the default fraction.
            EXPECT_EQ(e.position_a[0], c.jump / 2) << c.name << ": halfway";
        }
    }
}

TEST(MotionTable, PacedSlotsKeysAndPositions) {
    MotionTable table(5);
    const float p0[3] = {0, 0, 0}, p1[3] = {8, 0, 0};
    MotionTableEntry* e = motion_table_observe_paced(table, true, key_of(3), p0, 1, fast_word(1));
    ASSERT_NE(e, nullptr);
    e = motion_table_observe_paced(table, true, key_of(3), p1, 2, fast_word(2, 0.25f));
    ASSERT_NE(e, nullptr);
    // The paced variant swaps the roles: position_a is the observed point and position_b the
    // blend, 0 to 8 at a quarter being 2.
    EXPECT_EQ(e->position_a[0], 8.0f) << "observed";
    EXPECT_EQ(e->position_b[0], 2.0f) << "interpolated";
    // The fraction is now one half, which would give 4; the position stays 2 because the frame has
    // been handled already.
    EXPECT_EQ(motion_table_observe_paced(table, true, key_of(3), p1, 2, fast_word(2)), e)
        << "the same frame returns the entry unchanged";
    EXPECT_EQ(e->position_b[0], 2.0f);

    EXPECT_EQ(motion_table_observe_paced(table, false, key_of(4), p0, 3, fast_word(2)), nullptr);
    // Each key has a zero in one of the first, third, fourth and fifth words. None may create an
    // entry, as the size check below confirms.
    const MotionKey zero_words[] = {
        {{0, 0, 1, 1, 1}}, {{1, 0, 0, 1, 1}}, {{1, 0, 1, 0, 1}}, {{1, 0, 1, 1, 0}}};
    for (const MotionKey& k : zero_words)
        EXPECT_EQ(motion_table_observe_paced(table, true, k, p0, 3, fast_word(2)), nullptr);
    EXPECT_EQ(table.entries.size(), 1u);
    const float bad[3] = {0, std::numeric_limits<float>::quiet_NaN(), 0};
    // Unlike a refused key, a bad position also removes the entry already stored, so the erase
    // below finds nothing.
    EXPECT_EQ(motion_table_observe_paced(table, true, key_of(3), bad, 3, fast_word(2)), nullptr);
    EXPECT_TRUE(table.entries.empty()) << "a non-finite position forgets the key";
    EXPECT_FALSE(motion_table_erase(table, key_of(3)));
}

// The size is checked before the new key goes in. With 1025 entries the table is emptied and holds
// just the new one; with 1024 it grows to 1025.
TEST(MotionTable, At1025EntriesTheNextObservationEmptiesTheTable) {
    MotionTable table(6);
    table.verified_geometry[2] = {1, 2, 3};
    const float p[3] = {0, 0, 0};
    for (uint64_t k = 1; k <= 1025; ++k) motion_table_observe(table, key_of(k), p, 5, fast_word(1));
    ASSERT_EQ(table.entries.size(), 1025u);
    motion_table_observe(table, key_of(5000), p, 5, fast_word(1));
    EXPECT_EQ(table.entries.size(), 1u);
    EXPECT_EQ(table.verified_geometry[2].size(), 3u) << "the geometry arrays are kept";

    MotionTable full(6);
    for (uint64_t k = 1; k <= 1024; ++k) motion_table_observe(full, key_of(k), p, 5, fast_word(1));
    motion_table_observe(full, key_of(5000), p, 5, fast_word(1));
    EXPECT_EQ(full.entries.size(), 1025u) << "1,024 entries are not yet too many";
}

TEST(MotionTable, TheSteadyStateAllocatesNothing) {
    MotionHistoryMap map;
    MotionTable table(6);
    static ModelPalette pa, pb;
    for (size_t i = 0; i < kPaletteMatrices; ++i) {
        pa.matrices[i] = turned(double(i), float(i));
        pb.matrices[i] = turned(double(i) + 3, float(i) + 1);
    }
    const auto run = [&](uint64_t from, uint64_t frames) {
        for (uint64_t f = from; f < from + frames; ++f) {
            // Two frames share each tick, and the pose flips from tick to tick, so the run
            // exercises both a new tick and a repeat within one.
            const uint32_t tick = static_cast<uint32_t>(f / 2);
            const bool odd = tick % 2;
            const ModelTransform s = turned(odd ? 10 : 0, odd ? 1.0f : 0.0f);
            rigid_update(map, 1, s, f, fast_word(tick, 0.5f));
            rigid_update(map, 2, turned(0, 0), f, fast_word(tick, 0.5f));
            update_motion_history(map, 3, odd ? &pa : &pb, sizeof pa, f, fast_word(tick), false);
            const float p[3] = {odd ? 1.0f : 0.0f, 0, 0};
            motion_table_observe_paced(table, true, key_of(1), p, f, fast_word(tick));
        }
    };
    run(1, 200); // warm-up: every history and array reaches its size
    const uint64_t before = nx::test::heap_allocations();
    // Frames continue straight from the warm-up's 200, so no gap resets a history and the measured
    // frames are true steady use.
    run(201, 1000);
    EXPECT_EQ(nx::test::heap_allocations() - before, 0u);
    EXPECT_GT(map.interpolations, 500u) << "the steady state interpolates";
}

// Each function returns one shared table, with 6 geometry arrays in a and 5 in b. The purge frame
// of 0 holds as long as no other test in this process observes through them.
TEST(SharedMotionTables, AreMadeOnceWithTheirGeometryArrays) {
    MotionTable& a = motion_table_a();
    MotionTable& b = motion_table_b();
    EXPECT_EQ(&a, &motion_table_a());
    EXPECT_NE(&a, &b);
    EXPECT_EQ(a.verified_geometry.size(), 6u);
    EXPECT_EQ(b.verified_geometry.size(), 5u);
    EXPECT_EQ(a.last_purge_frame, 0u);
}

#ifdef _WIN32
// The process ends while another thread still observes through both tables.
std::atomic<uint64_t> exit_observations{0};

// Runs until the process dies. The keys cycle through 3000 and 2000 values, more than the tables
// keep, so entries are constantly made and thrown out. Adding 1 keeps the first key word from
// being zero.
DWORD WINAPI keep_observing(void*) {
    for (uint64_t f = 1;; ++f) {
        const float p[3] = {float(f % 50), 0, 0};
        motion_table_observe(motion_table_a(), key_of(f % 3000 + 1), p, f, fast_word(uint32_t(f)));
        motion_table_observe_paced(motion_table_b(), true, key_of(f % 2000 + 1), p, f,
                                   fast_word(uint32_t(f)));
        ++exit_observations;
    }
}

// The DISABLED_ prefix keeps this out of normal runs; the test below starts it by name in a child
// process. Waiting for 5000 observations makes sure both tables exist and are in use when the
// process begins to end.
TEST(ExitScenario, DISABLED_EndWhileObserving) {
    HANDLE thread = CreateThread(nullptr, 0, keep_observing, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    while (exit_observations.load() < 5000) Sleep(1);
    // The test returns and the process ends normally with the thread running.
}

// Whether the thread touches a table during shutdown depends on timing, so the child is run ten
// times. Each run must exit with code 0 and print nothing containing "Fault"; tables destroyed at
// exit would leave the thread using freed memory.
TEST(SharedMotionTables, OutliveAThreadStillUsingThemAtExit) {
    for (int run = 0; run < 10; ++run) {
        nx::test::ChildOptions options;
        options.output = nx::test::ChildOutput::capture;
        const auto r = nx::test::run_this_test(L"ExitScenario.DISABLED_EndWhileObserving", options);
        EXPECT_EQ(r.exit_code, 0u) << "run " << run << ": " << r.output;
        EXPECT_EQ(r.output.find("Fault"), std::string::npos) << r.output;
    }
}
#endif

} // namespace
